#pragma once
// The one object that knows every hardware bus and HID++ device of the
// process. Made by the facade (CDevio) with shared ownership.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "IDeviceManager.h"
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
                      public std::enable_shared_from_this<DeviceManager> {
public:
    DeviceManager();
    ~DeviceManager() override;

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
    bool manual_subscribe(IDeviceManager::RunLoopEvent* subscriber, Delivery delivery) override;

    // Queued events waiting to run (for tests and traces).
    std::size_t runloop_events_pending();

protected:
    // A new RunLoopEvent subscriber gets one signal per event already queued.
    void on_subscription_added(IDeviceManager::RunLoopEvent* subscriber, Delivery delivery) override;

private:
    void signal_runloop();

    std::uint32_t busses_started_ = 0;
    std::atomic<std::uint32_t> swid_{0};
    std::atomic<bool> active_{true};
    std::string persistent_data_directory_;
    std::atomic<bool> destroying_{false};

    std::list<RunloopEventData> runloop_events_;
    std::mutex runloop_mutex_;
    std::uint32_t triggers_in_flight_ = 0;

    // Items 0 to 5, 7 and 8; item 6 lives in g_disable_cccd.
    bool config_[9] = {false, false, true, false, false, false, false, true, false};
};

}  // namespace devio
