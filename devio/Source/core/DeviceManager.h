#pragma once
// The one object that knows every hardware bus and HID++ device of the
// process. Made by the facade (CDevio) with shared ownership.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IDeviceManager.h"
#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "ITimer.h"
#include "Producer.h"

namespace devio {

// The process-wide flag of the Bluetooth Low Energy transport (configuration item 6).
extern std::atomic<bool> g_disable_cccd;

// One queued event delivery; the keys serve only to find records to discard.
struct RunloopEventData {
    std::function<void()> handler;
    void* subscriber;
    void* producerSet;
    std::string label;
};

class DeviceManager : public IDeviceManager,
                      public Producer<IDeviceManager::ArrivalRemoval>,
                      public Producer<IDeviceManager::ActiveChanged>,
                      public Producer<IDeviceManager::UnreportedError>,
                      public Producer<IDeviceManager::RunLoopEvent>,
                      public Subscriber<IHardwareBus::PlugUnplug>,
                      public Subscriber<IDeviceManager::ActiveChanged>,
                      public Subscriber<ITimer::TimerEvent>,
                      public std::enable_shared_from_this<DeviceManager> {
public:
    // The receiver retry timer and its schedule: the first retry comes
    // retryFirstMs after the failed addBus, round n (n >= 2) retryFirstMs << n
    // after the previous one; after retryMaxRounds failed rounds the manager
    // gives up (2000 ms and 9 rounds: about 34 minutes in all).
    static constexpr int kRetryTimerId = 1;
    static constexpr int kDefaultRetryFirstMs = 2000;
    static constexpr std::uint32_t kDefaultRetryMaxRounds = 9;

    // Receivers: the block of 256 product IDs that holds every receiver of
    // the maker, and the receiver table of makeDevice.
    static constexpr int kReceiverPidFirst = 0x5B00;
    static constexpr int kReceiverPidLast = 0x5BFF;
    struct ReceiverRow {
        int pid;
        int protocol;
        int slots;
    };
    // The row of a receiver product ID, or null.
    static const ReceiverRow* receiver_row(int productId);

    // Orders hardware devices by path: two objects with equal paths are one key.
    struct devListCompare {
        bool operator()(const std::shared_ptr<IHardwareDevice>& a, const std::shared_ptr<IHardwareDevice>& b) const;
    };

    DeviceManager();
    ~DeviceManager() override;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    std::vector<std::shared_ptr<IDevice>> devices() override;
    std::vector<std::shared_ptr<IDevice>> devices_on_bus(std::shared_ptr<IDevice> bus) override;
    std::uint32_t swid() override;
    void swid(std::uint32_t value) override;
    bool is_active() override;
    void set_active(bool active) override;
    void report_unreported_error(const char* where) override;
    void enqueue_event_for_runloop(std::function<void()> handler, void* subscriberKey, void* producerSetKey,
                                   std::string label) override;
    void call_event_from_runloop() override;
    void remove_runloop_events(void* subscriberKey, void* producerSetKey) override;
    void persistent_data_directory(std::string folder) override;
    bool config_default(ConfigItem item, bool* out) override;
    bool config_get(ConfigItem item, bool* out) override;
    bool config_set(ConfigItem item, bool value) override;
    bool connectToHardwareBusses() override;
    std::shared_ptr<IDevice> makeDevice(std::shared_ptr<IHardwareDevice> hardwareDevice, BusType busType,
                                        int productId) override;

    // RunLoopEvent subscribers take the signal immediately: a queued signal
    // would queue another signal without end, so delivery 0 is refused (false,
    // last error 46).
    using Producer<IDeviceManager::ArrivalRemoval>::manual_subscribe;
    using Producer<IDeviceManager::ActiveChanged>::manual_subscribe;
    using Producer<IDeviceManager::UnreportedError>::manual_subscribe;
    bool manual_subscribe(IDeviceManager::RunLoopEvent* subscriber, Delivery delivery) override;

    // Queued events waiting to run (for tests and traces).
    std::size_t runloop_events_pending();

    // Events the manager takes queued, on the main thread: its own
    // ActiveChanged, the buses' PlugUnplug and the retry timer.
    void onActiveChanged(bool active) override;
    void onPlug(std::shared_ptr<IHardwareDevice> hardwareDevice) override;
    void onUnplug(std::shared_ptr<IHardwareDevice> hardwareDevice) override;
    void onPowerChange(bool standBy) override;
    void onTimerEvent(int timerId) override;

    virtual bool addBus(std::shared_ptr<IHardwareBus> bus);
    virtual void removeBus(std::shared_ptr<IHardwareBus> bus);

    bool lazyInitializeHardwareBusses();
    bool device_should_be_detected(std::shared_ptr<IHardwareDevice> hardwareDevice);
    void dumpDevices();

    // The receiver retry schedule (defaults above; tests shorten it).
    void set_retry_schedule(int firstMs, std::uint32_t maxRounds);

protected:
    // The first ArrivalRemoval subscriber starts the hardware buses; it is
    // refused when they cannot be started.
    bool on_subscribe(IDeviceManager::ArrivalRemoval* subscriber) override;
    // A new RunLoopEvent subscriber gets one signal per event already queued.
    void on_subscription_added(IDeviceManager::RunLoopEvent* subscriber, Delivery delivery) override;

private:
    using DeviceList = std::map<std::shared_ptr<IHardwareDevice>, std::shared_ptr<IDevice>, devListCompare>;
    using BusSet = std::set<std::shared_ptr<IHardwareBus>>;

    void signal_runloop();
    bool config_value(ConfigItem item) const;
    // The bus side of a device that is also a bus (a receiver bus), or empty.
    static std::shared_ptr<IHardwareBus> bus_side(const std::shared_ptr<IDevice>& device);
    // Removes every connected bus, unsubscribing from each so that the
    // events it queued go with it.
    void disconnectHardwareBusses();
    // Makes the retry timer (replacing and stopping an earlier one) and
    // subscribes to it; false, with no timer, when that fails.
    bool make_retry_timer();
    void start_retry_timer(int ms);

    std::uint32_t busses_started_ = 0;
    std::atomic<std::uint32_t> swid_{0};
    std::atomic<bool> active_{true};
    std::string persistent_data_directory_;
    std::atomic<bool> destroying_{false};

    // A queued event taken off the queue and running now, and on which thread.
    struct RunningEvent {
        void* subscriber;
        void* producerSet;
        std::thread::id thread;
    };
    std::list<RunloopEventData> runloop_events_;
    std::list<RunningEvent> running_events_;  // guarded by runloop_mutex_
    std::condition_variable running_done_;    // a running event finished
    std::mutex runloop_mutex_;
    std::uint32_t triggers_in_flight_ = 0;

    // The device list and the bus sets are used on the main thread only.
    DeviceList device_list_;
    BusSet known_busses_;
    BusSet connected_busses_;

    // Items 0 to 5, 7 and 8; item 6 lives in g_disable_cccd.
    bool config_[9] = {false, false, true, false, false, false, false, true, false};

    std::shared_ptr<ITimer> retry_timer_;
    std::uint32_t retry_counter_ = 0;
    BusSet retry_waiting_;
    int retry_first_ms_ = kDefaultRetryFirstMs;
    std::uint32_t retry_max_rounds_ = kDefaultRetryMaxRounds;

    // Set by the first set_active, which subscribes this manager to its own ActiveChanged.
    bool active_self_subscribe_tried_ = false;
};

}  // namespace devio
