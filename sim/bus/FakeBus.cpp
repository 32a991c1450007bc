/*
 * Keeps a FakeBus's plugged devices, test-chosen answers and host-call counters under one mutex.
 * PlugUnplug events are produced on the caller's thread after that lock is released. FakePlatform
 * swaps in a bus factory whose every call makes a new FakeBus, records it in the shared State and
 * hands it to the populate callback before returning it.
 */
#include "sim/bus/FakeBus.h"

#include <algorithm>
#include <utility>

#include "sim/adapters/SimHardwareDevice.h"

namespace sim {

using devio::IHardwareBus;
using devio::IHardwareDevice;

void FakeBus::plug(std::shared_ptr<IHardwareDevice> device, bool announce)
{
    // shared_from_this needs the bus to be owned by a shared_ptr already. Devices get only a weak
    // pointer, so a device held in devices_ does not keep its bus alive in a cycle.
    const std::weak_ptr<IHardwareBus> self = std::static_pointer_cast<IHardwareBus>(shared_from_this());
    // Devices of any other type are listed without learning their bus.
    if (auto fake = std::dynamic_pointer_cast<FakeHardwareDevice>(device))
        fake->set_bus(self);
    else if (auto simulated = std::dynamic_pointer_cast<SimHardwareDevice>(device))
        simulated->setBus(self);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back(device);
    }
    // Produced outside the lock, so a subscriber that calls devices() or present() from onPlug
    // does not deadlock.
    if (announce)
        produce([device](PlugUnplug* s) { s->onPlug(device); }, "FakeBus::PlugUnplug::onPlug");
}

std::shared_ptr<FakeHardwareDevice> FakeBus::plug(FakeDeviceInfo info, bool announce)
{
    auto device = FakeHardwareDevice::create(std::move(info));
    plug(device, announce);
    return device;
}

void FakeBus::unplug(const std::shared_ptr<IHardwareDevice>& device, bool announce)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Removes every entry equal to the pointer, so a device plugged twice is gone after one
        // unplug. A device that is not present leaves the list unchanged but is still announced.
        devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    }
    if (announce)
        announce_unplug(device);
}

void FakeBus::announce_unplug(const std::shared_ptr<IHardwareDevice>& device)
{
    produce([device](PlugUnplug* s) { s->onUnplug(device); }, "FakeBus::PlugUnplug::onUnplug");
}

void FakeBus::power_change(bool standBy)
{
    produce([standBy](PlugUnplug* s) { s->onPowerChange(standBy); }, "FakeBus::PlugUnplug::onPowerChange");
}

void FakeBus::fail_devices(int times, devio::ErrorCode code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failDevices_ = times;
    failDevicesCode_ = code;
}

void FakeBus::fail_subscribe(int times, devio::ErrorCode code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failSubscribe_ = times;
    failSubscribeCode_ = code;
}

void FakeBus::set_reports_pieces(bool pieces)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_ = pieces;
}

void FakeBus::set_hides_pairing(std::vector<std::shared_ptr<devio::IBluetoothBus>> radios)
{
    std::lock_guard<std::mutex> lock(mutex_);
    radios_ = std::move(radios);
}

void FakeBus::set_secondary_busses(std::vector<std::shared_ptr<IHardwareBus>> busses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    secondary_ = std::move(busses);
}

int FakeBus::devices_calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return devicesCalls_;
}

int FakeBus::refresh_calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refreshCalls_;
}

std::vector<std::string> FakeBus::persistent_data_directories() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return folders_;
}

std::vector<std::shared_ptr<IHardwareDevice>> FakeBus::present() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

std::vector<std::shared_ptr<IHardwareDevice>> FakeBus::devices()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even when the call is made to fail; after fail_devices(1), the next call returns
    // empty and the one after it returns the full list.
    ++devicesCalls_;
    if (failDevices_ > 0) {
        --failDevices_;
        devio::setError(failDevicesCode_);
        return {};
    }
    return devices_;
}

std::vector<std::shared_ptr<devio::IBluetoothBus>> FakeBus::hides_pairing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return radios_;
}

void FakeBus::persistent_data_directory(std::string folder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Each call appends, duplicates included, so persistent_data_directories reports the folders
    // in call order.
    folders_.push_back(std::move(folder));
}

bool FakeBus::reports_pieces()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pieces_;
}

std::vector<std::shared_ptr<IHardwareBus>> FakeBus::secondary_busses()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return secondary_;
}

void FakeBus::refresh()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++refreshCalls_;
}

bool FakeBus::on_subscribe(PlugUnplug*)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Each refused subscription consumes one of the times given to fail_subscribe, and the error
    // code set with it is reused for each refusal.
    if (failSubscribe_ > 0) {
        --failSubscribe_;
        devio::setError(failSubscribeCode_);
        return false;
    }
    return true;
}

FakePlatform::FakePlatform(Populate populate) : state_(std::make_shared<State>())
{
    state_->populate = std::move(populate);
    // The factory holds State weakly, so a call made after this FakePlatform is destroyed creates
    // no bus and returns null.
    std::weak_ptr<State> weak = state_;
    previous_ = devio::setPlatformBusFactory(
        [weak](const std::shared_ptr<devio::IDeviceManager>&) -> std::shared_ptr<IHardwareBus> {
            auto state = weak.lock();
            if (!state)
                return nullptr;
            auto bus = std::make_shared<FakeBus>();
            Populate populate;
            int index;
            {
                // populate is copied and the index taken under the lock, but populate runs after
                // the lock is released, so it may call busses() or bus(). The first bus gets index
                // 0, the second index 1.
                std::lock_guard<std::mutex> lock(state->mutex);
                populate = state->populate;
                index = static_cast<int>(state->busses.size());
                state->busses.push_back(bus);
            }
            if (populate)
                populate(*bus, index);
            return bus;
        });
}

FakePlatform::~FakePlatform() { devio::setPlatformBusFactory(std::move(previous_)); }

std::vector<std::shared_ptr<FakeBus>> FakePlatform::busses() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->busses;
}

std::shared_ptr<FakeBus> FakePlatform::bus() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Null until the manager has asked the factory for a bus.
    return state_->busses.empty() ? nullptr : state_->busses.back();
}

}  // namespace sim
