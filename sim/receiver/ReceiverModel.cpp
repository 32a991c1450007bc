/*
 * Simulates a USB receiver that answers HID++ register requests for itself (index 0xFF) and for
 * devices paired into numbered slots. answerOutputReport records each request and routes it: to
 * answerReceiver for the receiver's registers, to a paired HID++ 2.0 model, to answerHpp10Device,
 * or to answerUpdateMode while a slot is linked in its update mode. Only non-forwarded answers
 * then pass through applyFault. Unsolicited reports go through emit into a shared Outlet, and
 * timed changes (lock timeout, link drops and returns) run later from scheduler_. Each timed
 * change carries a generation (lockGeneration_, linkChanges_) and does nothing if that counter
 * moved since it was posted. mutex_ guards the model's state; paired models' sinks are cleared
 * after it is released.
 */
#include "sim/receiver/ReceiverModel.h"

#include <algorithm>

#include "sim/models/CoreFeatures.h"
#include "sim/receiver/DeviceUpdate.h"

namespace sim {

namespace {

// The device index of the receiver itself; any other index addresses a paired slot.
constexpr Byte kReceiverIndex = 0xFF;
// Register access sub IDs: the short ones carry 3 data bytes and the long ones 16 (kShortData,
// kLongData).
constexpr Byte kSetShort = 0x80, kGetShort = 0x81, kSetLong = 0x82, kGetLong = 0x83;
// An error reply moves the failed request's sub ID into the address byte and uses this sub ID.
constexpr Byte kErrorSubId = 0x8F;
constexpr Byte kConnection = 0x41, kDisconnection = 0x40, kLockStatus = 0x4A, kOrrindelLockStatus = 0x46;
constexpr Byte kPowerUp = 0x4B;
// 0xF0 is the update register and 0xE2 takes update packages; an update target of 0x75 lets any
// one device that waits for its update link be linked.
constexpr Byte kUpdateRegister = 0xF0, kPackageRegister = 0xE2, kAnyUpdateDevice = 0x75;
// The first two bytes of a write to 0xF0 that starts update linking; the third byte names the slot
// to link.
const Bytes kEnterUpdate{0x4C, 0x54};
constexpr std::size_t kShortData = 3, kLongData = 16;

// Parameters past the end read as 0, so a short request behaves as if zero-padded.
Byte param(const Bytes& params, std::size_t i) { return i < params.size() ? params[i] : 0; }

// What register 0xF1 answers to a parameter (empty: not one it knows).
Bytes firmwareAnswer(const FirmwareRegisters& f, Byte which)
{
    // Byte 0 echoes the parameter and 16-bit values go big-endian: a build of 0x1234 answers {2,
    // 0x12, 0x34}.
    switch (which) {
        case 1:
            return {1, f.major, f.minor};
        case 2:
            return {2, static_cast<Byte>(f.build >> 8), static_cast<Byte>(f.build)};
        case 3:
            return {3, static_cast<Byte>(f.further >> 8), static_cast<Byte>(f.further)};
        case 4:
            return {4, f.blVersion, f.blBuild};
        default:
            return {};
    }
}

}  // namespace

// Types 0, 2, 3 and 10 are named here; every other type, including unknown ones, counts as Ambrel.
ReceiverFamily familyOfType(std::uint32_t type)
{
    switch (type) {
        case 0:
            return ReceiverFamily::Orrindel;
        case 2:
        case 3:
        case 10:
            return ReceiverFamily::Vaskin;
        default:
            return ReceiverFamily::Ambrel;
    }
}

PairedDevice PairedDevice::hidpp10Device(std::uint16_t wirelessPid)
{
    PairedDevice d;
    d.wirelessPid = wirelessPid;
    return d;
}

PairedDevice PairedDevice::hidpp20Device(std::shared_ptr<HidppDevice> model, std::uint16_t wirelessPid)
{
    PairedDevice d;
    d.wirelessPid = wirelessPid;
    d.hidpp20 = std::move(model);
    return d;
}

// --- faults ---

namespace {
// Builds a fault of one kind with the default matching fields; the factories below add the kind's
// own value.
RegisterFault fault(RegisterFault::Kind kind)
{
    RegisterFault f;
    f.kind = kind;
    return f;
}
}  // namespace

RegisterFault RegisterFault::silence() { return fault(Kind::Silence); }

RegisterFault RegisterFault::call(std::function<void()> action)
{
    RegisterFault f = fault(Kind::Call);
    f.action = std::move(action);
    return f;
}

// Cuts the first answer to at most `length` bytes; an answer already shorter stays as it is.
RegisterFault RegisterFault::truncate(std::size_t length)
{
    RegisterFault f = fault(Kind::Truncate);
    f.length = length;
    return f;
}

RegisterFault RegisterFault::error(Byte code)
{
    RegisterFault f = fault(Kind::Error);
    f.code = code;
    return f;
}

RegisterFault RegisterFault::before(Bytes report)
{
    RegisterFault f = fault(Kind::Before);
    f.report = std::move(report);
    return f;
}

RegisterFault RegisterFault::delayBy(Millis delay)
{
    RegisterFault f = fault(Kind::Delay);
    f.delay = delay;
    return f;
}

// Narrows the fault to a register address and sub ID; -1 in either matches any. The builders
// return *this so they chain.
RegisterFault& RegisterFault::on(int addr, int sub)
{
    address = addr;
    subId = sub;
    return *this;
}

RegisterFault& RegisterFault::at(int index)
{
    deviceIndex = index;
    return *this;
}

// The fault applies to n matches and is then removed; always() sets -1, which applyFault never
// counts down.
RegisterFault& RegisterFault::count(int n)
{
    times = n;
    return *this;
}

RegisterFault& RegisterFault::always()
{
    times = -1;
    return *this;
}

// The first n matching requests are answered normally before the fault starts to count.
RegisterFault& RegisterFault::skipping(int n)
{
    skip = n;
    return *this;
}

// --- reports ---

Bytes ReceiverModel::shortReport(Byte index, Byte subId, Byte address, std::array<Byte, 3> params)
{
    // A 7-byte short report: report ID, device index, sub ID, address and three parameters.
    return {ShortReport, index, subId, address, params[0], params[1], params[2]};
}

Bytes ReceiverModel::getReply(Byte index, Byte subId, Byte address, const Bytes& data)
{
    // Long sub IDs give a 20-byte report and short ones 7; data beyond that is dropped and missing
    // data stays 0. Example: a short get with 5 data bytes carries only the first 3.
    const bool isLong = subId == kGetLong || subId == kSetLong;
    Bytes out(isLong ? 4 + kLongData : 4 + kShortData, 0);
    out[0] = isLong ? LongReport : ShortReport;
    out[1] = index;
    out[2] = subId;
    out[3] = address;
    std::copy_n(data.begin(), std::min(data.size(), out.size() - 4), out.begin() + 4);
    return out;
}

Bytes ReceiverModel::errorReply(Byte index, Byte subId, Byte address, Byte code)
{
    // The error report is {short, index, 0x8F, subId, address, code, 0}.
    return shortReport(index, kErrorSubId, subId, {address, code, 0});
}

Bytes ReceiverModel::connectionReport(unsigned index, const PairedDevice& device)
{
    // 0x40 marks a device that is not linked, and the low nibble holds its kind: kind 2 gives 0x02
    // when linked and 0x42 when not.
    const Byte flags = static_cast<Byte>((device.linked ? 0 : 0x40) | (device.kind & 0x0F));
    // Linked in update mode, the device reports its update mode's product ID;
    // else the receiver reports the one it paired with.
    const std::uint16_t pid = device.linked && device.inUpdateMode && device.update
                                  ? device.update->options().wirelessPid
                                  : device.wirelessPid;
    // The product ID goes low byte first in parameters 1 and 2, and the address byte carries the
    // device's protocol.
    return shortReport(static_cast<Byte>(index), kConnection, device.protocol,
                       {flags, static_cast<Byte>(pid & 0xFF), static_cast<Byte>(pid >> 8)});
}

Bytes ReceiverModel::lockReport(Byte subId, bool open, Byte error)
{
    // The address byte is 1 for open and 0 for closed; the error code is the first parameter.
    return shortReport(kReceiverIndex, subId, open ? 1 : 0, {error, 0, 0});
}

// --- the receiver ---

// Where input reports go; shared with the paired models' sinks, so that a
// paired model that outlives the receiver sends into nothing.
struct ReceiverModel::Outlet {
    // Guards only `sink`, so setSink from a test thread and send from a paired model do not race.
    std::mutex mutex;
    std::function<void(InputReport)> sink;

    // Copies the sink under the lock and calls it after the lock is released, so a sink may
    // replace itself through setSink without blocking.
    void send(InputReport report)
    {
        std::function<void(InputReport)> target;
        {
            std::lock_guard<std::mutex> lock(mutex);
            target = sink;
        }
        if (target)
            target(std::move(report));
    }
};

ReceiverModel::ReceiverModel() : ReceiverModel(Options()) {}

// firmware_ starts from the options; setFirmware later changes firmware_ only, not options_.
ReceiverModel::ReceiverModel(Options options)
    : options_(options), outlet_(std::make_shared<Outlet>()), firmware_(options.firmware)
{}

ReceiverModel::~ReceiverModel()
{
    // The slots are moved out under mutex_ and the HID++ 2.0 models' sinks cleared after it, so no
    // model's setSink runs with the receiver's lock held.
    std::map<unsigned, PairedDevice> slots;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slots.swap(slots_);
    }
    for (auto& [index, device] : slots)
        if (device.hidpp20)
            device.hidpp20->setSink(nullptr);
}

hid::SimDeviceSpec ReceiverModel::spec(std::uint32_t productId, std::optional<CollectionOrder> order,
                                       std::uint32_t type, std::uint16_t release)
{
    // Without an explicit order, an Orrindel receiver shows only the short collection and the
    // other families short then long.
    const CollectionOrder o = order.value_or(
        familyOfType(type) == ReceiverFamily::Orrindel ? CollectionOrder::ShortOnly : CollectionOrder::ShortLong);
    hid::SimDeviceSpec s;
    s.productId = productId;
    s.product = "USB Receiver";
    s.versionNumber = release;
    const platform::hid::Collection shortCollection{hid::kHidppUsagePage, hid::kShortCollection};
    const platform::hid::Collection longCollection{hid::kHidppUsagePage, hid::kLongCollection};
    switch (o) {
        case CollectionOrder::ShortLong:
            s.collections = {shortCollection, longCollection};
            break;
        case CollectionOrder::LongShort:
            s.collections = {longCollection, shortCollection};
            break;
        case CollectionOrder::LongOnly:
            s.collections = {longCollection};
            break;
        case CollectionOrder::ShortOnly:
            s.collections = {shortCollection};
            break;
    }
    return s;
}

ReceiverFamily ReceiverModel::family() const { return familyOfType(options_.type); }

void ReceiverModel::setSink(std::function<void(InputReport)> sink)
{
    std::lock_guard<std::mutex> lock(outlet_->mutex);
    outlet_->sink = std::move(sink);
}

void ReceiverModel::emit(Bytes report, Millis delay) { outlet_->send(InputReport{std::move(report), delay}); }

// The answers arrive through the callback before answerOutputReport returns; a forwarded request
// yields whatever the paired model's handleOutputReport returns.
std::vector<InputReport> ReceiverModel::handleOutputReport(const Bytes& report)
{
    std::vector<InputReport> out;
    answerOutputReport(report, [&](std::vector<InputReport> answers) { out = std::move(answers); });
    return out;
}

void ReceiverModel::answerOutputReport(const Bytes& report, const std::function<void(std::vector<InputReport>)>& send)
{
    // A report too short to hold index, sub ID and address is neither recorded nor answered.
    if (report.size() < 4)
        return send({});
    const Byte index = report[1], subId = report[2], address = report[3];
    const Bytes params(report.begin() + 4, report.end());
    std::shared_ptr<HidppDevice> forward;
    std::vector<InputReport> answers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the silence check, so accesses() also lists requests a silent receiver
        // ignored.
        accesses_.push_back(RegisterAccess{index, subId, address, params});
        if (silent_)
            return send({});
        // Set by answerReceiver only for the write of 0x76 0x80 0x39 to register 0xF0.
        bool bootloader = false;
        if (index == kReceiverIndex) {
            answers = answerReceiver(subId, address, params, bootloader);
        } else {
            auto it = slots_.find(index);
            // A long write to 0xE2 counts as refused unless the slot is linked in its update mode,
            // including one sent to an empty slot.
            const bool package = subId == kSetLong && address == kPackageRegister;
            const bool updateMode =
                it != slots_.end() && it->second.linked && it->second.inUpdateMode && it->second.update;
            if (package && !updateMode)
                ++refusedPackages_;
            // The checks go in order: empty slot or index 0, then unlinked, update mode, a package
            // outside update mode, a HID++ 2.0 model, and last the slot's HID++ 1.0 registers.
            if (it == slots_.end() || index == 0)
                answers = {InputReport{errorReply(index, subId, address, Hpp10Error::UnknownDevice)}};
            else if (!it->second.linked)
                answers = {InputReport{errorReply(index, subId, address, Hpp10Error::ConnectFail)}};
            else if (updateMode)
                answers = answerUpdateMode(index, subId, address, params);
            else if (package)
                answers = {InputReport{errorReply(index, subId, address, Hpp10Error::InvalidAddress)}};
            else if (it->second.hidpp20)
                forward = it->second.hidpp20;
            else
                answers = answerHpp10Device(index, subId, address, params);
            // The device's request for its update mode: "DFU" to 0x00C0 function 0, or "OTA" to 0xF0.
            const bool dfu =
                forward && subId != 0 && subId == forward->indexOf(0x00C0) && (address >> 4) == 0 &&
                Bytes(params.begin(), params.begin() + std::min<std::size_t>(3, params.size())) == Bytes{'D', 'F', 'U'};
            // The "OTA" request is taken only from a linked device without a HID++ 2.0 model that
            // is not already in its update mode.
            const bool ota = !forward && !updateMode && it != slots_.end() && it->second.linked &&
                             (subId == kSetShort || subId == kSetLong) && address == kUpdateRegister &&
                             params.size() >= 3 && params[0] == 'O' && params[1] == 'T' && params[2] == 'A';
            // The request is still answered normally; the drop and return into update mode follow
            // later from requestUpdateModeLocked, and only for a device with an update model.
            if ((dfu || ota) && it->second.update)
                requestUpdateModeLocked(index);
        }
        // A receiver that refuses the switch to its bootloader stays.
        if (!forward && applyFault(report, answers))
            bootloader = false;
        // Counted and reported only when the switch was not replaced by a fault's error reply.
        if (bootloader) {
            ++bootloaderRequests_;
            if (onBootloader_)
                onBootloader_();
        }
        // Faults never touch forwarded requests, and the paired model handles its request after
        // mutex_ is released, so its own answers and sinks run without the receiver's lock.
        if (!forward)
            return send(std::move(answers));
    }
    send(forward->handleOutputReport(report));
}

// Applies only the first fault that matches index, sub ID and address; returns true only for an
// Error fault, whose error reply replaces every answer. Example: skipping(1).count(2) on address
// 0xF0 lets the first matching request through, faults the next two and then removes the fault.
bool ReceiverModel::applyFault(const Bytes& request, std::vector<InputReport>& answers)
{
    const Byte index = request[1], subId = request[2], address = request[3];
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const RegisterFault& f = *it;
        // A fault with times 0 is spent; -1 in deviceIndex, subId or address matches any value.
        if (f.times == 0 || (f.deviceIndex >= 0 && f.deviceIndex != index) || (f.subId >= 0 && f.subId != subId) ||
            (f.address >= 0 && f.address != address))
            continue;
        // A skipped match uses up the skip but none of the fault's times.
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        // Copied because erasing the spent fault invalidates `f` and `it`.
        const RegisterFault taken = f;
        if (it->times > 0 && --it->times == 0)
            faults_.erase(it);
        switch (taken.kind) {
            case RegisterFault::Kind::Silence:
                answers.clear();
                break;
            // Only the first answer is cut; any further answers keep their length.
            case RegisterFault::Kind::Truncate:
                if (!answers.empty())
                    answers.front().report.resize(std::min(answers.front().report.size(), taken.length));
                break;
            case RegisterFault::Kind::Error:
                answers = {InputReport{errorReply(index, subId, address, taken.code)}};
                return true;
            case RegisterFault::Kind::Before:
                // The extra report comes ahead of the real answers, in the same batch.
                answers.insert(answers.begin(), InputReport{taken.report});
                break;
            case RegisterFault::Kind::Delay:
                for (auto& a : answers)
                    a.delay += taken.delay;
                break;
            // Runs with mutex_ held, so the action must not call back into this model.
            case RegisterFault::Kind::Call:
                if (taken.action)
                    taken.action();
                break;
        }
        return false;
    }
    return false;
}

// Answers a request to the receiver's own registers; `bootloader` is set only for the write that
// asks for the bootloader.
std::vector<InputReport> ReceiverModel::answerReceiver(Byte subId, Byte address, const Bytes& params, bool& bootloader)
{
    const bool isGet = subId == kGetShort || subId == kGetLong;
    const bool isSet = subId == kSetShort || subId == kSetLong;
    auto reply = [&](const Bytes& data) {
        return std::vector<InputReport>{InputReport{getReply(kReceiverIndex, subId, address, data)}};
    };
    auto ack = [&] {
        return std::vector<InputReport>{InputReport{shortReport(kReceiverIndex, subId, address, {0, 0, 0})}};
    };
    auto error = [&](Byte code) {
        return std::vector<InputReport>{InputReport{errorReply(kReceiverIndex, subId, address, code)}};
    };
    // A sub ID that is no register get or set is a HID++ 2.0 request, which the receiver refuses.
    if (!isGet && !isSet)
        return error(Hpp10Error::InvalidSubId);

    switch (address) {
        // The flags register: a get returns the stored bytes and a set stores the first three
        // parameters.
        case 0x00:
            if (isGet)
                return reply({flags_[0], flags_[1], flags_[2]});
            flags_ = {param(params, 0), param(params, 1), param(params, 2)};
            return ack();
        // A get reports the paired count in byte 1 and connectionSecond_ in byte 2. A set with
        // first parameter 2 adds a connection report per slot from announcements(), after the ack
        // or before it when announceBeforeAck_ is set.
        case 0x02:
            if (isGet)
                return reply({0, static_cast<Byte>(slots_.size()), connectionSecond_});
            if (param(params, 0) == 2) {
                auto answers = ack();
                auto announced = announcements();
                answers.insert(announceBeforeAck_ ? answers.begin() : answers.end(), announced.begin(),
                               announced.end());
                return answers;
            }
            return ack();
        // The pending register only stores and returns its three bytes.
        case 0x03:
            if (isGet)
                return reply({pending_[0], pending_[1], pending_[2]});
            pending_ = {param(params, 0), param(params, 1), param(params, 2)};
            return ack();
        case 0xB2:
        case 0x70:
            // 0x70 is the lock register only on Orrindel and 0xB2 only on the other families: an
            // Ambrel write to 0x70 compares true with false and is refused, as is any get.
            if (isGet || (address == 0x70) != (family() == ReceiverFamily::Orrindel))
                return error(Hpp10Error::InvalidAddress);
            return lockAnswer(subId, address, params);
        case 0xB3: {
            if (!isGet)
                return error(Hpp10Error::InvalidAddress);
            Bytes data(kLongData, 0);
            // Slot n's activity goes to byte n-1; only slots 1 to 16 fit the long reply.
            for (auto& [index, device] : slots_)
                if (index >= 1 && index <= kLongData)
                    data[index - 1] = device.activity;
            return reply(data);
        }
        case 0xB5: {
            if (!isGet)
                return error(Hpp10Error::InvalidAddress);
            // 3 asks for the receiver's serial; otherwise the low nibble is the slot minus one and
            // the high nibble picks pairing info (0x3_) or the name (0x4_). Example: 0x41 asks for
            // slot 2's name.
            const Byte which = param(params, 0);
            if (which == 3)
                return reply({3, options_.serial[0], options_.serial[1], options_.serial[2], options_.serial[3]});
            const unsigned index = (which & 0x0F) + 1u;
            const auto it = slots_.find(index);
            if (it == slots_.end() || ((which & 0xF0) != 0x30 && (which & 0xF0) != 0x40))
                return error(Hpp10Error::InvalidValue);
            const PairedDevice& d = it->second;
            if ((which & 0xF0) == 0x40) {
                // The length byte says what the name holds; the reply carries what fits.
                Bytes data{which, static_cast<Byte>(std::min<std::size_t>(d.name.size(), 0xFF))};
                // Two bytes go to the selector and length, so at most 14 name bytes fit in the 16
                // data bytes.
                data.insert(data.end(), d.name.begin(), d.name.begin() + std::min(d.name.size(), kLongData - 2));
                return reply(data);
            }
            // The pairing byte lands at data position 9, after the serial and four zero bytes.
            return reply({which, d.serial[0], d.serial[1], d.serial[2], d.serial[3], 0, 0, 0, 0, d.pairingByte9});
        }
        case 0xF1: {
            if (!isGet)
                return error(Hpp10Error::InvalidAddress);
            const Bytes data = firmwareAnswer(firmware_, param(params, 0));
            return data.empty() ? error(Hpp10Error::InvalidValue) : reply(data);
        }
        // A get returns the three stored bytes; a set stores them and may ask for the bootloader,
        // start update linking ("LT" plus a target) or clear the target ("XIT").
        case kUpdateRegister: {
            if (isGet)
                return reply({updateRegister_[0], updateRegister_[1], updateRegister_[2]});
            updateRegister_ = {param(params, 0), param(params, 1), param(params, 2)};
            bootloader = updateRegister_ == std::array<Byte, 3>{0x76, 0x80, 0x39};
            // linkNext_ lets a target of 0x75 link just one waiting device; the connection reports
            // follow the ack in the same answer.
            if (updateRegister_[0] == kEnterUpdate[0] && updateRegister_[1] == kEnterUpdate[1]) {
                updateTarget_ = updateRegister_[2];
                linkNext_ = true;
                auto answers = ack();
                linkUpdateModeLocked(&answers);
                return answers;
            }
            if (updateRegister_ == std::array<Byte, 3>{'X', 'I', 'T'})
                updateTarget_ = 0;
            return ack();
        }
        default:
            return error(Hpp10Error::InvalidAddress);
    }
}

// Every accepted request is answered by an ack first and then any lock status or disconnection
// reports.
std::vector<InputReport> ReceiverModel::lockAnswer(Byte subId, Byte address, const Bytes& params)
{
    std::vector<InputReport> answers{InputReport{shortReport(kReceiverIndex, subId, address, {0, 0, 0})}};
    const Byte op = param(params, 0);
    // Orrindel takes op 2 with second parameter 1 to open and op 1 with 1 to close; any other pair
    // is an invalid value.
    if (family() == ReceiverFamily::Orrindel) {
        if (op == 2 && param(params, 1) == 1) {
            // Orrindel always opens for orrindelLockSeconds; the request carries no duration.
            openLockLocked(options_.orrindelLockSeconds);
            answers.push_back(InputReport{lockReport(kOrrindelLockStatus, true, options_.lockError)});
        } else if (op == 1 && param(params, 1) == 1) {
            closeLockLocked(options_.lockError, &answers);
        } else {
            return {InputReport{errorReply(kReceiverIndex, subId, address, Hpp10Error::InvalidValue)}};
        }
        return answers;
    }
    switch (op) {
        case 1:
            // Parameter 2 is the open time in seconds; 0 means defaultLockSeconds.
            openLockLocked(param(params, 2) != 0 ? param(params, 2) : options_.defaultLockSeconds);
            answers.push_back(InputReport{lockReport(kLockStatus, true, options_.lockError)});
            return answers;
        case 2:
            closeLockLocked(options_.lockError, &answers);
            return answers;
        case 3: {
            // Op 3 unpairs the slot named by parameter 1; a slot that is not paired answers an
            // invalid value.
            const unsigned index = param(params, 1);
            if (slots_.erase(index) == 0)
                return {InputReport{errorReply(kReceiverIndex, subId, address, Hpp10Error::InvalidValue)}};
            // Only Ambrel adds a disconnection report after the ack.
            if (family() == ReceiverFamily::Ambrel)
                answers.push_back(InputReport{shortReport(static_cast<Byte>(index), kDisconnection, 0x02, {0, 0, 0})});
            return answers;
        }
        default:
            return {InputReport{errorReply(kReceiverIndex, subId, address, Hpp10Error::InvalidValue)}};
    }
}

void ReceiverModel::openLockLocked(unsigned seconds)
{
    // Bumping the generation makes the timeout of any earlier opening do nothing when it fires.
    lockOpen_ = true;
    lockSeconds_ = seconds;
    const std::uint64_t generation = ++lockGeneration_;
    // Called with mutex_ held.
    if (onLockOpened_)
        onLockOpened_();
    // After lockSecond times seconds the lock closes with lockTimeoutError, sent unsolicited,
    // unless it was closed or reopened meanwhile.
    scheduler_.post(options_.lockSecond * seconds, [this, generation] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lockGeneration_ == generation && lockOpen_)
            closeLockLocked(options_.lockTimeoutError, nullptr);
    });
}

void ReceiverModel::closeLockLocked(Byte error, std::vector<InputReport>* answers)
{
    lockOpen_ = false;
    lockSeconds_ = 0;
    // Bumping the generation cancels the pending timeout of the opening this closes.
    ++lockGeneration_;
    Bytes report = lockReport(family() == ReceiverFamily::Orrindel ? kOrrindelLockStatus : kLockStatus, false, error);
    // Within a request the status report joins the answers; from a timer or a test call it is
    // emitted.
    if (answers)
        answers->push_back(InputReport{std::move(report)});
    else
        emit(std::move(report));
}

std::vector<InputReport> ReceiverModel::announcements()
{
    std::vector<InputReport> out;
    // While faultedScans_ is above 0, each scan skips the first lostAnnouncements_ slots (all of
    // them when negative) and delays the others by announcementDelay_. Example: lost 1, three
    // slots and two copies give four reports, two each for the second and third slot.
    int lost = faultedScans_ > 0 ? lostAnnouncements_ : 0;
    const Millis delay = faultedScans_ > 0 ? announcementDelay_ : Millis(0);
    if (faultedScans_ > 0)
        --faultedScans_;
    for (auto& [index, device] : slots_) {
        if (lost != 0) {
            if (lost > 0)
                --lost;
            continue;
        }
        for (unsigned copy = 0; copy < announceCopies_; ++copy)
            out.push_back(InputReport{connectionReport(index, device), delay});
    }
    return out;
}

// The registers a paired device without a HID++ 2.0 model answers: firmware gets at 0xF1, battery
// gets at 0x0D and 0x07, and sets of 0xF0.
std::vector<InputReport> ReceiverModel::answerHpp10Device(unsigned index, Byte subId, Byte address, const Bytes& params)
{
    const Byte i = static_cast<Byte>(index);
    const bool isGet = subId == kGetShort || subId == kGetLong;
    const bool isSet = subId == kSetShort || subId == kSetLong;
    auto reply = [&](const Bytes& data) {
        return std::vector<InputReport>{InputReport{getReply(i, subId, address, data)}};
    };
    auto error = [&](Byte code) { return std::vector<InputReport>{InputReport{errorReply(i, subId, address, code)}}; };
    if (!isGet && !isSet)
        return error(Hpp10Error::InvalidSubId);  // a HID++ 2.0 request
    // The caller answered for empty slots already, so at() finds the slot.
    const Hpp10Registers& r = slots_.at(index).hidpp10;
    switch (address) {
        case 0xF1: {
            if (!isGet)
                return error(Hpp10Error::InvalidAddress);
            const Bytes data = firmwareAnswer(r.firmware, param(params, 0));
            return data.empty() ? error(Hpp10Error::InvalidValue) : reply(data);
        }
        case 0x0D:
        case 0x07: {
            const auto& value = address == 0x0D ? r.battery0D : r.battery07;
            // A battery register answers only when the test gave it a value.
            if (!isGet || !value)
                return error(Hpp10Error::InvalidAddress);
            return reply({(*value)[0], (*value)[1], (*value)[2]});
        }
        case 0xF0:
            if (!isSet)
                return error(Hpp10Error::InvalidAddress);
            // A set of 0xF0 is acked and changes nothing here; the "OTA" request is handled by the
            // caller.
            return {InputReport{shortReport(i, subId, address, {0, 0, 0})}};
        default:
            return error(Hpp10Error::InvalidAddress);
    }
}

// --- the wireless update mode ---

std::vector<InputReport> ReceiverModel::answerUpdateMode(unsigned index, Byte subId, Byte address, const Bytes& params)
{
    // Answers a slot linked in its update mode: firmware gets from the update model and update
    // packages at 0xE2.
    const Byte i = static_cast<Byte>(index);
    PairedDevice& device = slots_.at(index);
    const bool isGet = subId == kGetShort || subId == kGetLong;
    auto error = [&](Byte code) { return std::vector<InputReport>{InputReport{errorReply(i, subId, address, code)}}; };
    if (!isGet && subId != kSetShort && subId != kSetLong)
        return error(Hpp10Error::InvalidSubId);  // a HID++ 2.0 request
    // Firmware gets come from the update model, which holds the firmware of the update mode.
    if (isGet && address == 0xF1) {
        const Bytes data = firmwareAnswer(device.update->firmware(), param(params, 0));
        if (data.empty())
            return error(Hpp10Error::InvalidValue);
        return {InputReport{getReply(i, subId, address, data)}};
    }
    if (subId != kSetLong || address != kPackageRegister)
        return error(Hpp10Error::InvalidAddress);
    // Parameter 0 goes to take() as the package's first argument and the next kPackageData bytes
    // as its data; further bytes are ignored.
    if (params.size() < 1 + DeviceUpdate::kPackageData)
        return error(Hpp10Error::InvalidValue);

    const Bytes data(params.begin() + 1, params.begin() + 1 + DeviceUpdate::kPackageData);
    const DeviceUpdate::Reaction reaction = device.update->take(param(params, 0), data);
    std::vector<InputReport> answers;
    // The status reply is optional; a package may get none.
    if (reaction.status)
        answers.push_back(InputReport{getReply(i, subId, address, {*reaction.status})});
    if (reaction.link == DeviceUpdate::Reaction::Link::Stays)
        return answers;
    // Any link change bumps linkChanges_, so link changes scheduled earlier for this slot do
    // nothing.
    device.linked = false;
    ++linkChanges_[index];
    answers.push_back(InputReport{connectionReport(index, device)});
    // A drop without a reconnect time leaves the device unlinked until a test links it.
    if (reaction.link == DeviceUpdate::Reaction::Link::Drops) {
        if (reaction.reconnect)
            scheduleLink(index, *reaction.reconnect, [](PairedDevice&) {});
        return answers;
    }
    // A reset: back with the new firmware after a good image, else in update mode again.
    scheduleLink(index, device.update->options().backAfter, [](PairedDevice& d) {
        // A failed check skips the install only; scheduleLink still relinks the device, still in
        // its update mode.
        if (!d.update->passesCheck())
            return;
        d.update->install();
        d.inUpdateMode = false;
        const FirmwareRegisters updated = d.update->firmware();
        d.hidpp10.firmware = updated;
        if (const auto info = d.hidpp20 ? d.hidpp20->feature<FirmwareInfoFeature>() : nullptr) {
            auto entities = info->entities();
            for (auto& entity : entities) {
                if (entity.type == 0) {
                    // The HID++ 2.0 firmware entity of type 0 takes major.minor as one value: 3.5
                    // becomes 0x0305.
                    entity.version = static_cast<std::uint16_t>(updated.major << 8 | updated.minor);
                    entity.build = updated.build;
                }
            }
            info->setEntities(entities);
        }
    });
    return answers;
}

void ReceiverModel::scheduleLink(unsigned index, Millis delay, std::function<void(PairedDevice&)> change)
{
    // The counter is read now and compared when the delay ends, so any link change in between
    // cancels this one.
    const std::uint64_t expected = linkChanges_[index];
    scheduler_.post(delay, [this, index, expected, change = std::move(change)] {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(index);
        // The slot must still exist and still have an update model.
        if (it == slots_.end() || !it->second.update || linkChanges_[index] != expected)
            return;
        // Bumped first so that changes scheduled before this one also lapse.
        ++linkChanges_[index];
        change(it->second);
        it->second.linked = true;
        emit(connectionReport(index, it->second));
    });
}

// Runs in two timed stages: after dropAfter the device drops its link, after upAfter more it waits
// in update mode to be linked. Each stage lapses if the slot's link changed in between.
void ReceiverModel::requestUpdateModeLocked(unsigned index)
{
    PairedDevice& device = slots_.at(index);
    const DeviceUpdate::Options options = device.update->options();
    // A device whose options do not drop on request stays as it is.
    if (!options.dropsOnRequest)
        return;
    const std::uint64_t expected = ++linkChanges_[index];
    scheduler_.post(options.dropAfter, [this, index, expected, options] {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(index);
        if (it == slots_.end() || !it->second.update || linkChanges_[index] != expected)
            return;
        it->second.linked = false;
        emit(connectionReport(index, it->second));
        const std::uint64_t down = ++linkChanges_[index];
        scheduler_.post(options.upAfter, [this, index, down] {
            std::lock_guard<std::mutex> lock(mutex_);
            auto slot = slots_.find(index);
            if (slot == slots_.end() || !slot->second.update || linkChanges_[index] != down)
                return;
            slot->second.inUpdateMode = true;
            awaitingLink_.insert(index);
            // Links it at once if the update target already names it.
            linkUpdateModeLocked(nullptr);
        });
    });
}

// Links the waiting devices the update target names, into the answers during a request or as
// emitted reports otherwise. Entries that left update mode, got linked or lost their slot are
// dropped.
void ReceiverModel::linkUpdateModeLocked(std::vector<InputReport>* answers)
{
    for (auto it = awaitingLink_.begin(); it != awaitingLink_.end();) {
        const unsigned index = *it;
        auto slot = slots_.find(index);
        if (slot == slots_.end() || !slot->second.inUpdateMode || slot->second.linked) {
            it = awaitingLink_.erase(it);
            continue;
        }
        // With target 0x75 only one device is linked per "LT" write, as linkNext_ is cleared after
        // it.
        const bool any = updateTarget_ == kAnyUpdateDevice && linkNext_;
        // A device not named stays in the set for a later target.
        if (updateTarget_ != index && !any) {
            ++it;
            continue;
        }
        if (any)
            linkNext_ = false;
        slot->second.linked = true;
        ++linkChanges_[index];
        Bytes report = connectionReport(index, slot->second);
        if (answers)
            answers->push_back(InputReport{std::move(report)});
        else
            emit(std::move(report));
        it = awaitingLink_.erase(it);
    }
}

std::array<Byte, 3> ReceiverModel::updateRegister() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return updateRegister_;
}

std::size_t ReceiverModel::refusedPackages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refusedPackages_;
}

// --- slots ---

void ReceiverModel::attachLocked(unsigned index)
{
    // A slot without a HID++ 2.0 model has no sink to attach.
    auto& model = slots_.at(index).hidpp20;
    if (!model)
        return;
    std::weak_ptr<Outlet> outlet = outlet_;
    const Byte i = static_cast<Byte>(index);
    // The sink writes the slot's index into byte 1 and holds only a weak pointer, so a model that
    // outlives the receiver sends into nothing.
    model->setSink([outlet, i](InputReport in) {
        if (in.report.size() > 1)
            in.report[1] = i;
        if (auto o = outlet.lock())
            o->send(std::move(in));
    });
}

// Replaces whatever the slot held; an earlier model's sink is cleared after the lock is released
// and only when the model differs.
void ReceiverModel::pair(unsigned index, PairedDevice device)
{
    std::shared_ptr<HidppDevice> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& taken = slots_[index];
        if (taken.hidpp20 != device.hidpp20)
            old = taken.hidpp20;
        taken = std::move(device);
        // Cancels link changes scheduled for the device the slot held before.
        ++linkChanges_[index];
        // A device given in update mode and unlinked waits for an "LT" write to link it.
        if (taken.update && taken.inUpdateMode && !taken.linked)
            awaitingLink_.insert(index);
        attachLocked(index);
    }
    if (old)
        old->setSink(nullptr);
}

// Pairs only while the lock is open, then announces the device and closes the lock with error 0.
bool ReceiverModel::pairWhileOpen(unsigned index, PairedDevice device)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lockOpen_)
            return false;
    }
    pair(index, device);
    std::lock_guard<std::mutex> lock(mutex_);
    emit(connectionReport(index, slots_.at(index)));
    closeLockLocked(0, nullptr);
    return true;
}

// An empty slot is left as it is; a removed model's sink is cleared after the lock is released.
void ReceiverModel::removeSlot(unsigned index)
{
    std::shared_ptr<HidppDevice> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(index);
        if (it == slots_.end())
            return;
        old = it->second.hidpp20;
        slots_.erase(it);
    }
    if (old)
        old->setSink(nullptr);
}

bool ReceiverModel::isPaired(unsigned index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.count(index) != 0;
}

std::optional<PairedDevice> ReceiverModel::slot(unsigned index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(index);
    if (it == slots_.end())
        return std::nullopt;
    return it->second;
}

unsigned ReceiverModel::pairedCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned>(slots_.size());
}

// Emits a connection report even when the link state does not change.
void ReceiverModel::setLink(unsigned index, bool up)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(index);
    if (it == slots_.end())
        return;
    it->second.linked = up;
    emit(connectionReport(index, it->second));
}

// Pairs the device and announces it without a delay.
void ReceiverModel::replaceDevice(unsigned index, PairedDevice device)
{
    pair(index, std::move(device));
    announce(index);
}

void ReceiverModel::announce(unsigned index, Millis delay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(index);
    if (it != slots_.end())
        emit(connectionReport(index, it->second), delay);
}

void ReceiverModel::setHidpp10Registers(unsigned index, Hpp10Registers registers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(index);
    if (it != slots_.end())
        it->second.hidpp10 = registers;
}

// data[0] goes into the address byte and the other two into the first parameters.
void ReceiverModel::sendBattery(unsigned index, Byte subId, std::array<Byte, 3> data)
{
    emit(shortReport(static_cast<Byte>(index), subId, data[0], {data[1], data[2], 0}));
}

void ReceiverModel::sendPowerUp(unsigned index) { emit(shortReport(static_cast<Byte>(index), kPowerUp, 0, {0, 0, 0})); }

// The activity count wraps at 256: 250 plus 10 gives 4.
void ReceiverModel::bumpActivity(unsigned index, Byte by)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(index);
    if (it != slots_.end())
        it->second.activity = static_cast<Byte>(it->second.activity + by);
}

void ReceiverModel::send(Bytes report, Millis delay) { emit(std::move(report), delay); }

// Each copy goes out separately, in order, without a delay.
void ReceiverModel::burst(std::size_t count, const Bytes& report)
{
    for (std::size_t i = 0; i < count; ++i)
        emit(report);
}

// --- state ---

std::array<Byte, 3> ReceiverModel::flagsRegister() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flags_;
}

void ReceiverModel::setFlagsRegister(std::array<Byte, 3> value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    flags_ = value;
}

bool ReceiverModel::lockOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lockOpen_;
}

unsigned ReceiverModel::lockSeconds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lockSeconds_;
}

std::vector<RegisterAccess> ReceiverModel::accesses() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accesses_;
}

// A negative deviceIndex counts accesses to every device.
std::size_t ReceiverModel::accessCount(Byte subId, Byte address, int deviceIndex) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(accesses_.begin(), accesses_.end(), [&](const RegisterAccess& a) {
        return a.subId == subId && a.address == address && (deviceIndex < 0 || a.deviceIndex == deviceIndex);
    }));
}

void ReceiverModel::clearAccesses()
{
    std::lock_guard<std::mutex> lock(mutex_);
    accesses_.clear();
}

std::size_t ReceiverModel::bootloaderRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bootloaderRequests_;
}

// --- registers a host's receiver bus uses ---

std::array<Byte, 3> ReceiverModel::pendingRegister() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

void ReceiverModel::setPendingRegister(std::array<Byte, 3> value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = value;
}

void ReceiverModel::setConnectionStateSecond(Byte value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connectionSecond_ = value;
}

// Stores the flags and tells the host with a short-set notification to register 0x00.
void ReceiverModel::overwriteFlags(std::array<Byte, 3> value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    flags_ = value;
    emit(shortReport(kReceiverIndex, kSetShort, 0x00, {0, 0, 0}));
}

// The disconnection report goes out even when the slot was empty.
void ReceiverModel::unpairWithNotification(unsigned index)
{
    removeSlot(index);
    emit(shortReport(static_cast<Byte>(index), kDisconnection, 0x02, {0, 0, 0}));
}

void ReceiverModel::shapeAnnouncements(bool beforeAck, unsigned copies)
{
    std::lock_guard<std::mutex> lock(mutex_);
    announceBeforeAck_ = beforeAck;
    announceCopies_ = copies;
}

// --- faults ---

void ReceiverModel::addFault(RegisterFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
}

// Also ends any announcement faults still in effect.
void ReceiverModel::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    faultedScans_ = 0;
}

void ReceiverModel::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

// count slots lose their announcement in each of the next `scans` scans (a negative count loses
// all), and the rest come `delay` late.
void ReceiverModel::faultAnnouncements(int count, Millis delay, int scans)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lostAnnouncements_ = count;
    announcementDelay_ = delay;
    faultedScans_ = scans;
}

void ReceiverModel::setFirmware(FirmwareRegisters firmware)
{
    std::lock_guard<std::mutex> lock(mutex_);
    firmware_ = firmware;
}

FirmwareRegisters ReceiverModel::firmware() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return firmware_;
}

// Called with mutex_ held, once for each accepted bootloader request.
void ReceiverModel::setOnBootloaderRequest(std::function<void()> onRequest)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onBootloader_ = std::move(onRequest);
}

void ReceiverModel::setOnLockOpened(std::function<void()> onOpened)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onLockOpened_ = std::move(onOpened);
}

}  // namespace sim
