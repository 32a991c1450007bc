// The device manager with real devio::Device objects over the simulated
// HID++ 2.0 mouse: arrival of a device that talks, its configuration cookie
// cleared when the manager goes, and the check after a wake.
#include <functional>
#include <string>

#include "../devio_device/DeviceFixture.h"
#include "Device.h"
#include "Feature.h"
#include "ManagerFixture.h"
#include "sim/adapters/SimHardwareDevice.h"
#include "sim/models/CoreFeatures.h"

namespace mgrtest {
namespace {

using namespace std::chrono_literals;

// Counts the device's connect and disconnect callbacks; atomics because drain_until's predicate
// reads them.
class ConnectRecorder : public devio::Subscriber<devio::IDevice::Connect> {
public:
    void onConnect(std::shared_ptr<devio::IDevice>, bool) override { ++connects; }
    void onDisconnect(std::shared_ptr<devio::IDevice>) override { ++disconnects; }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

class ModelDeviceTest : public ManagerTest {
protected:
    void SetUp() override
    {
        // Short timeouts, backoffs and settle time are set before the fixture makes the manager,
        // and the defaults are restored in TearDown.
        devio::DeviceSettings fast;
        fast.commandTimeoutMs = 100;
        fast.raisedCommandTimeoutMs = 200;
        fast.pingBackoffBaseMs = 1;
        fast.pingJitterMs = 3;
        fast.reconnectSettleMs = 20;
        devio::Device::set_default_settings(fast);
        ManagerTest::SetUp();
        // A product ID of its own per test: its own cross-process lock.
        options.pid = devio_test::testPid();
        options.path = "Q620 Vorth Lumisk@14100000/IOUSBHostInterface@2";
        options.latency = 1ms;
        model = std::make_shared<sim::CoreDevice>();
        hw = sim::SimHardwareDevice::create(model, options);
        // Every bus the platform makes lists the same simulated hardware as present from the
        // start.
        platform = std::make_unique<sim::FakePlatform>([this](sim::FakeBus& bus, int) { bus.plug(hw, false); });
        manager->config_set(devio::ConfigUsbDevices, true);
    }

    void TearDown() override
    {
        // The test's device handle is dropped first, then the fixture drains and drops the
        // manager, and only then are the simulator stopped and the platform destroyed.
        device.reset();
        ManagerTest::TearDown();
        hw->stop();
        platform.reset();
        devio::Device::set_default_settings(devio::DeviceSettings{});
    }

    // Starts the buses and starts the device connecting (a USB device present
    // from the start counts as connected at once).
    void connect()
    {
        ASSERT_TRUE(subscribe(arrivals));
        const auto devices = manager->devices();
        ASSERT_EQ(devices.size(), 1u);
        device = std::dynamic_pointer_cast<devio::Device>(devices.front());
        ASSERT_TRUE(device);
        // Queued delivery, as the application uses, so connect events arrive only while draining.
        ASSERT_TRUE(connects.subscribe(device, devio::DeliveryQueued));
        ASSERT_TRUE(device->connected());
    }

    sim::SimHardwareDevice::Options options;
    std::shared_ptr<sim::CoreDevice> model;
    std::shared_ptr<sim::SimHardwareDevice> hw;
    std::unique_ptr<sim::FakePlatform> platform;
    ArrivalRecorder arrivals;
    ConnectRecorder connects;
    std::shared_ptr<devio::Device> device;
};

TEST_F(ModelDeviceTest, ArrivedDeviceTalksToTheModelWithTheManagersSoftwareId)
{
    connect();
    EXPECT_EQ(device->pid(), options.pid);
    // The device uses the software ID of the manager that made it.
    EXPECT_EQ(device->swid(), manager->swid());
    std::vector<devio::Byte> reply;
    ASSERT_TRUE(device->sendSynchronousCommand(
        {0x10, 0xFF, 0x00, static_cast<devio::Byte>(0x10 | device->swid()), 0, 0, 0x5A}, reply, devio::Cached(0), {6}));
    ASSERT_GE(reply.size(), 7u);
    EXPECT_EQ(reply[6], 0x5A);
}

TEST_F(ModelDeviceTest, ManagerGoingAwayClearsTheCookieAndClosesTheDevice)
{
    connect();
    auto feature = std::dynamic_pointer_cast<devio::Feature>(device->feature_by_id(0x0020));
    ASSERT_TRUE(feature);
    // Marking the feature configured leaves a nonzero cookie in the model.
    ASSERT_TRUE(device->set_configured(feature));
    EXPECT_NE(model->cookie->cookie(), 0u);

    // Dropping the manager and resetting the facade must clear the cookie, mark the device removed
    // and close the hardware, with no removal events sent.
    manager.reset();
    devio::cdevio.reset();
    EXPECT_EQ(model->cookie->cookie(), 0u);
    EXPECT_TRUE(device->isRemoved());
    EXPECT_FALSE(hw->isOpen());
    EXPECT_TRUE(arrivals.events().empty());  // removals are not announced while the manager goes
}

TEST_F(ModelDeviceTest, UnplugUninitialisesTheDeviceAndAnnouncesItsRemoval)
{
    connect();
    auto bus = platform->bus();
    on_thread([&] { bus->unplug(hw); });
    drain();
    // The unplug is announced once, as "-" plus the device's path.
    EXPECT_EQ(arrivals.events(), (std::vector<std::string>{"-" + options.path}));
    EXPECT_TRUE(device->isRemoved());
    EXPECT_FALSE(hw->isOpen());
    std::vector<devio::Byte> reply;
    // After removal the device refuses to send, failing with ErrDeviceRemoved.
    EXPECT_FALSE(device->sendSynchronousCommand({0x10, 0xFF, 0x00, 0x1A, 0, 0, 0}, reply, devio::Cached(0)));
    EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
}

TEST_F(ModelDeviceTest, WakeMakesConnectedDevicesCheckTheirConfigurationAgain)
{
    connect();
    std::this_thread::sleep_for(30ms);  // past the settle time after the last input report
    on_thread([&] { platform->bus()->power_change(true); });
    drain();
    // The first power change starts no reconnect.
    EXPECT_EQ(connects.connects.load(), 0);
    on_thread([&] { platform->bus()->power_change(false); });
    // The second power change makes the device check itself again; this runs off the main thread
    // with simulated latency, so the test waits for exactly one connect event and the device must
    // still be connected.
    EXPECT_TRUE(drain_until([&] { return connects.connects.load() == 1; }));
    EXPECT_TRUE(device->connected());
}

}  // namespace
}  // namespace mgrtest
