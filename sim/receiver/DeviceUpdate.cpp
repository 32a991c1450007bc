/*
 * Simulates a device behind a receiver taking a firmware image in packages. take() sorts each
 * package into one of five cases: a resend after busy, an image check, a reset, a repeat of the
 * last taken package, or data. takeData() stores the data unless a queued fault decides the
 * answer. Every package is kept with its status and counted, and one mutex guards all state:
 * takeData, takeFault and the *Locked helpers expect it held.
 */
#include "sim/receiver/DeviceUpdate.h"

#include <algorithm>

namespace sim {

UpdateFault UpdateFault::at(Kind kind, std::size_t package, int times)
{
    UpdateFault f;
    f.kind = kind;
    f.package = package;
    f.times = times;
    return f;
}

UpdateFault UpdateFault::linkLoss(std::size_t package, std::optional<Millis> reconnect)
{
    UpdateFault f = at(Kind::LinkLoss, package);
    f.reconnect = reconnect;
    return f;
}

UpdateFault UpdateFault::checkRestart(int times) { return at(Kind::CheckRestart, 0, times); }

DeviceUpdate::DeviceUpdate() : DeviceUpdate(Options()) {}

DeviceUpdate::DeviceUpdate(Options options) : options_(options) {}

DeviceUpdate::Options DeviceUpdate::options() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

void DeviceUpdate::setOptions(Options options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = options;
}

void DeviceUpdate::setExpected(Bytes image)
{
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = std::move(image);
}

void DeviceUpdate::addFault(UpdateFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

void DeviceUpdate::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

// Returns the first fault of this kind with hits left; CheckRestart ignores the position. A
// positive count drops by one per hit and the fault is removed at zero. A count of -1 never counts
// down, so it hits every matching package, and a count of 0 never hits.
std::optional<UpdateFault> DeviceUpdate::takeFault(UpdateFault::Kind kind, std::size_t package)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const bool data = it->kind != UpdateFault::Kind::CheckRestart;
        if (it->times == 0 || it->kind != kind || (data && it->package != package))
            continue;
        const UpdateFault taken = *it;
        if (it->times > 0 && --it->times == 0)
            faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

DeviceUpdate::Reaction DeviceUpdate::take(Byte control, const Bytes& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Package record{control, data, std::nullopt, false};
    Reaction reaction;
    // Tested first because the busy resend carries status 0x04 as its control byte, which is also
    // kReset; checked later, it would be taken as a reset. The saved original control is used, so
    // a busy start package still restarts the image.
    if (awaitingResend_ && data == busyData_) {
        // The busy package again, its control byte now the busy status.
        record.resend = true;
        ++resends_;
        awaitingResend_ = false;
        reaction = takeData(busyControl_, data);
    } else if (control & kCheck) {
        awaitingResend_ = false;
        ++checks_;
        if (takeFault(UpdateFault::Kind::CheckRestart, 0))
            reaction.status = kRestart;
        else
            reaction.status = passesCheckLocked() ? kGood : 0;
    } else if (control & kReset) {
        awaitingResend_ = false;
        ++resets_;
        reaction.status = 0;
        reaction.link = Reaction::Link::Resets;
        // Forgets the last taken package, so the same package sent after the reset is stored again
        // instead of answered as a resend.
        lastTaken_ = false;
    } else if (lastTaken_ && control == lastControl_ && data == lastData_) {
        record.resend = true;
        ++resends_;
        // Not stored again; answered with the status it got, which takeData always sets to 0.
        reaction.status = lastStatus_;
    } else {
        awaitingResend_ = false;
        reaction = takeData(control, data);
    }
    // Stays empty for a lost reply or link loss, which packages() shows as not answered.
    record.status = reaction.status;
    packages_.push_back(record);
    return reaction;
}

// Mutex held.
DeviceUpdate::Reaction DeviceUpdate::takeData(Byte control, const Bytes& data)
{
    Reaction reaction;
    const bool start = (control & kStart) != 0;
    // A package's position is the count of whole packages already stored: with 30 bytes received
    // the next is package 2, and a start package is always 0.
    const std::size_t position = start ? 0 : received_.size() / kPackageData;
    using Kind = UpdateFault::Kind;
    // At most one fault hits a package, the first kind in this order; a hit package is not stored,
    // and lastTaken_ is cleared so the host's repeat of it is taken fresh.
    for (Kind kind : {Kind::Busy, Kind::Restart, Kind::Error, Kind::LinkLoss}) {
        const std::optional<UpdateFault> fault = takeFault(kind, position);
        if (!fault)
            continue;
        lastTaken_ = false;
        switch (kind) {
            case Kind::Busy:
                awaitingResend_ = true;
                busyControl_ = control;
                busyData_ = data;
                reaction.status = kBusy;
                break;
            case Kind::Restart:
                reaction.status = kRestart;
                break;
            case Kind::Error:
                reaction.status = kError;
                break;
            default:
                reaction.link = Reaction::Link::Drops;
                reaction.reconnect = fault->reconnect;
                break;
        }
        return reaction;
    }
    if (start) {
        if (!received_.empty())
            ++restarts_;
        received_.clear();
    }
    received_.insert(received_.end(), data.begin(), data.end());
    lastTaken_ = true;
    lastControl_ = control;
    lastData_ = data;
    lastStatus_ = 0;
    // The package stays stored with an empty status; the host's repeat then matches the last taken
    // package and is answered 0.
    if (!takeFault(Kind::LostReply, position))
        reaction.status = 0;
    return reaction;
}

bool DeviceUpdate::passesCheckLocked() const { return !options_.checkNeverGood && imageGoodLocked(); }

bool DeviceUpdate::imageGoodLocked() const
{
    if (expected_.empty())
        return false;
    // Rounds up to whole packages: a 20-byte image must arrive as 30 bytes, the last 10 of them
    // 0xFF. An empty expected image is never good.
    const std::size_t padded = (expected_.size() + kPackageData - 1) / kPackageData * kPackageData;
    if (received_.size() != padded || !std::equal(expected_.begin(), expected_.end(), received_.begin()))
        return false;
    return std::all_of(received_.begin() + static_cast<std::ptrdiff_t>(expected_.size()), received_.end(),
                       [](Byte b) { return b == 0xFF; });
}

FirmwareRegisters DeviceUpdate::firmware() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.firmware;
}

void DeviceUpdate::install()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the register values without looking at the received image.
    options_.firmware = options_.updatedFirmware;
}

bool DeviceUpdate::passesCheck() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return passesCheckLocked();
}

Bytes DeviceUpdate::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool DeviceUpdate::imageGood() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return imageGoodLocked();
}

std::vector<DeviceUpdate::Package> DeviceUpdate::packages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return packages_;
}

std::size_t DeviceUpdate::resends() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resends_;
}

std::size_t DeviceUpdate::restarts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
}

std::size_t DeviceUpdate::checks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
}

std::size_t DeviceUpdate::resets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

void DeviceUpdate::clearRecord()
{
    std::lock_guard<std::mutex> lock(mutex_);
    packages_.clear();
    // Only the record and counters go; the received image, faults and resend state are kept.
    resends_ = restarts_ = checks_ = resets_ = 0;
}

}  // namespace sim
