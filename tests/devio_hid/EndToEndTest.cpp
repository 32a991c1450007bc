// The mouse end to end: the facade's device manager with configuration item 5,
// the real HID bus (made through the factory the hardware layer registers)
// and transport over the simulated HID stack, and devio::Device objects.
#include <cerrno>

#include "Feature.h"
#include "Feature0003FirmwareInfo.h"
#include "Feature00c2DFUControl.h"
#include "HidFixture.h"
#include "ProductIds.h"
#include "sim/features/SimMouse.h"
#include "sim/models/CoreFeatures.h"

namespace hidtest {
namespace {

// One unreported error as ErrorLog keeps it; `where` and `text` are never null here, because the
// call-back turns null pointers into empty strings.
struct ReportedError {
    std::string where;
    devio::ErrorCode code;
    std::string text;
    unsigned long system;
};

// Subscribes to the device manager's UnreportedError event and records each call; the Recorder
// base unsubscribes in its destructor, before `log` is destroyed.
class ErrorLog : public Recorder<devio::IDeviceManager::UnreportedError> {
public:
    void onUnreportedError(const char* where, devio::ErrorCode code, const char* text, unsigned long system) override
    {
        // A null `text` is stored as "", so a case that expects no text can compare with an empty
        // string.
        log.add({where ? where : "", code, text ? text : "", system});
    }
    Log<ReportedError> log;
};

// Runs the whole stack: the facade's manager, the registered platform bus over the simulated HID
// world, and the devio::Device objects it announces.
class EndToEnd : public HidTest {
protected:
    // The base SetUp must run first: it makes the world and the manager that the settings, the
    // configuration and the bus factory below apply to.
    void SetUp() override
    {
        HidTest::SetUp();
        devio::Device::set_default_settings(fastSettings());
        devio::MacOSDevice::setDefaultCommandTimeoutMs(fastSettings().commandTimeoutMs);
        ASSERT_TRUE(devio::cdevio.config_set(devio::ConfigUsbDevices, true));
        // Setting a null factory hands back the registered one. The assertion checks that the
        // hardware layer registered a factory before any test replaced it.
        original = devio::setPlatformBusFactory(nullptr);
        ASSERT_TRUE(original) << "the hardware layer registers the platform bus";
        auto made = original;
        // The wrapper captures `made` by value and keeps only a weak_ptr to the bus, so the
        // fixture never extends the bus's lifetime. The cast leaves `bus` empty if the made bus is
        // not a MacOSBus.
        devio::setPlatformBusFactory([this, made](const std::shared_ptr<devio::IDeviceManager>& m) {
            auto made_bus = made(m);
            bus = std::dynamic_pointer_cast<devio::MacOSBus>(made_bus);
            return made_bus;
        });
    }

    // Every shared_ptr the fixture holds to a device is dropped before the base TearDown, which
    // waits for MacOSDevice instances to fall back to `baseline`. The original factory is restored
    // so that later tests get the real bus.
    void TearDown() override
    {
        arrivals.detach();
        arrivals.forget();
        present.clear();
        errors.detach();
        mouse.reset();
        devio::setPlatformBusFactory(original);
        HidTest::TearDown();
    }

    // The first ArrivalRemoval subscription starts the buses, as the application's does;
    // devices found on the way are not announced to it: it asks for them.
    void start()
    {
        // With DeliveryQueued, arrivals are only delivered while the test turns the run loop
        // (pumpUntil/pumpFor). `present` snapshots the devices already known once the buses have
        // started.
        ASSERT_TRUE(arrivals.attach(manager, devio::DeliveryQueued));
        present = manager->devices();
    }

    void plugMouse()
    {
        sim::SimMouse::Options options;
        options.hid = world;
        mouse = sim::SimMouse::create(options);
    }

    // Waits up to pumpUntil's default limit for `count` announcements. It returns the most recent
    // arrival, or null on timeout.
    std::shared_ptr<devio::IDevice> arrival(size_t count = 1)
    {
        if (!pumpUntil([&] { return arrivals.log.size() >= count; }))
            return nullptr;
        return arrivals.last();
    }

    devio::PlatformBusFactory original;
    std::weak_ptr<devio::MacOSBus> bus;
    ArrivalLog arrivals;
    // Holds the devices listed at the start of the test.
    std::vector<std::shared_ptr<devio::IDevice>> present;  // at the start
    ErrorLog errors;
    std::shared_ptr<sim::SimMouse> mouse;
};

// The parameter is true when the mouse is plugged in before the buses start, and false when it is
// plugged in afterwards.
class PluggedWhen : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(PluggedWhen, OneArrivalOneObjectOneOpen)
{
    const bool before = GetParam();
    if (before)
        plugMouse();
    start();
    if (!before)
        plugMouse();
    ASSERT_TRUE(pumpUntil([&] { return manager->devices().size() == 1; }));
    // Fixed wait with no condition; a duplicate arrival or a second device object would show up in
    // the counts below.
    pumpFor(60ms);  // a second announcement of the same device would show up here
    // Found at the start (listed, not announced) or announced once.
    EXPECT_EQ(present.size(), before ? 1u : 0u);
    EXPECT_EQ(arrivals.log.values(), before ? std::vector<std::string>{} : std::vector<std::string>{"+5a20"});
    EXPECT_EQ(manager->devices().size(), 1u);
    // Exactly one MacOSDevice above `baseline` and one open session: the device was opened once,
    // whichever way it was found.
    EXPECT_EQ(devio::MacOSDevice::instances() - baseline, 1);
    EXPECT_EQ(world->openSessions(mouse->node()), 1u);
    auto device = manager->devices()[0];
    EXPECT_EQ(device->path(), pathOf(mouse->node()));
    EXPECT_EQ(device->name(), "Q620 Vorth Lumisk");
}

// Names the two instances "Before" and "After" instead of by index.
INSTANTIATE_TEST_SUITE_P(StartOfTheBus, PluggedWhen, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Before" : "After"); });

TEST_F(EndToEnd, FirmwareVersionsAreTheSimulators)
{
    start();
    plugMouse();
    auto device = arrival();
    ASSERT_TRUE(device);
    // Every firmware entity the simulated mouse exposes must be readable through feature 0003 with
    // the same prefix, version and build. `rdnf` is read but not checked.
    auto fw = device->feature<devio::IFeature0003FirmwareInfo>();
    ASSERT_TRUE(fw);
    const auto entities = mouse->applicationModel->firmware->entities();
    ASSERT_FALSE(entities.empty());
    for (const auto& entity : entities) {
        std::string prefix;
        unsigned short version = 0, build = 0;
        unsigned rdnf = 0;
        ASSERT_TRUE(fw->GetFwVersionInfo(entity.type, &prefix, &version, &build, &rdnf, nullptr))
            << "type " << int(entity.type) << ", error " << devio::errcode;
        EXPECT_EQ(prefix, entity.prefix);
        EXPECT_EQ(version, entity.version);
        EXPECT_EQ(build, entity.build);
    }
}

TEST_F(EndToEnd, UnplugInTheMiddleOfACommand)
{
    // The retry's time is long: a retry that waited it out instead of
    // finding the device gone would be seen, a loaded machine's slack not.
    auto settings = fastSettings();
    // Worked bounds with fastSettings: at least 300 - 50 = 250 ms (one full first timeout), and
    // less than 300 + 10000 = 10300 ms. Only a retry that waited out its raised timeout would pass
    // the upper bound.
    settings.raisedCommandTimeoutMs = 10000;
    devio::Device::set_default_settings(settings);
    start();
    plugMouse();
    auto device = arrival();
    ASSERT_TRUE(device);
    sim::hid::TransportFaults faults;
    faults.unplugAfterWrites = 1;  // the mouse takes the request and vanishes
    world->setFaults(mouse->node(), faults);
    // The fourth byte ORs 0x10 with the device's swid; the other bytes are fixed.
    const Bytes ping{0x10, 0xFF, 0x00, static_cast<Byte>(0x10 | device->swid()), 0x00, 0x00, 0x5A};
    Bytes reply;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(device->sendSynchronousCommand(ping, reply, devio::NoCache, {}));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(settings.commandTimeoutMs - 50));
    // One timeout, then one retry whose ping finds the device gone at once.
    EXPECT_LT(took, std::chrono::milliseconds(settings.commandTimeoutMs + settings.raisedCommandTimeoutMs));

    ASSERT_TRUE(pumpUntil([&] { return arrivals.log.size() == 2; }));
    EXPECT_EQ(arrivals.log.values(), (std::vector<std::string>{"+5a20", "-5a20"}));
    // Both the test's reference and the devices kept by ArrivalLog must go; otherwise the
    // MacOSDevice cannot be destroyed and the instance count never returns to `baseline`.
    device.reset();
    arrivals.forget();
    EXPECT_TRUE(pumpUntil([&] { return devio::MacOSDevice::instances() == baseline; }))
        << "a MacOSDevice outlived the removal";
    EXPECT_TRUE(manager->devices().empty());

    // Replugging must produce a new arrival, so the third event is "+5a20" again.
    mouse->restart();  // plugged in again
    ASSERT_TRUE(pumpUntil([&] { return arrivals.log.size() == 3; }));
    EXPECT_EQ(arrivals.log.values().back(), "+5a20");
}

TEST_F(EndToEnd, SleepIsAnnouncedBeforeItIsAllowedAndWakeConfirmsTheConfiguration)
{
    start();
    plugMouse();
    auto device = arrival();
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->connected());
    auto fw = std::dynamic_pointer_cast<devio::Feature>(device->feature<devio::IFeature0003FirmwareInfo>());
    ASSERT_TRUE(fw);
    // Marks the device as configured, so that a wake has a configuration to confirm.
    ASSERT_TRUE(fw->set_configured());  // the device now carries our cookie
    PlugLog power;
    Log<size_t> allowedWhenAnnounced;
    // Records how many power changes had been allowed when the sleep was announced; 0 means
    // subscribers heard of the sleep before it was allowed.
    power.onPower = [&](bool) { allowedWhenAnnounced.add(platform::power::AllowedPowerChanges().size()); };
    ASSERT_TRUE(power.attach(bus.lock()));
    // Clears earlier entries so that only this test's acknowledgement is counted.
    platform::power::ClearAllowedPowerChanges();

    platform::power::PostSystemPowerMessage(kIOMessageSystemWillSleep, 0x51);
    ASSERT_TRUE(pumpUntil([] { return !platform::power::AllowedPowerChanges().empty(); }));
    // The token posted with the sleep message must be the one the layer allows.
    EXPECT_EQ(platform::power::AllowedPowerChanges(), std::vector<intptr_t>{0x51});
    EXPECT_EQ(allowedWhenAnnounced.values(), std::vector<size_t>{0});

    // Counts the model's requests under (0x0020, 0) before the wake; the wake must raise this
    // count.
    const auto cookieReads = mouse->applicationModel->requestCount(0x0020, 0);
    platform::power::PostSystemPowerMessage(kIOMessageSystemHasPoweredOn, 0x52);
    ASSERT_TRUE(pumpUntil([&] { return mouse->applicationModel->requestCount(0x0020, 0) > cookieReads; }))
        << "the wake did not reach the mouse";
    EXPECT_EQ(power.log.values(), (std::vector<std::string>{"sleep", "wake"}));
    // The wake's token 0x52 is never added: only the sleep was acknowledged.
    EXPECT_EQ(platform::power::AllowedPowerChanges(), std::vector<intptr_t>{0x51});
    power.detach();
}

TEST_F(EndToEnd, BootloaderEntryRemovesTheMouseAndTheBootloaderArrives)
{
    start();
    plugMouse();
    auto device = arrival();
    ASSERT_TRUE(device);
    auto control = device->feature<devio::IFeature00c2DFUControl>();
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->startDFU(true, 0));
    ASSERT_TRUE(pumpUntil([&] { return arrivals.log.size() == 3; }));
    // The application device leaves before the bootloader, with its different pid, arrives.
    EXPECT_EQ(arrivals.log.values(), (std::vector<std::string>{"+5a20", "-5a20", "+5a21"}));
    EXPECT_EQ(arrivals.last()->name(), "Q620 Vorth Lumisk Bootloader");
}

// One open-failure case: the errno injected, the system code and text expected in the report, and
// whether a report is expected at all.
struct OpenFaultCase {
    const char* name;
    int error;
    std::uint64_t system;
    const char* text;
    bool reported;
};

class OpenFaults : public EndToEnd, public ::testing::WithParamInterface<OpenFaultCase> {};

TEST_P(OpenFaults, ADeviceThatCannotBeOpenedNeverArrives)
{
    const OpenFaultCase& c = GetParam();
    // The node is plugged before start(), so the bus finds it while starting.
    const uint64_t node = world->plug(SimDeviceSpec::hidpp(devio::pids::MouseApplication, "Q620 Vorth Lumisk"),
                                      std::make_shared<sim::CoreDevice>());
    sim::hid::TransportFaults faults;
    // Unlike the single failure in OpenFailureLeavesTheErrorAndNoThread, this case expects no open
    // to succeed across both plugs.
    faults.failOpens = -1;
    faults.openErrno = c.error;
    world->setFaults(node, faults);
    ASSERT_TRUE(errors.attach(manager));
    // Level-0 traces go to standard error while it is captured; restoreTraces puts the logger's
    // globals back.
    traceToConsole(0);
    testing::internal::CaptureStderr();
    start();
    pumpFor(100ms);  // the matching call-back plugs it a second time
    const std::string traces = testing::internal::GetCapturedStderr();
    restoreTraces();

    EXPECT_TRUE(arrivals.log.values().empty());
    EXPECT_TRUE(manager->devices().empty());
    EXPECT_EQ(world->openSessions(node), 0u);
    const auto reported = errors.log.values();
    // With EBUSY, the device is refused silently.
    if (!c.reported) {
        EXPECT_TRUE(reported.empty());
        return;
    }
    // Although the device is plugged twice, it is reported only once.
    ASSERT_EQ(reported.size(), 1u) << "reported once per device";
    EXPECT_EQ(reported[0].where, "MacOSDevice::open");
    EXPECT_EQ(reported[0].code, devio::ErrGeneric);
    EXPECT_EQ(reported[0].text, c.text);
    EXPECT_EQ(reported[0].system, c.system);
    // The captured traces must name the node's path and give the udev rules hint.
    EXPECT_NE(traces.find("permission denied on " + pathOf(node)), std::string::npos) << traces;
    EXPECT_NE(traces.find("tools/udev/70-q620-hidraw.rules /etc/udev/rules.d/"), std::string::npos) << traces;
}

// Each errno is paired with the system code expected in errcode_sys; `name` becomes the instance
// name.
INSTANTIATE_TEST_SUITE_P(Errno, OpenFaults,
                         ::testing::Values(OpenFaultCase{"PermissionIsReported", EACCES, 0xE00002E2,
                                                         "permission denied", true},
                                           OpenFaultCase{"BusyIsOnlyRefused", EBUSY, 0xE00002C5, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs on the base fixture with a bus-less MacOSDevice over the node's HID handle. Only the first
// open fails, and the failed open must leave errcode, errcode_sys and errcode_str set and the
// device not ready.
TEST_F(HidTest, OpenFailureLeavesTheErrorAndNoThread)
{
    struct Case {
        int error;
        std::uint64_t system;
        const char* text;
    };
    // The EBUSY case has null text; it is compared as "", just as a null errcode_str is.
    for (const Case c : {Case{EACCES, 0xE00002E2, "permission denied"}, Case{EBUSY, 0xE00002C5, nullptr}}) {
        const uint64_t node = world->plug(SimDeviceSpec::hidpp(0x5A31, "Locked"), nullptr);
        sim::hid::TransportFaults faults;
        faults.failOpens = 1;
        faults.openErrno = c.error;
        world->setFaults(node, faults);
        auto device = transportFor(node);
        EXPECT_FALSE(device->open());
        EXPECT_EQ(devio::errcode, devio::ErrGeneric);
        EXPECT_EQ(devio::errcode_sys, c.system);
        EXPECT_STREQ(devio::errcode_str ? devio::errcode_str : "", c.text ? c.text : "");
        EXPECT_FALSE(device->isReady());
        EXPECT_TRUE(device->open()) << "the next open succeeds";
        EXPECT_TRUE(device->isReady());
        // Unplugging at the end of each round means the next round plugs into a world without the
        // previous node.
        world->unplug(node);
    }
}

}  // namespace
}  // namespace hidtest
