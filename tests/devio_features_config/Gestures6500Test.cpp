// 0x6500 Gestures: requests, the refused operations, and the tap, scroll,
// swipe, zoom and rotate records with the state kept between them.
#include "ConfigFixture.h"
#include "Feature6500Gestures.h"

namespace config_test {
namespace {

using devio::IFeature6500Gestures;
using Report = IFeature6500Gestures::Report;
using sim::Fault;

// Turns each callback into a name plus its arguments, so the rows below can be compared against
// strings such as "Tap(28929,1)"; IDs and event types print as unsigned numbers.
struct GestureRecords : Recording<Report> {
    void OnGestureScrollEvent(Report::GestureId id, Report::EventType t, int dx, int dy, int extra) override
    {
        add("Scroll", unsigned(id), unsigned(t), dx, dy, extra);
    }
    void OnGestureZoomEvent(Report::GestureId id, Report::EventType t, int a, int b, int start, int total) override
    {
        add("Zoom", unsigned(id), unsigned(t), a, b, start, total);
    }
    void OnGestureTapEvent(Report::GestureId id, Report::EventType t) override
    {
        add("Tap", unsigned(id), unsigned(t));
    }
    void OnGestureSwipeEvent(Report::GestureId id, Report::EventType t, int dx, int dy, int extra,
                             Report::Direction d) override
    {
        // The direction is cast to int so it prints as a plain number, the last value of every
        // Swipe string.
        add("Swipe", unsigned(id), unsigned(t), dx, dy, extra, int(d));
    }
    void OnGestureRotateEvent(Report::GestureId id, Report::EventType t, int a, int b, int start, int total) override
    {
        add("Rotate", unsigned(id), unsigned(t), a, b, start, total);
    }
};

TEST_F(ConfigFeatureTest, Gestures6500Requests)
{
    auto f = open<IFeature6500Gestures>();
    ASSERT_TRUE(f);
    // Canned replies by function number: function 0 answers the count 7, function 1 the ID info,
    // function 2 the enable state. Function 4 gets sixteen bytes 0 to 15, so what GetGestureParam
    // returns can be matched by position.
    table->reply(0, {0x07});
    table->reply(1, {0x80, 0x01, 0x00, 0x05, 0x07});
    table->reply(2, {0x71, 0x01, 0x01});
    table->write(3, "enable");
    table->reply(4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    int count = 0, id = 0, task = 0, flags = 0, intValue = 77;
    short enabled = 0;
    Bytes value{0xEE};
    std::string trace;
    // Short name for the error expected by every row that passes a null output.
    const long invalid = devio::ErrInvalidArgument;
    // Each row gives a label, the call, the requests it must send as function and payload, whether
    // it succeeds, the error it must leave and a check run afterwards. Rows that stop after the
    // requests expect success, and an empty request list means the call must not reach the device.
    runTable({
        {"GetGestureCount",
         [&] { return f->GetGestureCount(&count); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(count, 7); }},
        {"GetGestureCount again: from the cache", [&] { return f->GetGestureCount(&count); }, {}},
        {"GetGestureIDInfo(2)",
         [&] { return f->GetGestureIDInfo(0x102, &id, &task, &flags); },
         {{1, {0x02, 0x00}}},
         true,
         -1,
         [&] {
             // Bytes 0x80,0x01 of function 1's reply are read as a signed big-endian 16-bit value:
             // 0x8001 is 32769, less 65536 gives -32767. Task 5 and flags 7 come from the bytes
             // that follow.
             EXPECT_EQ(id, -32767);
             EXPECT_EQ(task, 5);
             EXPECT_EQ(flags, 7);
         }},
        {"IsEnabled(0x7101)",
         [&] { return traceCall(trace, [&] { return f->IsEnabled(0x7101, &enabled); }); },
         {{2, {0x71, 0x01}}},
         true,
         -1,
         [&] {
             // The third reply byte 0x01 gives enabled; the trace must show the gesture ID in hex
             // as it was passed in.
             EXPECT_EQ(enabled, 1);
             EXPECT_NE(trace.find("(gesture_id=0x7101, enabled="), std::string::npos) << trace;
         }},
        {"IsEnabled without output",
         [&] { return f->IsEnabled(static_cast<short>(0x8001), nullptr); },
         {{2, {0x80, 0x01}}}},
        {"Enable", [&] { return f->Enable(0x7101, 1); }, {{3, {0x71, 0x01, 0x01}}}},
        {"Enable sends the low byte",
         [&] { return f->Enable(static_cast<short>(0x8001), 0x102); },
         {{3, {0x80, 0x01, 0x02}}}},
        {"GetGestureParam: the reply from byte 4",
         [&] { return f->GetGestureParam(0x7101, 0x0203, &value); },
         {{4, {0x71, 0x01, 0x02, 0x03}}},
         true,
         -1,
         [&] {
             // Bytes 0 to 3 of the reply are skipped, leaving the twelve bytes 4 to 15; the 0xEE
             // put in value beforehand is gone, so the output is replaced, not appended to.
             EXPECT_EQ(value, (Bytes{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
         }},
        {"GetGestureParam on a short report: nothing past its end",
         [&] {
             // The fault shortens function 4's reply, and the empty value shows GetGestureParam
             // copies nothing past the reply's end while still succeeding.
             model->addFault(Fault::truncate(7).on(0x6500, 4));
             return f->GetGestureParam(0x7101, 1, &value);
         },
         {{4, {0x71, 0x01, 0x00, 0x01}}},
         true,
         -1,
         [&] { EXPECT_TRUE(value.empty()); }},
        {"GetGestureParam as int: not supported",
         [&] { return f->GetGestureParam(0x7101, 1, &intValue); },
         {},
         false,
         devio::ErrGeneric,
         [&] { EXPECT_EQ(intValue, 77); }},
        {"SetGestureParam: not supported",
         [&] { return f->SetGestureParam(0x7101, 1, 2); },
         {},
         false,
         devio::ErrGeneric},
        {"GetGestureCount without output", [&] { return f->GetGestureCount(nullptr); }, {}, false, invalid},
        {"GetGestureIDInfo without one output",
         [&] { return f->GetGestureIDInfo(0, &id, nullptr, &flags); },
         {},
         false,
         invalid},
        {"GetGestureParam without output",
         [&] { return f->GetGestureParam(0x7101, 1, static_cast<Bytes*>(nullptr)); },
         {},
         false,
         invalid},
        {"GetGestureIDInfo on a short report",
         [&] {
             // The same fault on function 1 leaves too few bytes for the ID info, so this call
             // fails instead of succeeding with a partial value.
             model->addFault(Fault::truncate(7).on(0x6500, 1));
             // Preset so the check after the call can see that the failing call left id alone.
             id = 3;
             return f->GetGestureIDInfo(5, &id, &task, &flags);
         },
         {{1, {0x05, 0x00}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(id, 3); }},
    });
}

TEST_F(ConfigFeatureTest, Gestures6500Records)
{
    auto f = open<IFeature6500Gestures>();
    ASSERT_TRUE(f);
    // The recorder subscribes to f, and runEvents compares each row's expected records with what
    // it collected.
    GestureRecords rec;
    // Immediate delivery makes each callback arrive while its report is processed, so the records
    // can be checked row by row.
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Bytes 0 and 1 of a packet form the gesture ID (0x71,0x01 is 28929); in byte 2 the high
    // nibble is the event type and the low nibble the payload length. State carries between rows:
    // zoom start 100 plus delta -30 (0xFFE2) gives total 70, which the end record repeats, and a
    // swipe's direction carries into later records, even of another ID. Packets may follow each
    // other in one report. An unknown ID, a three-byte report or a length running past the data
    // yields nothing for that packet.
    runEvents(rec, {
                       {0, {0x71, 0x01, 0x10, 0x00}, {"Tap(28929,1)"}},
                       {0, {0x71, 0x01, 0x11, 0xAA}, {"Tap(28929,1)"}},
                       {0, {0x7B, 0x02, 0x12, 0x00, 0x64}, {"Zoom(31490,1,0,0,100,100)"}},
                       {0, {0x7B, 0x02, 0x22, 0xFF, 0xE2}, {"Zoom(31490,2,0,0,100,70)"}},
                       {0, {0x7B, 0x02, 0x30, 0x00}, {"Zoom(31490,3,0,0,100,70)"}},
                       {0, {0x7C, 0x02, 0x22, 0x00, 0x05}, {"Rotate(31746,2,0,0,0,5)"}},
                       {0, {0x7C, 0x02, 0x12, 0xFF, 0xF6}, {"Rotate(31746,1,0,0,-10,-10)"}},
                       {0, {0x79, 0x02, 0x24, 0x00, 0x01, 0x00, 0x02}, {"Swipe(30978,2,1,2,0,0)"}},
                       {0, {0x79, 0x02, 0x14, 0xFF, 0xFB, 0x00, 0x05}, {"Swipe(30978,1,-5,5,0,3)"}},
                       {0, {0x79, 0x03, 0x25, 0x00, 0x01, 0x00, 0x02, 0x09}, {"Swipe(30979,2,1,2,9,3)"}},
                       {0, {0x79, 0x04, 0x34, 0x00, 0x01, 0x00, 0x02}, {"Swipe(30980,3,0,0,0,3)"}},
                       {0, {0x7A, 0x41, 0x14, 0x00, 0x06, 0xFF, 0xFA}, {"Swipe(31297,1,6,-6,0,4)"}},
                       {0, {0x79, 0x02, 0x14, 0x00, 0x01, 0xFF, 0xFD}, {"Swipe(30978,1,1,-3,0,2)"}},
                       {0, {0x79, 0x02, 0x14, 0x00, 0x01, 0x00, 0x03}, {"Swipe(30978,1,1,3,0,1)"}},
                       {0, {0x78, 0x01, 0x25, 0x00, 0x03, 0xFF, 0xFD, 0x07}, {"Scroll(30721,2,3,-3,7)"}},
                       {0, {0x78, 0x02, 0x35, 0x00, 0x03, 0xFF, 0xFD, 0x07}, {"Scroll(30722,3,0,0,0)"}},
                       {0, {0x78, 0x01, 0x22, 0x00, 0x03}, {"Scroll(30721,2,3,0,0)"}},
                       {0, {0x12, 0x34, 0x10, 0x00}, {}},
                       {0, {0x71, 0x01, 0x10}, {}},
                       {0, {0x71, 0x01, 0x10, 0x78, 0x01, 0x22, 0x00, 0x01}, {"Tap(28929,1)", "Scroll(30721,2,1,0,0)"}},
                       {0, {0x71, 0x01, 0x10, 0x78, 0x01, 0x2F, 0x00, 0x01}, {"Tap(28929,1)"}},
                       {0, {0x71, 0x01, 0x1F, 0x00}, {}},
                   });
}

TEST_F(ConfigFeatureTest, Gestures6500Lines)
{
    auto f = open<IFeature6500Gestures>();
    ASSERT_TRUE(f);
    // The generic interface lets the test feed raw reports to processFeatureReport and capture
    // what it writes to the trace.
    auto feature = base();
    struct Case {
        Bytes data;
        std::string line;
        std::size_t times;
    };
    // times counts the line in the trace: one "additional packet" line for each packet after the
    // first, so two for three packets, and none when a zero byte follows the first packet. A
    // direction line appears only for a start record (high nibble 1 in byte 2), not for type 2.
    const Case cases[] = {
        {{0x71, 0x01, 0x10, 0x78, 0x01, 0x22, 0x00, 0x01}, "additional uncompressed packet coming up!\n", 1},
        {{0x71, 0x01, 0x10, 0x71, 0x01, 0x10, 0x71, 0x01, 0x10}, "additional uncompressed packet coming up!\n", 2},
        {{0x71, 0x01, 0x10, 0x00, 0x71, 0x01, 0x10}, "additional uncompressed packet coming up!", 0},
        {{0x79, 0x02, 0x14, 0xFF, 0xFB, 0x00, 0x05}, "=> starting a left swipe\n", 1},
        {{0x79, 0x02, 0x14, 0x00, 0x05, 0xFF, 0xFB}, "=> starting a right swipe\n", 1},
        {{0x79, 0x02, 0x14, 0x00, 0x01, 0xFF, 0xFB}, "=> starting a down swipe\n", 1},
        {{0x79, 0x02, 0x14, 0x00, 0x01, 0x00, 0x05}, "=> starting an up swipe\n", 1},
        {{0x79, 0x02, 0x24, 0x00, 0x01, 0x00, 0x05}, "=> starting", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(call("report", c.data));
        const std::string out = traceOf([&] { feature->processFeatureReport(0, c.data); });
        // The trace is printed on failure so a wrong count can be read against the actual output.
        EXPECT_EQ(occurrences(out, c.line), c.times) << out;
    }
}

}  // namespace
}  // namespace config_test
