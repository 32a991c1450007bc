/*
 * Models a receiver that is both a devio::Device and the hardware bus of the devices paired with
 * it. pair and unpair edit a mutex-guarded list and announce changes through the PlugUnplug
 * producer outside the lock. devices() hands out a copy of that list unless failures were set with
 * fail_devices. FakeReceivers installs a factory whose lambda holds only a weak pointer to the
 * shared State, records each bus weakly and runs Setup on it before returning it.
 */
#include "sim/bus/FakeReceiverBus.h"

#include <algorithm>
#include <string>
#include <utility>

namespace sim {

using devio::IHardwareBus;
using devio::IHardwareDevice;

FakeReceiverBus::FakeReceiverBus(const std::shared_ptr<devio::IDeviceManager>& manager,
                                 const std::shared_ptr<IHardwareDevice>& receiver, int protocol, int slots)
    : devio::Device(manager, receiver), protocol_(protocol), slots_(slots)
{}

std::shared_ptr<FakeReceiverBus> FakeReceiverBus::create(const std::shared_ptr<devio::IDeviceManager>& manager,
                                                         const std::shared_ptr<IHardwareDevice>& receiver, int protocol,
                                                         int slots)
{
    return std::make_shared<FakeReceiverBus>(manager, receiver, protocol, slots);
}

std::shared_ptr<FakeHardwareDevice> FakeReceiverBus::pair(int slot, int pid, bool announce)
{
    FakeDeviceInfo info;
    // Slots are 0-based here, but the path and busPort are 1-based: slot 0 becomes path() +
    // "/slot1" with busPort 1.
    info.path = path() + "/slot" + std::to_string(slot + 1);
    info.pid = pid;
    info.busType = devio::BusTypeReceiver;
    info.busPort = slot + 1;
    auto device = FakeHardwareDevice::create(std::move(info));
    // shared_from_this() needs the bus to be owned by a shared_ptr, as create() makes it; the cast
    // gives the device its bus as an IHardwareBus.
    std::shared_ptr<FakeReceiverBus> self = std::static_pointer_cast<FakeReceiverBus>(shared_from_this());
    device->set_bus(std::static_pointer_cast<IHardwareBus>(self));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paired_.push_back(device);
    }
    // With announce false, the device is found only by polling devices().
    if (announce) {
        std::shared_ptr<IHardwareDevice> hw = device;
        Producer<PlugUnplug>::produce([hw](PlugUnplug* s) { s->onPlug(hw); }, "FakeReceiverBus::PlugUnplug::onPlug");
    }
    return device;
}

void FakeReceiverBus::unpair(const std::shared_ptr<IHardwareDevice>& device)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every copy of the pointer is removed, and onUnplug is produced even when the device was
        // not paired.
        paired_.erase(std::remove(paired_.begin(), paired_.end(), device), paired_.end());
    }
    Producer<PlugUnplug>::produce([device](PlugUnplug* s) { s->onUnplug(device); },
                                  "FakeReceiverBus::PlugUnplug::onUnplug");
}

void FakeReceiverBus::fail_devices(int times, devio::ErrorCode code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failDevices_ = times;
    failCode_ = code;
}

int FakeReceiverBus::devices_calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return devicesCalls_;
}

std::vector<std::shared_ptr<IHardwareDevice>> FakeReceiverBus::devices()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++devicesCalls_;
    // After fail_devices(2), this call and the next fail, then the list comes back; a negative
    // count is never decremented, so every call fails. Failing calls are counted too.
    if (failDevices_ != 0) {
        if (failDevices_ > 0)
            --failDevices_;
        devio::setError(failCode_);
        return {};
    }
    return paired_;
}

FakeReceivers::FakeReceivers(Setup setup) : state_(std::make_shared<State>())
{
    state_->setup = std::move(setup);
    std::weak_ptr<State> weak = state_;
    previous_ = devio::setReceiverBusFactory([weak](const std::shared_ptr<devio::IDeviceManager>& manager,
                                                    const std::shared_ptr<IHardwareDevice>& receiver, int protocol,
                                                    int slots) -> std::shared_ptr<devio::IDevice> {
        auto state = weak.lock();
        if (!state)
            return nullptr;
        auto bus = FakeReceiverBus::create(manager, receiver, protocol, slots);
        // setup is copied under the state lock and run after the lock is released, so it may call
        // pair() or fail_devices() on the bus before the manager sees it.
        Setup setup;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            setup = state->setup;
            state->made.push_back(bus);
        }
        if (setup)
            setup(*bus);
        return bus;
    });
}

FakeReceivers::~FakeReceivers() { devio::setReceiverBusFactory(std::move(previous_)); }

std::vector<std::shared_ptr<FakeReceiverBus>> FakeReceivers::made() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::shared_ptr<FakeReceiverBus>> result;
    // Buses are held weakly, so one already destroyed is skipped rather than kept alive.
    for (const auto& weak : state_->made) {
        if (auto bus = weak.lock())
            result.push_back(bus);
    }
    return result;
}

}  // namespace sim
