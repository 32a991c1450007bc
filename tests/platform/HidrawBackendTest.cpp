#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "TestSupport.h"
#include "platform/hid/linux/HidrawBackend.h"

namespace fs = std::filesystem;
using platform_test::WaitUntil;

namespace {

// HID++ short (0x10, 7 bytes) and long (0x11, 20 bytes) vendor collections.
const std::vector<uint8_t> kHidppDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xC0,  //
    0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11, 0x75, 0x08, 0x95, 0x13, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x09, 0x02, 0x81, 0x00, 0x09, 0x02, 0x91, 0x00, 0xC0};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fake sysfs tree: one receiver's HID++ interface behind a hub.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hidraw_test_XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::path usb = root / "sys/devices/pci0000:00/usb1";
    write(usb / "busnum", "1\n");
    write(usb / "devpath", "0\n");
    fs::path hub = usb / "1-2";
    write(hub / "busnum", "1\n");
    write(hub / "devpath", "2\n");
    write(hub / "product", "USB2.0 Hub\n");
    fs::path receiver = hub / "1-2.3";
    write(receiver / "busnum", "1\n");
    write(receiver / "devpath", "2.3\n");
    write(receiver / "product", "USB Receiver\n");
    write(receiver / "manufacturer", "Korvaine\n");
    write(receiver / "bcdDevice", "1201\n");
    fs::path intf = receiver / "1-2.3:1.2";
    write(intf / "bInterfaceNumber", "02\n");
    fs::path hid = intf / "0003:2F5A:5B07.0004";
    write(hid / "uevent", "DRIVER=hid-generic\nHID_ID=0003:00002F5A:00005B07\nHID_NAME=Korvaine USB Receiver\nHID_UNIQ=\n");
    write(hid / "report_descriptor", std::string(kHidppDescriptor.begin(), kHidppDescriptor.end()));
    fs::create_directories(root / "sys/class/hidraw/hidraw0");
    fs::create_symlink(hid, root / "sys/class/hidraw/hidraw0/device");
    fs::create_directories(root / "dev");
    write(root / "dev/hidraw0", "");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

}  // namespace

TEST(HidrawDescriptor, TopLevelCollectionsAndReportSizes) {
  auto c = platform::hid::ParseTopLevelCollections(kHidppDescriptor.data(), kHidppDescriptor.size());
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].usagePage, 0xFF00u);
  EXPECT_EQ(c[0].usage, 1u);
  EXPECT_EQ(c[1].usage, 2u);
  uint32_t in = 0, out = 0;
  platform::hid::ParseReportSizes(kHidppDescriptor.data(), kHidppDescriptor.size(), in, out);
  EXPECT_EQ(in, 20u);
  EXPECT_EQ(out, 20u);
  // A truncated descriptor is read up to where it breaks off.
  auto cut = platform::hid::ParseTopLevelCollections(kHidppDescriptor.data(), 30);
  EXPECT_EQ(cut.size(), 1u);
  EXPECT_EQ(platform::hid::UsbLocationId(1, "2.3"), 0x01230000u);
  EXPECT_EQ(platform::hid::UsbLocationId(3, "1"), 0x03100000u);
}

TEST_F(FakeSysfs, EnumeratesNodesWithPropertiesAndRegistryPath) {
  platform::hid::HidrawBackend backend((root / "sys").string(), (root / "dev").string());
  auto nodes = backend.enumerate();
  ASSERT_EQ(nodes.size(), 1u);
  auto& n = nodes[0];
  EXPECT_EQ(n.vendorId, 0x2F5Au);
  EXPECT_EQ(n.productId, 0x5B07u);
  EXPECT_EQ(n.versionNumber, 0x1201u);
  EXPECT_EQ(n.product, "USB Receiver");
  EXPECT_EQ(n.transport, "USB");
  EXPECT_EQ(n.locationId, 0x01230000u);
  EXPECT_EQ(n.collections.size(), 2u);
  EXPECT_EQ(n.registryPath, "IOService:/USB2.0 Hub@01200000/USB Receiver@01230000/Interface@2");
  EXPECT_EQ(backend.enumerate()[0].id, n.id);  // stable while present
}

TEST_F(FakeSysfs, OpenFailsClearlyAndSessionsReadOnTheirOwnThread) {
  platform::hid::HidrawBackend backend((root / "sys").string(), (root / "dev").string());
  auto id = backend.enumerate().at(0).id;
  int error = 0;
  fs::remove(root / "dev/hidraw0");
  EXPECT_EQ(backend.open(id, nullptr, nullptr, error), nullptr);  // the device node went away
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(backend.open(999, nullptr, nullptr, error), nullptr);
  EXPECT_EQ(error, ENODEV);
  // A FIFO stands in for the node: what is written comes back as input.
  ASSERT_EQ(::mkfifo((root / "dev/hidraw0").c_str(), 0600), 0);
  std::mutex m;
  std::vector<uint8_t> got;
  std::thread::id readerThread;
  auto session = backend.open(
      id,
      [&](const uint8_t* r, size_t n) {
        std::lock_guard<std::mutex> l(m);
        got.insert(got.end(), r, r + n);
        readerThread = std::this_thread::get_id();
      },
      nullptr, error);
  ASSERT_NE(session, nullptr);
  const uint8_t report[7] = {0x10, 0xFF, 0x00, 0x1A, 0, 0, 0x42};
  EXPECT_EQ(session->write(report, sizeof report), 0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return got.size() == sizeof report;
  }));
  std::lock_guard<std::mutex> l(m);
  EXPECT_NE(readerThread, std::this_thread::get_id());
  EXPECT_EQ(got.back(), 0x42);
}

TEST_F(FakeSysfs, HotPlugFollowsTheDeviceFolder) {
  platform::hid::HidrawBackend backend((root / "sys").string(), (root / "dev").string());
  std::mutex m;
  std::vector<std::string> events;
  uint64_t token = backend.subscribe(platform::hid::HotplugListener{
      [&](const platform::hid::DeviceNode& n) {
        std::lock_guard<std::mutex> l(m);
        events.push_back("+" + n.registryPath);
      },
      [&](uint64_t id) {
        std::lock_guard<std::mutex> l(m);
        events.push_back("-" + std::to_string(id));
      }});
  uint64_t first = backend.enumerate().at(0).id;
  // A second interface of the receiver appears.
  fs::path intf = root / "sys/devices/pci0000:00/usb1/1-2/1-2.3/1-2.3:1.1";
  write(intf / "bInterfaceNumber", "01\n");
  write(intf / "0003:2F5A:5B07.0005/uevent", "HID_ID=0003:00002F5A:00005B07\n");
  fs::create_directories(root / "sys/class/hidraw/hidraw1");
  fs::create_symlink(intf / "0003:2F5A:5B07.0005", root / "sys/class/hidraw/hidraw1/device");
  write(root / "dev/hidraw1", "");
  auto count = [&] {
    std::lock_guard<std::mutex> l(m);
    return events.size();
  };
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
  // The first one goes away.
  fs::remove(root / "dev/hidraw0");
  ASSERT_TRUE(WaitUntil([&] { return count() == 2; }));
  backend.unsubscribe(token);
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(events[0], "+IOService:/USB2.0 Hub@01200000/USB Receiver@01230000/Interface@1");
  EXPECT_EQ(events[1], "-" + std::to_string(first));
}
