#include "platform/hid/linux/HidrawBackend.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/hid/RegistryPath.h"

namespace platform::hid {

namespace {

// A file descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

void signal(int eventFd)
{
    uint64_t one = 1;
    ssize_t r = ::write(eventFd, &one, sizeof one);
    (void)r;  // an eventfd counter does not overflow from this
}

// Adds `fd` to the epoll set `epoll`, level-triggered.
bool watchReadable(int epoll, int fd)
{
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// A sysfs attribute as it is, byte for byte (a report descriptor is binary).
std::vector<uint8_t> readBinary(const std::string& path)
{
    std::vector<uint8_t> data;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    uint8_t buf[HID_MAX_DESCRIPTOR_SIZE];
    while (data.size() < sizeof buf) {
        ssize_t n = ::read(fd, buf, sizeof buf - data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return data;
}

// libudev is not thread-safe, also across its contexts (it keeps process-wide
// state): every call into it is made under this lock.
std::mutex& udevMutex()
{
    static std::mutex m;
    return m;
}

std::string text(const char* value) { return value != nullptr ? value : ""; }

std::string attribute(udev_device* device, const char* name)
{
    return text(udev_device_get_sysattr_value(device, name));
}

udev_device* usbParent(udev_device* device, const char* devtype)
{
    return udev_device_get_parent_with_subsystem_devtype(device, "usb", devtype);
}

// True when the device the kernel now names after the node ("hidrawN") is
// the hidraw device at `syspath`. Takes no file descriptor.
bool belongsTo(const std::string& devnode, const std::string& syspath)
{
    auto slash = devnode.rfind('/');
    std::string link = "/sys/class/hidraw/" + (slash == std::string::npos ? devnode : devnode.substr(slash + 1));
    char* device = ::realpath(link.c_str(), nullptr);
    bool same = device != nullptr && syspath == device;
    std::free(device);
    return same;
}

}  // namespace

class HidrawSession;

// The open sessions by node ID, so that a removal reaches them.
struct HidrawSessions {
    std::mutex m;
    std::multimap<uint64_t, HidrawSession*> open;
    bool isOpen(uint64_t id);
    void removed(uint64_t id);
};

// A session reads its node on a reader thread of its own, unless its caller
// holds the input (see IBackendSession::inputDescriptor): then whoever polls
// its readiness descriptor reads. That descriptor (an epoll set) is readable
// while the node has a report, has hung up, or was reported removed.
class HidrawSession final : public IBackendSession {
public:
    HidrawSession(Descriptor node, Descriptor removal, Descriptor quit, Descriptor ready, InputHandler onInput,
                  RemovalHandler onRemoved)
        : fd_(std::move(node)),
          removal_(std::move(removal)),
          quit_(std::move(quit)),
          ready_(std::move(ready)),
          onInput_(std::move(onInput)),
          onRemoved_(std::move(onRemoved))
    {}
    ~HidrawSession() override
    {
        if (registry_) {
            std::lock_guard<std::mutex> lock(registry_->m);
            auto [first, last] = registry_->open.equal_range(id_);
            for (auto it = first; it != last; ++it)
                if (it->second == this) {
                    registry_->open.erase(it);
                    break;
                }
        }
        std::lock_guard<std::mutex> lock(readerMutex_);
        stopReader();
    }

    // Hears of its node's removal from now on.
    void enroll(std::shared_ptr<HidrawSessions> registry, uint64_t id)
    {
        std::lock_guard<std::mutex> lock(registry->m);
        registry->open.emplace(id, this);
        registry_ = std::move(registry);
        id_ = id;
    }
    // Starts the reader; throws std::system_error when no thread can be made.
    void start()
    {
        std::lock_guard<std::mutex> lock(readerMutex_);
        startReader();
    }
    // The node went away: whoever reads reports it and ends.
    void nodeRemoved()
    {
        removed_ = true;
        signal(removal_.get());
    }

    int write(const uint8_t* report, size_t length) override
    {
        ssize_t n = ::write(fd_.get(), report, length);
        if (n < 0)
            return errno;
        return static_cast<size_t>(n) == length ? 0 : EIO;
    }

    int setFeature(const uint8_t* report, size_t length) override
    {
        if (length == 0 || length > kMaxHidrawReportSize)
            return EMSGSIZE;  // the request holds 14 bits of length
        std::vector<uint8_t> buffer(report, report + length);
        if (::ioctl(fd_.get(), HIDIOCSFEATURE(length), buffer.data()) < 0)
            return errno == ENOTTY ? EOPNOTSUPP : errno;  // not a node that takes feature reports
        return 0;
    }

    int inputDescriptor() const override { return ready_.get(); }

    void holdInput() override
    {
        std::lock_guard<std::mutex> lock(readerMutex_);
        if (holds_++ == 0)
            stopReader();
    }

    // Without a thread for the reader the node is read again at the next
    // hold; its removal still reaches the backend's listeners.
    void releaseInput() override
    {
        std::lock_guard<std::mutex> lock(readerMutex_);
        if (holds_ == 0 || --holds_ > 0 || ended_)
            return;
        try {
            startReader();
        } catch (const std::system_error&) {}
    }

    // May run on several threads at once (one whose hold is being dropped
    // while another takes over): each read takes whole reports.
    bool readInput() override
    {
        if (ended_)
            return false;
        if (!removed_) {
            // A node that hung up is gone: it is not read any more.
            pollfd node = {fd_.get(), POLLIN, 0};
            if (::poll(&node, 1, 0) <= 0)
                return true;  // nothing (another thread took it), or try again at the next readiness
            if ((node.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
                uint8_t buf[kMaxHidrawReportSize];
                ssize_t n = ::read(fd_.get(), buf, sizeof buf);
                if (n > 0) {
                    if (onInput_)
                        onInput_(buf, static_cast<size_t>(n));
                    return true;
                }
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    return true;
                // No report is empty: an end of file or an error means the node is gone.
            }
        }
        if (ended_.exchange(true))
            return false;
        if (onRemoved_)
            onRemoved_();
        return false;
    }

private:
    void readUntilStopped()
    {
        for (;;) {
            pollfd fds[2] = {{quit_.get(), POLLIN, 0}, {ready_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents != 0 || !readInput())
                return;
        }
    }

    // readerMutex_ held. Named before it runs, so that it is listed as the reader.
    void startReader()
    {
        reader_ = std::thread([this] { readUntilStopped(); });
        ::pthread_setname_np(reader_.native_handle(), kReaderThreadName);
    }

    // readerMutex_ held.
    void stopReader()
    {
        if (!reader_.joinable())
            return;
        signal(quit_.get());
        reader_.join();
        uint64_t count = 0;
        ssize_t r = ::read(quit_.get(), &count, sizeof count);  // ready for the next reader
        (void)r;
    }

    Descriptor fd_;
    Descriptor removal_;  // signalled when the node was reported removed
    Descriptor quit_;     // signalled to stop the reader
    Descriptor ready_;    // epoll set of fd_ and removal_
    InputHandler onInput_;
    RemovalHandler onRemoved_;
    std::atomic<bool> removed_{false};
    std::atomic<bool> ended_{false};  // the removal was reported
    std::shared_ptr<HidrawSessions> registry_;
    uint64_t id_ = 0;
    std::mutex readerMutex_;
    int holds_ = 0;
    std::thread reader_;
};

namespace {

// A session over an open node, not reading yet. Without its stop and
// readiness descriptors a session could never be closed or read: no session
// then (null, the node closed, an errno value in `error`).
std::unique_ptr<HidrawSession> makeSession(Descriptor node, InputHandler onInput, RemovalHandler onRemoved, int& error)
{
    Descriptor removal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Descriptor quit(removal.valid() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
    Descriptor ready(quit.valid() ? ::epoll_create1(EPOLL_CLOEXEC) : -1);
    if (!ready.valid() || !watchReadable(ready.get(), node.get()) || !watchReadable(ready.get(), removal.get())) {
        error = errno;
        return nullptr;
    }
    return std::make_unique<HidrawSession>(std::move(node), std::move(removal), std::move(quit), std::move(ready),
                                           std::move(onInput), std::move(onRemoved));
}

std::unique_ptr<IBackendSession> startSession(std::unique_ptr<HidrawSession> session, int& error)
{
    try {
        session->start();
    } catch (const std::system_error& e) {
        error = e.code().value() != 0 ? e.code().value() : EAGAIN;
        return nullptr;
    }
    error = 0;
    return session;
}

}  // namespace

bool HidrawSessions::isOpen(uint64_t id)
{
    std::lock_guard<std::mutex> lock(m);
    return open.count(id) != 0;
}

void HidrawSessions::removed(uint64_t id)
{
    std::lock_guard<std::mutex> lock(m);
    auto [first, last] = open.equal_range(id);
    for (auto it = first; it != last; ++it)
        it->second->nodeRemoved();
}

namespace {

// One short item of a report descriptor.
struct Item {
    uint8_t type;  // 0 main, 1 global, 2 local
    uint8_t tag;
    uint32_t value;
};

template <typename F>
void forEachItem(const uint8_t* d, size_t length, F&& f)
{
    size_t i = 0;
    while (i < length) {
        uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item: skip it
            if (i + 1 >= length)
                return;
            i += 3 + d[i + 1];
            continue;
        }
        size_t size = prefix & 3;
        if (size == 3)
            size = 4;
        if (i + 1 + size > length)
            return;  // truncated descriptor: stop
        uint32_t v = 0;
        for (size_t k = 0; k < size; ++k)
            v |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
        f(Item{static_cast<uint8_t>((prefix >> 2) & 3), static_cast<uint8_t>(prefix >> 4), v}, size);
        i += 1 + size;
    }
}

}  // namespace

std::vector<Collection> ParseTopLevelCollections(const uint8_t* descriptor, size_t length)
{
    std::vector<Collection> out;
    uint32_t page = 0, usage = 0;
    bool extended = false;  // the usage carries its own page: it sets that usage's page only
    uint32_t extendedPage = 0;
    bool haveUsage = false;
    int depth = 0;
    forEachItem(descriptor, length, [&](const Item& it, size_t size) {
        if (it.type == 1 && it.tag == 0)
            page = it.value;                              // Usage Page
        if (it.type == 2 && it.tag == 0 && !haveUsage) {  // Usage (the first one counts)
            haveUsage = true;
            extended = size == 4;
            extendedPage = it.value >> 16;
            usage = extended ? it.value & 0xFFFF : it.value;
        }
        if (it.type == 0) {
            if (it.tag == 0xA) {  // Collection
                if (depth == 0 && it.value == 1)
                    out.push_back({extended ? extendedPage : page, usage});
                ++depth;
            } else if (it.tag == 0xC) {  // End Collection
                if (depth > 0)
                    --depth;
            }
            haveUsage = false;  // local items end with each main item
            extended = false;
        }
    });
    return out;
}

void ParseReportSizes(const uint8_t* descriptor, size_t length, uint32_t& maxInput, uint32_t& maxOutput)
{
    // Bits per report ID, in 64 bits and held at the largest report (a product
    // of two 32-bit values fits; the sums are clamped as they grow).
    constexpr uint64_t kCapBits = uint64_t{kMaxHidrawReportSize} * 8;
    std::map<uint32_t, uint64_t> inputBits, outputBits;
    uint64_t reportSize = 0, reportCount = 0;
    uint32_t reportId = 0;
    bool numbered = false;
    auto add = [&](std::map<uint32_t, uint64_t>& bits) {
        uint64_t& b = bits[reportId];
        b = std::min(kCapBits, b + std::min(kCapBits, reportSize * reportCount));
    };
    forEachItem(descriptor, length, [&](const Item& it, size_t) {
        if (it.type == 1 && it.tag == 7)
            reportSize = it.value;
        if (it.type == 1 && it.tag == 9)
            reportCount = it.value;
        if (it.type == 1 && it.tag == 8) {
            reportId = it.value;
            numbered = true;
        }
        if (it.type == 0 && it.tag == 8)
            add(inputBits);
        if (it.type == 0 && it.tag == 9)
            add(outputBits);
    });
    auto largest = [numbered](const std::map<uint32_t, uint64_t>& bits) {
        uint64_t m = 0;
        for (auto& [id, b] : bits)
            m = std::max(m, (b + 7) / 8 + (numbered ? 1 : 0));
        return static_cast<uint32_t>(std::min<uint64_t>(m, kMaxHidrawReportSize));
    };
    maxInput = largest(inputBits);
    maxOutput = largest(outputBits);
}

uint32_t UsbLocationId(unsigned bus, const std::string& devpath)
{
    uint32_t location = (bus & 0xFF) << 24;
    int shift = 20;
    std::stringstream ports(devpath);
    std::string port;
    while (std::getline(ports, port, '.') && shift >= 0) {
        location |= (static_cast<uint32_t>(std::strtoul(port.c_str(), nullptr, 10)) & 0xF) << shift;
        shift -= 4;
    }
    return location;
}

HidrawBackend::HidrawBackend(std::string udevControl)
    : udevControl_(std::move(udevControl)), sessions_(std::make_shared<HidrawSessions>())
{}

HidrawBackend::~HidrawBackend() { stopWatching(); }

// Called under udevMutex().
std::optional<DeviceNode> HidrawBackend::describe(udev_device* hidraw)
{
    std::string syspath = text(udev_device_get_syspath(hidraw));
    std::string devnode = text(udev_device_get_devnode(hidraw));
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    if (syspath.empty() || devnode.empty() || hid == nullptr)
        return std::nullopt;

    DeviceNode n;
    unsigned bus = 0, vendor = 0, product = 0;
    if (std::sscanf(text(udev_device_get_property_value(hid, "HID_ID")).c_str(), "%x:%x:%x", &bus, &vendor, &product) ==
        3) {
        n.vendorId = vendor;
        n.productId = product;
    }
    n.product = text(udev_device_get_property_value(hid, "HID_NAME"));
    n.serialNumber = text(udev_device_get_property_value(hid, "HID_UNIQ"));
    n.transport = bus == 3 ? "USB" : bus == 5 ? "Bluetooth" : "";
    auto descriptor = readBinary(text(udev_device_get_syspath(hid)) + "/report_descriptor");
    n.collections = ParseTopLevelCollections(descriptor.data(), descriptor.size());
    ParseReportSizes(descriptor.data(), descriptor.size(), n.maxInputReportSize, n.maxOutputReportSize);

    // The USB interface and the USB devices above the HID device, up to the root hub.
    unsigned interfaceNumber = 0;
    if (udev_device* usbInterface = usbParent(hidraw, "usb_interface")) {
        std::string number = attribute(usbInterface, "bInterfaceNumber");
        interfaceNumber = static_cast<unsigned>(std::strtoul(number.c_str(), nullptr, 16));
    }
    std::vector<UsbHop> hops;
    for (udev_device* usb = usbParent(hidraw, "usb_device"); usb != nullptr; usb = usbParent(usb, "usb_device")) {
        std::string devpath = attribute(usb, "devpath");
        if (devpath.empty() || devpath == "0")
            break;  // the root hub
        unsigned busnum = static_cast<unsigned>(std::strtoul(attribute(usb, "busnum").c_str(), nullptr, 10));
        std::string usbProduct = attribute(usb, "product");
        uint32_t location = UsbLocationId(busnum, devpath);
        if (hops.empty()) {
            n.locationId = location;
            n.versionNumber = static_cast<uint32_t>(std::strtoul(attribute(usb, "bcdDevice").c_str(), nullptr, 16));
            n.manufacturer = attribute(usb, "manufacturer");
            if (!usbProduct.empty())
                n.product = usbProduct;
        }
        hops.insert(hops.begin(), UsbHop{usbProduct.empty() ? "USB Device" : usbProduct, location});
    }
    n.registryPath = hops.empty() ? MakeHidRegistryPath(n.product, text(udev_device_get_sysname(hid)))
                                  : MakeRegistryPath(hops, interfaceNumber);

    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = ids_.emplace(syspath, next_);
    if (added)
        nodes_.emplace(next_++, Known{syspath, devnode});
    n.id = it->second;
    return n;
}

bool HidrawBackend::known(uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes_.count(id) != 0;
}

// The device at `syspath` (known as `expected`, when not 0) is gone: its ID
// is retired, and its listeners and sessions hear of it, once, whoever
// noticed first.
void HidrawBackend::forget(const std::string& syspath, uint64_t expected)
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ids_.find(syspath);
        if (it == ids_.end() || (expected != 0 && it->second != expected))
            return;
        id = it->second;
        nodes_.erase(id);
        ids_.erase(it);
    }
    sessions_->removed(id);
    listeners_.notifyRemoval(id);
}

uint64_t HidrawBackend::retireFailed(const std::string& syspath)
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ids_.find(syspath);
        if (it == ids_.end())
            return 0;
        auto node = nodes_.find(it->second);
        if (node == nodes_.end() || !node->second.openFailed)
            return 0;
        id = it->second;
    }
    if (sessions_->isOpen(id))
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ids_.find(syspath);
    if (it == ids_.end() || it->second != id)
        return 0;
    nodes_.erase(id);
    ids_.erase(it);
    return id;
}

std::vector<DeviceNode> HidrawBackend::enumerate()
{
    std::vector<DeviceNode> nodes;
    std::map<std::string, uint64_t> before;  // the devices known before this scan
    {
        std::lock_guard<std::mutex> lock(mutex_);
        before = ids_;
    }
    // A node that udev has not finished is left to udev's own "add".
    const bool udevRuns = ::access(udevControl_.c_str(), F_OK) == 0;
    std::unique_lock<std::mutex> udevLock(udevMutex());
    udev* u = udev_new();
    if (u == nullptr)
        return nodes;
    udev_enumerate* e = udev_enumerate_new(u);
    bool scanned =
        e != nullptr && udev_enumerate_add_match_subsystem(e, "hidraw") >= 0 && udev_enumerate_scan_devices(e) >= 0;
    std::set<std::string> present;
    if (scanned) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
        {
            const char* syspath = udev_list_entry_get_name(entry);
            present.insert(syspath);
            udev_device* d = udev_device_new_from_syspath(u, syspath);
            if (d == nullptr)
                continue;
            if (!udevRuns || udev_device_get_is_initialized(d) > 0 || before.count(syspath) != 0)
                if (auto n = describe(d))
                    nodes.push_back(std::move(*n));
            udev_device_unref(d);
        }
    }
    if (e != nullptr)
        udev_enumerate_unref(e);
    udev_unref(u);
    udevLock.unlock();
    if (scanned)
        for (auto& [syspath, id] : before)
            if (present.count(syspath) == 0)
                forget(syspath, id);
    return nodes;
}

uint64_t HidrawBackend::subscribe(HotplugListener listener)
{
    uint64_t token = listeners_.add(std::move(listener));
    startWatching();
    return token;
}

void HidrawBackend::unsubscribe(uint64_t token) { listeners_.remove(token); }

// Set-up failures undo what was made; a later call tries again.
void HidrawBackend::startWatching()
{
    std::lock_guard<std::mutex> lock(watchMutex_);
    if (watcher_.joinable())
        return;
    std::lock_guard<std::mutex> udevLock(udevMutex());
    watchUdev_ = udev_new();
    monitor_ = watchUdev_ != nullptr ? udev_monitor_new_from_netlink(watchUdev_, "udev") : nullptr;
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ready = monitor_ != nullptr && stop_ >= 0 &&
                 udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) >= 0 &&
                 udev_monitor_enable_receiving(monitor_) >= 0;
    if (ready) {
        try {
            watcher_ = std::thread([this] { watch(); });
        } catch (const std::system_error&) {
            ready = false;
        }
    }
    if (!ready) {
        if (monitor_ != nullptr)
            udev_monitor_unref(monitor_);
        if (watchUdev_ != nullptr)
            udev_unref(watchUdev_);
        if (stop_ >= 0)
            ::close(stop_);
        monitor_ = nullptr;
        watchUdev_ = nullptr;
        stop_ = -1;
    }
}

void HidrawBackend::stopWatching()
{
    std::lock_guard<std::mutex> lock(watchMutex_);
    if (!watcher_.joinable())
        return;
    signal(stop_);
    watcher_.join();
    std::lock_guard<std::mutex> udevLock(udevMutex());
    udev_monitor_unref(monitor_);
    udev_unref(watchUdev_);
    ::close(stop_);
}

void HidrawBackend::watch()
{
    int monitorFd = -1;
    {
        std::lock_guard<std::mutex> udevLock(udevMutex());
        monitorFd = udev_monitor_get_fd(monitor_);
    }
    for (;;) {
        pollfd fds[2] = {{stop_, POLLIN, 0}, {monitorFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
            return;
        for (;;) {
            std::optional<DeviceNode> arrived;
            std::string removed;
            uint64_t retired = 0;
            {
                std::lock_guard<std::mutex> udevLock(udevMutex());
                udev_device* d = udev_monitor_receive_device(monitor_);
                if (d == nullptr)
                    break;
                std::string action = text(udev_device_get_action(d));
                std::string syspath = text(udev_device_get_syspath(d));
                if (action == "add" || action == "change") {
                    // A node announced before is announced again only after a failed open.
                    retired = retireFailed(syspath);
                    bool known;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        known = ids_.count(syspath) != 0;
                    }
                    if (!known)
                        arrived = describe(d);
                } else if (action == "remove") {
                    removed = syspath;
                }
                udev_device_unref(d);
            }
            if (retired != 0) {
                sessions_->removed(retired);
                listeners_.notifyRemoval(retired);
            }
            if (arrived)
                listeners_.notifyArrival(*arrived);
            if (!removed.empty())
                forget(removed);
        }
    }
}

std::unique_ptr<IBackendSession> HidrawBackend::open(uint64_t id, InputHandler onInput, RemovalHandler onRemoved,
                                                     int& error)
{
    startWatching();
    Known node;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = nodes_.find(id);
        if (it == nodes_.end()) {
            error = ENODEV;
            return nullptr;
        }
        node = it->second;
    }
    // The node may meanwhile belong to another device (the kernel reuses hidraw numbers).
    if (!belongsTo(node.devnode, node.syspath)) {
        error = ENODEV;
        return nullptr;
    }
    Descriptor fd(::open(node.devnode.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        error = errno;  // a device that cannot be opened is a failure, never "ready"
        // udev's next event for the node announces it again.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = nodes_.find(id);
        if (it != nodes_.end())
            it->second.openFailed = true;
        return nullptr;
    }
    auto session = makeSession(std::move(fd), std::move(onInput), std::move(onRemoved), error);
    if (!session)
        return nullptr;
    session->enroll(sessions_, id);
    // Checked again once enrolled: a removal from now on reaches the session.
    if (!known(id) || !belongsTo(node.devnode, node.syspath)) {
        error = ENODEV;
        return nullptr;
    }
    return startSession(std::move(session), error);
}

std::unique_ptr<IBackendSession> OpenHidrawSession(int node, InputHandler onInput, RemovalHandler onRemoved, int& error)
{
    auto session = makeSession(Descriptor(node), std::move(onInput), std::move(onRemoved), error);
    return session ? startSession(std::move(session), error) : nullptr;
}

}  // namespace platform::hid
