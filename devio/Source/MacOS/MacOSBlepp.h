#pragma once
// HID++ over Bluetooth Low Energy: a second road for the HID++ traffic of a
// Bluetooth Low Energy device of the maker, through a GATT service of its own.
//
// The transport connects the maker's peripherals that are connected to the
// system, reads their serial number and product ID from the
// device-information service, pairs each with the MacOSDevice that has the
// same serial number and product ID, switches on notifications of the HID++
// characteristic and from then on writes that device's requests to the
// characteristic (when configured to) and turns its notifications into input
// reports of the device.
//
// Its central runs its delegate calls on a thread of the transport's own, so
// that a reply can reach a command that waits on the main thread; the maps are
// guarded by a mutex that is never held while the platform or a device is
// called. Made with std::make_shared (MacOSBus does it).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Types.h"
#include "platform/CoreBluetooth/CoreBluetooth.h"

namespace devio {

class MacOSDevice;

// GATT identifiers of the transport.
constexpr const char* kBleppService = "00010000-0000-1000-8000-011F20002F5A";
constexpr const char* kBleppCharacteristic = "00010001-0000-1000-8000-011F20002F5A";
constexpr const char* kDeviceInformationService = "180a";
constexpr const char* kSerialNumberCharacteristic = "2a25";
constexpr const char* kPnpIdCharacteristic = "2a50";

// The UUID's bytes as lower-case hexadecimal, with "-" after the bytes at
// indexes 3, 5, 7 and 9.
std::string representativeString(const CBUUID& uuid);

class IBleppNotifications {
public:
    virtual void onDeviceSerial(CBPeripheral* peripheral, const std::string& serial) = 0;
    virtual void onDevicePnpId(CBPeripheral* peripheral, const std::vector<std::uint8_t>& value) = 0;
    virtual void onDeviceBlepp(CBPeripheral* peripheral, CBCharacteristic* hidpp) = 0;
    virtual void onReport(CBPeripheral* peripheral, const std::vector<std::uint8_t>& value) = 0;
    virtual void onState() = 0;
    virtual void onSwitched(CBPeripheral* peripheral) = 0;

protected:
    ~IBleppNotifications() = default;
};

}  // namespace devio

// The delegate of the central and of each peripheral: drives the discovery and
// passes what it learns to its sink. It keeps each peripheral alive while a
// connection or a read is under way (a counted set).
class BleppDelegate : public CBCentralManagerDelegate,
                      public CBPeripheralDelegate,
                      public std::enable_shared_from_this<BleppDelegate> {
public:
    void setNotificationSink(devio::IBleppNotifications* sink);
    void retainDevice(const std::shared_ptr<CBPeripheral>& peripheral);
    void releaseDevice(CBPeripheral* peripheral);
    void releaseDeviceAllOccurrences(CBPeripheral* peripheral);
    std::size_t retainCount(CBPeripheral* peripheral);

    void centralManagerDidUpdateState(CBCentralManager* central) override;
    void centralManagerDidConnectPeripheral(CBCentralManager* central, CBPeripheral* peripheral) override;
    void centralManagerDidFailToConnectPeripheral(CBCentralManager* central, CBPeripheral* peripheral,
                                                  int error) override;
    void centralManagerDidDisconnectPeripheral(CBCentralManager* central, CBPeripheral* peripheral, int error) override;
    void centralManagerDidDiscoverPeripheral(CBCentralManager* central, CBPeripheral* peripheral, int rssi) override;
    void peripheralDidDiscoverServices(CBPeripheral* peripheral, int error) override;
    void peripheralDidDiscoverCharacteristicsForService(CBPeripheral* peripheral, CBService* service,
                                                        int error) override;
    void peripheralDidUpdateValueForCharacteristic(CBPeripheral* peripheral, CBCharacteristic* characteristic,
                                                   int error) override;
    void peripheralDidUpdateNotificationStateForCharacteristic(CBPeripheral* peripheral,
                                                               CBCharacteristic* characteristic, int error) override;

private:
    std::atomic<devio::IBleppNotifications*> _notifications{nullptr};
    std::mutex mutex_;
    std::map<CBPeripheral*, std::pair<std::shared_ptr<CBPeripheral>, std::size_t>> retainedDevices;
};

namespace devio {

class MacOSBlepp final : public IBleppNotifications, public std::enable_shared_from_this<MacOSBlepp> {
public:
    MacOSBlepp(bool write_to_blepp, bool monitor_blepp);
    ~MacOSBlepp();
    MacOSBlepp(const MacOSBlepp&) = delete;
    MacOSBlepp& operator=(const MacOSBlepp&) = delete;

    // The device's first write, for a Bluetooth Low Energy device.
    void addDevice(MacOSDevice* device);
    // The device's destructor.
    void removeDevice(MacOSDevice* device);
    // True when the report went out over the characteristic.
    bool dowrite(MacOSDevice* device, std::vector<Byte>& report);

    // --- IBleppNotifications (the transport's own thread) ---
    void onDeviceSerial(CBPeripheral* peripheral, const std::string& serial) override;
    void onDevicePnpId(CBPeripheral* peripheral, const std::vector<std::uint8_t>& value) override;
    void onDeviceBlepp(CBPeripheral* peripheral, CBCharacteristic* hidpp) override;
    void onReport(CBPeripheral* peripheral, const std::vector<std::uint8_t>& value) override;
    void onState() override;
    void onSwitched(CBPeripheral* peripheral) override;

    // For tests and traces.
    bool matched(MacOSDevice* device);
    std::shared_ptr<BleppDelegate> delegate();
    // The run loop the central's calls run on (null before the first addDevice).
    CFRunLoopRef queue();

private:
    using PeripheralPtr = std::shared_ptr<CBPeripheral>;
    struct DeviceRef {
        MacOSDevice* raw = nullptr;
        std::weak_ptr<MacOSDevice> weak;
    };

    void processDev(CBPeripheral* peripheral);
    static PeripheralPtr shared(CBPeripheral* peripheral);
    void startThread();

    std::shared_ptr<CBCentralManager> cbmanager_;
    const bool monitor_blepp_;
    std::set<PeripheralPtr> switched_;
    std::map<MacOSDevice*, std::weak_ptr<MacOSDevice>> pending_;
    bool scan_pending_ = false;
    std::map<PeripheralPtr, std::string> serials_;
    std::map<PeripheralPtr, int> pids_;
    std::map<PeripheralPtr, std::shared_ptr<CBCharacteristic>> characteristics_;
    std::map<PeripheralPtr, DeviceRef> devices_;
    std::shared_ptr<BleppDelegate> delegate_;
    const bool write_to_blepp_;
    std::map<MacOSDevice*, PeripheralPtr> write_peripherals_;
    std::map<MacOSDevice*, std::shared_ptr<CBCharacteristic>> write_characteristics_;

    std::mutex mutex_;         // the fields above; never held while calling out
    std::mutex create_mutex_;  // the first addDevice makes the central and the thread
    std::thread thread_;       // runs the central's queue
    CFRunLoopRef loop_ = nullptr;
};

}  // namespace devio
