// The Linux hidraw backend against umockdev's mocked sysfs, udev and /dev.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "MockHidraw.h"
#include "TestSupport.h"
#include "platform/IOKit/hid/IOHIDLib.h"
#include "platform/hid/linux/HidrawBackend.h"

namespace {

using mock_hidraw::HidrawSpec;
using mock_hidraw::MockDevice;
using mock_hidraw::MockHidraw;
using platform::hid::DeviceNode;
using platform::hid::HidrawBackend;
using platform_test::WaitUntil;

using mock_hidraw::kHidppDescriptor;
// A long-report collection whose last byte is 0x0A (an Input item's data):
// read as text with its line end trimmed, the last item would be lost.
const std::vector<uint8_t> kEndsInLineFeed = {0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11,
                                              0x75, 0x08, 0x95, 0x13, 0x91, 0x00, 0x81, 0x0A};

HidrawSpec Receiver()
{
    HidrawSpec s;
    s.productId = 0x5B07;
    s.hidName = "Korvaine USB Receiver";
    s.product = "USB Receiver";
    s.bcdDevice = 0x1201;
    s.port = "2.3";
    s.hubProducts = {"USB2.0 Hub"};
    s.interfaceNumber = 2;
    s.reportDescriptor = kHidppDescriptor;
    s.hidraw = 0;
    return s;
}

HidrawSpec Mouse()
{
    HidrawSpec s;
    s.productId = 0x5A20;
    s.hidName = "Korvaine Q620 Vorth Lumisk";
    s.serialNumber = "8A2C41F0";
    s.product = "Q620 Vorth Lumisk";
    s.bcdDevice = 0x0305;
    s.bus = 3;
    s.port = "1";
    s.interfaceNumber = 1;
    s.reportDescriptor = kEndsInLineFeed;
    s.hidraw = 1;
    return s;
}

// Hot-plug events as text: "+<registry path>" for an arrival, "-<id>" for a removal.
// Declared after the backend it watches, and unsubscribed at the latest by
// its destructor: a test that stops at a failed check leaves no listener
// behind for the watcher thread to call into a gone object.
struct Events {
    std::mutex m;
    std::vector<std::string> list;
    std::vector<DeviceNode> arrived;
    platform::hid::IBackend* watched = nullptr;
    uint64_t token = 0;

    Events() = default;
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
    ~Events() { stop(); }

    void watch(platform::hid::IBackend& backend)
    {
        watched = &backend;
        token = backend.subscribe(listener());
    }
    // Once it returns no listener call is running or comes.
    void stop()
    {
        if (watched != nullptr)
            watched->unsubscribe(token);
        watched = nullptr;
    }

    platform::hid::HotplugListener listener()
    {
        return {[this](const DeviceNode& n) {
                    std::lock_guard<std::mutex> l(m);
                    list.push_back("+" + n.registryPath);
                    arrived.push_back(n);
                },
                [this](uint64_t id) {
                    std::lock_guard<std::mutex> l(m);
                    list.push_back("-" + std::to_string(id));
                }};
    }
    // udev's events pass through umockdev's own thread, which a loaded machine
    // may run late.
    bool waitFor(size_t count)
    {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> l(m);
                return list.size() >= count;
            },
            std::chrono::seconds(30));
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> l(m);
        return list;
    }
    DeviceNode lastArrival()
    {
        std::lock_guard<std::mutex> l(m);
        return arrived.empty() ? DeviceNode{} : arrived.back();
    }
};

// What a session saw.
struct SessionProbe {
    std::mutex m;
    std::vector<std::vector<uint8_t>> inputs;
    std::thread::id thread;
    std::atomic<int> removals{0};
    std::atomic<std::thread::id> removedOn{};

    platform::hid::InputHandler input()
    {
        return [this](const uint8_t* r, size_t n) {
            std::lock_guard<std::mutex> l(m);
            inputs.emplace_back(r, r + n);
            thread = std::this_thread::get_id();
        };
    }
    platform::hid::RemovalHandler removal()
    {
        return [this] {
            removedOn = std::this_thread::get_id();
            ++removals;
        };
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return inputs.size();
    }
};

// The session reader threads that run now (by their name).
int ReaderThreads()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == platform::hid::kReaderThreadName)
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Waits until the descriptor is readable (or the time is up).
bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
}

const DeviceNode* FindByPath(const std::vector<DeviceNode>& nodes, const std::string& path)
{
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const DeviceNode& n) { return n.registryPath == path; });
    return it == nodes.end() ? nullptr : &*it;
}

class HidrawUdev : public ::testing::Test {
protected:
    void SetUp() override
    {
        bed = std::make_unique<MockHidraw>();
        ASSERT_TRUE(MockHidraw::active()) << "run under umockdev-wrapper (tools/umockdev-test.sh)";
    }
    void TearDown() override { platform::hid::SetBackend(nullptr); }
    // udev's control socket: umockdev has no udev database, so the tests take
    // every node as a machine without a running udev does, unless they make
    // the socket (then no node of the testbed counts as finished by udev).
    std::string noUdev() const { return bed->rootDir() + "/udev-control"; }
    std::string udevRuns() const
    {
        std::string control = noUdev();
        if (FILE* f = std::fopen(control.c_str(), "w"))
            std::fclose(f);
        return control;
    }
    // Plugs the receiver in and opens its node through `backend`, the
    // session's handlers those of `probe` (null when that fails).
    std::unique_ptr<platform::hid::IBackendSession> openReceiver(HidrawBackend& backend, MockDevice& receiver,
                                                                 SessionProbe& probe)
    {
        receiver = bed->add(Receiver());
        auto nodes = backend.enumerate();
        int error = 0;
        auto session = nodes.size() == 1 ? backend.open(nodes[0].id, probe.input(), probe.removal(), error) : nullptr;
        EXPECT_NE(session, nullptr) << nodes.size() << " nodes, error " << error;
        return session;
    }
    std::unique_ptr<MockHidraw> bed;
};

struct NodeCase {
    const char* name;
    HidrawSpec spec;
    std::string registryPath;
    uint32_t locationId;
    std::string product;
    std::string serialNumber;
    uint32_t versionNumber;
    std::vector<std::pair<uint32_t, uint32_t>> collections;
    uint32_t maxReport;  // input and output
};

TEST_F(HidrawUdev, EnumeratesEveryNodeWithItsUsbParentsAttributes)
{
    const NodeCase cases[] = {
        {"receiver behind a hub",
         Receiver(),
         "IOService:/USB2.0 Hub@01200000/USB Receiver@01230000/Interface@2",
         0x01230000,
         "USB Receiver",
         "",
         0x1201,
         {{0xFF00, 1}, {0xFF00, 2}},
         20},
        {"mouse on a root port",
         Mouse(),
         "IOService:/Q620 Vorth Lumisk@03100000/Interface@1",
         0x03100000,
         "Q620 Vorth Lumisk",
         "8A2C41F0",
         0x0305,
         {{0xFF00, 2}},
         20},
    };
    for (auto& c : cases)
        bed->add(c.spec);
    HidrawBackend backend(noUdev());
    auto nodes = backend.enumerate();
    ASSERT_EQ(nodes.size(), std::size(cases));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceNode* n = FindByPath(nodes, c.registryPath);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->vendorId, c.spec.vendorId);
        EXPECT_EQ(n->productId, c.spec.productId);
        EXPECT_EQ(n->versionNumber, c.versionNumber);
        EXPECT_EQ(n->product, c.product);  // the USB product string over the HID name
        EXPECT_EQ(n->manufacturer, "Korvaine");
        EXPECT_EQ(n->serialNumber, c.serialNumber);
        EXPECT_EQ(n->transport, "USB");
        EXPECT_EQ(n->locationId, c.locationId);
        std::vector<std::pair<uint32_t, uint32_t>> collections;
        for (auto& col : n->collections)
            collections.emplace_back(col.usagePage, col.usage);
        EXPECT_EQ(collections, c.collections);
        EXPECT_EQ(n->maxInputReportSize, c.maxReport);
        EXPECT_EQ(n->maxOutputReportSize, c.maxReport);
    }
    EXPECT_NE(nodes[0].id, nodes[1].id);
    auto again = backend.enumerate();
    ASSERT_EQ(again.size(), nodes.size());
    for (auto& n : nodes)
        EXPECT_EQ(FindByPath(again, n.registryPath)->id, n.id);  // stable while present
}

class HidrawHotPlug : public HidrawUdev, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// An open session hears of the removal from udev's event also when its node
// does not wake it. While its caller holds the input, the removal wakes the
// caller's poll and is reported on the caller's read; the reader does not
// come back for a session that has ended.
TEST_P(HidrawHotPlug, BothWaysAndAnOpenSessionHearsOfTheRemoval)
{
    auto [nodeHangsUp, held] = GetParam();
    HidrawBackend backend(noUdev());
    Events events;
    events.watch(backend);
    MockDevice receiver = bed->add(Receiver());
    ASSERT_TRUE(events.waitFor(1));
    DeviceNode node = events.lastArrival();
    EXPECT_EQ(node.productId, 0x5B07u);
    EXPECT_EQ(node.collections.size(), 2u);

    SessionProbe probe;
    int error = -1;
    auto session = backend.open(node.id, probe.input(), probe.removal(), error);
    ASSERT_NE(session, nullptr) << error;
    if (held)
        session->holdInput();

    bed->remove(receiver, nodeHangsUp);
    ASSERT_TRUE(events.waitFor(2));
    if (held) {
        ASSERT_TRUE(Readable(session->inputDescriptor()));
        EXPECT_FALSE(session->readInput());
        EXPECT_EQ(probe.removedOn.load(), std::this_thread::get_id());
        EXPECT_FALSE(session->readInput());
        session->releaseInput();
        EXPECT_EQ(ReaderThreads(), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return probe.removals.load() == 1; }));
    EXPECT_EQ(backend.open(node.id, nullptr, nullptr, error), nullptr);
    EXPECT_EQ(error, ENODEV);

    // Plugged in again at the same port, as hidraw0 again: a new node.
    bed->add(Receiver());
    ASSERT_TRUE(events.waitFor(3));
    uint64_t second = events.lastArrival().id;
    EXPECT_NE(second, node.id);
    events.stop();
    std::string path = "IOService:/USB2.0 Hub@01200000/USB Receiver@01230000/Interface@2";
    EXPECT_EQ(events.get(), (std::vector<std::string>{"+" + path, "-" + std::to_string(node.id), "+" + path}));
    session.reset();
    EXPECT_EQ(probe.removals.load(), 1);  // once
}

INSTANTIATE_TEST_SUITE_P(Removal, HidrawHotPlug, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "NodeHangsUp" : "NodeStaysSilent") +
                                    (std::get<1>(info.param) ? "WithInputHeld" : "");
                         });

class HidrawNodeReused : public HidrawUdev, public ::testing::WithParamInterface<bool> {};

// hidraw0 goes away and the kernel gives the number to another device: the
// first device's node ID never opens the second device. The first device's
// removal reaches the listeners once, from udev's event or, when the watching
// began too late for it, from the next enumeration.
TEST_P(HidrawNodeReused, TheOldIdAnswersNoDeviceAndTheNewDeviceGetsANewId)
{
    bool watchingFromTheStart = GetParam();
    HidrawBackend backend(noUdev());
    Events events;
    if (watchingFromTheStart)
        events.watch(backend);
    MockDevice first = bed->add(Receiver());
    // A node that an enumeration found first is not announced again by udev's
    // late event: wait for the event, so the three events below are certain.
    if (watchingFromTheStart) {
        ASSERT_TRUE(events.waitFor(1));
    }
    auto nodes = backend.enumerate();
    ASSERT_EQ(nodes.size(), 1u);
    uint64_t old = nodes[0].id;

    HidrawSpec otherSpec = Mouse();
    otherSpec.hidraw = 0;
    otherSpec.reportDescriptor = kHidppDescriptor;
    bed->remove(first);
    MockDevice other = bed->add(otherSpec);
    ASSERT_EQ(other.devnode, first.devnode);
    if (watchingFromTheStart) {
        ASSERT_TRUE(events.waitFor(3)) << ::testing::PrintToString(events.get());  // arrival, removal, arrival
    } else {
        events.watch(backend);
    }

    int error = 0;
    EXPECT_EQ(backend.open(old, nullptr, nullptr, error), nullptr);
    EXPECT_EQ(error, ENODEV);

    nodes = backend.enumerate();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_NE(nodes[0].id, old);
    EXPECT_EQ(nodes[0].productId, 0x5A20u);
    auto session = backend.open(nodes[0].id, nullptr, nullptr, error);
    ASSERT_NE(session, nullptr) << error;
    const std::vector<uint8_t> report = {0x10, 0x01, 0x00, 0x1A, 0x00, 0x00, 0x7E};
    EXPECT_EQ(session->write(report.data(), report.size()), 0);
    EXPECT_EQ(bed->received(other, report.size()), report);

    events.stop();
    auto list = events.get();
    EXPECT_EQ(std::count(list.begin(), list.end(), "-" + std::to_string(old)), 1);
}

INSTANTIATE_TEST_SUITE_P(Watching, HidrawNodeReused, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "FromTheStart" : "FromAfterTheSwap");
});

// Drops the calling thread's file access rights to those of an unprivileged
// user (a root process passes every permission check otherwise).
class WithoutAccessRights {
public:
    explicit WithoutAccessRights(const std::string& testbedRoot)
    {
        if (::geteuid() != 0)
            return;
        // The mocked /sys and /dev stay reachable, and umockdev's ioctl channels usable.
        ::chmod(testbedRoot.c_str(), 0755);
        std::string channels = testbedRoot + "/ioctl";
        if (DIR* dir = ::opendir(channels.c_str())) {
            while (dirent* e = ::readdir(dir))
                if (e->d_name[0] != '.')
                    ::chmod((channels + "/" + e->d_name).c_str(), 0777);
            ::closedir(dir);
        }
        ::setfsuid(65534);
        dropped_ = true;
    }
    ~WithoutAccessRights()
    {
        if (dropped_)
            ::setfsuid(0);
    }

private:
    bool dropped_ = false;
};

TEST_F(HidrawUdev, ANodeWithoutPermissionIsAnnouncedAndItsOpenIsRefused)
{
    auto backend = std::make_shared<HidrawBackend>(noUdev());
    Events events;
    events.watch(*backend);
    HidrawSpec spec = Receiver();
    spec.emulateIoctls = false;  // umockdev's ioctl channel is not for an unprivileged user
    MockDevice receiver = bed->add(spec);
    bed->denyAccess(receiver);
    ASSERT_TRUE(events.waitFor(1));
    uint64_t id = events.lastArrival().id;
    auto nodes = backend->enumerate();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].id, id);

    platform::hid::SetBackend(backend);
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    IOHIDManagerSetDeviceMatching(manager, nullptr);
    CFSetRef devices = IOHIDManagerCopyDevices(manager);
    ASSERT_EQ(CFSetGetCount(devices), 1);
    const void* value = nullptr;
    CFSetGetValues(devices, &value);
    auto device = static_cast<IOHIDDeviceRef>(const_cast<void*>(value));
    {
        WithoutAccessRights unprivileged(bed->rootDir());
        int error = 0;
        EXPECT_EQ(backend->open(id, nullptr, nullptr, error), nullptr);
        EXPECT_EQ(error, EACCES);
        EXPECT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnNotPermitted);  // a failure, never "ready"
    }
    CFRelease(devices);
    CFRelease(manager);
    events.stop();
}

class HidrawAnnouncedAgain : public HidrawUdev, public ::testing::WithParamInterface<const char*> {};

// The mouse is plugged in as the program starts: the enumeration finds its
// node before udev's rules gave access to it, and the open fails. udev's own
// event for the node, which comes after its rules have run, announces the
// node again (a new ID; the old one is removed), and now it opens. Without a
// failed open the same event is a repeat and announces nothing.
TEST_P(HidrawAnnouncedAgain, ANodeWhoseOpenFailedByUdevsNextEvent)
{
    HidrawSpec spec = Mouse();
    spec.emulateIoctls = false;  // umockdev's ioctl channel is not for an unprivileged user
    MockDevice mouse = bed->add(spec);
    bed->denyAccess(mouse);
    auto backend = std::make_shared<HidrawBackend>(noUdev());
    platform::hid::SetBackend(backend);
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    IOHIDManagerSetDeviceMatching(manager, nullptr);  // subscribes, then enumerates
    auto devices = [&] {
        std::vector<IOHIDDeviceRef> out;
        CFSetRef set = IOHIDManagerCopyDevices(manager);
        std::vector<const void*> values(static_cast<size_t>(CFSetGetCount(set)));
        CFSetGetValues(set, values.data());
        for (auto v : values)
            out.push_back(static_cast<IOHIDDeviceRef>(const_cast<void*>(v)));
        CFRelease(set);
        return out;
    };
    auto first = devices();
    ASSERT_EQ(first.size(), 1u);
    CFRetain(first[0]);
    Events events;
    events.watch(*backend);
    uint64_t id = backend->enumerate().at(0).id;
    {
        WithoutAccessRights unprivileged(bed->rootDir());
        EXPECT_EQ(IOHIDDeviceOpen(first[0], 0), kIOReturnNotPermitted);
    }

    bed->allowAccess(mouse);
    bed->uevent(mouse, GetParam());
    ASSERT_TRUE(events.waitFor(2)) << ::testing::PrintToString(events.get());
    const std::string path = "IOService:/Q620 Vorth Lumisk@03100000/Interface@1";
    EXPECT_EQ(events.get(), (std::vector<std::string>{"-" + std::to_string(id), "+" + path}));
    uint64_t again = events.lastArrival().id;
    EXPECT_NE(again, id);
    ASSERT_TRUE(WaitUntil([&] {
        auto now = devices();
        return now.size() == 1 && now[0] != first[0];
    }));
    IOHIDDeviceRef second = devices().at(0);
    {
        WithoutAccessRights unprivileged(bed->rootDir());
        EXPECT_EQ(IOHIDDeviceOpen(second, 0), kIOReturnSuccess);
    }
    IOHIDDeviceClose(second, 0);

    // Opened once, the node is not announced again by udev's next event.
    bed->uevent(mouse, GetParam());
    bed->uevent(mouse, "remove");
    const std::string removal = "-" + std::to_string(again);
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto list = events.get();
            return std::find(list.begin(), list.end(), removal) != list.end();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(events.get(), (std::vector<std::string>{"-" + std::to_string(id), "+" + path, removal}));
    events.stop();
    CFRelease(first[0]);
    CFRelease(manager);
}

INSTANTIATE_TEST_SUITE_P(Udev, HidrawAnnouncedAgain, ::testing::Values("add", "change"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// While udev runs, a node it has not finished (no entry in its database: as
// every node of the testbed) is not enumerated; udev's own "add" for it
// announces it, and from then on the enumeration keeps it.
TEST_F(HidrawUdev, WhileUdevRunsANodeItHasNotFinishedWaitsForItsAdd)
{
    HidrawSpec spec = Receiver();
    spec.hidraw = 240;  // no entry of the real machine's udev database has its number
    MockDevice receiver = bed->add(spec);
    HidrawBackend backend(udevRuns());
    EXPECT_TRUE(backend.enumerate().empty());
    Events events;
    events.watch(backend);
    bed->uevent(receiver, "add");
    ASSERT_TRUE(events.waitFor(1));
    const std::string path = "IOService:/USB2.0 Hub@01200000/USB Receiver@01230000/Interface@2";
    EXPECT_EQ(events.get(), std::vector<std::string>{"+" + path});
    auto nodes = backend.enumerate();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].id, events.lastArrival().id);
    events.stop();
}

// Nodes without a USB device above them (here Bluetooth) are named after
// their HID devices: two such nodes of one product get two paths, each the
// same at every enumeration while it is present.
TEST_F(HidrawUdev, NodesWithoutAUsbDeviceHaveAPathEachFromTheirHidDevice)
{
    HidrawSpec spec = Mouse();
    spec.usb = false;
    spec.reportDescriptor = kHidppDescriptor;
    spec.hidraw = 3;
    MockDevice one = bed->add(spec);
    spec.hidraw = 4;
    spec.serialNumber = "8A2C41F1";
    MockDevice two = bed->add(spec);
    HidrawBackend backend(noUdev());
    auto nodes = backend.enumerate();
    ASSERT_EQ(nodes.size(), 2u);
    std::vector<std::string> paths;
    for (const auto& n : nodes) {
        EXPECT_EQ(n.transport, "Bluetooth");
        EXPECT_EQ(n.locationId, 0u);
        paths.push_back(n.registryPath);
    }
    std::sort(paths.begin(), paths.end());
    auto name = [](const MockDevice& d) { return d.hidPath.substr(d.hidPath.rfind('/') + 1); };
    EXPECT_EQ(paths, (std::vector<std::string>{"IOService:/Korvaine Q620 Vorth Lumisk@" + name(one) + "/Interface@0",
                                               "IOService:/Korvaine Q620 Vorth Lumisk@" + name(two) + "/Interface@0"}));
    auto again = backend.enumerate();
    ASSERT_EQ(again.size(), 2u);
    for (const auto& n : nodes) {
        const DeviceNode* same = FindByPath(again, n.registryPath);
        ASSERT_NE(same, nullptr);
        EXPECT_EQ(same->id, n.id);
    }
}

TEST_F(HidrawUdev, SessionWritesOutputReportsReadsInputAndSendsFeatureReportsAsSuch)
{
    HidrawBackend backend(noUdev());
    MockDevice receiver;
    SessionProbe probe;
    auto session = openReceiver(backend, receiver, probe);
    ASSERT_NE(session, nullptr);

    const std::vector<uint8_t> output = {0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x42};
    EXPECT_EQ(session->write(output.data(), output.size()), 0);
    EXPECT_EQ(bed->received(receiver, output.size()), output);

    const std::vector<uint8_t> input = {0x11, 0xFF, 0x00, 0x1A, 0x04, 0x00, 0x42, 0, 0, 0,
                                        0,    0,    0,    0,    0,    0,    0,    0, 0, 0};
    ASSERT_TRUE(bed->send(receiver, input));
    ASSERT_TRUE(WaitUntil([&] { return probe.count() == 1; }));
    {
        std::lock_guard<std::mutex> l(probe.m);
        EXPECT_EQ(probe.inputs[0], input);
        EXPECT_NE(probe.thread, std::this_thread::get_id());  // the session's reader thread
    }

    const std::vector<uint8_t> feature = {0x12, 0x01, 0x02, 0x03};
    EXPECT_EQ(session->setFeature(feature.data(), feature.size()), 0);
    EXPECT_EQ(bed->featureReports(receiver), std::vector<std::vector<uint8_t>>{feature});
    EXPECT_TRUE(bed->received(receiver, 1, std::chrono::milliseconds(50)).empty());  // not as an output report
    session.reset();
    EXPECT_EQ(probe.removals.load(), 0);  // closing is no removal
}

// What this process has open, one "fd -> target" line each (the listing's
// own descriptor included).
std::string DescribeDescriptors()
{
    std::string out;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            char target[256] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
        }
        ::closedir(dir);
    }
    return out;
}

// The descriptors open in this process but event counters: GLib in the
// umockdev test bed makes and frees those on its own thread when it likes.
int OpenDescriptors()
{
    int count = 0;
    std::istringstream listed(DescribeDescriptors());
    for (std::string line; std::getline(listed, line);)
        if (line.find("anon_inode:[eventfd]") == std::string::npos)
            ++count;
    return count - 1;  // the listing's own descriptor
}

// Runs `fn` on a thread of its own on which eventfd fails with EMFILE (a
// seccomp filter, which ends with the thread).
void WithoutEventDescriptors(const std::function<void()>& fn)
{
    std::thread t([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_eventfd2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
        fn();
    });
    t.join();
}

// The node opens but the session's stop descriptor cannot be made: the open
// is refused (a session that cannot be stopped would hang when closed) and
// the node's descriptor is closed again.
TEST_F(HidrawUdev, ASessionThatCannotBeSetUpIsRefusedAndClosesItsDescriptors)
{
    MockDevice receiver = bed->add(Receiver());
    HidrawBackend backend(noUdev());
    auto nodes = backend.enumerate();
    ASSERT_EQ(nodes.size(), 1u);
    uint64_t token = backend.subscribe({});  // the watcher's descriptors stay
    int error = 0;
    int before = OpenDescriptors();
    std::string listedBefore = DescribeDescriptors();
    WithoutEventDescriptors([&] {
        // A session that came back anyway is leaked: closing it could hang.
        auto* session = backend.open(nodes[0].id, nullptr, nullptr, error).release();
        EXPECT_EQ(session, nullptr);
        EXPECT_EQ(error, EMFILE);
    });
    // umockdev closes its end of the node's ioctl channel on its own thread,
    // which a loaded machine may run late.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == before; }, std::chrono::seconds(30)))
        << "before:\n"
        << listedBefore << "now:\n"
        << DescribeDescriptors();
    // The node still opens.
    auto session = backend.open(nodes[0].id, nullptr, nullptr, error);
    EXPECT_NE(session, nullptr) << error;
    backend.unsubscribe(token);
}

const std::vector<uint8_t> kReply = {0x10, 0xFF, 0x00, 0x1A, 0x04, 0x00, 0x42};

// While its caller holds the input, the session's reader is stopped: a report
// waits at the readiness descriptor until the caller reads it on its own
// thread. Holds nest; the reader resumes when the last one is released.
TEST_F(HidrawUdev, HeldInputIsReadByTheCallersThreadAndTheReaderResumesOnRelease)
{
    HidrawBackend backend(noUdev());
    MockDevice receiver;
    SessionProbe probe;
    auto session = openReceiver(backend, receiver, probe);
    ASSERT_NE(session, nullptr);
    const int ready = session->inputDescriptor();
    ASSERT_GE(ready, 0);
    EXPECT_EQ(ReaderThreads(), 1);

    session->holdInput();
    session->holdInput();
    EXPECT_EQ(ReaderThreads(), 0);
    ASSERT_TRUE(bed->send(receiver, kReply));
    ASSERT_TRUE(Readable(ready));
    EXPECT_EQ(probe.count(), 0u);  // nobody else read it
    EXPECT_TRUE(session->readInput());
    ASSERT_EQ(probe.count(), 1u);
    {
        std::lock_guard<std::mutex> l(probe.m);
        EXPECT_EQ(probe.inputs[0], kReply);
        EXPECT_EQ(probe.thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(session->readInput());  // nothing pending: no report, no removal
    EXPECT_EQ(probe.count(), 1u);

    session->releaseInput();
    EXPECT_EQ(ReaderThreads(), 0);  // one hold is left
    session->releaseInput();
    EXPECT_EQ(ReaderThreads(), 1);
    ASSERT_TRUE(bed->send(receiver, kReply));
    ASSERT_TRUE(WaitUntil([&] { return probe.count() == 2; }));
    {
        std::lock_guard<std::mutex> l(probe.m);
        EXPECT_NE(probe.thread, std::this_thread::get_id());  // the reader's
    }
    session.reset();
    EXPECT_EQ(probe.removals.load(), 0);
}

// The hidraw backend installed, and the one device of a HID manager over it
// (null when there is not exactly one).
struct ManagedDevice {
    explicit ManagedDevice(const std::string& udevControl)
    {
        platform::hid::SetBackend(std::make_shared<HidrawBackend>(udevControl));
        manager = IOHIDManagerCreate(kCFAllocatorDefault, 0);
        IOHIDManagerSetDeviceMatching(manager, nullptr);
        CFSetRef set = IOHIDManagerCopyDevices(manager);
        if (CFSetGetCount(set) == 1) {
            const void* value = nullptr;
            CFSetGetValues(set, &value);
            device = static_cast<IOHIDDeviceRef>(const_cast<void*>(CFRetain(value)));
        }
        CFRelease(set);
    }
    ~ManagedDevice()
    {
        if (device != nullptr)
            CFRelease(device);
        CFRelease(manager);
    }
    IOHIDManagerRef manager = nullptr;
    IOHIDDeviceRef device = nullptr;
};

// A HID device of the stand-in over hidraw, scheduled on a run loop: what its
// input report call-back saw.
struct ScheduledInput {
    std::mutex m;
    std::vector<std::vector<uint8_t>> reports;
    std::vector<std::thread::id> threads;
    uint8_t buffer[64] = {};
    IOHIDDeviceRef closeOnNext = nullptr;  // closed from inside the call-back
    IOReturn closed = kIOReturnError;

    static void callback(void* context, IOReturn, void*, IOHIDReportType, uint32_t, uint8_t* report, CFIndex length)
    {
        auto* self = static_cast<ScheduledInput*>(context);
        IOHIDDeviceRef closing = nullptr;
        {
            std::lock_guard<std::mutex> l(self->m);
            self->reports.emplace_back(report, report + length);
            self->threads.push_back(std::this_thread::get_id());
            closing = std::exchange(self->closeOnNext, nullptr);
        }
        if (closing != nullptr) {
            IOReturn r = IOHIDDeviceClose(closing, 0);
            std::lock_guard<std::mutex> l(self->m);
            self->closed = r;
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return reports.size();
    }
};

// Scheduled on a run loop and open, the device's session is read by that
// loop's thread, which delivers each report itself: no reader thread runs.
// Unscheduled, the reader takes over again. Closed from inside the call-back,
// the session ends (its descriptors are closed) once the call-back returns;
// a removal reaches a scheduled device.
TEST_F(HidrawUdev, AScheduledDeviceIsReadAndDeliveredOnItsRunLoopsThread)
{
    MockDevice receiver = bed->add(Receiver());
    ManagedDevice managed(noUdev());
    IOHIDDeviceRef device = managed.device;
    ASSERT_NE(device, nullptr);

    platform_test::LoopThread loop;
    ScheduledInput input;
    IOHIDDeviceRegisterInputReportCallback(device, input.buffer, sizeof input.buffer, &ScheduledInput::callback,
                                           &input);
    IOHIDDeviceScheduleWithRunLoop(device, loop.loop(), kCFRunLoopDefaultMode);
    const int closedCount = OpenDescriptors();
    ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
    EXPECT_EQ(ReaderThreads(), 0);

    ASSERT_TRUE(bed->send(receiver, kReply));
    ASSERT_TRUE(WaitUntil([&] { return input.count() == 1; }));

    IOHIDDeviceUnscheduleFromRunLoop(device, loop.loop(), kCFRunLoopDefaultMode);
    EXPECT_EQ(ReaderThreads(), 1);
    IOHIDDeviceScheduleWithRunLoop(device, loop.loop(), kCFRunLoopDefaultMode);
    EXPECT_EQ(ReaderThreads(), 0);

    {
        std::lock_guard<std::mutex> l(input.m);
        input.closeOnNext = device;
    }
    ASSERT_TRUE(bed->send(receiver, kReply));
    ASSERT_TRUE(WaitUntil([&] { return input.count() == 2; }));
    loop.sync([] {});  // the call-back has returned
    {
        std::lock_guard<std::mutex> l(input.m);
        EXPECT_EQ(input.closed, kIOReturnSuccess);
        EXPECT_EQ(input.reports, (std::vector<std::vector<uint8_t>>{kReply, kReply}));
        EXPECT_EQ(input.threads, (std::vector<std::thread::id>{loop.id(), loop.id()}));
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == closedCount; }, std::chrono::seconds(30)))
        << DescribeDescriptors();
    EXPECT_EQ(ReaderThreads(), 0);

    // Open again on the loop, then unplugged.
    ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
    EXPECT_EQ(ReaderThreads(), 0);
    bed->remove(receiver);
    EXPECT_TRUE(WaitUntil([&] {
        return IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0x10, kReply.data(),
                                    static_cast<CFIndex>(kReply.size())) == kIOReturnNoDevice;
    }));
    EXPECT_EQ(IOHIDDeviceClose(device, 0), kIOReturnSuccess);
    IOHIDDeviceUnscheduleFromRunLoop(device, loop.loop(), kCFRunLoopDefaultMode);
}

// Moved between two run loops, unscheduled, closed and opened again from
// another thread while reports keep arriving: every report reaches the
// call-back on one of the loops' threads, none after the device was closed,
// and the session's input is handed between the loops and the reader without
// a race (the threaded suites run this under ThreadSanitizer).
TEST_F(HidrawUdev, ReschedulingAndReopeningWhileReportsArrive)
{
    MockDevice receiver = bed->add(Receiver());
    ManagedDevice managed(noUdev());
    IOHIDDeviceRef device = managed.device;
    ASSERT_NE(device, nullptr);

    platform_test::LoopThread first, second;
    ScheduledInput input;
    IOHIDDeviceRegisterInputReportCallback(device, input.buffer, sizeof input.buffer, &ScheduledInput::callback,
                                           &input);
    ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
    // Never blocks on a full node (nobody reads it while the device is closed).
    const int end = bed->end(receiver);
    ASSERT_EQ(::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK), 0);
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending)
            if (bed->send(receiver, kReply))
                std::this_thread::yield();
    });
    CFRunLoopRef loops[] = {first.loop(), second.loop()};
    for (int i = 0; i < 200; ++i) {
        CFRunLoopRef loop = loops[i % 2];
        IOHIDDeviceScheduleWithRunLoop(device, loop, kCFRunLoopDefaultMode);
        if (i % 5 == 0) {
            EXPECT_EQ(IOHIDDeviceClose(device, 0), kIOReturnSuccess);
            EXPECT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
        }
        if (i % 7 == 0)
            IOHIDDeviceUnscheduleFromRunLoop(device, loop, kCFRunLoopDefaultMode);
    }
    IOHIDDeviceScheduleWithRunLoop(device, first.loop(), kCFRunLoopDefaultMode);
    const size_t before = input.count();
    EXPECT_TRUE(WaitUntil([&] { return input.count() > before; }));  // still read on its loop
    EXPECT_EQ(ReaderThreads(), 0);
    EXPECT_EQ(IOHIDDeviceClose(device, 0), kIOReturnSuccess);
    const size_t closed = input.count();
    sending = false;
    sender.join();
    first.sync([] {});
    second.sync([] {});
    EXPECT_EQ(input.count(), closed);
    {
        std::lock_guard<std::mutex> l(input.m);
        for (auto id : input.threads)
            EXPECT_TRUE(id == first.id() || id == second.id());
    }
    IOHIDDeviceUnscheduleFromRunLoop(device, first.loop(), kCFRunLoopDefaultMode);
}

}  // namespace
