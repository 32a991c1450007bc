// The settings of the gesture and touch pad features that claim the
// configuration, and their registration by feature ID.
#include "ConfigFixture.h"
#include "Feature6010Gestures.h"
#include "Feature6012Gestures.h"
#include "Feature6100TouchPadRawXY.h"
#include "Feature6500Gestures.h"
#include "Feature6501Gestures.h"

namespace config_test {
namespace {

// Null when the device has no 0x6501 feature or it is not this class.
std::shared_ptr<devio::Feature6501Gestures> gesturesOf(devio::IDevice& d)
{
    return std::dynamic_pointer_cast<devio::Feature6501Gestures>(d.feature_by_id(0x6501));
}

// A parameter of width 1, then three gestures that can be enabled and
// diverted; read before the setters run.
void threeGestures(sim::TableFeature& table, devio::IDevice& d)
{
    // The device's descriptor reply, set before anything reads it.
    table.reply(0, {0x21, 0x07, 0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0x01, 0x00});
    auto f = gesturesOf(d);
    ASSERT_TRUE(f);
    // Reads the descriptor through gesture 2, so the setters under test find all three gestures.
    ASSERT_TRUE(f->GetGestureInfo(2, nullptr)) << devio::errcode;
}

// Single-bit mask for a position: v 2 gives 0x04.
Byte bit(int v) { return static_cast<Byte>(1u << v); }

// Each case pairs a setter with the request payload it must send. Bitmap payloads hold byte 0, a
// mask and a value under it, and the parameter request holds index 0 and the byte.
const SettingCase claimingCases[] = {
    {"Gestures6501EnableNow", 0x6501, 2, "",
     [](devio::IDevice& d, int v) {
         auto f = gesturesOf(d);
         return f && f->EnableNow(static_cast<unsigned>(v), true);
     },
     [](int v) {
         return Bytes{0x00, 0x01, bit(v), bit(v)};
     },
     threeGestures},
    {"Gestures6501DivertNow", 0x6501, 4, "",
     [](devio::IDevice& d, int v) {
         auto f = gesturesOf(d);
         return f && f->DivertNow(static_cast<unsigned>(v), v != 1);
     },
     [](int v) {
         // v 1 clears the divert: mask 0x02, value 0x00; other values set it.
         return Bytes{0x00, 0x01, bit(v), v != 1 ? bit(v) : Byte(0)};
     },
     threeGestures},
    {"Gestures6501SetParamNow", 0x6501, 8, "",
     [](devio::IDevice& d, int v) {
         auto f = gesturesOf(d);
         return f && f->SetParamNow(0, {static_cast<Byte>(0x40 + v)});
     },
     [](int v) {
         // Parameter 0 is one byte wide, so the single byte 0x40 + v fits it exactly.
         return Bytes{0x00, static_cast<Byte>(0x40 + v), 0xFF};
     },
     threeGestures},
    {"TouchPadRawXY6100", 0x6100, 2, "",
     [](devio::IDevice& d, int v) {
         auto f = d.feature<devio::IFeature6100TouchPadRawXY>();
         return f && f->SetRawReportState(static_cast<Byte>(v));
     },
     [](int v) { return Bytes{static_cast<Byte>(v)}; }},
};

// Runs each claiming case through the shared setter test, named by SettingCaseName.
INSTANTIATE_TEST_SUITE_P(Gestures, ClaimingSetterTest, ::testing::ValuesIn(claimingCases), SettingCaseName());

// Each feature class must be created from its own feature ID.
TEST(GestureFeatureRegistration, EachFeatureIsMadeByItsId)
{
    using namespace devio;
    expectCreatedById<Feature6010Gestures, IFeature6010Gestures>(9);
    expectCreatedById<Feature6012Gestures, IFeature6012Gestures>(9);
    expectCreatedById<Feature6100TouchPadRawXY, IFeature6100TouchPadRawXY>(9);
    expectCreatedById<Feature6500Gestures, IFeature6500Gestures>(9);
    expectCreatedById<Feature6501Gestures, IFeature6501Gestures>(9);
}

}  // namespace
}  // namespace config_test
