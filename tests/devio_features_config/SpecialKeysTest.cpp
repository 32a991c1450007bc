// Special keys and control reporting (0x1B00, 0x1B03, 0x1B04): requests,
// reply decoding, key and raw XY events, and other programs' changes.
#include "ConfigFixture.h"
#include "Feature1B00SpecialKeys.h"
#include "Feature1B03SpecialKeys.h"
#include "Feature1B04SpecialKeys.h"

namespace config_test {
namespace {

using devio::IFeature1B00SpecialKeys;
using devio::IFeature1B03SpecialKeys;
using devio::IFeature1B04SpecialKeys;
using sim::Fault;

// Records each key change as a call string so event rows can compare it with their expected calls.
struct Keys1B00 : Recording<IFeature1B00SpecialKeys::KeyReport> {
    void onKeyChange(std::vector<unsigned> c) override { add("onKeyChange", c); }
};

// Adds the diversion callback that 0x1B03 raises when another program changes a control's
// reporting.
struct Keys1B03 : Recording<IFeature1B03SpecialKeys::KeyReport> {
    void onKeyChange(std::vector<unsigned> c) override { add("onKeyChange", c); }
    void OnKeyDiverted(unsigned swid, unsigned control, bool diverted) override
    {
        add("OnKeyDiverted", swid, control, diverted);
    }
};

// Implements both of 0x1B04's report interfaces, so one recorder sees key changes, diversions and
// raw XY motion.
struct Keys1B04 : Recording<IFeature1B04SpecialKeys::KeyReport, IFeature1B04SpecialKeys::RawXYReport> {
    void onKeyChange(std::vector<unsigned> c) override { add("onKeyChange", c); }
    void OnKeyDiverted(unsigned swid, unsigned control, bool flagBit1, bool diverted, unsigned remap) override
    {
        add("OnKeyDiverted", swid, control, flagBit1, diverted, remap);
    }
    void onRawXY(int x, int y) override { add("onRawXY", x, y); }
};

// Four big-endian 16-bit control IDs; the first is 0x00C3 = 195 and the rest are zero, giving
// onKeyChange([195,0,0,0]).
const Bytes kHeld = {0x00, 0xC3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // only control 0xC3 held
// One byte short of the eight a key event needs, so rows using it expect no callback.
const Bytes kSeven(kHeld.begin(), kHeld.end() - 1);

// 0x1B00 and 0x1B03 read every event number as a key event.
std::vector<EventRow> keyEventsUnderAnyNumber()
{
    // Each row is an event number, its payload and the calls expected; 01 53 decoding to 339 shows
    // all 16 bits of each ID are kept.
    return {
        {0, kHeld, {"onKeyChange([195,0,0,0])"}},
        {1, {0x00, 0xC3, 0x00, 0xC4, 0x00, 0x52, 0x01, 0x53}, {"onKeyChange([195,196,82,339])"}},
        {2, kHeld, {"onKeyChange([195,0,0,0])"}},
        {15, kHeld, {"onKeyChange([195,0,0,0])"}},
        {0, kSeven, {}},
        {0, {}, {}},
    };
}

TEST_F(ConfigFeatureTest, SpecialKeys1B04Requests)
{
    auto f = open<IFeature1B04SpecialKeys>();
    ASSERT_TRUE(f);
    // Function 0 gives the count, 1 the control info, 2 the reporting; function 3's parameters are
    // kept in the "reporting" register.
    table->reply(0, {0x05});
    table->reply(1, {0x00, 0xC3, 0x00, 0x38, 0x31, 0x02, 0x03, 0x04, 0x05});
    table->reply(2, {0x00, 0xC3, 0x03, 0x00, 0x50});
    table->write(3, "reporting");
    unsigned count = 0, control = 0, task = 0, position = 0, group = 0, remap = 0;
    Byte flags = 0, groupMask = 0, additional = 0, reporting = 0;
    // GetCount's second row expects no send because the count is cached, while GetCtrlIdReporting
    // asks the device again on every call.
    runTable({
        {"GetCount", [&] { return f->GetCount(&count); }, {{0, {}}}, true, -1, [&] { EXPECT_EQ(count, 5u); }},
        {"GetCount again: from the cache", [&] { return f->GetCount(nullptr); }, {}},
        {"GetCtrlIdInfo(2)",
         [&] { return f->GetCtrlIdInfo(2, &control, &task, &flags, &position, &group, &groupMask, &additional); },
         {{1, {0x02}}},
         true,
         -1,
         [&] {
             // Reply 1 decodes as control 00 C3, task 00 38, flags 0x31, then position 2, group 3,
             // group mask 4 and additional 5, one byte each.
             EXPECT_EQ(control, 0xC3u);
             EXPECT_EQ(task, 0x38u);
             EXPECT_EQ(flags, 0x31);
             EXPECT_EQ(position, 2u);
             EXPECT_EQ(group, 3u);
             EXPECT_EQ(groupMask, 4);
             EXPECT_EQ(additional, 5);
         }},
        {"GetCtrlIdInfo with every output null",
         [&] { return f->GetCtrlIdInfo(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         {{1, {0x03}}}},
        {"GetCtrlIdReporting(0x00C3)",
         [&] { return f->GetCtrlIdReporting(0x00C3, &reporting, &remap); },
         {{2, {0x00, 0xC3}}},
         true,
         -1,
         [&] {
             // Reply 2 decodes as a reporting byte 03 and then a 16-bit remap target 00 50.
             EXPECT_EQ(reporting, 0x03);
             EXPECT_EQ(remap, 0x50u);
         }},
        {"GetCtrlIdReporting again: asks the device",
         [&] { return f->GetCtrlIdReporting(0x00C3, nullptr, nullptr); },
         {{2, {0x00, 0xC3}}}},
        {"SetCtrlIdReporting",
         [&] { return f->SetCtrlIdReporting(0x00C3, 0x03, 0x0050); },
         {{3, {0x00, 0xC3, 0x03, 0x00, 0x50}}},
         true,
         0},
        {"SetCtrlIdReporting sends the low 16 bits",
         [&] { return f->SetCtrlIdReporting(0x100C4, 0x01, 0x10051); },
         {{3, {0x00, 0xC4, 0x01, 0x00, 0x51}}},
         true,
         0},
    });
    // The last setter row truncated 0x100C4 to 00 C4 and 0x10051 to 00 51, and that is what the
    // register holds.
    EXPECT_EQ(table->reg("reporting"), (Bytes{0x00, 0xC4, 0x01, 0x00, 0x51}));

    // A refused setting keeps the device's error and says so.
    table->error(3, sim::Hpp20Error::InvalidArgument);
    // Function 3 now refuses with InvalidArgument; the errcode is ErrHpp20Base plus the device's
    // code, and the trace shows the arguments in decimal.
    std::string trace;
    EXPECT_FALSE(traceCall(trace, [&] { return f->SetCtrlIdReporting(0x00C3, 0x00, 0x0000); }));
    EXPECT_EQ(devio::errcode, devio::ErrHpp20Base + sim::Hpp20Error::InvalidArgument);
    EXPECT_NE(trace.find("(ctrlId = 195, reporting = 0)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("sendFeatureCommand failed"), std::string::npos) << trace;
    // No pending-change caching appears, so a refusal is not handled like the device-away error 5.
    EXPECT_EQ(trace.find("caching pending change"), std::string::npos) << "not an error 5";
}

TEST_F(ConfigFeatureTest, SpecialKeys1B04ShortReplies)
{
    auto f = open<IFeature1B04SpecialKeys>();
    ASSERT_TRUE(f);
    // The reply ends in 09 fillers so a truncated reply shows which of the trailing fields were
    // read and which were zeroed.
    table->reply(1, {0x00, 0xC3, 0x00, 0x38, 0x31, 0x09, 0x09, 0x09, 0x09});
    struct Case {
        std::size_t bytes;
        bool ok;
        unsigned position, group;
        Byte groupMask, additional;
    };
    // A reply of 5 to 8 bytes reads as if zeros followed; fewer fail.
    const Case cases[] = {
        {5, true, 0, 0, 0, 0},
        {8, true, 9, 9, 9, 0},
        {4, false, 7, 7, 7, 7},
    };
    // Each case asks a fresh index, because an index once answered is served from the cache and
    // sends nothing.
    unsigned index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Truncation counts a 4-byte header: with 5 payload bytes only control, task and flags
        // arrive and the rest read 0; with 8 all but additional (the ninth byte) arrive; with 4
        // the call fails and every output stays 7.
        model->addFault(Fault::truncate(4 + c.bytes).on(0x1B04, 1));
        unsigned control = 7, task = 7, position = 7, group = 7;
        Byte flags = 7, groupMask = 7, additional = 7;
        devio::clearError();
        // A new index each time: the reply cache keeps what it was given.
        EXPECT_EQ(f->GetCtrlIdInfo(index++, &control, &task, &flags, &position, &group, &groupMask, &additional), c.ok);
        // The error was cleared just before the call, so a successful call leaves errcode at 0.
        EXPECT_EQ(devio::errcode, c.ok ? 0u : devio::CommandResponseTooShort);
        EXPECT_EQ(control, c.ok ? 0xC3u : 7u);
        EXPECT_EQ(task, c.ok ? 0x38u : 7u);
        EXPECT_EQ(flags, c.ok ? 0x31 : 7);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(group, c.group);
        EXPECT_EQ(groupMask, c.groupMask);
        EXPECT_EQ(additional, c.additional);
    }

    // A short report (3 bytes) holds the reporting flags but no remap target.
    table->reply(2, {0x00, 0xC3, 0x03, 0x00, 0x50});
    // Truncating to 7 leaves a 3-byte payload 00 C3 03: the reporting byte arrives and remap is
    // overwritten with 0, not left at 9.
    model->addFault(Fault::truncate(7).on(0x1B04, 2));
    Byte reporting = 0;
    unsigned remap = 9;
    ASSERT_TRUE(f->GetCtrlIdReporting(0x00C3, &reporting, &remap));
    EXPECT_EQ(reporting, 0x03);
    EXPECT_EQ(remap, 0u);
}

TEST_F(ConfigFeatureTest, SpecialKeys1B04Events)
{
    auto f = open<IFeature1B04SpecialKeys>();
    ASSERT_TRUE(f);
    Keys1B04 rec;
    // Attaching subscribes the recorder to both of 0x1B04's report interfaces.
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Unlike 0x1B00 and 0x1B03, 0x1B04 reads only event 0 as keys and ignores 2 and 15; a ninth
    // byte 0xAA is ignored. Event 1 is raw XY as two signed big-endian 16-bit values: FF FE = -2,
    // 80 00 = -32768, 7F FF = 32767. Seven bytes give nothing.
    runEvents(rec, {
                       {0, kHeld, {"onKeyChange([195,0,0,0])"}},
                       {0, {0x00, 0xC3, 0x00, 0xC4, 0x00, 0x52, 0x00, 0x53, 0xAA}, {"onKeyChange([195,196,82,83])"}},
                       {0, kSeven, {}},
                       {1, {0xFF, 0xFE, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}, {"onRawXY(-2,5)"}},
                       {1, {0x80, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00}, {"onRawXY(-32768,32767)"}},
                       {1, {0xFF, 0xFE, 0x00, 0x05, 0x00, 0x00, 0x00}, {}},
                       {2, kHeld, {}},
                       {15, kHeld, {}},
                   });
    // Only function 3 replies from another program raise OnKeyDiverted. In the flags byte, bit 0
    // is diverted and bit 1 is flagBit1: 03 gives true,true and 02 gives true,false. The remap 00
    // 52 gives 82; a 4-byte reply or functions 0 to 2 give nothing but a trace.
    runForeign(rec, {
                        {3,
                         5,
                         {0x00, 0xC3, 0x03, 0x00, 0x00},
                         {"OnKeyDiverted(5,195,true,true,0)"},
                         "sending OnKeyDiverted(swid=0x5 control=195, diverted=1, remap=0)"},
                        {3, 2, {0x00, 0xC3, 0x02, 0x00, 0x52}, {"OnKeyDiverted(2,195,true,false,82)"}},
                        {3, 5, {0x00, 0xC3, 0x03, 0x00}, {}, "(func=3, swid=0x5)"},
                        {0, 5, {0x00, 0xC3, 0x03, 0x00, 0x00}, {}, "(func=0, swid=0x5)"},
                        {1, 5, {0x00, 0xC3, 0x03, 0x00, 0x00}, {}, "(func=1, swid=0x5)"},
                        {2, 5, {0x00, 0xC3, 0x03, 0x00, 0x00}, {}, "(func=2, swid=0x5)"},
                    });
}

TEST_F(ConfigFeatureTest, SpecialKeys1B04EndToEnd)
{
    auto f = open<IFeature1B04SpecialKeys>();
    ASSERT_TRUE(f);
    // notify pads a short payload with zeros, as the 3-byte raw-data case of 0x2400 shows, so four
    // bytes here still reach onRawXY through the run loop.
    expectThroughRunLoop<Keys1B04>(f, [&] { table->notify(1, {0xFF, 0xFE, 0x00, 0x05}); }, {"onRawXY(-2,5)"});
    expectThroughRunLoop<Keys1B04>(f,
                                   [&] {
                                       // The flags byte 01 sets only bit 0, so the call expects
                                       // flagBit1 false and diverted true under the other
                                       // program's swid.
                                       sendForeignReply(3, {0x00, 0xC3, 0x01, 0x00, 0x00});
                                   },
                                   {call("OnKeyDiverted", otherSwid(), 0xC3, false, true, 0)});
}

TEST_F(ConfigFeatureTest, SpecialKeys1B03)
{
    auto f = open<IFeature1B03SpecialKeys>();
    ASSERT_TRUE(f);
    table->reply(0, {0x02});
    // The two trailing 09 bytes fall outside what 0x1B03's GetCtrlIdInfo returns.
    table->reply(1, {0x00, 0x50, 0x00, 0x38, 0x11, 0x09, 0x09});
    table->reply(4, {0x00, 0x50, 0x01});
    table->write(5, "reporting");
    unsigned count = 0, control = 0, task = 0;
    Byte flags = 0, reporting = 0;
    runTable({
        {"GetCount", [&] { return f->GetCount(&count); }, {{0, {}}}, true, -1, [&] { EXPECT_EQ(count, 2u); }},
        {"GetCtrlIdInfo(1)",
         [&] { return f->GetCtrlIdInfo(1, &control, &task, &flags); },
         {{1, {0x01}}},
         true,
         -1,
         [&] {
             // The first five reply bytes decode as control 00 50, task 00 38 and flags 0x11.
             EXPECT_EQ(control, 0x50u);
             EXPECT_EQ(task, 0x38u);
             EXPECT_EQ(flags, 0x11);
         }},
        {"GetCtrlIdReporting(0x0050)",
         [&] { return f->GetCtrlIdReporting(0x0050, &reporting); },
         {{4, {0x00, 0x50}}},
         true,
         -1,
         [&] { EXPECT_EQ(reporting, 0x01); }},
        {"SetCtrlIdReporting", [&] { return f->SetCtrlIdReporting(0x0050, 0x01); }, {{5, {0x00, 0x50, 0x01}}}, true, 0},
        {"GetCtrlIdInfo on 4 bytes",
         [&] {
             // Four payload bytes are fewer than the five needed, so the call fails and control
             // stays 7 even though its two bytes arrived.
             model->addFault(Fault::truncate(4 + 4).on(0x1B03, 1));
             control = 7;
             return f->GetCtrlIdInfo(2, &control, nullptr, nullptr);
         },
         {{1, {0x02}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(control, 7u); }},
    });

    Keys1B03 rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // 0x1B03 shares 0x1B00's rule of reading every event number as a key event.
    runEvents(rec, keyEventsUnderAnyNumber());
    // For 0x1B03 the foreign reply that counts is function 5, with the diverted bit in bit 0 of
    // its third byte; two bytes, or function 4, give nothing.
    runForeign(rec, {
                        {5,
                         5,
                         {0x00, 0xC3, 0x01},
                         {"OnKeyDiverted(5,195,true)"},
                         "sending OnKeyDiverted(swid=0x5 control=195, diverted=1)"},
                        {5, 3, {0x00, 0xC3, 0x02}, {"OnKeyDiverted(3,195,false)"}},
                        {5, 5, {0x00, 0xC3}, {}, "(func=5, swid=0x5)"},
                        {4, 5, {0x00, 0xC3, 0x01}, {}, "(func=4, swid=0x5)"},
                    });

    // Event number 9 still reads as keys, through the run loop as well.
    expectThroughRunLoop<Keys1B03>(f, [&] { table->notify(9, kHeld); }, {"onKeyChange([195,0,0,0])"});
}

TEST_F(ConfigFeatureTest, SpecialKeys1B00)
{
    auto f = open<IFeature1B00SpecialKeys>();
    ASSERT_TRUE(f);
    table->reply(0, {0x04});
    table->reply(1, {0x00, 0x52, 0x00, 0x3A, 0x04});
    unsigned count = 0, control = 0, task = 0;
    Byte flags = 0;
    // The last row expects no send: info for index 3 is cached after the first request.
    runTable({
        {"GetCount", [&] { return f->GetCount(&count); }, {{0, {}}}, true, -1, [&] { EXPECT_EQ(count, 4u); }},
        {"GetCtrlIdInfo(3)",
         [&] { return f->GetCtrlIdInfo(3, &control, &task, &flags); },
         {{1, {0x03}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(control, 0x52u);
             EXPECT_EQ(task, 0x3Au);
             EXPECT_EQ(flags, 0x04);
         }},
        {"GetCtrlIdInfo(3) again: from the cache", [&] { return f->GetCtrlIdInfo(3, nullptr, nullptr, nullptr); }, {}},
    });

    Keys1B00 rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    runEvents(rec, keyEventsUnderAnyNumber());

    // Event 0 through the run loop gives the same callback as with immediate delivery.
    expectThroughRunLoop<Keys1B00>(f, [&] { table->notify(0, kHeld); }, {"onKeyChange([195,0,0,0])"});
}

}  // namespace
}  // namespace config_test
