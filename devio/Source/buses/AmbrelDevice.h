#pragma once
// The hardware device of one wireless device paired with a receiver. It owns
// no connection: it writes through the receiver's device object, gets its
// input reports and connection changes from the receiver bus, and does the
// receiver's side of the configuration of the device object over it
// (software present, configuration pending, and their release).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "IPairedDevice.h"
#include "Producer.h"

namespace devio {

class AmbrelBus;

class AmbrelDevice : public IHardwareDevice,
                     public IPairedDevice,
                     public Producer<IHardwareDevice::Write>,
                     public Producer<IHardwareDevice::Read>,
                     public Producer<IHardwareDevice::Connect>,
                     public std::enable_shared_from_this<AmbrelDevice> {
public:
    // Made with std::make_shared: it hands out shared pointers to itself.
    AmbrelDevice(std::shared_ptr<AmbrelBus> bus, int slot_index, int wireless_pid, bool connected);
    // The same for the bus's own use: the bus known weakly, with its
    // receiver's path and the reply timeout of its devices.
    AmbrelDevice(std::weak_ptr<AmbrelBus> bus, const std::string& receiver_path, int slot_index, int wireless_pid,
                 bool connected, int command_timeout_ms);
    ~AmbrelDevice() override;
    AmbrelDevice(const AmbrelDevice&) = delete;
    AmbrelDevice& operator=(const AmbrelDevice&) = delete;

    // --- IHardwareDevice ---
    bool connected() override { return connected_; }
    bool open() override { return true; }
    void close() override {}
    // Sets byte 1 to the device number and sends the report through the
    // receiver's device object (no cross-process lock: the device object
    // over this device holds the one it shares with the receiver).
    bool write(std::vector<Byte> report, bool response_awaited) override;
    std::weak_ptr<IHardwareBus> bus() override;
    std::string path() override { return path_; }
    int pid() override { return wireless_pid_; }
    std::string name() override;
    std::uint32_t activity() override;
    BusType bus_type() override { return BusTypeReceiver; }
    int bus_port() override { return slot_index_ + 1; }
    int commandTimeoutInMs() override { return command_timeout_ms_; }
    void* handle() override;
    bool verify_connection_following_timeout() override;
    // The receiver's input thread delivers this device's reports.
    bool on_input_thread() override;

    // --- IPairedDevice ---
    bool set_configured() override;
    bool set_pending() override;
    bool shutdown() override;

    // --- called by the receiver bus ---
    void processRead(std::vector<Byte> report, unsigned a, unsigned b);
    void processWrite(std::vector<Byte> report, ErrorCode error, unsigned system_error);
    void processConnect();
    void processDisconnect();
    void set_activity(int value);

    int slot_index() const { return slot_index_; }
    bool disconnected_since_last_write() const { return disconnected_since_last_write_; }

protected:
    // Starts the bus forwarding the receiver's write results; refused when the bus is gone.
    bool on_subscribe(IHardwareDevice::Write* subscriber) override;

private:
    // The bus, or empty with error 28 when it is gone.
    std::shared_ptr<AmbrelBus> live_bus();

    const std::string path_;
    const std::weak_ptr<AmbrelBus> bus_;
    const int slot_index_;
    const int wireless_pid_;
    const int command_timeout_ms_;
    std::atomic<bool> connected_;
    std::atomic<bool> disconnected_since_last_write_{false};
    std::atomic<int> activity_{0};
    std::mutex name_mutex_;
    std::string name_;
    bool name_read_ = false;
};

}  // namespace devio
