// Every gaming, lighting and audio feature is registered under its ID and made
// as its own class.
#include <gtest/gtest.h>

#include "ConfigFixture.h"
#include "Feature1981KeyboardBacklight.h"
#include "Feature8010Gkey.h"
#include "Feature8020Mkeys.h"
#include "Feature8030MR.h"
#include "Feature8060ReportRate.h"
#include "Feature8080PerKeyLighting.h"
#include "Feature8110MouseButtonSpy.h"
#include "Feature8111LatencyMonitoring.h"
#include "Feature8120GamingAttachments.h"
#include "Feature8123ForceFeedback.h"
#include "Feature8300Sidetone.h"
#include "Feature8310Equalizer.h"

namespace config_test {
namespace {

// Each line pairs a concrete feature class with the interface it must be reachable through, and
// all twelve are checked with the same argument 9. A new gaming, lighting or audio feature needs
// its own line here.
TEST(GamingFeatureRegistration, EachFeatureIsMadeByItsId)
{
    using namespace devio;
    expectCreatedById<Feature1981KeyboardBacklight, IFeature1981KeyboardBacklight>(9);
    expectCreatedById<Feature8010Gkey, IFeature8010Gkey>(9);
    expectCreatedById<Feature8020Mkeys, IFeature8020Mkeys>(9);
    expectCreatedById<Feature8030MR, IFeature8030MR>(9);
    expectCreatedById<Feature8060ReportRate, IFeature8060ReportRate>(9);
    expectCreatedById<Feature8080PerKeyLighting, IFeature8080PerKeyLighting>(9);
    expectCreatedById<Feature8110MouseButtonSpy, IFeature8110MouseButtonSpy>(9);
    expectCreatedById<Feature8111LatencyMonitoring, IFeature8111LatencyMonitoring>(9);
    expectCreatedById<Feature8120GamingAttachments, IFeature8120GamingAttachments>(9);
    expectCreatedById<Feature8123ForceFeedback, IFeature8123ForceFeedback>(9);
    expectCreatedById<Feature8300Sidetone, IFeature8300Sidetone>(9);
    expectCreatedById<Feature8310Equalizer, IFeature8310Equalizer>(9);
}

// Without a device there is no root to ask: the feature table's version
// stands, and every request fails with error 28.
TEST(GamingFeatureRegistration, DeviceGone)
{
    // The empty weak_ptr can never be locked, so the feature made for ID 0x8310 has no device
    // behind it from the start.
    auto made = devio::Feature::create_feature(0x8310, 3, std::weak_ptr<devio::IDevice>());
    // The cast succeeding shows that the ID alone picked the equalizer class out of the generic
    // factory on Feature.
    auto equalizer = std::dynamic_pointer_cast<devio::IFeature8310Equalizer>(made);
    ASSERT_TRUE(equalizer);
    // The last argument becomes the version read back on the next line; with no device there is
    // nothing that could replace it.
    made->set_table_flags(false, false, false, 2);
    EXPECT_EQ(made->version(), 2u);
    int count = 0, range = 0, caps = 0;
    // The three outputs are not checked; only the false result and the error code matter here.
    EXPECT_FALSE(equalizer->getEQInfo(count, range, caps));
    EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
    auto lights = std::dynamic_pointer_cast<devio::IFeature8080PerKeyLighting>(
        devio::Feature::create_feature(0x8080, 4, std::weak_ptr<devio::IDevice>()));
    ASSERT_TRUE(lights);
    // Even an empty colour list for key type 1 fails with the device error rather than an argument
    // error, so the missing device is what decides the result.
    EXPECT_FALSE(lights->SetKeyColors(devio::IFeature8080PerKeyLighting::KeyType(1), {}));
    EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
}

}  // namespace
}  // namespace config_test
