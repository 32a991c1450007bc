#pragma once
// Classic Bluetooth of the framework stand-in: paired devices, their
// device-identification service record and connect / disconnect
// notifications. By default no Bluetooth device is present; tests add paired
// devices and change their state through platform::bluetooth. Notifications
// run on the main run loop.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class IOBluetoothDevice;

class IOBluetoothUserNotification {
public:
    using Handler = std::function<void(IOBluetoothUserNotification*, IOBluetoothDevice*)>;
    explicit IOBluetoothUserNotification(Handler handler, std::string address = {})
        : handler_(std::move(handler)), address_(std::move(address))
    {}
    // After this the handler is not called again.
    void unregister();

private:
    friend struct BluetoothWorld;
    Handler handler_;
    std::string address_;  // empty: every device
    bool registered_ = true;
};

class IOBluetoothDevice {
public:
    static constexpr uint16_t kDeviceIdentificationService = 0x1200;

    static std::vector<std::shared_ptr<IOBluetoothDevice>> pairedDevices();
    // Connect notifications of every device.
    static std::shared_ptr<IOBluetoothUserNotification> registerForConnectNotifications(
        IOBluetoothUserNotification::Handler handler);
    // Disconnect notifications of this device.
    std::shared_ptr<IOBluetoothUserNotification> registerForDisconnectNotification(
        IOBluetoothUserNotification::Handler handler);

    std::string addressString() const;
    std::string name() const;
    bool isConnected() const;
    bool isPaired() const;
    // An attribute of the service record with the given UUID (absent: none).
    std::optional<uint32_t> serviceRecordAttribute(uint16_t serviceUuid, uint16_t attributeId) const;

private:
    friend struct BluetoothWorld;
    std::string address_;
    std::string name_;
    bool connected_ = false;
    bool paired_ = true;
    std::map<uint16_t, std::map<uint16_t, uint32_t>> records_;
};

namespace platform::bluetooth {
// Test double controls.
std::shared_ptr<IOBluetoothDevice> AddPairedDevice(const std::string& address, const std::string& name, bool connected,
                                                   std::optional<uint16_t> vendorId, std::optional<uint16_t> productId);
void SetConnected(const std::string& address, bool connected);
void Unpair(const std::string& address);
// Back to "no Bluetooth device present".
void Reset();
}  // namespace platform::bluetooth
