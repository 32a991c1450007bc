/*
 * Keeps a map from hardware devices to the IDevice objects made for them, filled by plug and
 * unplug calls from the hardware buses it connects. The buses connect lazily, on the first
 * ArrivalRemoval subscription or devices() call. A device that is itself a bus, such as a
 * receiver, is added as a further bus, with timed retries whose delay doubles. Work for queued
 * subscribers passes through a mutex-guarded run-loop queue: enqueueing signals RunLoopEvent
 * subscribers, and each call_event_from_runloop runs one handler. Configuration items decide which
 * bus types' devices are admitted, and changing one after the buses started reconnects every bus.
 */
#include "DeviceManager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "BusFactory.h"
#include "Device.h"
#include "IDevice.h"
#include "ProductIds.h"
#include "Random.h"
#include "xlog.h"

// Every trace carries the "DeviceManager" tag, the given level and the full signature of the
// calling function.
#define DM_TRACE(level, ...) ::devio::xTrace2a("DeviceManager", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

// Holds the ConfigDisableCccd item outside config_, so it is shared by every manager in the
// process; config_get, config_value and config_set read and write it here.
std::atomic<bool> g_disable_cccd{false};

namespace {
// Label passed with every run-loop signal.
const char* const kRunLoopLabel = "DeviceManager::RunLoopEvent::onRunLoopEvent";

// Accepts items 0 through 8 inclusive; the public config calls check this before config_ is
// indexed.
bool valid_item(ConfigItem item) { return item >= 0 && item <= 8; }

// Receiver product ID, receiver protocol and number of pairing slots.
constexpr DeviceManager::ReceiverRow kReceiverTable[] = {
    {pids::ReceiverP4S6, 4, 6},    {pids::ReceiverP4S2, 4, 2},   {pids::ReceiverP10S2, 10, 2},
    {pids::ReceiverP12S1A, 12, 1}, {pids::ReceiverP12S7, 12, 7}, {pids::ReceiverP12S1B, 12, 1},
    {pids::ReceiverQ620, 13, 1},   {pids::ReceiverP4S1, 4, 1},
};

// Inclusive bounds check; it lets a USB device in this range be admitted when ConfigReceivers is
// on, even if ConfigUsbDevices is off.
bool in_receiver_range(int pid)
{
    return pid >= DeviceManager::kReceiverPidFirst && pid <= DeviceManager::kReceiverPidLast;
}

// Loops run over this snapshot because the calls they make can change the set they walk: onUnplug
// erases from device_list_, and removeBus erases from known_busses_.
template <class Set>
std::vector<typename Set::value_type> copy_of(const Set& set)
{
    return std::vector<typename Set::value_type>(set.begin(), set.end());
}
}  // namespace

// Linear search of kReceiverTable that returns the first row with a matching pid, or nullptr when
// the pid is not listed, which makes makeDevice build a plain Device.
const DeviceManager::ReceiverRow* DeviceManager::receiver_row(int productId)
{
    for (const auto& row : kReceiverTable) {
        if (row.pid == productId)
            return &row;
    }
    return nullptr;
}

// Orders hardware devices by path, so a container using this comparator treats two objects with
// the same path as one key.
bool DeviceManager::devListCompare::operator()(const std::shared_ptr<IHardwareDevice>& a,
                                               const std::shared_ptr<IHardwareDevice>& b) const
{
    return a->path() < b->path();
}

DeviceManager::DeviceManager()
{
    DM_TRACE(2, "-api- %p", static_cast<void*>(this));
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The microsecond count is truncated to unsigned, so only its low bits become the seed.
    const auto seed = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    // One generator for the whole process: a manager made after a reset does
    // not seed it again.
    if (seed_random_once(seed))
        DM_TRACE(2, "using seed %u for random", seed);
}

DeviceManager::~DeviceManager()
{
    DM_TRACE(2, "-api- %p", static_cast<void*>(this));
    // exchange returns the old flag, so a second entry only logs, and the cleanup below runs once.
    if (destroying_.exchange(true)) {
        DM_TRACE(0, "DeviceManager destructor called recursively");
    } else {
        // From here on queued events are dropped, removals are not announced
        // and errors are not reported.
        for (const auto& entry : copy_of(device_list_))
            entry.second->shutdown();
        // Removing each connected bus unplugs its children through onUnplug, which sends no
        // removal events once destroying_ is set.
        for (const auto& bus : copy_of(connected_busses_))
            removeBus(bus);
        connected_busses_.clear();
        DM_TRACE(3, "DeviceManager::~DeviceManager() ... end.");
    }
    // The retry timer is detached and stopped so that no retry fires during teardown.
    if (retry_timer_) {
        Subscriber<ITimer::TimerEvent>::unsubscribe(retry_timer_);
        retry_timer_->stop();
    }
    // Queued calls may hold the last references to objects whose destructors
    // come back to the queue: free them outside the queue mutex.
    std::list<RunloopEventData> events;
    {
        // Only the swap happens under the lock; the handlers are destroyed by events.clear() after
        // it is released.
        std::lock_guard<std::mutex> lock(runloop_mutex_);
        events.swap(runloop_events_);
    }
    events.clear();
}

// ---------------------------------------------------------------------------
// Run-loop queue

void DeviceManager::signal_runloop()
{
    // Each signal stands for one trigger counted in triggers_in_flight_ and goes to every
    // RunLoopEvent subscriber.
    Producer<IDeviceManager::RunLoopEvent>::produce([](IDeviceManager::RunLoopEvent* s) { s->onRunLoopEvent(); },
                                                    kRunLoopLabel);
}

// Queues one call together with the keys of its subscriber and producer set, so
// remove_runloop_events can find it later.
void DeviceManager::enqueue_event_for_runloop(std::function<void()> handler, void* subscriberKey, void* producerSetKey,
                                              std::string label)
{
    // Once the destructor has started, new events are dropped without a trace.
    if (destroying_.load())
        return;
    // Rejecting empty handlers here lets call_event_from_runloop call handler() on every event it
    // takes without checking.
    if (!handler) {
        DM_TRACE(0, "DeviceManager::enqueue_event_for_runloop ignoring an empty handler for %s", label.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(runloop_mutex_);
        runloop_events_.push_back({std::move(handler), subscriberKey, producerSetKey, std::move(label)});
        // The count rises under the same lock as the push, so the queue length and the trigger
        // count change together.
        ++triggers_in_flight_;
    }
    // The signal goes out after the lock is released; a subscriber that calls
    // call_event_from_runloop at once would otherwise block on the non-recursive mutex.
    signal_runloop();
}

// Runs exactly one event per call, oldest first. With three events and one trigger: call 1 runs A
// and signals again, call 2 runs B and signals again, call 3 runs C and finds none left.
void DeviceManager::call_event_from_runloop()
{
    std::list<RunloopEventData> taken;
    std::list<RunningEvent>::iterator running;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(runloop_mutex_);
        // Guards against underflow when a call arrives without a counted trigger.
        if (triggers_in_flight_ > 0)
            --triggers_in_flight_;
        DM_TRACE(4, "DeviceManager::call_event_from_runloop now %u triggers are in-flight", triggers_in_flight_);
        // The trigger is used up with nothing to run, for example when remove_runloop_events
        // discarded the event first.
        if (runloop_events_.empty())
            return;
        // splice moves the front node into the local list without copying the handler.
        taken.splice(taken.end(), runloop_events_, runloop_events_.begin());
        // The record keeps the thread id, so remove_runloop_events can wait for this call without
        // waiting on itself.
        running = running_events_.insert(
            running_events_.end(), {taken.front().subscriber, taken.front().producerSet, std::this_thread::get_id()});
        if (!runloop_events_.empty()) {
            ++triggers_in_flight_;
            more = true;
        }
    }
    // Whatever way the call ends, it is freed (outside the mutex: it may hold
    // the last reference to an object that comes back to the queue) and its
    // running record goes, waking a removal that waits for it.
    struct Finish {
        DeviceManager& manager;
        std::list<RunloopEventData>& taken;
        std::list<RunningEvent>::iterator running;
        // The handler is freed first, then its record is erased, and only then are waiters woken;
        // a waiter woken earlier could still see the record.
        ~Finish()
        {
            taken.clear();
            {
                std::lock_guard<std::mutex> lock(manager.runloop_mutex_);
                manager.running_events_.erase(running);
            }
            manager.running_done_.notify_all();
        }
    } finish{*this, taken, running};
    // The next event is signalled before this handler runs, so another thread can take it
    // meanwhile, and a throwing handler does not strand the rest of the queue.
    if (more)
        signal_runloop();
    // Runs without the mutex, so the handler may enqueue or remove events.
    taken.front().handler();
}

// A null key matches anything. With subscriberKey S and a null producerSetKey, all of S's events
// from every producer set are discarded; with both keys null the whole queue goes.
void DeviceManager::remove_runloop_events(void* subscriberKey, void* producerSetKey)
{
    DM_TRACE(2, "DeviceManager::remove_runloop_events");
    // Discarded calls are freed after the mutex is released (see the destructor).
    std::list<RunloopEventData> discarded;
    {
        std::unique_lock<std::mutex> lock(runloop_mutex_);
        if (subscriberKey || producerSetKey) {
            for (auto it = runloop_events_.begin(); it != runloop_events_.end();) {
                // The successor is saved before the splice, because afterwards it points into
                // discarded.
                auto next = std::next(it);
                if ((!subscriberKey || it->subscriber == subscriberKey) &&
                    (!producerSetKey || it->producerSet == producerSetKey)) {
                    DM_TRACE(2, "DeviceManager::remove_runloop_events discarding %s", it->label.c_str());
                    discarded.splice(discarded.end(), runloop_events_, it);
                }
                it = next;
            }
        } else {
            DM_TRACE(2, "DeviceManager::remove_runloop_events discarding all: %zu events", runloop_events_.size());
            for (const auto& event : runloop_events_)
                DM_TRACE(2, "DeviceManager::remove_runloop_events discarding all: %s", event.label.c_str());
            discarded.swap(runloop_events_);
        }
        // An event of this subscriber already taken off the queue may be
        // running on another thread: wait until it has finished, so that the
        // subscriber can go. On the thread that runs it (a handler removing
        // its own events) there is nothing to wait for.
        if (subscriberKey) {
            // The wait happens only when a subscriber key is given; a call with only a producer
            // set key, or with none, returns without waiting.
            const auto self = std::this_thread::get_id();
            // wait releases runloop_mutex_ while blocked, and Finish's notify_all re-checks the
            // predicate after each event completes.
            running_done_.wait(lock, [&] {
                return std::none_of(running_events_.begin(), running_events_.end(), [&](const RunningEvent& r) {
                    return r.thread != self && r.subscriber == subscriberKey &&
                           (!producerSetKey || r.producerSet == producerSetKey);
                });
            });
        }
    }
}

// Counts events still queued, not ones already taken and running.
std::size_t DeviceManager::runloop_events_pending()
{
    std::lock_guard<std::mutex> lock(runloop_mutex_);
    return runloop_events_.size();
}

bool DeviceManager::manual_subscribe(IDeviceManager::RunLoopEvent* subscriber, Delivery delivery)
{
    // RunLoopEvent is what drives the queue, so queued delivery of it is refused with
    // ErrInvalidArgument.
    if (delivery == DeliveryQueued) {
        DM_TRACE(0, "-api- IDeviceManager::RunLoopEvent cannot be delivered through the run loop itself");
        setError(ErrInvalidArgument);
        return false;
    }
    return Producer<IDeviceManager::RunLoopEvent>::manual_subscribe(subscriber, delivery);
}

// Events queued before any subscriber existed had signals nobody received. Three waiting events
// add three triggers and send three signals.
void DeviceManager::on_subscription_added(IDeviceManager::RunLoopEvent*, Delivery delivery)
{
    DM_TRACE(2, "-api- IDeviceManager::RunLoopEvent, delivery=%d", static_cast<int>(delivery));
    std::size_t waiting;
    {
        std::lock_guard<std::mutex> lock(runloop_mutex_);
        waiting = runloop_events_.size();
        triggers_in_flight_ += static_cast<std::uint32_t>(waiting);
    }
    if (waiting == 0)
        return;
    DM_TRACE(1, "Subscribed to run loop after %zu events are already in the queue... delivering events now", waiting);
    for (std::size_t i = 0; i < waiting; ++i)
        signal_runloop();
    DM_TRACE(1, "All pre-existing events have been delivered");
}

// ---------------------------------------------------------------------------
// Software ID, active state, errors, configuration

std::uint32_t DeviceManager::swid()
{
    // The ID is chosen on first use, from 10 to 14 (10 + random % 5).
    std::uint32_t id = swid_.load();
    if (id == 0) {
        const std::uint32_t chosen = 10 + static_cast<std::uint32_t>(random_number() % 5);
        // If another thread stored an ID first, the compare fails and the reload returns the
        // winner's value, so all callers see one ID.
        swid_.compare_exchange_strong(id, chosen);
        id = swid_.load();
    }
    return id;
}

// Only the low 4 bits are kept, so 0x1B is stored as 0x0B; storing 0 makes the next getter pick a
// random ID again.
void DeviceManager::swid(std::uint32_t value) { swid_.store(value & 0x0F); }

bool DeviceManager::is_active() { return active_.load(); }

void DeviceManager::set_active(bool active)
{
    DM_TRACE(2, "-api- %d", active ? 1 : 0);
    // The manager follows its own state through a queued subscription, made
    // by the first call on this manager (a manager made after a reset makes
    // its own). Only the first call tries: a failure is reported once.
    if (!active_self_subscribe_tried_) {
        active_self_subscribe_tried_ = true;
        std::shared_ptr<IDeviceManager> self = weak_from_this().lock();
        if (!Subscriber<IDeviceManager::ActiveChanged>::subscribe(self, DeliveryQueued, std::string()))
            report_unreported_error("DeviceManager::set_active subscribe(IDeviceManager::ActiveChanged)");
    }
    // exchange returns the previous state.
    const bool was = active_.exchange(active);
    // Only a repeated false is skipped. A repeated true still produces ActiveChanged, and each one
    // makes onActiveChanged re-enumerate the buses.
    if (was == active && !active)
        return;
    Producer<IDeviceManager::ActiveChanged>::produce(
        [active](IDeviceManager::ActiveChanged* s) { s->onActiveChanged(active); },
        "DeviceManager::ActiveChanged::onActiveChanged");
}

// Publishes the current error to UnreportedError subscribers; nothing is sent when the code is 0
// or the manager is being destroyed.
void DeviceManager::report_unreported_error(const char* where)
{
    const ErrorCode code = errcode;
    if (code == 0 || destroying_.load())
        return;
    const char* text = errcode_str;
    const std::uint64_t sys = errcode_sys;
    DM_TRACE(1, "-api- Reporting unreported error: %s, err=%u, str=%s, sys=0x%llx", where ? where : "",
             static_cast<unsigned>(code), text ? text : "(null)", static_cast<unsigned long long>(sys));
    // Copied into a string because queued subscribers run after this call has returned.
    const std::string place = where ? where : "";
    Producer<IDeviceManager::UnreportedError>::produce(
        [place, code, text, sys](IDeviceManager::UnreportedError* s) {
            s->onUnreportedError(place.c_str(), code, text, static_cast<unsigned long>(sys));
        },
        "DeviceManager::UnreportedError::onUnreportedError");
}

// Adds a trailing separator unless one is there, so "data" becomes "data/" and "data\\" stays as
// it is; an empty folder stays empty. The new folder goes to every Device and to every known bus;
// other IDevice types are skipped.
void DeviceManager::persistent_data_directory(std::string folder)
{
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\')
        folder += "/";
    DM_TRACE(2, "-api- persistent_data_directory %s", folder.c_str());
    persistent_data_directory_ = std::move(folder);
    for (const auto& entry : copy_of(device_list_)) {
        if (auto device = std::dynamic_pointer_cast<Device>(entry.second))
            device->persistent_data_directory(persistent_data_directory_);
    }
    for (const auto& bus : copy_of(known_busses_))
        bus->persistent_data_directory(persistent_data_directory_);
}

// Defaults are true only for ConfigBleMonitor and ConfigReceiverWorkaround. A null out just
// validates the item.
bool DeviceManager::config_default(ConfigItem item, bool* out)
{
    DM_TRACE(2, "DeviceManager::config_default %d", static_cast<int>(item));
    if (!valid_item(item)) {
        DM_TRACE(2, "DeviceManager::config_default exit, invalid config item %d", static_cast<int>(item));
        setError(ErrInvalidConfigItem);
        return false;
    }
    if (out)
        *out = item == ConfigBleMonitor || item == ConfigReceiverWorkaround;
    return true;
}

// With a null out pointer the call only validates the item.
bool DeviceManager::config_get(ConfigItem item, bool* out)
{
    DM_TRACE(2, "DeviceManager::config_get %d", static_cast<int>(item));
    if (!valid_item(item)) {
        DM_TRACE(2, "DeviceManager::config_get exit, invalid config item %d", static_cast<int>(item));
        setError(ErrInvalidConfigItem);
        return false;
    }
    if (out)
        *out = item == ConfigDisableCccd ? g_disable_cccd.load() : config_[item];
    return true;
}

// Performs no range check, so callers pass only items already accepted by valid_item.
bool DeviceManager::config_value(ConfigItem item) const
{
    return item == ConfigDisableCccd ? g_disable_cccd.load() : config_[item];
}

bool DeviceManager::config_set(ConfigItem item, bool value)
{
    DM_TRACE(2, "-api- %d = %d", static_cast<int>(item), value ? 1 : 0);
    if (!valid_item(item)) {
        DM_TRACE(2, "DeviceManager::config_set exit, invalid config item %d = %d", static_cast<int>(item),
                 value ? 1 : 0);
        setError(ErrInvalidConfigItem);
        return false;
    }
    // An unchanged value returns true without restarting any bus.
    if (config_value(item) == value) {
        DM_TRACE(2, "DeviceManager::config_set exit, %d = %d", static_cast<int>(item), value ? 1 : 0);
        return true;
    }
    if (item == ConfigDisableCccd)
        g_disable_cccd.store(value);
    else
        config_[item] = value;
    // Before the buses start, the value is only stored; it takes effect when they connect.
    if (!busses_started_) {
        DM_TRACE(2, "DeviceManager::config_set exit, %d = %d", static_cast<int>(item), value ? 1 : 0);
        return true;
    }
    // Restart the buses so that every device is admitted again under the new
    // setting: removals first, then arrivals.
    DM_TRACE(2, "DeviceManager::config_set removing busses");
    disconnectHardwareBusses();
    DM_TRACE(2, "DeviceManager::config_set creating busses");
    if (!connectToHardwareBusses()) {
        // The value stays; the next subscription or devices() tries again.
        busses_started_ = 0;
        DM_TRACE(0, "DeviceManager::config_set exit (false, reconnecting failed, err=%u), %d = %d",
                 static_cast<unsigned>(errcode), static_cast<int>(item), value ? 1 : 0);
        return false;
    }
    DM_TRACE(2, "DeviceManager::config_set exit, %d = %d", static_cast<int>(item), value ? 1 : 0);
    return true;
}

// ---------------------------------------------------------------------------
// Buses

bool DeviceManager::on_subscribe(IDeviceManager::ArrivalRemoval*)
{
    DM_TRACE(2, "-api- ArrivalRemoval");
    // The subscription's result is whether the buses could be started.
    return lazyInitializeHardwareBusses();
}

// Replaces any earlier timer, unsubscribing first so its events stop. On failure retry_timer_ is
// left empty.
bool DeviceManager::make_retry_timer()
{
    if (retry_timer_) {
        Subscriber<ITimer::TimerEvent>::unsubscribe(retry_timer_);
        retry_timer_->stop();
    }
    // onTimerEvent ignores every timer ID other than kRetryTimerId.
    retry_timer_ = makeTimer(kRetryTimerId);
    if (retry_timer_ && Subscriber<ITimer::TimerEvent>::subscribe(retry_timer_, DeliveryQueued, std::string()))
        return true;
    retry_timer_.reset();
    return false;
}

// Makes the timer on demand. If that fails, the retry is dropped after a log line.
void DeviceManager::start_retry_timer(int ms)
{
    if (!retry_timer_ && !make_retry_timer()) {
        DM_TRACE(0, "DeviceManager cannot subscribe to the retry timer, err=%u", static_cast<unsigned>(errcode));
        return;
    }
    retry_timer_->start(ms);
}

// busses_started_ is set only after success, so a failed attempt is tried again on the next call.
bool DeviceManager::lazyInitializeHardwareBusses()
{
    if (busses_started_)
        return true;
    // A new timer: a retry scheduled on an earlier one would never come.
    retry_counter_ = 0;
    retry_waiting_.clear();
    if (!make_retry_timer()) {
        DM_TRACE(3, "DeviceManager::lazyInit failed at subscribe");
        return false;
    }
    DM_TRACE(3, "DeviceManager::lazyInit connecting to hardware busses");
    if (!connectToHardwareBusses()) {
        DM_TRACE(3, "DeviceManager::lazyInit failed at connect");
        return false;
    }
    DM_TRACE(3, "DeviceManager::lazyInit complete");
    busses_started_ = 1;
    return true;
}

// The platform bus may be wrapped by a combiner when it reports pieces, then by a pairing filter
// when it hides pairing, so the pairing filter is outermost. The main bus and each non-null
// secondary bus are then added. Having no platform bus counts as success with nothing connected.
bool DeviceManager::connectToHardwareBusses()
{
    DM_TRACE(2, "connectToHardwareBusses enter");
    std::shared_ptr<IDeviceManager> self = weak_from_this().lock();
    // Buses and filters receive the manager as a shared pointer, so the manager must be owned by
    // one.
    if (!self) {
        DM_TRACE(0, "connectToHardwareBusses exit, false (the manager is not shared-owned)");
        setError(ErrGeneric);
        return false;
    }
    std::shared_ptr<IHardwareBus> bus = makePlatformBus(self);
    if (!bus) {
        DM_TRACE(2, "connectToHardwareBusses exit, true (no platform bus)");
        return true;
    }
    if (bus->reports_pieces()) {
        DM_TRACE(2, "inserting combiner filter");
        if (auto filter = makeCombinerBus(self, bus))
            bus = filter;
        else
            DM_TRACE(1, "no combiner filter available, using the bus unwrapped");
    }
    if (!bus->hides_pairing().empty()) {
        DM_TRACE(2, "inserting pairing filter");
        if (auto filter = makePairingBus(self, bus))
            bus = filter;
        else
            DM_TRACE(1, "no pairing filter available, using the bus unwrapped");
    }

    // A failure takes back what this attempt added, so that the next attempt
    // does not find the main bus connected already.
    std::vector<std::shared_ptr<IHardwareBus>> added;
    // The failed bus is unsubscribed too, because addBus may have subscribed before its
    // enumeration failed. Buses this attempt already added are removed along with their devices.
    auto fail = [&](const std::shared_ptr<IHardwareBus>& failed) {
        const ErrorSaver keep;
        Subscriber<IHardwareBus::PlugUnplug>::unsubscribe(failed);
        for (const auto& b : added) {
            removeBus(b);
            connected_busses_.erase(b);
        }
        DM_TRACE(2, "connectToHardwareBusses exit, false");
        return false;
    };
    if (!addBus(bus))
        return fail(bus);
    connected_busses_.insert(bus);
    added.push_back(bus);
    // Secondary buses come from the outermost wrapper.
    for (const auto& secondary : bus->secondary_busses()) {
        if (!secondary)
            continue;
        DM_TRACE(2, "DeviceManager adding a secondary bus");
        if (!addBus(secondary))
            return fail(secondary);
        connected_busses_.insert(secondary);
        added.push_back(secondary);
    }
    DM_TRACE(2, "connectToHardwareBusses exit, true");
    return true;
}

void DeviceManager::disconnectHardwareBusses()
{
    for (const auto& bus : copy_of(connected_busses_))
        removeBus(bus);
    connected_busses_.clear();
}

// Subscribing before enumerating means a device plugged in between arrives as an event; if it is
// also enumerated, onPlug ignores the duplicate.
bool DeviceManager::addBus(std::shared_ptr<IHardwareBus> bus)
{
    DM_TRACE(2, "DeviceManager::addBus enter");
    if (!Subscriber<IHardwareBus::PlugUnplug>::subscribe(bus, DeliveryQueued, std::string())) {
        DM_TRACE(0, "DeviceManager::addBus exit (false, failed to subscribe to PlugUnplug, err=%u)",
                 static_cast<unsigned>(errcode));
        return false;
    }
    // Only an error the bus itself sets counts as a failed enumeration.
    clearError();
    const std::vector<std::shared_ptr<IHardwareDevice>> present = bus->devices();
    // An empty list with an error set is a failure; a non-empty list is accepted even when an
    // error is set.
    if (present.empty() && errcode != 0) {
        DM_TRACE(0, "DeviceManager::addBus failed to enumerate devices!");
        DM_TRACE(2, "addBus exit (false, error enumerating devices)");
        return false;
    }
    DM_TRACE(3, "DeviceManager::addBus saving bus");
    // The bus is recorded before its devices are plugged, and onPlug may call addBus again for a
    // receiver among them.
    known_busses_.insert(bus);
    for (const auto& hardwareDevice : present) {
        DM_TRACE(3, "DeviceManager::addBus calling onPlug(hwdev)");
        onPlug(hardwareDevice);
    }
    bus->persistent_data_directory(persistent_data_directory_);
    DM_TRACE(3, "DeviceManager::addBus exit (true, success)");
    return true;
}

// Children are collected first because onUnplug erases them from device_list_. A child that is
// itself a receiver removes its own bus recursively.
void DeviceManager::removeBus(std::shared_ptr<IHardwareBus> bus)
{
    DM_TRACE(3, "DeviceManager::removeBus enter");
    std::vector<std::shared_ptr<IHardwareDevice>> children;
    for (const auto& entry : device_list_) {
        if (entry.first->bus().lock() == bus)
            children.push_back(entry.first);
    }
    for (const auto& child : children) {
        DM_TRACE(3, "DeviceManager::removeBus unplugging a child");
        onUnplug(child);
    }
    known_busses_.erase(bus);
    // A removed bus also leaves the retry set, so the timer will not add it back.
    retry_waiting_.erase(bus);
    // Plug and unplug events the bus queued and that have not run yet go with
    // it: a late unplug must not remove a device of a later bus with the same path.
    Subscriber<IHardwareBus::PlugUnplug>::unsubscribe(bus);
    DM_TRACE(3, "DeviceManager::removeBus exit");
}

std::shared_ptr<IHardwareBus> DeviceManager::bus_side(const std::shared_ptr<IDevice>& device)
{
    // A device that also implements IHardwareBus, such as a receiver, is returned as a bus; any
    // other device gives null.
    return std::dynamic_pointer_cast<IHardwareBus>(device);
}

bool DeviceManager::device_should_be_detected(std::shared_ptr<IHardwareDevice> hardwareDevice)
{
    // A USB device is admitted when ConfigUsbDevices is on, or when its pid is in the receiver
    // range and ConfigReceivers is on. So a receiver pid with only Receivers on gives true, and an
    // ordinary USB pid gives false. Unlisted bus types are always admitted.
    switch (hardwareDevice->bus_type()) {
        case BusTypeUsb:
            return (in_receiver_range(hardwareDevice->pid()) && config_[ConfigReceivers]) || config_[ConfigUsbDevices];
        case BusTypeReceiver:
            return config_[ConfigReceivers];
        case BusTypeBluetooth:
            return config_[ConfigBluetoothActive];
        case BusTypeBle:
            return config_[ConfigBleActive];
        default:
            return true;
    }
}

void DeviceManager::onPlug(std::shared_ptr<IHardwareDevice> hardwareDevice)
{
    if (!hardwareDevice)
        return;
    const int pid = hardwareDevice->pid();
    DM_TRACE(3, "DeviceManager::onPlug(pid=0x%x) begin...", pid);
    // A device that cannot be opened is never recorded or announced.
    if (!hardwareDevice->open()) {
        DM_TRACE(2, "DeviceManager::onPlug ignoring device it could not open");
        DM_TRACE(3, "DeviceManager::onPlug(pid=0x%x) end...", pid);
        return;
    }
    if (!device_should_be_detected(hardwareDevice)) {
        DM_TRACE(2, "DeviceManager::onPlug ignoring suppressed device");
        return;
    }
    // Duplicates are judged by the comparator key, the path.
    if (device_list_.count(hardwareDevice)) {
        DM_TRACE(3, "  -- there is already a device (existing count = %d) for hwdev: %p", 1,
                 static_cast<void*>(hardwareDevice.get()));
        dumpDevices();
        DM_TRACE(3, "DeviceManager::onPlug(pid=0x%x) ...end", pid);
        return;
    }
    std::shared_ptr<IDevice> device = makeDevice(hardwareDevice, BusTypeUsb, pid);
    if (!device) {
        DM_TRACE(0, "DeviceManager::onPlug(pid=0x%x) could not make a device, err=%u", pid,
                 static_cast<unsigned>(errcode));
        return;
    }
    DM_TRACE(3, "   -- adding device pid=0x%x to deviceList", pid);
    device_list_[hardwareDevice] = device;
    DM_TRACE(3, "   -- deviceList[%p] = %p", static_cast<void*>(hardwareDevice.get()),
             static_cast<void*>(device.get()));
    dumpDevices();
    DM_TRACE(2, "-api- pid=0x%x producing onDeviceArrival", pid);
    // Arrival is produced before the receiver's bus is added, so a receiver's arrival comes ahead
    // of its children's arrivals.
    Producer<IDeviceManager::ArrivalRemoval>::produce(
        [device](IDeviceManager::ArrivalRemoval* s) { s->onDeviceArrival(device); },
        "DeviceManager::ArrivalRemoval::onDeviceArrival");

    if (auto bus = bus_side(device)) {
        DM_TRACE(2, "DeviceManager::onPlug devices is a receiver, so adding receiver bus");
        if (!addBus(bus)) {
            DM_TRACE(2, "DeviceManager::onPlug addBus of receiver failed, will retry");
            retry_waiting_.insert(bus);
            // The timer starts only when no retry round is running; otherwise the bus joins the
            // current schedule.
            if (retry_counter_ == 0) {
                retry_counter_ = 1;
                start_retry_timer(retry_first_ms_);
            }
        }
    }
    DM_TRACE(3, "DeviceManager::onPlug(pid=0x%x) ...end", pid);
}

void DeviceManager::onUnplug(std::shared_ptr<IHardwareDevice> hardwareDevice)
{
    if (!hardwareDevice)
        return;
    const int pid = hardwareDevice->pid();
    DM_TRACE(3, "DeviceManager::onUnplug(pid=0x%x) begin...", pid);
    // An unknown device, including one suppressed in onPlug, is ignored.
    auto it = device_list_.find(hardwareDevice);
    if (it == device_list_.end()) {
        DM_TRACE(3, "DeviceManager::onUnplug(pid=0x%x) ...end", pid);
        return;
    }
    // A copy is kept so the removal event still owns the device after the map entry is erased.
    const std::shared_ptr<IDevice> device = it->second;
    if (auto bus = bus_side(device)) {
        DM_TRACE(3, "DeviceManager::onUnplug receiver removing bus");
        // The receiver's bus goes first, so its children's removals are produced before its own.
        removeBus(bus);
    }
    device->uninitDevice();
    if (!destroying_.load()) {
        DM_TRACE(2, "-api- pid=0x%x producing onDeviceRemoval", pid);
        Producer<IDeviceManager::ArrivalRemoval>::produce(
            [device](IDeviceManager::ArrivalRemoval* s) { s->onDeviceRemoval(device); },
            "DeviceManager::ArrivalRemoval::onDeviceRemoval");
    }
    DM_TRACE(3, "   -- removing device pid=0x%x from deviceList", pid);
    device_list_.erase(hardwareDevice);
    dumpDevices();
    DM_TRACE(3, "DeviceManager::onUnplug(pid=0x%x) ...end", pid);
}

void DeviceManager::onPowerChange(bool standBy)
{
    DM_TRACE(2, "DeviceManager::onPowerChange(standBy=%d)", standBy ? 1 : 0);
    // Only waking from standby does anything.
    if (standBy)
        return;
    // Receivers list their paired devices again; every device checks that its
    // configuration survived the sleep.
    for (const auto& bus : copy_of(known_busses_)) {
        // Only buses that are also devices, that is receivers, are enumerated again; the returned
        // list is not needed.
        if (dynamic_cast<IDevice*>(bus.get()))
            (void)bus->devices();
    }
    for (const auto& entry : copy_of(device_list_))
        entry.second->confirm_configuration();
}

// Reached through the queued self-subscription made in set_active; each activation re-enumerates
// every known bus.
void DeviceManager::onActiveChanged(bool active)
{
    DM_TRACE(3, "DeviceManager::onActiveChanged(active = %d)", active ? 1 : 0);
    if (!active)
        return;
    for (const auto& bus : copy_of(known_busses_))
        (void)bus->devices();
}

// The delay before a retry is firstMs shifted left by the round counter. With firstMs 500 and
// maxRounds 3, attempts come 500, 2000 and 4000 ms apart, and the third failure gives up.
void DeviceManager::set_retry_schedule(int firstMs, std::uint32_t maxRounds)
{
    retry_first_ms_ = firstMs;
    retry_max_rounds_ = maxRounds;
}

void DeviceManager::onTimerEvent(int timerId)
{
    if (timerId != kRetryTimerId)
        return;
    DM_TRACE(2, "DeviceManager::onTimerEvent(addbusRetryTimerId)");
    const auto waiting = copy_of(retry_waiting_);
    // All waiting buses were removed in the meantime, so the round ends.
    if (waiting.empty()) {
        retry_counter_ = 0;
        return;
    }
    unsigned failures = 0;
    for (const auto& bus : waiting) {
        DM_TRACE(2, "DeviceManager::onTimerEvent(addbusRetryTimerId) attempting addbus");
        if (addBus(bus)) {
            DM_TRACE(2, "DeviceManager::onTimerEvent(addbusRetryTimerId) addbus successful");
            retry_waiting_.erase(bus);
        } else {
            DM_TRACE(2, "DeviceManager::onTimerEvent(addbusRetryTimerId) addBus returned error %u",
                     static_cast<unsigned>(errcode));
            ++failures;
        }
    }
    // Every waiting bus was added, so the round is over.
    if (failures == 0) {
        retry_counter_ = 0;
        return;
    }
    DM_TRACE(2, "DeviceManager::onTimerEvent(addbusRetryTimerId) retry %u failed", retry_counter_);
    ++retry_counter_;
    // After too many rounds the error is set and reported, the counter is reset and the waiting
    // set is emptied, so a later receiver failure starts a new round.
    if (retry_counter_ > retry_max_rounds_) {
        setError(ErrAmbrelEnumeration, 0, "Ambrel device enumeration failed after max retry attempts");
        report_unreported_error("AmbrelBus");
        retry_counter_ = 0;
        retry_waiting_.clear();
        report_unreported_error("DeviceManager::addBus retry failed all attempts");
        return;
    }
    DM_TRACE(2, "DeviceManager::onTimerEvent(addbusRetryTimerId) starting retry timer");
    // The counter has already been incremented, so the first re-arm after onPlug's first delay
    // uses firstMs << 2.
    start_retry_timer(retry_first_ms_ << retry_counter_);
}

// ---------------------------------------------------------------------------
// Devices

void DeviceManager::dumpDevices()
{
    // Trace output only, at level 3.
    DM_TRACE(3, "---- DeviceManager::dumpDevices() begin... ----");
    for (const auto& entry : device_list_)
        DM_TRACE(3, "  -- device with pid: 0x%x", entry.second->pid());
    DM_TRACE(3, "---- DeviceManager::dumpDevices() ...end ----");
}

// Starts the buses if needed and refreshes each connected bus; receiver buses added through onPlug
// are known but not connected, so they are not refreshed here. Returns a snapshot of the map.
std::vector<std::shared_ptr<IDevice>> DeviceManager::devices()
{
    DM_TRACE(2, "-api- enter");
    std::vector<std::shared_ptr<IDevice>> result;
    if (!lazyInitializeHardwareBusses()) {
        DM_TRACE(2, "DeviceManager::devices() exit (false, lazyInit failed)");
        return result;
    }
    for (const auto& bus : copy_of(connected_busses_))
        bus->refresh();
    result.reserve(device_list_.size());
    for (const auto& entry : device_list_)
        result.push_back(entry.second);
    // An empty list with no error set means there are no devices; a failed lazy start returns
    // empty with its error kept.
    if (result.empty())
        clearError();
    DM_TRACE(2, "-api- exit, returned %zu devices", result.size());
    return result;
}

std::vector<std::shared_ptr<IDevice>> DeviceManager::devices_on_bus(std::shared_ptr<IDevice> device)
{
    std::vector<std::shared_ptr<IDevice>> result;
    // Only a device that is itself a bus has children; its children are the map entries whose weak
    // bus pointer locks to it.
    const std::shared_ptr<IHardwareBus> bus = bus_side(device);
    if (!bus)
        return result;
    for (const auto& entry : device_list_) {
        if (entry.first->bus().lock() == bus)
            result.push_back(entry.second);
    }
    return result;
}

// A receiver bus is tried only when ConfigReceivers is on, the bus type is USB and the pid has a
// table row; that row supplies the protocol and slot count. If no receiver bus is made, a plain
// Device is built instead. The result of initDevice is not checked on either path.
std::shared_ptr<IDevice> DeviceManager::makeDevice(std::shared_ptr<IHardwareDevice> hardwareDevice, BusType busType,
                                                   int productId)
{
    DM_TRACE(2, "DeviceManager::makeDevice enter");
    const std::shared_ptr<IDeviceManager> self = weak_from_this().lock();
    if (!hardwareDevice || !self) {
        DM_TRACE(0, "DeviceManager::makeDevice exit, no hardware device or the manager is not shared-owned");
        setError(ErrGeneric);
        return nullptr;
    }
    const ReceiverRow* row = config_[ConfigReceivers] && busType == BusTypeUsb ? receiver_row(productId) : nullptr;
    if (row) {
        DM_TRACE(2, "DeviceManager::makeDevice making a ambrel bus");
        if (std::shared_ptr<IDevice> receiver = makeReceiverBus(self, hardwareDevice, row->protocol, row->slots)) {
            DM_TRACE(2, "DeviceManager::makeDevice initializing ambrel bus");
            (void)receiver->initDevice(self);
            DM_TRACE(2, "DeviceManager::makeDevice exit, made bus");
            return receiver;
        }
        DM_TRACE(1, "DeviceManager::makeDevice no receiver bus available, making a plain device");
    }
    DM_TRACE(2, "DeviceManager::makeDevice making a device");
    std::shared_ptr<Device> device = Device::CreateDevice(self, hardwareDevice);
    DM_TRACE(2, "DeviceManager::makeDevice initializing a device");
    (void)device->initDevice(self);
    // A receiver bus gets the folder when addBus runs; a plain device gets it here.
    device->persistent_data_directory(persistent_data_directory_);
    DM_TRACE(2, "DeviceManager::makeDevice exit, made device");
    return device;
}

}  // namespace devio
