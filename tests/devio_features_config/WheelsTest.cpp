// Wheels: the high-resolution wheel 0x2121 (its two overloads, events and
// other programs' mode changes), the ratchet wheel 0x2130 and the ratchet
// control mode 0x2110.
#include "ConfigFixture.h"
#include "Feature2110Tolvane.h"
#include "Feature2121HiResWheel.h"
#include "Feature2130RatchetWheel.h"

namespace config_test {
namespace {

using devio::IFeature2110Tolvane;
using devio::IFeature2121HiResWheel;
using devio::IFeature2130RatchetWheel;
using sim::Fault;

// One record implements three callback interfaces, so every kind of call lands in a single ordered
// list.
struct HiResWheel : Recording<IFeature2121HiResWheel::Report, IFeature2121HiResWheel::SettingChange,
                              IFeature2121HiResWheel::RatchetSwitch> {
    void onWheelMovement(bool highResolution, unsigned periods, int delta1, int delta2) override
    {
        add("onWheelMovement", highResolution, periods, delta1, delta2);
    }
    void onSettingChange(unsigned swid, bool mode0, bool mode1, bool mode2, unsigned value1, unsigned value2) override
    {
        add("onSettingChange", swid, mode0, mode1, mode2, value1, value2);
    }
    void onRatchetSwitch(bool state) override { add("onRatchetSwitch", state); }
};

struct RatchetWheel : Recording<IFeature2130RatchetWheel::Report> {
    // Both deltas are signed, as the -1 from 0xFF in the events below shows.
    void onWheelMovement(int delta1, int delta2) override { add("onWheelMovement", delta1, delta2); }
};

// The wheel mode as the outputs of 0x2121 hold it.
struct WheelMode {
    bool mode0 = false, mode1 = false, mode2 = false;
    unsigned value1 = 0, value2 = 0;
    // The bools become 0 and 1, so a whole mode compares in a single vector.
    std::vector<unsigned> flat() const { return {mode0, mode1, mode2, value1, value2}; }
};

TEST_F(ConfigFeatureTest, HiResWheel2121Requests)
{
    auto f = open<IFeature2121HiResWheel>();
    ASSERT_TRUE(f);
    // The first byte gives the multiplier, 10. 0x0B is binary 1011, so caps[k] is bit k:
    // true,true,false,true.
    table->reply(0, {0x0A, 0x0B});
    // 0x05 sets mode0 (bit 0) and mode2 (bit 2); value1 is 8 and value2 is 1.
    table->setRegister("mode", {0x05, 0x08, 0x01});
    table->read(1, "mode").write(2, "mode");
    table->setRegister("ratchet", {0x01});
    table->read(3, "ratchet");

    // The outputs below start from values the reply does not hold.
    unsigned multiplier = 0;
    bool caps[4] = {};
    WheelMode m;
    const WheelMode untouched{true, true, true, 99, 99};
    bool state = false;
    runTable({
        {"GetWheelCapability",
         [&] { return f->GetWheelCapability(&multiplier, &caps[0], &caps[1], &caps[2], &caps[3]); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(multiplier, 10u);
             EXPECT_EQ(std::vector<bool>(caps, caps + 4), (std::vector<bool>{true, true, false, true}));
         }},
        {"GetWheelCapability again: from the cache",
         [&] { return f->GetWheelCapability(nullptr, nullptr, nullptr, nullptr, nullptr); },
         {}},
        {"GetWheelMode",
         [&] { return f->GetWheelMode(&m.mode0, &m.mode1, &m.mode2, &m.value1, &m.value2); },
         {{1, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(m.flat(), (WheelMode{true, false, true, 8, 1}.flat()));
         }},
        {"SetWheelMode(true, false, true, 0x1FF, 3): values cut to 8 bits, outputs the echo",
         [&] {
             m = WheelMode{};
             // The mode bits pack to 0x05 and 0x1FF is cut to 0xFF. The outputs take the device's
             // echo.
             return f->SetWheelMode(true, false, true, 0x1FF, 3, &m.mode0, &m.mode1, &m.mode2, &m.value1, &m.value2);
         },
         {{2, {0x05, 0xFF, 0x03}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(m.flat(), (WheelMode{true, false, true, 255, 3}.flat()));
         }},
        {"short SetWheelMode(true, true, 8, 1): bit 2 never set",
         [&] {
             // Every field starts as true or 99, so the check shows which ones the call wrote.
             m = untouched;
             // The short form packs only bits 0 and 1 (0x03), and it never writes mode2, which
             // stays true from untouched.
             return f->SetWheelMode(true, true, 8, 1, &m.mode0, &m.mode1, &m.value1, &m.value2);
         },
         {{2, {0x03, 0x08, 0x01}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(m.flat(), (WheelMode{true, true, true, 8, 1}.flat())) << "mode2 is not an output";
         }},
        {"short GetWheelMode",
         [&] {
             m = untouched;
             // Reads {0x03, 0x08, 0x01}: mode0 and mode1 are true, and mode2 stays at its
             // untouched true.
             return f->GetWheelMode(&m.mode0, &m.mode1, &m.value1, &m.value2);
         },
         {{1, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(m.flat(), (WheelMode{true, true, true, 8, 1}.flat()));
         }},
        {"GetRatchetSwitchState",
         [&] { return f->GetRatchetSwitchState(&state); },
         {{3, {}}},
         true,
         -1,
         [&] { EXPECT_TRUE(state); }},
        {"every output null: still sent",
         [&] {
             // Null outputs skip only the stores; each request still goes out. The capability row
             // before these sends nothing at all, since the cached answer is used.
             return f->GetWheelMode(nullptr, nullptr, nullptr, nullptr, nullptr) &&
                    f->SetWheelMode(false, true, false, 2, 4, nullptr, nullptr, nullptr, nullptr, nullptr) &&
                    f->GetRatchetSwitchState(nullptr);
         },
         {{1, {}}, {2, {0x02, 0x02, 0x04}}, {3, {}}}},
        {"GetWheelMode refused: outputs untouched",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             m = untouched;
             // A refused read leaves every output as it was.
             return f->GetWheelMode(&m.mode0, &m.mode1, &m.mode2, &m.value1, &m.value2);
         },
         {{1, {}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(m.flat(), untouched.flat()); }},
    });
    // The register holds the last accepted write, false,true,false as 0x02, with values 2 and 4.
    EXPECT_EQ(table->reg("mode"), (Bytes{0x02, 0x02, 0x04}));

    // A refused SetWheelMode keeps the outputs and traces nothing of the send.
    table->queueError(sim::Hpp20Error::HardwareError);
    // As with the refused read, the outputs keep their values. Unlike the 0x2005 refusal, no
    // failure line is traced.
    m = untouched;
    std::string trace;
    EXPECT_FALSE(traceCall(trace, [&] {
        return f->SetWheelMode(true, true, true, 1, 1, &m.mode0, &m.mode1, &m.mode2, &m.value1, &m.value2);
    }));
    EXPECT_EQ(devio::errcode, static_cast<devio::ErrorCode>(kHardwareError));
    EXPECT_EQ(m.flat(), untouched.flat());
    EXPECT_EQ(trace.find("sendFeatureCommand failed"), std::string::npos) << trace;
}

// The short forms go through the interface, so a class that overrides the
// full forms changes them too.
class WheelSpy : public devio::Feature2121HiResWheel {
public:
    using Feature2121HiResWheel::Feature2121HiResWheel;
    using Feature2121HiResWheel::GetWheelMode;
    using Feature2121HiResWheel::SetWheelMode;

    // Records only which outputs are non-null and returns true, without sending anything.
    bool GetWheelMode(bool* mode0, bool* mode1, bool* mode2, unsigned* value1, unsigned* value2) override
    {
        calls.push_back(call("GetWheelMode", mode0 != nullptr, mode1 != nullptr, mode2 != nullptr, value1 != nullptr,
                             value2 != nullptr));
        return true;
    }
    // Records the values passed in and which outputs are non-null.
    bool SetWheelMode(bool mode0, bool mode1, bool mode2, unsigned value1, unsigned value2, bool* outMode0,
                      bool* outMode1, bool* outMode2, unsigned* outValue1, unsigned* outValue2) override
    {
        calls.push_back(call("SetWheelMode", mode0, mode1, mode2, value1, value2, outMode0 != nullptr,
                             outMode1 != nullptr, outMode2 != nullptr, outValue1 != nullptr, outValue2 != nullptr));
        return true;
    }
    Lines calls;
};

TEST(HiResWheel2121Overloads, ShortFormsCallTheFullFormsThroughTheInterface)
{
    // The empty device pointer means nothing could be sent; only the dispatch between the
    // overloads is tested.
    auto spy = std::make_shared<WheelSpy>(3, std::weak_ptr<devio::IDevice>());
    IFeature2121HiResWheel& wheel = *spy;
    bool a = false, b = false;
    unsigned v = 0, w = 0;
    // The call goes through the interface reference, so the short forms resolve to the spy's
    // overrides.
    EXPECT_TRUE(wheel.GetWheelMode(&a, &b, &v, &w));
    EXPECT_TRUE(wheel.SetWheelMode(true, true, 7, 9, &a, &b, &v, &w));
    // The short get passes null for mode2, and the short set passes false for mode2 and null for
    // its output.
    EXPECT_EQ(spy->calls, (Lines{"GetWheelMode(true,true,false,true,true)",
                                 "SetWheelMode(true,true,false,7,9,true,true,false,true,true)"}));
}

TEST_F(ConfigFeatureTest, HiResWheel2121Events)
{
    auto f = open<IFeature2121HiResWheel>();
    ASSERT_TRUE(f);
    HiResWheel rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // 0x1A gives high resolution (0x10) and periods 10 (the low nibble); 0xFFFE is -2 as a
    // big-endian 16-bit delta. A four-byte movement and an empty switch raise nothing. Bit 0 of
    // the function 1 byte is the ratchet state. Functions 2 and 15 raise nothing.
    runEvents(rec, {
                       {0, {0x1A, 0xFF, 0xFE, 0x00, 0x05}, {"onWheelMovement(true,10,-2,5)"}},
                       {0, {0x0F, 0x80, 0x00, 0x7F, 0xFF}, {"onWheelMovement(false,15,-32768,32767)"}},
                       {0, {0x1A, 0xFF, 0xFE, 0x00}, {}},
                       {1, {0x03}, {"onRatchetSwitch(true)"}},
                       {1, {0x02}, {"onRatchetSwitch(false)"}},
                       {1, {}, {}},
                       {2, {0x1A, 0xFF, 0xFE, 0x00, 0x05}, {}},
                       {15, {0x03}, {}},
                   });
    // Only function 2 replies decode. 0x06 gives false,true,true from bits 0 to 2, and in 0xF9
    // only those bits count: true,false,false.
    runForeign(rec, {
                        {2, 3, {0x06, 0x10, 0x20}, {"onSettingChange(3,false,true,true,16,32)"}},
                        {2, 4, {0xF9, 0x00, 0xFF}, {"onSettingChange(4,true,false,false,0,255)"}},
                        {1, 3, {0x06, 0x10, 0x20}, {}},
                        {3, 3, {0x01}, {}},
                    });
    // Shorter than the mode: the simulator cannot send it, so straight in.
    runForeign(rec, {{2, 3, {0x06, 0x10}, {}}});

    // Movement events decode the same through the run loop.
    expectThroughRunLoop<HiResWheel>(f,
                                     [&] {
                                         table->notify(0, {0x1A, 0xFF, 0xFE, 0x00, 0x05});
                                     },
                                     {"onWheelMovement(true,10,-2,5)"});
    // A foreign mode reply through the run loop carries the other program's software id.
    expectThroughRunLoop<HiResWheel>(f,
                                     [&] {
                                         sendForeignReply(2, {0x06, 0x10, 0x20});
                                     },
                                     {call("onSettingChange", otherSwid(), false, true, true, 16, 32)});
}

TEST_F(ConfigFeatureTest, RatchetWheel2130)
{
    auto f = open<IFeature2130RatchetWheel>();
    ASSERT_TRUE(f);
    // 0x80 reads back as 128, so the byte is taken as unsigned and not sign-extended into the
    // short.
    table->setRegister("divert", {0x80});
    table->read(0, "divert").write(1, "divert");
    short divert = 0;
    std::string trace;
    runTable({
        {"GetWheelMode: the byte unsigned",
         [&] { return traceCall(trace, [&] { return f->GetWheelMode(&divert); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(divert, 128);
             // The trace shows the decoded value as the call stored it.
             EXPECT_NE(trace.find("(*divert  = 128, )"), std::string::npos) << trace;
         }},
        {"SetWheelMode(0x105): low 8 bits, the echo traced",
         [&] { return traceCall(trace, [&] { return f->SetWheelMode(0x105); }); },
         {{1, {0x05}}},
         true,
         -1,
         [&] { EXPECT_NE(trace.find("(divert = 5)"), std::string::npos) << trace; }},
        {"GetWheelMode(null): still sent and traced",
         [&] { return traceCall(trace, [&] { return f->GetWheelMode(nullptr); }); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_NE(trace.find("(*divert  = 5, )"), std::string::npos) << trace; }},
        {"GetWheelMode refused",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             // Seven is not in the register, so an overwrite would show.
             divert = 7;
             return f->GetWheelMode(&divert);
         },
         {{0, {}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(divert, 7); }},
        {"SetWheelMode refused: no trace of the send",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             // The refused set leaves no "sendFeatureCommand failed" line in the trace.
             return traceCall(trace, [&] { return f->SetWheelMode(1); });
         },
         {{1, {0x01}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(trace.find("sendFeatureCommand failed"), std::string::npos) << trace; }},
    });

    RatchetWheel rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Functions 0, 1 and 15 all decode. Each delta is one signed byte (0xFF gives -1, 0x80 gives
    // -128) and later bytes are ignored. Two bytes raise nothing.
    runEvents(rec, {
                       {0, {0xFF, 0x01, 0x00}, {"onWheelMovement(-1,1)"}},
                       {1, {0xFF, 0x01, 0x00}, {"onWheelMovement(-1,1)"}},
                       {15, {0xFF, 0x01, 0x00}, {"onWheelMovement(-1,1)"}},
                       {0, {0x80, 0x7F, 0x00, 0x00}, {"onWheelMovement(-128,127)"}},
                       {0, {0xFF, 0x01}, {}},
                   });

    // A short event leaves error 2 on the thread that decoded it.
    devio::clearError();
    // The short payload goes straight to the feature's decoder, so the error is left on the test's
    // own thread.
    base()->processFeatureReport(0, {0x05, 0x06});
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);

    // An event on function 3 decodes the same through the run loop.
    expectThroughRunLoop<RatchetWheel>(f, [&] { table->notify(3, {0xFF, 0x01, 0x00}); }, {"onWheelMovement(-1,1)"});
}

TEST_F(ConfigFeatureTest, Tolvane2110)
{
    auto f = open<IFeature2110Tolvane>();
    ASSERT_TRUE(f);
    // The first byte is the mode (1) and the second the auto-disengage value (0x20).
    table->setRegister("mode", {0x01, 0x20});
    table->read(0, "mode").write(1, "mode");
    unsigned mode = 0;
    Byte autoDisengage = 0;
    runTable({
        {"GetRatchetControlMode",
         [&] { return f->GetRatchetControlMode(&mode, &autoDisengage); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(mode, 1u);
             EXPECT_EQ(autoDisengage, 0x20);
         }},
        {"SetRatchetControlMode(0x102, 7): no claim",
         [&] { return f->SetRatchetControlMode(0x102, 7, &mode, &autoDisengage); },
         {{1, {0x02, 0x07}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(mode, 2u);
             EXPECT_EQ(autoDisengage, 7);
             // Unlike the 0x2005 and 0x4600 sets, this set claims nothing through feature 0x0020
             // and leaves the base unconfigured.
             EXPECT_TRUE(sentTo(0x0020).empty());
             EXPECT_FALSE(base()->configured());
         }},
        {"every output null",
         [&] {
             // Null outputs skip only the stores; both requests are still sent.
             return f->GetRatchetControlMode(nullptr, nullptr) && f->SetRatchetControlMode(0xFF, 0, nullptr, nullptr);
         },
         {{0, {}}, {1, {0xFF, 0x00}}}},
        {"SetRatchetControlMode refused: outputs untouched",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             // Preset to 9, so the check shows the refused set did not write mode.
             mode = 9;
             return f->SetRatchetControlMode(3, 3, &mode, nullptr);
         },
         {{1, {0x03, 0x03}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(mode, 9u); }},
    });
    // The register holds the last accepted set, 0xFF and 0x00; the refused 3,3 left it unchanged.
    EXPECT_EQ(table->reg("mode"), (Bytes{0xFF, 0x00}));
}

}  // namespace
}  // namespace config_test
