/*
 * Pairs MacOSDevice objects with connected Bluetooth LE peripherals that offer the blepp service
 * and carries their reports over its characteristic. addDevice builds a central manager on a
 * private run-loop thread. onState then retains and connects each connected peripheral with that
 * service, and BleppDelegate walks the discovery, reads serial and PnP ID and hands each result
 * back. processDev pairs a peripheral whose serial, product ID and characteristic are all known
 * with a pending device of equal values and turns on notifications; after that, dowrite and
 * onReport move reports each way. One mutex guards all the maps, and platform and device calls run
 * outside it.
 */
#include "MacOS/MacOSBlepp.h"

#include <cctype>
#include <cstdio>
#include <future>

#include "MacOS/MacOSDevice.h"
#include "xlog.h"

#define LTRACE(level, ...) ::devio::xTrace2a("MacOSBLE", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

// Formats the UUID bytes as lowercase hex with a dash after bytes 3, 5, 7 and 9: 16 bytes give the
// 8-4-4-4-12 form, while a 2-byte UUID gives four digits and no dash.
std::string representativeString(const CBUUID& uuid)
{
    const auto& bytes = uuid.data();
    std::string out;
    char part[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // part holds two digits plus the terminator, and %02x keeps a leading zero, so byte 0x0a
        // becomes "0a".
        std::snprintf(part, sizeof part, "%02x", bytes[i]);
        out += part;
        if (i == 3 || i == 5 || i == 7 || i == 9)
            out += '-';
    }
    return out;
}

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Compares in lowercase, so a constant may be written in any case, but it must have this same dash
// layout and length.
bool is(const CBUUID& uuid, const char* text) { return representativeString(uuid) == lower(text); }

CBUUID uuid(const char* text) { return CBUUID::UUIDWithString(text); }

}  // namespace

}  // namespace devio

using devio::is;
using devio::uuid;

// ---- BleppDelegate ----

void BleppDelegate::setNotificationSink(devio::IBleppNotifications* sink) { _notifications.store(sink); }

// Keeps the peripheral alive and counts how often it was retained; a null pointer is ignored, and
// a repeated retain only raises the count.
void BleppDelegate::retainDevice(const std::shared_ptr<CBPeripheral>& peripheral)
{
    if (!peripheral)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& entry = retainedDevices[peripheral.get()];
    entry.first = peripheral;
    ++entry.second;
}

void BleppDelegate::releaseDevice(CBPeripheral* peripheral)
{
    std::shared_ptr<CBPeripheral> last;  // released outside the lock
    // The guard is constructed after last, so the mutex unlocks first and the reference in last
    // drops afterwards.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = retainedDevices.find(peripheral);
    if (it == retainedDevices.end())
        return;
    // Only the last release erases the entry; a release for a peripheral that is not retained does
    // nothing.
    if (--it->second.second == 0) {
        last = std::move(it->second.first);
        retainedDevices.erase(it);
    }
}

// Drops the entry whatever its count is; the same order of declarations keeps the final release
// outside the lock.
void BleppDelegate::releaseDeviceAllOccurrences(CBPeripheral* peripheral)
{
    std::shared_ptr<CBPeripheral> last;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = retainedDevices.find(peripheral);
    if (it == retainedDevices.end())
        return;
    last = std::move(it->second.first);
    retainedDevices.erase(it);
}

// Zero for a peripheral that is not retained.
std::size_t BleppDelegate::retainCount(CBPeripheral* peripheral)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = retainedDevices.find(peripheral);
    return it == retainedDevices.end() ? 0 : it->second.second;
}

void BleppDelegate::centralManagerDidUpdateState(CBCentralManager*)
{
    if (auto* sink = _notifications.load())
        sink->onState();
}

// The peripheral gets a weak pointer to the delegate, so the delegate must be owned by a
// shared_ptr; discovery asks only for the device-information and blepp services.
void BleppDelegate::centralManagerDidConnectPeripheral(CBCentralManager*, CBPeripheral* peripheral)
{
    peripheral->setDelegate(weak_from_this());
    peripheral->discoverServices({uuid(devio::kDeviceInformationService), uuid(devio::kBleppService)});
}

// Undoes the one retain that onState took before connecting.
void BleppDelegate::centralManagerDidFailToConnectPeripheral(CBCentralManager*, CBPeripheral* peripheral, int)
{
    releaseDevice(peripheral);
}

// A disconnect drops every retain of the peripheral at once, however many onState took.
void BleppDelegate::centralManagerDidDisconnectPeripheral(CBCentralManager*, CBPeripheral* peripheral, int)
{
    releaseDeviceAllOccurrences(peripheral);
}

void BleppDelegate::centralManagerDidDiscoverPeripheral(CBCentralManager*, CBPeripheral*, int)
{
    // Peripherals are not found by scanning.
}

// Requests only the characteristics used later: serial number and PnP ID from device information,
// and the blepp characteristic from its own service.
void BleppDelegate::peripheralDidDiscoverServices(CBPeripheral* peripheral, int)
{
    for (const auto& service : peripheral->services()) {
        if (is(service->UUID(), devio::kDeviceInformationService))
            peripheral->discoverCharacteristics(
                {uuid(devio::kSerialNumberCharacteristic), uuid(devio::kPnpIdCharacteristic)}, service.get());
        else if (is(service->UUID(), devio::kBleppService))
            peripheral->discoverCharacteristics({uuid(devio::kBleppCharacteristic)}, service.get());
    }
}

void BleppDelegate::peripheralDidDiscoverCharacteristicsForService(CBPeripheral* peripheral, CBService* service, int)
{
    for (const auto& characteristic : service->characteristics()) {
        const CBUUID& id = characteristic->UUID();
        // Serial and PnP ID are read, and their values arrive in
        // peripheralDidUpdateValueForCharacteristic; the blepp characteristic is reported straight
        // away without a read.
        if (is(id, devio::kSerialNumberCharacteristic) || is(id, devio::kPnpIdCharacteristic)) {
            peripheral->readValueForCharacteristic(characteristic.get());
        } else if (is(id, devio::kBleppCharacteristic)) {
            if (auto* sink = _notifications.load())
                sink->onDeviceBlepp(peripheral, characteristic.get());
        }
    }
}

void BleppDelegate::peripheralDidUpdateValueForCharacteristic(CBPeripheral* peripheral,
                                                              CBCharacteristic* characteristic, int)
{
    // With no sink set, for example after ~MacOSBlepp has cleared it, the value is dropped.
    auto* sink = _notifications.load();
    if (!sink)
        return;
    const CBUUID& id = characteristic->UUID();
    const std::vector<std::uint8_t> value = characteristic->value();
    // The serial number is taken byte for byte as text; PnP ID values are passed on raw, and blepp
    // values are reports.
    if (is(id, devio::kSerialNumberCharacteristic))
        sink->onDeviceSerial(peripheral, std::string(value.begin(), value.end()));
    else if (is(id, devio::kPnpIdCharacteristic))
        sink->onDevicePnpId(peripheral, value);
    else if (is(id, devio::kBleppCharacteristic))
        sink->onReport(peripheral, value);
}

void BleppDelegate::peripheralDidUpdateNotificationStateForCharacteristic(CBPeripheral* peripheral, CBCharacteristic*,
                                                                          int)
{
    if (auto* sink = _notifications.load())
        sink->onSwitched(peripheral);
}

// ---- MacOSBlepp ----

namespace devio {

namespace {

// Finds the shared_ptr that owns the raw characteristic by searching every service of the
// peripheral; the result is null when none matches, and onDeviceBlepp then stores nothing.
std::shared_ptr<CBCharacteristic> sharedCharacteristic(CBPeripheral* peripheral, CBCharacteristic* characteristic)
{
    for (const auto& service : peripheral->services())
        for (const auto& c : service->characteristics())
            if (c.get() == characteristic)
                return c;
    return nullptr;
}

}  // namespace

MacOSBlepp::MacOSBlepp(bool write_to_blepp, bool monitor_blepp)
    : monitor_blepp_(monitor_blepp), write_to_blepp_(write_to_blepp)
{
    LTRACE(2, "MacOSBlepp::MacOSBlepp write_to_blepp is %d", write_to_blepp ? 1 : 0);
    LTRACE(2, "MacOSBlepp::MacOSBlepp monitor_blepp is %d", monitor_blepp ? 1 : 0);
}

MacOSBlepp::~MacOSBlepp()
{
    // No delegate call runs once the thread has ended.
    if (loop_)
        CFRunLoopStop(loop_);
    // CFRunLoopStop above makes CFRunLoopRun return, so the join can finish; std::thread::join on
    // its own thread throws resource_deadlock_would_occur, which is why the thread is detached in
    // that case.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // destroyed from one of its own calls: the loop ends after it
        else
            thread_.join();
    }
    // The delegate is taken out under the lock and cleared outside it, so a later delegate
    // callback finds no sink instead of calling this destroyed object.
    std::shared_ptr<BleppDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate = std::move(delegate_);
    }
    if (delegate)
        delegate->setNotificationSink(nullptr);
}

MacOSBlepp::PeripheralPtr MacOSBlepp::shared(CBPeripheral* peripheral)
{
    // The peripheral must be owned by a shared_ptr; the result is the key of every per-peripheral
    // map, and null stays null.
    return peripheral ? peripheral->shared_from_this() : nullptr;
}

void MacOSBlepp::startThread()
{
    // The promise hands back the thread's run loop, and loop.get() blocks until the thread has
    // published it, so loop_ is set when startThread returns.
    std::promise<CFRunLoopRef> ready;
    auto loop = ready.get_future();
    thread_ = std::thread([&ready] {
        ready.set_value(CFRunLoopGetCurrent());
        CFRunLoopRun();
    });
    loop_ = loop.get();
}

void MacOSBlepp::addDevice(MacOSDevice* device)
{
    LTRACE(3, "MacOSBlepp::addDevice enter");
    // With both writing and monitoring off, no manager or thread is ever made.
    if (!monitor_blepp_ && !write_to_blepp_) {
        LTRACE(3, "MacOSBlepp::addDevice not monitoring blepp");
        return;
    }
    {
        // create_mutex_ makes the check and the creation one step, so two concurrent first calls
        // build only one thread and one manager.
        std::lock_guard<std::mutex> create(create_mutex_);
        bool made;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            made = cbmanager_ != nullptr;
        }
        if (!made) {
            LTRACE(3, "MacOSBlepp::addDevice creating cbmanager");
            // The thread starts first because loop_ must be set before it is handed to
            // CBCentralManager::create.
            startThread();
            auto delegate = std::make_shared<BleppDelegate>();
            delegate->setNotificationSink(this);
            auto central = CBCentralManager::create(delegate, loop_);
            std::lock_guard<std::mutex> lock(mutex_);
            delegate_ = delegate;
            cbmanager_ = central;
            LTRACE(3, "Created cbmanager");
        }
    }
    bool scan = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null device or one that is already pending changes no map and starts no scan; only a
        // new device asks for an enumeration.
        if (device && pending_.count(device) == 0) {
            pending_[device] = device->weak_from_this();
            scan_pending_ = true;
            scan = true;
        }
    }
    if (scan) {
        LTRACE(3, "MacOSBlepp::addDevice looking for matching blepp");
        // Called directly in case the manager is already powered on; otherwise the next state
        // update reaches onState through the delegate.
        onState();
    }
    LTRACE(3, "MacOSBlepp::addDevice exit");
}

void MacOSBlepp::onState()
{
    std::shared_ptr<CBCentralManager> central;
    std::shared_ptr<BleppDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        central = cbmanager_;
        delegate = delegate_;
    }
    if (!central) {
        LTRACE(3, "MacOSBlepp::onState no cbmanager");
        return;
    }
    // Until the power is on, the request stays pending and a later centralManagerDidUpdateState
    // tries again.
    if (central->state() != CBManagerState::PoweredOn)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!scan_pending_) {
            LTRACE(3, "MacOSBlepp::onState no pending blepp enumeration");
            return;
        }
        // Cleared under the lock, so concurrent callers enumerate only once per request.
        scan_pending_ = false;
    }
    const auto peripherals = central->retrieveConnectedPeripheralsWithServices({uuid(kBleppService)});
    LTRACE(3, "MacOSBlepp::onState got %d devices", static_cast<int>(peripherals.size()));
    // Each peripheral is retained before connecting, so it stays alive through discovery;
    // processDev or a failed connect releases it.
    for (const auto& peripheral : peripherals) {
        delegate->retainDevice(peripheral);
        central->connectPeripheral(peripheral);
    }
}

void MacOSBlepp::onDeviceSerial(CBPeripheral* peripheral, const std::string& serial)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serials_[shared(peripheral)] = serial;
    }
    processDev(peripheral);
}

void MacOSBlepp::onDevicePnpId(CBPeripheral* peripheral, const std::vector<std::uint8_t>& value)
{
    // Byte 0 is the vendor-ID source; then vendor and product, little-endian.
    if (value.size() >= 5 && (value[1] | value[2] << 8) == 0x2F5A) {
        std::lock_guard<std::mutex> lock(mutex_);
        // For bytes 02 5A 2F 34 12 the vendor is 0x2F5A, and pid becomes 0x34 | 0x12 << 8 =
        // 0x1234.
        pids_[shared(peripheral)] = value[3] | value[4] << 8;
    }
    // processDev runs either way; without a stored product ID it stops at its completeness check.
    processDev(peripheral);
}

void MacOSBlepp::onDeviceBlepp(CBPeripheral* peripheral, CBCharacteristic* hidpp)
{
    // Looked up before locking, because it walks the peripheral's services.
    auto characteristic = sharedCharacteristic(peripheral, hidpp);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (characteristic)
            characteristics_[shared(peripheral)] = characteristic;
    }
    processDev(peripheral);
}

void MacOSBlepp::processDev(CBPeripheral* peripheral)
{
    // Nothing happens until serial, product ID and characteristic are all known; each of the three
    // callbacks tries here, and the call that completes the set goes on.
    const PeripheralPtr key = shared(peripheral);
    std::string serial;
    int pid = 0;
    std::shared_ptr<CBCharacteristic> characteristic;
    std::vector<std::pair<MacOSDevice*, std::weak_ptr<MacOSDevice>>> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto s = serials_.find(key);
        auto p = pids_.find(key);
        auto c = characteristics_.find(key);
        if (s == serials_.end() || p == pids_.end() || c == characteristics_.end()) {
            LTRACE(3, "blepp device not complete yet");
            return;
        }
        serial = s->second;
        pid = p->second;
        characteristic = c->second;
        // pending_ is copied so that the pid() and serialNumber() calls below run without the
        // lock.
        pending.assign(pending_.begin(), pending_.end());
    }
    MacOSDevice* matched = nullptr;
    std::weak_ptr<MacOSDevice> matchedWeak;
    // Expired devices are skipped, and the first live device with an equal serial and product ID
    // wins.
    for (const auto& [raw, weak] : pending) {
        auto device = weak.lock();
        if (!device)
            continue;
        const int devicePid = device->pid();
        const std::string deviceSerial = device->serialNumber();
        LTRACE(3, "comparing blepp 0x%04x/%s to macdev 0x%04x/%s", static_cast<unsigned>(pid), serial.c_str(),
               static_cast<unsigned>(devicePid), deviceSerial.c_str());
        if (deviceSerial == serial && devicePid == pid) {
            LTRACE(3, "matched");
            matched = raw;
            matchedWeak = weak;
            break;
        }
        LTRACE(3, "mismatch");
    }
    if (matched) {
        bool still;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            still = pending_.count(matched) != 0;  // not removed meanwhile
            if (still) {
                // Records the pairing that incoming reports, notification switching and writes
                // use.
                devices_[key] = DeviceRef{matched, matchedWeak};
                switched_.insert(key);
                write_peripherals_[matched] = key;
                write_characteristics_[matched] = characteristic;
            }
        }
        // Notifications are switched on outside the lock; the confirmation reaches onSwitched
        // through the delegate.
        if (still)
            peripheral->setNotifyValue(true, characteristic.get());
    }
    std::shared_ptr<BleppDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate = delegate_;
    }
    // One retain is released each time the full set is processed, whether or not a device matched.
    if (delegate)
        delegate->releaseDevice(peripheral);
}

void MacOSBlepp::onSwitched(CBPeripheral* peripheral)
{
    const PeripheralPtr key = shared(peripheral);
    bool ours;
    std::weak_ptr<MacOSDevice> weak;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only peripherals that processDev switched are ours; any other change of notification
        // state is logged and ignored.
        ours = switched_.count(key) != 0;
        auto it = devices_.find(key);
        if (it != devices_.end())
            weak = it->second.weak;
    }
    if (!ours) {
        LTRACE(2, "MacOSBlepp::onSwitched device switched by some other software");
        return;
    }
    auto device = weak.lock();
    if (!device) {
        LTRACE(1, "MacOSBlepp::onSwitched device switched by us, but not attached (?)");
        return;
    }
    LTRACE(3, "MacOSBlepp::onSwitched sending fake HID++ write (get protocol request)");
    device->write({0x10, 0xFF, 0x00, 0x1F}, false);
}

bool MacOSBlepp::dowrite(MacOSDevice* device, std::vector<Byte>& report)
{
    // Returns false whenever nothing was sent: when writing is off, when no peripheral is paired,
    // or when the report has two bytes or fewer.
    if (!write_to_blepp_)
        return false;
    PeripheralPtr peripheral;
    std::shared_ptr<CBCharacteristic> characteristic;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto p = write_peripherals_.find(device);
        auto c = write_characteristics_.find(device);
        if (p != write_peripherals_.end() && c != write_characteristics_.end()) {
            peripheral = p->second;
            characteristic = c->second;
        }
    }
    if (!peripheral || !characteristic) {
        LTRACE(3, "MacOSBlepp::dowrite not writing to blepp because no matching blepp present");
        return false;
    }
    LTRACE(3, "MacOSBlepp::dowrite report is %d bytes", static_cast<int>(report.size()));
    if (report.size() <= 2) {
        LTRACE(3, "MacOSBlepp::dowrite skipping short report");
        return false;
    }
    // For a 7-byte report, bytes 2 to 6 are written, 5 bytes in all, without waiting for a
    // response.
    LTRACE(3, "MacOSBlepp::dowrite writing last %d bytes of report", static_cast<int>(report.size() - 2));
    // The report ID and the device index stay behind.
    peripheral->writeValue(std::vector<std::uint8_t>(report.begin() + 2, report.end()), characteristic.get(),
                           CBCharacteristicWriteType::WithoutResponse);
    return true;
}

void MacOSBlepp::onReport(CBPeripheral* peripheral, const std::vector<std::uint8_t>& value)
{
    LTRACE(3, "blepp report");
    std::weak_ptr<MacOSDevice> weak;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A report from an unpaired peripheral, or for a device that is already destroyed, is
        // dropped.
        auto it = devices_.find(shared(peripheral));
        if (it != devices_.end())
            weak = it->second.weak;
    }
    if (auto device = weak.lock())
        device->onBleppReport(value.data(), static_cast<int>(value.size()));
}

// Removes the device's pending entry, every pairing whose raw pointer matches and its write
// targets; the references moved out here are declared before the guard, so they drop after the
// unlock.
void MacOSBlepp::removeDevice(MacOSDevice* device)
{
    PeripheralPtr peripheral;
    std::shared_ptr<CBCharacteristic> characteristic;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(device);
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (it->second.raw == device)
            it = devices_.erase(it);
        else
            ++it;
    }
    if (auto p = write_peripherals_.find(device); p != write_peripherals_.end()) {
        peripheral = std::move(p->second);
        write_peripherals_.erase(p);
    }
    if (auto c = write_characteristics_.find(device); c != write_characteristics_.end()) {
        characteristic = std::move(c->second);
        write_characteristics_.erase(c);
    }
}

std::shared_ptr<BleppDelegate> MacOSBlepp::delegate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_;
}

// Uses create_mutex_, so a call made during addDevice's creation waits until loop_ is set.
CFRunLoopRef MacOSBlepp::queue()
{
    std::lock_guard<std::mutex> lock(create_mutex_);
    return loop_;
}

// True once processDev has paired the device, until removeDevice runs.
bool MacOSBlepp::matched(MacOSDevice* device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return write_peripherals_.count(device) != 0;
}

}  // namespace devio
