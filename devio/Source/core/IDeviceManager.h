#pragma once
// The device manager's interface, implemented by DeviceManager and by the
// process-wide facade CDevio.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IHardwareDevice.h"
#include "Types.h"

namespace devio {

class IDevice;

// The numbered boolean settings of the device manager (0 to 8).
enum ConfigItem : int {
    ConfigBluetoothActive = 0,     // admit Bluetooth devices (bus type 2)
    ConfigBleActive = 1,           // admit Bluetooth Low Energy devices (bus type 3)
    ConfigBleMonitor = 2,          // read by the buses only; on by default
    ConfigUseBlepp = 3,            // read by the buses only
    ConfigReceivers = 4,           // admit receivers and make them receiver buses
    ConfigUsbDevices = 5,          // admit every USB device
    ConfigDisableCccd = 6,         // the process-wide flag of the Bluetooth Low Energy transport
    ConfigReceiverWorkaround = 7,  // late-reply workaround for devices behind a receiver; on by default
    ConfigGenericCache = 8,        // the shared reply cache
};

class IDeviceManager {
public:
    class ArrivalRemoval {
    public:
        using Source = IDeviceManager;
        virtual ~ArrivalRemoval() = default;
        virtual void onDeviceArrival(std::shared_ptr<IDevice>) {}
        virtual void onDeviceRemoval(std::shared_ptr<IDevice>) {}
    };

    class ActiveChanged {
    public:
        using Source = IDeviceManager;
        virtual ~ActiveChanged() = default;
        virtual void onActiveChanged(bool active) { (void)active; }
    };

    class UnreportedError {
    public:
        using Source = IDeviceManager;
        virtual ~UnreportedError() = default;
        virtual void onUnreportedError(const char* where, ErrorCode code, const char* text, unsigned long sys)
        {
            (void)where, (void)code, (void)text, (void)sys;
        }
    };

    // One signal per queued event: the application answers each with one call
    // of call_event_from_runloop on its main thread.
    class RunLoopEvent {
    public:
        using Source = IDeviceManager;
        virtual ~RunLoopEvent() = default;
        virtual void onRunLoopEvent() {}
    };

    virtual ~IDeviceManager() {}

    virtual std::vector<std::shared_ptr<IDevice>> devices() = 0;
    virtual std::vector<std::shared_ptr<IDevice>> devices_on_bus(std::shared_ptr<IDevice> bus) = 0;
    virtual std::uint32_t swid() = 0;
    virtual void swid(std::uint32_t value) = 0;
    virtual bool is_active() = 0;
    virtual void set_active(bool active) = 0;
    virtual void report_unreported_error(const char* where) = 0;
    // Keys: the subscriber and the address of the producer's queued set; they
    // serve only to find records to discard.
    virtual void enqueue_event_for_runloop(std::function<void()> handler, void* subscriberKey, void* producerSetKey,
                                           std::string label) = 0;
    virtual void call_event_from_runloop() = 0;
    // Discards queued records matching both keys; a null key matches any
    // record, so (subscriber, nullptr) discards everything queued for that
    // subscriber and (nullptr, nullptr) empties the queue.
    virtual void remove_runloop_events(void* subscriberKey, void* producerSetKey) = 0;
    virtual void persistent_data_directory(std::string folder) = 0;
    virtual bool config_default(ConfigItem item, bool* out) = 0;
    virtual bool config_get(ConfigItem item, bool* out) = 0;
    virtual bool config_set(ConfigItem item, bool value) = 0;
    virtual bool connectToHardwareBusses() = 0;
    virtual std::shared_ptr<IDevice> makeDevice(std::shared_ptr<IHardwareDevice> hardwareDevice, BusType busType,
                                                int productId) = 0;
};

}  // namespace devio
