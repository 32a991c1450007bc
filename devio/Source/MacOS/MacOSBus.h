#pragma once
// The HID bus: the devio::IHardwareBus through which the device manager finds
// every device of the maker.
//
// - It asks the HID manager for the maker's vendor-defined HID collections,
//   wraps each HID device in a MacOSDevice and produces PlugUnplug events for
//   arrivals, removals, sleep and wake.
// - With Bluetooth support on (configuration item 0 or 1) it also lists
//   classic Bluetooth devices that are paired but away, keeps their objects
//   while they come and go, notices unpairing through the system Bluetooth
//   preferences file, and keeps a product-ID cache for them ("ble_pids.xml").
// - It owns the Bluetooth Low Energy transport when items 1 and 2 or 3 are
//   on and the system is new enough.
//
// The device manager makes it through the platform bus factory registered by
// this file; everything it does runs on the thread whose run loop it was
// started on (the main thread in the application).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IDeviceManager.h"
#include "IHardwareBus.h"
#include "MacOS/MacOSAbstractionLayer.h"
#include "Producer.h"
#include "platform/CoreServices/FSEvents.h"
#include "platform/IOKit/pwr_mgt.h"

namespace devio {

class MacOSDevice;
class MacOSBlepp;

class MacOSBus : public IHardwareBus,
                 public Producer<IHardwareBus::PlugUnplug>,
                 public std::enable_shared_from_this<MacOSBus>,
                 public MacOSAbstractionLayer {
public:
    static constexpr const char* kDefaultSystemVersionPath = "/System/Library/CoreServices/SystemVersion.plist";
    static constexpr const char* kPidCacheFile = "ble_pids.xml";
    static constexpr const char* kPreferencesFolder = "/Library/Preferences";
    static constexpr const char* kBluetoothPreferences = "/Library/Preferences/com.apple.Bluetooth.plist";

    static std::shared_ptr<MacOSBus> create(std::shared_ptr<IDeviceManager> manager);
    explicit MacOSBus(std::shared_ptr<IDeviceManager> manager);
    ~MacOSBus() override;
    MacOSBus(const MacOSBus&) = delete;
    MacOSBus& operator=(const MacOSBus&) = delete;

    // --- IHardwareBus ---
    std::vector<std::shared_ptr<IHardwareDevice>> devices() override;
    void persistent_data_directory(std::string folder) override;
    bool reports_pieces() override { return false; }
    std::vector<std::shared_ptr<IHardwareBus>> secondary_busses() override;
    void refresh() override;

    virtual void registerForSystemPower();
    virtual void unRegisterForSystemPower();

    // --- used by MacOSDevice ---
    void cachePid(const char* address, int pid);
    void deviceWasRemoved(std::shared_ptr<MacOSDevice> device);
    std::shared_ptr<IDeviceManager> deviceManager() const { return manager_.lock(); }

    bool isDevice(IOHIDManagerRef manager) const { return manager != nullptr && manager == hid_manager_; }
    // The Bluetooth Low Energy transport, or null.
    std::shared_ptr<MacOSBlepp> blepp() const { return blepp_; }
    bool lookupPid(const std::string& address, int& pid);

    // The system version file (a property list with "ProductVersion"); a
    // setting so that tests can name their own. Read by the constructor.
    static void setSystemVersionPath(std::string path);
    static std::string systemVersionPath();
    // The minor version of the system: the digits between the first "." of
    // "ProductVersion" and the next one; 8 without a "." or without the file.
    static int systemMinorVersion(const std::string& path);

protected:
    // The first subscription starts the bus; it is always accepted.
    bool on_subscribe(IHardwareBus::PlugUnplug* subscriber) override;

private:
    void lazyStart();
    CFMutableDictionaryRef createhMatchingDict();
    bool bluetoothSupport();
    bool bluetoothIgnored(IOHIDDeviceRef device, const char* where);
    // Adds the object for the device to `collected` (flag: made now).
    void onDeviceEnumerated(IOHIDDeviceRef device,
                            std::vector<std::pair<std::shared_ptr<MacOSDevice>, bool>>& collected);
    void onDeviceAdded(IOHIDDeviceRef device);
    void onDeviceRemoved(IOHIDDeviceRef device);
    void onDeviceReEnumerated(IOHIDDeviceRef device);
    void refreshBTDevices();
    void onMySleepCallBack(io_service_t service, natural_t messageType, void* messageArgument);
    void startBluetoothMonitor(const std::shared_ptr<MacOSDevice>& device);
    void stopBluetoothMonitor();
    void onBluetoothMonitorEvent(size_t count, char** paths, const FSEventStreamEventFlags flags[]);
    void savePidCache();
    void plug(const std::shared_ptr<MacOSDevice>& device);
    std::vector<std::shared_ptr<MacOSDevice>> deviceList();

    static void deviceMatchingCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);
    static void deviceRemovalCallback(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);
    static void deviceEnumeratedCallback(const void* value, void* context);
    static void deviceReEnumeratedCallback(const void* value, void* context);
    static void MySleepCallBack(void* refcon, io_service_t service, natural_t messageType, void* messageArgument);
    static void bluetoothMonitorCallback(ConstFSEventStreamRef stream, void* info, size_t numEvents, void* eventPaths,
                                         const FSEventStreamEventFlags eventFlags[],
                                         const FSEventStreamEventId eventIds[]);

    IOHIDManagerRef hid_manager_ = nullptr;
    bool first_enumeration_ = true;
    mutable std::mutex mutex_;  // the device list, the PID cache and the folder
    std::vector<std::shared_ptr<MacOSDevice>> devices_;
    const std::weak_ptr<IDeviceManager> manager_;
    std::shared_ptr<MacOSBlepp> blepp_;
    io_connect_t root_port_ = 0;
    IONotificationPortRef notify_port_ = nullptr;
    io_object_t notifier_ = 0;
    CFRunLoopRef power_loop_ = nullptr;
    FSEventStreamRef bluetooth_monitor_ = nullptr;
    std::map<std::string, int> pid_cache_;
    std::string persistent_folder_;
    std::vector<std::shared_ptr<IHardwareBus>> secondary_;
};

}  // namespace devio
