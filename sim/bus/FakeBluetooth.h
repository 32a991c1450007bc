#pragma once
// Bluetooth doubles for the pairing filter's tests (no platform here reports
// radios): FakeBluetoothRadio maps hardware paths to paired devices and
// announces its own arrival and removal; FakeBluetoothDevice answers the
// filter's questions from state the test sets and produces its three event
// interfaces. Every event is produced on the calling thread, so a test
// chooses the thread by calling from it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ErrorCode.h"
#include "IBluetoothBus.h"
#include "IBluetoothDevice.h"
#include "Producer.h"

namespace sim {

struct FakeBluetoothInfo {
    std::string identity;  // equal for every hardware device of the device
    std::string name = "Fake Bluetooth Device";
    devio::BusType busType = devio::BusTypeBluetooth;  // BusTypeBle for Bluetooth Low Energy
};

class FakeBluetoothDevice : public devio::IBluetoothDevice,
                            public devio::Producer<devio::IBluetoothDevice::BtConnect>,
                            public devio::Producer<devio::IBluetoothDevice::BtFastConnect>,
                            public devio::Producer<devio::IBluetoothDevice::BtUnpair>,
                            public std::enable_shared_from_this<FakeBluetoothDevice> {
public:
    static std::shared_ptr<FakeBluetoothDevice> create(FakeBluetoothInfo info);

    // --- devio::IBluetoothDevice ---
    bool is_connected() override;
    // The radio set with set_radio ("unknown" while none is set).
    std::string radio_for(std::string path, devio::BusType busType) override;
    // Fails (false, last error 1) when made to; otherwise clears `radio` when
    // the device is not paired to it ("unknown" is cleared only when the
    // device is paired to no radio at all).
    bool verify_pairing(std::string& radio) override;
    bool paired_to(std::string& radio) override;
    devio::BusType bus_type() override { return info_.busType; }
    std::string name() override;
    bool verify_connection_following_timeout() override;
    std::string identity() override { return info_.identity; }

    // --- state the answers come from ---
    void set_connected(bool connected);
    // The radio the device is paired to; empty: paired to none.
    void set_radio(std::string radio);
    void set_name(std::string name);
    void set_verify_fails(bool fails);
    void set_verify_connection(bool connected);
    int verify_pairing_calls() const;
    // The next `times` BtConnect subscriptions are refused (last error 1).
    void fail_connect_subscribe(int times);

    // --- events ---
    void bt_connect(const std::string& radio);
    void pairing_resolve(const std::string& radio);
    void bt_disconnect();
    void fast_connect(const std::string& radio);
    void fast_disconnect();
    void unpair(const std::string& radio);
    // The link comes up: connected, paired to `radio`, then the fast and the slow event.
    void connect(const std::string& radio);
    // The link goes down: not connected, then the fast and the slow event.
    void disconnect();

    // Subscribers of the three event interfaces together.
    std::uint32_t subscribers();

protected:
    bool on_subscribe(devio::IBluetoothDevice::BtConnect*) override;

private:
    explicit FakeBluetoothDevice(FakeBluetoothInfo info) : info_(std::move(info)) {}

    const FakeBluetoothInfo info_;
    mutable std::mutex mutex_;
    bool connected_ = false;
    std::string radio_;
    std::string name_override_;
    bool name_overridden_ = false;
    bool verifyFails_ = false;
    bool verifyConnection_ = true;
    int verifyCalls_ = 0;
    int failConnectSubscribe_ = 0;
};

class FakeBluetoothRadio : public devio::IBluetoothBus,
                           public devio::Producer<devio::IBluetoothBus::RadioArrivalRemovalExternal>,
                           public std::enable_shared_from_this<FakeBluetoothRadio> {
public:
    explicit FakeBluetoothRadio(std::string name) : name_(std::move(name)) {}

    std::shared_ptr<devio::IBluetoothDevice> device_on_path(std::string path) override;

    const std::string& name() const { return name_; }
    // device_on_path answers `device` for `path` from now on.
    void add(const std::string& path, std::shared_ptr<devio::IBluetoothDevice> device);
    void forget(const std::string& path);
    // Produce onRadioArrival / onRadioRemoval naming this radio.
    void arrive();
    void remove();
    // The next `times` subscriptions are refused (last error 1).
    void fail_subscribe(int times);

protected:
    bool on_subscribe(devio::IBluetoothBus::RadioArrivalRemovalExternal*) override;

private:
    const std::string name_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<devio::IBluetoothDevice>> devices_;
    int failSubscribe_ = 0;
};

}  // namespace sim
