// 0x6501 settings: the bitmap slices, specifications and parameters at once
// and within groups, the field-width loads, and their errors.
#include "GesturesFixture.h"

namespace config_test {
namespace {

using sim::Fault;
namespace Hpp20Error = sim::Hpp20Error;

// fourteenGestures(), read whole before each test. Gesture 10 has enable
// position 8 and divert position 9, gesture 12 positions 10 and 11, gesture
// 13 positions 11 and 12.
class GestureSettingsTest : public GesturesTest {
protected:
    // Reads the descriptor through gesture 13 before each test, so every index check below sees
    // all fourteen gestures rather than only the first page parsed.
    void SetUp() override
    {
        GesturesTest::SetUp();
        f = openGestures(fourteenGestures());
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->GetGestureInfo(13, nullptr));
        // Forgets the requests made while opening and reading the descriptor, so each row's
        // expected request list starts from an empty log.
        model->clearRequests();
    }
    // One event for gesture 0 (diverted index 0, x 5, y 251).
    Lines eventOfGesture0()
    {
        // Captures the decoded callbacks of one gesture-0 report, which reveals whether the field
        // widths were loaded: with no widths a report gives no callback at all.
        GestureEvents rec;
        EXPECT_TRUE(rec.attach(f, devio::DeliveryImmediate));
        // Bytes 0x05 and 0xFB decode to x 5 and y 251 once 8-bit field widths are known.
        base()->processFeatureReport(0, {0x23, 0x00, 0x05, 0xFB});
        // The qualified name picks the GestureReport subscription explicitly when detaching.
        rec.Subscriber<IFeature6501Gestures::GestureReport>::unsubscribe(f);
        return rec.got();
    }

    // Reopened by each SetUp, so a test that calls SetUp again gets a fresh feature.
    std::shared_ptr<Feature6501Gestures> f;
};

TEST_F(GestureSettingsTest, RequestsAtOnce)
{
    // Model bitmap positions 8 and 9 are gesture 10's enable and divert bits, so both reads of
    // gesture 10 below come back true.
    gestures->setEnabled(8, true);
    gestures->setDiverted(9, true);
    bool on = false;
    Bytes value;
    // Each expected request is a function number and payload. For a bitmap slice the first byte is
    // the bitmap byte (position / 8) and a mask follows with bit position % 8: gesture 12's enable
    // position 10 gives byte 0x01 and mask 0x04, and a write appends the value under that mask.
    runTable({
        {"IsEnabled(10)",
         [&] { return f->IsEnabled(10, &on, 0); },
         {{1, {0x01, 0x01, 0x01}}},
         true,
         -1,
         [&] { EXPECT_TRUE(on); }},
        {"IsEnabled(12)",
         [&] { return f->IsEnabled(12, &on, 0); },
         {{1, {0x01, 0x01, 0x04}}},
         true,
         -1,
         [&] { EXPECT_FALSE(on); }},
        {"IsEnabled without output", [&] { return f->IsEnabled(12, nullptr, 0); }, {{1, {0x01, 0x01, 0x04}}}},
        {"Enable(12, true)",
         [&] { return f->Enable(12, true, 0); },
         {{2, {0x01, 0x01, 0x04, 0x04}}},
         true,
         -1,
         [&] { EXPECT_TRUE(gestures->enabled(10)); }},
        {"Enable(12, false)",
         [&] { return f->Enable(12, false, 0); },
         {{2, {0x01, 0x01, 0x04, 0x00}}},
         true,
         -1,
         [&] { EXPECT_FALSE(gestures->enabled(10)); }},
        {"IsDiverted(10)",
         [&] { return f->IsDiverted(10, &on, 0); },
         {{3, {0x01, 0x01, 0x02}}},
         true,
         -1,
         [&] { EXPECT_TRUE(on); }},
        {"Divert(13, true)",
         [&] { return f->Divert(13, true, 0); },
         {{4, {0x01, 0x01, 0x10, 0x10}}},
         true,
         -1,
         [&] { EXPECT_TRUE(gestures->diverted(12)); }},
        {"GetSpec(1)",
         [&] { return f->GetSpec(1, &value, 0); },
         {{5, {0x01, 0xFF}}},
         true,
         -1,
         [&] {
             // Specifications are cached once read, so the next row sends nothing, while GetParam
             // is asked again each time because the device's current value can change.
             EXPECT_EQ(value, (Bytes{8, 8}));
         }},
        {"GetSpec(1) again: from the device's cache", [&] { return f->GetSpec(1, nullptr, 0); }, {}},
        {"ParamDefault(1)",
         [&] { return f->ParamDefault(1, &value, 0); },
         {{6, {0x01, 0xFF}}},
         true,
         -1,
         [&] {
             // A default is as wide as its parameter: parameter 1 is five bytes wide.
             EXPECT_EQ(value, (Bytes{9, 9, 9, 9, 9}));
         }},
        {"GetParam(0)",
         [&] { return f->GetParam(0, &value, 0); },
         {{7, {0x00, 0xFF}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(value, (Bytes{0x11, 0x22}));
         }},
        {"GetParam(0) again: asks the device", [&] { return f->GetParam(0, nullptr, 0); }, {{7, {0x00, 0xFF}}}},
        {"SetParam(1)",
         [&] {
             // The request carries the parameter index, then the five value bytes.
             return f->SetParam(1, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, 0);
         },
         {{8, {0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(gestures->paramValue(1), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
         }},
        {"a refused read keeps the device's error",
         [&] {
             // The fault lets the request go out and makes the device answer with an error, which
             // surfaces as ErrHpp20Base plus the device's code.
             model->addFault(Fault::hpp20Error(Hpp20Error::HardwareError).on(0x6501, 1));
             // Gesture 0's enable is position 0, hence byte 0x00 and mask 0x01 in the expected
             // request.
             return f->IsEnabled(0, &on, 0);
         },
         {{1, {0x00, 0x01, 0x01}}},
         false,
         devio::ErrHpp20Base + Hpp20Error::HardwareError},
    });
}

TEST_F(GestureSettingsTest, ValuesCutOrPaddedToTheirWidth)
{
    Bytes value;
    runTable({
        {"3 bytes (short report) to a width of 5",
         [&] {
             // The reply arrives short, leaving three value bytes, which are padded with zeros up
             // to parameter 1's width of 5.
             model->addFault(Fault::truncate(7).on(0x6501, 7));
             return f->GetParam(1, &value, 0);
         },
         {{7, {0x01, 0xFF}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(value, (Bytes{1, 2, 3, 0, 0}));
         }},
        {"16 bytes to a width of 5",
         [&] {
             // The model holds 16 bytes, but only the first five, parameter 1's width, reach the
             // caller.
             gestures->setParam(1, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
             return f->GetParam(1, &value, 0);
         },
         {{7, {0x01, 0xFF}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(value, (Bytes{1, 2, 3, 4, 5}));
         }},
    });
}

TEST_F(GestureSettingsTest, RefusedBeforeAnythingIsSent)
{
    // Sentinel values: the checks at the end prove that a refused call leaves its outputs
    // untouched.
    bool on = true;
    Bytes value{7};
    const long u = devio::ErrUnknownItem, c = devio::ErrNotCapable, w = devio::ErrWidthMismatch,
               g = devio::ErrGroupNotOpen;
    // No row expects a request, since every refusal is decided locally. Gestures run 0 to 13, so
    // 14 and 99 are unknown; 2 and 5 can only be diverted and 4 only enabled; there are two
    // specifications and two parameters; parameter 0 is two bytes wide; group 0 is the direct path
    // and group 7 was never opened, so group calls refuse both.
    runTable({
        {"IsEnabled of a gesture past the end", [&] { return f->IsEnabled(14, &on, 0); }, {}, false, u},
        {"IsEnabled of a divert-only gesture", [&] { return f->IsEnabled(2, &on, 0); }, {}, false, c},
        {"IsDiverted of an enable-only gesture", [&] { return f->IsDiverted(4, &on, 0); }, {}, false, c},
        {"Enable past the end", [&] { return f->Enable(14, true, 0); }, {}, false, u},
        {"Enable of a divert-only gesture", [&] { return f->Enable(5, true, 0); }, {}, false, c},
        {"Divert of an enable-only gesture", [&] { return f->Divert(4, true, 0); }, {}, false, c},
        {"Divert past the end", [&] { return f->Divert(99, true, 0); }, {}, false, u},
        {"GetSpec past the specifications", [&] { return f->GetSpec(2, &value, 0); }, {}, false, c},
        {"ParamDefault past the parameters", [&] { return f->ParamDefault(2, &value, 0); }, {}, false, c},
        {"GetParam past the parameters", [&] { return f->GetParam(2, &value, 0); }, {}, false, c},
        {"SetParam past the parameters", [&] { return f->SetParam(2, {1}, 0); }, {}, false, c},
        {"SetParam too short", [&] { return f->SetParam(0, {1}, 0); }, {}, false, w},
        {"SetParam too long",
         [&] {
             // Three bytes against a width of two; the group row further down shows this check is
             // skipped inside a group.
             return f->SetParam(0, {1, 2, 3}, 0);
         },
         {},
         false,
         w},
        {"IsEnabled in a group never opened", [&] { return f->IsEnabled(0, &on, 7); }, {}, false, g},
        {"Enable in a group never opened", [&] { return f->Enable(0, true, 7); }, {}, false, g},
        {"IsDiverted in a group never opened", [&] { return f->IsDiverted(0, &on, 7); }, {}, false, g},
        {"Divert in a group never opened", [&] { return f->Divert(0, true, 7); }, {}, false, g},
        {"GetSpec in a group never opened", [&] { return f->GetSpec(0, &value, 7); }, {}, false, g},
        {"ParamDefault in a group never opened", [&] { return f->ParamDefault(0, &value, 7); }, {}, false, g},
        {"GetParam in a group never opened", [&] { return f->GetParam(0, &value, 7); }, {}, false, g},
        {"SetParam in a group never opened",
         [&] {
             // Correct width, refused only because group 7 is not open.
             return f->SetParam(0, {1, 2}, 7);
         },
         {},
         false,
         g},
        {"GroupIsEnabled of group 0", [&] { return f->GroupIsEnabled(0, {}); }, {}, false, g},
        {"GroupIsDiverted of a group never opened", [&] { return f->GroupIsDiverted(7, {0}); }, {}, false, g},
        {"GroupGetSpec of group 0", [&] { return f->GroupGetSpec(0, {0}); }, {}, false, g},
        {"GroupParamDefault of a group never opened", [&] { return f->GroupParamDefault(7, {}); }, {}, false, g},
        {"GroupGetParam of group 0", [&] { return f->GroupGetParam(0, {0}); }, {}, false, g},
        {"GroupClose of group 0", [&] { return f->GroupClose(0); }, {}, false, g},
        {"GroupClose of a group never opened", [&] { return f->GroupClose(7); }, {}, false, g},
    });
    // Neither the bool nor the byte buffer was written by any refused call.
    EXPECT_TRUE(on);
    EXPECT_EQ(value, Bytes{7});
}

// Only the fields already parsed count: the descriptor is not read for them.
TEST_F(GesturesTest, SpecIndexesAreThoseParsedSoFar)
{
    // The Continuation field splits the descriptor, so the fields after it are parsed only when a
    // later gesture is asked for.
    auto f =
        openGestures(Fields{0x1001, sim::GesturesFeature::Continuation, 0x4101, 0x1002, sim::GesturesFeature::End});
    ASSERT_TRUE(f);
    // The model can answer for specification 0, but the feature has not parsed it yet.
    gestures->setSpec(0, {4});
    Bytes value;
    // Refused with nothing sent because specification 0 is not among the fields parsed so far.
    EXPECT_FALSE(f->GetSpec(0, &value, 0));
    EXPECT_EQ(devio::errcode, devio::ErrNotCapable);
    EXPECT_TRUE(sent().empty());
    // Asking for gesture 1 parses past the continuation, which makes specification 0 known.
    ASSERT_TRUE(f->GetGestureInfo(1, nullptr));
    ASSERT_TRUE(f->GetSpec(0, &value, 0));
    EXPECT_EQ(value, Bytes{4});
}

TEST_F(GestureSettingsTest, GroupKeepsTheLastValueAndAnswersFromIt)
{
    // Group numbers start at 1; 0 stands for the direct path.
    const unsigned g = f->GroupOpen();
    EXPECT_EQ(g, 1u);
    bool on = true;
    std::string trace;
    // Inside the group, writes only replace the queued value, and reads of a queued setting are
    // answered from it; the trace marks such an answer "cached".
    runTable({
        {"Enable in the group", [&] { return f->Enable(12, true, g); }, {}},
        {"Enable again", [&] { return f->Enable(12, false, g); }, {}},
        {"IsEnabled: the queued value",
         [&] { return traceCall(trace, [&] { return f->IsEnabled(12, &on, g); }); },
         {},
         true,
         -1,
         [&] {
             EXPECT_FALSE(on);
             EXPECT_NE(trace.find("(gesture_index=12, enabled_value=0) cached"), std::string::npos) << trace;
         }},
        {"SetParam in the group, width unchecked",
         [&] {
             // A group does not check the width here; the close sends what was queued.
             return f->SetParam(0, {0x33, 0x44}, g);
         },
         {}},
        {"GetParam: the queued value", [&] { return f->GetParam(0, nullptr, g); }, {}},
        {"GroupClose sends one request per setting",
         [&] { return f->GroupClose(g); },
         {{2, {0x01, 0x01, 0x04, 0x00}}, {8, {0x00, 0x33, 0x44, 0xFF}}}},
        {"a closed group is gone", [&] { return f->GroupClose(g); }, {}, false, devio::ErrGroupNotOpen},
        {"a group that sends nothing", [&] { return f->GroupClose(f->GroupOpen()); }, {}},
    });
    // Group 1 and the empty group, numbered 2, were both used, so the next is 3.
    EXPECT_EQ(f->GroupOpen(), 3u) << "group numbers are not reused";
    // The queued parameter reached the model through the close.
    EXPECT_EQ(gestures->paramValue(0), (Bytes{0x33, 0x44}));
}

// GroupClose sends the enables, the width loads, the diverts and the
// parameters, each set in ascending index order.
TEST_F(GestureSettingsTest, GroupCloseOrder)
{
    // Queued in mixed order; the close sorts them by kind and index, and nothing is sent before
    // it.
    const unsigned g = f->GroupOpen();
    ASSERT_TRUE(f->SetParam(0, {0x33, 0x44}, g));
    ASSERT_TRUE(f->Divert(13, true, g));
    ASSERT_TRUE(f->Enable(3, true, g));
    ASSERT_TRUE(f->Enable(1, false, g));
    ASSERT_TRUE(f->Divert(0, true, g));
    EXPECT_TRUE(sent().empty());
    // Enables go first: gesture 1 (mask 0x02, value off), then gesture 3 (mask 0x04). Then come
    // both specification reads that load the widths, then the diverts for gesture 0 (byte 0, mask
    // 0x01) and gesture 13 (position 12, byte 1, mask 0x10), and finally the parameter.
    runTable({
        {"GroupClose",
         [&] { return f->GroupClose(g); },
         {{2, {0x00, 0x01, 0x02, 0x00}},
          {2, {0x00, 0x01, 0x04, 0x04}},
          {5, {0x00, 0xFF}},
          {5, {0x01, 0xFF}},
          {4, {0x00, 0x01, 0x01, 0x01}},
          {4, {0x01, 0x01, 0x10, 0x10}},
          {8, {0x00, 0x33, 0x44, 0xFF}}}},
    });
    // Gesture 0 decodes to x 5 and y 251 only because the close loaded the widths.
    EXPECT_EQ(eventOfGesture0(), Lines{"OnGestureTriggerXY(0,1,2,5,251)"}) << "widths loaded by the close";
}

// A close that fails part-way keeps the failed set whole and the group open:
// the next close sends that set again from its first entry.
TEST_F(GestureSettingsTest, GroupCloseRepeatsTheFailedSet)
{
    const unsigned g = f->GroupOpen();
    ASSERT_TRUE(f->Enable(1, true, g));
    ASSERT_TRUE(f->Enable(3, true, g));
    ASSERT_TRUE(f->Divert(1, true, g));
    // Skipping one lets the first enable write pass and fails the second, so the close stops
    // midway through the enable set.
    model->addFault(Fault::hpp20Error(Hpp20Error::HardwareError).on(0x6501, 2).skipping(1));
    bool on = false;
    runTable({
        {"the second enable fails",
         [&] { return f->GroupClose(g); },
         {{2, {0x00, 0x01, 0x02, 0x02}}, {2, {0x00, 0x01, 0x04, 0x04}}},
         false,
         devio::ErrHpp20Base + Hpp20Error::HardwareError},
        {"the group is still open", [&] { return f->IsEnabled(3, &on, g); }, {}, true, -1, [&] { EXPECT_TRUE(on); }},
        {"the second close",
         [&] { return f->GroupClose(g); },
         {{2, {0x00, 0x01, 0x02, 0x02}}, {2, {0x00, 0x01, 0x04, 0x04}}, {4, {0x00, 0x01, 0x02, 0x02}}}},
    });
    // After the second close, both enables and the divert are set on the model.
    EXPECT_TRUE(gestures->enabled(1));
    EXPECT_TRUE(gestures->enabled(2));
    EXPECT_TRUE(gestures->diverted(1));
}

TEST_F(GestureSettingsTest, GroupReadsFillTheGroupsCaches)
{
    // Model position 1 is gesture 1's enable bit, which the group reads below must return as true.
    gestures->setEnabled(1, true);
    const unsigned g = f->GroupOpen();
    bool on = false;
    Bytes value;
    runTable({
        {"GroupIsEnabled",
         [&] {
             // One read per listed index: positions 0 and 1 give masks 0x01 and 0x02.
             return f->GroupIsEnabled(g, {0, 1});
         },
         {{1, {0x00, 0x01, 0x01}}, {1, {0x00, 0x01, 0x02}}}},
        {"GroupIsDiverted: the width load waits for the close",
         [&] { return f->GroupIsDiverted(g, {0}); },
         {{3, {0x00, 0x01, 0x01}}}},
        {"GroupGetSpec",
         [&] {
             return f->GroupGetSpec(g, {0, 1});
         },
         {{5, {0x00, 0xFF}}, {5, {0x01, 0xFF}}}},
        {"GroupParamDefault", [&] { return f->GroupParamDefault(g, {1}); }, {{6, {0x01, 0xFF}}}},
        {"GroupGetParam", [&] { return f->GroupGetParam(g, {0}); }, {{7, {0x00, 0xFF}}}},
        {"an empty list", [&] { return f->GroupGetParam(g, {}); }, {}},
        {"IsEnabled(1) from the group",
         [&] { return f->IsEnabled(1, &on, g); },
         {},
         true,
         -1,
         [&] { EXPECT_TRUE(on); }},
        {"IsDiverted(0) from the group",
         [&] { return f->IsDiverted(0, &on, g); },
         {},
         true,
         -1,
         [&] { EXPECT_FALSE(on); }},
        {"GetSpec(1) from the group",
         [&] { return f->GetSpec(1, &value, g); },
         {},
         true,
         -1,
         [&] {
             EXPECT_EQ(value, (Bytes{8, 8}));
         }},
        {"ParamDefault(1) from the group",
         [&] { return f->ParamDefault(1, &value, g); },
         {},
         true,
         -1,
         [&] {
             EXPECT_EQ(value, (Bytes{9, 9, 9, 9, 9}));
         }},
        {"GetParam(0) from the group",
         [&] { return f->GetParam(0, &value, g); },
         {},
         true,
         -1,
         [&] {
             EXPECT_EQ(value, (Bytes{0x11, 0x22}));
         }},
        {"GetParam(1): not read in the group", [&] { return f->GetParam(1, &value, g); }, {{7, {0x01, 0xFF}}}},
        {"the first refused index ends the walk",
         [&] {
             // Gesture 2 can only be diverted, so the walk stops there with ErrNotCapable and
             // sends nothing.
             return f->GroupIsEnabled(g, {0, 2, 3});
         },
         {},
         false,
         devio::ErrNotCapable},
    });
    // GroupIsDiverted did not load the widths, so gesture 0's report still gives no callback.
    EXPECT_TRUE(eventOfGesture0().empty()) << "widths not loaded before the close";
    // The close performs the deferred width load, after which the report decodes.
    ASSERT_TRUE(f->GroupClose(g));
    EXPECT_EQ(eventOfGesture0(), Lines{"OnGestureTriggerXY(0,1,2,5,251)"});
}

// The widths are loaded by the first divert or divert-state read, once.
TEST_F(GestureSettingsTest, WidthsLoadOnce)
{
    std::string trace;
    // Counting "returned" in the trace checks how many extra reads a call made: two specification
    // reads the first time, none afterwards.
    runTable({
        {"the first divert-state read loads them",
         [&] { return traceCall(trace, [&] { return f->IsDiverted(0, nullptr, 0); }); },
         {{5, {0x00, 0xFF}}, {5, {0x01, 0xFF}}, {3, {0x00, 0x01, 0x01}}},
         true,
         -1,
         [&] { EXPECT_EQ(occurrences(trace, "returned"), 2u) << trace; }},
        {"the next one does not",
         [&] { return traceCall(trace, [&] { return f->DivertNow(0, true); }); },
         {{4, {0x00, 0x01, 0x01, 0x01}}},
         true,
         -1,
         [&] { EXPECT_EQ(occurrences(trace, "returned"), 0u) << trace; }},
        {"nor does another gesture's load read the diverted-index width again",
         [&] { return traceCall(trace, [&] { return f->IsDiverted(2, nullptr, 0); }); },
         {{3, {0x00, 0x01, 0x04}}},
         true,
         -1,
         [&] { EXPECT_EQ(occurrences(trace, "returned"), 0u) << trace; }},
    });
    // The single width load is enough for gesture 0 to decode x 5 and y 251.
    EXPECT_EQ(eventOfGesture0(), Lines{"OnGestureTriggerXY(0,1,2,5,251)"});
}

// A width read that fails is tried again by the next divert-state read (the
// widths are marked loaded only once read).
TEST_F(GestureSettingsTest, FailedWidthReadIsRetried)
{
    // One way a width load can fail and what the retry must send.
    struct Case {
        std::string what;
        int skip;  // specification reads that succeed first
        std::vector<Sent> failing;
        Lines meanwhile;  // what an event of gesture 0 gives after the failure
        std::vector<Sent> retry;
    };
    const Case cases[] = {
        {"the diverted-index width",
         0,
         {{5, {0x00, 0xFF}}},
         {},
         {{5, {0x00, 0xFF}}, {5, {0x01, 0xFF}}, {3, {0x00, 0x01, 0x01}}}},
        {"the field widths",
         1,
         {{5, {0x00, 0xFF}}, {5, {0x01, 0xFF}}},
         {"OnGestureTriggerXY(0,1,2,0,5)"},
         {{5, {0x01, 0xFF}}, {3, {0x00, 0x01, 0x01}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The skip count chooses which specification read fails: 0 fails specification 0, the
        // diverted-index width; 1 fails specification 1, the field widths.
        model->addFault(Fault::hpp20Error(Hpp20Error::HardwareError).on(0x6501, 5).skipping(c.skip));
        runTable({
            {"the read fails", [&] { return f->IsDiverted(0, nullptr, 0); }, c.failing, false,
             devio::ErrHpp20Base + Hpp20Error::HardwareError},
        });
        // With only the diverted-index width loaded, the report decodes with the wrong widths (x
        // 0, y 5); with neither loaded it gives nothing.
        EXPECT_EQ(eventOfGesture0(), c.meanwhile);
        runTable({
            {"the next read tries again", [&] { return f->IsDiverted(0, nullptr, 0); }, c.retry},
        });
        EXPECT_EQ(eventOfGesture0(), Lines{"OnGestureTriggerXY(0,1,2,5,251)"});
        // Rebuilds the fixture and reopens f, so the next case starts with widths not yet loaded.
        TearDown();
        SetUp();
    }
}

// Divert in a group takes any index; the close finds the gesture unknown.
TEST_F(GestureSettingsTest, GroupDivertOfAnUnknownGesture)
{
    // A group divert is queued without any index check.
    const unsigned g = f->GroupOpen();
    ASSERT_TRUE(f->Divert(99, true, g));
    // The unknown gesture is found at close time, before any request goes out.
    EXPECT_FALSE(f->GroupClose(g));
    EXPECT_EQ(devio::errcode, devio::ErrUnknownItem);
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace config_test
