#pragma once
// Bluetooth Low Energy central of the framework stand-in.
//
// By default the central reports that Bluetooth Low Energy is unsupported and
// no peripheral is connected to the system; tests change the state with
// platform::ble::SetCentralState and add peripherals with
// platform::ble::AddPeripheral.
//
// - A central lists the peripherals connected to the system that offer one of
//   the asked services, connects them, and its peripherals discover services
//   and characteristics, read values, switch notifications on and write
//   without response.
// - Every delegate call (of the central and of the peripherals it connected)
//   runs on the central's queue: the run loop given at creation, the main run
//   loop when none is given. Delegates are held weakly.
// - Writes without response are recorded (platform::ble::Writes) and handed to
//   an optional handler on the writing thread; a notification
//   (platform::ble::Notify) reaches the delegate only while notifications of
//   the characteristic are on.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CoreFoundation/CFRunLoop.h"

enum class CBManagerState { Unknown = 0, Resetting, Unsupported, Unauthorized, PoweredOff, PoweredOn };
enum class CBPeripheralState { Disconnected = 0, Connecting, Connected, Disconnecting };
enum class CBCharacteristicWriteType { WithResponse = 0, WithoutResponse = 1 };

// A Bluetooth UUID of 2, 4 or 16 bytes.
class CBUUID {
public:
    CBUUID() = default;
    // "180A", "2a25" or the 8-4-4-4-12 form; text that is none of these gives
    // an empty UUID.
    static CBUUID UUIDWithString(const std::string& text);
    const std::vector<uint8_t>& data() const { return data_; }
    // Upper-case hexadecimal, the 16-byte form with its dashes.
    std::string UUIDString() const;
    bool operator==(const CBUUID& other) const { return data_ == other.data_; }
    bool operator!=(const CBUUID& other) const { return data_ != other.data_; }

private:
    std::vector<uint8_t> data_;
};

class CBPeripheral;
class CBService;
class CBCentralManager;

class CBCharacteristic {
public:
    const CBUUID& UUID() const { return uuid_; }
    std::vector<uint8_t> value() const;
    bool isNotifying() const;
    CBService* service() const { return service_; }

private:
    friend struct BleWorld;
    friend class CBPeripheral;
    friend class CBCentralManager;
    CBUUID uuid_;
    std::vector<uint8_t> value_;  // guarded by the world's lock
    bool notifying_ = false;      // guarded by the world's lock
    CBService* service_ = nullptr;
};

class CBService {
public:
    const CBUUID& UUID() const { return uuid_; }
    // The characteristics discovered so far.
    std::vector<std::shared_ptr<CBCharacteristic>> characteristics() const;
    CBPeripheral* peripheral() const { return peripheral_; }

private:
    friend struct BleWorld;
    friend class CBPeripheral;
    friend class CBCentralManager;
    CBUUID uuid_;
    std::vector<std::shared_ptr<CBCharacteristic>> all_;
    std::vector<bool> discovered_;  // guarded by the world's lock
    CBPeripheral* peripheral_ = nullptr;
};

class CBPeripheralDelegate {
public:
    virtual ~CBPeripheralDelegate() = default;
    virtual void peripheralDidDiscoverServices(CBPeripheral*, int /*error*/) {}
    virtual void peripheralDidDiscoverCharacteristicsForService(CBPeripheral*, CBService*, int /*error*/) {}
    virtual void peripheralDidUpdateValueForCharacteristic(CBPeripheral*, CBCharacteristic*, int /*error*/) {}
    virtual void peripheralDidUpdateNotificationStateForCharacteristic(CBPeripheral*, CBCharacteristic*, int /*error*/)
    {}
};

class CBPeripheral : public std::enable_shared_from_this<CBPeripheral> {
public:
    std::string identifier() const { return identifier_; }
    std::string name() const { return name_; }
    CBPeripheralState state() const;
    void setDelegate(std::weak_ptr<CBPeripheralDelegate> delegate);

    // Discovers the services with these UUIDs (all when empty).
    void discoverServices(const std::vector<CBUUID>& uuids);
    // The services discovered so far.
    std::vector<std::shared_ptr<CBService>> services() const;
    void discoverCharacteristics(const std::vector<CBUUID>& uuids, CBService* service);
    void readValueForCharacteristic(CBCharacteristic* characteristic);
    void setNotifyValue(bool enabled, CBCharacteristic* characteristic);
    void writeValue(const std::vector<uint8_t>& data, CBCharacteristic* characteristic, CBCharacteristicWriteType type);

private:
    friend struct BleWorld;
    friend class CBCentralManager;
    std::string identifier_;
    std::string name_;
    std::vector<std::shared_ptr<CBService>> all_;
    // Guarded by the world's lock:
    std::vector<bool> discovered_;
    std::weak_ptr<CBPeripheralDelegate> delegate_;
    std::weak_ptr<CBCentralManager> central_;  // the central that connected it
    bool present_ = true;                      // connected to the system
    bool connected_ = false;                   // connected by a central
};

class CBCentralManagerDelegate {
public:
    virtual ~CBCentralManagerDelegate() = default;
    virtual void centralManagerDidUpdateState(CBCentralManager*) {}
    virtual void centralManagerDidConnectPeripheral(CBCentralManager*, CBPeripheral*) {}
    virtual void centralManagerDidFailToConnectPeripheral(CBCentralManager*, CBPeripheral*, int /*error*/) {}
    virtual void centralManagerDidDisconnectPeripheral(CBCentralManager*, CBPeripheral*, int /*error*/) {}
    virtual void centralManagerDidDiscoverPeripheral(CBCentralManager*, CBPeripheral*, int /*rssi*/) {}
};

class CBCentralManager : public std::enable_shared_from_this<CBCentralManager> {
public:
    using StateHandler = std::function<void(CBCentralManager&)>;
    // The state handler runs on the main run loop: once after creation and
    // after every state change.
    static std::shared_ptr<CBCentralManager> create(StateHandler onStateChange);
    // A central with a delegate; its calls run on `queue` (null: the main run
    // loop), the first one (the state) soon after creation.
    static std::shared_ptr<CBCentralManager> create(std::weak_ptr<CBCentralManagerDelegate> delegate,
                                                    CFRunLoopRef queue = nullptr);
    ~CBCentralManager();
    CBManagerState state() const;
    void scanForPeripherals();
    void stopScan();
    bool isScanning() const;

    // The peripherals connected to the system that offer one of the services.
    std::vector<std::shared_ptr<CBPeripheral>> retrieveConnectedPeripheralsWithServices(
        const std::vector<CBUUID>& services);
    // Connects a peripheral for this application (the delegate hears of it).
    void connectPeripheral(const std::shared_ptr<CBPeripheral>& peripheral);
    void cancelPeripheralConnection(const std::shared_ptr<CBPeripheral>& peripheral);

private:
    friend struct BleWorld;
    StateHandler handler_;
    std::weak_ptr<CBCentralManagerDelegate> delegate_;
    CFRunLoopRef queue_ = nullptr;  // retained
    mutable std::mutex mutex_;
    bool scanning_ = false;
};

namespace platform::ble {
void SetCentralState(CBManagerState state);

// Test double: peripherals connected to the system.
struct CharacteristicSpec {
    std::string uuid;
    std::vector<uint8_t> value;
};
struct ServiceSpec {
    std::string uuid;
    std::vector<CharacteristicSpec> characteristics;
};
struct PeripheralSpec {
    std::string identifier;  // unique
    std::string name;
    std::vector<ServiceSpec> services;
};
struct WriteRecord {
    std::string characteristic;  // the UUID text as given in the PeripheralSpec
    std::vector<uint8_t> value;
    CBCharacteristicWriteType type = CBCharacteristicWriteType::WithoutResponse;
};
using WriteHandler = std::function<void(const std::vector<uint8_t>& value)>;

std::shared_ptr<CBPeripheral> AddPeripheral(const PeripheralSpec& spec);
// The peripheral leaves the system: the central that connected it hears of the
// disconnection and it is no longer listed.
void Disconnect(const std::string& identifier);
// A new value of a characteristic; true when it reached a delegate (its
// notifications are on).
bool Notify(const std::string& identifier, const std::string& characteristic, const std::vector<uint8_t>& value);
bool Notifying(const std::string& identifier, const std::string& characteristic);
std::vector<WriteRecord> Writes(const std::string& identifier);
// Runs on the writing thread after each recorded write to the characteristic.
void SetWriteHandler(const std::string& identifier, const std::string& characteristic, WriteHandler handler);
// connectPeripheral and readValueForCharacteristic calls made for the peripheral so far.
size_t ConnectRequests(const std::string& identifier);
size_t ReadRequests(const std::string& identifier);
// Back to "no peripheral present" (the central state is kept).
void Reset();
}  // namespace platform::ble
