/*
 * Represents one HID device found by MacOSBus. It keeps a retained IOHIDDeviceRef, reads the
 * device's properties (PID, serial number, registry or Bluetooth path, and which of three output
 * report sizes it supports) and passes input to Read subscribers and output results to Write
 * subscribers. The first Read subscription opens the device on an input thread of its own, whose
 * run loop delivers input reports. The last unsubscription or the destructor stops that loop and
 * closes the device; a thread stopped from inside itself is parked in retired_ and joined later.
 * write() pads each command to the smallest output report that fits and sends it over the
 * Bluetooth Low Energy transport when that transport accepts it, otherwise with
 * IOHIDDeviceSetReport. Four mutexes split the state: mutex_ for names, paths and Bluetooth
 * objects, open_mutex_ for the input thread and its buffer, handle_mutex_ for the handle, and
 * write_mutex_ for the output buffers.
 */
#include "MacOS/MacOSDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "ErrorCode.h"
#include "IDeviceManager.h"
#include "MacOS/MacOSBlepp.h"
#include "MacOS/MacOSBus.h"
#include "MacOS/MacOSDeviceInternal.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/mach/mach_time.h"
#include "platform/threads/RetiredThreads.h"
#include "xlog.h"

namespace devio {

namespace {

using namespace macos_device;

// Counts live MacOSDevice objects across all buses; the constructor increments it and the
// destructor decrements it, and instances() reads it.
std::atomic<int> g_instances{0};
// Process-wide settings read through the static setters and getters below; the command timeout is
// copied into each device when it is constructed, so a change affects only devices made
// afterwards.
std::atomic<int> g_recovery_period_ms{MacOSDevice::kDefaultRecoveryPeriodMs};
std::atomic<int> g_command_timeout_ms{MacOSDevice::kCommandTimeoutMs};

// Appended to the permission-denied trace in reportOpenFailure.
constexpr const char* kUdevRuleFix =
    "sudo install -m 644 tools/udev/70-q620-hidraw.rules /etc/udev/rules.d/ && sudo udevadm control --reload && "
    "sudo udevadm trigger";

// The three report IDs whose input is passed to Read subscribers; write() puts the same IDs in
// front of short, long and very long output reports respectively.
bool isHidppReportId(std::uint8_t id) { return id == 0x10 || id == 0x11 || id == 0x12; }

// Whether a trace of this level goes anywhere: the per-report traces skip
// formatting the bytes when it does not.
bool traceWanted(unsigned level)
{
    // With tracing switched off, nothing is wanted, whatever the levels are.
    if (gEnableTracing.load(std::memory_order_relaxed) == 0)
        return false;
    // A level is wanted if some enabled output accepts it: stdout or the console use the tag
    // level, and the file uses its own level. For example, level 4 with only file output enabled
    // and a file level of 3 gives false.
    const std::uint32_t output = gTracingOutput.load(std::memory_order_relaxed);
    return ((output & (TraceToStdout | TraceToConsole)) != 0 &&
            level <= gLogTagLevel.load(std::memory_order_relaxed)) ||
           ((output & TraceToFile) != 0 && level <= gFileLevel.load(std::memory_order_relaxed));
}

// "0x<pid> [<dir>]: " followed by the bytes as "%02x ", then " is_main_thread=%d".
std::string reportLine(int pid, const char* direction, const std::uint8_t* bytes, std::size_t length)
{
    std::string line;
    // Each byte takes exactly three characters ("%02x "), and 32 covers the prefix, so the line
    // normally needs no reallocation.
    line.reserve(32 + 3 * length);
    char part[32];
    std::snprintf(part, sizeof part, "0x%x [%s]: ", static_cast<unsigned>(pid), direction);
    line += part;
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(part, sizeof part, "%02x ", bytes[i]);
        line += part;
    }
    std::snprintf(part, sizeof part, " is_main_thread=%d", onMainThread());
    line += part;
    return line;
}

double nanosecondsPerTick()
{
    // The mach timebase does not change while the process runs, so it is read once into a function
    // static. A zero denominator falls back to treating one tick as one nanosecond rather than
    // dividing by zero.
    static const double ratio = [] {
        mach_timebase_info_data_t info{};
        mach_timebase_info(&info);
        return info.denom == 0 ? 1.0 : static_cast<double>(info.numer) / info.denom;
    }();
    return ratio;
}

}  // namespace

// The state of one input thread, shared with the thread itself so that the
// thread never needs the device object once its run loop has returned.
struct MacOSDevice::ReaderState {
    // Releases the run loop that onDeviceThread retained, so a block posted by onBleppReport after
    // the thread has ended still finds a live loop object.
    ~ReaderState()
    {
        if (loop)
            ::CFRelease(loop);
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;  // IOHIDDeviceOpen has answered
    IOReturn openResult = kIOReturnSuccess;
    CFRunLoopRef loop = nullptr;      // retained: posts may come after the thread ended
    // Retained by onDeviceThread after a successful open and released by close() after
    // IOHIDDeviceClose; it is separate from m_hidDeviceRef, so invalidateHandle does not free the
    // handle that the running thread uses.
    IOHIDDeviceRef handle = nullptr;  // the thread's own reference
    // Set on the input thread itself; write() and on_input_thread() compare it with the calling
    // thread.
    std::thread::id id;
};

int MacOSDevice::instances() { return g_instances.load(); }
// A zero or negative value restores the default instead of being stored; for example,
// setRecoveryPeriodMs(-5) leaves kDefaultRecoveryPeriodMs in place.
void MacOSDevice::setRecoveryPeriodMs(int ms) { g_recovery_period_ms.store(ms > 0 ? ms : kDefaultRecoveryPeriodMs); }
int MacOSDevice::recoveryPeriodMs() { return g_recovery_period_ms.load(); }
// Same rule as the recovery period: values of zero or less reset the timeout to kCommandTimeoutMs.
void MacOSDevice::setDefaultCommandTimeoutMs(int ms) { g_command_timeout_ms.store(ms > 0 ? ms : kCommandTimeoutMs); }
int MacOSDevice::defaultCommandTimeoutMs() { return g_command_timeout_ms.load(); }

// The three output buffers are 7, 20 and 64 bytes; write() picks the smallest supported one that
// fits the command. A null device is allowed: it leaves the object without a handle, properties or
// path until setHandle supplies one.
MacOSDevice::MacOSDevice(std::shared_ptr<MacOSBus> bus, IOHIDDeviceRef device, std::shared_ptr<MacOSBlepp> blepp)
    : output_short_(7, 0),
      output_long_(20, 0),
      output_very_long_(64, 0),
      bus_(bus),
      initial_timeout_ms_(defaultCommandTimeoutMs()),
      command_timeout_ms_(initial_timeout_ms_),
      blepp_(std::move(blepp))
{
    const int count = ++g_instances;
    MTRACE(3, "MacOSDevice::MacOSDevice(hidDeviceRef = %p). Number of instances: %d", static_cast<void*>(device),
           count);
    if (device) {
        // The device keeps its own reference to the HID handle, released in the destructor, in
        // setHandle or in invalidateHandle.
        m_hidDeviceRef = static_cast<IOHIDDeviceRef>(const_cast<void*>(CFRetain(device)));
        readHidProperties(device);
        storeServicePath(device);
    }
    dump(device);
}

MacOSDevice::~MacOSDevice()
{
    const int count = --g_instances;
    MTRACE(3, "MacOSDevice::~MacOSDevice(hidDeviceRef = %p). Number of instances: %d",
           static_cast<void*>(m_hidDeviceRef), count);
    // Unregisters from the transport first so that it no longer routes writes or reports to this
    // object while it is being torn down.
    if (blepp_)
        blepp_->removeDevice(this);
    std::shared_ptr<IOBluetoothUserNotification> connect, disconnect;
    std::shared_ptr<BluetoothNotificationForwarder> forwarder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connect = std::move(connect_notification_);
        disconnect = std::move(disconnect_notification_);
        forwarder = std::move(forwarder_);
        m_bluetoothDevice.reset();
    }
    if (connect)
        connect->unregister();
    if (disconnect)
        disconnect->unregister();
    if (forwarder)
        forwarder->setNotificationSink(nullptr);
    closePollTimer();
    stopRecoveryTimer();
    // Removes any pending timer events queued on run loops for this object before it is freed.
    detail::runloop_remove(static_cast<ITimer::TimerEvent*>(this), nullptr);
    {
        HandleRef h(*this);
        MTRACE(3, "-- destroying ~MacOSDevice (ptr=%p) (retain count=%ld)--", static_cast<void*>(this),
               h ? static_cast<long>(CFGetRetainCount(h.get())) - 1 : 0L);
    }
    // Stops and closes the input thread; if the destructor runs on that thread, close() parks it
    // in retired_ instead of joining it.
    close();
    std::vector<std::thread> retired;
    {
        std::lock_guard<std::mutex> lock(open_mutex_);
        retired.swap(retired_);
    }
    platform::joinThreads(retired);  // detaches the input thread the device dies in: it ends on its own
    // The handle is released last because close() and the trace above still read it through
    // HandleRef.
    IOHIDDeviceRef handle;
    {
        std::lock_guard<std::mutex> lock(handle_mutex_);
        handle = std::exchange(m_hidDeviceRef, nullptr);
    }
    if (handle)
        CFRelease(handle);
}

// ---- properties ----

long MacOSDevice::staticGetLongProperty(IOHIDDeviceRef handle, CFStringRef key, long defaultValue)
{
    // Unlike getLongProperty, this returns defaultValue when there is no handle. A value that is
    // missing, not a CFNumber or does not convert to a 32-bit integer also gives defaultValue.
    if (!handle)
        return defaultValue;
    CFTypeRef value = ::IOHIDDeviceGetProperty(handle, key);
    SInt32 number = 0;
    if (value && ::CFGetTypeID(value) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number))
        return number;
    return defaultValue;
}

std::string MacOSDevice::staticGetStringProperty(IOHIDDeviceRef handle, CFStringRef key)
{
    if (!handle)
        return std::string();
    CFTypeRef value = ::IOHIDDeviceGetProperty(handle, key);
    if (value && ::CFGetTypeID(value) == CFStringGetTypeID())
        return platform::toStdString(value);
    return std::string();
}

long MacOSDevice::getLongProperty(CFStringRef key, long defaultValue)
{
    HandleRef h(*this);
    // Without a handle this returns 0, not defaultValue; only a missing or non-numeric property
    // returns defaultValue.
    if (!h)
        return 0;
    CFTypeRef value = IOHIDDeviceGetProperty(h.get(), key);
    SInt32 number = 0;
    if (value && CFGetTypeID(value) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number))
        return number;
    return defaultValue;
}

std::string MacOSDevice::getStringProperty(CFStringRef key)
{
    HandleRef h(*this);
    if (!h) {
        MTRACE(3,
               "MacOSDevice::getStringProperty(): cannot retrieve %s property because device handle has not been "
               "set.",
               platform::toStdString(key).c_str());
        return std::string();
    }
    CFTypeRef value = IOHIDDeviceGetProperty(h.get(), key);
    if (value && CFGetTypeID(value) == CFStringGetTypeID())
        return platform::toStdString(value);
    return std::string();
}

// The array belongs to the device: it is valid while the handle is.
CFArrayRef MacOSDevice::getArrayProperty(CFStringRef key)
{
    HandleRef h(*this);
    if (!h) {
        MTRACE(3,
               "MacOSDevice::getArrayProperty(): cannot retrieve %s property because device handle has not been "
               "set.",
               platform::toStdString(key).c_str());
        return nullptr;
    }
    CFTypeRef value = IOHIDDeviceGetProperty(h.get(), key);
    if (value && CFGetTypeID(value) == CFArrayGetTypeID())
        return static_cast<CFArrayRef>(value);
    return nullptr;
}

// Called by the constructor and by setHandle, so each new handle refreshes the buffer size, the
// serial number, the PID and the supported output report sizes.
void MacOSDevice::readHidProperties(IOHIDDeviceRef handle)
{
    if (!handle)
        return;
    auto number = [&](const char* key, long defaultValue) {
        CFTypeRef value = IOHIDDeviceGetProperty(handle, CFSTR(key));
        SInt32 n = 0;
        if (value && CFGetTypeID(value) == CFNumberGetTypeID() &&
            CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &n))
            return static_cast<long>(n);
        return defaultValue;
    };
    const long maxInput = number(kIOHIDMaxInputReportSizeKey, 0);
    {
        // The platform writes into the buffer while the input thread runs.
        std::lock_guard<std::mutex> lock(open_mutex_);
        // For example, a maximum input size of 20 with kMinInputBufferSize larger than 20 still
        // gives a buffer of kMinInputBufferSize bytes. A size of zero or less leaves the buffer
        // unchanged, so open() sizes it later.
        if (maxInput > 0 && !reader_.joinable())
            input_buffer_.assign(std::max<std::size_t>(static_cast<std::size_t>(maxInput), kMinInputBufferSize), 0);
    }
    CFTypeRef serial = IOHIDDeviceGetProperty(handle, CFSTR(kIOHIDSerialNumberKey));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A serial number that is missing or not a string clears any previous one instead of
        // keeping it.
        serial_number_ = serial && CFGetTypeID(serial) == CFStringGetTypeID() ? platform::toStdString(serial) : "";
    }
    // Devices without a product ID get PID 0.
    pid_.store(static_cast<int>(number(kIOHIDProductIDKey, 0)));

    bool shortReports = false, longReports = false, veryLongReports = false;
    // The report sizes come from the device's usage pairs: on the vendor-defined page 0xFF00 each
    // usage names one size exactly, while on 0xFF43 the usage is a bit mask. For example, usage 3
    // on 0xFF43 enables both short and long reports, but on 0xFF00 it enables neither.
    CFTypeRef pairs = IOHIDDeviceGetProperty(handle, CFSTR(kIOHIDDeviceUsagePairsKey));
    if (pairs && CFGetTypeID(pairs) == CFArrayGetTypeID()) {
        auto array = static_cast<CFArrayRef>(pairs);
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
            CFTypeRef entry = CFArrayGetValueAtIndex(array, i);
            if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID())
                continue;
            auto dict = static_cast<CFDictionaryRef>(entry);
            // A page or usage that is missing or not a number stays 0 and matches neither branch
            // below.
            SInt32 page = 0, usage = 0;
            CFTypeRef p = CFDictionaryGetValue(dict, CFSTR(kIOHIDDeviceUsagePageKey));
            CFTypeRef u = CFDictionaryGetValue(dict, CFSTR(kIOHIDDeviceUsageKey));
            if (p && CFGetTypeID(p) == CFNumberGetTypeID())
                CFNumberGetValue(static_cast<CFNumberRef>(p), kCFNumberSInt32Type, &page);
            if (u && CFGetTypeID(u) == CFNumberGetTypeID())
                CFNumberGetValue(static_cast<CFNumberRef>(u), kCFNumberSInt32Type, &usage);
            MTRACE(3, "    UsagePage=0x%02x, Page=0x%02x", static_cast<unsigned>(page), static_cast<unsigned>(usage));
            if (page == 0xFF00) {
                shortReports |= usage == 1;
                longReports |= usage == 2;
                veryLongReports |= usage == 4;
            } else if (page == 0xFF43) {
                shortReports |= (usage & 1) != 0;
                longReports |= (usage & 2) != 0;
                veryLongReports |= (usage & 4) != 0;
            }
        }
    }
    // These flags are all write() uses to pick an output report; if all three are false, every
    // write fails with ErrGeneric.
    supports_short_.store(shortReports);
    supports_long_.store(longReports);
    supports_very_long_.store(veryLongReports);
}

std::string MacOSDevice::registryPath(IOHIDDeviceRef handle)
{
    if (!handle)
        return std::string();
    io_service_t service = IOHIDDeviceGetService(handle);
    // A 512-byte buffer, forced to end in a terminator, so the returned path is never longer than
    // 511 characters. A null handle gives an empty path.
    char buffer[512] = {0};
    IORegistryEntryGetPath(service, kIOServicePlane, buffer);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

void MacOSDevice::storeServicePath(IOHIDDeviceRef handle)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The path is set only once per object: later handles from setHandle keep the first path.
        if (!path_.empty()) {
            MTRACE(3, "  -- MacOSDevice::storeServicePath... path already set for device: %p",
                   static_cast<void*>(handle));
            return;
        }
    }
    std::string path = registryPath(handle);
    // Bluetooth devices whose Bluetooth object can be found get "/Bluetooth/<address>" instead of
    // the registry path, so their path depends on the address and not on the current registry
    // entry.
    if (isBluetoothDevice()) {
        if (auto bt = staticBluetoothDeviceFromHidRef(handle)) {
            path = "/Bluetooth/" + bt->addressString();
            MTRACE(3, "  -- BT service path with address appended: %s", path.c_str());
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock because another thread may have stored a path while this one
    // was reading the registry; the first stored path wins.
    if (path_.empty())
        path_ = path;
}

// Traces level 3 only. Missing string properties print empty and missing numbers print 0.
void MacOSDevice::dump(IOHIDDeviceRef handle)
{
    if (!handle) {
        MTRACE(3, "MacOSDevice::dump() handle is invalid. Cannot dump device information.");
        return;
    }
    auto text = [&](const char* key) {
        CFTypeRef value = IOHIDDeviceGetProperty(handle, CFSTR(key));
        return value && CFGetTypeID(value) == CFStringGetTypeID() ? platform::toStdString(value) : std::string();
    };
    auto number = [&](const char* key) {
        CFTypeRef value = IOHIDDeviceGetProperty(handle, CFSTR(key));
        SInt32 n = 0;
        if (value && CFGetTypeID(value) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &n);
        return static_cast<unsigned>(n);
    };
    MTRACE(3, "kIOHIDProductKey: %s", text(kIOHIDProductKey).c_str());
    MTRACE(3, "kIOHIDVendorIDKey: 0x%02x", number(kIOHIDVendorIDKey));
    MTRACE(3, "kIOHIDProductIDKey: 0x%02x", number(kIOHIDProductIDKey));
    MTRACE(3, "kIOHIDTransportKey: %s", text(kIOHIDTransportKey).c_str());
    MTRACE(3, "kIOHIDLocationIDKey: 0x%08x", number(kIOHIDLocationIDKey));
    MTRACE(3, "device address: %s", staticGetDeviceAddressProperty(handle).c_str());
    MTRACE(3, "kIOHIDVersionNumberKey: 0x%02x", number(kIOHIDVersionNumberKey));
    MTRACE(3, "kIOHIDMaxInputReportSizeKey: %d bytes", static_cast<int>(number(kIOHIDMaxInputReportSizeKey)));
    MTRACE(3, "kIOHIDMaxOutputReportSizeKey: %d bytes", static_cast<int>(number(kIOHIDMaxOutputReportSizeKey)));
    MTRACE(3, "IORegistryEntryGetPath (service): %s", registryPath(handle).c_str());
}

std::string MacOSDevice::path()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

int MacOSDevice::pid() { return pid_.load(); }

// A name stored by open() from the Bluetooth device wins over the HID product string; the product
// string is read fresh on each call and is not cached.
std::string MacOSDevice::name()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!name_.empty())
            return name_;
    }
    HandleRef h(*this);
    if (!h)
        return std::string();
    CFTypeRef value = IOHIDDeviceGetProperty(h.get(), CFSTR(kIOHIDProductKey));
    return value && CFGetTypeID(value) == CFStringGetTypeID() ? platform::toStdString(value) : std::string();
}

std::string MacOSDevice::serialNumber()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return serial_number_;
}

std::weak_ptr<IHardwareBus> MacOSDevice::bus()
{
    // Returns an empty weak pointer once the bus is gone.
    if (auto bus = bus_.lock())
        return std::static_pointer_cast<IHardwareBus>(bus);
    return std::weak_ptr<IHardwareBus>();
}

std::shared_ptr<MacOSBus> MacOSDevice::busObject() { return bus_.lock(); }

void* MacOSDevice::handle()
{
    std::lock_guard<std::mutex> lock(handle_mutex_);
    return m_hidDeviceRef;
}

bool MacOSDevice::isRef(IOHIDDeviceRef handle)
{
    std::lock_guard<std::mutex> lock(handle_mutex_);
    // A null argument never matches, even when this object has no handle either.
    return handle != nullptr && m_hidDeviceRef == handle;
}

// ---- open, input thread, close ----

bool MacOSDevice::isReady()
{
    // Ready means the input thread exists; it runs exactly from a successful open() until close().
    std::lock_guard<std::mutex> lock(open_mutex_);
    return reader_.joinable();
}

bool MacOSDevice::open()
{
    // Threads parked by a close() on the input thread are joined here, before a new thread is
    // started.
    joinRetiredThreads();
    std::unique_lock<std::mutex> lock(open_mutex_);
    HandleRef h(*this);
    // Already open with a handle: nothing to do.
    if (h && reader_.joinable())
        return true;
    if (!h) {
        auto bt = bluetoothDevice();
        // A paired Bluetooth device that is away has no handle; open() reports success without an
        // error, and subscribers simply get no input until a handle arrives.
        if (bt && !bt->isConnected()) {
            MTRACE(3, "MacOSDevice::open(): BlueTooth device is disconnected. Cannot open it");
            return true;
        }
        MTRACE(3, "m_hidDeviceRef is NULL");
        setError(ErrGeneric);
        return false;
    }
    IOHIDDeviceRef handle = h.get();
    MTRACE(3, "  -- ensuring that HID device is not associated with the main run loop...");
    // Scheduling and immediately unscheduling makes sure the handle is not left on the main run
    // loop, so its callbacks are delivered only on the input thread's loop.
    IOHIDDeviceScheduleWithRunLoop(handle, CFRunLoopGetMain(), kCFRunLoopDefaultMode);
    IOHIDDeviceUnscheduleFromRunLoop(handle, CFRunLoopGetMain(), kCFRunLoopDefaultMode);
    MTRACE(3, "  -- ...done.");

    if (isBluetoothDevice() && !bluetoothDevice()) {
        if (auto bt = staticBluetoothDeviceFromHidRef(handle)) {
            MTRACE(3, "setting m_bluetoothDevice in devices()");
            const std::string address = bt->addressString();
            {
                std::lock_guard<std::mutex> guard(mutex_);
                m_bluetoothDevice = bt;
                bt_address_ = address;
            }
            MTRACE(3, "  -- setting BT device address to: %s", address.c_str());
        }
    }
    // When the check is positive, write() refuses every command with NotConnected until
    // connected() clears the flag again.
    if (driverCheck(handle)) {
        driver_handled_.store(true);
        MTRACE(2,
               "  -- device is currently handled by the Korvaine Bluetooth HID driver. We cannot write to this "
               "device.");
    }
    if (auto bt = bluetoothDevice()) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (name_.empty())
                name_ = bt->name();
        }
        // Stores this device's PID under its Bluetooth address in the bus's PID cache.
        if (auto bus = busObject())
            bus->cachePid(getBTAddress().c_str(), pid());
        registerBluetoothNotifications(bt);
    }
    // Sized here only when readHidProperties did not size it; the buffer is handed to the platform
    // by the input thread and must stay the same until close().
    if (input_buffer_.empty()) {
        CFTypeRef value = IOHIDDeviceGetProperty(handle, CFSTR(kIOHIDMaxInputReportSizeKey));
        SInt32 size = 0;
        if (value && CFGetTypeID(value) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &size);
        input_buffer_.assign(std::max<std::size_t>(size > 0 ? static_cast<std::size_t>(size) : 0, kMinInputBufferSize),
                             0);
    }
    if (!reader_.joinable()) {
        auto state = std::make_shared<ReaderState>();
        state->handle = handle;
        // The thread calls IOHIDDeviceOpen itself; open() blocks on the state's condition variable
        // until the thread reports the result, with open_mutex_ still held, so no other open() or
        // close() runs in between.
        reader_ = std::thread([this, state] { onDeviceThread(state, state->handle); });
        MTRACE(3, "  -- waiting for MacOSDevice thread (hidDeviceRef = %p) to be ready...", static_cast<void*>(handle));
        IOReturn result;
        {
            std::unique_lock<std::mutex> wait(state->mutex);
            state->cv.wait(wait, [&] { return state->started; });
            result = state->openResult;
        }
        if (result != kIOReturnSuccess) {
            reader_.join();  // the thread ended after the failed open
            // The lock is released before reporting, so the failure report runs without
            // open_mutex_ held.
            lock.unlock();
            reportOpenFailure(result);
            return false;
        }
        // Stored only on success; a failed open leaves both reader_ and reader_state_ empty, so
        // isReady() stays false.
        reader_state_ = state;
        MTRACE(3, "  -- ...MacOSDevice thread (hidDeviceRef = %p) ready.", static_cast<void*>(handle));
    }
    return true;
}

void MacOSDevice::reportOpenFailure(IOReturn result)
{
    // Only a permission failure gets special handling; every other result becomes ErrGeneric with
    // the IOReturn as the system code.
    const std::uint64_t sys = static_cast<std::uint32_t>(result);
    if (result != kIOReturnNotPermitted) {
        setError(ErrGeneric, sys);
        return;
    }
    const std::string where = path();
    const std::string product = name();
    MTRACE(0,
           "MacOSDevice::open(): permission denied on %s (\"%s\", pid 0x%04x). Install the udev rule for the "
           "device's vendor ID: %s",
           where.c_str(), product.c_str(), static_cast<unsigned>(pid()), kUdevRuleFix);
    // open_failure_reported_ makes the device manager hear about a permission failure once per
    // device object, while the error itself is set on every failed open.
    if (!open_failure_reported_.exchange(true)) {
        setError(ErrGeneric, sys, "permission denied");
        auto bus = busObject();
        if (auto manager = bus ? bus->deviceManager() : nullptr)
            manager->report_unreported_error("MacOSDevice::open");
    }
    setError(ErrGeneric, sys, "permission denied");
}

void MacOSDevice::onDeviceThread(std::shared_ptr<ReaderState> state, IOHIDDeviceRef handle)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    // The device is opened on this thread, so its run loop is the one that will deliver input.
    const IOReturn result = IOHIDDeviceOpen(handle, kIOHIDOptionsTypeNone);
    if (result != kIOReturnSuccess) {
        MTRACE(0, " -- IOHIDDeviceOpen(hidDeviceRef = %p) failed! Return code: %0x", static_cast<void*>(handle),
               static_cast<unsigned>(result));
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->openResult = result;
            // started must be set even on failure; otherwise open() would wait forever.
            state->started = true;
        }
        state->cv.notify_all();
        return;
    }
    // The thread's own reference, released by close() after IOHIDDeviceClose.
    CFRetain(handle);
    IOHIDDeviceScheduleWithRunLoop(handle, loop, kCFRunLoopDefaultMode);
    // The callback writes into input_buffer_ and gets this object as its context;
    // readHidProperties therefore leaves the buffer alone while the thread runs.
    IOHIDDeviceRegisterInputReportCallback(handle, input_buffer_.data(), static_cast<CFIndex>(input_buffer_.size()),
                                           &MacOSDevice::inputReportCallback, this);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        ::CFRetain(loop);
        state->loop = loop;
        state->id = std::this_thread::get_id();
        state->started = true;
    }
    state->cv.notify_all();
    MTRACE(3, "device (IOHIDDeviceRef = %p) is ready", static_cast<void*>(handle));
    // Returns when close() calls CFRunLoopStop on this loop.
    CFRunLoopRun();
    // The device may be gone by now (it was closed from this thread by its
    // destructor): only local values from here on.
    ::devio::xTrace2a("MacOSDevice", 3, __PRETTY_FUNCTION__, "MacOSDevice::onDeviceThread (hidDeviceRef = %p) ending",
                      static_cast<void*>(handle));
}

void MacOSDevice::close()
{
    std::thread thread;
    std::shared_ptr<ReaderState> state;
    {
        std::lock_guard<std::mutex> lock(open_mutex_);
        // With no input thread and no handle there is nothing to close; the call is traced and
        // returns.
        if (!reader_.joinable()) {
            std::lock_guard<std::mutex> guard(handle_mutex_);
            if (!m_hidDeviceRef) {
                MTRACE(0, "MacOSDevice::close() call on device with invalid handle.");
                return;
            }
        }
        if (reader_.joinable()) {
            // Thread and state are moved out under the lock, so of two concurrent close() calls
            // only one stops and closes the device.
            thread = std::move(reader_);
            state = std::move(reader_state_);
        }
    }
    if (thread.joinable()) {
        if (state->loop)
            CFRunLoopStop(state->loop);
        else
            MTRACE(0, "MacOSDevice::close(hidDeviceRef = %p) - the input thread has no run loop!",
                   static_cast<void*>(state->handle));
        // A thread cannot join itself: a close() made from a handler on the input thread parks the
        // thread instead.
        if (thread.get_id() == std::this_thread::get_id()) {
            // Closed from a handler on the input thread: the loop ends when
            // the handler returns; the thread is joined later.
            std::lock_guard<std::mutex> lock(open_mutex_);
            retired_.push_back(std::move(thread));
        } else {
            thread.join();
        }
        IOHIDDeviceClose(state->handle, kIOHIDOptionsTypeNone);
        // The handle is closed and released from the thread's state, not from m_hidDeviceRef, so
        // this still works after invalidateHandle or setHandle have replaced the handle.
        CFRelease(state->handle);  // the input thread's reference
    }
    HandleRef h(*this);
    MTRACE(3, "MacOSDevice::close(hidDeviceRef = %p) IOHIDDeviceRef retain count=%ld)", static_cast<void*>(h.get()),
           h ? static_cast<long>(CFGetRetainCount(h.get())) - 1 : 0L);
}

void MacOSDevice::joinRetiredThreads()
{
    std::vector<std::thread> ready;
    {
        std::lock_guard<std::mutex> lock(open_mutex_);
        // Only the threads handed back by platform::takeRetiredThreads are taken out of retired_;
        // the joins run after open_mutex_ is released.
        ready = platform::takeRetiredThreads(retired_);
    }
    platform::joinThreads(ready);
}

bool MacOSDevice::on_subscribe(IHardwareDevice::Read*)
{
    // The subscription is accepted even when open() fails; the subscriber then gets no input.
    if (!isReady())
        open();
    return true;
}

void MacOSDevice::on_unsubscribe(IHardwareDevice::Read*)
{
    // Closes the device when the last Read subscription ends, which stops its input thread.
    if (Producer<IHardwareDevice::Read>::subscriptions_total() == 0)
        close();
}

// ---- input ----

void MacOSDevice::inputReportCallback(void* context, IOReturn result, void*, IOHIDReportType, uint32_t, uint8_t* report,
                                      CFIndex reportLength)
{
    // The context is the MacOSDevice registered by onDeviceThread; reports delivered with an error
    // result are dropped.
    if (!context || result != kIOReturnSuccess)
        return;
    static_cast<MacOSDevice*>(context)->onInputReport(report, reportLength);
}

void MacOSDevice::onInputReport(const uint8_t* report, CFIndex length)
{
    // Negative lengths and a null report with bytes are dropped.
    if (length < 0 || (length > 0 && !report))
        return;
    if (length > 0 && report[0] == 0x02)
        return;  // never traced
    // Only reports with one of the three IDs in isHidppReportId reach Read subscribers; an empty
    // report counts as one of them and is passed on with no bytes.
    const bool hidpp = length == 0 || isHidppReportId(report[0]);
    if (traceWanted(4)) {
        if (hidpp) {
            MTRACE(4, "%s", reportLine(pid(), "R", report, static_cast<std::size_t>(length)).c_str());
        } else {
            // Other reports carry what the user does: their ID and length only.
            MTRACE(4, "0x%x [R]: %02x (%ld bytes)  is_main_thread=%d", static_cast<unsigned>(pid()), report[0],
                   static_cast<long>(length), onMainThread());
        }
    }
    if (!hidpp)
        return;
    // Every report passed on updates the time that lastResponseTimeMs measures against.
    last_input_time_.store(mach_absolute_time());
    static const std::string kLabel = "MacOSDevice::Read::onRead";
    const auto size = static_cast<unsigned>(length);
    // The bytes are copied because the platform buffer is reused for the next report.
    Producer<IHardwareDevice::Read>::produce([bytes = std::vector<Byte>(report, report + length),
                                              size](IHardwareDevice::Read* s) { s->onRead(bytes, false, 0, size); },
                                             kLabel);
}

void MacOSDevice::onBleppReport(const unsigned char* payload, int length)
{
    MTRACE(2, "MacOSDevice::onBleppReport length=%d", length);
    if (length < 0 || (length > 0 && !payload)) {
        MTRACE(0, "blepp report with a negative length dropped");
        return;
    }
    // The payload goes after two header bytes in a 20-byte report, so at most 18 payload bytes
    // fit; 19 or more are dropped.
    if (length >= 19) {
        MTRACE(0, "blepp report too long");
        return;
    }
    std::vector<std::uint8_t> report(20, 0);
    // The first byte is the long report ID that write() also uses, so onInputReport passes the
    // result to Read subscribers.
    report[0] = 0x11;
    report[1] = 0xFF;
    std::copy(payload, payload + length, report.begin() + 2);
    std::shared_ptr<ReaderState> state;
    {
        std::lock_guard<std::mutex> lock(open_mutex_);
        // A report arriving while the device is closed has no input thread to run on and is
        // dropped.
        if (reader_.joinable())
            state = reader_state_;
    }
    CFRunLoopRef loop = state ? state->loop : nullptr;
    if (!loop) {
        MTRACE(1, "MacOSDevice::onBleppReport input thread not running, report dropped");
        return;
    }
    // Read belongs to the input thread: commands waiting on any other thread
    // (the main thread included) get their replies from there.
    std::weak_ptr<MacOSDevice> weak = weak_from_this();
    // Only the header and the payload are passed on, not the zero padding; for example, a 5-byte
    // payload becomes a 7-byte report.
    const CFIndex handled = length + 2;
    CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [weak, report = std::move(report), handled] {
        // The block holds only a weak pointer, so a report posted just before the device is
        // destroyed is discarded instead of touching freed memory.
        if (auto self = weak.lock())
            self->onInputReport(report.data(), handled);
    });
    // Wakes the loop so that the block runs now rather than at the next HID event.
    CFRunLoopWakeUp(loop);
}

// ---- write ----

bool MacOSDevice::write(std::vector<Byte> data, bool response_awaited)
{
    // Computed once, so the byte formatting in reportLine is skipped when level 4 goes nowhere.
    const bool verbose = traceWanted(4);
    if (verbose)
        MTRACE(4, "MacOSDevice::write entry, dev=%s", path().c_str());
    HandleRef h(*this);
    void* const ref = h.get();
    if (driver_handled_.load()) {
        MTRACE(0,
               "MacOSDevice::write(hidDeviceRef = %p): device is supported by Korvaine Bluetooth HID Driver. "
               "Cannot support it in devio.",
               ref);
        setError(NotConnected);
        return false;
    }
    std::thread::id reader;
    bool running;
    {
        std::lock_guard<std::mutex> lock(open_mutex_);
        running = reader_.joinable();
        if (running && reader_state_)
            reader = reader_state_->id;
    }
    // Picks the most specific error: NotConnected if the device is disconnected,
    // ErrReaderNotRunning if a reply is awaited that could never arrive, otherwise ErrGeneric.
    if (!h || !running || data.empty()) {
        if (!connected()) {
            MTRACE(0, "MacOSDevice::write(hidDeviceRef = %p): ready = %d device is not connnected!", ref,
                   running ? 1 : 0);
            setError(NotConnected);
        } else if (h && !data.empty() && response_awaited) {
            // A command whose reply could never arrive: the input thread runs
            // exactly while the device is ready.
            MTRACE(0, "MacOSDevice::write(hidDeviceRef = %p): read thread is not running!", ref);
            setError(ErrReaderNotRunning);
        } else {
            MTRACE(3, "MacOSDevice::write(hidDeviceRef = %p): ready = %d", ref, running ? 1 : 0);
            setError(ErrGeneric);
        }
        return false;
    }
    // Replies arrive through the input thread's run loop, so a caller on that thread waiting for a
    // reply would block the thread that has to deliver it.
    if (response_awaited && reader == std::this_thread::get_id()) {
        MTRACE(0, "MacOSDevice::write(hidDeviceRef = %p): cannot write on read thread!", ref);
        setError(ErrWriteOnReaderThread);
        return false;
    }
    // After verify_connection_following_timeout has confirmed a disconnection, writes fail until
    // connected() clears the flag, except during Bluetooth exclusive-access recovery.
    if (confirmed_disconnected_.load() && !recovery_.load()) {
        MTRACE(0, "MacOSDevice::write(hidDeviceRef = %p): device is confirmed disconnected due to prior write failure",
               ref);
        setError(NotConnected);
        return false;
    }
    // The first write registers the device with the Bluetooth Low Energy
    // transport and goes over HID. The transport matches on a thread of its
    // own, so the match may complete inside this very call: the first write
    // does not look at it.
    const bool firstWrite = !first_write_done_.exchange(true);
    // Registration happens for HID transports named BLE, or for devices with no transport string
    // whose PID isBluetoothPid accepts; other transports are never registered.
    if (firstWrite && blepp_) {
        const std::string transport = getStringProperty(CFSTR(kIOHIDTransportKey));
        if (transport == kTransportBle) {
            blepp_->addDevice(this);
        } else if (transport.empty()) {
            MTRACE(3,
                   "MacOSDevice::write(hidDeviceRef = %p): null transport, so using PID to detect if device type "
                   "is BT",
                   ref);
            if (isBluetoothPid(pid()))
                blepp_->addDevice(this);
        }
    }

    std::vector<Byte> sent;
    ErrorCode error = 0;
    std::uint64_t sys = 0;
    bool startRecovery = false, endRecovery = false;
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        std::vector<Byte>* buffer = nullptr;
        Byte reportId = 0;
        // Takes the smallest supported report that fits. For example, with short and long
        // supported, a 15-byte command does not fit the 7-byte short buffer and goes out as a
        // 20-byte long report with ID 0x11.
        if (supports_short_.load() && data.size() <= output_short_.size()) {
            buffer = &output_short_;
            reportId = 0x10;
        } else if (supports_long_.load() && data.size() <= output_long_.size()) {
            buffer = &output_long_;
            reportId = 0x11;
        } else if (supports_very_long_.load() && data.size() <= output_very_long_.size()) {
            buffer = &output_very_long_;
            reportId = 0x12;
        }
        // Commands larger than every supported report (or any command when no size is supported)
        // fail without notifying Write subscribers.
        if (!buffer) {
            MTRACE(0,
                   "MacOSDevice::write(hidDeviceRef = %p) data (size = %d) is bigger than largest output report size "
                   "(S%d/L%d/V%d))",
                   ref, static_cast<int>(data.size()), supports_short_.load() ? 1 : 0, supports_long_.load() ? 1 : 0,
                   supports_very_long_.load() ? 1 : 0);
            setError(ErrGeneric);
            return false;
        }
        // The caller's first byte is replaced by the report ID, and the command is zero-padded to
        // the full report size.
        data[0] = reportId;
        data.resize(buffer->size(), 0);
        std::copy(data.begin(), data.end(), buffer->begin());
        if (verbose)
            MTRACE(4, "%s", reportLine(pid(), "W", buffer->data(), buffer->size()).c_str());
        // Copied while write_mutex_ still guards the buffer; subscribers get the exact bytes sent,
        // padding included.
        sent = *buffer;
        // The transport is tried only after the first write; when it declines, the report goes
        // over HID.
        if (blepp_ && !firstWrite && blepp_->dowrite(this, *buffer)) {
            // Went out over the Bluetooth Low Energy characteristic.
        } else {
            const IOReturn result = IOHIDDeviceSetReport(h.get(), kIOHIDReportTypeOutput, (*buffer)[0], buffer->data(),
                                                         static_cast<CFIndex>(buffer->size()));
            if (result == kIOReturnSuccess) {
                // A successful HID write ends recovery; endRecovery is true only if recovery was
                // active.
                endRecovery = recovery_.exchange(false);
            } else {
                MTRACE(1, "WARNING: MacOSDevice::write(hidDeviceRef = %p) failed (IOReturn = 0x%x)", ref,
                       static_cast<unsigned>(result));
                if (result == kIOReturnExclusiveAccess && bus_type() == BusTypeBluetooth) {
                    MTRACE(0, "    (hidDeviceRef = %p) Exclusive Access write error.", ref);
                    error = NotConnected;
                    // Only the write that switches recovery on starts the recovery timer; later
                    // failures during recovery just report NotConnected.
                    startRecovery = !recovery_.exchange(true);
                } else if (result == kIOReturnAborted || result == kIOUSBPipeStalled) {
                    MTRACE(0, "    (hidDeviceRef = %p) Spurious write error.", ref);
                    error = ErrSpuriousWrite;
                    sys = static_cast<std::uint32_t>(result);
                } else {
                    MTRACE(0, "    (hidDeviceRef = %p, BT address = %s) write error.", ref, getBTAddress().c_str());
                    error = ErrWriteFailed;
                    sys = static_cast<std::uint32_t>(result);
                }
            }
        }
    }
    // The recovery mode is switched after write_mutex_ is released.
    if (startRecovery)
        startBTExclusiveAccessRecoveryMode();
    if (endRecovery)
        stopBTExclusiveAccessRecoveryMode();
    {
        static const std::string kLabel = "MacOSDevice::Write::onWrite";
        const ErrorSaver keep;
        // Subscribers hear about every write that got as far as a report buffer, failed ones
        // included, with the same error and system code the caller gets.
        Producer<IHardwareDevice::Write>::produce(
            [sent = std::move(sent), error, sys](IHardwareDevice::Write* s) {
                s->onWrite(sent, error, static_cast<unsigned>(sys));
            },
            kLabel);
    }
    if (verbose)
        MTRACE(4, "MacOSDevice::write exit, dev=%s", path().c_str());
    // The caller's error is set only after the subscribers have been notified.
    if (error != 0) {
        setError(error, sys);
        return false;
    }
    return true;
}

// ---- response timing ----

void MacOSDevice::storeCommandTime() { command_time_.store(mach_absolute_time()); }

int MacOSDevice::lastResponseTimeMs()
{
    const std::uint64_t start = command_time_.load();
    const std::uint64_t end = last_input_time_.load();
    // Zero when no input has arrived since the command was stored. Otherwise ticks are turned into
    // milliseconds: with a timebase of one nanosecond per tick, 5,000,000 ticks give 5 ms.
    if (end < start)
        return 0;
    return static_cast<int>(static_cast<double>(end - start) * nanosecondsPerTick() / 1000000.0);
}

void MacOSDevice::setActualResponseTimeMs(int ms)
{
    last_response_time_ms_.store(ms);
    MTRACE(3, "MacOSDevice::setActualResponseTimeInMs() - last command took %d [ms]", ms);
    int expected = initial_timeout_ms_;
    // The timeout is raised only while it still has its initial value, so only the first slow
    // reply changes it. For example, with an initial 1000 ms, a reply that took 1400 ms sets 2100
    // ms, and later slow replies leave 2100 ms in place.
    if (ms > initial_timeout_ms_ && command_timeout_ms_.compare_exchange_strong(expected, ms * 3 / 2))
        MTRACE(2, "  -- slow device... setting command timeout to %d ms", ms * 3 / 2);
}

int MacOSDevice::commandTimeoutInMs() { return command_timeout_ms_.load(); }

// ---- connection ----

bool MacOSDevice::connected()
{
    // During exclusive-access recovery the device counts as disconnected regardless of any other
    // state.
    if (recovery_.load())
        return false;
    HandleRef h(*this);
    if (!h)
        return false;
    const bool driver = driverCheck(h.get());
    // Refreshes the flag that write() checks, so it also clears once the other driver is gone.
    driver_handled_.store(driver);
    if (driver) {
        MTRACE(2, "Reporting device as disconnected since the Korvaine driver is currently loaded for this device");
        return false;
    }
    if (isBluetoothDevice()) {
        auto bt = bluetoothDevice();
        // A Bluetooth HID device whose Bluetooth object has not been set yet (open() sets it)
        // counts as disconnected.
        if (!bt)
            return false;
        if (bt->isConnected()) {
            MTRACE(3,
                   "MacOSDevice::connected() - PID: 0x%04x : BT framework reports device as connected, and we have "
                   "a HID device for it. Returning true.",
                   static_cast<unsigned>(pid()));
            // Only a positive answer clears the confirmed disconnection that
            // verify_connection_following_timeout sets.
            confirmed_disconnected_.store(false);
            return true;
        }
        MTRACE(3,
               "MacOSDevice::connected() - PID: 0x%04x : BT framework reports device as disconnected. Returning "
               "false.",
               static_cast<unsigned>(pid()));
        return false;
    }
    confirmed_disconnected_.store(false);
    return true;
}

bool MacOSDevice::on_input_thread()
{
    std::lock_guard<std::mutex> lock(open_mutex_);
    return reader_state_ && reader_.joinable() && reader_state_->id == std::this_thread::get_id();
}

bool MacOSDevice::verify_connection_following_timeout()
{
    if (connected())
        return true;
    // Makes write() fail with NotConnected until a later connected() call answers true.
    confirmed_disconnected_.store(true);
    return false;
}

// ---- handle changes ----

void MacOSDevice::setHandle(IOHIDDeviceRef handle)
{
    MTRACE(3, "MacOSDevice::setHandle(handle = %p)", static_cast<void*>(handle));
    IOHIDDeviceRef current;
    {
        std::lock_guard<std::mutex> lock(handle_mutex_);
        current = m_hidDeviceRef;
    }
    // A different handle means the old one is stale: its input thread is stopped and the device
    // closed before the swap, so a later open() starts a new thread on the new handle.
    if (current && current != handle) {
        MTRACE(0, "  -- stale handle (%p), meaning we are likely getting a mismatched arrival",
               static_cast<void*>(current));
        MTRACE(0, "  -- closing stale handle (%p)", static_cast<void*>(current));
        close();
    } else if (current == handle && handle) {
        MTRACE(3, "  -- existing device already has this handle (%p)", static_cast<void*>(handle));
    }
    // The new handle is retained before it is published and the old reference is released
    // afterwards. A null handle replaces nothing, so the current handle stays set.
    if (handle && handle != current) {
        CFRetain(handle);
        IOHIDDeviceRef old;
        {
            std::lock_guard<std::mutex> lock(handle_mutex_);
            old = std::exchange(m_hidDeviceRef, handle);
        }
        if (old)
            CFRelease(old);
    }
    // Properties are read again even for the same handle; the path, once stored, is kept.
    readHidProperties(handle);
    storeServicePath(handle);
}

// Drops only this object's reference; a running input thread keeps its own reference in its
// ReaderState until close().
void MacOSDevice::invalidateHandle()
{
    IOHIDDeviceRef old;
    {
        std::lock_guard<std::mutex> lock(handle_mutex_);
        old = std::exchange(m_hidDeviceRef, nullptr);
    }
    MTRACE(3, "MacOSDevice::invalidateHandle(). m_hidDeviceRef = %p", static_cast<void*>(old));
    if (old)
        CFRelease(old);
}

// Only traces the change and the current handle; it changes no state.
void MacOSDevice::onPowerChange(bool standby)
{
    MTRACE(3, "MacOSDevice::onPowerChange(standBy: %d) - hidDeviceRef = %p", standby ? 1 : 0, handle());
}

}  // namespace devio
