// 0x6501 descriptor: paging, field kinds, prefixes, modifier groups, markers,
// broken replies and the reply cache.
#include "GesturesFixture.h"

namespace config_test {
namespace {

using Info = IFeature6501Gestures::GestureInfo;
// The simulated feature's markers for the end of the descriptor and for a page that goes on;
// neither counts as a field, as the checks near the end of DescriptorFieldKinds require.
constexpr auto End = sim::GesturesFeature::End;
constexpr auto Cont = sim::GesturesFeature::Continuation;

// "id/w3/i0" per spec, "id/w2/i0/t3" per param, "a:value" or "t:value" per task action.
std::string modifiers(const Info& g)
{
    std::string out;
    for (const auto& s : g.specs)
        out += "s" + std::to_string(s.id) + "/w" + std::to_string(s.width) + "/i" + std::to_string(s.index) + " ";
    for (const auto& p : g.params)
        out += "p" + std::to_string(p.id) + "/w" + std::to_string(p.width) + "/i" + std::to_string(p.index) +
               (p.isType3 ? "/t3 " : " ");
    for (const auto& t : g.taskActions)
        out += std::string(t.isType7 ? "t:" : "") + (t.isType6 ? "a:" : "") + std::to_string(t.value) + " ";
    return out;
}

std::string flags(const Info& g)
{
    // One character per flag in the fixed order below, so "010010" means canDivert and flag4 are
    // set.
    std::string out;
    for (bool f : {g.canEnable, g.canDivert, g.flag2, g.flag3, g.flag4, g.flag5})
        out += f ? '1' : '0';
    return out;
}

TEST_F(GesturesTest, DescriptorFieldKinds)
{
    struct Gesture {
        unsigned id;
        std::string flags;  // canEnable, canDivert, flag2 .. flag5 (flag4 is bit 4: set in 0x1X)
        std::string modifiers;
        unsigned reportType;
        unsigned auxPrefix = 0;
    };
    struct Case {
        std::string what;
        Fields fields;
        std::vector<Gesture> gestures;
        // Number of fields before the End marker: the last field is at index rawFields - 1, and
        // index rawFields must already fail.
        unsigned rawFields;
    };
    // Each field is two bytes, and the high nibble of the first picks the kind. In 0x1234 the
    // nibble 1 marks a gesture; bits 0 to 5 of 0x12 (bits 1 and 4) give the flags "010010", and
    // the second byte gives the ID 0x34. A 0x02 field puts its byte in front of the next value:
    // 0x0201 then 0x4305 gives spec 0x0105 = 261 with width 3, and before 0x6ABC it gives (1 <<
    // 12) + 0xABC = 6844. The following 0x7123 then has no prefix and reads 291.
    const Case cases[] = {
        {"a divert-only gesture", {0x1234, End}, {{0x34, "010010", "", 4}}, 1},
        {"ID prefixes", {0x0201, 0x0202, 0x1303}, {{0x010203, "110010", "", 7}}, 3},
        {"parameter of type 3", {0x3207, 0x2105, 0x1001}, {{1, "000010", "p7/w2/i0/t3 p5/w1/i1 ", 2}}, 3},
        {"specification with prefix", {0x0201, 0x4305, 0x1004}, {{4, "000010", "s261/w3/i0 ", 2}}, 3},
        {"action and task, prefix shifted by 12",
         {0x0201, 0x6ABC, 0x7123, 0x100A},
         {{10, "000010", "a:6844 t:291 ", 2}},
         4},
        {"flags from bits 0 to 5 of the first byte",
         {0x5F01, 0xA004, 0xFF0A},
         {{1, "111110", "", 2}, {4, "000001", "", 2}, {10, "111111", "", 2}},
         3},
        {"second prefix accumulates", {0x0307, 0x0308, 0x1050}, {{80, "000010", "", 5, 0x0708}}, 3},
        {"report types from the table",
         {0x0227, 0x1062, 0x1053, 0x1057, 0x105A, 0x1005, 0x102E},
         {{10082, "000010", "", 4},
          {83, "000010", "", 5},
          {87, "000010", "", 6},
          {90, "000010", "", 3},
          {5, "000010", "", 7},
          {46, "000010", "", 4}},
         7},
        {"fields that describe nothing are kept", {0x0500, 0x0F12, 0x1001, End}, {{1, "000010", "", 2}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fields fields = c.fields;
        // A case may list End or leave it out; it is appended only when missing, so rawFields
        // never counts it.
        if (fields.back() != End)
            fields.push_back(End);
        auto f = openGestures(fields);
        ASSERT_TRUE(f);
        for (std::size_t i = 0; i < c.gestures.size(); ++i) {
            SCOPED_TRACE(i);
            Info g;
            ASSERT_TRUE(f->GetGestureInfo(static_cast<unsigned>(i), &g)) << devio::errcode;
            EXPECT_EQ(unsigned(g.id), c.gestures[i].id);
            EXPECT_EQ(flags(g), c.gestures[i].flags);
            EXPECT_EQ(modifiers(g), c.gestures[i].modifiers);
            EXPECT_EQ(g.reportType, c.gestures[i].reportType);
            EXPECT_EQ(g.auxPrefix, c.gestures[i].auxPrefix);
            // Every prefix before a gesture field is used up by that gesture, so none is left in
            // its info.
            EXPECT_EQ(g.idPrefix, 0u) << "consumed by the gesture";
        }
        unsigned last = 0;
        EXPECT_TRUE(f->GetRawDescriptor(c.rawFields - 1, &last));
        // fields[rawFields - 1] is the last real field, because End, if appended, comes after it.
        EXPECT_EQ(last, fields[c.rawFields - 1]);
        // Cleared so the check at the end of the loop sees only the requests made by the two
        // lookups that must fail.
        model->clearRequests();
        EXPECT_FALSE(f->GetRawDescriptor(c.rawFields, &last)) << "the markers are not fields";
        EXPECT_EQ(devio::errcode, devio::ErrUnknownItem);
        EXPECT_FALSE(f->GetGestureInfo(static_cast<unsigned>(c.gestures.size()), nullptr));
        EXPECT_EQ(devio::errcode, devio::ErrUnknownItem);
        // Once End has been read, an index past the end fails at once instead of reading the
        // descriptor again.
        EXPECT_TRUE(sent().empty()) << "a complete descriptor is not read again";
        // Each case opens its own descriptor, so the fixture is rebuilt before the next one.
        TearDown();
        SetUp();
    }
}

TEST_F(GesturesTest, DescriptorBitPositions)
{
    auto f = openGestures(fourteenGestures());
    ASSERT_TRUE(f);
    const struct {
        unsigned gesture, enableIndex, divertIndex;
        bool canEnable, canDivert;
    } expected[] = {
        {0, 0, 0, true, true},  {2, 0, 2, false, true}, {4, 3, 0, true, false},
        {5, 0, 4, false, true}, {10, 8, 9, true, true}, {13, 11, 12, true, true},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.gesture);
        Info g;
        ASSERT_TRUE(f->GetGestureInfo(e.gesture, &g));
        EXPECT_EQ(g.canEnable, e.canEnable);
        EXPECT_EQ(g.canDivert, e.canDivert);
        // An index is only meaningful for a capability the gesture has, so it is checked only
        // then.
        if (e.canEnable) {
            EXPECT_EQ(g.enableIndex, e.enableIndex);
        }
        if (e.canDivert) {
            EXPECT_EQ(g.divertIndex, e.divertIndex);
        }
    }
}

// Modifiers before a push reach every gesture until the pop; a pop on the base
// level does nothing; merge and clear work on the base level; modifiers in
// front of a group operation reach no gesture except through the stack.
TEST_F(GesturesTest, DescriptorModifierGroups)
{
    auto f = openGestures(Fields{0x4101, 0x0402,  // spec A pushed
                                 0x1001,          // G0: A
                                 0x2105, 0x1002,  // G1: A, own param
                                 0x0403, 0x0403,  // pop, pop on the base level
                                 0x1003,          // G2: nothing
                                 0x4202, 0x0400,  // spec B merged into the base level
                                 0x6001, 0x1004,  // G3: B, own action
                                 0x4303, 0x0402,  // spec C pushed over the base level
                                 0x1005,          // G4: B, C
                                 0x0401, 0x0403,  // base cleared, C popped
                                 0x1006,          // G5: nothing
                                 0x4404, 0x04FF,  // an unknown group operation drops the modifier
                                 0x1007,          // G6: nothing
                                 End});
    ASSERT_TRUE(f);
    // Indexes count each kind in descriptor order, not per gesture: spec A is i0, B i1 and C i2
    // wherever they apply; widths come from the low nibble of the first byte (0x4101 w1, 0x4202
    // w2, 0x4303 w3).
    const std::string expected[] = {"s1/w1/i0 ", "s1/w1/i0 p5/w1/i0 ", "", "s2/w2/i1 a:1 ", "s2/w2/i1 s3/w3/i2 ", "",
                                    ""};
    for (unsigned i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        Info g;
        ASSERT_TRUE(f->GetGestureInfo(i, &g));
        EXPECT_EQ(unsigned(g.id), i + 1);
        EXPECT_EQ(modifiers(g), expected[i]);
    }
    // Seven gestures were described, so index 7 lies past the end.
    EXPECT_FALSE(f->GetGestureInfo(7, nullptr));
    EXPECT_EQ(devio::errcode, devio::ErrUnknownItem);
}

TEST_F(GesturesTest, DescriptorPaging)
{
    // Page 1 ends with a continuation after two fields; page 2 holds eight
    // gestures (no marker); page 3 the last one and the end.
    Fields fields{0x1001, 0x1002, Cont};
    // Nine more gesture fields, IDs 3 to 11: eight fill page 2, and the last one shares page 3
    // with End.
    for (unsigned id = 3; id <= 11; ++id)
        fields.push_back(static_cast<std::uint16_t>(0x1000 | id));
    fields.push_back(End);
    auto f = openGestures(fields);
    ASSERT_TRUE(f);
    struct Step {
        unsigned gesture;
        std::vector<Bytes> requests;  // descriptor requests it makes
    };
    // The second request byte is the field index to read from: 0 for page 1, 2 after page 1's two
    // fields, 10 after page 2's eight. Gestures 1 and 9 lie on pages already read, so they send
    // nothing.
    const Step steps[] = {
        {0, {{0x00, 0x00}}}, {1, {}}, {2, {{0x00, 0x02}}}, {9, {}}, {10, {{0x00, 0x0A}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.gesture);
        gestures->clearReceived();
        Info g;
        ASSERT_TRUE(f->GetGestureInfo(s.gesture, &g)) << devio::errcode;
        EXPECT_EQ(unsigned(g.id), s.gesture + 1);
        EXPECT_EQ(gestures->received(0), s.requests);
    }
    gestures->clearReceived();
    // End has been read after page 3, so gesture 11 fails without another request.
    EXPECT_FALSE(f->GetGestureInfo(11, nullptr));
    EXPECT_EQ(devio::errcode, devio::ErrUnknownItem);
    EXPECT_TRUE(gestures->received(0).empty());
}

TEST_F(GesturesTest, RawDescriptorReadsOnUntilTheField)
{
    // Raw fields are numbered without markers: 0 is 0x1001, 1 is 0x4101, 2 is 0x0500 and 3 is
    // 0x1002.
    auto f = openGestures(Fields{0x1001, Cont, 0x4101, 0x0500, Cont, 0x1002, End});
    ASSERT_TRUE(f);
    unsigned field = 0;
    // Field 2 makes two requests, from field 1 and from field 3, as its row shows; field 1 is then
    // answered without the device, and field 4 fails with field keeping its last value.
    runTable({
        {"field 0: the first page",
         [&] { return f->GetRawDescriptor(0, &field); },
         {{0, {0x00, 0x00}}},
         true,
         -1,
         [&] { EXPECT_EQ(field, 0x1001u); }},
        {"field 2: two more pages",
         [&] { return f->GetRawDescriptor(2, &field); },
         {{0, {0x00, 0x01}}, {0, {0x00, 0x03}}},
         true,
         -1,
         [&] { EXPECT_EQ(field, 0x0500u); }},
        {"field 1: known", [&] { return f->GetRawDescriptor(1, nullptr); }, {}},
        {"field 4: past the end",
         [&] { return f->GetRawDescriptor(4, &field); },
         {},
         false,
         devio::ErrUnknownItem,
         [&] { EXPECT_EQ(field, 0x0500u); }},
    });
}

TEST_F(GesturesTest, DescriptorReplyFaults)
{
    struct Case {
        std::string what;
        std::function<void(sim::GesturesFeature&)> arrange;
        Fields fields;
        unsigned gesture;  // asked for
        bool ok;
        long error;
        std::size_t requests;
        std::string trace;
    };
    const Fields twoPages{0x1001, Cont, 0x1002, 0x1003, End};
    // requests counts the function-0 requests each case makes, and trace is text the call must
    // write. A field cut in half is an error unless it is an End or continuation marker: a cut End
    // still ends the list, and a cut continuation is asked for again. An endless descriptor is
    // given up after 125 requests.
    const Case cases[] = {
        {"a field cut by the reply's end",
         [](auto& s) { s.cutReplyAt(0); },
         {0x1001, 0x1002, End},
         0,
         false,
         devio::ErrEchoMismatch,
         1,
         "incomplete field starts with 0x10, only 0x00 or 0x01 allowed to be incomplete"},
        {"an end marker cut in half ends the list",
         [](auto& s) { s.cutReplyAt(0); },
         {0x1001, End},
         0,
         true,
         0,
         1,
         "end of list, complete descriptor has 1 gestures and 1 fields"},
        {"a continuation cut in half asks again", [](auto& s) { s.cutReplyAt(0); }, twoPages, 1, true, 0, 2,
         "continuation ID, descriptor has 1 fields so far"},
        {"an empty reply", [](auto& s) { s.emptyReplyAt(0); }, twoPages, 0, false, devio::CommandResponseTooShort, 1,
         "Device returned no data for a descriptor request"},
        {"an empty second page", [](auto& s) { s.emptyReplyAt(1); }, twoPages, 1, false, devio::CommandResponseTooShort,
         2, "Device returned no data for a descriptor request"},
        {"a list without its end", [](auto&) {}, {0x1001, 0x1002}, 2, false, devio::CommandResponseTooShort, 2, ""},
        {"a descriptor that never ends",
         [](auto& s) { s.setEndless(true); },
         {0x1001},
         1,
         false,
         devio::ErrEchoMismatch,
         125,
         "Device is returning too many descriptor fields, more than 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = openGestures(c.fields);
        ASSERT_TRUE(f);
        // Faults are set after opening; the request counts show that the descriptor is first read
        // by the GetGestureInfo below.
        c.arrange(*gestures);
        std::string trace;
        // Cleared so the successful cases, which expect error 0, see nothing left from earlier
        // calls.
        devio::clearError();
        EXPECT_EQ(traceCall(trace, [&] { return f->GetGestureInfo(c.gesture, nullptr); }), c.ok);
        EXPECT_EQ(devio::errcode, static_cast<devio::ErrorCode>(c.error));
        EXPECT_EQ(gestures->received(0).size(), c.requests);
        EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        // The simulated feature keeps its faults, so each case starts from a new fixture.
        TearDown();
        SetUp();
    }
}

// A failed request keeps its error and the descriptor read so far; the next
// operation asks again from where it stopped.
TEST_F(GesturesTest, DescriptorRequestFailureIsRetried)
{
    auto f = openGestures(Fields{0x1001, Cont, 0x1002, End});
    ASSERT_TRUE(f);
    // Loads only page 1, so gesture 1 still needs page 2.
    ASSERT_TRUE(f->GetGestureInfo(0, nullptr));
    // The fault refuses the next function-0 request with a device error, which comes back as
    // ErrHpp20Base plus that error.
    model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x6501, 0));
    EXPECT_FALSE(f->GetGestureInfo(1, nullptr));
    EXPECT_EQ(devio::errcode, devio::ErrHpp20Base + sim::Hpp20Error::HardwareError);
    Info g;
    ASSERT_TRUE(f->GetGestureInfo(1, &g));
    EXPECT_EQ(unsigned(g.id), 2u);
    // Only two requests reached the device: page 1 from field 0, and the retry of page 2 from
    // field 1.
    EXPECT_EQ(gestures->received(0), (std::vector<Bytes>{{0, 0}, {0, 1}})) << "the refused request never arrived";
}

// Function 0 goes through the device's reply cache: a second object of the
// same device reads the descriptor without asking the device.
TEST_F(GesturesTest, DescriptorRepliesAreCached)
{
    auto f = openGestures(Fields{0x1001, Cont, 0x1302, End});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->GetGestureInfo(1, nullptr));
    ASSERT_EQ(gestures->received(0).size(), 2u);
    // A second object on the same device and feature index, with no descriptor of its own.
    auto second = std::dynamic_pointer_cast<IFeature6501Gestures>(
        Feature6501Gestures::create_feature(featureIndex(), std::weak_ptr<devio::IDevice>(device)));
    ASSERT_TRUE(second);
    Info g;
    ASSERT_TRUE(second->GetGestureInfo(1, &g));
    EXPECT_EQ(unsigned(g.id), 2u);
    // 0x13 in the second gesture field sets bit 1, so canDivert survives the trip through the
    // reply cache.
    EXPECT_TRUE(g.canDivert);
    // The count is unchanged at two, so the second object read both pages from the cache.
    EXPECT_EQ(gestures->received(0).size(), 2u);
}

}  // namespace
}  // namespace config_test
