// 0x6501 event records of diverted gestures (by report type), the field
// decoder, and other programs' enable, divert and parameter changes.
#include <climits>

#include "GesturesFixture.h"

namespace config_test {
namespace {

// Nine divertable gestures, one per way of decoding, and one that cannot be
// diverted. The diverted-index width is 8; "finger" gestures carry a
// specification 3 (a finger field first).
Descriptor oneOfEachReportType()
{
    const Bytes finger{0x00, 0x01};
    Descriptor d;
    // Flags 0x02 set only bit 1, canDivert; gesture 9 gets 0x01 instead and so cannot be diverted.
    d.spec(1, {8}).spec(2, {8, 8}).gesture(1, 0x02);            // 0: type 2
    d.spec(3, finger).spec(2, {4, 4, 8, 8}).gesture(90, 0x02);  // 1: type 3, finger
    d.spec(2, {8}).gesture(91, 0x02);                           // 2: type 3
    d.spec(3, finger).spec(2, {4, 8, 8}).gesture(20, 0x02);     // 3: type 4, finger
    d.spec(2, {8}).gesture(30, 0x02);                           // 4: type 4
    d.spec(2, {8}).gesture(80, 0x02);                           // 5: type 5
    d.spec(3, finger).spec(2, {8}).gesture(83, 0x02);           // 6: type 5, finger
    d.spec(3, finger).spec(2, {8}).gesture(87, 0x02);           // 7: type 6, finger
    d.gesture(5, 0x02);                                         // 8: type 7
    d.gesture(4, 0x01);                                         // 9: not divertable
    return d;
}

class GestureEventsTest : public GesturesTest {
protected:
    void SetUp() override
    {
        GesturesTest::SetUp();
        f = openGestures(oneOfEachReportType());
        ASSERT_TRUE(f);
        // Immediate delivery so each record's callbacks can be checked as soon as its report is
        // fed.
        ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    }
    void TearDown() override
    {
        // Detaches rec before the base fixture is torn down.
        rec.Subscriber<IFeature6501Gestures::GestureReport>::unsubscribe(f);
        GesturesTest::TearDown();
    }
    // Loads the widths the way a client does: reading each divert state.
    void loadWidths()
    {
        // Gestures 0 to 8 are the nine divertable ones; IsDiverted with a null output still loads
        // each one's widths.
        for (unsigned i = 0; i < 9; ++i)
            ASSERT_TRUE(f->IsDiverted(i, nullptr, 0)) << i << " error " << devio::errcode;
    }

    std::shared_ptr<Feature6501Gestures> f;
    GestureEvents rec;
};

TEST_F(GestureEventsTest, RecordsByReportType)
{
    loadWidths();
    // The first byte of a record holds the event type in its high nibble and the length of the
    // rest in its low nibble, followed by the diverted index: 0x23,0x04,0xFB,0x05 is event 2 for
    // index 4 (gesture 30), and its 8-bit fields read as -5 and 5. A finger gesture reads the
    // finger first: 0x2F,0xF0,0x30 with widths 4, 8, 8 splits into 2, 0xFF = -1 and 3. Report type
    // 5 puts its two values in the first and third slots; type 7 passes on the raw bytes, index
    // included. A record of length 0 ends the report.
    runEvents(
        rec,
        {
            {0, {0x23, 0x00, 0x05, 0xFB}, {"OnGestureTriggerXY(0,1,2,5,251)"}},
            {0, {0x14, 0x01, 0x1F, 0x02, 0xFE}, {"OnGestureFingerStart(1,90,1,1,-1,2,-2)"}},
            {0, {0x25, 0x01, 0x3F, 0xE0, 0x50, 0x60}, {"OnGestureFingerProgress(1,90,2,3,-1,-2,5,6)"}},
            {0, {0x35, 0x02, 0x01, 0xFF, 0x02, 0xFE}, {"OnGestureFingerProgress(2,91,3,1,1,-1,2,-2)"}},
            {0, {0x24, 0x03, 0x2F, 0xF0, 0x30}, {"OnGestureDxDy(3,20,2,2,-1,3,0,0)"}},
            {0, {0x23, 0x04, 0xFB, 0x05}, {"OnGestureDxDy(4,30,2,1,-5,5,0,0)"}},
            {0, {0x23, 0x05, 0x07, 0xF9}, {"OnGestureDxDy(5,80,2,1,7,0,-7,0)"}},
            {0, {0x24, 0x06, 0x02, 0x07, 0xF9}, {"OnGestureDxDy(6,83,2,2,7,0,-7,0)"}},
            {0, {0x34, 0x07, 0x03, 0x01, 0x02}, {"OnGestureDxDy(7,87,3,3,1,0,0,2)"}},
            {0, {0x72, 0x08, 0xAA}, {"OnGestureUnknown(8,5,7,[8,170])"}},
            {3, {0x72, 0x08, 0xAA, 0x00, 0x23, 0x04, 0xFB, 0x05}, {"OnGestureUnknown(8,5,7,[8,170])"}},
            {0, {0x22, 0x04, 0x01, 0x41, 0x08}, {"OnGestureDxDy(4,30,2,1,1,0,0,0)", "OnGestureUnknown(8,5,4,[8])"}},
            {0, {0x00, 0x23, 0x04, 0xFB, 0x05}, {}},
            {0, {0x23, 0x04, 0xFB, 0x05, 0x30, 0x23, 0x04, 0xFB, 0x05}, {"OnGestureDxDy(4,30,2,1,-5,5,0,0)"}},
            {0, {0x23, 0x04, 0xFB}, {}},
            {0, {}, {}},
        });
}

TEST_F(GestureEventsTest, RefusedRecordsAreTraced)
{
    loadWidths();
    auto feature = base();
    struct Case {
        Bytes data;
        std::string trace;
    };
    // A length that runs past the report is refused, as is a diverted index outside the nine
    // divertable gestures; 0xFF is traced as -1.
    const Case cases[] = {
        {{0x30, 0x01, 0x02}, "device sent 6501 packet with bad length 0 (2 bytes left in report)"},
        {{0x23, 0x04, 0xFB}, "device sent 6501 packet with bad length 3 (2 bytes left in report)"},
        {{0x21, 0x09}, "device sent dvi 9 which doesn't exist in a descriptor having 9 items"},
        {{0x21, 0xFF}, "device sent dvi -1 which doesn't exist in a descriptor having 9 items"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        const std::string trace = traceOf([&] { feature->processFeatureReport(0, c.data); });
        EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        // A refused record produces no callback at all.
        EXPECT_TRUE(rec.take().empty());
    }
}

// The diverted-index width comes with the first gesture whose widths are
// loaded; until then records produce nothing. A gesture whose own widths are
// not loaded yet reads its fields as variable-length values.
TEST_F(GestureEventsTest, NothingBeforeTheWidthsAreLoaded)
{
    // Reading the whole descriptor loads no widths, so the record after it yields nothing.
    ASSERT_TRUE(f->GetGestureInfo(9, nullptr));
    runEvents(rec, {{0, {0x23, 0x00, 0x05, 0xFB}, {}}});
    // Loading gesture 0's widths supplies the diverted-index width. Gesture 4's own widths are
    // still missing, so its bytes decode as variable-length values, -16 and -3 instead of -5 and
    // 5.
    ASSERT_TRUE(f->IsDiverted(0, nullptr, 0));
    runEvents(rec, {
                       {0, {0x23, 0x00, 0x05, 0xFB}, {"OnGestureTriggerXY(0,1,2,5,251)"}},
                       {0, {0x23, 0x04, 0xFB, 0x05}, {"OnGestureDxDy(4,30,2,1,-16,-3,0,0)"}},
                   });
    ASSERT_TRUE(f->IsDiverted(4, nullptr, 0));
    runEvents(rec, {{0, {0x23, 0x04, 0xFB, 0x05}, {"OnGestureDxDy(4,30,2,1,-5,5,0,0)"}}});
}

TEST_F(GestureEventsTest, EndToEnd)
{
    loadWidths();
    // The same record as in RecordsByReportType, now going through the device and the run loop
    // instead of processFeatureReport.
    expectThroughRunLoop<GestureEvents>(f,
                                        [&] {
                                            gestures->notify({0x23, 0x04, 0xFB, 0x05});
                                        },
                                        {"OnGestureDxDy(4,30,2,1,-5,5,0,0)"});
    expectThroughRunLoop<GestureEvents>(f,
                                        [&] {
                                            // A divert reply sent by another program is announced
                                            // as that program's change for gesture 4.
                                            sendForeignReply(4, {0x00, 0x01, 0x10, 0x10});
                                        },
                                        {call("OnGestureDiverted", otherSwid(), 4, true)});
}

TEST(GestureFieldDecoding, DecodeField)
{
    struct Case {
        Bytes record;
        unsigned start, width;
        bool isSigned;
        unsigned value, end;
    };
    // Casts an expected negative result to unsigned, the type decode_field returns.
    const auto s = [](int v) { return static_cast<unsigned>(v); };
    // Width 0 selects the variable-length form: 4-bit groups of a continue flag and three payload
    // bits, with the first group lowest. For 0xB2 that gives 3 + (2 << 3) = 19, and read signed as
    // zigzag, odd 19 gives -10. Fixed widths are read from the most significant bit and as two's
    // complement when signed (0xE0 in 4 bits gives 14 or -2). Over 32 bits only the low 32 are
    // kept, with no sign.
    const Case cases[] = {
        // variable length: 1011 -> payload 3 and more; 0010 -> payload 2, last
        {{0xB2}, 0, 0, true, s(-10), 8},
        {{0xB2}, 0, 0, false, 19, 8},
        {{0x9F}, 0, 0, false, 57, 12},                                        // the record ends: the flag reads 0
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x70}, 0, 0, false, 0xFFFFFFFF, 44},  // 11 groups
        {{0x88, 0x88, 0x88, 0x88, 0x88, 0x81}, 0, 0, false, 0, 48},           // group 12 lies past bit 31
        {{0x06}, 4, 0, true, 3, 8},                                           // 0110: zigzag 6 -> 3
        {{0xE0}, 0, 4, true, s(-2), 4},
        {{0xE0}, 0, 4, false, 14, 4},
        {{0x80}, 0, 1, false, 1, 1},
        {{0x80}, 0, 1, true, s(-1), 1},
        {{0x85}, 0, 8, true, s(-123), 8},
        {{0x85}, 0, 8, false, 0x85, 8},
        {{0x0F, 0xF0}, 4, 8, true, s(-1), 12},
        {{0x80, 0x01}, 0, 16, true, s(-32767), 16},
        {{0xFF}, 0, 16, true, s(-256), 16},  // bits past the end read 0
        {{0x80, 0x00, 0x00, 0x01}, 0, 32, true, 0x80000001, 32},
        {{0x40, 0x00, 0x00, 0x00, 0x80}, 0, 33, false, 0x80000001, 33},
        {{0xC0, 0x00, 0x00, 0x00, 0x00}, 0, 33, true, 0x80000000, 33},  // no sign beyond 32 bits
        {{0x12, 0x34, 0x56, 0x78, 0x9A}, 0, 40, false, 0x3456789A, 40},
        {{0x12, 0x34, 0x56, 0x78, 0x9A}, 0, 40, true, 0x3456789A, 40},
        {{}, 0, 255, true, 0, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(call("decode", c.record, c.start, c.width, c.isSigned));
        unsigned position = c.start;
        // decode_field moves position past the field it read, so the next field starts where this
        // one ended.
        EXPECT_EQ(Feature6501Gestures::decode_field(c.record, position, c.width, c.isSigned), c.value);
        EXPECT_EQ(position, c.end);
    }
}

TEST(GestureFieldDecoding, WidthOfField)
{
    IFeature6501Gestures::GestureInfo g;
    // No widths means width 0, the variable-length form.
    EXPECT_EQ(Feature6501Gestures::width_of_field(&g, 0), 0u);
    g.fieldWidths = {5};
    EXPECT_EQ(Feature6501Gestures::width_of_field(&g, 0), 5u);
    // Past the end of the list the last width repeats.
    EXPECT_EQ(Feature6501Gestures::width_of_field(&g, 3), 5u);
    g.fieldWidths = {5, 6};
    EXPECT_EQ(Feature6501Gestures::width_of_field(&g, 1), 6u);
    EXPECT_EQ(Feature6501Gestures::width_of_field(&g, 2), 6u);
}

// Other programs' replies: the enable and divert slices they sent, and their
// parameter writes, are announced by gesture and parameter index.
TEST_F(GesturesTest, OtherProgramsChanges)
{
    auto f = openGestures(fourteenGestures());
    ASSERT_TRUE(f);
    // Asking for the last gesture reads the whole descriptor, so every enable and divert index is
    // known before the foreign replies arrive.
    ASSERT_TRUE(f->GetGestureInfo(13, nullptr));
    GestureEvents rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Each row gives the function, the other program's swid, its payload, the expected records and
    // a trace the call must write; function 2 reports enables, 4 diverts and 8 parameter writes. A
    // parameter write is an index byte and then that parameter's bytes, 2 for index 0 and 5 for
    // index 1 here; 0xFF ends the list, and nothing is announced for a write that is too short or
    // begins with 0xFF. Functions 1 and 7 are only traced.
    runForeign(rec, {
                        {2,
                         5,
                         {0x01, 0x01, 0x05, 0x04},
                         {"OnGestureEnabled(5,10,false)", "OnGestureEnabled(5,12,true)"},
                         "sending OnGestureEnabled(swid=0x5, index=12, enabled=1)"},
                        {4,
                         3,
                         {0x01, 0x01, 0x05, 0x04},
                         {"OnGestureDiverted(3,9,false)", "OnGestureDiverted(3,11,true)"},
                         "sending OnGestureDiverted(swid=0x3 index=11, enabled=1)"},
                        {2,
                         5,
                         {0x00, 0x02, 0x01, 0x01, 0x01, 0x00},
                         {"OnGestureEnabled(5,0,true)", "OnGestureEnabled(5,10,false)"}},
                        {2, 5, {0x01, 0x02, 0x01, 0x01}, {"OnGestureEnabled(5,10,true)"}},
                        {2, 5, {0x01, 0x01, 0x80, 0x80}, {}, "offset exceeds list size (15 < 12 fail)"},
                        {4,
                         5,
                         {0x01, 0x01, 0x30, 0x10},
                         {"OnGestureDiverted(5,13,true)"},
                         "offset exceeds list size (13 < 13 fail)"},
                        {2, 5, {0x01, 0x00, 0x01, 0x01}, {}},
                        {2, 5, {0x01}, {}, "(func=2, swid=0x5)"},
                        {8,
                         5,
                         {0x00, 0xAA, 0xBB, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFF},
                         {"OnParamChange(5,0,[170,187])", "OnParamChange(5,1,[1,2,3,4,5])"}},
                        {8,
                         5,
                         {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x02, 0xAA, 0xFF, 0x00, 0xAA, 0xBB},
                         {"OnParamChange(5,1,[1,2,3,4,5])"}},
                        {8, 5, {0x00, 0xAA}, {}},
                        {8, 5, {0xFF, 0x00, 0xAA, 0xBB}, {}},
                        {8, 5, {}, {}},
                        {1, 5, {0x01, 0x01, 0x05}, {}, "(func=1, swid=0x5)"},
                        {7, 5, {0x00, 0xAA, 0xBB}, {}, "(func=7, swid=0x5)"},
                    });
    // Detaches the local recorder before it goes out of scope while f remains held by the fixture.
    rec.Subscriber<IFeature6501Gestures::GestureReport>::unsubscribe(f);
}

}  // namespace
}  // namespace config_test
