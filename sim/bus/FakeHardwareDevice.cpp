#include "sim/bus/FakeHardwareDevice.h"

namespace sim {

std::shared_ptr<FakeHardwareDevice> FakeHardwareDevice::create(FakeDeviceInfo info)
{
    return std::shared_ptr<FakeHardwareDevice>(new FakeHardwareDevice(std::move(info)));
}

bool FakeHardwareDevice::connected() { return true; }

bool FakeHardwareDevice::open()
{
    ++opens_;
    if (openFails_)
        return false;
    open_ = true;
    return true;
}

void FakeHardwareDevice::close()
{
    ++closes_;
    open_ = false;
}

bool FakeHardwareDevice::write(std::vector<devio::Byte>, bool)
{
    devio::setError(devio::NotConnected);
    return false;
}

std::weak_ptr<devio::IHardwareBus> FakeHardwareDevice::bus()
{
    std::lock_guard<std::mutex> lock(busMutex_);
    return bus_;
}

void FakeHardwareDevice::set_bus(std::weak_ptr<devio::IHardwareBus> bus)
{
    std::lock_guard<std::mutex> lock(busMutex_);
    bus_ = std::move(bus);
}

}  // namespace sim
