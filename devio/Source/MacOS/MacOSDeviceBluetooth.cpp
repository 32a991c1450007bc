// MacOSDevice's Bluetooth side: its Bluetooth identity, the notifications
// and the poll timer that follow a classic Bluetooth device's pairing and
// connection, and the exclusive-access recovery mode.
#include <strings.h>

#include <cstdio>
#include <utility>

#include "BusFactory.h"
#include "MacOS/MacOSBus.h"
#include "MacOS/MacOSDevice.h"
#include "MacOS/MacOSDeviceInternal.h"
#include "platform/CoreFoundation/CFRunLoop.h"

// ---- BluetoothNotificationForwarder ----

void BluetoothNotificationForwarder::setNotificationSink(devio::IBluetoothNotifications* sink)
{
    // Forwarding holds this same lock while it calls the sink, so a sink change waits for any call
    // in flight, and after setNotificationSink(nullptr) returns the old sink gets no further
    // calls.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    _notifications = sink;
}

void BluetoothNotificationForwarder::onBTConnected(IOBluetoothUserNotification* notification, IOBluetoothDevice* device)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Notifications that arrive before a sink is set, or after it is cleared, are dropped.
    if (_notifications)
        _notifications->onBTConnected(notification, device);
}

void BluetoothNotificationForwarder::onBTDisconnected(IOBluetoothUserNotification* notification,
                                                      IOBluetoothDevice* device)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (_notifications)
        _notifications->onBTDisconnected(notification, device);
}

void BluetoothNotificationForwarder::onPollTimer(CFRunLoopTimerRef timer)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (_notifications)
        _notifications->onPolltimer(timer);
}

namespace devio {

namespace {

using namespace macos_device;

constexpr const char* kDriverName = "Korvaine Bluetooth HID Driver";
// Written by onTimerEvent on each recovery tick; a successful write ends the rescheduling.
const std::vector<Byte> kRecoveryPing = {0x10, 0xFF, 0x00, 0x1F, 0x00, 0x00, 0x00};

bool sameAddress(const std::string& a, const std::string& b)
{
    // Empty addresses never match, not even each other; otherwise case is ignored, so "AA-BB"
    // equals "aa-bb".
    return !a.empty() && !b.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Returns a copy of the shared pointer taken under mutex_, so the caller can keep using the object
// after the lock is released.
std::shared_ptr<IOBluetoothDevice> MacOSDevice::bluetoothDevice()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return m_bluetoothDevice;
}

std::string MacOSDevice::getBTAddress()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bt_address_;
}

// ---- Bluetooth identity ----

std::string MacOSDevice::staticGetDeviceAddressProperty(IOHIDDeviceRef handle)
{
    // The "DeviceAddress" property wins; only without it is an address built from the location ID.
    std::string address = staticGetStringProperty(handle, CFSTR("DeviceAddress"));
    if (!address.empty())
        return address;
    // Example: location 0x12345678 gives "XX-XX-12-34-56-78", while a zero location gives an empty
    // string, meaning no address.
    const auto location = static_cast<std::uint32_t>(staticGetLongProperty(handle, CFSTR(kIOHIDLocationIDKey), 0));
    if (location == 0)
        return std::string();
    char text[32];
    std::snprintf(text, sizeof text, "XX-XX-%02x-%02x-%02x-%02x", (location >> 24) & 0xFF, (location >> 16) & 0xFF,
                  (location >> 8) & 0xFF, location & 0xFF);
    return text;
}

std::shared_ptr<IOBluetoothDevice> MacOSDevice::staticBluetoothDeviceFromHidRef(IOHIDDeviceRef handle)
{
    const std::string address = staticGetDeviceAddressProperty(handle);
    if (address.empty())
        return nullptr;
    // An address made from the location ID knows only its last four bytes.
    const bool partial = address[0] == 'X' && address.size() >= 7;
    // Example: "XX-XX-12-34-56-78" keeps "12-34-56-78", and each paired address is cut at the same
    // seventh character before comparing; a full address is compared whole.
    const std::string mine = partial ? address.substr(6) : address;
    for (const auto& device : IOBluetoothDevice::pairedDevices()) {
        std::string other = device->addressString();
        if (partial) {
            // A paired address too short to cut cannot match a partial one.
            if (other.size() < 7)
                continue;
            other = other.substr(6);
        }
        if (sameAddress(mine, other))
            return device;
    }
    return nullptr;
}

bool MacOSDevice::isBluetoothDevice()
{
    // Checks run in order: a known Bluetooth device object, then the HID transport property, then
    // the product ID pattern.
    if (bluetoothDevice())
        return true;
    HandleRef h(*this);
    if (!h)
        return false;
    const std::string transport = staticGetStringProperty(h.get(), CFSTR(kIOHIDTransportKey));
    if (!transport.empty())
        return isBluetoothTransport(transport);
    MTRACE(3, "MacOSDevice::isBluetoothDevice null transport, so using PID value to detect bluetooth.");
    // isBluetoothPid tests only the top hex digit, so 0xB01A counts as Bluetooth and 0xC01A does
    // not.
    return isBluetoothPid(pid());
}

bool MacOSDevice::isPairedBluetoothDevice()
{
    if (!isBluetoothDevice())
        return false;
    auto bt = bluetoothDevice();
    // Both tests must pass, so a device with a Bluetooth transport but no matching paired object
    // counts as not paired.
    return bt && bt->isPaired();
}

BusType MacOSDevice::bus_type()
{
    // An address recorded by setBluetoothDeviceObject decides first; a BLE transport also maps to
    // BusTypeBluetooth here, never to BusTypeBle.
    if (!getBTAddress().empty())
        return BusTypeBluetooth;
    HandleRef h(*this);
    // Without a handle the transport is empty and the product ID test decides.
    const std::string transport = h ? getStringProperty(CFSTR(kIOHIDTransportKey)) : std::string();
    if (!transport.empty())
        return isBluetoothTransport(transport) ? BusTypeBluetooth : BusTypeUsb;
    MTRACE(3, "MacOSDevice::bus_type null transport, so using PID value to detect bluetooth.");
    return isBluetoothPid(pid()) ? BusTypeBluetooth : BusTypeUsb;
}

bool MacOSDevice::driverCheck(IOHIDDeviceRef handle)
{
    if (!handle)
        return false;
    const std::string service = registryPath(handle);
    // Only a registry path that contains the driver name counts; a null handle or any other path
    // gives false.
    if (service.find(kDriverName) == std::string::npos)
        return false;
    MTRACE(2,
           "Device with service: %s is handled by our Bluetooth HID driver. If you want this device supported in "
           "devio, please unload the driver.",
           service.c_str());
    return true;
}

bool MacOSDevice::isDriverSupportedBTDevice()
{
    HandleRef h(*this);
    return driverCheck(h.get());
}

// ---- exclusive-access recovery ----

void MacOSDevice::startBTExclusiveAccessRecoveryMode()
{
    MTRACE(2, "MacOSDevice::startBTExclusiveAccessRecoveryMode - is_main_thread=%d", onMainThread());
    MTRACE(2, "   -- producing IHardwareDevice::Connect::onDisconnect()");
    // Disconnect is announced before recovery is checked, and only while something still owns this
    // object.
    std::shared_ptr<IHardwareDevice> self = weak_from_this().lock();
    if (self)
        Producer<IHardwareDevice::Connect>::produce([self](IHardwareDevice::Connect* s) { s->onDisconnect(self); },
                                                    "IHardwareDevice::Connect::onDisconnect");
    // The timer is made before recovery_mutex_ is taken; the check of recovery_ and the storing of
    // the timer then share that lock with onTimerEvent and onBTDisconnected.
    std::shared_ptr<ITimer> timer = makeTimer(0);
    std::lock_guard<std::mutex> lock(recovery_mutex_);
    if (!recovery_.load())
        return;  // a write succeeded meanwhile
    // If subscribing fails, recovery_timer_ stays empty and no ping is ever scheduled from here.
    if (!timer || !Subscriber<ITimer::TimerEvent>::subscribe(timer, DeliveryQueued, std::string())) {
        MTRACE(0, "   -- MacOSDevice::startBTExclusiveAccessRecoveryMode subscribe(deactivation_timer) error.");
        return;
    }
    recovery_timer_ = timer;
    // makeTimer(0) gives the id 0, the only id onTimerEvent acts on.
    timer->start(recoveryPeriodMs());
}

void MacOSDevice::stopBTExclusiveAccessRecoveryMode()
{
    MTRACE(2, "MacOSDevice::stopBTExclusiveAccessRecoveryMode - is_main_thread=%d", onMainThread());
    // The timer is stopped before onConnect is produced, so no tick pings after the device is
    // reported connected.
    stopRecoveryTimer();
    MTRACE(2, "   -- producing IHardwareDevice::Connect::onConnect()");
    produceConnect("IHardwareDevice::Connect::onConnect");
}

// Unsubscribes from the recovery timer under the lock, stops it outside.
void MacOSDevice::stopRecoveryTimer()
{
    std::shared_ptr<ITimer> timer;
    {
        std::lock_guard<std::mutex> lock(recovery_mutex_);
        // Moving the timer out leaves recovery_timer_ null, so onTimerEvent will not restart it
        // and a second stop finds nothing.
        timer = std::move(recovery_timer_);
        if (timer)
            Subscriber<ITimer::TimerEvent>::unsubscribe(timer);
    }
    if (timer)
        timer->stop();
}

void MacOSDevice::reportConnect(const std::string& label)
{
    MTRACE(3, "MacOSDevice::reportConnect");
    produceConnect(label);
}

void MacOSDevice::produceConnect(const std::string& label)
{
    // Cleared before onConnect is produced.
    confirmed_disconnected_.store(false);
    ::devio::xTrace2a("Connect", 2, __PRETTY_FUNCTION__, "pid %04x producing onConnect()",
                      static_cast<unsigned>(pid()));
    std::shared_ptr<IHardwareDevice> self = weak_from_this().lock();
    if (self)
        Producer<IHardwareDevice::Connect>::produce([self](IHardwareDevice::Connect* s) { s->onConnect(self); }, label);
}

void MacOSDevice::onTimerEvent(int id)
{
    MTRACE(3, "MacOSDevice::onTimerEvent(id = %d)", id);
    // Only id 0, the recovery timer, is handled.
    if (id != 0)
        return;
    // On success the timer is not restarted, so recovery ticks end here.
    if (write(kRecoveryPing, true)) {
        MTRACE(2, "   -- successfully PINGed the device. Getting out of recovery mode.");
        return;
    }
    MTRACE(2, "   -- still trying to communicate with HID device. Trying again in 1 [s] ...");
    std::lock_guard<std::mutex> lock(recovery_mutex_);
    // Restarted only while recovery_ still holds and neither stopRecoveryTimer nor
    // onBTDisconnected has taken the timer.
    if (recovery_.load() && recovery_timer_)
        recovery_timer_->start(recoveryPeriodMs());
}

// ---- Bluetooth ----

void MacOSDevice::registerBluetoothNotifications(const std::shared_ptr<IOBluetoothDevice>& device)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null device is ignored, and so is a second registration. Because the check and the
        // install use separate lock sections, two callers can both build forwarders; the second
        // section decides which one is kept.
        if (forwarder_ || !device)
            return;
    }
    // Made without the device's lock: the forwarder holds its own while it
    // calls the device.
    auto forwarder = std::make_shared<BluetoothNotificationForwarder>();
    forwarder->setNotificationSink(this);
    // The callbacks hold only a weak pointer, so once the forwarder is dropped they do nothing.
    std::weak_ptr<BluetoothNotificationForwarder> weak = forwarder;
    // Connect notifications are registered for any device, but disconnect notifications only for
    // this one.
    auto connect = IOBluetoothDevice::registerForConnectNotifications(
        [weak](IOBluetoothUserNotification* n, IOBluetoothDevice* d) {
            if (auto f = weak.lock())
                f->onBTConnected(n, d);
        });
    auto disconnect =
        device->registerForDisconnectNotification([weak](IOBluetoothUserNotification* n, IOBluetoothDevice* d) {
            if (auto f = weak.lock())
                f->onBTDisconnected(n, d);
        });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!forwarder_) {
            forwarder_ = std::move(forwarder);
            connect_notification_ = std::move(connect);
            disconnect_notification_ = std::move(disconnect);
            return;
        }
    }
    // Another thread registered meanwhile.
    connect->unregister();
    disconnect->unregister();
    forwarder->setNotificationSink(nullptr);
}

void MacOSDevice::onBTConnected(IOBluetoothUserNotification*, IOBluetoothDevice*)
{
    // Only traced; no state changes on connect.
    MTRACE(3, "MacOSDevice::onBTConnected");
}

void MacOSDevice::onBTDisconnected(IOBluetoothUserNotification*, IOBluetoothDevice*)
{
    MTRACE(2, "MacOSDevice::onBTDisconnected() - is_main_thread=%d", onMainThread());
    std::shared_ptr<ITimer> timer;
    {
        std::lock_guard<std::mutex> lock(recovery_mutex_);
        if (recovery_timer_) {
            MTRACE(2, "   -- recovery timer active. Killing it.");
            // A disconnect ends recovery, so a pending tick cannot restart the timer.
            recovery_.store(false);
            timer = std::move(recovery_timer_);
            Subscriber<ITimer::TimerEvent>::unsubscribe(timer);
        }
    }
    if (timer)
        timer->stop();
    MTRACE(2, "   -- producing IHardwareDevice::Connect::onDisconnect()");
    auto self = weak_from_this().lock();
    if (!self)
        return;
    // onDisconnect is produced on every disconnect, whether or not recovery was active.
    std::shared_ptr<IHardwareDevice> device = self;
    Producer<IHardwareDevice::Connect>::produce([device](IHardwareDevice::Connect* s) { s->onDisconnect(device); },
                                                "IHardwareDevice::Connect::onDisconnect");
}

void MacOSDevice::refreshBTState()
{
    bool armed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A poll is armed only after notifications are registered and while no poll is pending.
        armed = forwarder_ && !poll_timer_;
    }
    if (armed)
        setupPollTimer();
}

void MacOSDevice::setupPollTimer()
{
    std::weak_ptr<BluetoothNotificationForwarder> weak;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!forwarder_ || poll_timer_)
            return;
        weak = forwarder_;
    }
    // A zero interval makes a one-shot timer that fires at the current time, as soon as the run
    // loop services it.
    CFRunLoopTimerRef timer = CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0, 0, 0,
                                                              [weak](CFRunLoopTimerRef t) {
                                                                  if (auto f = weak.lock())
                                                                      f->onPollTimer(t);
                                                              });
    if (!timer) {
        MTRACE(0, "MacOSDevice::setupPollTimer - could not create poll timer!");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before it is added, so closePollTimer can find it from the handler.
        poll_timer_ = timer;
    }
    // Added to the calling thread's run loop, so it fires only on that thread while the thread
    // runs its loop.
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
}

void MacOSDevice::onPolltimer(CFRunLoopTimerRef)
{
    // The bus may let go of this device: it lives until the call ends.
    auto self = weak_from_this().lock();
    auto bt = bluetoothDevice();
    // Without a device object nothing is removed; only an object that reports unpaired leads to
    // removal.
    if (bt && !bt->isPaired()) {
        MTRACE(2, "  -- device has been unpaired... removing it!");
        auto bus = busObject();
        if (bus && self)
            bus->deviceWasRemoved(self);
    }
    // Each poll is a single check; closing the timer clears poll_timer_ so refreshBTState can arm
    // another.
    closePollTimer();
}

void MacOSDevice::closePollTimer()
{
    CFRunLoopTimerRef timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the timer out under the lock means only one caller invalidates and releases it.
        timer = std::exchange(poll_timer_, nullptr);
    }
    if (!timer)
        return;
    if (CFRunLoopTimerIsValid(timer))
        CFRunLoopTimerInvalidate(timer);
    // Releases the reference from CFRunLoopTimerCreateWithHandler; invalidation removes the timer
    // from its run loop.
    CFRelease(timer);
}

void MacOSDevice::setBluetoothDeviceObject(std::shared_ptr<IOBluetoothDevice> device, int pid)
{
    if (!device)
        return;
    std::string address, path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first object wins; later calls change nothing, not even the product ID.
        if (m_bluetoothDevice)
            return;
        m_bluetoothDevice = device;
        bt_address_ = device->addressString();
        name_ = device->name();
        // Example: address "aa-bb-cc-dd-ee-ff" gives the path "/Bluetooth/aa-bb-cc-dd-ee-ff".
        path_ = "/Bluetooth/" + bt_address_;
        address = bt_address_;
        path = path_;
    }
    pid_.store(pid);
    // Called after the lock is released, since registration takes mutex_ itself.
    registerBluetoothNotifications(device);
    MTRACE(3, "MacOSDevice::setBluetoothDeviceObject() - BT address = %s, pid = 0x%04x", address.c_str(),
           static_cast<unsigned>(pid));
    MTRACE(3, "MacOSDevice::setBluetoothDeviceObject() - service path = %s", path.c_str());
}

}  // namespace devio
