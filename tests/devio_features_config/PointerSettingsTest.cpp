// The claiming setters of the pointer, wheel and button features, and the one
// among them that keeps its setting for a disconnected device (0x2005). The
// others send once: a disconnected device fails them and nothing is kept.
#include "ConfigFixture.h"
#include "Feature2005ButtonSwapCancel.h"
#include "Feature2121HiResWheel.h"
#include "Feature2130RatchetWheel.h"
#include "Feature2205PointerMotionScaling.h"
#include "Feature4600Crown.h"

namespace config_test {
namespace {

// Values 0, 1 and 2 make distinct requests.
const SettingCase swapCase = {"ButtonSwapCancel2005",
                              0x2005,
                              1,
                              "Feature 0x2005 caching pending change",
                              [](devio::IDevice& d, int v) {
                                  // Value 1 turns swap mode off, and 0 or 2 turn it on. The
                                  // expected request is therefore 0x00 for 1 and 0x01 for the
                                  // other two values.
                                  auto f = of<devio::IFeature2005ButtonSwapCancel>(d);
                                  return f && f->SetSwapMode(v != 1);
                              },
                              [](int v) { return Bytes{Byte(v != 1 ? 1 : 0)}; }};

const SettingCase sentOnceCases[] = {
    {"HiResWheel2121", 0x2121, 2, "",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature2121HiResWheel>(d);
         // The three flags set exactly one low bit of the first byte, and 0x110 + v reaches the
         // device as its low byte only. For example, v = 2 is expected as 0x04, 0x12, 0x02.
         return f && f->SetWheelMode(v == 0, v == 1, v == 2, 0x110 + v, v, nullptr, nullptr, nullptr, nullptr, nullptr);
     },
     [](int v) {
         return Bytes{Byte(1 << v), Byte(0x10 + v), Byte(v)};
     }},
    {"RatchetWheel2130", 0x2130, 1, "",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature2130RatchetWheel>(d);
         // Only the low byte of the short is sent, so v = 1 turns 0x141 into 0x41.
         return f && f->SetWheelMode(static_cast<short>(0x140 + v));
     },
     [](int v) { return Bytes{Byte(0x40 + v)}; }},
    {"PointerMotionScaling2205", 0x2205, 1, "",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature2205PointerMotionScaling>(d);
         // The low two bytes go out high byte first. For v = 1 the value is 0x10120, sent as 0x01,
         // 0x20, and the top 0x01 is dropped.
         return f && f->SetPointerScalingValue(0x10000 + v * 0x100 + 0x20);
     },
     [](int v) {
         return Bytes{Byte(v), 0x20};
     }},
    {"Crown4600", 0x4600, 2, "",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature4600Crown>(d);
         // The third field, 0x100 + v, is sent as its low byte v, so v = 2 expects 02 01 02 02 03.
         devio::IFeature4600Crown::CrownMode mode{Byte(v), 1, 0x100u + v, 2, 3};
         return f && f->SetMode(&mode);
     },
     [](int v) {
         return Bytes{Byte(v), 1, Byte(v), 2, 3};
     }},
};

// ClaimingSetterTest runs the four sent-once cases followed by the swap case. Only the swap case
// also runs in PendingSettingTest.
std::vector<SettingCase> claimingCases()
{
    std::vector<SettingCase> out(std::begin(sentOnceCases), std::end(sentOnceCases));
    out.push_back(swapCase);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Pointer, PendingSettingTest, ::testing::Values(swapCase), SettingCaseName());
INSTANTIATE_TEST_SUITE_P(Pointer, ClaimingSetterTest, ::testing::ValuesIn(claimingCases()), SettingCaseName());

class SentOnceSettingTest : public SettingTest {};

TEST_P(SentOnceSettingTest, DisconnectedDeviceFailsAndNothingIsKept)
{
    openSetting();
    ASSERT_TRUE(set(0));
    std::string trace;
    // Inside the reconnect callback the setter must fail with NotConnected. It must also leave
    // nothing pending on either the device or the feature base.
    reconnect([&] {
        EXPECT_FALSE(traceCall(trace, [&] { return set(1); }));
        EXPECT_EQ(devio::errcode, devio::NotConnected);
        EXPECT_FALSE(device->pending());
        EXPECT_FALSE(base()->pending());
    });
    // The swap case traces caching, but here no caching may appear. Only the request for value 0,
    // sent before the reconnect, may reach the device.
    EXPECT_EQ(trace.find("caching"), std::string::npos) << trace;
    EXPECT_EQ(written(), expected({0})) << "the connect replays nothing";
}

INSTANTIATE_TEST_SUITE_P(Pointer, SentOnceSettingTest, ::testing::ValuesIn(sentOnceCases), SettingCaseName());

}  // namespace
}  // namespace config_test
