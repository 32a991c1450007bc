// Every device-information feature is registered under its ID and reached through
// the device's feature table by its interface.
#include "Feature0005DeviceNameType.h"
#include "Feature0007DeviceFriendlyName.h"
#include "Feature1000BatteryUnifiedLeveStatus.h"
#include "Feature1001BatteryVoltage.h"
#include "Feature1800GenericTest.h"
#include "Feature1802DeviceReset.h"
#include "Feature1805OOBState.h"
#include "Feature1806ConfigurableDeviceProperties.h"
#include "Feature1814ChangeHost.h"
#include "Feature1815HostsInfos.h"
#include "Feature1E00EnableHiddenFeatures.h"
#include "Feature1F1FFirmwareProperties.h"
#include "Feature1F20ADCMeasurement.h"
#include "InfoFixture.h"

namespace info_test {
namespace {

using namespace devio;

class FactoryTest : public InfoFixture {
protected:
    template <class I>
    void expectReachable()
    {
        // Labels any failure with the feature ID, since the same checks run for each interface.
        SCOPED_TRACE(I::FeatureId);
        auto created = Feature::FeatureFactory::instance().create(I::FeatureId, 9, {});
        ASSERT_TRUE(created);
        EXPECT_EQ(created->id(), I::FeatureId);
        EXPECT_EQ(created->feature_index(), 9u);
        EXPECT_TRUE(std::dynamic_pointer_cast<I>(created));

        auto viaDevice = feature<I>();
        ASSERT_TRUE(viaDevice);
        EXPECT_EQ(std::dynamic_pointer_cast<IFeature>(viaDevice)->feature_index(), model->indexOf(I::FeatureId));
    }
};

TEST_F(FactoryTest, EveryFeatureIsCreatedByIdAndFoundByInterface)
{
    // Each ID gets a scripted handler first; without one the device has no entry for it and
    // feature<I>() returns null, as the next test shows.
    for (std::uint16_t id :
         {0x0005, 0x0007, 0x1000, 0x1001, 0x1800, 0x1802, 0x1805, 0x1806, 0x1814, 0x1815, 0x1E00, 0x1F1F, 0x1F20})
        script(id);
    expectReachable<IFeature0005DeviceNameType>();
    expectReachable<IFeature0007DeviceFriendlyName>();
    expectReachable<IFeature1000BatteryUnifiedLevelStatus>();
    expectReachable<IFeature1001BatteryVoltage>();
    expectReachable<IFeature1800GenericTest>();
    expectReachable<IFeature1802DeviceReset>();
    expectReachable<IFeature1805OOBState>();
    expectReachable<IFeature1806ConfigurableDeviceProperties>();
    expectReachable<IFeature1814ChangeHost>();
    expectReachable<IFeature1815HostsInfos>();
    expectReachable<IFeature1E00EnableHiddenFeatures>();
    expectReachable<IFeature1F1FFirmwareProperties>();
    expectReachable<IFeature1F20ADCMeasurement>();
}

TEST_F(FactoryTest, AFeatureTheDeviceLacksIsNotFound)
{
    // No handler was added, so the lookup fails and sets errcode to NotPresent.
    EXPECT_FALSE(feature<IFeature1F20ADCMeasurement>());
    EXPECT_EQ(devio::errcode, devio::NotPresent);
}

}  // namespace
}  // namespace info_test
