#include "platform/hid/linux/HidrawBackend.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/hid/RegistryPath.h"

namespace platform::hid {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class HidrawSession final : public IBackendSession {
 public:
  HidrawSession(int fd, InputHandler onInput, RemovalHandler onRemoved)
      : fd_(fd), stop_(::eventfd(0, EFD_CLOEXEC)), onInput_(std::move(onInput)), onRemoved_(std::move(onRemoved)) {
    reader_ = std::thread([this] { read(); });
  }
  ~HidrawSession() override {
    uint64_t one = 1;
    ssize_t r = ::write(stop_, &one, sizeof one);
    (void)r;
    reader_.join();
    ::close(stop_);
    ::close(fd_);
  }
  int write(const uint8_t* report, size_t length) override {
    ssize_t n = ::write(fd_, report, length);
    if (n < 0) return errno;
    return static_cast<size_t>(n) == length ? 0 : EIO;
  }

 private:
  void read() {
    uint8_t buf[4096];
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        if (onRemoved_) onRemoved_();
        return;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (onRemoved_) onRemoved_();
        return;
      }
      if (onInput_) onInput_(buf, static_cast<size_t>(n));
    }
  }
  int fd_;
  int stop_;
  InputHandler onInput_;
  RemovalHandler onRemoved_;
  std::thread reader_;
};

// One short item of a report descriptor.
struct Item {
  uint8_t type;  // 0 main, 1 global, 2 local
  uint8_t tag;
  uint32_t value;
};

template <typename F>
void forEachItem(const uint8_t* d, size_t length, F&& f) {
  size_t i = 0;
  while (i < length) {
    uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: skip it
      if (i + 1 >= length) return;
      i += 3 + d[i + 1];
      continue;
    }
    size_t size = prefix & 3;
    if (size == 3) size = 4;
    if (i + 1 + size > length) return;  // truncated descriptor: stop
    uint32_t v = 0;
    for (size_t k = 0; k < size; ++k) v |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
    f(Item{static_cast<uint8_t>((prefix >> 2) & 3), static_cast<uint8_t>(prefix >> 4), v}, size);
    i += 1 + size;
  }
}

}  // namespace

std::vector<Collection> ParseTopLevelCollections(const uint8_t* descriptor, size_t length) {
  std::vector<Collection> out;
  uint32_t page = 0, usage = 0;
  bool haveUsage = false;
  int depth = 0;
  forEachItem(descriptor, length, [&](const Item& it, size_t size) {
    if (it.type == 1 && it.tag == 0) page = it.value;  // Usage Page
    if (it.type == 2 && it.tag == 0 && !haveUsage) {   // Usage (the first one counts)
      usage = it.value;
      haveUsage = true;
      if (size == 4) {  // an extended usage carries its page
        page = usage >> 16;
        usage &= 0xFFFF;
      }
    }
    if (it.type == 0) {
      if (it.tag == 0xA) {  // Collection
        if (depth == 0 && it.value == 1) out.push_back({page, usage});
        ++depth;
      } else if (it.tag == 0xC) {  // End Collection
        if (depth > 0) --depth;
      }
      haveUsage = false;  // local items end with each main item
    }
  });
  return out;
}

void ParseReportSizes(const uint8_t* descriptor, size_t length, uint32_t& maxInput, uint32_t& maxOutput) {
  std::map<uint32_t, uint32_t> inputBits, outputBits;
  uint32_t reportSize = 0, reportCount = 0, reportId = 0;
  bool numbered = false;
  forEachItem(descriptor, length, [&](const Item& it, size_t) {
    if (it.type == 1 && it.tag == 7) reportSize = it.value;
    if (it.type == 1 && it.tag == 9) reportCount = it.value;
    if (it.type == 1 && it.tag == 8) {
      reportId = it.value;
      numbered = true;
    }
    if (it.type == 0 && it.tag == 8) inputBits[reportId] += reportSize * reportCount;
    if (it.type == 0 && it.tag == 9) outputBits[reportId] += reportSize * reportCount;
  });
  auto largest = [numbered](const std::map<uint32_t, uint32_t>& bits) {
    uint32_t m = 0;
    for (auto& [id, b] : bits) m = std::max(m, (b + 7) / 8 + (numbered ? 1u : 0u));
    return m;
  };
  maxInput = largest(inputBits);
  maxOutput = largest(outputBits);
}

uint32_t UsbLocationId(unsigned bus, const std::string& devpath) {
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

HidrawBackend::HidrawBackend(std::string sysfsRoot, std::string devRoot)
    : sysfs_(std::move(sysfsRoot)), dev_(std::move(devRoot)) {}

std::vector<DeviceNode> HidrawBackend::enumerate() {
  std::vector<DeviceNode> nodes;
  std::string classDir = sysfs_ + "/class/hidraw";
  DIR* dir = ::opendir(classDir.c_str());
  if (dir == nullptr) return nodes;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir))
    if (std::string(e->d_name).rfind("hidraw", 0) == 0) names.push_back(e->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    std::string hid = realPath(classDir + "/" + name + "/device");
    if (hid.empty() || !exists(dev_ + "/" + name)) continue;
    DeviceNode n;
    std::string uevent = readFile(hid + "/uevent");
    std::stringstream lines(uevent);
    std::string line;
    unsigned bus = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("HID_ID=", 0) == 0) {
        unsigned vendor = 0, product = 0;
        if (std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vendor, &product) == 3) {
          n.vendorId = vendor;
          n.productId = product;
        }
      } else if (line.rfind("HID_NAME=", 0) == 0) {
        n.product = line.substr(9);
      } else if (line.rfind("HID_UNIQ=", 0) == 0) {
        n.serialNumber = line.substr(9);
      }
    }
    n.transport = bus == 3 ? "USB" : bus == 5 ? "Bluetooth" : "";
    std::string descriptor = readFile(hid + "/report_descriptor");
    auto* d = reinterpret_cast<const uint8_t*>(descriptor.data());
    n.collections = ParseTopLevelCollections(d, descriptor.size());
    ParseReportSizes(d, descriptor.size(), n.maxInputReportSize, n.maxOutputReportSize);

    // The USB interface and the USB devices above the HID device.
    std::vector<UsbHop> hops;
    unsigned interfaceNumber = 0;
    for (std::string p = parentOf(hid); !p.empty(); p = parentOf(p)) {
      std::string base = baseName(p);
      auto colon = base.find(':');
      if (colon != std::string::npos && exists(p + "/bInterfaceNumber")) {
        interfaceNumber = static_cast<unsigned>(std::strtoul(readFile(p + "/bInterfaceNumber").c_str(), nullptr, 16));
        continue;
      }
      if (!exists(p + "/busnum") || !exists(p + "/devpath")) continue;
      std::string devpath = readFile(p + "/devpath");
      if (devpath == "0") break;  // the root hub
      unsigned busnum = static_cast<unsigned>(std::strtoul(readFile(p + "/busnum").c_str(), nullptr, 10));
      std::string product = readFile(p + "/product");
      uint32_t location = UsbLocationId(busnum, devpath);
      if (hops.empty()) {
        n.locationId = location;
        n.versionNumber = static_cast<uint32_t>(std::strtoul(readFile(p + "/bcdDevice").c_str(), nullptr, 16));
        n.manufacturer = readFile(p + "/manufacturer");
        if (!product.empty()) n.product = product;
      }
      hops.insert(hops.begin(), UsbHop{product.empty() ? "USB Device" : product, location});
    }
    n.registryPath = MakeRegistryPath(hops, interfaceNumber);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto [it, added] = ids_.emplace(hid, next_);
      if (added) ++next_;
      n.id = it->second;
      devnode_[n.id] = dev_ + "/" + name;
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

HidrawBackend::~HidrawBackend() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    ssize_t r = ::write(stop_, &one, sizeof one);
    (void)r;
    watcher_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (stop_ >= 0) ::close(stop_);
}

uint64_t HidrawBackend::subscribe(HotplugListener listener) {
  uint64_t token = listeners_.add(std::move(listener));
  std::lock_guard<std::mutex> lock(watchMutex_);
  if (!watcher_.joinable()) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (inotify_ >= 0 && stop_ >= 0 &&
        ::inotify_add_watch(inotify_, dev_.c_str(), IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM) >= 0) {
      for (auto& n : enumerate()) known_.emplace(n.id, n);
      watcher_ = std::thread([this] { watch(); });
    }
  }
  return token;
}

void HidrawBackend::watch() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    bool relevant = false;
    for (;;) {
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string(ev->name).rfind("hidraw", 0) == 0) relevant = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (!relevant) continue;
    std::map<uint64_t, DeviceNode> now;
    for (auto& n : enumerate()) now.emplace(n.id, n);
    for (auto& [id, n] : known_)
      if (now.count(id) == 0) listeners_.notifyRemoval(id);
    for (auto& [id, n] : now)
      if (known_.count(id) == 0) listeners_.notifyArrival(n);
    known_ = std::move(now);
  }
}

void HidrawBackend::unsubscribe(uint64_t token) { listeners_.remove(token); }

std::unique_ptr<IBackendSession> HidrawBackend::open(uint64_t id, InputHandler onInput, RemovalHandler onRemoved,
                                                     int& error) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devnode_.find(id);
    if (it == devnode_.end()) {
      error = ENODEV;
      return nullptr;
    }
    path = it->second;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = errno;  // a device that cannot be opened is a failure, never "ready"
    return nullptr;
  }
  error = 0;
  return std::make_unique<HidrawSession>(fd, std::move(onInput), std::move(onRemoved));
}

}  // namespace platform::hid
