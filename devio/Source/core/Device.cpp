// The device object: construction, requests, reply matching and retries.
#include "Device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BusFactory.h"
#include "IHardwareBus.h"
#include "IReceiver.h"
#include "ProductIds.h"
#include "Random.h"
#include "Timer.h"
#include "xlog.h"

namespace devio {

namespace {

constexpr const char* kTag = "Device";
constexpr const char* kTimeoutTag = "Timeout";

// Guards g_defaults. Each Device copies the defaults once, in its constructor, so
// set_default_settings affects only devices built afterwards.
std::mutex g_defaults_mutex;
DeviceSettings g_defaults;

// The device whose cross-process lock and command mutex the current thread
// holds. Write notices for it wait until both are released.
thread_local const Device* t_exchange = nullptr;

// A byte beyond the end of a report counts as 0.
unsigned at(const std::vector<Byte>& b, std::size_t i) { return i < b.size() ? b[i] : 0u; }

}  // namespace

#define DTRACE(level, ...) xTrace2a(kTag, (level), __PRETTY_FUNCTION__, __VA_ARGS__)

// Holds the cross-process lock and the command mutex for one exchange. On
// release it gives both back, then produces the write notices collected
// meanwhile, so that a WriteReport subscriber may send a command itself.
class Device::Exchange {
public:
    // Takes the cross-process lock before the command mutex, which is why the unique_lock starts
    // deferred. It also saves the thread's previous t_exchange, so an exchange opened inside
    // another device's exchange restores that device on release.
    explicit Exchange(Device& device) : device_(device), command_(device.command_mutex_, std::defer_lock)
    {
        device_.lock_.lock();
        command_.lock();
        outer_ = t_exchange;
        t_exchange = &device_;
    }
    ~Exchange() { release(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    std::unique_lock<std::mutex>& command() { return command_; }

    // Both the destructor and the explicit calls in sendSynchronousCommandWithoutRetry reach this.
    // The flag makes every call after the first do nothing.
    void release()
    {
        if (released_)
            return;
        released_ = true;
        // The notices are swapped out while the command mutex is still held, so notices pushed
        // afterwards go to a fresh vector. They are produced only after both locks are given back:
        // a subscriber that sends a command would otherwise block on the non-recursive command
        // mutex its own thread holds.
        t_exchange = outer_;
        std::vector<WriteNotice> notices;
        notices.swap(device_.deferred_writes_);
        command_.unlock();
        device_.lock_.unlock();
        for (const auto& n : notices)
            device_.produce_write(n.data, n.code, n.value);
    }

private:
    Device& device_;
    std::unique_lock<std::mutex> command_;
    const Device* outer_ = nullptr;
    bool released_ = false;
};

// --- construction ---

DeviceSettings Device::default_settings()
{
    std::lock_guard<std::mutex> guard(g_defaults_mutex);
    return g_defaults;
}

void Device::set_default_settings(const DeviceSettings& settings)
{
    std::lock_guard<std::mutex> guard(g_defaults_mutex);
    g_defaults = settings;
}

std::shared_ptr<Device> Device::CreateDevice(std::shared_ptr<IDeviceManager> manager,
                                             std::shared_ptr<IHardwareDevice> hardwareDevice)
{
    return make<Device>(std::move(manager), std::move(hardwareDevice));
}

// manager_ is later read through lock(), so the device does not keep the manager alive.
// command_timeout_ms_ starts at the configured timeout and may be raised once after a timeout.
Device::Device(std::shared_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareDevice> hardwareDevice)
    : manager_(manager),
      hwdev_(std::move(hardwareDevice)),
      settings_(default_settings()),
      command_timeout_ms_(settings_.commandTimeoutMs)
{
    DTRACE(2, "Device::Device()");
}

Device::~Device()
{
    DTRACE(2, "Device::~Device() enter");
    // Subscriptions and queued deliveries are withdrawn before the cache write, so no handler runs
    // while the object is being torn down. The unsaved flag is read under cache_mutex_, but the
    // write itself runs outside it.
    withdraw();
    bool unsaved;
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        unsaved = cache_unsaved_;
    }
    if (unsaved)
        perform_cache_write();
    DTRACE(2, "Device::~Device() exit");
}

// Runs before destruction begins (Device::make) and again from the destructor;
// the second run finds nothing left to do.
void Device::withdraw()
{
    // The subscriptions end outside the start mutex: ending one waits for a
    // handler that the producer is running, and such a handler may ask for
    // connected() or start a request. Once withdrawn, nothing subscribes again.
    std::shared_ptr<Feature> wirelessStatus;
    {
        // withdrawn_ is set under the start mutex, so a start_connecting or start_reading already
        // holding it finishes first, and any later one sees the flag and subscribes nothing. The
        // wireless-status feature is pinned here so it can be unsubscribed after the mutex is
        // released.
        std::lock_guard<std::recursive_mutex> guard(start_mutex_);
        withdrawn_ = true;
        wirelessStatus = wireless_status_.lock();
    }
    {
        // Waits for a WriteReport subscription hook under way.
        std::lock_guard<std::mutex> guard(write_subscribe_mutex_);
    }
    Subscriber<IHardwareDevice::Read>::unsubscribe(hwdev_);
    Subscriber<IHardwareDevice::Write>::unsubscribe(hwdev_);
    Subscriber<IHardwareDevice::Connect>::unsubscribe(hwdev_);
    if (auto ws = std::dynamic_pointer_cast<IFeature1D4BWirelessStatus>(wirelessStatus))
        Subscriber<IFeature1D4BWirelessStatus::Report>::unsubscribe(ws);
    // Timers that initDevice never made are skipped. Each timer is stopped before its subscription
    // ends, so it fires no further event.
    for (auto& timer : timers_) {
        if (!timer)
            continue;
        timer->stop();
        Subscriber<ITimer::TimerEvent>::unsubscribe(timer);
    }
    if (auto manager = manager_.lock())
        Subscriber<IDeviceManager::ActiveChanged>::unsubscribe(manager);
    // Each static_cast yields the address of that interface's base subobject, which is the key the
    // run loop filed this object's queued deliveries under. Dropping them keeps an event queued
    // before withdrawal from running afterwards.
    detail::runloop_remove(static_cast<IHardwareDevice::Read*>(this), nullptr);
    detail::runloop_remove(static_cast<IHardwareDevice::Write*>(this), nullptr);
    detail::runloop_remove(static_cast<IHardwareDevice::Connect*>(this), nullptr);
    detail::runloop_remove(static_cast<IDeviceManager::ActiveChanged*>(this), nullptr);
    detail::runloop_remove(static_cast<IFeature1D4BWirelessStatus::Report*>(this), nullptr);
    detail::runloop_remove(static_cast<ITimer::TimerEvent*>(this), nullptr);
}

// Chooses the cross-process lock name, subscribes to the manager and to three timers, and reads
// the receiver-workaround and generic-cache settings. Subscription failures are reported when
// there is a manager but never fail the call.
bool Device::initDevice(std::shared_ptr<IDeviceManager> manager)
{
    DTRACE(2, "Device::initDevice() enter");
    const int productId = hwdev_->pid();
    const auto& receivers = pids::lockSharingReceivers;
    const bool receiverPid = std::find(receivers.begin(), receivers.end(), productId) != receivers.end();
    std::string name;
    if (!receiverPid && hwdev_->bus_type() != BusTypeReceiver) {
        char buffer[32];
        // A standalone device is named after its product ID, for example 0x1234 gives
        // "devio_0x1234".
        std::snprintf(buffer, sizeof buffer, "devio_0x%x", static_cast<unsigned>(productId));
        name = buffer;
    } else {
        // A receiver and every device behind it share one lock.
        name = "KeshAmbrel";
        const std::string path = hwdev_->path();
        const std::string marker = "USB Receiver@";
        // The name runs from the last "USB Receiver@" in the path up to the next slash, with
        // spaces turned into underscores. For example ".../USB Receiver@14100000/dev" gives
        // "USB_Receiver@14100000". Without the marker, or without a slash after it, the fixed
        // fallback name stays.
        const auto start = path.rfind(marker);
        if (start != std::string::npos) {
            const auto slash = path.find('/', start);
            if (slash != std::string::npos) {
                name = path.substr(start, slash - start);
                std::replace(name.begin(), name.end(), ' ', '_');
            }
        }
    }
    lock_name_ = name;
    lock_.init(name);

    DTRACE(2, "Device::initDevice enter, pid=0x%x", productId);
    if (manager) {
        // active_ is read after the subscription, so a change that happens before subscribing is
        // picked up by the read, and one that happens after it arrives as a queued event.
        if (!Subscriber<IDeviceManager::ActiveChanged>::subscribe(manager, DeliveryQueued))
            manager->report_unreported_error("Device::initDevice subscribe(IDeviceManager::ActiveChanged)");
        active_ = manager->is_active();
    }
    DTRACE(2, "Device::initDevice exit");

    static const char* const timerErrors[3] = {"Device::initDevice subscribe(deactivation_timer)",
                                               "Device::initDevice subscribe(cache_write_timer)",
                                               "Device::initDevice subscribe(fw_check_timer)"};
    // Timer i's failure message is timerErrors[i]. A failed subscription is only reported, and the
    // timer is still stored.
    for (int i = 0; i < 3; ++i) {
        timers_[i] = makeTimer(i);
        if (!Subscriber<ITimer::TimerEvent>::subscribe(timers_[i], DeliveryQueued) && manager)
            manager->report_unreported_error(timerErrors[i]);
    }

    // The brb workaround is armed only for a device on a receiver bus, and only when the manager's
    // configuration says so.
    if (hwdev_->bus_type() == BusTypeReceiver) {
        bool on = false;
        if (manager && manager->config_get(ConfigReceiverWorkaround, &on) && on) {
            brb_armed_ = true;
            DTRACE(3, "This ambrel device enabling the brb workaround, pid=0x%x", productId);
        } else {
            DTRACE(3, "Ambrel device but brb workaround disabled, pid=0x%x", productId);
        }
    }
    bool generic = false;
    if (manager && manager->config_get(ConfigGenericCache, &generic) && generic) {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        generic_cache_ = true;
        DTRACE(3, "Enabled generic cache, pid=0x%x", productId);
    } else {
        DTRACE(3, "Not enabling generic cache, pid=0x%x", productId);
    }
    DTRACE(2, "Device::initDevice() exit");
    return true;
}

void Device::uninitDevice()
{
    DTRACE(2, "Device::uninitDevice() enter");
    // removed_ is set before the mutex is taken, so the unlocked fast paths in start_connecting
    // and start_reading already refuse.
    removed_ = true;
    {
        // Waits for a start_connecting or start_reading under way; every later
        // one sees the removed flag and subscribes nothing.
        std::lock_guard<std::recursive_mutex> guard(start_mutex_);
        reading_started_ = false;
        connecting_started_ = false;
    }
    // Outside the start mutex (see withdraw).
    Subscriber<IHardwareDevice::Connect>::unsubscribe(hwdev_);
    Subscriber<IHardwareDevice::Read>::unsubscribe(hwdev_);
    if (auto manager = manager_.lock())
        Subscriber<IDeviceManager::ActiveChanged>::unsubscribe(manager);
    // The hardware device is closed only after the Connect and Read subscriptions have ended, so
    // neither delivers to this device from then on.
    hwdev_->close();
    DTRACE(2, "Device::uninitDevice() exit");
}

// Empty when the bus is gone or is not a receiver.
std::shared_ptr<IReceiver> Device::receiver() { return std::dynamic_pointer_cast<IReceiver>(hwdev_->bus().lock()); }

// Takes no lock once connecting has started (or the device is gone): a
// handler running on the reader thread may ask while another thread ends the
// device's subscriptions.
bool Device::connected()
{
    // The first caller's answer is stored in first_seen_connected_. The compare_exchange lets
    // exactly one caller do so, even when several threads ask at once.
    start_connecting();
    const bool now = connected_;
    bool asked = false;
    if (first_connected_asked_.compare_exchange_strong(asked, true))
        first_seen_connected_ = now;
    return now;
}

bool Device::subscriptions_closed() const { return removed_ || withdrawn_; }

// Double-checked start: the unlocked checks cover the common case, then both are repeated under
// the lock. The lock is recursive because start_reading takes it again while it is held here. When
// subscribing to reads fails, the error is reported and the device is reopened, but connecting
// still counts as started.
bool Device::start_connecting()
{
    if (connecting_started_)
        return true;
    if (subscriptions_closed())
        return false;
    std::lock_guard<std::recursive_mutex> guard(start_mutex_);
    if (connecting_started_)
        return true;
    if (subscriptions_closed())
        return false;
    auto manager = manager_.lock();
    if (!Subscriber<IHardwareDevice::Connect>::subscribe(hwdev_, DeliveryQueued)) {
        if (manager)
            manager->report_unreported_error("Device::initDevice subscribe(IHardwareDevice::Connect)");
        return false;
    }
    const bool hwConnected = hwdev_->connected();
    if (hwConnected && !start_reading()) {
        if (manager)
            manager->report_unreported_error("Device::initDevice subscribe(IHardwareDevice::Read)");
        hwdev_->open();
    }
    // The device counts as connected only when the hardware is connected and the manager is
    // active.
    connected_ = hwConnected && active_;
    connecting_started_ = true;
    return true;
}

bool Device::start_reading()
{
    if (reading_started_)
        return true;
    if (subscriptions_closed())
        return false;
    std::lock_guard<std::recursive_mutex> guard(start_mutex_);
    if (reading_started_)
        return true;
    if (subscriptions_closed())
        return false;
    // Reads are delivered immediately on the device's input thread, not queued, so a reply can
    // complete a command that another thread is waiting on.
    if (!Subscriber<IHardwareDevice::Read>::subscribe(hwdev_, DeliveryImmediate))
        return false;
    reading_started_ = true;
    return true;
}

// The hardware device's Write producer is subscribed only when someone subscribes to this device's
// WriteReport.
bool Device::on_subscribe(IDevice::WriteReport*) { return subscribe_writes(); }

bool Device::subscribe_writes()
{
    // Not under the start mutex: subscribing waits for a Write handler that
    // the hardware device is running, and that handler may ask for connected().
    std::lock_guard<std::mutex> guard(write_subscribe_mutex_);
    // Checked under write_subscribe_mutex_, which withdraw takes and releases. Either this call
    // sees withdrawn_ and refuses, or withdraw waits for it and then ends the subscription it
    // made.
    if (withdrawn_)
        return false;
    if (!Subscriber<IHardwareDevice::Write>::subscribe(hwdev_, DeliveryImmediate)) {
        DTRACE(2, "could not subscribe to write reports, err=%d", errcode);
        return false;
    }
    DTRACE(2, "subscribed to write reports");
    return true;
}

bool Device::on_subscribe(IDevice::Connect*)
{
    DTRACE(2, "subscribing to connect");
    return start_connecting();
}

// --- events ---

void Device::produce_write(const std::vector<Byte>& data, ErrorCode code, unsigned value)
{
    // While the manager is inactive, write notices are dropped rather than kept.
    if (!active_)
        return;
    Producer<IDevice::WriteReport>::produce(
        [data, code, value](IDevice::WriteReport* s) { s->onWriteReport(data, code, value); },
        "Device::Report::onWriteReport");
}

void Device::onWrite(std::vector<Byte> report, ErrorCode code, unsigned value)
{
    // A write reported on a thread inside this device's exchange is held in deferred_writes_.
    // Exchange::release produces it once the locks are free. Any other thread produces the notice
    // directly.
    if (t_exchange == this) {
        // This thread holds the locks of an exchange: wait until they are released.
        deferred_writes_.push_back(WriteNotice{std::move(report), code, value});
        return;
    }
    produce_write(report, code, value);
}

void Device::onRead(std::vector<Byte> report, bool normalise_index, unsigned a, unsigned b)
{
    // The handler runs even while inactive, so replies still complete waiting commands and input
    // is still time-stamped. Only the Report production depends on active_.
    const ReportType type = onReadHandler(report, normalise_index, a);
    if (!active_)
        return;
    Producer<IDevice::Report>::produce([report, a, b, type](IDevice::Report* s) { s->onReport(report, a, b, type); },
                                       "Device::Report::onReport");
}

// --- software ID ---

unsigned Device::swid()
{
    // 0 means not yet known, so the manager's low four bits are fetched on demand. For example, a
    // manager value of 0x23 gives 3. A result of 0 stays unset and is asked for again next time,
    // and 15 is returned meanwhile.
    if (swid_ == 0) {
        if (auto manager = manager_.lock())
            swid_ = manager->swid() & 0x0F;
    }
    const unsigned id = swid_;
    return id ? id : 15;
}

// Among 1 to 15, the software ID seen or left the longest ago, the highest
// among equals.
unsigned Device::least_recent_swid() const
{
    // The scan runs from 15 down to 1 and replaces only on a strictly older stamp, so among equals
    // the higher ID wins. For example, with every stamp 0 except 15 at 4, the result is 14.
    unsigned best = 15;
    for (unsigned s = 15; s >= 1; --s) {
        if (swid_stamps_[s] < swid_stamps_[best])
            best = s;
    }
    return best;
}

unsigned Device::swid_with_update()
{
    // After a clash, the device moves to the least recently used ID and clears that ID's left bit,
    // so replies carrying it are accepted again.
    if (swid_clash_) {
        std::lock_guard<std::mutex> guard(swid_mutex_);
        const unsigned best = least_recent_swid();
        swid_ = best;
        swid_left_ = static_cast<std::uint16_t>(swid_left_ & ~(1u << best));
        swid_clash_ = false;
    }
    return swid();
}

void Device::leave_swid_after_timeout(const std::vector<Byte>& request)
{
    // Only a feature-based device's requests carry a software ID.
    if (request.size() < 4 || feature_table_empty())
        return;
    // The software ID is the low nibble of byte 3. For example, 0x1A gives 10.
    const unsigned left = request[3] & 0x0F;
    if (left == 0)
        return;
    // The current ID is read before swid_mutex_ is taken, because swid() may call into the
    // manager.
    const unsigned current = swid() & 0x0F;
    unsigned now;
    {
        std::lock_guard<std::mutex> guard(swid_mutex_);
        // Marks the ID as left (bit n of swid_left_) and stamps it as the newest. If the device
        // was still using that ID, it moves to the least recently used one and clears the new ID's
        // left bit.
        swid_stamps_[left] = ++swid_counter_;
        swid_left_ = static_cast<std::uint16_t>(swid_left_ | (1u << left));
        if (current != left)
            return;  // left already
        now = least_recent_swid();
        swid_ = now;
        swid_left_ = static_cast<std::uint16_t>(swid_left_ & ~(1u << now));
    }
    DTRACE(2, "software ID 0x%x left after a timeout (a late reply to it is stale), now 0x%x", left, now);
}

// Gives a value in low..high inclusive when random_number() is non-negative. For example,
// random(16, 255) is 16 + r % 240.
int Device::random(int low, int high) { return low + random_number() % (high - low + 1); }

// --- requests ---

// Abandoned (55) or removed (28): true, with the trace and the error.
bool Device::refused_as_gone()
{
    // Abandonment is checked before removal, so a device that is both reports the abandoned error.
    if (abandoned_) {
        DTRACE(0, "Device::sendCommand() - abandoned!");
        setError(ErrAbandoned);
        return true;
    }
    if (removed_) {
        DTRACE(0, "Device::sendCommand() - removed!");
        setError(ErrDeviceRemoved);
        return true;
    }
    return false;
}

bool Device::sendCommand(const std::vector<Byte>& report, bool awaitReply)
{
    if (refused_as_gone())
        return false;
    // Only a request that waits for a reply needs the Connect and Read subscriptions, because the
    // reply arrives through onRead.
    if (!hwdev_->open()) {
        DTRACE(0, "Device::sendCommand() - hardware device not open!");
        return false;
    }
    if (awaitReply && (!start_connecting() || !start_reading()))
        return false;
    if (!hwdev_->write(report, awaitReply)) {
        DTRACE(0, "Device::sendCommand() - hwdev->write() failed, errcode = %d!", errcode);
        return false;
    }
    return true;
}

bool Device::sendSynchronousCommand(const std::vector<Byte>& request, std::vector<Byte>& reply, Cached cached,
                                    const std::vector<unsigned>& match)
{
    DTRACE(2, "sendSynchronousCommand enter, dev=%s", path().c_str());
    if (request.size() >= 4)
        DTRACE(2, "sendSynchronousCommand cmd starts with %02x %02x %02x %02x", request[0], request[1], request[2],
               request[3]);

    bool store = false;
    // Only requests with UseCache whose byte 2 is below 0x80 go through the cache. A miss sets
    // store, so a successful reply can be cached below.
    if (cached == UseCache && request.size() >= 4 && request[2] < 0x80) {
        if (cache_lookup(request, reply)) {
            DTRACE(2, "sendSynchronousCommand exit (true, returning cached data)");
            return true;
        }
        DTRACE(2, "requested command not in cache:");
        store = true;
    }

    // The reply would come on this very thread: refused at once, before any
    // lock that a command of another thread holds while it waits for its own
    // reply from here. The device is left as it is (the cookie stays). A
    // request that would not be written waits for nothing: a device that is
    // gone or away answers here as the write would (55, 28; 5, not connected).
    if (hwdev_->on_input_thread()) {
        // The checks run in a fixed order: gone first, then not connected, and only then the
        // refusal for the input thread.
        if (refused_as_gone())
            return false;
        if (!hwdev_->connected()) {
            DTRACE(2, "Device::sendSynchronousCommand() - device not connected (on the device's input thread)");
            setError(NotConnected);
            return false;
        }
        DTRACE(0, "Device::sendSynchronousCommand() - refused on the device's input thread");
        setError(ErrWriteOnReaderThread);
        return false;
    }

    // A failed request gives up the configuration cookie: the device may have
    // taken it half-way. One refused as not connected before anything went out
    // left the device as it was, so the cookie stays and the next connect's own
    // check decides.
    auto giveUpCookie = [this](bool written) {
        // Called with whether the failed attempt's request was written.
        if (written || errcode != NotConnected)
            config_cookie_ = 0;
    };

    // onReadHandler clears no_input_since_command_ on any input.
    no_input_since_command_ = true;
    const int retries = settings_.retryCount;
    // Runs retryCount + 1 times, for example n = 0, 1, 2 for a retryCount of 2. An iteration is
    // spent either on a ping alone or on the command.
    for (int n = 0; n <= retries; ++n) {
        // Past silentAttemptLimit, a bus other than USB that has delivered no input since this
        // call began is treated as disconnected. For example, with a limit of 2 this is checked
        // from n = 3 on.
        if (n > settings_.silentAttemptLimit && no_input_since_command_ && hwdev_->bus_type() != BusTypeUsb) {
            onDisconnect(nullptr);
            setError(NotConnected);
            return false;
        }

        bool attemptUsed = false;
        // The exchange consumes the flag. A soft error below sets it again for the next iteration.
        if (need_ping_.exchange(false)) {
            DTRACE(2, "need a ping");
            if (feature_table_empty()) {
                DTRACE(2, "not sending ping because device not feature based");
            } else {
                // There is no pause on the first iteration. The pause then grows with n; for
                // example, a base of 20 ms at n = 2 gives 80 ms plus a jitter below pingJitterMs.
                if (n != 0) {
                    const int jitter = settings_.pingJitterMs > 0 ? random_number() % settings_.pingJitterMs : 0;
                    const int pause = (settings_.pingBackoffBaseMs << n) + jitter;
                    DTRACE(2, "delaying before ping");
                    if (pause > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                }
                DTRACE(2, "sending ping");
                // The device index is copied from the request, and byte 3 carries function 1 and
                // the current software ID. Match position 2 compares byte 6, the random 16..255
                // value, so only this ping's echo completes it. That value is never 0, so the
                // ping's echo is never taken for another program's protocol check in
                // onReadHandler.
                const std::vector<Byte> ping = {
                    0x10, static_cast<Byte>(at(request, 1)), 0x00, static_cast<Byte>(0x10 | swid_with_update()), 0x00,
                    0x00, static_cast<Byte>(random(16, 255))};
                bool written = false;
                if (sendSynchronousCommandWithoutRetry(ping, reply, {2}, false, &written)) {
                    DTRACE(2, "ping successful");
                    // If a clash during the ping has set need_ping_ again, the iteration counts as
                    // used and the next one pings again. Otherwise the command goes out in this
                    // same iteration.
                    attemptUsed = need_ping_;
                } else if (errcode == NoResponse || errcode == 52 || errcode == ErrSpuriousWrite ||
                           errcode == ErrSoftwareIdClash) {
                    DTRACE(2, "on ping soft error errcode=%d, will ping and retry %d more times", errcode, retries - n);
                    need_ping_ = true;
                    attemptUsed = true;
                } else {
                    DTRACE(2, "Device::sendSynchronousCommand exit (false, ping hard error %d)", errcode);
                    giveUpCookie(written);
                    return false;
                }
            }
        }

        if (!attemptUsed) {
            // need_fwcheck_ is set after a NoResponse, so the check runs before the next attempt
            // at the command.
            if (need_fwcheck_ && !do_fwcheck()) {
                DTRACE(2, "before sending command the fw check failed, err=%d", errcode);
                // Not connected: the check's own requests decided about the cookie.
                if (errcode != NotConnected)
                    config_cookie_ = 0;
                return false;
            }
            std::vector<Byte> copy = request;
            // For a feature-based device, the low nibble of byte 3 becomes the current software
            // ID. For example, 0x2F with ID 3 becomes 0x23.
            if (copy.size() >= 4 && !feature_table_empty())
                copy[3] = static_cast<Byte>((copy[3] & 0xF0) | (swid() & 0x0F));
            bool written = false;
            if (sendSynchronousCommandWithoutRetry(copy, reply, match, true, &written)) {
                DTRACE(2, "sendSynchronousCommand exit (true, success)");
                const unsigned id = swid() & 0x0F;
                // A reply is cached only if both the sent request and the reply carry the ID in
                // use now. A reply received under an ID that changed meanwhile is therefore not
                // stored.
                if (store && copy.size() >= 4 && reply.size() >= 4 && copy[2] < 0x80 && (copy[3] & 0x0F) == id &&
                    (reply[3] & 0x0F) == id)
                    cache_store(copy, reply);
                return true;
            }
            // A soft error leads to a ping and another try on the next iteration. A NoResponse
            // also asks for a firmware check first.
            if (!isSoftError(errcode)) {
                DTRACE(2, "synchronous command hard error errcode=%d", errcode);
                giveUpCookie(written);
                return false;
            }
            DTRACE(2, "synchronous command soft error errcode=%d, will ping and retry %d more times", errcode,
                   retries - n);
            need_ping_ = true;
            if (errcode == NoResponse)
                need_fwcheck_ = true;
        }
    }
    // Reached once every iteration has been used up.
    setError(NoResponse);
    DTRACE(2, "sendSynchronousCommand exit (false, NoResponse)");
    config_cookie_ = 0;
    return false;
}

bool Device::sendSynchronousCommandWithoutRetry(const std::vector<Byte>& request, std::vector<Byte>& reply,
                                                const std::vector<unsigned>& match, bool store_time, bool* written)
{
    if (written)
        *written = false;
    // A device that is gone refuses before anything else, as sendCommand
    // would: it must not subscribe to its hardware device again.
    if (refused_as_gone())
        return false;
    // Subscribe before taking the locks: the reader thread delivers reports
    // under the hardware device's producer lock and then takes the command mutex.
    start_connecting();
    // The return values are ignored here: sendCommand, which runs later, checks both subscriptions
    // again and fails the request if either is missing.
    start_reading();
    Exchange exchange(*this);
    // The outcome's last error, set after the write notices have been produced.
    ErrorCode code = 0;
    // fail records the outcome and queues a write notice with an empty report and that code.
    // Release produces the notice before finish sets the last error. Anything the notices trigger
    // on this thread therefore runs before that error is set and cannot overwrite it.
    std::uint64_t sys = 0;
    const char* text = nullptr;
    auto fail = [&](ErrorCode c, std::uint64_t s = 0) {
        code = c;
        sys = s;
        text = nullptr;
        deferred_writes_.push_back(WriteNotice{{}, c, 0});
    };
    auto finish = [&]() {
        exchange.release();
        setError(code, sys, text);
        return false;
    };

    // During an unresolved software-ID clash, a feature-based device writes nothing. The notice
    // carries the current ID, and sendSynchronousCommand's retry switches ID through
    // swid_with_update.
    if (swid_clash_ && !feature_table_empty()) {
        deferred_writes_.push_back(WriteNotice{{}, ErrSoftwareIdClash, swid()});
        code = ErrSoftwareIdClash;
        return finish();
    }

    if (store_time)
        hwdev_->storeCommandTime();
    // Fixed before the write: the reply may come at once.
    const int timeout = std::max(command_timeout_ms_.load(), hwdev_->commandTimeoutInMs());
    // The pending command, its match positions and the completion flag are set under the command
    // mutex, before the write, so onReadHandler can match a reply that arrives at once.
    pending_command_ = request;
    readCompleted_ = false;
    pending_match_ = match;
    brb_initiated_ = false;
    // The command mutex is not held across the write: the command is already
    // registered, so a reply that comes at once completes it, and the reader
    // thread does not have to wait for this thread to go to sleep. Other
    // senders are still kept out by the cross-process lock.
    exchange.command().unlock();
    const bool sent = sendCommand(request, true);
    // Relocked before the wait, which needs the mutex held.
    exchange.command().lock();
    if (written)
        *written = sent;
    if (!sent) {
        DTRACE(0, "Device::sendSynchronousCommandWithoutRetry() - sendCommand failed!");
        bool stillConnected;
        {
            // The saver keeps the write's own error across the connection check, and that error
            // becomes this outcome's code unless the device turns out to be disconnected.
            ErrorSaver keep;
            stillConnected = hwdev_->verify_connection_following_timeout();
        }
        code = errcode;
        sys = errcode_sys;
        text = errcode_str;
        if (!stillConnected) {
            DTRACE(0, "Device::sendSynchronousCommandWithoutRetry() - not connected after timeout!");
            fail(NotConnected);
        }
        // Marked complete so that a report arriving later cannot complete this failed command.
        readCompleted_ = true;
        if (brb_armed_) {
            previous_command_ = pending_command_;
            previous_match_ = pending_match_;
        }
        pending_command_.clear();
        DTRACE(2, "sendSynchronousCommandWithoutRetry returning error %d", code);
        return finish();
    }

    // The extra request is written without waiting for a reply, and the saver keeps any error it
    // causes from becoming the last error.
    if (brb_active_) {
        DTRACE(
            2,
            "sendSynchronousCommandWithoutRetry brb workaround sending extra get protocol request to flush response");
        ErrorSaver keep;
        sendCommand({0x00, 0x00, 0x00, static_cast<Byte>(0x10 | swid()), 0x00, 0x00, 0x00}, false);
    }

    const auto start = std::chrono::steady_clock::now();
    // The predicate covers spurious wakeups. The wait returns false only when the deadline passes
    // with readCompleted_ still false. abandon also sets the flag, so it ends the wait early.
    const bool completed = command_cv_.wait_until(exchange.command(), start + std::chrono::milliseconds(timeout),
                                                  [this] { return readCompleted_; });
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    // With brb armed, the command just finished is remembered, so onReadHandler can recognise a
    // late reply to it.
    if (brb_armed_) {
        previous_command_ = pending_command_;
        previous_match_ = pending_match_;
    }
    pending_command_.clear();

    // onReadHandler sets brb_initiated_ when it completed this wait with a reply to the previous
    // command. Returning NoResponse, a soft error, makes sendSynchronousCommand try again.
    if (brb_initiated_) {
        brb_initiated_ = false;
        DTRACE(2, "Device::_initiated_brb_workaround, returning no response to trigger a quick retry");
        fail(NoResponse);
        return finish();
    }
    if (abandoned_) {
        DTRACE(0, "Device::sendSynchronousCommandWithoutRetry() - abandoned!");
        fail(ErrAbandoned);
        return finish();
    }
    if (!completed) {
        // Its reply may still come: it must not complete a later request.
        leave_swid_after_timeout(request);
        // A timeout is traced under its own tag, with the elapsed time and the timeout in force.
        xTrace2a(kTimeoutTag, 1, __PRETTY_FUNCTION__,
                 "Device::sendSynchronousCommandWithoutRetry timeout, no response after %d ms, timeout was %d ms",
                 static_cast<int>(elapsed), timeout);
        if (!hwdev_->verify_connection_following_timeout()) {
            xTrace2a(kTimeoutTag, 0, __PRETTY_FUNCTION__,
                     "Device::sendSynchronousCommandWithoutRetry() - not connected after timeout!");
            fail(NotConnected);
            return finish();
        }
        // Unlike fail, the NoResponse notice here is produced directly after the release, and the
        // last error is set after it.
        exchange.release();
        DTRACE(0, "Device::sendSynchronousCommandWithoutRetry() - no response!");
        produce_write({}, NoResponse, 0);
        setError(NoResponse);
        // The exchange succeeds only while the timeout still equals the configured value, so it is
        // raised at most once. For example, 2000 ms is raised to the raised value once, and later
        // timeouts leave it there.
        int expected = settings_.commandTimeoutMs;
        if (command_timeout_ms_.compare_exchange_strong(expected, settings_.raisedCommandTimeoutMs))
            DTRACE(3, "OS X: we timed out. Increasing once command timeout to 6s.");
        return false;
    }

    // at() yields 0 for a reply shorter than three bytes, which counts as a normal reply.
    const Byte kind = static_cast<Byte>(at(reply_, 2));
    if (kind == 0xFF || kind == 0x8F) {
        // An error reply: the code is byte 5, read only when the report holds it.
        if (reply_.size() >= 6)
            fail(kind == 0xFF ? hpp20ErrorNumber(reply_[5]) : hpp10ErrorNumber(reply_[5]), reply_[5]);
        else
            fail(CommandResponseTooShort);
        return finish();
    }
    // reply_ is copied while the command mutex is still held, before the release.
    reply = reply_;
    exchange.release();
    xTrace2a(kTimeoutTag, 2, __PRETTY_FUNCTION__, "pid %04x elapsed command time %d ms", pid(),
             static_cast<int>(elapsed));
    return true;
}

void Device::abandon()
{
    DTRACE(2, "Device::abandon enter");
    // Set before the mutex is taken. sendSynchronousCommandWithoutRetry tests abandoned_ after its
    // wait, so a command woken here fails as abandoned.
    abandoned_ = true;
    DTRACE(4, "Device::abandon setting readCompleted_");
    {
        // Setting the flag under the mutex means a waiter either sees it before sleeping or is
        // woken by the notify, so no wakeup is lost.
        std::lock_guard<std::mutex> guard(command_mutex_);
        readCompleted_ = true;
    }
    command_cv_.notify_all();
    DTRACE(2, "Device::abandon exit");
}

// --- reply matching ---

bool Device::matchCmdHeader(const std::vector<Byte>& command, const std::vector<Byte>& reply)
{
    // Only bytes 1 to 3 are compared, which are the device index, the feature index and the
    // function-and-ID byte.
    if (command.empty() || reply.empty())
        return false;
    return at(command, 1) == at(reply, 1) && at(command, 2) == at(reply, 2) && at(command, 3) == at(reply, 3);
}

bool Device::matchCmdPayload(const std::vector<Byte>& command, const std::vector<Byte>& reply,
                             const std::vector<unsigned>& positions)
{
    // Positions are offsets from byte 4, so {2} compares byte 6. An empty list matches any
    // payload.
    for (unsigned p : positions) {
        if (at(command, p + 4) != at(reply, p + 4))
            return false;
    }
    return true;
}

IDevice::ReportType Device::onReadHandler(std::vector<Byte> report, bool normalise_index, unsigned)
{
    {
        std::lock_guard<std::mutex> guard(last_report_mutex_);
        // Every report is time-stamped and clears no_input_since_command_, including short ones
        // ignored just below.
        last_report_time_ = std::chrono::steady_clock::now();
    }
    no_input_since_command_ = false;

    // Reports of six bytes or fewer are dropped, so report[6] is always present further down.
    if (report.size() <= 6) {
        DTRACE(1, "Not processing short read report of %d bytes", static_cast<int>(report.size()));
        return ReportNotForUs;
    }
    // With normalise_index set, byte 1 is forced to 0xFF, so the report matches a request
    // addressed to 0xFF.
    if (normalise_index)
        report[1] = 0xFF;
    const Byte index = report[2];
    if (index == 0x40 || index == 0x41 || index == 0x49 || index == 0x4B) {
        DTRACE(4, "Report is a Hid++ 1.0 notification");
        return ReportEvent;
    }
    // Only device index 0 or 0xFF is handled from here on.
    if (report[1] != 0x00 && report[1] != 0xFF)
        return ReportNotForUs;

    const bool tableEmpty = feature_table_empty();
    if (tableEmpty && index >= 0x01 && index <= 0x7F) {
        DTRACE(4, "Report is a Hid++ 1.0 notification or a Hid++ 2.0 response/event for an unknown feature");
        return ReportNotForUs;
    }
    const unsigned fn = report[3] >> 4;
    const unsigned reportSwid = report[3] & 0x0F;
    // A report with software ID 0 at a known feature index is a notification. Its payload from
    // byte 4 reaches the feature only while the device is active.
    if (!tableEmpty && reportSwid == 0) {
        if (auto feature = feature_at(index)) {
            DTRACE(4, "Report is a HID++ 2.0 notification");
            if (active_)
                feature->processFeatureReport(static_cast<int>(fn),
                                              std::vector<Byte>(report.begin() + 4, report.end()));
            return ReportEvent;
        }
    }

    {
        // complete stores the reply and sets the flag under the mutex, then unlocks before
        // notifying, so the woken sender does not wait on a held mutex.
        std::unique_lock<std::mutex> guard(command_mutex_);
        if (!readCompleted_) {
            const auto& cmd = pending_command_;
            auto complete = [&]() {
                reply_ = report;
                readCompleted_ = true;
                guard.unlock();
                command_cv_.notify_all();
                return ReportReply;
            };
            if (cmd.empty()) {
                DTRACE(4, "Command in progress, size is %d", 0);
            } else {
                // Error replies echo the request's bytes 2 and 3 in bytes 3 and 4. The 0x8F form
                // also accepts device index 0 in reply to a request sent to 0xFF.
                const bool hpp10Error = index == 0x8F &&
                                        (at(report, 1) == at(cmd, 1) || (at(report, 1) == 0 && at(cmd, 1) == 0xFF)) &&
                                        at(report, 3) == at(cmd, 2) && at(report, 4) == at(cmd, 3);
                const bool hpp20Error = index == 0xFF && at(report, 1) == at(cmd, 1) && at(report, 3) == at(cmd, 2) &&
                                        at(report, 4) == at(cmd, 3);
                if (hpp10Error || hpp20Error) {
                    DTRACE(4, "Report is a Hid++ error response");
                    return complete();
                }
                if (!matchCmdHeader(cmd, report)) {
                    DTRACE(4,
                           "Response with mismatched header does not complete our pending command. Continuing "
                           "decoding... (!)");
                } else if (!matchCmdPayload(cmd, report, pending_match_)) {
                    DTRACE(4,
                           "Response with mismatched payload does not complete our pending command. Continuing "
                           "decoding...");
                } else {
                    DTRACE(4, "Report is a Hid++ command response");
                    hwdev_->setActualResponseTimeMs(hwdev_->lastResponseTimeMs());
                    return complete();
                }
                // With brb armed but not yet active, a reply that matches the previous command in
                // header and payload activates the workaround. It also completes the current wait
                // with brb_initiated_ set, so that sender returns NoResponse and retries.
                if (brb_armed_ && !brb_active_ && !previous_command_.empty() &&
                    at(report, 1) == at(previous_command_, 1) && at(report, 2) == at(previous_command_, 2) &&
                    at(report, 3) == at(previous_command_, 3) &&
                    matchCmdPayload(previous_command_, report, previous_match_)) {
                    DTRACE(2, "Response matches previous command. Activating brb workaround.");
                    brb_active_ = true;
                    brb_initiated_ = true;
                    return complete();
                }
            }
        } else {
            DTRACE(4, "No command in progress");
        }
    }

    // A device without a feature table has no use for an unmatched reply.
    if (tableEmpty) {
        DTRACE(4, "Report is an unexpected HID++ 1.0 command response, ignoring");
        return ReportForeign;
    }
    // Function 1 on index 0 with byte 6 equal to 0 is another program's protocol check; this
    // device's own pings never put 0 in byte 6.
    if (index == 0 && fn == 1 && report[6] == 0) {
        DTRACE(4, "Report is a protocol check response from other SW using swid 0x%x, ignoring", reportSwid);
        return ReportForeign;
    }
    {
        // A late reply to one of our requests given up after a timeout (an
        // error reply carries the software ID in byte 4).
        const unsigned replySwid = (index == 0xFF || index == 0x8F) ? (at(report, 4) & 0x0F) : reportSwid;
        // A reply carrying an ID that was left after a timeout is dropped. The ID's stamp is
        // refreshed, so least_recent_swid avoids it for a while.
        std::lock_guard<std::mutex> guard(swid_mutex_);
        if (replySwid != 0 && (swid_left_ >> replySwid & 1u) != 0) {
            swid_stamps_[replySwid] = ++swid_counter_;
            DTRACE(4, "Report is a late reply to a request given up after a timeout (swid 0x%x), ignoring", replySwid);
            return ReportForeign;
        }
    }
    DTRACE(4, "Report is a feature response from other SW using swid 0x%x", reportSwid);
    // Another program's reply carrying this device's ID marks a clash: the next request refuses to
    // write until sendSynchronousCommand pings and swid_with_update picks another ID.
    if (reportSwid == swid()) {
        DTRACE(4, "Report is an unexpected command response with our swid 0x%x, so we will switch our swid",
               reportSwid);
        swid_clash_ = true;
        need_ping_ = true;
    }
    {
        std::lock_guard<std::mutex> guard(swid_mutex_);
        // Every foreign ID seen is stamped, so least_recent_swid prefers IDs that other software
        // has not used lately.
        swid_stamps_[reportSwid] = ++swid_counter_;
    }
    // An unexpected response at a known feature index is passed, with its function, ID and
    // payload, to that feature, but only while the device is active.
    if (auto feature = feature_at(index)) {
        if (active_)
            feature->processUnexpectedResponse(fn, reportSwid, std::vector<Byte>(report.begin() + 4, report.end()));
    } else if (reportSwid != 0) {
        DTRACE(4, "Report is a response to an unknown feature index %02x from other SW using swid 0x%x, ignoring",
               index, reportSwid);
    } else {
        DTRACE(4, "Report is a notif from an unknown feature at index %02x, ignoring", index);
    }
    return ReportForeign;
}

}  // namespace devio
