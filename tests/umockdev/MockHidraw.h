#pragma once
// A mocked sysfs, udev and /dev (umockdev) with hidraw devices that a test
// adds and removes at run time. Programs using it run under umockdev-wrapper
// (tools/umockdev-test.sh; the test target's emulator does that), which points
// /sys, /dev and udev's events at the testbed.
//
// Each device is a USB device (behind the hubs its port path names, under a
// root hub) with one HID interface, its HID device and its hidraw node, as the
// kernel lays them out; or, without USB, a Bluetooth HID device and its node. The node is a pseudo-terminal in raw mode: what the
// program writes to it the test reads at its own end (`received`), and what
// the test `send`s the program reads. A pseudo-terminal is a byte stream: send
// one report at a time and wait until it was read. Removing a device hangs
// the node up, as an unplug does. Feature reports (HIDIOCSFEATURE) are
// recorded, HIDIOCGRAWINFO answers the bus, vendor and product.
//
//     mock_hidraw::MockHidraw bed;
//     mock_hidraw::HidrawSpec spec;
//     spec.productId = 0x5B07;
//     spec.product = "USB Receiver";
//     spec.reportDescriptor = {...};
//     auto node = bed.add(spec);       // udev "add"
//     bed.send(node, {0x10, ...});     // an input report
//     bed.remove(node);                // udev "remove", then gone
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mock_hidraw {

// HID++ short (0x10, 7 bytes) and long (0x11, 20 bytes) vendor collections.
inline const std::vector<uint8_t> kHidppDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xC0,  //
    0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11, 0x75, 0x08, 0x95, 0x13, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x09, 0x02, 0x81, 0x00, 0x09, 0x02, 0x91, 0x00, 0xC0};

struct HidrawSpec {
    uint32_t vendorId = 0x2F5A;
    uint32_t productId = 0x5B07;
    std::string hidName;       // the HID device's name (HID_NAME)
    std::string serialNumber;  // HID_UNIQ
    std::string product;       // the USB device's product string ("USB Receiver" for a receiver)
    std::string manufacturer = "Korvaine";
    uint32_t bcdDevice = 0x0100;
    unsigned bus = 1;
    std::string port = "1";                // USB port path: "2.3" is port 3 of the hub on root port 2
    std::vector<std::string> hubProducts;  // product strings of the hubs on the way, root side first
    unsigned interfaceNumber = 2;
    std::vector<uint8_t> reportDescriptor;
    unsigned hidraw = 0;        // the node is /dev/hidraw<N>
    bool emulateIoctls = true;  // false: every ioctl fails as on a plain pseudo-terminal
    bool usb = true;            // false: a Bluetooth HID device with no USB device above it
};

struct MockDevice {
    std::string usbPath;        // sysfs path of the USB device
    std::string interfacePath;  // of its USB interface
    std::string hidPath;        // of the HID device
    std::string hidrawPath;     // of the hidraw device
    std::string devnode;        // "/dev/hidrawN"
};

class MockHidraw {
public:
    MockHidraw() : bed_(umockdev_testbed_new()) {}
    ~MockHidraw()
    {
        while (!nodes_.empty())
            dropNode(nodes_.begin()->first);
        for (int fd : silent_)
            ::close(fd);
        g_object_unref(bed_);
    }
    MockHidraw(const MockHidraw&) = delete;
    MockHidraw& operator=(const MockHidraw&) = delete;

    // True when the program runs under umockdev-wrapper (asked once a testbed exists).
    static bool active() { return umockdev_in_mock_environment(); }
    UMockdevTestbed* testbed() { return bed_; }
    std::string rootDir() const
    {
        gchar* dir = umockdev_testbed_get_root_dir(bed_);
        std::string s = dir;
        g_free(dir);
        return s;
    }

    // Plugs a device in; its hidraw node is announced with a udev "add" event.
    MockDevice add(const HidrawSpec& spec)
    {
        MockDevice d;
        if (spec.usb) {
            std::string parent = rootHub(spec.bus);
            for (size_t dot = 0; (dot = spec.port.find('.', dot)) != std::string::npos; ++dot) {
                std::string hubPort = spec.port.substr(0, dot);
                size_t level = static_cast<size_t>(std::count(hubPort.begin(), hubPort.end(), '.'));
                std::string product = level < spec.hubProducts.size() ? spec.hubProducts[level] : "USB Hub";
                parent = hub(spec.bus, hubPort, parent, product);
            }
            d.usbPath = usbDevice(spec.bus, spec.port, parent, spec.product, spec.manufacturer, spec.bcdDevice,
                                  spec.vendorId, spec.productId);
            std::string interfaceName = name(spec.bus, spec.port) + ":1." + std::to_string(spec.interfaceNumber);
            char number[8];
            std::snprintf(number, sizeof number, "%02x", spec.interfaceNumber);
            d.interfacePath =
                addDevice("usb", interfaceName, d.usbPath, {"bInterfaceNumber", number}, {"DEVTYPE", "usb_interface"});
        }
        const unsigned hidBus = spec.usb ? 0x03 : 0x05;
        char hidName[32], hidId[32];
        std::snprintf(hidName, sizeof hidName, "%04X:%04X:%04X.%04X", hidBus, spec.vendorId, spec.productId,
                      ++hidSequence_);
        std::snprintf(hidId, sizeof hidId, "%04X:%08X:%08X", hidBus, spec.vendorId, spec.productId);
        d.hidPath = addDevice("hid", hidName, d.interfacePath, {},
                              {"HID_ID", hidId, "HID_NAME", spec.hidName, "HID_UNIQ", spec.serialNumber});
        std::vector<uint8_t> descriptor = spec.reportDescriptor;
        umockdev_testbed_set_attribute_binary(bed_, d.hidPath.c_str(), "report_descriptor", descriptor.data(),
                                              static_cast<gint>(descriptor.size()));
        // The node: the hidraw device in sysfs, and /dev/hidrawN in the testbed
        // linked to a pseudo-terminal of ours.
        std::string node = "hidraw" + std::to_string(spec.hidraw);
        d.hidrawPath = d.hidPath + "/hidraw/" + node;
        d.devnode = "/dev/" + node;
        std::string nodeNumber = std::to_string(spec.hidraw);
        std::string record = "P: " + d.hidrawPath.substr(4) + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + d.devnode +
                             "\nE: MAJOR=243\nE: MINOR=" + nodeNumber + "\nA: dev=243:" + nodeNumber + "\n";
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(bed_, record.c_str(), &error)) {
            std::fprintf(stderr, "umockdev: %s\n", error != nullptr ? error->message : "cannot add the hidraw device");
            g_clear_error(&error);
            return d;
        }
        Node n;
        n.end = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (n.end < 0 || ::grantpt(n.end) != 0 || ::unlockpt(n.end) != 0) {
            std::perror("pseudo-terminal");
            if (n.end >= 0)
                ::close(n.end);
            return d;
        }
        termios raw{};
        ::tcgetattr(n.end, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(n.end, TCSANOW, &raw);
        ::mkdir((rootDir() + "/dev").c_str(), 0755);
        if (::symlink(::ptsname(n.end), (rootDir() + d.devnode).c_str()) != 0)
            std::perror("node link");
        if (spec.emulateIoctls)
            n.handler = attachIoctl(d.devnode, spec);
        nodes_[d.devnode] = std::move(n);
        return d;
    }

    // Unplugs it: a udev "remove" event for the node, then the USB device and
    // everything below it are gone (the hubs stay). The node hangs up, or with
    // `hangUp` false stays silent towards those who have it open, as on kernels
    // that do not wake a hidraw reader when its device goes.
    void remove(const MockDevice& d, bool hangUp = true)
    {
        dropNode(d.devnode, hangUp);
        umockdev_testbed_uevent(bed_, d.hidrawPath.c_str(), "remove");
        // Leaf first: removing a device leaves the class and bus links of the devices below it.
        for (auto* path : {&d.hidrawPath, &d.hidPath, &d.interfacePath, &d.usbPath})
            if (!path->empty())
                umockdev_testbed_remove_device(bed_, path->c_str());
    }

    // Takes every access right away from the node (udev's rules gave it none).
    void denyAccess(const MockDevice& d) { ::chmod((rootDir() + d.devnode).c_str(), 0); }
    // Gives everyone access to the node (udev's rules have run).
    void allowAccess(const MockDevice& d) { ::chmod((rootDir() + d.devnode).c_str(), 0666); }

    // udev's event `action` ("add", "change") for the node as it stands.
    void uevent(const MockDevice& d, const char* action)
    {
        umockdev_testbed_uevent(bed_, d.hidrawPath.c_str(), action);
    }

    // The test's end of the node (-1 when there is none).
    int end(const MockDevice& d) const
    {
        auto it = nodes_.find(d.devnode);
        return it == nodes_.end() ? -1 : it->second.end;
    }

    // Writes an input report at the test's end of the node.
    bool send(const MockDevice& d, const std::vector<uint8_t>& report)
    {
        int fd = end(d);
        return fd >= 0 && ::write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    }

    // Reads what the program wrote to the node: `length` bytes, or what came
    // within the time limit.
    std::vector<uint8_t> received(const MockDevice& d, size_t length,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::vector<uint8_t> out;
        int fd = end(d);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (fd >= 0 && out.size() < length) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            uint8_t buf[256];
            ssize_t n = ::read(fd, buf, std::min(sizeof buf, length - out.size()));
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // The feature reports the program sent to the node, in order.
    std::vector<std::vector<uint8_t>> featureReports(const MockDevice& d)
    {
        auto it = nodes_.find(d.devnode);
        if (it == nodes_.end() || !it->second.handler)
            return {};
        std::lock_guard<std::mutex> lock(it->second.handler->mutex);
        return it->second.handler->features;
    }

private:
    struct IoctlHandler {
        UMockdevIoctlBase* base = nullptr;
        uint32_t vendorId = 0;
        uint32_t productId = 0;
        std::mutex mutex;  // the handler runs on the testbed's worker thread
        std::vector<std::vector<uint8_t>> features;
    };

    // Runs on the testbed's worker thread.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
    {
        auto* h = static_cast<IoctlHandler*>(data);
        unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (_IOC_TYPE(request) != 'H')
            return FALSE;
        if (_IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0)) && _IOC_DIR(request) == (_IOC_WRITE | _IOC_READ)) {
            size_t size = _IOC_SIZE(request);
            UMockdevIoctlData* report = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
            if (report == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            {
                std::lock_guard<std::mutex> lock(h->mutex);
                h->features.emplace_back(report->data, report->data + size);
            }
            g_object_unref(report);
            umockdev_ioctl_client_complete(client, static_cast<glong>(size), 0);
            return TRUE;
        }
        if (request == HIDIOCGRAWINFO) {
            UMockdevIoctlData* info = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
            if (info == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            hidraw_devinfo value{};
            value.bustype = 3;
            value.vendor = static_cast<__s16>(h->vendorId);
            value.product = static_cast<__s16>(h->productId);
            std::memcpy(info->data, &value, sizeof value);
            g_object_unref(info);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        return FALSE;
    }

    std::unique_ptr<IoctlHandler> attachIoctl(const std::string& devnode, const HidrawSpec& spec)
    {
        auto h = std::make_unique<IoctlHandler>();
        h->vendorId = spec.vendorId;
        h->productId = spec.productId;
        h->base = umockdev_ioctl_base_new();
        g_signal_connect(h->base, "handle-ioctl", G_CALLBACK(onIoctl), h.get());
        if (!umockdev_testbed_attach_ioctl(bed_, devnode.c_str(), h->base, nullptr)) {
            g_object_unref(h->base);
            return nullptr;
        }
        return h;
    }

    struct Node {
        int end = -1;  // the pseudo-terminal's controlling side
        std::unique_ptr<IoctlHandler> handler;
    };

    // The node file goes and its pseudo-terminal hangs up (or stays open, silent, until the end).
    void dropNode(const std::string& devnode, bool hangUp = true)
    {
        auto it = nodes_.find(devnode);
        if (it == nodes_.end())
            return;
        if (it->second.handler) {
            umockdev_testbed_detach_ioctl(bed_, devnode.c_str(), nullptr);
            g_object_unref(it->second.handler->base);
        }
        ::unlink((rootDir() + devnode).c_str());
        if (hangUp)
            ::close(it->second.end);
        else
            silent_.push_back(it->second.end);
        nodes_.erase(it);
    }

    std::string addDevice(const char* subsystem, const std::string& name, const std::string& parent,
                          std::vector<std::string> attributes, std::vector<std::string> properties)
    {
        auto strv = [](std::vector<std::string>& v) {
            std::vector<gchar*> p;
            for (auto& s : v)
                p.push_back(s.data());
            p.push_back(nullptr);
            return p;
        };
        auto a = strv(attributes);
        auto p = strv(properties);
        gchar* path = umockdev_testbed_add_devicev(bed_, subsystem, name.c_str(),
                                                   parent.empty() ? nullptr : parent.c_str(), a.data(), p.data());
        std::string s = path != nullptr ? path : "";
        g_free(path);
        return s;
    }

    static std::string name(unsigned bus, const std::string& port) { return std::to_string(bus) + "-" + port; }

    std::string usbDevice(unsigned bus, const std::string& port, const std::string& parent, const std::string& product,
                          const std::string& manufacturer, uint32_t bcdDevice, uint32_t vendorId, uint32_t productId)
    {
        char bcd[8], vid[8], pid[8];
        std::snprintf(bcd, sizeof bcd, "%04x", bcdDevice);
        std::snprintf(vid, sizeof vid, "%04x", vendorId);
        std::snprintf(pid, sizeof pid, "%04x", productId);
        std::vector<std::string> attributes = {"busnum", std::to_string(bus), "devpath", port,        "bcdDevice",
                                               bcd,      "idVendor",          vid,       "idProduct", pid};
        if (!product.empty())
            attributes.insert(attributes.end(), {"product", product});
        if (!manufacturer.empty())
            attributes.insert(attributes.end(), {"manufacturer", manufacturer});
        return addDevice("usb", name(bus, port), parent, attributes, {"DEVTYPE", "usb_device"});
    }

    // Hubs are made once and stay.
    std::string hub(unsigned bus, const std::string& port, const std::string& parent, const std::string& product)
    {
        std::string n = name(bus, port);
        auto known = hubs_.find(n);
        if (known != hubs_.end())
            return known->second;
        return hubs_[n] = usbDevice(bus, port, parent, product, "", 0x0100, 0, 0);
    }

    std::string rootHub(unsigned bus)
    {
        std::string n = "usb" + std::to_string(bus);
        auto known = hubs_.find(n);
        if (known != hubs_.end())
            return known->second;
        std::string path =
            addDevice("usb", n, "", {"busnum", std::to_string(bus), "devpath", "0", "product", "Host Controller"},
                      {"DEVTYPE", "usb_device"});
        hubs_[n] = path;
        return path;
    }

    UMockdevTestbed* bed_;
    unsigned hidSequence_ = 0;
    std::map<std::string, std::string> hubs_;  // name -> sysfs path of the root hubs and hubs
    std::map<std::string, Node> nodes_;        // by device node
    std::vector<int> silent_;                  // ends of removed nodes that did not hang up
};

}  // namespace mock_hidraw
