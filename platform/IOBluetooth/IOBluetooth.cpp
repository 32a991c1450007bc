/*
 * Holds the process-wide Bluetooth test double: the known devices and weak lists of connect and
 * disconnect notifications, all guarded by one mutex that also guards every device's fields. The
 * platform::bluetooth controls add devices, change their connection state and unpair them. A
 * change of connection state queues each matching notification's handler on the main run loop. The
 * queued block checks again, under the mutex, that the notification still exists and is
 * registered, then calls the handler with the mutex released, so a handler may call these methods
 * again.
 */
#include "platform/IOBluetooth/IOBluetooth.h"

#include <algorithm>
#include <mutex>
#include <strings.h>

#include "platform/CoreFoundation/CFRunLoop.h"

struct BluetoothWorld {
    std::mutex mutex;
    std::vector<std::shared_ptr<IOBluetoothDevice>> devices;
    // Expired entries are skipped by notifyLocked but never pruned; only Reset clears these lists.
    std::vector<std::weak_ptr<IOBluetoothUserNotification>> connect;
    std::vector<std::weak_ptr<IOBluetoothUserNotification>> disconnect;

    static BluetoothWorld& get()
    {
        // Never deleted, so it is not destroyed at exit and blocks still queued on the main loop
        // find it there.
        static auto* w = new BluetoothWorld();  // lives for the whole process
        return *w;
    }
    std::shared_ptr<IOBluetoothDevice> findLocked(const std::string& address)
    {
        // Case-insensitive, so "AA:BB" finds "aa:bb"; AddPairedDevice does not reject duplicates,
        // and the first one added wins.
        for (auto& d : devices)
            if (strcasecmp(d->address_.c_str(), address.c_str()) == 0)
                return d;
        return nullptr;
    }
    // Queues the handlers of `list` that concern `device` on the main run loop.
    void notifyLocked(std::vector<std::weak_ptr<IOBluetoothUserNotification>>& list,
                      const std::shared_ptr<IOBluetoothDevice>& device)
    {
        for (auto& w : list) {
            auto n = w.lock();
            // An empty address (every connect registration) matches every device; disconnect
            // registrations carry their device's address.
            if (!n || (!n->address_.empty() && strcasecmp(n->address_.c_str(), device->address_.c_str()) != 0))
                continue;
            // The block holds the device itself but only a weak notification, so the device
            // outlives an Unpair until the block runs.
            CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [w, device] {
                auto note = w.lock();
                if (!note)
                    return;
                IOBluetoothUserNotification::Handler handler;
                {
                    std::lock_guard<std::mutex> lock(get().mutex);
                    // Read under the mutex because unregister writes it under the same one; the
                    // handler is copied so the call runs unlocked.
                    if (!note->registered_)
                        return;
                    handler = note->handler_;
                }
                if (handler)
                    handler(note.get(), device.get());
            });
        }
    }
    static void setConnected(IOBluetoothDevice& d, bool c) { d.connected_ = c; }
    static void setPaired(IOBluetoothDevice& d, bool p) { d.paired_ = p; }
    // paired_ starts true, so every device made here is paired.
    static std::shared_ptr<IOBluetoothDevice> make(const std::string& address, const std::string& name, bool connected)
    {
        auto d = std::make_shared<IOBluetoothDevice>();
        d->address_ = address;
        d->name_ = name;
        d->connected_ = connected;
        return d;
    }
    static void setAttribute(IOBluetoothDevice& d, uint16_t service, uint16_t attribute, uint32_t value)
    {
        d.records_[service][attribute] = value;
    }
    static bool connected(const IOBluetoothDevice& d) { return d.connected_; }
};

void IOBluetoothUserNotification::unregister()
{
    std::lock_guard<std::mutex> lock(BluetoothWorld::get().mutex);
    registered_ = false;
}

// A snapshot: the shared pointers keep devices alive after they are unpaired.
std::vector<std::shared_ptr<IOBluetoothDevice>> IOBluetoothDevice::pairedDevices()
{
    auto& w = BluetoothWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::vector<std::shared_ptr<IOBluetoothDevice>> out;
    for (auto& d : w.devices)
        if (d->paired_)
            out.push_back(d);
    return out;
}

std::shared_ptr<IOBluetoothUserNotification> IOBluetoothDevice::registerForConnectNotifications(
    IOBluetoothUserNotification::Handler handler)
{
    auto n = std::make_shared<IOBluetoothUserNotification>(std::move(handler));
    auto& w = BluetoothWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.connect.push_back(n);
    return n;
}

std::shared_ptr<IOBluetoothUserNotification> IOBluetoothDevice::registerForDisconnectNotification(
    IOBluetoothUserNotification::Handler handler)
{
    auto& w = BluetoothWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Built under the lock because it reads address_, which the mutex guards.
    auto n = std::make_shared<IOBluetoothUserNotification>(std::move(handler), address_);
    w.disconnect.push_back(n);
    return n;
}

std::string IOBluetoothDevice::addressString() const
{
    std::lock_guard<std::mutex> lock(BluetoothWorld::get().mutex);
    return address_;
}
std::string IOBluetoothDevice::name() const
{
    std::lock_guard<std::mutex> lock(BluetoothWorld::get().mutex);
    return name_;
}
bool IOBluetoothDevice::isConnected() const
{
    std::lock_guard<std::mutex> lock(BluetoothWorld::get().mutex);
    return connected_;
}
bool IOBluetoothDevice::isPaired() const
{
    std::lock_guard<std::mutex> lock(BluetoothWorld::get().mutex);
    return paired_;
}
std::optional<uint32_t> IOBluetoothDevice::serviceRecordAttribute(uint16_t serviceUuid, uint16_t attributeId) const
{
    std::lock_guard<std::mutex> lock(BluetoothWorld::get().mutex);
    // The records are keyed first by service UUID, then by attribute id; either one missing gives
    // nullopt.
    auto r = records_.find(serviceUuid);
    if (r == records_.end())
        return std::nullopt;
    auto a = r->second.find(attributeId);
    if (a == r->second.end())
        return std::nullopt;
    return a->second;
}

namespace platform::bluetooth {

std::shared_ptr<IOBluetoothDevice> AddPairedDevice(const std::string& address, const std::string& name, bool connected,
                                                   std::optional<uint16_t> vendorId, std::optional<uint16_t> productId)
{
    // Built before locking because nobody else can reach it yet; vendorId goes to attribute 0x0201
    // and productId to 0x0202 of the device-identification record.
    auto d = BluetoothWorld::make(address, name, connected);
    if (vendorId)
        BluetoothWorld::setAttribute(*d, IOBluetoothDevice::kDeviceIdentificationService, 0x0201, *vendorId);
    if (productId)
        BluetoothWorld::setAttribute(*d, IOBluetoothDevice::kDeviceIdentificationService, 0x0202, *productId);
    auto& w = BluetoothWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.devices.push_back(d);
    return d;
}

void SetConnected(const std::string& address, bool connected)
{
    auto& w = BluetoothWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto d = w.findLocked(address);
    // An unknown address or an unchanged state does nothing, so calling SetConnected(true) twice
    // notifies only once.
    if (!d || BluetoothWorld::connected(*d) == connected)
        return;
    BluetoothWorld::setConnected(*d, connected);
    // Runs under the lock but only queues blocks; the handlers run later on the main loop.
    w.notifyLocked(connected ? w.connect : w.disconnect, d);
}

void Unpair(const std::string& address)
{
    auto& w = BluetoothWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (auto d = w.findLocked(address)) {
        // Cleared so that holders of the device see isPaired false; once erased, neither
        // pairedDevices nor SetConnected finds it.
        BluetoothWorld::setPaired(*d, false);
        w.devices.erase(std::remove(w.devices.begin(), w.devices.end(), d), w.devices.end());
    }
}

void Reset()
{
    auto& w = BluetoothWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.devices.clear();
    // Blocks already queued still run for notifications that are alive and registered.
    w.connect.clear();
    w.disconnect.clear();
}

}  // namespace platform::bluetooth
