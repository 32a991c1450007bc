/*
 * Builds a simulated device through the shared fixture and checks that its firmware-info feature
 * reports the formatted version "1.0.1".
 */
#include "DeviceFixture.h"

namespace devio_test {
namespace {

TEST_F(DeviceTest, ReadsFormattedFirmwareVersion)
{
    build();
    auto fw = device->feature<devio::IFeature0003FirmwareInfo>();
    ASSERT_TRUE(fw) << devio::errcode;
    std::string text;
    ASSERT_TRUE(fw->GetFwFormattedVersion(&text)) << devio::errcode;
    EXPECT_EQ(text, "1.0.1");
}

}  // namespace
}  // namespace devio_test
