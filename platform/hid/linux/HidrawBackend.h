#pragma once
// Linux hidraw backend of the HID stand-in.
//
// Nodes come from sysfs: each /sys/class/hidraw/hidrawN whose device node
// /dev/hidrawN exists is one HID interface. Hot-plug: from the first
// subscription on, a watcher thread follows the device folder (inotify) and
// reports the nodes that appeared and disappeared.
// Its properties come from the HID device's uevent and the USB devices above
// it; its collections from the top-level application collections of its
// report descriptor. The registry path names every USB device on the way
// ("<product>@<location>") and ends with "Interface@<n>"; the location is
// built from the bus and port numbers the way the HID manager reports it
// (bus in the top byte, one port per nibble below), never from the hidraw
// number, which the kernel reuses. A session reads on a thread of its own.
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/hid/Backend.h"

namespace platform::hid {

class HidrawBackend final : public IBackend {
 public:
  // Roots are settable so that tests can use a fake sysfs tree.
  explicit HidrawBackend(std::string sysfsRoot = "/sys", std::string devRoot = "/dev");
  ~HidrawBackend() override;

  std::vector<DeviceNode> enumerate() override;
  uint64_t subscribe(HotplugListener listener) override;
  void unsubscribe(uint64_t token) override;
  std::unique_ptr<IBackendSession> open(uint64_t id, InputHandler onInput, RemovalHandler onRemoved,
                                        int& error) override;

 private:
  std::string sysfs_;
  std::string dev_;
  std::mutex mutex_;
  std::map<std::string, uint64_t> ids_;      // sysfs device path -> node ID
  std::map<uint64_t, std::string> devnode_;  // node ID -> /dev/hidrawN
  uint64_t next_ = 1;
  HotplugListeners listeners_;

  void watch();
  std::mutex watchMutex_;
  std::thread watcher_;
  int inotify_ = -1;
  int stop_ = -1;
  std::map<uint64_t, DeviceNode> known_;  // watcher thread only
};

// The top-level application collections of a HID report descriptor.
std::vector<Collection> ParseTopLevelCollections(const uint8_t* descriptor, size_t length);
// The largest input and output report sizes (bytes, report ID included) of
// a report descriptor.
void ParseReportSizes(const uint8_t* descriptor, size_t length, uint32_t& maxInput, uint32_t& maxOutput);
// The location ID of a USB device from its bus number and port path ("2.3").
uint32_t UsbLocationId(unsigned bus, const std::string& devpath);

}  // namespace platform::hid
