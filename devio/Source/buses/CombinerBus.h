#pragma once
// A filter bus that joins the HID collections ("pieces") of one physical
// device into one hardware device. The device manager puts it in front of a
// bus whose reports_pieces() is true. Each piece names its physical device
// (common_ancestor()), its own kind (this_piece(), one bit), the kinds that
// make the device whole (expected_piece_mask()) and the largest report it
// takes (piece_max_write_size()). A piece that is whole by itself passes
// through unwrapped.
//
// Threads: the inner bus's events arrive queued, so the bus's own work runs
// on the run-loop thread; a joined device's reads and writes are passed on
// at once on the pieces' threads, and its writes may come from any thread.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IDeviceManager.h"
#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "Producer.h"

namespace devio {

class CombinerDevice;

class CombinerBus : public IHardwareBus,
                    public Producer<IHardwareBus::PlugUnplug>,
                    public Subscriber<IHardwareBus::PlugUnplug>,
                    public std::enable_shared_from_this<CombinerBus> {
public:
    // Orders joined devices by path, byte-wise.
    struct devListCompare {
        bool operator()(const std::shared_ptr<CombinerDevice>& a, const std::shared_ptr<CombinerDevice>& b) const;
    };

    // Must be owned by a std::shared_ptr: joined devices keep a weak pointer to it.
    CombinerBus(std::shared_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareBus> inner);
    ~CombinerBus() override;
    CombinerBus(const CombinerBus&) = delete;
    CombinerBus& operator=(const CombinerBus&) = delete;

    std::vector<std::shared_ptr<IHardwareDevice>> devices() override;
    std::vector<std::shared_ptr<IBluetoothBus>> hides_pairing() override;
    std::vector<std::shared_ptr<IHardwareBus>> secondary_busses() override;

    // The inner bus's events.
    void onPlug(std::shared_ptr<IHardwareDevice> piece) override;
    void onUnplug(std::shared_ptr<IHardwareDevice> piece) override;
    void onPowerChange(bool standBy) override;

protected:
    // Subscribes the combiner to the inner bus first; refuses when that fails.
    bool on_subscribe(IHardwareBus::PlugUnplug* subscriber) override;

private:
    using DeviceSet = std::set<std::shared_ptr<CombinerDevice>, devListCompare>;

    bool subscribe_to_inner();
    void produce_plug(const std::shared_ptr<IHardwareDevice>& device);
    void produce_unplug(const std::shared_ptr<IHardwareDevice>& device);

    const std::shared_ptr<IHardwareBus> inner_;
    const std::weak_ptr<IDeviceManager> manager_;
    DeviceSet devices_;
};

class CombinerDevice : public IHardwareDevice,
                       public Subscriber<IHardwareDevice::Read>,
                       public Subscriber<IHardwareDevice::Write>,
                       public Producer<IHardwareDevice::Connect>,
                       public Producer<IHardwareDevice::Read>,
                       public Producer<IHardwareDevice::Write>,
                       public std::enable_shared_from_this<CombinerDevice> {
public:
    // Takes path (the piece's common ancestor), product ID, name and expected
    // mask from the first piece.
    CombinerDevice(std::weak_ptr<CombinerBus> bus, std::shared_ptr<IHardwareDevice> first_piece);
    ~CombinerDevice() override;
    CombinerDevice(const CombinerDevice&) = delete;
    CombinerDevice& operator=(const CombinerDevice&) = delete;

    bool connected() override;
    bool open() override;
    void close() override;
    // Goes to the first piece, in ascending piece bit, that takes a report of
    // this length; none: error 25.
    bool write(std::vector<Byte> report, bool awaitReply) override;
    std::weak_ptr<IHardwareBus> bus() override;
    std::string path() override { return path_; }
    int pid() override { return pid_; }
    std::string name() override { return name_; }
    std::uint32_t activity() override { return 0; }
    BusType bus_type() override { return BusTypeUsb; }
    int bus_port() override { return 0; }
    bool verify_connection_following_timeout() override;
    // Any piece's input thread.
    bool on_input_thread() override;

    // The pieces' reports and write results, passed on unchanged.
    void onRead(std::vector<Byte> report, bool flag, unsigned int a, unsigned int b) override;
    void onWrite(std::vector<Byte> report, ErrorCode error, unsigned int system_error) override;

    // The pieces present cover the expected mask.
    bool whole();
    // Stores the piece under its piece bit (a piece already there stays).
    bool add_piece(std::shared_ptr<IHardwareDevice> piece);
    // Takes off the piece with the same path (closing it); true when no piece is left.
    bool remove_piece(std::shared_ptr<IHardwareDevice> piece);

protected:
    bool on_subscribe(IHardwareDevice::Read* subscriber) override;
    void on_unsubscribe(IHardwareDevice::Read* subscriber) override;
    bool on_subscribe(IHardwareDevice::Write* subscriber) override;

private:
    using PieceMap = std::map<unsigned, std::shared_ptr<IHardwareDevice>>;

    PieceMap pieces_copy();
    // Sets the flag and subscribes to every piece's events E (null pieces
    // skipped, traced with `missing` when given); false at the first refusal.
    template <class E>
    bool subscribe_pieces(bool CombinerDevice::*flag, const char* missing, const char* refused, const char* done);
    void unsubscribe_all();

    const std::weak_ptr<CombinerBus> bus_;
    const std::string path_;
    const int pid_;
    const std::string name_;
    const unsigned expected_mask_;

    // Guards the pieces and the two flags; never held while a piece is used.
    std::mutex mutex_;
    PieceMap pieces_;
    bool reading_ = false;
    bool logging_writes_ = false;
    // Serialises the changes of this device's own subscriptions to its pieces.
    std::recursive_mutex subscribe_mutex_;
};

}  // namespace devio
