#pragma once
// A USB receiver that carries up to seven wireless devices, as two things at
// once: the receiver's own HID++ device object (a Device over the receiver's
// raw HID device) and a hardware bus whose devices are the devices paired
// with it (AmbrelDevice). It speaks HID++ 1.0 to the receiver: switches its
// notifications on, lists the paired devices, turns connection and
// disconnection notifications into arrivals, removals and connection
// changes, routes the paired devices' reports to them, restores its bits of
// register 0x00 when another program overwrites them, and offers the
// receiver operations of IReceiver.
//
// Threads: onRead (and so arrivals, removals, routing and every event the
// bus produces) runs on the receiver's input thread; enumeration and the
// receiver operations run on the caller's thread and block on register
// commands whose replies only the input thread can deliver, so no register
// command is sent on the input thread (error 26). Made by Device::make, so
// that it withdraws from its input thread, its timers, the run-loop queue
// and its own subscription before it is destroyed.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "IHardwareBus.h"
#include "IReceiver.h"
#include "Producer.h"

namespace devio {

class AmbrelDevice;

// Times of a receiver bus. Every value keeps its default; tests shorten them.
struct AmbrelBusSettings {
    // After the answer to the request for arrivals, how long the bus waits
    // for arrivals that have not come yet.
    int arrivalSettleMs = 250;
    // How long a device behind the receiver waits for a reply.
    int pairedCommandTimeoutMs = 3000;
};

class AmbrelBus : public Device,
                  public IHardwareBus,
                  public IReceiver,
                  public Producer<IHardwareBus::PlugUnplug>,
                  public Producer<IReceiver::LockingChange>,
                  public Producer<IReceiver::RegisterZeroOverwritten>,
                  public Subscriber<IReceiver::RegisterZeroOverwritten> {
public:
    static std::shared_ptr<AmbrelBus> CreateAmbrelBus(std::shared_ptr<IDeviceManager> manager,
                                                      std::shared_ptr<IHardwareDevice> receiver, int protocol,
                                                      int slots);
    AmbrelBus(std::shared_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareDevice> receiver, int protocol,
              int slots);
    ~AmbrelBus() override;

    // The settings new buses start with.
    static AmbrelBusSettings default_settings();
    static void set_default_settings(const AmbrelBusSettings& settings);
    const AmbrelBusSettings& bus_settings() const { return bus_settings_; }

    int slot_count() const { return slots_; }
    int protocol() const { return protocol_; }

    // --- Device ---
    bool shutdown() override;
    void onActiveChanged(bool active) override;
    void onRead(std::vector<Byte> report, bool normalise_index, unsigned a, unsigned b) override;
    void onWrite(std::vector<Byte> report, ErrorCode code, unsigned value) override;
    // Refused at once (error 26) on the receiver's input thread.
    bool sendSynchronousCommand(const std::vector<Byte>& request, std::vector<Byte>& reply, Cached cached,
                                const std::vector<unsigned>& match = {}) override;
    // Device::withdraw, then the bus's own subscription and queued events.
    void withdraw();

    // --- IReceiver ---
    void onRegisterZeroOverwritten() override;
    std::vector<std::shared_ptr<IDevice>> paired_devices() override;
    bool get_activity() override;
    int pairing_method() override;
    bool open_lock() override;
    bool close_lock() override;
    bool unpair(int device_number) override;

    // --- IHardwareBus ---
    std::vector<std::shared_ptr<IHardwareDevice>> devices() override;
    bool reports_pieces() override { return false; }
    virtual std::vector<std::shared_ptr<IHardwareDevice>> internal_devices();

    // --- used by AmbrelDevice and within the bus ---
    bool set_software_present();
    bool set_config_pending(unsigned slot_index);
    bool want_writes();
    std::string devname(int slot_index);
    bool enable_receiver_notifications();
    void enable_register_zero_monitoring();
    // Read-modify-write of a short register: each of bytes 4 to 6 becomes
    // (old AND NOT clear) OR set; nothing is written when nothing changes.
    bool short_register_bit_operation(Byte reg, Byte set0, Byte set1, Byte set2, Byte clear0, Byte clear1, Byte clear2);
    std::vector<std::shared_ptr<AmbrelDevice>> internal_paired_devices();
    // Both run on the input thread and make devices that know the bus
    // weakly: the input thread never owns the bus (it must not be destroyed
    // inside its own input handler).
    void perform_arrival(int slot_index, int wireless_pid, bool connected, bool fake);
    void perform_removal(int slot_index);
    // The same for a caller that holds the bus (`self` keeps it alive for the call).
    void perform_arrival(std::shared_ptr<AmbrelBus> self, int slot_index, int wireless_pid, bool connected, bool fake);
    void perform_removal(std::shared_ptr<AmbrelBus> self, int slot_index);
    void perform_connect(int slot_index);
    void perform_disconnect(int slot_index);
    void setConnectedState(bool connected);
    // The thread that delivers the receiver's input reports is the calling one.
    bool on_input_thread() const override;

protected:
    // Switches the receiver's notifications on before a PlugUnplug
    // subscription (accepted without while the session is inactive).
    bool on_subscribe(IHardwareBus::PlugUnplug* subscriber) override;
    void on_unsubscribe(IHardwareBus::PlugUnplug* subscriber) override;
    using Device::on_subscribe;

private:
    std::shared_ptr<AmbrelBus> self();
    std::shared_ptr<AmbrelDevice> make_slot_device(int slot_index, int wireless_pid, bool connected);
    // Hands a reference the input thread took to the run loop to let go of.
    static void release_off_input_thread(std::shared_ptr<AmbrelBus> bus);
    std::shared_ptr<AmbrelDevice> slot_device(int slot_index);
    void change_connection(int slot_index, bool connect);
    bool is_device_number(unsigned number) const;
    // One register command whose reply must hold bytes 4 to 6 (error 2
    // otherwise); each trace, when given, is written on its failure.
    bool register_command(const std::vector<Byte>& request, std::vector<Byte>& reply, const char* failed,
                          const char* too_short);
    // Writes the pairing register 0xB2 with [p0, p1, 0].
    bool pairing_command(Byte p0, Byte p1);
    void produce_plug(const std::shared_ptr<AmbrelDevice>& device);
    void produce_unplug(const std::shared_ptr<AmbrelDevice>& device);

    const AmbrelBusSettings bus_settings_;
    const std::string receiver_path_;
    std::weak_ptr<AmbrelBus> weak_self_;  // set by CreateAmbrelBus
    std::mutex slot_lock_;                // the slot table and the activity bytes
    std::vector<std::shared_ptr<AmbrelDevice>> slot_table_;
    std::atomic<bool> notifications_enabled_{false};
    std::atomic<bool> enumerating_{false};
    std::vector<Byte> activity_;
    std::atomic<bool> software_present_{false};
    std::atomic<bool> register_zero_monitoring_{false};
    std::atomic<bool> shutting_down_{false};
    int receiver_count_ = 0;
    std::map<int, int> arrival_counts_;
    std::mutex arrival_lock_;
    std::condition_variable arrival_cv_;  // an arrival was counted
    const int slots_;
    const int protocol_;
    std::atomic<std::thread::id> input_thread_{};
};

// True when both devices report the same wireless product ID.
bool pairedDevicePredicate(std::shared_ptr<AmbrelDevice> a, std::shared_ptr<AmbrelDevice> b);

}  // namespace devio
