#pragma once
// The process-wide facade through which the application reaches the device
// manager: every operation is forwarded, with a trace, to one DeviceManager
// made on first use. It also carries the run-loop event queue that queued
// deliveries (Delivery 0) go through.
//
// The program calls cdevio.shutdown() before it exits; from then on every
// operation fails cleanly (last error 72) and nothing is left for static
// destruction to tear down.
#include <atomic>
#include <memory>
#include <mutex>

#include "IDeviceManager.h"
#include "Producer.h"

namespace devio {

class DeviceManager;

class CDevio : public IDeviceManager {
public:
    constexpr CDevio() noexcept {}
    ~CDevio() override;
    CDevio(const CDevio&) = delete;
    CDevio& operator=(const CDevio&) = delete;

    std::vector<std::shared_ptr<IDevice>> devices() override;
    std::vector<std::shared_ptr<IDevice>> devices_on_bus(std::shared_ptr<IDevice> bus) override;
    std::uint32_t swid() override;  // 15 when there is no manager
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

    // The manager's ArrivalRemoval producer, reached directly.
    virtual bool manual_subscribe(IDeviceManager::ArrivalRemoval* subscriber, Delivery delivery);
    virtual void manual_unsubscribe(IDeviceManager::ArrivalRemoval* subscriber);

    // The manager, made on first use; empty with last error 72 once shut down
    // or destroyed.
    std::shared_ptr<DeviceManager> getimpl();
    // The manager if one exists; never makes one and ignores the shut-down flag.
    std::shared_ptr<DeviceManager> get_existing_impl();
    // Shuts the facade down for good and drops the manager with its queue.
    void shutdown();
    // Shuts the facade down for good but keeps the manager for the queue, the
    // error report and manual_unsubscribe.
    void shutdown_for_dll();
    // Drops the manager and every queued event; the next use makes a new one.
    // Operations of the facade running on other threads end first, so the
    // manager (with its buses and devices) is destroyed on the calling thread
    // unless someone else still holds it.
    void reset();

    // What the application subscribes to (the manager itself).
    operator std::shared_ptr<IDeviceManager>();

private:
    // An operation's hold on the manager, counted while it lasts.
    class Use;
    void mark_shut_down();
    // The manager (made when `make` and not shut down); counts a Use when asked.
    std::shared_ptr<DeviceManager> take(bool make, bool count);
    Use use(bool make);

    std::shared_ptr<DeviceManager> manager_;
    std::mutex mutex_;
    bool shut_down_ = false;
    std::atomic<bool> destroyed_{false};
    std::atomic<int> uses_{0};  // operations holding the manager, all threads
};

extern CDevio cdevio;

}  // namespace devio
