/*
 * Implements the device double with atomic counters and flags for open and close, and a
 * mutex-guarded record of every write.
 */
#include "sim/bus/FakeHardwareDevice.h"

namespace sim {

std::shared_ptr<FakeHardwareDevice> FakeHardwareDevice::create(FakeDeviceInfo info)
{
    return std::shared_ptr<FakeHardwareDevice>(new FakeHardwareDevice(std::move(info)));
}

bool FakeHardwareDevice::connected() { return true; }

bool FakeHardwareDevice::open()
{
    // Every attempt is counted, and a failing open leaves is_open unchanged.
    ++opens_;
    if (openFails_)
        return false;
    open_ = true;
    return true;
}

void FakeHardwareDevice::close()
{
    // Counted and marked closed even when the device was not open.
    ++closes_;
    open_ = false;
}

bool FakeHardwareDevice::write(std::vector<devio::Byte> report, bool)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    // The report is recorded before the outcome is decided, so failed writes appear in written()
    // too; awaitReply is ignored.
    written_.push_back(std::move(report));
    if (writesSucceed_)
        return true;
    devio::setError(writeError_);
    return false;
}

void FakeHardwareDevice::set_writes_succeed(bool succeed, devio::ErrorCode code)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    writesSucceed_ = succeed;
    writeError_ = code;
}

std::vector<devio::Bytes> FakeHardwareDevice::written() const
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    return written_;
}

bool FakeHardwareDevice::on_subscribe(devio::IHardwareDevice::Read*)
{
    // Only Read subscriptions are checked here, and each one is refused while the flag is set.
    if (readSubscribeFails_) {
        devio::setError(devio::ErrGeneric);
        return false;
    }
    return true;
}

void FakeHardwareDevice::emit_read(const devio::Bytes& report)
{
    // The length passed is the report's own size, so a 3-byte report is delivered with flag false,
    // 0 and 3.
    const auto length = static_cast<unsigned int>(report.size());
    devio::Producer<Read>::produce([report, length](Read* s) { s->onRead(report, false, 0, length); },
                                   "FakeHardwareDevice::Read::onRead");
}

void FakeHardwareDevice::emit_write(const devio::Bytes& report, devio::ErrorCode error, unsigned int system_error)
{
    devio::Producer<Write>::produce(
        [report, error, system_error](Write* s) { s->onWrite(report, error, system_error); },
        "FakeHardwareDevice::Write::onWrite");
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
