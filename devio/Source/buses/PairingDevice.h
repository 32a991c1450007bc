#pragma once
// The hardware device that the pairing filter (PairingBus) hands to the
// device manager in place of each device of the wrapped bus, and of each
// remembered paired Bluetooth device that is away. It outlives the hardware
// device it stands for: while a paired device is away it stays, reports
// itself disconnected, and takes the new hardware device when the device
// comes back. It follows the Bluetooth connection through its
// IBluetoothDevice's events, passes writes on to the current hardware device
// and passes on the input reports of that device and of an attached monitor
// (a second hardware device of the same Bluetooth Low Energy device).
// A device without a Bluetooth device (a corded device) passes everything
// through and is always connected and visible.
//
// Threads: one mutex guards the state and runs the connection handlers, which
// may be reached from the run loop (Bluetooth events, the bus) and from a
// caller's thread (connected(), verify_connection_following_timeout()). Events
// are produced, and the bus is called, only after it is released; writes and
// reads never take it for longer than a copy.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IBluetoothDevice.h"
#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "Producer.h"

namespace devio {

class PairingBus;

class PairingDevice : public IHardwareDevice,
                      public Subscriber<IHardwareDevice::Read>,
                      public Subscriber<IHardwareDevice::Write>,
                      public Subscriber<IBluetoothDevice::BtConnect>,
                      public Subscriber<IBluetoothDevice::BtFastConnect>,
                      public Subscriber<IBluetoothDevice::BtUnpair>,
                      public Producer<IHardwareDevice::Read>,
                      public Producer<IHardwareDevice::Write>,
                      public Producer<IHardwareDevice::Connect>,
                      public std::enable_shared_from_this<PairingDevice> {
public:
    // Made with std::make_shared only (its Connect events carry a strong
    // reference to it). `hwdev` is null for a device known only from the list
    // file; `btdev` is null for a corded device.
    PairingDevice(std::weak_ptr<PairingBus> owner, std::shared_ptr<IHardwareDevice> hwdev, std::string path, int pid,
                  std::string name, std::shared_ptr<IBluetoothDevice> btdev, std::string radio, BusType busType);
    ~PairingDevice() override;
    PairingDevice(const PairingDevice&) = delete;
    PairingDevice& operator=(const PairingDevice&) = delete;

    // --- IHardwareDevice ---
    // Connected when a hardware device is present and the Bluetooth device is
    // connected; a changed Bluetooth state found here is handled at once.
    bool connected() override;
    bool open() override;
    void close() override;
    // Error 5 while disconnected.
    bool write(std::vector<Byte> data, bool awaitReply) override;
    std::weak_ptr<IHardwareBus> bus() override;
    std::string path() override { return _path; }
    int pid() override { return _pid; }
    std::string name() override;
    std::uint32_t activity() override { return 0; }
    BusType bus_type() override { return _bus_type; }
    int bus_port() override;
    bool verify_connection_following_timeout() override;
    // The current hardware device's input thread.
    bool on_input_thread() override;

    // --- from the hardware devices ---
    void onRead(std::vector<Byte> report, bool flag, unsigned int a, unsigned int b) override;
    void onWrite(std::vector<Byte> report, ErrorCode error, unsigned int system_error) override;

    // --- from the Bluetooth device ---
    void onBtFastConnect(std::string radio) override;
    void onBtFastDisconnect() override;
    void onBtConnect(std::string radio) override;
    void onBtPairingResolve(std::string radio) override;
    void onBtDisconnect() override;
    void onBtUnpair(std::string radio) override;

    // --- used by the bus ---
    // The radio the device is paired to: "unknown" until known, empty once unpaired.
    std::string pairing();
    std::shared_ptr<IBluetoothDevice> is_bluetooth() { return _btdev; }
    // A Bluetooth Low Energy device made with bus type 4 (the HID++ transport).
    bool is_blepp() const { return _is_blepp; }
    bool visible();
    bool detect_device_unpaired();
    void add_name(std::string name);
    void update_pairing(std::string radio);
    void data_connect(std::shared_ptr<IHardwareDevice> hw);
    void data_disconnect();
    void add_monitor(std::shared_ptr<IHardwareDevice> hw);
    // Takes the monitor off (any monitor for a null `hw`, else only one with
    // the same path) and returns it; null when nothing was taken.
    std::shared_ptr<IHardwareDevice> remove_monitor(std::shared_ptr<IHardwareDevice> hw);

protected:
    bool on_subscribe(IHardwareDevice::Read* subscriber) override;
    bool on_subscribe(IHardwareDevice::Write* subscriber) override;
    bool on_subscribe(IHardwareDevice::Connect* subscriber) override;
    // The connection check runs once the subscriber is in, so that an
    // onConnect it produces reaches the new subscriber.
    void on_subscription_added(IHardwareDevice::Connect* subscriber, Delivery delivery) override;

private:
    // What a handler leaves to do once the mutex is released, in order.
    enum class After { ProduceConnect, ProduceDisconnect, Expose };
    using AfterList = std::vector<After>;

    void run_after(const AfterList& after);
    void bt_connect_locked(const std::string& radio, AfterList& after);
    void bt_disconnect_locked(AfterList& after);
    void update_pairing_locked(const std::string& radio, AfterList& after);
    void data_disconnect_locked(AfterList& after);
    bool subscribe_read_locked(const std::shared_ptr<IHardwareDevice>& hw);

    const std::weak_ptr<PairingBus> _owner;
    const std::string _path;
    const int _pid;
    const std::shared_ptr<IBluetoothDevice> _btdev;
    BusType _bus_type = BusTypeUsb;  // set by the constructor only
    bool _is_blepp = false;          // set by the constructor only

    std::mutex mutex_;
    std::shared_ptr<IHardwareDevice> _hwdev;
    std::shared_ptr<IHardwareDevice> _monitor;
    bool _open = false;
    bool _bt_connected = false;
    bool _reading = false;
    bool _logging_writes = false;
    std::string _name;
    bool _name_known = false;
    std::string _radio;
    std::atomic<bool> _realtime_bt_connected{false};
};

}  // namespace devio
