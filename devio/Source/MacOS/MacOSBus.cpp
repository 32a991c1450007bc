/*
 * Finds the maker's HID devices through an IOHIDManager, wraps each in a MacOSDevice kept in
 * devices_ under mutex_, and announces plugs and unplugs to subscribers through Producer.
 * devices() also lists paired but disconnected Bluetooth devices, taking their product ID from the
 * SDP Device ID record or from a per-address PID cache saved as a property list in the persistent
 * folder. The HID manager starts lazily on the first devices() or subscribe, and its callbacks run
 * on that thread's run loop. Power notifications forward sleep and wake to devices and
 * subscribers, re-attaching Bluetooth handles on wake, and an FSEvents stream on the preferences
 * folder refreshes Bluetooth state. Static C callbacks get the raw bus pointer as context and
 * forward to member methods, so the destructor tears every source down first.
 */
#include "MacOS/MacOSBus.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "BusFactory.h"
#include "ErrorCode.h"
#include "MacOS/MacOSBlepp.h"
#include "MacOS/MacOSDevice.h"
#include "platform/CoreFoundation/CFPropertyList.h"
#include "platform/IOBluetooth/IOBluetooth.h"
#include "xlog.h"

// Tags each trace with the "MacOSBus" channel and the enclosing function's full signature.
#define BTRACE(level, ...) ::devio::xTrace2a("MacOSBus", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

namespace {

// Used both as the HID matching vendor and as the value the SDP vendor attribute must equal before
// a disconnected Bluetooth device is listed.
constexpr unsigned kVendorId = 0x2F5A;
// Attribute IDs read from the Device Identification service record by serviceRecordAttribute in
// devices().
constexpr std::uint16_t kVendorIdAttribute = 0x0201;
constexpr std::uint16_t kProductIdAttribute = 0x0202;

// Guards only the version path setting; it is shared by every bus instance.
std::mutex g_settings_mutex;
std::string& versionPathSetting()
{
    // A function-local static is built from the default on first call, not during static
    // initialization.
    static std::string path = MacOSBus::kDefaultSystemVersionPath;
    return path;
}

// The device manager makes this bus; tests that want no platform bus install
// an empty factory while they run.
const bool g_registered = [] {
    // Runs once during static initialization; the bool exists only to give this registration a
    // place to run.
    setPlatformBusFactory([](const std::shared_ptr<IDeviceManager>& manager) -> std::shared_ptr<IHardwareBus> {
        return MacOSBus::create(manager);
    });
    return true;
}();

// The wrapper's calls for code that has no bus at hand.
struct Layer final : MacOSAbstractionLayer {};

bool isBluetoothTransport(const std::string& transport)
{
    // Exact, case-sensitive match against the two transport strings; any other value, including
    // empty, is not Bluetooth.
    return transport == "Bluetooth" || transport == "Bluetooth Low Energy";
}

bool sameAddress(const std::string& a, const std::string& b)
{
    // Empty addresses never match, so two devices with unknown addresses are never taken for one;
    // case is ignored, so "AA-BB" equals "aa-bb".
    return !a.empty() && !b.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

CFNumberRef number32(int value)
{
    SInt32 v = value;
    // Returns a new reference under the Create rule; every caller here releases it.
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
}

// Bundles the bus and the output vector into the single context pointer CFSetApplyFunction passes;
// the bool is true for an object made during this pass.
struct Enumeration {
    MacOSBus* bus;
    std::vector<std::pair<std::shared_ptr<MacOSDevice>, bool>>* collected;  // object, new
};

}  // namespace

std::shared_ptr<MacOSBus> MacOSBus::create(std::shared_ptr<IDeviceManager> manager)
{
    // make_shared is needed because later code uses weak_from_this(); a bus not owned by a
    // shared_ptr would drop every new device.
    return std::make_shared<MacOSBus>(std::move(manager));
}

void MacOSBus::setSystemVersionPath(std::string path)
{
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    // An empty path restores the default.
    versionPathSetting() = path.empty() ? kDefaultSystemVersionPath : std::move(path);
}

std::string MacOSBus::systemVersionPath()
{
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    return versionPathSetting();
}

int MacOSBus::systemMinorVersion(const std::string& path)
{
    std::string version;
    if (CFPropertyListRef list = platform::ReadPropertyListFile(path)) {
        // Only a dictionary is read; any other property-list type, a missing file or a missing key
        // leaves version empty. The list is released in every case.
        if (::CFGetTypeID(list) == CFDictionaryGetTypeID())
            version = platform::toStdString(
                CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), CFSTR("ProductVersion")));
        ::CFRelease(list);
    }
    // Takes the text between the first and second dots: "10.13.6" gives "13" and so 13; "10.9"
    // gives "9" and so 9.
    const auto first = version.find('.');
    if (first == std::string::npos)
        return 8;
    const auto next = version.find('.', first + 1);
    // When there is no second dot the substring runs to the end.
    const std::string minor =
        version.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
    // atoi yields 0 for non-numeric text, which also falls below the constructor's threshold.
    return std::atoi(minor.c_str());
}

MacOSBus::MacOSBus(std::shared_ptr<IDeviceManager> manager) : manager_(manager)
{
    BTRACE(2, "MacOSBus::MacOSBus");
    bool ble = false, useBlepp = false, monitor = false;
    // manager_ is held weakly, as bluetoothSupport() locks it; a null manager leaves all three
    // flags false.
    if (manager) {
        manager->config_get(ConfigBleActive, &ble);
        manager->config_get(ConfigUseBlepp, &useBlepp);
        manager->config_get(ConfigBleMonitor, &monitor);
    }
    // The transport is made only when Bluetooth Low Energy is active and either monitoring or use
    // of the transport is configured.
    if (ble && (monitor || useBlepp)) {
        const int osVer = systemMinorVersion(systemVersionPath());
        BTRACE(3, "MacOSBus::MacOSBus osVer=%d", osVer);
        // For example "10.8.5" gives 8, so blepp_ stays null and each MacOSDevice built later
        // receives a null transport.
        if (osVer < 9) {
            BTRACE(3, "MacOSBus::MacOSBus not supporting blepp on 10.8 or older");
        } else {
            // Arguments follow the MacOSBlepp constructor: useBlepp sets writing to the
            // characteristic and monitor sets monitoring.
            blepp_ = std::make_shared<MacOSBlepp>(useBlepp, monitor);
            BTRACE(3, "MacOSBus::MacOSBus supporting blepp");
        }
    }
    // Registers on the constructing thread's run loop, which registerForSystemPower remembers for
    // removal.
    MacOSBus::registerForSystemPower();
}

MacOSBus::~MacOSBus()
{
    BTRACE(2, "MacOSBus::~MacOSBus enter");
    // The FSEvents stream and the power port also carry the raw this pointer, so both go before
    // the HID manager.
    stopBluetoothMonitor();
    MacOSBus::unRegisterForSystemPower();
    if (hid_manager_) {
        // No call-back may reach this object any more.
        IOHIDManagerClose(hid_manager_, kIOHIDOptionsTypeNone);
        CFRelease(hid_manager_);
        hid_manager_ = nullptr;
    }
    BTRACE(2, "MacOSBus::~MacOSBus exit");
}

std::vector<std::shared_ptr<MacOSDevice>> MacOSBus::deviceList()
{
    // Returns a copy so the loops that call into devices run without holding mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

bool MacOSBus::bluetoothSupport()
{
    // With the manager gone, the error is set and Bluetooth counts as unsupported.
    auto manager = manager_.lock();
    if (!manager) {
        setError(ErrShutDown);
        return false;
    }
    bool classic = false, ble = false;
    manager->config_get(ConfigBluetoothActive, &classic);
    manager->config_get(ConfigBleActive, &ble);
    return classic || ble;
}

bool MacOSBus::bluetoothIgnored(IOHIDDeviceRef device, const char* where)
{
    // A device is skipped only when both classic and Low Energy Bluetooth are off.
    if (bluetoothSupport())
        return false;
    CFTypeRef transport = IOHIDDeviceGetProperty(device, CFSTR(kIOHIDTransportKey));
    if (isBluetoothTransport(platform::toStdString(transport))) {
        BTRACE(3, "%s: Bluetooth device ignored because bluetooth support has been disabled.", where);
        return true;
    }
    // A missing product ID reads as 0 and is kept; 0xB012 & 0xF000 gives 0xB000, so that device is
    // skipped.
    if ((MacOSDevice::staticGetLongProperty(device, CFSTR(kIOHIDProductIDKey), 0) & 0xF000) == 0xB000) {
        BTRACE(3, "%s: Bluetooth device (0xBxxx) ignored because bluetooth support has been disabled.", where);
        return true;
    }
    return false;
}

// The result matches the vendor ID together with either usage pair: page 0xFF00 usage 0x0002, or
// page 0xFF43 alone. The caller owns the returned dictionary.
CFMutableDictionaryRef MacOSBus::createhMatchingDict()
{
    // The dictionary retains the value through the CFType callbacks, so releasing the +1 reference
    // leaves the dictionary as its only owner; also used for the pairs array.
    auto entry = [](const void* key, CFTypeRef value, CFMutableDictionaryRef dict) {
        CFDictionarySetValue(dict, key, value);
        ::CFRelease(value);
    };
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    entry(CFSTR(kIOHIDVendorIDKey), number32(kVendorId), dict);
    CFMutableDictionaryRef longCollection = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    entry(CFSTR(kIOHIDDeviceUsagePageKey), number32(0xFF00), longCollection);
    entry(CFSTR(kIOHIDDeviceUsageKey), number32(0x0002), longCollection);
    CFMutableDictionaryRef vendorPage = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    entry(CFSTR(kIOHIDDeviceUsagePageKey), number32(0xFF43), vendorPage);
    // The array retains both dictionaries, so the two releases below leave it the sole owner.
    CFMutableArrayRef pairs = CFArrayCreateMutable(kCFAllocatorDefault, 2, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(pairs, longCollection);
    CFArrayAppendValue(pairs, vendorPage);
    CFRelease(longCollection);
    CFRelease(vendorPage);
    entry(CFSTR(kIOHIDDeviceUsagePairsKey), pairs, dict);
    return dict;
}

void MacOSBus::lazyStart()
{
    // Makes the call idempotent; if creation failed, hid_manager_ is still null and the next call
    // tries again.
    if (hid_manager_)
        return;
    BTRACE(3, "MacOSBus::lazyStart");
    hid_manager_ = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    if (!hid_manager_)
        return;
    CFMutableDictionaryRef matching = createhMatchingDict();
    IOHIDManagerSetDeviceMatching(hid_manager_, matching);
    CFRelease(matching);
    // Registers this as a raw context, which is why the destructor closes the manager before the
    // object goes.
    IOHIDManagerRegisterDeviceMatchingCallback(hid_manager_, &MacOSBus::deviceMatchingCallback, this);
    IOHIDManagerRegisterDeviceRemovalCallback(hid_manager_, &MacOSBus::deviceRemovalCallback, this);
    // Callbacks run on the run loop of whichever thread first calls devices() or on_subscribe.
    IOHIDManagerScheduleWithRunLoop(hid_manager_, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
}

bool MacOSBus::on_subscribe(IHardwareBus::PlugUnplug*)
{
    // Subscribing starts matching so new devices arrive through onDeviceAdded; it always succeeds.
    lazyStart();
    return true;
}

void MacOSBus::plug(const std::shared_ptr<MacOSDevice>& device)
{
    std::shared_ptr<IHardwareDevice> hardware = device;
    // The lambda captures its own shared_ptr, so the device lives for every subscriber's call.
    Producer<IHardwareBus::PlugUnplug>::produce([hardware](PlugUnplug* s) { s->onPlug(hardware); },
                                                "MacOSBus::PlugUnplug::onPlug");
    // Only the first plugged Bluetooth device starts the monitor; later calls return early.
    startBluetoothMonitor(device);
}

std::vector<std::shared_ptr<IHardwareDevice>> MacOSBus::devices()
{
    lazyStart();
    // Only the first call walks the HID manager's current set; later arrivals come through the
    // matching callback.
    if (first_enumeration_) {
        BTRACE(3, "MacOSBus::devices enumerating for the first time");
        std::vector<std::pair<std::shared_ptr<MacOSDevice>, bool>> collected;
        if (hid_manager_) {
            // The copy may be null when nothing matches; it follows the Copy rule and is released.
            if (CFSetRef set = IOHIDManagerCopyDevices(hid_manager_)) {
                Enumeration enumeration{this, &collected};
                CFSetApplyFunction(set, &MacOSBus::deviceEnumeratedCallback, &enumeration);
                CFRelease(set);
            }
        }
        {
            // An object the matching call-back listed already keeps its handle:
            // two objects on one handle would take each other's input.
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<std::shared_ptr<MacOSDevice>> list;
            // Devices of this pass come first, then earlier ones the pass missed: devices_ [A,B]
            // and collected [(B,old),(C,new)] give [B,C,A].
            for (const auto& [device, fresh] : collected)
                list.push_back(device);
            for (const auto& earlier : devices_)
                if (std::find(list.begin(), list.end(), earlier) == list.end())
                    list.push_back(earlier);
            devices_ = std::move(list);
        }
        // Plugs are sent after the lock is released, and only for objects made in this pass, so a
        // device already listed is not announced twice.
        for (const auto& [device, fresh] : collected) {
            if (!fresh)
                continue;
            BTRACE(3, "MacOSBus::on_subscribe sending onPlug(pid = 0x%08x) to subscribers\n",
                   static_cast<unsigned>(device->pid()));
            plug(device);
        }
        first_enumeration_ = false;
    }

    if (bluetoothSupport()) {
        for (const auto& bt : IOBluetoothDevice::pairedDevices()) {
            const std::string address = bt->addressString();
            const bool connected = bt->isConnected();
            BTRACE(3, "MacOSBus::devices() bluetooth device: %s %s (%s)", bt->name().c_str(), address.c_str(),
                   connected ? "connected" : "not connected");
            // Connected devices are left to the HID manager, so only paired and disconnected ones
            // are added here.
            if (connected)
                continue;  // it arrives through the HID manager
            int pid = 0;
            // With an SDP record the vendor must match and a missing product attribute gives pid
            // 0; without a record the cached PID for the address is used, and unknown addresses
            // are skipped.
            if (auto vendor =
                    bt->serviceRecordAttribute(IOBluetoothDevice::kDeviceIdentificationService, kVendorIdAttribute)) {
                if (*vendor != kVendorId) {
                    BTRACE(3, "MacOSBus::devices() bluetooth device not a korvaine device, ignoring");
                    continue;
                }
                pid = static_cast<int>(
                    bt->serviceRecordAttribute(IOBluetoothDevice::kDeviceIdentificationService, kProductIdAttribute)
                        .value_or(0));
            } else if (!lookupPid(address, pid)) {
                BTRACE(3,
                       "MacOSBus::devices() bluetooth device could not get SDP record and we don't know this "
                       "device, ignoring");
                continue;
            }
            // A fresh copy each iteration also sees devices pushed by earlier iterations, so one
            // address is listed once.
            const auto list = deviceList();
            if (std::any_of(list.begin(), list.end(),
                            [&](const auto& d) { return sameAddress(d->getBTAddress(), address); }))
                continue;
            // When no shared_ptr owns the bus any more, the rest of the paired devices are
            // skipped.
            auto self = weak_from_this().lock();
            if (!self)
                break;
            // No HID handle yet; onDeviceAdded gives it one when a connecting device has the same
            // Bluetooth address.
            auto device = std::make_shared<MacOSDevice>(self, nullptr, blepp_);
            device->setBluetoothDeviceObject(bt, pid);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                devices_.push_back(device);
            }
            BTRACE(3, "MacOSBus::devices() adding disconnected BlueTooth device: %s", address.c_str());
            plug(device);
        }
    }
    const auto list = deviceList();
    return std::vector<std::shared_ptr<IHardwareDevice>>(list.begin(), list.end());
}

std::vector<std::shared_ptr<IHardwareBus>> MacOSBus::secondary_busses()
{
    // A copy, returned under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return secondary_;
}

void MacOSBus::refresh()
{
    if (!bluetoothSupport())
        return;
    // Loops over a copy, so refreshBTState runs without mutex_.
    for (const auto& device : deviceList())
        device->refreshBTState();
}

void MacOSBus::onDeviceEnumerated(IOHIDDeviceRef device,
                                  std::vector<std::pair<std::shared_ptr<MacOSDevice>, bool>>& collected)
{
    // Set values are untyped, so anything other than an HID device is ignored.
    if (CFGetTypeID(device) != IOHIDDeviceGetTypeID())
        return;
    if (bluetoothIgnored(device, "MacOSBus::onDeviceEnumerated()"))
        return;
    for (const auto& listed : deviceList()) {
        // An object already holding this handle is reused and marked old; new objects are only
        // collected here and devices() merges them into the list.
        if (listed->isRef(device)) {
            collected.emplace_back(listed, false);
            return;
        }
    }
    auto self = weak_from_this().lock();
    // An empty lock means no shared_ptr owns the bus; the device is skipped.
    if (!self) {
        BTRACE(1, "MacOSBus::onDeviceEnumerated shared_from_this threw an exception, so ignoring device");
        return;
    }
    collected.emplace_back(std::make_shared<MacOSDevice>(self, device, blepp_), true);
}

void MacOSBus::onDeviceAdded(IOHIDDeviceRef device)
{
    BTRACE(3, "MacOSBus::onDeviceAdded (IOHIDDeviceRef=%p)", static_cast<void*>(device));
    if (bluetoothIgnored(device, "MacOSBus::onDeviceAdded()"))
        return;
    std::string btAddress;
    bool looked = false;
    // Three outcomes: a known handle does nothing, a listed Bluetooth device with the same address
    // takes the handle, anything else becomes a new device.
    for (const auto& listed : deviceList()) {
        if (listed->isRef(device)) {
            BTRACE(3, "  attaching to existing device");
            BTRACE(3, "      new device use count = %d", static_cast<int>(listed.use_count()));
            return;
        }
        if (!listed->isBluetoothDevice())
            continue;
        // The address is looked up once, only when a listed Bluetooth device is met; if lookup
        // fails it stays empty and never matches, so a new device is made.
        if (!looked) {
            looked = true;
            if (auto bt = MacOSDevice::staticBluetoothDeviceFromHidRef(device))
                btAddress = bt->addressString();
        }
        if (!sameAddress(listed->getBTAddress(), btAddress))
            continue;
        BTRACE(3, "  reconnecting existing BlueTooth device: %s", btAddress.c_str());
        listed->setHandle(device);
        listed->open();
        // With a driver loaded the handle is still attached and opened, but no connect event is
        // sent.
        if (listed->isDriverSupportedBTDevice())
            BTRACE(3, "  -- there is a driver loaded for this device. Not producing onConnect event.");
        else
            listed->reportConnect("MacOSBus::onDeviceAdded");
        return;
    }
    BTRACE(3, "  attaching to new device");
    auto self = weak_from_this().lock();
    if (!self) {
        BTRACE(1, "    shared_from_this threw an exception... ignoring device");
        return;
    }
    // Appended under the lock, then plugged after it is released.
    auto added = std::make_shared<MacOSDevice>(self, device, blepp_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back(added);
    }
    plug(added);
}

void MacOSBus::onDeviceRemoved(IOHIDDeviceRef device)
{
    // Removal is handled on the main run loop; from another thread the handle is retained so it
    // outlives the queued block, and a weak pointer lets a destroyed bus just release it.
    if (CFRunLoopGetCurrent() != CFRunLoopGetMain()) {
        std::weak_ptr<MacOSBus> weak = weak_from_this();
        CFRetain(device);
        CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopCommonModes, [weak, device] {
            if (auto self = weak.lock())
                self->onDeviceRemoved(device);
            Layer().CFRelease(device);
        });
        // Wakes the main loop so the block runs without waiting for another event.
        CFRunLoopWakeUp(CFRunLoopGetMain());
        return;
    }
    BTRACE(3, "MacOSBus::onDeviceRemoved (IOHIDDeviceRef=%p)\n", static_cast<void*>(device));
    std::shared_ptr<MacOSDevice> found;
    // Searches a copy; if several objects matched, the last would be taken.
    for (const auto& listed : deviceList())
        if (listed->isRef(device))
            found = listed;
    if (!found)
        return;
    // A still-paired device stays listed with its handle closed and invalidated, so a later
    // onDeviceAdded can reattach it by address.
    if (found->isPairedBluetoothDevice()) {
        BTRACE(3, "  -- device: 0x%x is a BlueTooth device and is still paired. Not removing it.",
               static_cast<unsigned>(found->pid()));
        found->close();
        found->invalidateHandle();
        return;
    }
    BTRACE(3, "  closing existing device\n");
    std::shared_ptr<IHardwareDevice> hardware = found;
    // Subscribers hear the unplug before the device leaves the list.
    Producer<IHardwareBus::PlugUnplug>::produce([hardware](PlugUnplug* s) { s->onUnplug(hardware); },
                                                "MacOSBus::PlugUnplug::onUnplug");
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), found), devices_.end());
}

void MacOSBus::deviceWasRemoved(std::shared_ptr<MacOSDevice> device)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A device no longer listed gets no second onUnplug; the lock is dropped while subscribers
        // run.
        if (std::find(devices_.begin(), devices_.end(), device) == devices_.end())
            return;
    }
    BTRACE(3,
           "MacOSBus::deviceWasRemoved. Device notified bus that it was removed (most likely: BT device "
           "unpaired).");
    std::shared_ptr<IHardwareDevice> hardware = device;
    Producer<IHardwareBus::PlugUnplug>::produce([hardware](PlugUnplug* s) { s->onUnplug(hardware); },
                                                "MacOSBus::PlugUnplug::onUnplug");
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

// ---- re-enumeration, sleep and wake ----

void MacOSBus::refreshBTDevices()
{
    BTRACE(3, "MacOSBus::refreshBTDevices() begin...");
    if (hid_manager_) {
        if (CFSetRef set = IOHIDManagerCopyDevices(hid_manager_)) {
            // Here the context is the bus itself, not an Enumeration.
            CFSetApplyFunction(set, &MacOSBus::deviceReEnumeratedCallback, this);
            CFRelease(set);
        }
    }
    BTRACE(3, "MacOSBus::refreshBTDevices() ...end");
}

void MacOSBus::onDeviceReEnumerated(IOHIDDeviceRef device)
{
    BTRACE(3, "MacOSBus::onDeviceReEnumeratedCallback (hidDeviceRef = %p)", static_cast<void*>(device));
    if (!bluetoothSupport()) {
        BTRACE(3, "  -- Bluetooth support has been disabled. Ignoring reenumeration.");
        return;
    }
    // Only the exact "Bluetooth" transport is re-enumerated, so Low Energy devices are skipped.
    if (platform::toStdString(IOHIDDeviceGetProperty(device, CFSTR(kIOHIDTransportKey))) != "Bluetooth") {
        BTRACE(3, "  -- This is not a Bluetooth device. Ignoring it.");
        return;
    }
    BTRACE(3, "  -- This is a Bluetooth device.");
    // Empty when the property is missing, which ends the call.
    const std::string address = platform::toStdString(IOHIDDeviceGetProperty(device, CFSTR("DeviceAddress")));
    if (address.empty()) {
        BTRACE(0, "  -- Could not retrieve Bluetooth device address.");
        return;
    }
    for (const auto& listed : deviceList()) {
        if (!listed->isBluetoothDevice() || !sameAddress(listed->getBTAddress(), address))
            continue;
        BTRACE(3, "  -- Reenumerating existing BlueTooth device: %s, name: %s", address.c_str(),
               listed->name().c_str());
        BTRACE(3, "  -- Updating device handle with: %p", static_cast<void*>(device));
        // Only the handle is replaced; no open and no event follow.
        listed->setHandle(device);
        return;
    }
    BTRACE(0, "  -- Could not find a device with BT address: %s in our list!", address.c_str());
}

void MacOSBus::registerForSystemPower()
{
    // this becomes the refcon MySleepCallBack receives; a zero port means registration failed and
    // no source is added.
    root_port_ = IORegisterForSystemPower(this, &notify_port_, &MacOSBus::MySleepCallBack, &notifier_);
    if (root_port_ == 0) {
        BTRACE(0, "IORegisterForSystemPower failed");
        return;
    }
    // Remembered so unregistering removes the source from the same loop whatever thread calls it.
    power_loop_ = CFRunLoopGetCurrent();
    ::CFRetain(power_loop_);  // the registering thread may end before the unregistering
    CFRunLoopAddSource(power_loop_, IONotificationPortGetRunLoopSource(notify_port_), kCFRunLoopCommonModes);
}

void MacOSBus::unRegisterForSystemPower()
{
    // Clearing notify_port_ below makes a second call return at once.
    if (!notify_port_)
        return;
    // The source leaves the run loop before its port is destroyed.
    CFRunLoopRemoveSource(power_loop_, IONotificationPortGetRunLoopSource(notify_port_), kCFRunLoopCommonModes);
    ::CFRelease(power_loop_);
    power_loop_ = nullptr;
    IODeregisterForSystemPower(&notifier_);
    IOServiceClose(root_port_);
    IONotificationPortDestroy(notify_port_);
    notify_port_ = nullptr;
    root_port_ = 0;
}

void MacOSBus::onMySleepCallBack(io_service_t, natural_t messageType, void* messageArgument)
{
    // The argument is the notification ID that IOAllowPowerChange must get back.
    const auto argument = reinterpret_cast<intptr_t>(messageArgument);
    BTRACE(3, "MacOSBus::onMySleepCallBack() - messageType %08lx, arg %08lx", static_cast<unsigned long>(messageType),
           static_cast<unsigned long>(argument));
    switch (messageType) {
        case kIOMessageCanSystemSleep:
            // Sleep is allowed at once, without asking devices.
            IOAllowPowerChange(root_port_, argument);
            break;
        case kIOMessageSystemWillSleep:
            // Devices and then subscribers are told before sleep is acknowledged, since the system
            // waits for that acknowledgement.
            for (const auto& device : deviceList())
                device->onPowerChange(true);
            Producer<IHardwareBus::PlugUnplug>::produce([](PlugUnplug* s) { s->onPowerChange(true); },
                                                        "MacOSBus::PlugUnplug::onPowerChange");
            IOAllowPowerChange(root_port_, argument);
            break;
        case kIOMessageSystemHasPoweredOn:
            // Handles are refreshed first, so devices and subscribers hear of power-on with
            // current handles; no acknowledgement is needed for this message.
            refreshBTDevices();
            for (const auto& device : deviceList())
                device->onPowerChange(false);
            Producer<IHardwareBus::PlugUnplug>::produce([](PlugUnplug* s) { s->onPowerChange(false); },
                                                        "MacOSBus::PlugUnplug::onPowerChange");
            break;
        default:
            break;
    }
}

// ---- Bluetooth monitor ----

void MacOSBus::startBluetoothMonitor(const std::shared_ptr<MacOSDevice>& device)
{
    BTRACE(3, "startBluetoothMonitor enter");
    // The monitor is created once, and only for a plugged Bluetooth device while Bluetooth support
    // is on.
    if (bluetooth_monitor_) {
        BTRACE(3, "startBluetoothMonitor exit, already running");
        return;
    }
    if (!bluetoothSupport()) {
        BTRACE(3, "startBluetoothMonitor exit, no bluetooth support, so not starting monitor");
        return;
    }
    if (device->bus_type() != BusTypeBluetooth) {
        BTRACE(3, "startBluetoothMonitor exit, onPlug device was not bluetooth, so not starting monitor");
        return;
    }
    const void* folder = CFSTR(kPreferencesFolder);
    CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, &folder, 1, &kCFTypeArrayCallBacks);
    // info carries the raw this with no retain callbacks, so the stream must stop before the bus
    // is destroyed.
    FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
    // File-level events on the preferences folder from now on, batched with a 3-second latency.
    bluetooth_monitor_ = FSEventStreamCreate(kCFAllocatorDefault, &MacOSBus::bluetoothMonitorCallback, &context, paths,
                                             kFSEventStreamEventIdSinceNow, 3.0, kFSEventStreamCreateFlagFileEvents);
    CFRelease(paths);
    if (!bluetooth_monitor_) {
        BTRACE(0, "startBluetoothMonitor failed to create bluetoothMonitorStream");
        return;
    }
    BTRACE(2, "startBluetoothMonitor created bluetoothMonitorStream");
    // Events arrive on the run loop of the thread calling plug.
    FSEventStreamScheduleWithRunLoop(bluetooth_monitor_, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    FSEventStreamStart(bluetooth_monitor_);
}

void MacOSBus::stopBluetoothMonitor()
{
    BTRACE(3, "stopBluetoothMonitor enter");
    if (bluetooth_monitor_) {
        // Stop, invalidate and release must come in this order; clearing the field lets a later
        // plug start a new stream.
        FSEventStreamStop(bluetooth_monitor_);
        FSEventStreamInvalidate(bluetooth_monitor_);
        FSEventStreamRelease(bluetooth_monitor_);
        bluetooth_monitor_ = nullptr;
    }
    BTRACE(3, "stopBluetoothMonitor exit");
}

void MacOSBus::onBluetoothMonitorEvent(size_t count, char** paths, const FSEventStreamEventFlags flags[])
{
    for (size_t i = 0; i < count; ++i) {
        BTRACE(2, "FsMonitor: Change in %s, flags 0x%lx", paths[i], static_cast<unsigned long>(flags[i]));
        // The whole path must equal kBluetoothPreferences; each matching event in a batch triggers
        // its own refresh.
        if (std::string(paths[i]) != kBluetoothPreferences)
            continue;
        BTRACE(3, "Bluetooth preferences changed");
        BTRACE(3, "Refreshing BT device states");
        refresh();
    }
}

// ---- PID cache ----

void MacOSBus::persistent_data_directory(std::string folder)
{
    BTRACE(3, "MacOSBus::persistent_data_directory %s", folder.c_str());
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty folder disables saving and skips reading the file.
        persistent_folder_ = folder;
        if (folder.empty())
            return;
        // Either form gives one slash: "/x/" and "/x" both give "/x/" plus the file name.
        path = folder.back() == '/' ? folder + kPidCacheFile : folder + "/" + kPidCacheFile;
    }
    BTRACE(3, "MacOSBus cache path: %s", path.c_str());
    if (CFPropertyListRef list = platform::ReadPropertyListFile(path)) {
        if (CFGetTypeID(list) == CFDictionaryGetTypeID()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [key, value] : static_cast<CFDictionaryRef>(list)->entries) {
                SInt32 pid = 0;
                // Entries without a string key and a 32-bit number value are skipped; file entries
                // override cached ones with the same key.
                if (CFGetTypeID(key) != CFStringGetTypeID() || CFGetTypeID(value) != CFNumberGetTypeID() ||
                    !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &pid))
                    continue;
                const std::string address = platform::toStdString(key);
                BTRACE(3, "MacOSBus cache merge from file: %s 0x%04x", address.c_str(), static_cast<unsigned>(pid));
                pid_cache_[address] = pid;
            }
        }
        CFRelease(list);
    }
    // Called after the lock scope ends, since savePidCache takes the non-recursive mutex_ itself;
    // devices() then lists disconnected paired devices whose PIDs just became known.
    savePidCache();
    (void)devices();
}

void MacOSBus::cachePid(const char* address, int pid)
{
    // A null or empty address is ignored.
    const std::string key = address ? address : "";
    BTRACE(3, "MacOSBus::cachePid %s 0x%04x", key.c_str(), static_cast<unsigned>(pid));
    if (key.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keys match without case, so "AA" and "aa" share one entry; an unchanged value skips the
        // file write.
        auto it = std::find_if(pid_cache_.begin(), pid_cache_.end(),
                               [&](const auto& entry) { return sameAddress(entry.first, key); });
        if (it != pid_cache_.end() && it->second == pid)
            return;
        if (it != pid_cache_.end())
            it->second = pid;
        else
            pid_cache_[key] = pid;
    }
    savePidCache();
}

bool MacOSBus::lookupPid(const std::string& address, int& pid)
{
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A linear search ignoring case; pid is left untouched when nothing is found.
        auto it = std::find_if(pid_cache_.begin(), pid_cache_.end(),
                               [&](const auto& entry) { return sameAddress(entry.first, address); });
        if (it != pid_cache_.end()) {
            pid = it->second;
            found = true;
        }
    }
    BTRACE(3, "MacOSBus::lookupPid %s 0x%04x returned %d", address.c_str(), static_cast<unsigned>(found ? pid : 0),
           found ? 1 : 0);
    return found;
}

void MacOSBus::savePidCache()
{
    // The whole file is written under the lock, so that writes of two
    // threads cannot land in the wrong order.
    std::lock_guard<std::mutex> lock(mutex_);
    // With no folder the cache stays in memory only.
    if (persistent_folder_.empty())
        return;
    BTRACE(3, "MacOSBus::savePidCache");
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    // The file is rebuilt from the whole cache each time; a failed write is only traced.
    for (const auto& [address, pid] : pid_cache_) {
        BTRACE(3, "MacOSBus cache save to file: %s 0x%04x", address.c_str(), static_cast<unsigned>(pid));
        CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, address.c_str(), kCFStringEncodingUTF8);
        CFNumberRef value = number32(pid);
        CFDictionarySetValue(dict, key, value);
        CFRelease(key);
        CFRelease(value);
    }
    const std::string path = persistent_folder_.back() == '/' ? persistent_folder_ + kPidCacheFile
                                                              : persistent_folder_ + "/" + kPidCacheFile;
    if (!platform::WritePropertyListFile(path, dict))
        BTRACE(1, "MacOSBus::savePidCache could not write %s", path.c_str());
    CFRelease(dict);
}

// ---- platform call-backs ----

void MacOSBus::deviceMatchingCallback(void* context, IOReturn, void*, IOHIDDeviceRef device)
{
    // The context is the raw bus pointer registered in lazyStart; null pointers are dropped.
    if (context && device)
        static_cast<MacOSBus*>(context)->onDeviceAdded(device);
}

void MacOSBus::deviceRemovalCallback(void* context, IOReturn, void*, IOHIDDeviceRef device)
{
    if (context && device)
        static_cast<MacOSBus*>(context)->onDeviceRemoved(device);
}

void MacOSBus::deviceEnumeratedCallback(const void* value, void* context)
{
    if (!context || !value)
        return;
    // The context is the Enumeration on devices()'s stack, valid only during CFSetApplyFunction.
    auto* enumeration = static_cast<Enumeration*>(context);
    enumeration->bus->onDeviceEnumerated(static_cast<IOHIDDeviceRef>(const_cast<void*>(value)),
                                         *enumeration->collected);
}

void MacOSBus::deviceReEnumeratedCallback(const void* value, void* context)
{
    if (context && value)
        static_cast<MacOSBus*>(context)->onDeviceReEnumerated(static_cast<IOHIDDeviceRef>(const_cast<void*>(value)));
}

void MacOSBus::MySleepCallBack(void* refcon, io_service_t service, natural_t messageType, void* messageArgument)
{
    // refcon is the pointer given to IORegisterForSystemPower.
    if (refcon)
        static_cast<MacOSBus*>(refcon)->onMySleepCallBack(service, messageType, messageArgument);
}

void MacOSBus::bluetoothMonitorCallback(ConstFSEventStreamRef, void* info, size_t numEvents, void* eventPaths,
                                        const FSEventStreamEventFlags eventFlags[], const FSEventStreamEventId[])
{
    // info is the context's info field; without the CFTypes flag, eventPaths is a C array of C
    // strings.
    if (info)
        static_cast<MacOSBus*>(info)->onBluetoothMonitorEvent(numEvents, static_cast<char**>(eventPaths), eventFlags);
}

}  // namespace devio
