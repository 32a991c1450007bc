// The library's threads against one another: unplugging while a client
// waits, one device removed three ways at once, every DJ_ call made from the
// callback on each kind of library thread, the callback holder's re-entrance,
// and DJ_Deinitialize in the middle of a burst of notifications.
#include "CDevice.h"
#include "LibraryRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>

using namespace didid_test;
using Clock = std::chrono::steady_clock;
using sim::PairedDevice;
using sim::RegisterFault;

namespace {

PairedDevice Hidpp10(uint16_t wpid) { return PairedDevice::hidpp10Device(wpid); }

// What breaks the order of each handle's events (empty: nothing): none before
// its arrival, none after its removal, one arrival and one removal at most.
std::string LifeOrderFaults(const std::vector<Event>& events)
{
    enum Life { kUnseen, kArrived, kRemoved };
    std::map<uint64_t, Life> life;
    std::string faults;
    size_t count = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.handle == 0)
            continue;  // ENUMERATION COMPLETE
        Life& l = life[e.handle];
        const bool fine = e.type == DJ_EVENT_DEVICE_ARRIVAL ? l == kUnseen : l == kArrived;
        if (!fine && count++ < 5)
            faults += "event " + std::to_string(i) + " (" + DJ_EventToString(e.type) + ") of " +
                      std::to_string(e.handle) + (l == kUnseen ? " before its arrival; " : " after its removal; ");
        if (e.type == DJ_EVENT_DEVICE_ARRIVAL && l == kUnseen)
            l = kArrived;
        else if (e.type == DJ_EVENT_DEVICE_REMOVAL)
            l = kRemoved;
    }
    return faults;
}

}  // namespace

TEST(EnumerationThreads, UnplugWhileOpenReceiverWaits)
{
    PairedRig rig({1, 2}, [](DJSettings& s) { s.registerTimeoutMs = 20000; });
    rig.unit->receiver->addFault(RegisterFault::silence().on(0xB2).always());
    auto opening = std::async(std::launch::async, [&] { return DJ_OpenReceiver(rig.receiver, 30); });
    ASSERT_TRUE(WaitUntil([&] { return rig.unit->receiver->accessCount(0x80, 0xB2) > 0; }));
    const auto start = Clock::now();
    rig.unit->unplug();
    EXPECT_EQ(opening.get(), DJ_DEVICE_ERROR);
    EXPECT_LT(Clock::now() - start, Millis(GetDJSettings().registerTimeoutMs));  // ended by the removal
    ASSERT_TRUE(rig.world.client.WaitFor(DJ_EVENT_DEVICE_REMOVAL, 3));
    EXPECT_EQ(rig.world.client.Events(DJ_EVENT_DEVICE_REMOVAL).back(),
              (Event{DJ_EVENT_DEVICE_REMOVAL, rig.receiver, 0}));
}

// The receiver unplugged, its disconnection notification and DJ_DisconnectDevice
// for one paired device at the same moment: one removal event for it, before
// its receiver's.
TEST(EnumerationThreads, OneDeviceRemovedThreeWaysAtOnce)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        PairedRig rig;
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto disconnect = std::async(std::launch::async, [&] {
            start.wait();
            return DJ_DisconnectDevice(rig.first);
        });
        auto notification = std::async(std::launch::async, [&] {
            start.wait();
            rig.unit->receiver->send(sim::ReceiverModel::shortReport(1, 0x40, 0, {0x02, 0, 0}));
        });
        auto unplug = std::async(std::launch::async, [&] {
            start.wait();
            std::this_thread::sleep_for(Millis(round));  // the three orders vary
            rig.unit->unplug();
        });
        go.set_value();
        const DJ_STATUS disconnected = disconnect.get();
        notification.get();
        unplug.get();
        EXPECT_TRUE(disconnected == DJ_SUCCESS || disconnected == DJ_INVALID_HANDLE || disconnected == DJ_DEVICE_ERROR)
            << disconnected;
        ASSERT_TRUE(rig.world.client.WaitFor(DJ_EVENT_DEVICE_REMOVAL, 3));
        const auto removals = rig.world.client.Events(DJ_EVENT_DEVICE_REMOVAL);
        EXPECT_EQ(std::count(removals.begin(), removals.end(), Event{DJ_EVENT_DEVICE_REMOVAL, rig.first, 1}), 1);
        EXPECT_EQ(removals.back(), (Event{DJ_EVENT_DEVICE_REMOVAL, rig.receiver, 0}));
        EXPECT_EQ(removals.size(), 3u);
        EXPECT_TRUE(WaitUntil([&] { return rig.world.Enumerator().GetDeviceCount() == 0; }));
    }
}

// Every DJ_ call made from inside the callback, on each kind of library
// thread: it ends (none waits for a thread that waits for the callback: that
// would be a deadlock, or a wait that only a time-out ends), and Initialize
// and Deinitialize refuse at once. The time-outs such a wait would end at
// (a request's reply, the command lock's budget) are long here, and each
// call is bounded by half the shorter: a loaded machine's slow call stays far
// below that, a wait for a time-out does not.
TEST(EnumerationThreads, CallsFromTheCallbackOnEachThread)
{
    enum class Kind { Enumeration, Notification, Activity };
    for (Kind kind : {Kind::Enumeration, Kind::Notification, Kind::Activity}) {
        SCOPED_TRACE(int(kind));
        PairedRig rig({1, 2}, [](DJSettings& s) {
            s.registerTimeoutMs = 30000;
            s.contentionBudgetMs = s.contentionBudgetMaxMs = 30000;
        });
        const Millis bound(std::min(GetDJSettings().registerTimeoutMs, GetDJSettings().contentionBudgetMs) / 2);
        GetDJSettings().activityFirstWaitMs = 5;
        struct Call {
            const char* name;
            std::function<DJ_STATUS()> run;
            std::optional<DJ_STATUS> result;  // none: any answer
        };
        uint64_t own = rig.receiver;  // the receiver whose thread raises the event
        uint64_t subject = 0;         // the device the event is about
        const std::vector<Call> calls = {
            {"Initialize", [&] { return rig.world.Initialize(); }, DJ_NOT_SUPPORTED},
            {"Deinitialize", [] { return DJ_Deinitialize(); }, DJ_NOT_SUPPORTED},
            {"GetDeviceInfo",
             [&] {
                 _DJ_DEVICEINFO i;
                 return DJ_GetDeviceInfo(rig.first, &i);
             },
             DJ_SUCCESS},
            {"ScanActivity(200)", [] { return DJ_ScanActivity(200); }, DJ_SUCCESS},
            {"ScanActivity(0)", [] { return DJ_ScanActivity(0); }, DJ_SUCCESS},
            {"ScanActivity(200) again", [] { return DJ_ScanActivity(200); }, DJ_SUCCESS},
            {"OpenReceiver(own)", [&] { return DJ_OpenReceiver(own, 30); }, DJ_SUCCESS},
            {"OpenReceiver(other)", [&] { return DJ_OpenReceiver(rig.receiver, 0); }, DJ_SUCCESS},
            {"DFUAction", [&] { return DJ_DFUAction(rig.receiver, 0, 1); }, DJ_SUCCESS},
            {"ForceDFU", [&] { return DJ_ForceDFU(rig.receiver, 1, 0, "/fw.hex", 0, nullptr); }, DJ_SUCCESS},
            {"GetEngineLog",
             [] {
                 char t[64];
                 uint32_t n = sizeof t;
                 uint16_t p;
                 return DJ_GetEngineLog(t, &n, &p);
             },
             std::nullopt},
            {"DisconnectDevice", [&] { return DJ_DisconnectDevice(rig.first); }, DJ_SUCCESS},
            {"MoveDevice", [&] { return DJ_MoveDevice(rig.second, rig.receiver); }, DJ_SUCCESS},
            {"ScanActivity(0) last", [] { return DJ_ScanActivity(0); }, DJ_SUCCESS},
            {"GetDeviceInfo(subject)",
             [&] {
                 _DJ_DEVICEINFO i;
                 return DJ_GetDeviceInfo(subject, &i);
             },
             DJ_SUCCESS},
            {"DisconnectDevice(subject)", [&] { return DJ_DisconnectDevice(subject); }, std::nullopt},
        };
        std::mutex mutex;
        std::vector<std::string> report;
        std::atomic<bool> fired{false};
        std::promise<void> done;
        std::function<bool(const Event&)> trigger;
        sim::ReceiverUnit* other = nullptr;
        switch (kind) {
            case Kind::Enumeration:  // a receiver plugged later: its arrival on the enumeration thread
                trigger = [&](const Event& e) { return e.type == DJ_EVENT_DEVICE_ARRIVAL && e.handle != rig.receiver; };
                break;
            case Kind::Notification:  // a device paired behind a receiver plugged later
                trigger = [&](const Event& e) {
                    if (e.type != DJ_EVENT_DEVICE_ARRIVAL || e.parameter == 0 || e.parameter == rig.receiver)
                        return false;
                    own = e.parameter;
                    return true;
                };
                break;
            case Kind::Activity:
                trigger = [&](const Event& e) { return e.type == DJ_EVENT_USER_ACTIVITY; };
                break;
        }
        rig.world.client.SetHook([&](const Event& e) {
            if (!trigger(e) || fired.exchange(true))
                return;
            if (kind == Kind::Enumeration)
                own = e.handle;
            subject = e.handle;
            for (const Call& call : calls) {
                const auto start = Clock::now();
                const DJ_STATUS result = call.run();
                const auto took = std::chrono::duration_cast<Millis>(Clock::now() - start);
                std::lock_guard<std::mutex> lock(mutex);
                if (call.result && result != *call.result)
                    report.push_back(std::string(call.name) + " answered " + std::to_string(result));
                if (took > bound)
                    report.push_back(std::string(call.name) + " took " + std::to_string(took.count()) + " ms");
            }
            done.set_value();
        });
        switch (kind) {
            case Kind::Enumeration:
                other = &rig.world.AddReceiver(0x5B01, DJ_WIRELESS_AMBREL);
                break;
            case Kind::Notification:
                other = &rig.world.AddReceiver(0x5B03, DJ_WIRELESS_GAMING_AMBREL, std::nullopt, false);
                other->receiver->pair(3, Hidpp10(0x4E33));
                other->plug();
                break;
            case Kind::Activity:
                ASSERT_EQ(DJ_ScanActivity(100), DJ_SUCCESS);
                ASSERT_TRUE(WaitUntil([&] { return rig.unit->receiver->accessCount(0x83, 0xB3) >= 2; }));
                rig.unit->receiver->bumpActivity(2);
                break;
        }
        auto finished = done.get_future();
        // Long enough to see a call that waited for a time-out reported.
        ASSERT_EQ(finished.wait_for(4 * bound), std::future_status::ready);
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_TRUE(report.empty()) << testing::PrintToString(report);
        }
        // What the calls caused still comes: both devices' removals.
        EXPECT_TRUE(rig.world.client.WaitFor(DJ_EVENT_DEVICE_REMOVAL, 2));
        (void)other;
        // No callback runs after this: the hook's state may go.
        rig.world.client.SetHook(nullptr);
        EXPECT_EQ(DJ_Deinitialize(), DJ_SUCCESS);
    }
}

// An event raised on a thread that is inside the callback is delivered on it
// right after the callback returns; events of other threads wait their turn.
TEST(EnumerationThreads, CallbackReentrance)
{
    CClient client;
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
        void Add(std::string line)
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(std::move(line));
        }
    } log;
    struct Context {
        CClient* client;
        Log* log;
        std::thread other;
    } context{&client, &log, {}};
    auto callback = [](void* c, uint64_t handle, DJ_EVENTTYPE event, uint64_t) -> uint32_t {
        auto* ctx = static_cast<Context*>(c);
        ctx->log->Add("enter " + std::to_string(handle));
        EXPECT_TRUE(CClient::InsideCallback());
        if (handle == 1) {
            ctx->client->Signal(event, 2, 0);  // nested: queued
            ctx->other = std::thread([ctx, event] { ctx->client->Signal(event, 3, 0); });
            std::this_thread::sleep_for(Millis(20));
            ctx->log->Add("still in 1");
        }
        ctx->log->Add("leave " + std::to_string(handle));
        return 1;
    };
    client.Start(callback, &context);
    EXPECT_FALSE(CClient::InsideCallback());
    client.Signal(DJ_EVENT_DEVICE_ARRIVAL, 1, 0);  // each handle's first event
    EXPECT_FALSE(CClient::InsideCallback());
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.lines.size() == 7;
    }));
    context.other.join();
    client.Stop();
    const std::vector<std::string> expected = {"enter 1", "still in 1", "leave 1", "enter 2",
                                               "leave 2", "enter 3",    "leave 3"};
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.lines, expected);
}

TEST(EnumerationThreads, DeinitializeDuringANotificationBurst)
{
    PairedRig rig;
    rig.unit->receiver->burst(400, sim::ReceiverModel::shortReport(1, 0x4B, 0, {0, 0, 0}));
    ASSERT_TRUE(rig.world.client.WaitFor(DJ_EVENT_DEVICE_POWER_UP, 5));
    const auto start = Clock::now();
    EXPECT_EQ(DJ_Deinitialize(), DJ_SUCCESS);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // no hang
    const size_t raised = rig.world.client.Events().size();
    // Nothing after it: the library is gone, so no event can show that none
    // comes; a short pause gives a late one its chance.
    std::this_thread::sleep_for(Millis(20));
    EXPECT_EQ(rig.world.client.Events().size(), raised);
    EXPECT_EQ(rig.world.client.Count(DJ_EVENT_DEVICE_REMOVAL), 0u);
    EXPECT_EQ(rig.world.backend->openSessions(rig.unit->receiverId()), 0u);
    EXPECT_EQ(rig.world.Enumerator().GetDeviceCount(), 0u);
}

// Two clients' changes of the activity interval cross: every receiver ends up
// doing what the interval stored last says.
TEST(EnumerationThreads, ActivityFollowsTheIntervalStoredLast)
{
    PairedRig rig;
    GetDJSettings().activityFirstWaitMs = 1;
    auto watching = [&] {
        CDevice* device = rig.world.Enumerator().GetDevice(rig.receiver);
        const bool running = device && dynamic_cast<CReceiver*>(device)->IsActivityRunning();
        rig.world.Enumerator().ReleaseDevice(device);
        return running;
    };
    for (int round = 0; round < 20; ++round) {
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto on = std::async(std::launch::async, [start] {
            start.wait();
            return DJ_ScanActivity(150);
        });
        auto off = std::async(std::launch::async, [start] {
            start.wait();
            return DJ_ScanActivity(0);
        });
        go.set_value();
        EXPECT_EQ(on.get(), DJ_SUCCESS);
        EXPECT_EQ(off.get(), DJ_SUCCESS);
        EXPECT_EQ(watching(), rig.world.Enumerator().GetActivityInterval() != 0) << "round " << round;
    }
}

// Each device's events reach the client between its arrival and its removal,
// whatever the threads raising them do: a removal raised while the device's
// arrival is still on its way drops both; a device stopped before it started
// is never announced; nothing of a handle comes before its arrival or after
// its removal.
TEST(EnumerationThreads, LifeEventsReachTheClientInOrder)
{
    struct Client {
        static uint32_t Callback(void* context, uint64_t handle, DJ_EVENTTYPE event, uint64_t parameter)
        {
            static_cast<EventLog*>(context)->Add(Event{event, handle, parameter});
            return 1;
        }
        EventLog log;
        CClient holder;
    } client;
    client.holder.Start(&Client::Callback, &client.log);
    // Hands the devices' events to the client's holder; a held arrival waits on its way.
    struct Host : TestHost {
        explicit Host(CClient& client) : client(client) {}
        void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter) override
        {
            if (event == DJ_EVENT_DEVICE_ARRIVAL && hold) {
                held = true;
                release.wait();
            }
            client.Signal(event, handle, parameter);
        }
        CClient& client;
        std::atomic<bool> hold{false}, held{false};
        std::shared_future<void> release;
    } host(client.holder);

    CDevice crossing(&host), stoppedFirst(&host), plain(&host);
    crossing.SetHandle(0x11);
    stoppedFirst.SetHandle(0x12);
    plain.SetHandle(0x13);

    std::promise<void> release;
    host.release = release.get_future().share();
    host.hold = true;
    auto starting = std::async(std::launch::async, [&] { return crossing.Start(); });
    ASSERT_TRUE(WaitUntil([&] { return host.held.load(); }));
    crossing.Stop();  // its removal gets to the client first
    host.hold = false;
    release.set_value();
    EXPECT_EQ(starting.get(), 1);

    stoppedFirst.Stop();
    EXPECT_EQ(stoppedFirst.Start(), 0);

    client.holder.Signal(DJ_EVENT_BATTERY_STATUS, plain.GetHandle(), 1);  // before its arrival
    EXPECT_EQ(plain.Start(), 1);
    client.holder.Signal(DJ_EVENT_BATTERY_STATUS, plain.GetHandle(), 2);
    plain.Stop();
    client.holder.Signal(DJ_EVENT_BATTERY_STATUS, plain.GetHandle(), 3);  // after its removal
    client.holder.Stop();

    EXPECT_EQ(client.log.Events(), (std::vector<Event>{{DJ_EVENT_DEVICE_ARRIVAL, 0x13, 0},
                                                       {DJ_EVENT_BATTERY_STATUS, 0x13, 2},
                                                       {DJ_EVENT_DEVICE_REMOVAL, 0x13, 0}}));
}

// Connection notifications of an index while the paired device there is
// being removed (its removal waits for a caller's use): the receiver makes
// one new device, and the next notification meets that one, so one device
// stays at the index, of the last product announced.
TEST(EnumerationThreads, ConnectionsWhileThePairedDeviceGoes)
{
    PairedRig rig({1});
    CEnumerator& enumerator = rig.world.Enumerator();
    ASSERT_NE(rig.first, 0u);
    std::future<int> removal;
    {
        CDevice* held = enumerator.GetDevice(rig.first);
        ASSERT_NE(held, nullptr);
        removal = std::async(std::launch::async, [&] { return enumerator.RemoveDevice(rig.first); });
        const bool closing = WaitUntil([&] { return held->IsClosing(); });
        if (closing) {
            rig.unit->receiver->replaceDevice(1, Hidpp10(0x4E21));
            rig.unit->receiver->replaceDevice(1, Hidpp10(0x4E22));
            // A notification after them (the lock opened), to know they were handled.
            rig.unit->receiver->send(sim::ReceiverModel::lockReport(0x4A, true, 0));
        }
        const bool handled = closing && rig.world.client.WaitFor(DJ_EVENT_WIRELESS_STATUS);
        enumerator.ReleaseDevice(held);
        ASSERT_TRUE(closing);
        ASSERT_TRUE(handled);
    }
    EXPECT_EQ(removal.get(), 1);
    std::vector<uint32_t> atIndex;
    std::vector<uint64_t> handles;
    enumerator.GetAllDeviceHandles(handles);
    for (const uint64_t handle : handles) {
        CDevice* device = enumerator.GetDevice(handle);
        const auto* paired = dynamic_cast<CWirelessDevice*>(device);
        if (paired && paired->GetDeviceIndex() == 1)
            atIndex.push_back(device->GetDeviceInfo().ModelID & 0xFFFF);
        enumerator.ReleaseDevice(device);
    }
    EXPECT_EQ(atIndex, std::vector<uint32_t>{0x4E22u});
    EXPECT_EQ(rig.world.Info(rig.Paired(1)).ModelID & 0xFFFF, 0x4E22u);
}

// A paired device leaves by itself just after the receiver answered a scan
// (the slot empties, the disconnection follows the announcements the answer
// holds): the device goes, and no copy of it stays listed. The receiver sends
// its reports in the order it made them: were the disconnection to pass the
// announcements, the library would make the device again from its
// announcement, without a name (the receiver no longer holds one), and keep it.
TEST(EnumerationThreads, ADeviceLeavingJustAfterTheScansAnswerGoes)
{
    LibraryWorld world;
    sim::ReceiverUnit& unit = world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL, std::nullopt, false);
    const std::shared_ptr<sim::ReceiverModel> model = unit.receiver;
    model->pair(1, Hidpp10(0x4E20));
    model->pair(2, Hidpp10(0x4E21));
    const uint64_t node = unit.plug();
    ASSERT_NE(node, 0u);
    // Once the receiver answered the scan's request for announcements (SET
    // 0x02 [2, 0, 0]), the device at index 2 leaves, on another thread,
    // before the device's thread goes on.
    auto left = std::make_shared<std::atomic<bool>>(false);
    sim::hid::TransportFaults faults;
    faults.afterAnswer = [model, left](const std::vector<uint8_t>& report) {
        const bool announcements =
            report.size() >= 5 && report[1] == 0xFF && report[2] == 0x80 && report[3] == 0x02 && report[4] == 2;
        if (announcements && !left->exchange(true))
            std::thread([model] { model->unpairWithNotification(2); }).join();
    };
    world.backend->setFaults(node, faults);
    ASSERT_EQ(world.Initialize(), DJ_SUCCESS);
    ASSERT_TRUE(left->load());
    // A notification after them all (the lock opened), to know they were handled.
    model->send(sim::ReceiverModel::lockReport(0x4A, true, 0));
    ASSERT_TRUE(world.client.WaitFor(DJ_EVENT_WIRELESS_STATUS));
    const uint64_t receiver = world.HandleOf(0x5B07);
    ASSERT_NE(receiver, 0u);
    EXPECT_FALSE(model->isPaired(2));
    EXPECT_EQ(world.Info(world.Paired(receiver, 1)).ModelID & 0xFFFF, 0x4E20u);
    const uint64_t stale = world.Paired(receiver, 2);
    EXPECT_EQ(stale, 0u) << "still listed, with the name \"" << world.Info(stale).Name << "\"";
}

// A paired device's start and its removal cross (it is announced while its
// receiver is unplugged), both waiting for the callback that another thread
// holds: whichever event gets there first, the client hears the arrival
// before the removal, or neither.
TEST(EnumerationThreads, StartAndRemovalOfADeviceCross)
{
    constexpr uint64_t kHold = 0x7E57;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        PairedRig rig(std::vector<uint8_t>{});
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Lets the held callback go, at the latest on the way out of the round.
        struct Releaser {
            std::promise<void>& promise;
            bool done = false;
            void Now()
            {
                if (!std::exchange(done, true))
                    promise.set_value();
            }
            ~Releaser() { Now(); }
        };
        std::atomic<bool> holding{false};
        rig.world.client.SetHook([&](const Event& e) {
            if (e.parameter == kHold && !holding.exchange(true))
                released.wait();
        });
        auto hold = std::async(std::launch::async, [&] {
            Singleton<CClient>::Instance().Signal(DJ_EVENT_DEVICE_POWER_UP, rig.receiver, kHold);
        });
        Releaser releaser{release};
        ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, Millis(5000)));
        // A device announced now starts: its arrival waits for the callback.
        rig.unit->receiver->pair(3, Hidpp10(0x4E22));
        rig.unit->receiver->announce(3);
        uint64_t third = 0;
        const auto started = [&] {
            third = third != 0 ? third : rig.Paired(3);
            CDevice* device = third != 0 ? rig.world.Enumerator().GetDevice(third) : nullptr;
            const bool running = device != nullptr && device->IsStarted();
            rig.world.Enumerator().ReleaseDevice(device);
            return running;
        };
        ASSERT_TRUE(WaitUntil(started, Millis(5000)));
        // The receiver unplugged: the device's removal waits for the callback too.
        rig.unit->unplug();
        const auto claimed = [&] {
            CDevice* device = rig.world.Enumerator().GetDevice(third);
            rig.world.Enumerator().ReleaseDevice(device);
            return device == nullptr;
        };
        ASSERT_TRUE(WaitUntil(claimed, Millis(5000)));
        releaser.Now();
        hold.get();
        ASSERT_TRUE(WaitUntil([&] { return rig.world.Enumerator().GetDeviceCount() == 0; }, Millis(5000)));
        const auto events = rig.world.client.Events();
        EXPECT_EQ(LifeOrderFaults(events), "");
        EXPECT_EQ(IndexOfEvent(events, DJ_EVENT_DEVICE_ARRIVAL, third) == std::string::npos,
                  IndexOfEvent(events, DJ_EVENT_DEVICE_REMOVAL, third) == std::string::npos);
    }
}

// The receiver unplugged and plugged again 25 times at random moments while
// its devices' links come and go and a client thread reads records and holds
// devices: every handle's events lie between its arrival and its removal.
TEST(EnumerationThreads, EveryHandlesEventsLieBetweenItsArrivalAndRemoval)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    PairedRig rig({1, 2, 3});
    std::atomic<bool> done{false};
    // At most 6 link changes in each of the receiver's cycles: a late thread
    // meets as many as a prompt one.
    std::atomic<int> cycle{0};
    std::thread links([&] {
        std::mt19937 random(seed + 1);
        int changes = 0;
        while (!done) {
            if (changes < 6 * (cycle + 1)) {
                rig.unit->receiver->setLink(1 + random() % 3, random() % 2 == 0);
                ++changes;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
    });
    std::thread client([&] {
        while (!done) {
            std::vector<uint64_t> handles;
            rig.world.Enumerator().GetAllDeviceHandles(handles);
            for (uint64_t handle : handles) {
                _DJ_DEVICEINFO info;
                DJ_GetDeviceInfo(handle, &info);
                CDevice* device = rig.world.Enumerator().GetDevice(handle);
                std::this_thread::yield();
                rig.world.Enumerator().ReleaseDevice(device);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::mt19937 random(seed);
    for (int i = 0; i < 25; ++i, ++cycle) {
        rig.unit->unplug();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        rig.unit->plug();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
    }
    done = true;
    links.join();
    client.join();
    // The last receiver and its devices, announced in full.
    EXPECT_TRUE(WaitUntil([&] { return rig.world.Enumerator().GetDeviceCount() == 4; }, Millis(10000)));
    EXPECT_EQ(LifeOrderFaults(rig.world.client.Events()), "");
}
