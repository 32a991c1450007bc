// The bus filters as the device manager puts them in: a platform bus that
// reports pieces or Bluetooth radios gets the library's own combiner and
// pairing filter, and the manager makes real devio::Device objects over what
// they hand it.
#include "../devio_device/DeviceFixture.h"
#include "CombinerBus.h"
#include "Device.h"
#include "FilterFixture.h"
#include "sim/adapters/SimHardwareDevice.h"
#include "sim/models/CoreFeatures.h"

namespace filtertest {
namespace {

using namespace std::chrono_literals;
using mgrtest::ArrivalRecorder;
using mgrtest::drain_until;
using mgrtest::on_thread;
using sim::FakeBluetoothDevice;
using sim::FakeBluetoothRadio;
using sim::FakeBus;
using sim::FakeDeviceInfo;
using sim::FakeHardwareDevice;
using sim::FakePlatform;
using Events = std::vector<std::string>;

// Counts are atomic because queued delivery bumps them while drain_until's predicates read them.
class DeviceConnects : public devio::Subscriber<devio::IDevice::Connect> {
public:
    void onConnect(std::shared_ptr<devio::IDevice>, bool) override { ++connects; }
    void onDisconnect(std::shared_ptr<devio::IDevice>) override { ++disconnects; }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

FakeDeviceInfo piece(const std::string& path, const std::string& ancestor, int bit, int size,
                     devio::BusType type = devio::BusTypeUsb)
{
    // Same pid, name and sixth-to-last field as the combiner tests' mouse pieces; only path,
    // ancestor, bit, size and bus type vary.
    return {path, 0x4082, type, "Mouse", 0, ancestor, bit, 3, size};
}

class ManagerFilterTest : public mgrtest::ManagerTest {
protected:
    void SetUp() override
    {
        // Set before ManagerTest::SetUp so devices made by the manager pick up the fast settings;
        // TearDown restores defaults only after the manager is torn down.
        devio::Device::set_default_settings(devio_test::fastSettings());
        ManagerTest::SetUp();
        radio = std::make_shared<FakeBluetoothRadio>("radio1");
    }
    void TearDown() override
    {
        ManagerTest::TearDown();
        devio::Device::set_default_settings(devio::DeviceSettings{});
    }

    std::shared_ptr<FakeBluetoothDevice> pairedBt(const std::string& path)
    {
        // Registered with radio1 under this path and connected, so the pairing filter finds it
        // paired.
        auto bt = FakeBluetoothDevice::create({path, "Q620", devio::BusTypeBluetooth});
        bt->set_radio("radio1");
        bt->set_connected(true);
        radio->add(path, bt);
        return bt;
    }

    // The simulated mouse reached over Bluetooth.
    std::shared_ptr<sim::SimHardwareDevice> btMouse(const std::shared_ptr<sim::CoreDevice>& model)
    {
        sim::SimHardwareDevice::Options options;
        options.pid = devio_test::testPid();
        // pairedBt is called with this path, which ties the simulated mouse to its pairing record
        // on the radio.
        options.path = "Q620 Vorth Lumisk@bt1/IOHIDDevice@1";
        options.busType = devio::BusTypeBluetooth;
        options.latency = 1ms;
        return sim::SimHardwareDevice::create(model, options);
    }

    // A platform bus that lists the radio and, when given, the hardware device.
    FakePlatform::Populate withRadio(std::shared_ptr<devio::IHardwareDevice> hw)
    {
        // hw is captured by value, so the device stays alive as long as the platform holds this
        // populate function.
        return [this, hw](FakeBus& bus, int) {
            bus.set_hides_pairing({radio});
            if (hw)
                bus.plug(hw, false);
        };
    }

    // A short report goes to the piece for short reports, a long one to the other.
    static void expectWritesByLength(const std::shared_ptr<devio::IDevice>& device,
                                     const std::shared_ptr<FakeHardwareDevice>& shortHw,
                                     const std::shared_ptr<FakeHardwareDevice>& longHw)
    {
        EXPECT_TRUE(device->sendCommand(report(7, 0x10), false));
        EXPECT_TRUE(device->sendCommand(report(20, 0x11), false));
        // Each piece must have received exactly its one report: the 7-byte one to the short piece,
        // the 20-byte one to the long piece.
        EXPECT_EQ(shortHw->written(), std::vector<devio::Bytes>{report(7, 0x10)});
        EXPECT_EQ(longHw->written(), std::vector<devio::Bytes>{report(20, 0x11)});
    }

    std::shared_ptr<devio::IDevice> only()
    {
        const auto devices = manager->devices();
        return devices.size() == 1 ? devices.front() : nullptr;
    }

    std::shared_ptr<FakeBluetoothRadio> radio;
};

TEST_F(ManagerFilterTest, PiecesArriveAsOneDeviceAndWritesGoByLength)
{
    std::shared_ptr<FakeHardwareDevice> shortHw;
    FakePlatform platform([&](FakeBus& bus, int) {
        bus.set_reports_pieces(true);
        // The platform bus reports pieces, so the manager puts a combiner over it and this lone
        // piece lists no device.
        shortHw = bus.plug(piece("mouse@1/col1", "mouse@1", 1, 7), false);
        shortHw->set_writes_succeed(true);
    });
    manager->config_set(devio::ConfigUsbDevices, true);
    ArrivalRecorder arrivals;
    ASSERT_TRUE(subscribe(arrivals));
    EXPECT_TRUE(manager->devices().empty());  // half a device is not one

    auto longHw = FakeHardwareDevice::create(piece("mouse@1/col2", "mouse@1", 2, 20));
    longHw->set_writes_succeed(true);
    // Plugging the second piece completes mouse@1, which the manager turns into one devio::Device.
    on_thread([&] { platform.bus()->plug(longHw); });
    drain();
    EXPECT_EQ(arrivals.events(), Events{"+mouse@1"});
    auto device = only();
    ASSERT_TRUE(device);
    EXPECT_TRUE(std::dynamic_pointer_cast<devio::Device>(device));

    expectWritesByLength(device, shortHw, longHw);

    // Losing one piece removes the joined device, and with it the manager's device.
    on_thread([&] { platform.bus()->unplug(shortHw); });
    drain();
    EXPECT_EQ(arrivals.events(), (Events{"+mouse@1", "-mouse@1"}));
    EXPECT_TRUE(manager->devices().empty());
}

TEST_F(ManagerFilterTest, BluetoothDeviceAwayKeepsItsDeviceAndReconnects)
{
    auto model = std::make_shared<sim::CoreDevice>();
    auto hw = btMouse(model);
    pairedBt(hw->path());
    FakePlatform platform(withRadio(hw));
    manager->config_set(devio::ConfigBluetoothActive, true);
    ArrivalRecorder arrivals;
    ASSERT_TRUE(subscribe(arrivals));
    auto device = only();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->bus_type(), devio::BusTypeBluetooth);
    DeviceConnects connects;
    ASSERT_TRUE(connects.subscribe(device, devio::DeliveryQueued));
    ASSERT_TRUE(device->connected());
    ASSERT_TRUE(drain_until([&] { return connects.connects.load() == 1; }));

    // Over Bluetooth, the pairing filter turns an unplug into a disconnect of the same device, not
    // a removal.
    on_thread([&] { platform.bus()->unplug(hw); });
    ASSERT_TRUE(drain_until([&] { return connects.disconnects.load() == 1; }));
    EXPECT_TRUE(arrivals.events().empty());  // no removal
    EXPECT_EQ(only().get(), device.get());
    EXPECT_FALSE(device->connected());

    on_thread([&] { platform.bus()->plug(hw); });
    ASSERT_TRUE(drain_until([&] { return connects.connects.load() == 2; }));
    EXPECT_TRUE(arrivals.events().empty());
    EXPECT_EQ(only().get(), device.get());
    EXPECT_TRUE(device->connected());
    std::vector<devio::Byte> reply;
    // A command that gets a reply through the reconnected device shows the link carries traffic
    // again.
    EXPECT_TRUE(device->sendSynchronousCommand(
        {0x10, 0xFF, 0x00, static_cast<devio::Byte>(0x10 | device->swid()), 0, 0, 0x5A}, reply, devio::Cached(0), {6}));
}

TEST_F(ManagerFilterTest, NewManagerListsTheAwayDeviceFromTheListBeforeItConnects)
{
    TempFolder folder;
    auto model = std::make_shared<sim::CoreDevice>();
    auto hw = btMouse(model);
    pairedBt(hw->path());
    {
        FakePlatform platform(withRadio(hw));
        manager->config_set(devio::ConfigBluetoothActive, true);
        // The manager records the paired device under its path in paired.xml in this folder,
        // checked below.
        manager->persistent_data_directory(folder.path());
        ArrivalRecorder arrivals;
        ASSERT_TRUE(subscribe(arrivals));
        ASSERT_TRUE(only());
        drain();
        EXPECT_NE(folder.read("paired.xml").find(hw->path()), std::string::npos);
        // Dropping both the manager and cdevio ends this run, so getimpl below builds a new
        // manager.
        manager.reset();
        devio::cdevio.reset();
    }

    // The next run: the device is away.
    manager = devio::cdevio.getimpl();
    // The radio is listed but the hardware device is not, so only the file from the first run can
    // bring the device back.
    FakePlatform platform(withRadio(nullptr));
    manager->config_set(devio::ConfigBluetoothActive, true);
    manager->persistent_data_directory(folder.path());
    ArrivalRecorder arrivals;
    ASSERT_TRUE(subscribe(arrivals));
    drain();
    // The away device is listed on arrival, with the pid from the earlier run, before any hardware
    // is plugged.
    EXPECT_EQ(arrivals.events(), Events{"+" + hw->path()});
    auto device = only();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->pid(), devio_test::testPid());
    DeviceConnects connects;
    ASSERT_TRUE(connects.subscribe(device, devio::DeliveryQueued));
    EXPECT_FALSE(device->connected());

    // Plugging the hardware connects the device already listed rather than adding a second one.
    on_thread([&] { platform.bus()->plug(hw); });
    ASSERT_TRUE(drain_until([&] { return connects.connects.load() == 1; }));
    EXPECT_EQ(only().get(), device.get());
    EXPECT_TRUE(device->connected());
}

TEST_F(ManagerFilterTest, BothFiltersStacked)
{
    std::shared_ptr<FakeHardwareDevice> shortHw, longHw;
    auto bt = pairedBt("bt@1");
    FakePlatform platform([&](FakeBus& bus, int) {
        bus.set_reports_pieces(true);
        bus.set_hides_pairing({radio});
        // Both pieces share the ancestor bt@1, the path under which the radio holds the paired
        // device, so the joined device and the pairing device line up.
        shortHw = bus.plug(piece("bt@1/col1", "bt@1", 1, 7, devio::BusTypeBluetooth), false);
        longHw = bus.plug(piece("bt@1/col2", "bt@1", 2, 20, devio::BusTypeBluetooth), false);
        shortHw->set_writes_succeed(true);
        longHw->set_writes_succeed(true);
    });
    manager->config_set(devio::ConfigBluetoothActive, true);
    ArrivalRecorder arrivals;
    ASSERT_TRUE(subscribe(arrivals));
    drain();
    auto device = only();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->path(), "bt@1");
    EXPECT_EQ(device->bus_type(), devio::BusTypeBluetooth);

    // The link is reported up; the pairing device writes through the joined device.
    bt->connect("radio1");
    drain();
    expectWritesByLength(device, shortHw, longHw);

    // One piece goes: the Bluetooth device is away, not removed.
    on_thread([&] { platform.bus()->unplug(shortHw); });
    drain();
    EXPECT_TRUE(arrivals.events().empty());
    EXPECT_EQ(only().get(), device.get());
    EXPECT_FALSE(device->sendCommand(report(7), false));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
}

}  // namespace
}  // namespace filtertest
