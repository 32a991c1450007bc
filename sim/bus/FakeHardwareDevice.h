#pragma once
// A hardware device for bus tests: a path, a product ID and a bus type, with
// an open that can be made to fail and counters of what the host did. It has
// no model behind it and answers nothing: writes fail with error 5 unless
// made to succeed, and are recorded either way; a test that needs a device
// that talks plugs a sim::SimHardwareDevice instead. As one HID collection
// ("piece") of a device it names its common ancestor, its piece bit, the
// mask that makes the device whole and the largest report it takes. Read and
// Write events are produced on demand, on the calling thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IHardwareBus.h"
#include "IHardwareDevice.h"
#include "Producer.h"

namespace sim {

struct FakeDeviceInfo {
    std::string path;
    int pid = 0;
    devio::BusType busType = devio::BusTypeUsb;
    std::string name = "Fake Device";
    int busPort = 0;
    std::string commonAncestor = {};  // empty: the path
    int piece = 2;
    int pieceMask = 2;
    int maxWriteSize = 20;
};

class FakeHardwareDevice : public devio::IHardwareDevice,
                           public devio::Producer<devio::IHardwareDevice::Read>,
                           public devio::Producer<devio::IHardwareDevice::Write>,
                           public devio::Producer<devio::IHardwareDevice::Connect>,
                           public std::enable_shared_from_this<FakeHardwareDevice> {
public:
    static std::shared_ptr<FakeHardwareDevice> create(FakeDeviceInfo info);

    // devio::IHardwareDevice
    bool connected() override;
    bool open() override;
    void close() override;
    bool write(std::vector<devio::Byte> report, bool awaitReply) override;
    std::weak_ptr<devio::IHardwareBus> bus() override;
    std::string path() override { return info_.path; }
    int pid() override { return info_.pid; }
    std::string name() override { return info_.name; }
    std::uint32_t activity() override { return 0; }
    devio::BusType bus_type() override { return info_.busType; }
    int bus_port() override { return info_.busPort; }
    bool verify_connection_following_timeout() override { return verifyConnection_; }
    std::string common_ancestor() override { return info_.commonAncestor.empty() ? info_.path : info_.commonAncestor; }
    int this_piece() override { return info_.piece; }
    int expected_piece_mask() override { return info_.pieceMask; }
    int piece_max_write_size() override { return info_.maxWriteSize; }

    // Test controls
    void set_bus(std::weak_ptr<devio::IHardwareBus> bus);
    void set_open_fails(bool fails) { openFails_ = fails; }
    int opens() const { return opens_; }
    int closes() const { return closes_; }
    bool is_open() const { return open_; }
    // Later writes succeed (true) or fail with `code` (false, the default, error 5).
    void set_writes_succeed(bool succeed, devio::ErrorCode code = 5);
    // Every report write() was given, in order.
    std::vector<devio::Bytes> written() const;
    // Later Read subscriptions are refused (last error 1).
    void set_read_subscribe_fails(bool fails) { readSubscribeFails_ = fails; }
    void set_verify_connection(bool connected) { verifyConnection_ = connected; }
    // Produce an input report (flag false, 0, its length) or a write result.
    void emit_read(const devio::Bytes& report);
    void emit_write(const devio::Bytes& report, devio::ErrorCode error = 0, unsigned int system_error = 0);
    std::uint32_t read_subscribers() { return devio::Producer<Read>::subscriptions_total(); }
    std::uint32_t write_subscribers() { return devio::Producer<Write>::subscriptions_total(); }

protected:
    bool on_subscribe(devio::IHardwareDevice::Read* subscriber) override;

private:
    explicit FakeHardwareDevice(FakeDeviceInfo info) : info_(std::move(info)) {}

    const FakeDeviceInfo info_;
    std::mutex busMutex_;
    std::weak_ptr<devio::IHardwareBus> bus_;
    std::atomic<bool> openFails_{false};
    std::atomic<bool> open_{false};
    std::atomic<int> opens_{0};
    std::atomic<int> closes_{0};
    std::atomic<bool> readSubscribeFails_{false};
    std::atomic<bool> verifyConnection_{true};
    mutable std::mutex writeMutex_;
    bool writesSucceed_ = false;
    devio::ErrorCode writeError_ = 5;
    std::vector<devio::Bytes> written_;
};

}  // namespace sim
