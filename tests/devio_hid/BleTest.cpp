// HID++ over Bluetooth Low Energy: a Bluetooth Low Energy HID node of the
// simulated HID stack and a peripheral of the platform's double with the
// same serial number and product ID, joined by the bus's transport.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "Device.h"
#include "HidFixture.h"
#include "MacOS/MacOSAbstractionLayer.h"
#include "MacOS/MacOSBlepp.h"
#include "sim/ble/HidppPeripheral.h"
#include "sim/models/CoreFeatures.h"

namespace hidtest {
namespace {

constexpr uint32_t kBlePid = 0xB020;

// Passes every answer of a model on, and also sends it out as a notification
// of a peripheral: the device answers on both roads.
class TeeModel : public sim::ReportModel {
public:
    TeeModel(std::shared_ptr<sim::ReportModel> inner, sim::ble::HidppPeripheral& peripheral)
        : inner_(std::move(inner)), peripheral_(peripheral)
    {}
    std::vector<sim::InputReport> handleOutputReport(const sim::Bytes& report) override
    {
        auto answers = inner_->handleOutputReport(report);
        for (const auto& answer : answers)
            peripheral_.notifyReport(answer.report);
        return answers;
    }
    void setSink(std::function<void(sim::InputReport)> sink) override { inner_->setSink(std::move(sink)); }

private:
    std::shared_ptr<sim::ReportModel> inner_;
    sim::ble::HidppPeripheral& peripheral_;
};

class Blepp : public HidTest {
protected:
    void SetUp() override
    {
        HidTest::SetUp();
        platform::ble::SetCentralState(CBManagerState::PoweredOn);
        writeSystemVersion(folder.file("SystemVersion.plist"), "10.15.7");
        devio::MacOSBus::setSystemVersionPath(folder.file("SystemVersion.plist"));
        ASSERT_TRUE(manager->config_set(devio::ConfigBleActive, true));
    }

    void TearDown() override
    {
        reads.detach();
        device.reset();
        bus.reset();
        peripheral.reset();
        HidTest::TearDown();
    }

    // The bus with its transport, the HID node and the device over it, open.
    void makeDevice(bool writeToBlepp, bool monitor, const std::string& serial, std::shared_ptr<sim::ReportModel> model)
    {
        ASSERT_TRUE(manager->config_set(devio::ConfigUseBlepp, writeToBlepp));
        ASSERT_TRUE(manager->config_set(devio::ConfigBleMonitor, monitor));
        auto spec = SimDeviceSpec::hidpp(kBlePid, "Q620 Vorth Lumisk BLE");
        spec.transport = "Bluetooth Low Energy";
        spec.serialNumber = serial;
        node = world->plug(spec, std::move(model));
        bus = makeBus();
        ASSERT_TRUE(bus->blepp());
        device = deviceWithPath(bus, pathOf(node));
        ASSERT_TRUE(device);
        ASSERT_TRUE(reads.attach(device));
    }

    void makePeripheral(sim::ble::PeripheralOptions options, std::shared_ptr<sim::ReportModel> model)
    {
        peripheral = std::make_unique<sim::ble::HidppPeripheral>(std::move(options), std::move(model));
    }

    // Runs everything the transport's thread has been given so far.
    void syncTransport()
    {
        CFRunLoopRef queue = bus->blepp()->queue();
        ASSERT_TRUE(queue);
        std::promise<void> done;
        CFRunLoopPerformBlock(queue, kCFRunLoopDefaultMode, [&] { done.set_value(); });
        CFRunLoopWakeUp(queue);
        ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    }

    // Waits until the transport has read the peripheral's identity and dealt with it.
    void waitForIdentity()
    {
        ASSERT_TRUE(waitUntil([&] { return platform::ble::ReadRequests(peripheral->identifier()) >= 2; }));
        syncTransport();
    }

    TempFolder folder;
    uint64_t node = 0;
    std::shared_ptr<devio::MacOSBus> bus;
    std::shared_ptr<devio::MacOSDevice> device;
    std::unique_ptr<sim::ble::HidppPeripheral> peripheral;
    ReadLog reads;
};

struct MatchCase {
    const char* name;
    std::string peripheralSerial;
    std::vector<uint8_t> pnpId;  // empty: the maker's vendor with kBlePid
    std::string deviceSerial;
    bool writeToBlepp;
    bool monitor;
    bool matched;
    size_t retained;  // counts the delegate keeps on the peripheral afterwards
};

class Matching : public Blepp, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(Matching, SerialAndProductIdDecideTheRoad)
{
    const MatchCase& c = GetParam();
    sim::ble::PeripheralOptions options;
    options.serial = c.peripheralSerial;
    options.productId = kBlePid;
    options.pnpId = c.pnpId;
    makePeripheral(options, nullptr);
    makeDevice(c.writeToBlepp, c.monitor, c.deviceSerial, nullptr);

    // The first write brings the transport in (the match is made meanwhile, on
    // the transport's thread).
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1A}, false));
    const bool overBle = c.matched && c.writeToBlepp;
    auto contains = [](const std::vector<Bytes>& written, const Bytes& report) {
        return std::find(written.begin(), written.end(), report) != written.end();
    };
    if (c.matched) {
        ASSERT_TRUE(waitUntil([&] { return bus->blepp()->matched(device.get()); }));
        ASSERT_TRUE(waitUntil([&] { return peripheral->notifying(); }));
        // Switching notifications on sends the fake get-protocol request on
        // the road in use; the report ID and the device index stay behind.
        if (overBle)
            ASSERT_TRUE(waitUntil([&] { return contains(peripheral->written(), {0x00, 0x1F, 0x00, 0x00, 0x00}); }));
        else
            ASSERT_TRUE(waitUntil([&] {
                return contains(world->written(node), {0x10, 0xFF, 0x00, 0x1F, 0x00, 0x00, 0x00});
            }));
    } else {
        waitForIdentity();
        EXPECT_FALSE(bus->blepp()->matched(device.get()));
        EXPECT_FALSE(peripheral->notifying());
        EXPECT_EQ(world->written(node), (std::vector<Bytes>{{0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x00}}));
    }
    syncTransport();
    EXPECT_EQ(bus->blepp()->delegate()->retainCount(peripheral->peripheral()), c.retained);

    const size_t overHid = world->written(node).size();
    const size_t overCharacteristic = peripheral->written().size();
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x02, 0x1A, 0x07}, false));
    EXPECT_EQ(world->written(node).size(), overHid + (overBle ? 0 : 1));
    EXPECT_EQ(peripheral->written().size(), overCharacteristic + (overBle ? 1 : 0));
    if (overBle)
        EXPECT_EQ(peripheral->written().back(), (Bytes{0x02, 0x1A, 0x07, 0x00, 0x00}));
    else
        EXPECT_TRUE(peripheral->written().empty());
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Matching,
    ::testing::Values(
        MatchCase{"SameSerialAndPidWritesOverTheCharacteristic", "SER123", {}, "SER123", true, true, true, 0},
        MatchCase{"ForeignVendorIsNeverMatched",
                  "SER123",
                  {0x02, 0x34, 0x12, 0x20, 0xB0, 1, 0},
                  "SER123",
                  true,
                  true,
                  false,
                  1},
        MatchCase{"ShortPnpIdIsNeverMatched", "SER123", {0x02, 0x5A, 0x2F, 0x20}, "SER123", true, true, false, 1},
        MatchCase{
            "OtherProductIsNotMatched", "SER123", {0x02, 0x5A, 0x2F, 0x21, 0xB0, 1, 0}, "SER123", true, true, false, 0},
        MatchCase{"PrefixSerialIsNotMatched", "ABC", {}, "ABCD", true, true, false, 0},
        MatchCase{"MonitorOnlyMatchesButWritesOverHid", "SER123", {}, "SER123", false, true, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The platform call wrapper with a hook on the first write's look at the
// device's transport, on the thread that armed it: a moment inside the first
// write, before it registers the device with the transport.
class TransportLookHook : public MacOSAbstractionLayerImpl {
public:
    void arm(std::function<void()> action)
    {
        action_ = std::move(action);
        armedFor_.store(std::this_thread::get_id());
    }
    int runs() const { return runs_.load(); }

    CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key) override
    {
        if (armedFor_.load() == std::this_thread::get_id() && platform::toStdString(key) == kIOHIDTransportKey) {
            armedFor_.store(std::thread::id());
            ++runs_;
            action_();
        }
        return MacOSAbstractionLayerImpl::IOHIDDeviceGetProperty(device, key);
    }

private:
    std::function<void()> action_;
    std::atomic<std::thread::id> armedFor_{};
    std::atomic<int> runs_{0};
};

struct FirstWriteCase {
    const char* name;
    bool writeToBlepp;
};
void PrintTo(const FirstWriteCase& c, std::ostream* out) { *out << c.name; }

class FirstWrite : public Blepp, public ::testing::WithParamInterface<FirstWriteCase> {
protected:
    void TearDown() override
    {
        Blepp::TearDown();
        devio::MacOSAbstractionLayer::SetAbstractionLayerImpl(nullptr);
    }
    TransportLookHook hook;
};

// The transport's thread matches the device while the first write is under
// way (here: held in the write until the match is complete, where a loaded
// machine may pause it). The first write registers the device and still goes
// over HID; the writes after it take the characteristic once matched when the
// transport writes there, and HID otherwise.
TEST_P(FirstWrite, MatchCompletingInsideTheFirstWriteLeavesItOnHid)
{
    const FirstWriteCase& c = GetParam();
    sim::ble::PeripheralOptions options;
    options.serial = "SER321";
    options.productId = kBlePid;
    makePeripheral(options, nullptr);
    makeDevice(c.writeToBlepp, true, "SER321", nullptr);
    devio::MacOSAbstractionLayer::SetAbstractionLayerImpl(&hook);
    hook.arm([&] {
        bus->blepp()->addDevice(device.get());
        EXPECT_TRUE(waitUntil([&] { return bus->blepp()->matched(device.get()); }, 30s)) << "no match";
    });
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1A}, false));
    ASSERT_EQ(hook.runs(), 1) << "the first write looks at the transport once";
    ASSERT_TRUE(bus->blepp()->matched(device.get()));

    auto contains = [](const std::vector<Bytes>& written, const Bytes& report) {
        return std::find(written.begin(), written.end(), report) != written.end();
    };
    EXPECT_TRUE(contains(world->written(node), {0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x00})) << "over HID";
    EXPECT_FALSE(contains(peripheral->written(), {0x00, 0x1A, 0x00, 0x00, 0x00})) << "not over the characteristic";

    // The fake request of the switch-on is a later write: it takes the road in use.
    ASSERT_TRUE(waitUntil([&] { return peripheral->notifying(); }, 30s));
    if (c.writeToBlepp)
        ASSERT_TRUE(waitUntil([&] { return contains(peripheral->written(), {0x00, 0x1F, 0x00, 0x00, 0x00}); }, 30s));
    else
        ASSERT_TRUE(waitUntil(
            [&] {
                return contains(world->written(node), {0x10, 0xFF, 0x00, 0x1F, 0x00, 0x00, 0x00});
            },
            30s));

    const size_t overHid = world->written(node).size();
    const size_t overCharacteristic = peripheral->written().size();
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x02, 0x1A, 0x07}, false));
    EXPECT_EQ(world->written(node).size(), overHid + (c.writeToBlepp ? 0 : 1));
    EXPECT_EQ(peripheral->written().size(), overCharacteristic + (c.writeToBlepp ? 1 : 0));
    if (c.writeToBlepp)
        EXPECT_EQ(peripheral->written().back(), (Bytes{0x02, 0x1A, 0x07, 0x00, 0x00}));
    else
        EXPECT_TRUE(peripheral->written().empty());
}

INSTANTIATE_TEST_SUITE_P(Timing, FirstWrite,
                         ::testing::Values(FirstWriteCase{"WritingToTheCharacteristic", true},
                                           FirstWriteCase{"MonitorOnly", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Blepp, AMainThreadCommandGetsItsReplyOverBle)
{
    sim::ble::PeripheralOptions options;
    options.serial = "SER777";
    options.productId = kBlePid;
    options.latency = 2ms;
    auto model = std::make_shared<sim::CoreDevice>();
    makePeripheral(options, model);
    makeDevice(true, true, "SER777", nullptr);  // the HID road answers nothing
    // A root request (function 0), so that its reply, however late, is never
    // taken for the ping's below.
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x00, 0x0A}, false));
    ASSERT_TRUE(waitUntil([&] { return bus->blepp()->matched(device.get()) && peripheral->notifying(); }));
    reads.detach();

    devio::Device::set_default_settings(fastSettings());
    auto hidpp = devio::Device::CreateDevice(manager, device);
    hidpp->initDevice(manager);
    const Byte swid = static_cast<Byte>(hidpp->swid());
    Bytes reply;
    ASSERT_TRUE(platform::IsMainThread());
    ASSERT_TRUE(hidpp->sendSynchronousCommand({0x10, 0xFF, 0x00, static_cast<Byte>(0x10 | swid), 0, 0, 0x77}, reply,
                                              devio::NoCache, {}))
        << "error " << devio::errcode;
    ASSERT_GE(reply.size(), 7u);
    EXPECT_EQ(reply[0], 0x11);
    EXPECT_EQ(reply[3], 0x10 | swid);
    EXPECT_EQ(reply[6], 0x77);  // the ping's echo
    hidpp->uninitDevice();
}

TEST_F(Blepp, WithoutWritingRepliesArriveOnBothRoads)
{
    sim::ble::PeripheralOptions options;
    options.serial = "SER888";
    options.productId = kBlePid;
    makePeripheral(options, nullptr);
    makeDevice(false, true, "SER888", std::make_shared<TeeModel>(std::make_shared<sim::CoreDevice>(), *peripheral));
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1A}, false));
    // The fake request may even overtake the first write.
    ASSERT_TRUE(waitUntil([&] {
        const auto written = world->written(node);
        return peripheral->notifying() && written.size() == 2 &&
               std::find(written.begin(), written.end(), Bytes{0x10, 0xFF, 0x00, 0x1F, 0, 0, 0}) != written.end();
    }));

    // A ping with software ID 11 (byte 3 0x1B): its reply comes over HID and as a notification.
    auto replies = [&] {
        std::vector<ReadEvent> out;
        for (const auto& e : reads.log.values())
            if (e.report.size() > 3 && e.report[3] == 0x1B)
                out.push_back(e);
        return out;
    };
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1B, 0, 0, 0x42}, false));
    ASSERT_TRUE(waitUntil([&] { return replies().size() >= 2; }));
    pumpFor(10ms);
    const auto events = replies();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].report, events[1].report);
    EXPECT_EQ(Bytes(events[0].report.begin(), events[0].report.begin() + 4), (Bytes{0x11, 0xFF, 0x00, 0x1B}));
    EXPECT_EQ(events[0].thread, events[1].thread) << "both on the input thread";
    EXPECT_TRUE(peripheral->written().empty());
}

TEST_F(Blepp, ASecondAddDeviceForAPendingDeviceStartsNoScan)
{
    sim::ble::PeripheralOptions options;
    options.serial = "SER999";
    options.productId = kBlePid;
    makePeripheral(options, nullptr);
    makeDevice(true, true, "SER999", nullptr);
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1A}, false));
    ASSERT_TRUE(waitUntil([&] { return bus->blepp()->matched(device.get()); }));
    EXPECT_EQ(platform::ble::ConnectRequests(peripheral->identifier()), 1u);
    bus->blepp()->addDevice(device.get());
    syncTransport();
    EXPECT_EQ(platform::ble::ConnectRequests(peripheral->identifier()), 1u);
    // A disconnection drops every count the delegate kept.
    platform::ble::Disconnect(peripheral->identifier());
    syncTransport();
    EXPECT_EQ(bus->blepp()->delegate()->retainCount(peripheral->peripheral()), 0u);
}

TEST(BleppUuid, RepresentativeStringIsLowerCaseWithDashesAfterBytesThreeFiveSevenNine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"180A", "180a"},
        {"2a25", "2a25"},
        {"00010000-0000-1000-8000-011F20002F5A", "00010000-0000-1000-8000-011f20002f5a"},
        {"000100010000100080000011F20002F5A", ""},  // not a UUID
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(devio::representativeString(CBUUID::UUIDWithString(text)), expected) << text;
}

}  // namespace
}  // namespace hidtest
