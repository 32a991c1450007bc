#pragma once
// The pairing filter: a bus that the device manager puts in front of a bus
// whose hides_pairing() lists Bluetooth radios. It wraps every hardware
// device of that bus in a PairingDevice and keeps a paired Bluetooth device
// listed while it is away, so that the manager keeps one device object for it
// instead of a removal and a new arrival each time. A paired Bluetooth device
// leaves the list only when it has lost its pairing; a corded device when it
// is unplugged. The second hardware device of a Bluetooth Low Energy device
// (its monitor) is attached to the device instead of being shown. The paired
// devices are remembered across runs in "paired.xml" in the persistent data
// folder.
//
// Threads: the wrapped bus's events and the radios' events are taken queued,
// so the lists change on the run-loop thread only; the manager calls
// devices(), refresh() and persistent_data_directory() there too.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IBluetoothBus.h"
#include "IBluetoothDevice.h"
#include "IDeviceManager.h"
#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "Producer.h"

namespace devio {

class PairingDevice;

class PairingBus : public IHardwareBus,
                   public Producer<IHardwareBus::PlugUnplug>,
                   public Subscriber<IHardwareBus::PlugUnplug>,
                   public Subscriber<IBluetoothBus::RadioArrivalRemovalExternal>,
                   public std::enable_shared_from_this<PairingBus> {
public:
    // Limits of the paired-device list file: a larger file is not read (nor
    // one nested deeper than the XML reader's limit); a longer attribute
    // value loses its device.
    static constexpr std::size_t kMaxDataFileSize = 64 * 1024;
    static constexpr std::size_t kMaxAttributeLength = 1024;

    // Must be owned by a std::shared_ptr (every paired device it makes holds
    // the bus). Reads configuration items 0 to 3 of the manager.
    PairingBus(std::shared_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareBus> bus);
    ~PairingBus() override;
    PairingBus(const PairingBus&) = delete;
    PairingBus& operator=(const PairingBus&) = delete;

    // --- IHardwareBus ---
    std::vector<std::shared_ptr<IHardwareDevice>> devices() override;
    // Names the folder of the list file, reads the file and writes it again.
    void persistent_data_directory(std::string folder) override;
    // Drops Bluetooth devices that no radio knows any more (not passed on).
    void refresh() override;

    // --- the wrapped bus's events ---
    void onPlug(std::shared_ptr<IHardwareDevice> hw) override;
    void onUnplug(std::shared_ptr<IHardwareDevice> hw) override;
    void onPowerChange(bool standBy) override;

    // --- the radios' events ---
    void onRadioArrival(std::string radio) override;
    void onRadioRemoval(std::string radio) override;

    // --- used by the paired devices and by the bus itself ---
    // The first radio's device for this path, or null.
    std::shared_ptr<IBluetoothDevice> bluetooth_device_paired_on_path(std::string path);
    // True when `hw` is a monitor (then attached or remembered), false when it
    // is a device of its own.
    bool detect_and_attach_monitor(std::shared_ptr<IBluetoothDevice> bt, std::shared_ptr<IHardwareDevice> hw);
    void attach_loose_monitor(std::shared_ptr<PairingDevice> pd);
    // Produces onPlug for the device when it is visible.
    void expose_device_if_visible(std::shared_ptr<PairingDevice> pd);
    void process_unpair(std::shared_ptr<PairingDevice> pd);
    void detach_monitor(std::shared_ptr<PairingDevice> pd);
    void destroy_monitor(std::shared_ptr<IHardwareDevice> hw);
    // Rewrites the list file from the device list.
    void write_data();
    void pairing_changed();

protected:
    // Subscribes to the wrapped bus (refused when that fails), to its
    // secondary buses and to every radio.
    bool on_subscribe(IHardwareBus::PlugUnplug* subscriber) override;
    // Puts the written temporary file in place of the list file; false with
    // errno set when it cannot. (A seam for tests of a failing replacement.)
    virtual bool replace_data_file(const std::string& temporary, const std::string& target);

private:
    struct ErrorRecord {
        ErrorCode code = 0;
        std::uint64_t sys = 0;
        const char* str = nullptr;
    };

    bool is_monitor(const std::shared_ptr<IBluetoothDevice>& bt, const std::shared_ptr<IHardwareDevice>& hw) const;
    std::shared_ptr<PairingDevice> make_device(const std::shared_ptr<IHardwareDevice>& hw,
                                               const std::shared_ptr<IBluetoothDevice>& bt);
    void produce_plug(const std::shared_ptr<PairingDevice>& pd);
    void produce_unplug(const std::shared_ptr<PairingDevice>& pd);
    // Reads the list file into the device list (see PairingBusFile.cpp).
    void read_data();
    void keep_bad_data_file(const char* reason);
    void read_data_entry(const std::string& path, const std::string& pid, const std::string& name,
                         const std::string& radio, const std::string& interface);

    const std::shared_ptr<IHardwareBus> _bus;
    std::map<std::string, std::shared_ptr<PairingDevice>> _devices;
    std::map<std::string, std::shared_ptr<IHardwareDevice>> _loose_monitors;
    std::string _data_file;
    bool bluetooth_active = false;
    bool ble_active = false;
    bool ble_monitor = false;
    bool use_blepp = false;
};

}  // namespace devio
