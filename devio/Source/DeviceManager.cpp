/*
 * Holds the process's device-manager state: a mutex-guarded queue of event calls that RunLoopEvent
 * subscribers drain one at a time, the lazily chosen software ID, the active flag, nine boolean
 * configuration items and the report of unreported errors. enqueue_event_for_runloop stores a call
 * and signals subscribers, and call_event_from_runloop runs one call per signal.
 * remove_runloop_events and the destructor discard queued calls and free them outside the mutex.
 * Device listing and bus connection return nothing here.
 */
#include "DeviceManager.h"

#include <chrono>
#include <cstdlib>

#include "xlog.h"

// Every trace from this file carries the tag "DeviceManager" and the calling function's full
// signature.
#define DM_TRACE(level, ...) ::devio::xTrace2a("DeviceManager", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

// Defined here and shared by the whole process, so a ConfigDisableCccd change made through any
// manager shows in config_get of every other.
std::atomic<bool> g_disable_cccd{false};

namespace {
const char* const kRunLoopLabel = "DeviceManager::RunLoopEvent::onRunLoopEvent";

// Nine items, 0 to 8, matching the nine slots of config_.
bool valid_item(ConfigItem item) { return item >= 0 && item <= 8; }
}  // namespace

DeviceManager::DeviceManager()
{
    DM_TRACE(2, "-api- %p", static_cast<void*>(this));
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast to unsigned keeps only the low bits of the microsecond count, which is enough for a
    // seed; std::rand is used later by swid() to pick an ID.
    const auto seed = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    DM_TRACE(2, "using seed %u for random", seed);
    std::srand(seed);
}

DeviceManager::~DeviceManager()
{
    DM_TRACE(2, "-api- %p", static_cast<void*>(this));
    // Set first, so that enqueue_event_for_runloop drops new calls and report_unreported_error
    // stays silent while the queue is emptied.
    destroying_.store(true);
    // Queued calls may hold the last references to objects whose destructors
    // come back to the queue: free them outside the queue mutex.
    std::list<RunloopEventData> events;
    {
        std::lock_guard<std::mutex> lock(runloop_mutex_);
        events.swap(runloop_events_);
    }
    events.clear();
}

// ---------------------------------------------------------------------------
// Run-loop queue

void DeviceManager::signal_runloop()
{
    // Each signal stands for one call_event_from_runloop, and triggers_in_flight_ counts the
    // signals sent against the calls they should drain.
    Producer<IDeviceManager::RunLoopEvent>::produce([](IDeviceManager::RunLoopEvent* s) { s->onRunLoopEvent(); },
                                                    kRunLoopLabel);
}

void DeviceManager::enqueue_event_for_runloop(std::function<void()> handler, void* subscriberKey,
                                              void* producerSetKey, std::string label)
{
    // Once destruction has begun, new calls are dropped without setting an error.
    if (destroying_.load())
        return;
    // Invoking an empty std::function would throw std::bad_function_call on the run loop, so it is
    // refused here.
    if (!handler) {
        DM_TRACE(0, "DeviceManager::enqueue_event_for_runloop ignoring an empty handler for %s", label.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(runloop_mutex_);
        runloop_events_.push_back({std::move(handler), subscriberKey, producerSetKey, std::move(label)});
        ++triggers_in_flight_;
    }
    // Signalled after the lock is released: a subscriber that calls call_event_from_runloop at
    // once would otherwise lock the non-recursive runloop_mutex_ twice on one thread.
    signal_runloop();
}

void DeviceManager::call_event_from_runloop()
{
    std::function<void()> handler;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(runloop_mutex_);
        // Floored at zero, so a call made without a counted signal cannot wrap the unsigned count.
        if (triggers_in_flight_ > 0)
            --triggers_in_flight_;
        DM_TRACE(4, "DeviceManager::call_event_from_runloop now %u triggers are in-flight", triggers_in_flight_);
        // A signal can find the queue empty, for instance after remove_runloop_events discarded
        // its call, and then does nothing.
        if (runloop_events_.empty())
            return;
        handler = std::move(runloop_events_.front().handler);
        runloop_events_.pop_front();
        // With three calls queued and one signal, the first run signals again for the second,
        // which signals for the third, and the chain stops when the queue is empty.
        if (!runloop_events_.empty()) {
            ++triggers_in_flight_;
            more = true;
        }
    }
    if (more)
        signal_runloop();
    // Run outside the lock, so the handler may enqueue or remove calls itself.
    handler();
}

void DeviceManager::remove_runloop_events(void* subscriberKey, void* producerSetKey)
{
    DM_TRACE(2, "DeviceManager::remove_runloop_events");
    // Discarded calls are freed after the mutex is released (see the destructor).
    std::list<RunloopEventData> discarded;
    {
        std::lock_guard<std::mutex> lock(runloop_mutex_);
        // A null key matches anything: (S, null) discards every call of subscriber S, and (null,
        // P) every call of producer set P.
        if (subscriberKey || producerSetKey) {
            for (auto it = runloop_events_.begin(); it != runloop_events_.end();) {
                // Taken before the splice, which moves it out of runloop_events_.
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
    }
}

std::size_t DeviceManager::runloop_events_pending()
{
    std::lock_guard<std::mutex> lock(runloop_mutex_);
    // The size can change as soon as the lock is released.
    return runloop_events_.size();
}

bool DeviceManager::manual_subscribe(IDeviceManager::RunLoopEvent* subscriber, Delivery delivery)
{
    if (delivery == DeliveryQueued) {
        DM_TRACE(0, "-api- IDeviceManager::RunLoopEvent cannot be delivered through the run loop itself");
        setError(ErrInvalidArgument);
        return false;
    }
    return Producer<IDeviceManager::RunLoopEvent>::manual_subscribe(subscriber, delivery);
}

void DeviceManager::on_subscription_added(IDeviceManager::RunLoopEvent*, Delivery delivery)
{
    DM_TRACE(2, "-api- IDeviceManager::RunLoopEvent, delivery=%d", static_cast<int>(delivery));
    std::size_t waiting;
    {
        std::lock_guard<std::mutex> lock(runloop_mutex_);
        // Read and counted under one lock, signalled after it: two calls queued before the first
        // subscriber arrives give it two signals.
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
    std::uint32_t id = swid_.load();
    if (id == 0) {
        // Picks 10 to 14; compare_exchange_strong stores it only while the ID is still 0, so
        // threads racing on the first call all return the winning value.
        const std::uint32_t chosen = 10 + static_cast<std::uint32_t>(std::rand() % 5);
        swid_.compare_exchange_strong(id, chosen);
        id = swid_.load();
    }
    return id;
}

// Only the low four bits are kept: 0x1B is stored as 0x0B, and 0x20 stores 0, so the next swid()
// picks a random ID again.
void DeviceManager::swid(std::uint32_t value) { swid_.store(value & 0x0F); }

bool DeviceManager::is_active() { return active_.load(); }

void DeviceManager::set_active(bool active)
{
    DM_TRACE(2, "-api- %d", active ? 1 : 0);
    const bool was = active_.exchange(active);
    // Only a repeated false is silent: true after true still notifies subscribers.
    if (was == active && !active)
        return;
    Producer<IDeviceManager::ActiveChanged>::produce(
        [active](IDeviceManager::ActiveChanged* s) { s->onActiveChanged(active); },
        "DeviceManager::ActiveChanged::onActiveChanged");
}

void DeviceManager::report_unreported_error(const char* where)
{
    const ErrorCode code = errcode;
    // Nothing is reported when no error is set or once destruction has begun.
    if (code == 0 || destroying_.load())
        return;
    const char* text = errcode_str;
    const std::uint64_t sys = errcode_sys;
    DM_TRACE(1, "-api- Reporting unreported error: %s, err=%u, str=%s, sys=0x%llx", where ? where : "",
             static_cast<unsigned>(code), text ? text : "(null)", static_cast<unsigned long long>(sys));
    // The place is copied into a string that the lambda owns, while text is passed on as the same
    // pointer.
    const std::string place = where ? where : "";
    Producer<IDeviceManager::UnreportedError>::produce(
        [place, code, text, sys](IDeviceManager::UnreportedError* s) {
            s->onUnreportedError(place.c_str(), code, text, static_cast<unsigned long>(sys));
        },
        "DeviceManager::UnreportedError::onUnreportedError");
}

void DeviceManager::persistent_data_directory(std::string folder)
{
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\')
        folder += "/";
    DM_TRACE(2, "-api- persistent_data_directory %s", folder.c_str());
    persistent_data_directory_ = std::move(folder);
}

bool DeviceManager::config_default(ConfigItem item, bool* out)
{
    DM_TRACE(2, "DeviceManager::config_default %d", static_cast<int>(item));
    if (!valid_item(item)) {
        DM_TRACE(2, "DeviceManager::config_default exit, invalid config item %d", static_cast<int>(item));
        setError(ErrInvalidConfigItem);
        return false;
    }
    // A null out only checks the item; only ConfigBleMonitor and ConfigReceiverWorkaround default
    // to true.
    if (out)
        *out = item == ConfigBleMonitor || item == ConfigReceiverWorkaround;
    return true;
}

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

bool DeviceManager::config_set(ConfigItem item, bool value)
{
    DM_TRACE(2, "-api- %d = %d", static_cast<int>(item), value ? 1 : 0);
    if (!valid_item(item)) {
        DM_TRACE(2, "DeviceManager::config_set exit, invalid config item %d = %d", static_cast<int>(item),
                 value ? 1 : 0);
        setError(ErrInvalidConfigItem);
        return false;
    }
    if (item == ConfigDisableCccd)
        g_disable_cccd.store(value);
    else
        config_[item] = value;
    DM_TRACE(2, "DeviceManager::config_set exit, %d = %d", static_cast<int>(item), value ? 1 : 0);
    return true;
}

// ---------------------------------------------------------------------------
// Devices and buses: no hardware bus is connected by this manager yet.

std::vector<std::shared_ptr<IDevice>> DeviceManager::devices()
{
    DM_TRACE(2, "-api- enter");
    // Succeeds with an empty list and a cleared error, whereas devices_on_bus leaves the error
    // state untouched.
    clearError();
    DM_TRACE(2, "-api- exit, returned %d devices", 0);
    return {};
}

std::vector<std::shared_ptr<IDevice>> DeviceManager::devices_on_bus(std::shared_ptr<IDevice>) { return {}; }

bool DeviceManager::connectToHardwareBusses()
{
    DM_TRACE(2, "connectToHardwareBusses enter");
    // Fails with ErrGeneric, and no bus is connected.
    setError(ErrGeneric);
    DM_TRACE(2, "connectToHardwareBusses exit, false");
    return false;
}

std::shared_ptr<IDevice> DeviceManager::makeDevice(std::shared_ptr<IHardwareDevice>, BusType, int)
{
    DM_TRACE(2, "DeviceManager::makeDevice enter");
    // Fails for any device given, returning nullptr with ErrGeneric.
    setError(ErrGeneric);
    return nullptr;
}

}  // namespace devio
