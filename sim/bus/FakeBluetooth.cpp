/*
 * Implements the Bluetooth doubles. Each FakeBluetoothDevice query locks mutex_ and answers from
 * fields the test set through the set_ methods. The event methods hand a lambda to the matching
 * Producer base, which calls subscribers on the caller's thread while no lock of this file is
 * held. FakeBluetoothRadio keeps a path-to-device map under its own mutex and names itself in
 * arrival and removal events. Both classes refuse subscriptions through a countdown that each
 * refused subscription consumes.
 */
#include "sim/bus/FakeBluetooth.h"

#include <utility>

namespace sim {

using devio::IBluetoothBus;
using devio::IBluetoothDevice;

std::shared_ptr<FakeBluetoothDevice> FakeBluetoothDevice::create(FakeBluetoothInfo info)
{
    // The constructor is private, so make_shared cannot reach it; the object is created with new
    // and owned by a shared_ptr from the start, as enable_shared_from_this needs.
    return std::shared_ptr<FakeBluetoothDevice>(new FakeBluetoothDevice(std::move(info)));
}

bool FakeBluetoothDevice::is_connected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::string FakeBluetoothDevice::radio_for(std::string, devio::BusType)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Both arguments are ignored, so every path and bus type gets the same answer.
    return radio_.empty() ? std::string(IBluetoothBus::unknown_radio) : radio_;
}

bool FakeBluetoothDevice::verify_pairing(std::string& radio)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the failure check, so verify_pairing_calls includes calls that were made to
    // fail.
    ++verifyCalls_;
    if (verifyFails_) {
        devio::setError(devio::ErrGeneric);
        return false;
    }
    // Example with radio_ "A": "B" is cleared, while "A" and unknown_radio are kept; with radio_
    // empty every argument, unknown_radio included, is cleared. Success is returned either way,
    // and only the cleared argument tells the caller the pairing is absent.
    const bool unknown = radio == IBluetoothBus::unknown_radio;
    if (radio_.empty() || (!unknown && radio != radio_))
        radio.clear();
    return true;
}

bool FakeBluetoothDevice::paired_to(std::string& radio)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty radio_ means paired to none, so even an empty argument does not match.
    return !radio_.empty() && radio == radio_;
}

std::string FakeBluetoothDevice::name()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A separate flag lets set_name install an empty name that still wins over info_.name.
    return name_overridden_ ? name_override_ : info_.name;
}

bool FakeBluetoothDevice::verify_connection_following_timeout()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return verifyConnection_;
}

void FakeBluetoothDevice::set_connected(bool connected)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = connected;
}

void FakeBluetoothDevice::set_radio(std::string radio)
{
    std::lock_guard<std::mutex> lock(mutex_);
    radio_ = std::move(radio);
}

void FakeBluetoothDevice::set_name(std::string name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    name_override_ = std::move(name);
    name_overridden_ = true;
}

void FakeBluetoothDevice::set_verify_fails(bool fails)
{
    std::lock_guard<std::mutex> lock(mutex_);
    verifyFails_ = fails;
}

void FakeBluetoothDevice::set_verify_connection(bool connected)
{
    std::lock_guard<std::mutex> lock(mutex_);
    verifyConnection_ = connected;
}

int FakeBluetoothDevice::verify_pairing_calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return verifyCalls_;
}

void FakeBluetoothDevice::fail_connect_subscribe(int times)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failConnectSubscribe_ = times;
}

bool FakeBluetoothDevice::on_subscribe(IBluetoothDevice::BtConnect*)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only BtConnect subscriptions pass this countdown; fail_connect_subscribe(2) refuses the next
    // two, and later ones succeed.
    if (failConnectSubscribe_ > 0) {
        --failConnectSubscribe_;
        devio::setError(devio::ErrGeneric);
        return false;
    }
    return true;
}

void FakeBluetoothDevice::bt_connect(const std::string& radio)
{
    // The radio is captured by value, so the lambda does not refer to the caller's string.
    devio::Producer<BtConnect>::produce([radio](BtConnect* s) { s->onBtConnect(radio); },
                                        "FakeBluetoothDevice::BtConnect::onBtConnect");
}

void FakeBluetoothDevice::pairing_resolve(const std::string& radio)
{
    devio::Producer<BtConnect>::produce([radio](BtConnect* s) { s->onBtPairingResolve(radio); },
                                        "FakeBluetoothDevice::BtConnect::onBtPairingResolve");
}

void FakeBluetoothDevice::bt_disconnect()
{
    devio::Producer<BtConnect>::produce([](BtConnect* s) { s->onBtDisconnect(); },
                                        "FakeBluetoothDevice::BtConnect::onBtDisconnect");
}

void FakeBluetoothDevice::fast_connect(const std::string& radio)
{
    devio::Producer<BtFastConnect>::produce([radio](BtFastConnect* s) { s->onBtFastConnect(radio); },
                                            "FakeBluetoothDevice::BtFastConnect::onBtFastConnect");
}

void FakeBluetoothDevice::fast_disconnect()
{
    devio::Producer<BtFastConnect>::produce([](BtFastConnect* s) { s->onBtFastDisconnect(); },
                                            "FakeBluetoothDevice::BtFastConnect::onBtFastDisconnect");
}

void FakeBluetoothDevice::unpair(const std::string& radio)
{
    devio::Producer<BtUnpair>::produce([radio](BtUnpair* s) { s->onBtUnpair(radio); },
                                       "FakeBluetoothDevice::BtUnpair::onBtUnpair");
}

void FakeBluetoothDevice::connect(const std::string& radio)
{
    {
        // State is updated in one locked block, and the lock is released before producing. A
        // subscriber that calls is_connected or radio_for from its callback, on this same thread,
        // therefore sees the new link and does not block on the non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        radio_ = radio;
    }
    // The fast event goes out before the slow one, and disconnect keeps the same order.
    fast_connect(radio);
    bt_connect(radio);
}

void FakeBluetoothDevice::disconnect()
{
    set_connected(false);
    fast_disconnect();
    bt_disconnect();
}

std::uint32_t FakeBluetoothDevice::subscribers()
{
    // Each Producer base is named explicitly because the class inherits three bases with the same
    // member name.
    return devio::Producer<BtConnect>::subscriptions_total() + devio::Producer<BtFastConnect>::subscriptions_total() +
           devio::Producer<BtUnpair>::subscriptions_total();
}

std::shared_ptr<IBluetoothDevice> FakeBluetoothRadio::device_on_path(std::string path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(path);
    // An unknown path yields null; add for a path already present replaces its device.
    return it == devices_.end() ? nullptr : it->second;
}

void FakeBluetoothRadio::add(const std::string& path, std::shared_ptr<IBluetoothDevice> device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[path] = std::move(device);
}

void FakeBluetoothRadio::forget(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(path);
}

void FakeBluetoothRadio::arrive()
{
    // name_ is const, so it is read without the lock and copied for capture by value.
    const std::string radio = name_;
    produce([radio](RadioArrivalRemovalExternal* s) { s->onRadioArrival(radio); },
            "FakeBluetoothRadio::RadioArrivalRemovalExternal::onRadioArrival");
}

void FakeBluetoothRadio::remove()
{
    const std::string radio = name_;
    produce([radio](RadioArrivalRemovalExternal* s) { s->onRadioRemoval(radio); },
            "FakeBluetoothRadio::RadioArrivalRemovalExternal::onRadioRemoval");
}

void FakeBluetoothRadio::fail_subscribe(int times)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failSubscribe_ = times;
}

bool FakeBluetoothRadio::on_subscribe(RadioArrivalRemovalExternal*)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failSubscribe_ > 0) {
        --failSubscribe_;
        devio::setError(devio::ErrGeneric);
        return false;
    }
    return true;
}

}  // namespace sim
