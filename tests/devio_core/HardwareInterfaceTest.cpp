// Default bodies of the hardware bus and hardware device interfaces.
#include <gtest/gtest.h>

#include "IHardwareBus.h"
#include "IHardwareDevice.h"

using namespace devio;

namespace {

// BareDevice overrides only the members the interface requires, each with a fixed value, so any
// other call on it reaches the interface's default body.
class BareDevice : public IHardwareDevice {
public:
    bool connected() override { return true; }
    bool open() override { return true; }
    void close() override {}
    bool write(std::vector<Byte>, bool) override { return true; }
    std::weak_ptr<IHardwareBus> bus() override { return {}; }
    std::string path() override { return "Bare@1/IOUSBHostInterface@2"; }
    int pid() override { return 0xC0DE; }
    std::string name() override { return "Bare"; }
    std::uint32_t activity() override { return 0; }
    BusType bus_type() override { return BusTypeUsb; }
    int bus_port() override { return 0; }
};

// BareBus supplies only devices(), leaving every other bus operation at its default.
class BareBus : public IHardwareBus {
public:
    std::vector<std::shared_ptr<IHardwareDevice>> devices() override { return {}; }
};

}  // namespace

TEST(HardwareInterfaces, OptionalOperationsHaveTheirDefaults)
{
    BareDevice device;
    EXPECT_EQ(device.commandTimeoutInMs(), 3000);
    EXPECT_EQ(device.lastResponseTimeMs(), 0);
    // These calls would be free to change the timeout; its still reading 3000 afterwards shows the
    // default bodies leave it alone.
    device.setActualResponseTimeMs(5000);
    device.storeCommandTime();
    EXPECT_EQ(device.commandTimeoutInMs(), 3000);
    EXPECT_EQ(device.handle(), nullptr);
    EXPECT_TRUE(device.verify_connection_following_timeout());
    // With no override, the common ancestor is the device's own path.
    EXPECT_EQ(device.common_ancestor(), device.path());
    EXPECT_EQ(device.this_piece(), 2);
    EXPECT_EQ(device.expected_piece_mask(), 2);
    EXPECT_EQ(device.piece_max_write_size(), 20);

    BareBus bus;
    EXPECT_EQ(bus.handle(), nullptr);
    EXPECT_TRUE(bus.hides_pairing().empty());
    EXPECT_TRUE(bus.secondary_busses().empty());
    EXPECT_FALSE(bus.reports_pieces());
    // These return nothing, so the test only checks that the defaults can be called on a bare bus.
    bus.refresh();
    bus.persistent_data_directory("/tmp/x/");
}
