#pragma once
// The HID device transport: one HID device of the maker (USB, classic
// Bluetooth or Bluetooth Low Energy) as a devio::IHardwareDevice.
//
// - open() starts the device's input thread, which runs a run loop of its
//   own, opens the HID device there and reports whether that worked; input
//   reports are produced as Read events on that thread, at once.
// - write() picks the smallest HID++ report the device supports, pads the
//   request to it and sets it; one mutex covers the choice, the buffers and
//   the set-report call, and the Write event is produced after it is released.
// - Classic Bluetooth: the device follows its pairing and connection through
//   the Bluetooth notifications and a one-shot poll timer, and runs a recovery
//   mode (a ping every second until a write succeeds) when writes are refused
//   with an exclusive-access error.
// - HID++ over Bluetooth Low Energy is delegated to MacOSBlepp; its input is
//   performed on the device's input thread, like every other input report.
//
// Objects are made by MacOSBus and always owned through std::shared_ptr.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "ITimer.h"
#include "MacOS/MacOSAbstractionLayer.h"
#include "Producer.h"
#include "platform/IOBluetooth/IOBluetooth.h"

namespace devio {

class MacOSBus;
class MacOSBlepp;

// What classic Bluetooth notifications and the poll timer call.
class IBluetoothNotifications {
public:
    virtual void onBTConnected(IOBluetoothUserNotification* notification, IOBluetoothDevice* device) = 0;
    virtual void onBTDisconnected(IOBluetoothUserNotification* notification, IOBluetoothDevice* device) = 0;
    virtual void onPolltimer(CFRunLoopTimerRef timer) = 0;

protected:
    ~IBluetoothNotifications() = default;
};

}  // namespace devio

// The target the Bluetooth notifications and the poll timer call: it passes
// each call on to its sink and does nothing while no sink is set. Clearing
// the sink waits for a call that is running on another thread.
class BluetoothNotificationForwarder {
public:
    void setNotificationSink(devio::IBluetoothNotifications* sink);
    void onBTConnected(IOBluetoothUserNotification* notification, IOBluetoothDevice* device);
    void onBTDisconnected(IOBluetoothUserNotification* notification, IOBluetoothDevice* device);
    void onPollTimer(CFRunLoopTimerRef timer);

private:
    std::recursive_mutex mutex_;  // held while the sink runs
    devio::IBluetoothNotifications* _notifications = nullptr;
};

namespace devio {

class MacOSDevice : public IHardwareDevice,
                    public Producer<IHardwareDevice::Read>,
                    public Producer<IHardwareDevice::Write>,
                    public std::enable_shared_from_this<MacOSDevice>,
                    public MacOSAbstractionLayer,
                    public Producer<IHardwareDevice::Connect>,
                    public IBluetoothNotifications,
                    public Subscriber<ITimer::TimerEvent> {
public:
    static constexpr int kCommandTimeoutMs = 3000;
    static constexpr int kDefaultRecoveryPeriodMs = 1000;
    static constexpr std::size_t kMinInputBufferSize = 64;

    // `device` may be null (a paired Bluetooth device that is away).
    MacOSDevice(std::shared_ptr<MacOSBus> bus, IOHIDDeviceRef device, std::shared_ptr<MacOSBlepp> blepp);
    ~MacOSDevice() override;
    MacOSDevice(const MacOSDevice&) = delete;
    MacOSDevice& operator=(const MacOSDevice&) = delete;

    // --- IHardwareDevice ---
    bool connected() override;
    bool open() override;
    void close() override;
    bool write(std::vector<Byte> data, bool response_awaited) override;
    std::weak_ptr<IHardwareBus> bus() override;
    std::string path() override;
    int pid() override;
    std::string name() override;
    std::uint32_t activity() override { return 0; }
    BusType bus_type() override;
    int bus_port() override { return 0; }
    void storeCommandTime() override;
    int commandTimeoutInMs() override;
    int lastResponseTimeMs() override;
    void setActualResponseTimeMs(int ms) override;
    void* handle() override;
    bool verify_connection_following_timeout() override;
    bool on_input_thread() override;

    // --- IBluetoothNotifications (main run loop) ---
    void onBTConnected(IOBluetoothUserNotification* notification, IOBluetoothDevice* device) override;
    void onBTDisconnected(IOBluetoothUserNotification* notification, IOBluetoothDevice* device) override;
    void onPolltimer(CFRunLoopTimerRef timer) override;

    // --- ITimer::TimerEvent: the recovery timer (queued, main run loop) ---
    void onTimerEvent(int id) override;

    // --- used by the bus ---
    void setHandle(IOHIDDeviceRef handle);
    void invalidateHandle();
    bool isRef(IOHIDDeviceRef handle);
    bool isBluetoothDevice();
    bool isPairedBluetoothDevice();
    bool isDriverSupportedBTDevice();
    std::string getBTAddress();
    void setBluetoothDeviceObject(std::shared_ptr<IOBluetoothDevice> device, int pid);
    void refreshBTState();
    void setupPollTimer();
    void reportConnect(const std::string& label);
    void onPowerChange(bool standby);

    static std::shared_ptr<IOBluetoothDevice> staticBluetoothDeviceFromHidRef(IOHIDDeviceRef handle);
    static std::string staticGetDeviceAddressProperty(IOHIDDeviceRef handle);
    static std::string staticGetStringProperty(IOHIDDeviceRef handle, CFStringRef key);
    static long staticGetLongProperty(IOHIDDeviceRef handle, CFStringRef key, long defaultValue);

    // --- used by the Bluetooth Low Energy transport ---
    // A notification of the HID++ characteristic (the report after its report
    // ID and device index); performed on the input thread as a long report.
    void onBleppReport(const unsigned char* payload, int length);
    std::string serialNumber();

    // Properties of the handle (see the .cpp for the defaults).
    long getLongProperty(CFStringRef key, long defaultValue);
    std::string getStringProperty(CFStringRef key);
    CFArrayRef getArrayProperty(CFStringRef key);

    // Live objects of this class in the process.
    static int instances();
    // The period of the exclusive-access recovery ping (1000 ms by default).
    static void setRecoveryPeriodMs(int ms);
    static int recoveryPeriodMs();
    // The command timeout of devices made from now on (3000 ms by default); a
    // reply slower than it raises a device's timeout once, to 1.5 times the reply.
    static void setDefaultCommandTimeoutMs(int ms);
    static int defaultCommandTimeoutMs();
    bool inRecovery() const { return recovery_.load(); }
    // True while the input thread runs its run loop.
    bool isReady();

protected:
    // A Read subscription opens the device; the last one gone closes it.
    bool on_subscribe(IHardwareDevice::Read* subscriber) override;
    void on_unsubscribe(IHardwareDevice::Read* subscriber) override;

private:
    struct ReaderState;
    class HandleRef;

    static void inputReportCallback(void* context, IOReturn result, void* sender, IOHIDReportType type,
                                    uint32_t reportID, uint8_t* report, CFIndex reportLength);
    void onDeviceThread(std::shared_ptr<ReaderState> state, IOHIDDeviceRef handle);
    void onInputReport(const uint8_t* report, CFIndex length);
    void readHidProperties(IOHIDDeviceRef handle);
    void storeServicePath(IOHIDDeviceRef handle);
    std::string registryPath(IOHIDDeviceRef handle);
    void dump(IOHIDDeviceRef handle);
    bool driverCheck(IOHIDDeviceRef handle);
    void registerBluetoothNotifications(const std::shared_ptr<IOBluetoothDevice>& device);
    void reportOpenFailure(IOReturn result);
    void startBTExclusiveAccessRecoveryMode();
    void stopBTExclusiveAccessRecoveryMode();
    void stopRecoveryTimer();
    void produceConnect(const std::string& label);
    void closePollTimer();
    void joinRetiredThreads();
    std::shared_ptr<IOBluetoothDevice> bluetoothDevice();
    std::shared_ptr<MacOSBus> busObject();

    std::vector<std::uint8_t> input_buffer_;  // resized only while no input thread runs
    std::vector<Byte> output_short_;          // 7 bytes, under write_mutex_
    std::vector<Byte> output_long_;           // 20 bytes
    std::vector<Byte> output_very_long_;      // 64 bytes
    std::mutex write_mutex_;

    mutable std::mutex mutex_;  // the strings and Bluetooth objects below
    std::string path_;
    std::string bt_address_;
    std::string name_;
    std::string serial_number_;
    std::shared_ptr<IOBluetoothDevice> m_bluetoothDevice;
    std::shared_ptr<BluetoothNotificationForwarder> forwarder_;
    std::shared_ptr<IOBluetoothUserNotification> connect_notification_;
    std::shared_ptr<IOBluetoothUserNotification> disconnect_notification_;
    CFRunLoopTimerRef poll_timer_ = nullptr;

    std::atomic<int> pid_{0};
    std::atomic<bool> supports_short_{false};
    std::atomic<bool> supports_long_{false};
    std::atomic<bool> supports_very_long_{false};

    std::mutex open_mutex_;  // open and close; never held while joining the input thread
    std::thread reader_;
    std::shared_ptr<ReaderState> reader_state_;
    std::vector<std::thread> retired_;  // input threads stopped from their own thread

    const std::weak_ptr<MacOSBus> bus_;
    std::mutex handle_mutex_;
    IOHIDDeviceRef m_hidDeviceRef = nullptr;

    std::atomic<bool> confirmed_disconnected_{false};
    std::atomic<bool> driver_handled_{false};
    std::atomic<bool> recovery_{false};
    std::mutex recovery_mutex_;
    std::shared_ptr<ITimer> recovery_timer_;

    std::atomic<std::uint64_t> command_time_{0};
    std::atomic<std::uint64_t> last_input_time_{0};
    std::atomic<int> last_response_time_ms_{0};
    const int initial_timeout_ms_;
    std::atomic<int> command_timeout_ms_;
    std::atomic<bool> first_write_done_{false};
    std::atomic<bool> open_failure_reported_{false};
    const std::shared_ptr<MacOSBlepp> blepp_;
};

}  // namespace devio
