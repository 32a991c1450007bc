// Every configuration feature of this group is registered under its ID and
// made as its own class; the first creator of an ID stays in force; an anchor
// traces its inclusion once in the process.
#include <gtest/gtest.h>

#include "ConfigFixture.h"
#include "Feature1B00SpecialKeys.h"
#include "Feature1B03SpecialKeys.h"
#include "Feature1B04SpecialKeys.h"
#include "Feature1BC0ReportHIDUsages.h"
#include "Feature1C00PersistentRemappableAction.h"
#include "Feature40A2FnInversion.h"
#include "Feature40A3FnInversion.h"
#include "Feature4220LockKeyState.h"
#include "Feature4521DisableKeys.h"
#include "Feature4522DisableKeysByUsage.h"
#include "Feature4530DualPlatform.h"
#include "Feature4531MultiPlatform.h"
#include "Feature4540KBLayout.h"

namespace config_test {
namespace {

template <class Class, class Interface>
void expectMade()
{
    expectCreatedById<Class, Interface>(7);
}

TEST(ConfigFeatureRegistration, EachFeatureIsMadeByItsId)
{
    using namespace devio;
    expectMade<Feature1B00SpecialKeys, IFeature1B00SpecialKeys>();
    expectMade<Feature1B03SpecialKeys, IFeature1B03SpecialKeys>();
    expectMade<Feature1B04SpecialKeys, IFeature1B04SpecialKeys>();
    expectMade<Feature1BC0ReportHIDUsages, IFeature1BC0ReportHIDUsages>();
    expectMade<Feature1C00PersistentRemappableAction, IFeature1C00PersistentRemappableAction>();
    expectMade<Feature40A2FnInversion, IFeature40A2FnInversion>();
    expectMade<Feature40A3FnInversion, IFeature40A3FnInversion>();
    expectMade<Feature4220LockKeyState, IFeature4220LockKeyState>();
    expectMade<Feature4521DisableKeys, IFeature4521DisableKeys>();
    expectMade<Feature4522DisableKeysByUsage, IFeature4522DKU>();
    expectMade<Feature4530DualPlatform, IFeature4530DualPlatform>();
    expectMade<Feature4531MultiPlatform, IFeature4531MultiPlatform>();
    expectMade<Feature4540KBLayout, IFeature4540KBLayout>();
}

std::shared_ptr<devio::Feature> otherCreator(devio::Byte index, std::weak_ptr<devio::IDevice> device)
{
    return std::make_shared<devio::Feature>(0x1B04, index, std::move(device));
}

TEST(ConfigFeatureRegistration, SecondCreatorLeavesTheFirst)
{
    EXPECT_FALSE(devio::Feature::FeatureFactory::instance().register_feature(0x1B04, &otherCreator));
    expectMade<devio::Feature1B04SpecialKeys, devio::IFeature1B04SpecialKeys>();
}

TEST(ConfigFeatureRegistration, SecondAnchorTracesNothing)
{
    const std::string trace = traceOf([] {
        devio::IFeatureForceInclusion1B04 again;
        devio::IFeatureForceInclusion4540 andAgain;
        (void)again;
        (void)andAgain;
    });
    EXPECT_EQ(trace.find("included"), std::string::npos) << trace;
}

}  // namespace
}  // namespace config_test

namespace devio {
// An anchor of the common shape that no feature header declares, so that its
// first construction happens inside the test.
class IFeatureForceInclusionF0F0 {
public:
    IFeatureForceInclusionF0F0();
};
DEVIO_FEATURE_ANCHOR_IMPL(F0F0, "FeatureF0F0Probe")
}  // namespace devio

namespace config_test {
namespace {

// The first construction traces under the constructor's full name, later ones
// trace nothing.
TEST(ConfigFeatureRegistration, AnchorTracesUnderItsConstructorOnce)
{
    const std::string first = traceOf([] { devio::IFeatureForceInclusionF0F0 probe; });
    EXPECT_NE(first.find("IFeatureForceInclusionF0F0::IFeatureForceInclusionF0F0 Devio: FeatureF0F0 included"),
              std::string::npos)
        << first;
    const std::string second = traceOf([] { devio::IFeatureForceInclusionF0F0 probe; });
    EXPECT_EQ(second.find("included"), std::string::npos) << second;
}

// A feature object of a device that is gone fails every request with error 28.
TEST(ConfigFeatureRegistration, DeviceGoneIsError28)
{
    auto made = devio::Feature::create_feature(0x40A2, 3, std::weak_ptr<devio::IDevice>());
    auto f = std::dynamic_pointer_cast<devio::IFeature40A2FnInversion>(made);
    ASSERT_TRUE(f);
    std::string trace;
    EXPECT_FALSE(traceCall(trace, [&] { return f->SetGlobalFnInversion(true); }));
    EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
    EXPECT_NE(trace.find("set_configured failed"), std::string::npos) << trace;
    bool inverted = false, second = false;
    EXPECT_FALSE(f->GetGlobalFnInversion(inverted, second));
    EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
}

}  // namespace
}  // namespace config_test
