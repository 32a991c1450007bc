#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/IOKit/hid/IOHIDLib.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/models/HidppDevice.h"

using namespace std::chrono_literals;
using platform_test::LoopThread;
using platform_test::PumpUntil;
using platform_test::WaitUntil;
using sim::hid::SimDeviceSpec;

namespace {

CFNumberRef Number(int32_t v) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v); }

CFDictionaryRef UsagePair(int32_t page, int usage = -1)
{
    auto* d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
    auto p = Number(page);
    CFDictionarySetValue(d, CFSTR(kIOHIDDeviceUsagePageKey), p);
    CFRelease(p);
    if (usage >= 0) {
        auto u = Number(usage);
        CFDictionarySetValue(d, CFSTR(kIOHIDDeviceUsageKey), u);
        CFRelease(u);
    }
    return d;
}

// The HID bus's matching: the maker's vendor ID and its HID++ collections.
CFDictionaryRef MakerMatching()
{
    auto* d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
    auto vid = Number(0x2F5A);
    CFDictionarySetValue(d, CFSTR(kIOHIDVendorIDKey), vid);
    CFRelease(vid);
    auto pairs = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (auto pair : {UsagePair(0xFF00, 2), UsagePair(0xFF43)}) {
        CFArrayAppendValue(pairs, pair);
        CFRelease(pair);
    }
    CFDictionarySetValue(d, CFSTR(kIOHIDDeviceUsagePairsKey), pairs);
    CFRelease(pairs);
    return d;
}

int64_t NumberProperty(IOHIDDeviceRef d, const char* key)
{
    CFTypeRef v = IOHIDDeviceGetProperty(d, CFSTR(key));
    int64_t n = -1;
    if (CFGetTypeID(v) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
    return n;
}

std::string StringProperty(IOHIDDeviceRef d, const char* key)
{
    return platform::toStdString(IOHIDDeviceGetProperty(d, CFSTR(key)));
}

std::vector<IOHIDDeviceRef> Devices(IOHIDManagerRef m)
{
    CFSetRef set = IOHIDManagerCopyDevices(m);
    std::vector<const void*> v(static_cast<size_t>(CFSetGetCount(set)));
    CFSetGetValues(set, v.data());
    std::vector<IOHIDDeviceRef> out;
    for (auto p : v)
        out.push_back(static_cast<IOHIDDeviceRef>(const_cast<void*>(p)));
    CFRelease(set);
    return out;
}

class HidStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = std::make_shared<sim::hid::SimHidBackend>();
        platform::hid::SetBackend(world);
    }
    void TearDown() override { platform::hid::SetBackend(nullptr); }

    uint64_t plugMouse(std::shared_ptr<sim::HidppDevice> model = std::make_shared<sim::HidppDevice>())
    {
        auto spec = SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk", true, true, true);
        spec.serialNumber = "A1B2C3D4";
        return world->plug(spec, std::move(model));
    }

    std::shared_ptr<sim::hid::SimHidBackend> world;
};

// Records the HID manager's call-backs and the thread they ran on.
struct ManagerEvents {
    std::mutex m;
    std::vector<std::pair<bool, IOHIDDeviceRef>> events;  // true: arrival
    std::set<std::thread::id> threads;
    static void arrived(void* ctx, IOReturn, void*, IOHIDDeviceRef d)
    {
        static_cast<ManagerEvents*>(ctx)->add(true, d);
    }
    static void removed(void* ctx, IOReturn, void*, IOHIDDeviceRef d)
    {
        static_cast<ManagerEvents*>(ctx)->add(false, d);
    }
    void add(bool arrival, IOHIDDeviceRef d)
    {
        std::lock_guard<std::mutex> l(m);
        events.emplace_back(arrival, d);
        threads.insert(std::this_thread::get_id());
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return events.size();
    }
};

// A manager with the HID bus's matching whose call-backs `ev` records.
IOHIDManagerRef RecordedMakerManager(ManagerEvents& ev)
{
    IOHIDManagerRef m = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    CFDictionaryRef matching = MakerMatching();
    IOHIDManagerSetDeviceMatching(m, matching);
    CFRelease(matching);
    IOHIDManagerRegisterDeviceMatchingCallback(m, &ManagerEvents::arrived, &ev);
    IOHIDManagerRegisterDeviceRemovalCallback(m, &ManagerEvents::removed, &ev);
    return m;
}

// Records input reports and the thread they arrived on.
struct InputProbe {
    std::mutex m;
    std::vector<std::vector<uint8_t>> reports;
    std::set<std::thread::id> threads;
    uint8_t buffer[64] = {};
    static void callback(void* ctx, IOReturn result, void*, IOHIDReportType type, uint32_t id, uint8_t* report,
                         CFIndex length)
    {
        auto* p = static_cast<InputProbe*>(ctx);
        ASSERT_EQ(result, kIOReturnSuccess);
        ASSERT_EQ(type, kIOHIDReportTypeInput);
        ASSERT_EQ(report, p->buffer);
        ASSERT_EQ(id, length > 0 ? report[0] : 0u);
        std::lock_guard<std::mutex> l(p->m);
        p->reports.emplace_back(report, report + length);
        p->threads.insert(std::this_thread::get_id());
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return reports.size();
    }
};

}  // namespace

TEST_F(HidStandIn, MatchingByVendorAndUsagePairs)
{
    struct Case {
        uint32_t vendor;
        std::vector<platform::hid::Collection> collections;
        bool matches;
    } cases[] = {
        {0x2F5A, {{0xFF00, 1}, {0xFF00, 2}}, true},   // HID++ short and long
        {0x2F5A, {{0xFF00, 1}}, false},               // short only: the pair asks for usage 2
        {0x2F5A, {{0xFF43, 3}}, true},                // any usage of page 0xFF43
        {0x2F5A, {{0x0001, 2}, {0x000C, 1}}, false},  // mouse and consumer collections
        {0x1234, {{0xFF00, 2}}, false},               // another maker
    };
    std::vector<uint64_t> expected;
    unsigned port = 1;
    for (auto& c : cases) {
        SimDeviceSpec spec;
        spec.vendorId = c.vendor;
        spec.productId = 0x5A00 + port;
        spec.product = "Device " + std::to_string(port);
        spec.collections = c.collections;
        uint64_t id = world->plug(spec, nullptr);
        ASSERT_NE(id, 0u);
        if (c.matches)
            expected.push_back(id);
        ++port;
    }
    IOHIDManagerRef m = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    EXPECT_EQ(IOHIDManagerCopyDevices(m), nullptr);  // no matching set yet
    CFDictionaryRef matching = MakerMatching();
    IOHIDManagerSetDeviceMatching(m, matching);
    CFRelease(matching);
    std::vector<uint32_t> pids, want;
    for (auto d : Devices(m))
        pids.push_back(static_cast<uint32_t>(NumberProperty(d, kIOHIDProductIDKey)));
    for (auto id : expected)
        want.push_back(world->node(id)->productId);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, want);

    // A null matching dictionary matches every device.
    IOHIDManagerSetDeviceMatching(m, nullptr);
    EXPECT_EQ(Devices(m).size(), std::size(cases));
    CFRelease(m);
}

TEST_F(HidStandIn, PropertiesOfADevice)
{
    uint64_t id = plugMouse();
    IOHIDManagerRef m = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    CFDictionaryRef matching = MakerMatching();
    IOHIDManagerSetDeviceMatching(m, matching);
    CFRelease(matching);
    auto devices = Devices(m);
    ASSERT_EQ(devices.size(), 1u);
    IOHIDDeviceRef d = devices[0];
    auto node = *world->node(id);
    EXPECT_EQ(CFGetTypeID(d), IOHIDDeviceGetTypeID());
    EXPECT_EQ(NumberProperty(d, kIOHIDVendorIDKey), 0x2F5A);
    EXPECT_EQ(NumberProperty(d, kIOHIDProductIDKey), 0x5A20);
    EXPECT_EQ(NumberProperty(d, kIOHIDVersionNumberKey), 0x0100);
    EXPECT_EQ(StringProperty(d, kIOHIDProductKey), "Q620 Vorth Lumisk");
    EXPECT_EQ(StringProperty(d, kIOHIDSerialNumberKey), "A1B2C3D4");
    EXPECT_EQ(StringProperty(d, kIOHIDTransportKey), "USB");
    EXPECT_EQ(NumberProperty(d, kIOHIDLocationIDKey), node.locationId);
    EXPECT_EQ(NumberProperty(d, kIOHIDMaxInputReportSizeKey), 64);
    EXPECT_EQ(NumberProperty(d, kIOHIDMaxOutputReportSizeKey), 64);
    EXPECT_EQ(IOHIDDeviceGetProperty(d, CFSTR("NoSuchKey")), nullptr);
    auto pairs = static_cast<CFArrayRef>(IOHIDDeviceGetProperty(d, CFSTR(kIOHIDDeviceUsagePairsKey)));
    ASSERT_EQ(CFGetTypeID(pairs), CFArrayGetTypeID());
    ASSERT_EQ(CFArrayGetCount(pairs), 3);
    int64_t usages[3];
    for (CFIndex i = 0; i < 3; ++i) {
        auto pair = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(pairs, i));
        int64_t page = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(pair, CFSTR(kIOHIDDeviceUsagePageKey))),
                         kCFNumberSInt64Type, &page);
        CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(pair, CFSTR(kIOHIDDeviceUsageKey))),
                         kCFNumberSInt64Type, &usages[i]);
        EXPECT_EQ(page, 0xFF00);
    }
    EXPECT_EQ(usages[0], 1);
    EXPECT_EQ(usages[1], 2);
    EXPECT_EQ(usages[2], 4);
    io_string_t path = {};
    ASSERT_EQ(IORegistryEntryGetPath(IOHIDDeviceGetService(d), kIOServicePlane, path), kIOReturnSuccess);
    EXPECT_EQ(std::string(path), node.registryPath);
    CFRelease(m);
}

// Arrivals and removals reach the call-backs on the run loop the manager is
// scheduled on, with the same device object both times.
TEST_F(HidStandIn, ArrivalAndRemovalOnTheScheduledRunLoop)
{
    uint64_t present = plugMouse();
    LoopThread loop;
    ManagerEvents ev;
    IOHIDManagerRef m = RecordedMakerManager(ev);
    loop.sync([&] { IOHIDManagerScheduleWithRunLoop(m, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode); });
    ASSERT_TRUE(WaitUntil([&] { return ev.count() == 1; }));  // the device already present

    // Plug and unplug from another thread.
    auto receiverSpec = SimDeviceSpec::hidpp(0x5B07, "USB Receiver");
    uint64_t receiver = 0;
    std::thread([&] { receiver = world->plug(receiverSpec, nullptr); }).join();
    ASSERT_TRUE(WaitUntil([&] { return ev.count() == 2; }));
    EXPECT_EQ(Devices(m).size(), 2u);
    std::thread([&] { world->unplug(receiver); }).join();
    ASSERT_TRUE(WaitUntil([&] { return ev.count() == 3; }));
    world->unplug(present);
    ASSERT_TRUE(WaitUntil([&] { return ev.count() == 4; }));
    EXPECT_TRUE(Devices(m).empty());

    std::lock_guard<std::mutex> l(ev.m);
    EXPECT_EQ(ev.threads, std::set<std::thread::id>{loop.id()});
    EXPECT_TRUE(ev.events[0].first);
    EXPECT_TRUE(ev.events[1].first);
    EXPECT_FALSE(ev.events[2].first);
    EXPECT_EQ(ev.events[2].second, ev.events[1].second);  // the receiver's object both times
    EXPECT_EQ(ev.events[3].second, ev.events[0].second);
    loop.sync([&] { CFRelease(m); });
}

TEST_F(HidStandIn, AnArrivalLeftUnrunByAnEndedThreadLetsItsDeviceGo)
{
    plugMouse();
    const long before = world.use_count();  // device objects hold the backend
    ManagerEvents ev;
    IOHIDManagerRef m = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    IOHIDManagerSetDeviceMatching(m, nullptr);
    IOHIDManagerRegisterDeviceMatchingCallback(m, &ManagerEvents::arrived, &ev);
    // Scheduled on a thread that ends without running its run loop: the
    // arrival of the device already present is dropped unrun with the loop.
    std::thread([&] { IOHIDManagerScheduleWithRunLoop(m, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode); }).join();
    EXPECT_GT(world.use_count(), before);
    CFRelease(m);
    EXPECT_EQ(ev.count(), 0u);
    EXPECT_EQ(world.use_count(), before);
}

// Devices that come and go while a manager first lists them: one that left
// in the meantime is not listed (its removal came before it was), one that
// arrived is listed once; each listed device opens and is announced once,
// and none is announced removed.
TEST_F(HidStandIn, DevicesThatComeAndGoWhileTheManagerListsAreListedAsTheyAre)
{
    struct Case {
        const char* name;
        bool leaves;   // the mouse leaves
        bool back;     // and comes back at the same place (its re-enumeration)
        bool arrives;  // another device arrives
        size_t listed;
    };
    for (const Case c : {Case{"re-enumerated", true, true, false, 1}, Case{"left", true, false, false, 0},
                         Case{"arrived", false, false, true, 2}}) {
        SCOPED_TRACE(c.name);
        const uint64_t mouse = plugMouse();
        world->duringNextEnumeration([&] {
            if (c.leaves)
                world->unplug(mouse);
            if (c.back) {
                EXPECT_NE(plugMouse(), 0u);
            }
            if (c.arrives)
                world->plug(SimDeviceSpec::hidpp(0x5B07, "USB Receiver"), nullptr);
        });
        ManagerEvents ev;
        IOHIDManagerRef m = RecordedMakerManager(ev);
        IOHIDManagerScheduleWithRunLoop(m, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        platform::RunLoopRunUntilIdle();
        const auto devices = Devices(m);
        EXPECT_EQ(devices.size(), c.listed);
        EXPECT_EQ(ev.count(), c.listed);
        for (auto d : devices) {
            EXPECT_EQ(IOHIDDeviceOpen(d, 0), kIOReturnSuccess);
            IOHIDDeviceClose(d, 0);
        }
        CFRelease(m);
        world = std::make_shared<sim::hid::SimHidBackend>();
        platform::hid::SetBackend(world);
    }
}

TEST_F(HidStandIn, ClosedManagerReportsNothing)
{
    ManagerEvents ev;
    IOHIDManagerRef m = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    IOHIDManagerSetDeviceMatching(m, nullptr);
    IOHIDManagerRegisterDeviceMatchingCallback(m, &ManagerEvents::arrived, &ev);
    IOHIDManagerScheduleWithRunLoop(m, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    EXPECT_EQ(IOHIDManagerClose(m, 0), kIOReturnSuccess);
    plugMouse();
    platform::RunLoopRunUntilIdle();
    EXPECT_EQ(ev.count(), 0u);
    EXPECT_EQ(Devices(m).size(), 1u);  // the list stays readable
    CFRelease(m);
}

// The transport's pattern: the device is opened and scheduled on a thread of
// its own; writes come from elsewhere; replies arrive on that thread.
class HidDeviceIo : public HidStandIn {
protected:
    void SetUp() override
    {
        HidStandIn::SetUp();
        model = std::make_shared<sim::HidppDevice>();
        id = plugMouse(model);
        manager = IOHIDManagerCreate(kCFAllocatorDefault, 0);
        CFDictionaryRef matching = MakerMatching();
        IOHIDManagerSetDeviceMatching(manager, matching);
        CFRelease(matching);
        device = Devices(manager).at(0);
        CFRetain(device);
        reader.sync([&] {
            ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
            IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
            IOHIDDeviceRegisterInputReportCallback(device, probe.buffer, sizeof probe.buffer, &InputProbe::callback,
                                                   &probe);
        });
    }
    void TearDown() override
    {
        IOHIDDeviceClose(device, 0);  // from another thread than the reader's
        CFRelease(device);
        CFRelease(manager);
        HidStandIn::TearDown();
    }
    IOReturn ping(uint8_t echo)
    {
        uint8_t report[7] = {0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, echo};
        return IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, report[0], report, sizeof report);
    }

    LoopThread reader;
    InputProbe probe;
    std::shared_ptr<sim::HidppDevice> model;
    uint64_t id = 0;
    IOHIDManagerRef manager = nullptr;
    IOHIDDeviceRef device = nullptr;
};

TEST_F(HidDeviceIo, SetReportReachesTheDeviceAndTheReplyArrivesOnTheReadersRunLoop)
{
    ASSERT_EQ(ping(0x5C), kIOReturnSuccess);
    ASSERT_TRUE(WaitUntil([&] { return probe.count() == 1; }));
    auto written = world->written(id);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], (std::vector<uint8_t>{0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x5C}));
    std::lock_guard<std::mutex> l(probe.m);
    EXPECT_EQ(probe.threads, std::set<std::thread::id>{reader.id()});
    auto& reply = probe.reports[0];
    ASSERT_GE(reply.size(), 7u);
    EXPECT_EQ(reply[0], 0x11);  // long reply
    EXPECT_EQ(reply[2], 0x00);
    EXPECT_EQ(reply[3], 0x1A);
    EXPECT_EQ(reply[6], 0x5C);  // the ping byte echoed
}

// The simulated device waits for a reply's due time with the least timer
// slack, so that a reply due in 1 ms is not held back by the system's default
// slack (50 us).
TEST_F(HidStandIn, SimulatedDeviceThreadsWaitWithTheLeastTimerSlack)
{
    struct SlackProbe : sim::ReportModel {
        std::atomic<long> slack{-1};
        std::vector<sim::InputReport> handleOutputReport(const sim::Bytes&) override
        {
            slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
            return {};
        }
        void setSink(std::function<void(sim::InputReport)>) override {}
    };
    auto probe = std::make_shared<SlackProbe>();
    const uint64_t node = world->plug(SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), probe);
    int error = 0;
    auto session = world->open(
        node, [](const uint8_t*, size_t) {}, [] {}, error);
    ASSERT_NE(session, nullptr);
    const uint8_t report[7] = {0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x01};
    ASSERT_EQ(session->write(report, sizeof report), 0);
    ASSERT_TRUE(WaitUntil([&] { return probe->slack.load() != -1; }));
    EXPECT_EQ(probe->slack.load(), 1);
    session.reset();
}

namespace {

// A model that holds the device's thread in its first write until released
// (with a notification sent from there before that write's reply, when
// `notify`); every write is answered with itself.
struct HeldModel : sim::ReportModel {
    explicit HeldModel(bool notify) : notify(notify) {}
    std::vector<sim::InputReport> handleOutputReport(const sim::Bytes& report) override
    {
        std::unique_lock<std::mutex> lock(m);
        if (++taken == 1) {
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            if (notify && sink)
                sink({{0x10, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x00}, {}});
        }
        return {{report, {}}};
    }
    void setSink(std::function<void(sim::InputReport)> s) override
    {
        std::lock_guard<std::mutex> lock(m);
        sink = std::move(s);
    }
    bool WaitTaken()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return taken >= 1; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    }
    std::function<void(sim::InputReport)> Sink()
    {
        std::lock_guard<std::mutex> lock(m);
        return sink;
    }

    const bool notify;
    std::mutex m;
    std::condition_variable cv;
    int taken = 0;
    bool released = false;
    std::function<void(sim::InputReport)> sink;
};

}  // namespace

// A reply's latency counts from the write, not from when the device's thread
// got to the report: a device thread that is late to take a report (a loaded
// machine, a slow model) does not add its delay to the reply's. The model here
// is held until the reply is already due; it must then arrive at once, and an
// unsolicited report the model sends meanwhile still comes first.
TEST_F(HidStandIn, ReplyLatencyCountsFromTheWrite)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kLatency = std::chrono::milliseconds(1000);
    auto model = std::make_shared<HeldModel>(true);
    const uint64_t node = world->plug(SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), model);
    sim::hid::TransportFaults faults;
    faults.latency = kLatency;
    world->setFaults(node, faults);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint8_t, Clock::time_point>> arrived;  // feature index, arrival
    int error = 0;
    auto session = world->open(
        node,
        [&](const uint8_t* report, size_t) {
            std::lock_guard<std::mutex> lock(m);
            arrived.emplace_back(report[2], Clock::now());
            cv.notify_all();
        },
        [] {}, error);
    ASSERT_NE(session, nullptr);
    const uint8_t report[7] = {0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x01};
    const auto written = Clock::now();
    ASSERT_EQ(session->write(report, sizeof report), 0);
    ASSERT_TRUE(model->WaitTaken());
    std::this_thread::sleep_until(written + kLatency);
    const auto released = Clock::now();
    model->Release();
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived.size() == 2; }));
    EXPECT_EQ(arrived[0].first, 0x05);  // the notification first
    EXPECT_EQ(arrived[1].first, 0x00);
    // Counted from the handling, the reply would come a whole latency after the release.
    EXPECT_LT(arrived[1].second - released, kLatency);
    lock.unlock();
    session.reset();
}

// The reports of one device come in the order its model made them, as over
// one pipe. Counting a reply's latency from its write must not let it pass a
// report the model sent from another thread (a timer of its own) before it
// took that write: a device that dropped its link and is let back in by the
// write would otherwise be seen back before it was seen gone.
TEST_F(HidStandIn, AReplyNeverPassesAReportTheModelSentBeforeTakingItsWrite)
{
    auto model = std::make_shared<HeldModel>(false);
    const uint64_t node = world->plug(SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), model);
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> arrived;  // feature index of each report, in order
    int error = 0;
    auto session = world->open(
        node,
        [&](const uint8_t* report, size_t) {
            std::lock_guard<std::mutex> lock(m);
            arrived.push_back(report[2]);
            cv.notify_all();
        },
        [] {}, error);
    ASSERT_NE(session, nullptr);
    const uint8_t first[7] = {0x10, 0xFF, 0x01, 0x1A, 0x00, 0x00, 0x00};
    const uint8_t second[7] = {0x10, 0xFF, 0x02, 0x1A, 0x00, 0x00, 0x00};
    ASSERT_EQ(session->write(first, sizeof first), 0);
    ASSERT_TRUE(model->WaitTaken());
    // Written while the device's thread is held: the model has not taken it yet.
    ASSERT_EQ(session->write(second, sizeof second), 0);
    const auto sink = model->Sink();
    ASSERT_TRUE(sink);
    sink({{0x10, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x00}, {}});  // sent before the model takes the second write
    model->Release();
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived.size() == 3; }));
    // Both answers were made after the report: counted from their writes, they would pass it.
    EXPECT_EQ(arrived, (std::vector<uint8_t>{0x05, 0x01, 0x02}));
    lock.unlock();
    session.reset();
}

TEST_F(HidDeviceIo, SetReportChecksItsArguments)
{
    uint8_t report[7] = {0x10, 0xFF, 0, 0x1A, 0, 0, 0};
    EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0x11, report, 7), kIOReturnBadArgument);
    EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0x10, nullptr, 7), kIOReturnBadArgument);
    EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeInput, 0x10, report, 7), kIOReturnUnsupported);
    // The simulated devices take no feature reports: refused, never sent as an output report.
    EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeFeature, 0x10, report, 7), kIOReturnUnsupported);
    uint8_t tooLong[65] = {0x10};
    EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0x10, tooLong, 65), kIOReturnBadArgument);
    EXPECT_TRUE(world->written(id).empty());
}

TEST_F(HidDeviceIo, WriteFailuresKeepTheirMeaning)
{
    struct Case {
        int error;
        IOReturn expected;
    } cases[] = {
        {EPIPE, static_cast<IOReturn>(0xE000404Fu)},  // pipe stalled
        {EINTR, static_cast<IOReturn>(0xE00002EBu)},  // aborted
        {ETIMEDOUT, kIOReturnNotResponding},         {EACCES, kIOReturnNotPermitted},
        {EBUSY, kIOReturnExclusiveAccess},           {EIO, kIOReturnError},
    };
    for (auto& c : cases) {
        sim::hid::TransportFaults f;
        f.failWrites = 1;
        f.writeErrno = c.error;
        world->setFaults(id, f);
        EXPECT_EQ(ping(1), c.expected) << "errno " << c.error;
    }
    EXPECT_EQ(ping(2), kIOReturnSuccess);
}

TEST_F(HidDeviceIo, UnsolicitedReportsArriveInOrder)
{
    for (uint8_t i = 0; i < 20; ++i)
        world->inject(id, {0x10, 0x01, 0x41, i, 0, 0, 0});
    ASSERT_TRUE(WaitUntil([&] { return probe.count() == 20; }));
    std::lock_guard<std::mutex> l(probe.m);
    for (uint8_t i = 0; i < 20; ++i)
        EXPECT_EQ(probe.reports[i][3], i);
}

TEST_F(HidDeviceIo, UnplugWhileAReplyIsOutstanding)
{
    sim::hid::TransportFaults f;
    f.latency = 100ms;
    world->setFaults(id, f);
    ASSERT_EQ(ping(3), kIOReturnSuccess);
    world->unplug(id);
    std::this_thread::sleep_for(150ms);
    reader.sync([] {});
    EXPECT_EQ(probe.count(), 0u);  // the reply died with the device
    EXPECT_EQ(ping(4), kIOReturnNoDevice);
    EXPECT_EQ(IOHIDDeviceClose(device, 0), kIOReturnSuccess);
    EXPECT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnNoDevice);
}

TEST_F(HidDeviceIo, DeviceVanishesInTheMiddleOfATransfer)
{
    sim::hid::TransportFaults f;
    f.unplugAfterWrites = 2;
    world->setFaults(id, f);
    ASSERT_EQ(ping(1), kIOReturnSuccess);
    ASSERT_TRUE(WaitUntil([&] { return probe.count() == 1; }));
    ASSERT_EQ(ping(2), kIOReturnSuccess);  // taken, never answered
    EXPECT_FALSE(world->plugged(id));
    EXPECT_EQ(ping(3), kIOReturnNoDevice);
    EXPECT_EQ(model->requestCount(), 1u);
}

TEST_F(HidDeviceIo, NoCallbackAfterCloseReturns)
{
    std::atomic<bool> closed{false};
    for (int i = 0; i < 50; ++i)
        world->inject(id, {0x10, 0x01, 0x41, 0, 0, 0, 0});
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(IOHIDDeviceClose(device, 0), kIOReturnSuccess);
    closed = true;
    size_t seen = probe.count();
    for (int i = 0; i < 10; ++i)
        world->inject(id, {0x10, 0x01, 0x41, 1, 0, 0, 0});
    std::this_thread::sleep_for(20ms);
    reader.sync([] {});
    EXPECT_EQ(probe.count(), seen);
    EXPECT_EQ(world->openSessions(id), 0u);
    EXPECT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);  // TearDown closes it again
}

// Moved to another run loop while its call-back runs on the first: the call-
// back's report buffer is the device's one buffer, so the new loop delivers
// nothing into it until that call-back has returned.
TEST_F(HidDeviceIo, MovedToAnotherLoopWhileACallBackRunsTheNewLoopWaitsForIt)
{
    struct Blocking {
        std::mutex m;
        std::condition_variable cv;
        uint8_t buffer[64] = {};
        std::vector<std::thread::id> entered;
        bool release = false;
        uint8_t atEntry = 0, atReturn = 0;  // byte 3 of the first report, as the buffer held it

        static void callback(void* context, IOReturn, void*, IOHIDReportType, uint32_t, uint8_t* report, CFIndex)
        {
            auto* self = static_cast<Blocking*>(context);
            std::unique_lock<std::mutex> l(self->m);
            self->entered.push_back(std::this_thread::get_id());
            self->cv.notify_all();
            if (self->entered.size() != 1)
                return;
            self->atEntry = report[3];
            l.unlock();
            // Another delivery may write the buffer meanwhile: read it without the lock.
            std::unique_lock<std::mutex> wait(self->m);
            self->cv.wait(wait, [self] { return self->release; });
            self->atReturn = report[3];
        }
        size_t count()
        {
            std::lock_guard<std::mutex> l(m);
            return entered.size();
        }
    } blocking;
    IOHIDDeviceRegisterInputReportCallback(device, blocking.buffer, sizeof blocking.buffer, &Blocking::callback,
                                           &blocking);
    world->inject(id, {0x10, 0x01, 0x41, 0xA1, 0, 0, 0});
    ASSERT_TRUE(WaitUntil([&] { return blocking.count() == 1; }));

    LoopThread other;
    std::thread mover([&] { IOHIDDeviceScheduleWithRunLoop(device, other.loop(), kCFRunLoopDefaultMode); });
    world->inject(id, {0x10, 0x01, 0x41, 0xB2, 0, 0, 0});
    // Nothing may happen while the first call-back runs, and there is no event
    // to wait for: a pause, as long as a delivery on an idle loop takes many times.
    EXPECT_FALSE(WaitUntil([&] { return blocking.count() > 1; }, 200ms));
    {
        std::lock_guard<std::mutex> l(blocking.m);
        blocking.release = true;
    }
    blocking.cv.notify_all();
    mover.join();
    EXPECT_EQ(blocking.atEntry, 0xA1);
    EXPECT_EQ(blocking.atReturn, 0xA1);

    // Then the device is read on its new loop.
    const size_t before = blocking.count();
    world->inject(id, {0x10, 0x01, 0x41, 0xC3, 0, 0, 0});
    ASSERT_TRUE(WaitUntil([&] { return blocking.count() > before; }));
    {
        std::lock_guard<std::mutex> l(blocking.m);
        EXPECT_EQ(blocking.entered.front(), reader.id());
        EXPECT_EQ(blocking.entered.back(), other.id());
    }
    // Nothing reaches `blocking` once the loop is gone.
    IOHIDDeviceUnscheduleFromRunLoop(device, other.loop(), kCFRunLoopDefaultMode);
}

// The lock-naming rule of the device object over registry paths: the text
// from the last "USB Receiver@" up to the next '/', blanks made '_'.
static std::string LockName(const std::string& path)
{
    auto at = path.rfind("USB Receiver@");
    if (at == std::string::npos)
        return "KeshAmbrel";
    auto slash = path.find('/', at);
    if (slash == std::string::npos)
        return "KeshAmbrel";
    std::string name = path.substr(at, slash - at);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

TEST_F(HidStandIn, RegistryPathsNameEachUsbDeviceAndTheInterface)
{
    auto receiverSpec = SimDeviceSpec::hidpp(0x5B07, "USB Receiver");
    uint64_t r1 = world->plug(receiverSpec, nullptr);
    // The receiver's other HID++ interface, on the same USB device.
    auto second = receiverSpec;
    second.locationId = world->node(r1)->locationId;
    second.interfaceNumber = 1;
    uint64_t r1b = world->plug(second, nullptr);
    // Another receiver behind a hub.
    auto behindHub = receiverSpec;
    behindHub.upstream = {{"USB2.0 Hub", 0x14200000}};
    behindHub.locationId = 0x14230000;
    uint64_t r2 = world->plug(behindHub, nullptr);
    ASSERT_NE(r1, 0u);
    ASSERT_NE(r1b, 0u);
    ASSERT_NE(r2, 0u);
    auto p1 = world->node(r1)->registryPath, p1b = world->node(r1b)->registryPath, p2 = world->node(r2)->registryPath;
    EXPECT_EQ(p1, "IOService:/USB Receiver@14010000/Interface@2");
    EXPECT_EQ(p2, "IOService:/USB2.0 Hub@14200000/USB Receiver@14230000/Interface@2");
    EXPECT_EQ(LockName(p1), "USB_Receiver@14010000");
    EXPECT_EQ(LockName(p1), LockName(p1b));  // one receiver, one lock
    EXPECT_NE(LockName(p1), LockName(p2));   // two receivers, two locks
    // Unique while plugged: the same path cannot be plugged twice.
    EXPECT_EQ(world->plug(second, nullptr), 0u);
    // Stable: a device plugged meanwhile does not change it.
    world->plug(SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"), nullptr);
    EXPECT_EQ(world->node(r1)->registryPath, p1);
}

TEST_F(HidStandIn, OpenFaultsAnswerTheirErrno)
{
    auto model = std::make_shared<sim::HidppDevice>();
    uint64_t id = plugMouse(model);
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    CFDictionaryRef matching = MakerMatching();
    IOHIDManagerSetDeviceMatching(manager, matching);
    CFRelease(matching);
    IOHIDDeviceRef device = Devices(manager).at(0);
    struct Case {
        int error;
        IOReturn expected;
    } cases[] = {{EACCES, kIOReturnNotPermitted}, {EBUSY, kIOReturnExclusiveAccess}};
    for (auto& c : cases) {
        sim::hid::TransportFaults f;
        f.failOpens = 1;
        f.openErrno = c.error;
        world->setFaults(id, f);
        EXPECT_EQ(IOHIDDeviceOpen(device, 0), c.expected) << "errno " << c.error;
        EXPECT_EQ(world->openSessions(id), 0u);
    }
    EXPECT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);  // the fault was used up
    EXPECT_EQ(world->openSessions(id), 1u);
    IOHIDDeviceClose(device, 0);
    CFRelease(manager);
}
