#include "sim/bus/FakeHardwareDevice.h"

#include <utility>

namespace sim {

using devio::IHardwareDevice;

std::shared_ptr<FakeHardwareDevice> FakeHardwareDevice::create(FakeDeviceInfo info,
                                                               std::shared_ptr<IHardwareDevice> inner)
{
    std::shared_ptr<FakeHardwareDevice> device(new FakeHardwareDevice(std::move(info), std::move(inner)));
    device->attach();
    return device;
}

FakeHardwareDevice::FakeHardwareDevice(FakeDeviceInfo info, std::shared_ptr<IHardwareDevice> inner)
    : info_(std::move(info)), inner_(std::move(inner))
{
}

void FakeHardwareDevice::attach()
{
    if (!inner_)
        return;
    devio::Subscriber<IHardwareDevice::Read>::subscribe(inner_, devio::DeliveryImmediate);
    devio::Subscriber<IHardwareDevice::Write>::subscribe(inner_, devio::DeliveryImmediate);
    devio::Subscriber<IHardwareDevice::Connect>::subscribe(inner_, devio::DeliveryImmediate);
}

FakeHardwareDevice::~FakeHardwareDevice()
{
    // The inner device calls the relays on its own threads: leave before
    // they are gone.
    if (inner_) {
        devio::Subscriber<IHardwareDevice::Read>::unsubscribe(inner_);
        devio::Subscriber<IHardwareDevice::Write>::unsubscribe(inner_);
        devio::Subscriber<IHardwareDevice::Connect>::unsubscribe(inner_);
    }
}

bool FakeHardwareDevice::connected() { return inner_ ? inner_->connected() : true; }

bool FakeHardwareDevice::open()
{
    ++opens_;
    if (openFails_)
        return false;
    if (inner_ && !inner_->open())
        return false;
    open_ = true;
    return true;
}

void FakeHardwareDevice::close()
{
    ++closes_;
    open_ = false;
    if (inner_)
        inner_->close();
}

bool FakeHardwareDevice::write(std::vector<devio::Byte> report, bool awaitReply)
{
    if (!inner_) {
        devio::setError(devio::NotConnected);
        return false;
    }
    return inner_->write(std::move(report), awaitReply);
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

void FakeHardwareDevice::onRead(std::vector<devio::Byte> report, bool flag, unsigned int a, unsigned int b)
{
    devio::Producer<IHardwareDevice::Read>::produce(
        [report, flag, a, b](IHardwareDevice::Read* s) { s->onRead(report, flag, a, b); },
        "FakeHardwareDevice::Read::onRead");
}

void FakeHardwareDevice::onWrite(std::vector<devio::Byte> report, devio::ErrorCode code, unsigned int n)
{
    devio::Producer<IHardwareDevice::Write>::produce(
        [report, code, n](IHardwareDevice::Write* s) { s->onWrite(report, code, n); },
        "FakeHardwareDevice::Write::onWrite");
}

void FakeHardwareDevice::onConnect(std::shared_ptr<IHardwareDevice>)
{
    std::shared_ptr<IHardwareDevice> self = weak_from_this().lock();
    devio::Producer<IHardwareDevice::Connect>::produce(
        [self](IHardwareDevice::Connect* s) { s->onConnect(self); }, "FakeHardwareDevice::Connect::onConnect");
}

void FakeHardwareDevice::onDisconnect(std::shared_ptr<IHardwareDevice>)
{
    std::shared_ptr<IHardwareDevice> self = weak_from_this().lock();
    devio::Producer<IHardwareDevice::Connect>::produce(
        [self](IHardwareDevice::Connect* s) { s->onDisconnect(self); },
        "FakeHardwareDevice::Connect::onDisconnect");
}

}  // namespace sim
