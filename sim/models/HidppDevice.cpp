/*
 * Models a HID++ 2.0 device answering output reports from a table of feature handlers.
 * handleOutputReport records each report, decodes its header, releases answers held back by
 * earlier Hold faults, then lets answer() apply at most one queued fault (two when a Call fault
 * runs) before or instead of asking the handler at the request's index. Faults are searched in
 * insertion order and consumed by takeFault according to their skip and times counters. All state
 * sits behind one recursive mutex, so handlers and Call actions may call back into the device
 * while a request is being answered. Unsolicited reports go to the sink set by the transport.
 */
#include "sim/models/HidppDevice.h"

#include <algorithm>
#include <array>

#include "platform/CoreFoundation/CFRunLoop.h"

namespace sim {

// frame() pads to this length; 0 leaves a report as just header and payload.
std::size_t reportLength(Byte reportId)
{
    switch (reportId) {
        case ShortReport:
            return 7;
        case LongReport:
            return 20;
        case VeryLongReport:
            return 64;
        default:
            return 0;
    }
}

Answer Answer::reply(Bytes payload)
{
    Answer a;
    a.kind = Kind::Reply;
    a.payload = std::move(payload);
    return a;
}

Answer Answer::error(Byte code)
{
    Answer a;
    a.kind = Kind::Error;
    a.code = code;
    return a;
}

// A None answer makes answer() send nothing at all.
Answer Answer::none() { return Answer{}; }

FeatureHandler::FeatureHandler(std::uint16_t id, Byte version, Byte flags) : id_(id), version_(version), flags_(flags)
{}

// --- faults ---

namespace {
Fault fault(Fault::Kind kind)
{
    // Other fields keep their defaults: any feature, any function, no skip, applied once.
    Fault f;
    f.kind = kind;
    return f;
}
}  // namespace

Fault Fault::drop() { return fault(Kind::Drop); }
Fault Fault::duplicate() { return fault(Kind::Duplicate); }

Fault Fault::delayBy(Millis delay)
{
    Fault f = fault(Kind::Delay);
    f.delay = delay;
    return f;
}

Fault Fault::truncate(std::size_t length)
{
    Fault f = fault(Kind::Truncate);
    f.length = length;
    return f;
}

Fault Fault::hpp20Error(Byte code)
{
    Fault f = fault(Kind::Hpp20Error);
    f.code = code;
    return f;
}

Fault Fault::hpp10Error(Byte code)
{
    Fault f = fault(Kind::Hpp10Error);
    f.code = code;
    return f;
}

Fault Fault::foreignSwid(unsigned swid)
{
    Fault f = fault(Kind::ForeignSwid);
    // Only the low nibble is kept, since the software ID shares byte 3 with the function.
    f.code = static_cast<Byte>(swid & 0x0F);
    return f;
}

Fault Fault::before(Bytes report)
{
    Fault f = fault(Kind::Before);
    f.report = std::move(report);
    return f;
}

Fault Fault::after(Bytes report)
{
    Fault f = fault(Kind::After);
    f.report = std::move(report);
    return f;
}

Fault Fault::replace(Bytes report)
{
    Fault f = fault(Kind::Replace);
    f.report = std::move(report);
    return f;
}

Fault Fault::call(std::function<void(const Request&)> action)
{
    Fault f = fault(Kind::Call);
    f.action = std::move(action);
    return f;
}

Fault Fault::heldUntil(int laterRequest)
{
    Fault f = fault(Kind::Hold);
    f.later = laterRequest;
    return f;
}

// The modifiers return *this so they chain, e.g. Fault::drop().on(0x0020, 1).count(2).
Fault& Fault::on(int id, int fn)
{
    featureId = id;
    function = fn;
    return *this;
}

Fault& Fault::skipping(int n)
{
    skip = n;
    return *this;
}

Fault& Fault::count(int n)
{
    times = n;
    return *this;
}

Fault& Fault::always()
{
    // times of -1 never reaches 0 in takeFault, so the fault is never removed.
    times = -1;
    return *this;
}

// --- the built-in table entries: root and feature set ---

namespace {

class RootHandler : public FeatureHandler {
public:
    RootHandler() : FeatureHandler(0x0000) {}
    Answer call(HidppDevice& device, const Request& rq) override
    {
        switch (rq.function) {
            case 0: {  // feature ID -> index, flags, version
                // Parameters 0 and 1 hold the feature ID big-endian. indexOf also returns 0 for an
                // absent ID, so only ID 0 (the root itself) may yield index 0.
                const std::uint16_t id = static_cast<std::uint16_t>(param(rq, 0) << 8 | param(rq, 1));
                const Byte index = device.indexOf(id);
                if (index == 0 && id != 0)
                    return Answer::reply({0, 0, 0});
                const auto handler = device.featureAt(index);
                return Answer::reply({index, handler->flags(), handler->version()});
            }
            case 1:  // protocol version, with the ping byte echoed
                // Parameter 2 is echoed back as the third byte.
                return Answer::reply({device.protocolMajor(), device.protocolMinor(), param(rq, 2)});
            default:
                return Answer::error(Hpp20Error::InvalidFunctionId);
        }
    }
};

class FeatureSetHandler : public FeatureHandler {
public:
    FeatureSetHandler() : FeatureHandler(0x0001) {}
    Answer call(HidppDevice& device, const Request& rq) override
    {
        switch (rq.function) {
            case 0:
                // featureCount is the highest index, so the root is not counted.
                return Answer::reply({static_cast<Byte>(device.featureCount())});
            case 1: {
                const Byte index = param(rq, 0);
                const auto handler = device.featureAt(index);
                // Empty slots and indexes past the table both give OutOfRange.
                if (!handler)
                    return Answer::error(Hpp20Error::OutOfRange);
                return Answer::reply({static_cast<Byte>(handler->id() >> 8), static_cast<Byte>(handler->id() & 0xFF),
                                      handler->flags(), handler->version()});
            }
            default:
                return Answer::error(Hpp20Error::InvalidFunctionId);
        }
    }
};

}  // namespace

// --- the device ---

HidppDevice::HidppDevice()
{
    // These fixed slots come first; addFeature starts searching at 1, so a freed index 0 is never
    // refilled by it.
    addFeatureAt(0, std::make_shared<RootHandler>());
    addFeatureAt(1, std::make_shared<FeatureSetHandler>());
}

HidppDevice::~HidppDevice() = default;

Byte HidppDevice::addFeature(std::shared_ptr<FeatureHandler> handler)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Takes the first empty slot or the end, e.g. [root, set, A, null, B] gives 3.
    std::size_t index = 1;
    while (index < table_.size() && table_[index])
        ++index;
    return addFeatureAt(static_cast<Byte>(index), std::move(handler));
}

Byte HidppDevice::addFeatureAt(Byte index, std::shared_ptr<FeatureHandler> handler)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Growing fills the gap with null slots; the handler learns its index before it is stored.
    if (table_.size() <= index)
        table_.resize(index + 1u);
    handler->index_ = index;
    table_[index] = std::move(handler);
    return index;
}

void HidppDevice::removeFeature(std::uint16_t id)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Removes every handler with that ID, then trims trailing empty slots so featureCount shrinks;
    // interior holes stay for addFeature to reuse.
    for (auto& h : table_)
        if (h && h->id() == id)
            h.reset();
    while (!table_.empty() && !table_.back())
        table_.pop_back();
}

std::shared_ptr<FeatureHandler> HidppDevice::feature(std::uint16_t id) const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (const auto& h : table_)
        if (h && h->id() == id)
            return h;
    return nullptr;
}

Byte HidppDevice::indexOf(std::uint16_t id) const
{
    auto h = feature(id);
    // 0 doubles as the root's index, so callers must tell an absent feature apart by its ID.
    return h ? h->index() : 0;
}

unsigned HidppDevice::featureCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // e.g. five slots give a count of 4.
    return table_.empty() ? 0 : static_cast<unsigned>(table_.size() - 1);
}

std::shared_ptr<FeatureHandler> HidppDevice::featureAt(Byte index) const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return index < table_.size() ? table_[index] : nullptr;
}

void HidppDevice::setSink(std::function<void(InputReport)> sink)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    sink_ = std::move(sink);
}

void HidppDevice::sendInput(Bytes report, Millis delay)
{
    std::function<void(InputReport)> sink;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        // The sink is copied under the lock and called after this guard is released, so setSink
        // can replace it meanwhile; from inside a handler the outer lock of handleOutputReport is
        // still held. Without a sink the report is dropped.
        sink = sink_;
    }
    if (sink)
        sink(InputReport{std::move(report), delay});
}

void HidppDevice::notify(std::uint16_t featureId, unsigned event, const Bytes& payload, Millis delay)
{
    sendInput(makeNotification(indexOf(featureId), event, payload), delay);
}

void HidppDevice::setSilent(bool silent)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    silent_ = silent;
}

void HidppDevice::setResetting(bool resetting)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    resetting_ = resetting;
}

bool HidppDevice::silent() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return silent_;
}

void HidppDevice::setHidpp10Only(bool hidpp10Only)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    hidpp10Only_ = hidpp10Only;
}

void HidppDevice::setProtocol(Byte major, Byte minor)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    protocolMajor_ = major;
    protocolMinor_ = minor;
}

Byte HidppDevice::protocolMajor() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return protocolMajor_;
}

Byte HidppDevice::protocolMinor() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return protocolMinor_;
}

void HidppDevice::addFault(Fault fault)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    faults_.push_back(std::move(fault));
}

void HidppDevice::clearFaults()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    faults_.clear();
    // Held answers are discarded too and will never be sent.
    held_.clear();
}

void HidppDevice::reset()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Only handler state is reset; faults, recorded requests and the silent, resetting and HID++
    // 1.0 flags stay.
    for (auto& h : table_)
        if (h)
            h->onReset();
}

std::vector<Bytes> HidppDevice::requests() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return requests_;
}

std::size_t HidppDevice::requestsFromMainThread() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return requestsFromMainThread_;
}

std::size_t HidppDevice::requestCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return requests_.size();
}

std::size_t HidppDevice::requestCount(std::uint16_t featureId, int function) const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Requests are matched by the feature's current index and the high nibble of byte 3; reports
    // of four bytes or fewer are skipped.
    const auto h = feature(featureId);
    if (!h)
        return 0;
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Bytes& r) {
        return r.size() > 3 && r[2] == h->index() && (function < 0 || (r[3] >> 4) == function);
    }));
}

void HidppDevice::clearRequests()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    requests_.clear();
    // The main-thread count is cleared with the list it counts.
    requestsFromMainThread_ = 0;
}

// --- framing ---

namespace {
// Four header bytes, the payload, zeros up to the report's length.
Bytes frame(std::array<Byte, 4> header, const Bytes& payload)
{
    // At least header plus payload, zero-padded to the report length, e.g. a long report with 3
    // payload bytes is 20 bytes long.
    Bytes out(std::max(header.size() + payload.size(), reportLength(header[0])), 0);
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}
}  // namespace

Bytes HidppDevice::makeReply(const Request& rq, const Bytes& payload)
{
    // A long report has 16 payload bytes after the header, so 17 bytes switch to a 64-byte very
    // long report.
    const Byte id = payload.size() <= 16 ? LongReport : VeryLongReport;
    return frame({id, rq.deviceIndex, rq.featureIndex, static_cast<Byte>(rq.function << 4 | rq.swid)}, payload);
}

Bytes HidppDevice::makeHpp20Error(const Request& rq, Byte code)
{
    // Byte 2 is 0xFF, byte 3 the request's feature index, byte 4 function and software ID, byte 5
    // the code.
    return frame({LongReport, rq.deviceIndex, 0xFF, rq.featureIndex},
                 {static_cast<Byte>(rq.function << 4 | rq.swid), code});
}

Bytes HidppDevice::makeHpp10Error(const Request& rq, Byte code)
{
    // A fixed 7-byte short report with 0x8F in byte 2, laid out like the HID++ 2.0 error.
    return {ShortReport, rq.deviceIndex, 0x8F, rq.featureIndex, static_cast<Byte>(rq.function << 4 | rq.swid), code, 0};
}

Bytes HidppDevice::makeNotification(Byte featureIndex, unsigned event, const Bytes& payload)
{
    // Device index 0xFF and software ID 0; only the event's low nibble fits.
    return frame({LongReport, 0xFF, featureIndex, static_cast<Byte>((event & 0x0F) << 4)}, payload);
}

// --- requests ---

bool HidppDevice::matches(const Fault& f, const Request& rq) const
{
    // The filter compares the ID of whatever handler sits at the request's index now; an empty
    // index never matches a feature filter.
    if (f.featureId >= 0) {
        const auto handler = featureAt(rq.featureIndex);
        if (!handler || handler->id() != f.featureId)
            return false;
    }
    return f.function < 0 || static_cast<unsigned>(f.function) == rq.function;
}

std::vector<InputReport> HidppDevice::releaseHeld(const Request& rq)
{
    std::vector<InputReport> out;
    for (auto it = held_.begin(); it != held_.end();) {
        // Only matching requests count down; with later 2, the second matching request releases
        // it. The request that created the hold is not counted, since its answer is held only
        // after this runs.
        if (matches(it->fault, rq) && --it->fault.later <= 0) {
            out.push_back(InputReport{std::move(it->answer), Millis(0)});
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

const Fault* HidppDevice::takeFault(const Request& rq, Fault& taken)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // A fault whose count reached 0 is never taken.
        if (it->times == 0)
            continue;
        if (!matches(*it, rq))
            continue;
        // Skips are used up only by matching requests.
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        // The fault is copied before a possible erase, and the returned pointer refers to the
        // caller's copy.
        taken = *it;
        // With count(2), the first match leaves 1 and the second removes the fault.
        if (it->times > 0 && --it->times == 0)
            faults_.erase(it);
        return &taken;
    }
    return nullptr;
}

std::vector<InputReport> HidppDevice::handleOutputReport(const Bytes& report)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Every report is recorded, including short ones and those ignored while silent or resetting.
    requests_.push_back(report);
    if (platform::IsMainThread())
        ++requestsFromMainThread_;
    // An ignored report neither releases held answers nor uses up faults.
    if (report.size() < 4 || silent_ || resetting_)
        return {};

    Request rq;
    rq.reportId = report[0];
    rq.deviceIndex = report[1];
    rq.featureIndex = report[2];
    rq.function = report[3] >> 4;
    rq.swid = report[3] & 0x0F;
    rq.params.assign(report.begin() + 4, report.end());
    // An answer held back comes just before this request's own.
    auto out = releaseHeld(rq);
    auto own = answer(rq);
    out.insert(out.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return out;
}

std::vector<InputReport> HidppDevice::answer(const Request& rq)
{
    Fault fault;
    const Fault* f = takeFault(rq, fault);
    // After the action, a second lookup may take a fault the action added or the next matching one
    // in the list.
    if (f && f->kind == Fault::Kind::Call) {
        if (f->action)
            f->action(rq);
        // The request meets the device as the action left it.
        if (silent_)
            return {};
        f = takeFault(rq, fault);
    }
    // Drop and Replace skip the handler, so its state does not change.
    if (f && f->kind == Fault::Kind::Drop)
        return {};
    if (f && f->kind == Fault::Kind::Replace)
        return {InputReport{f->report, Millis(0)}};

    Bytes reply;
    // Injected errors also skip the handler; in HID++ 1.0 mode every request without an error
    // fault gets error InvalidSubId.
    if (f && f->kind == Fault::Kind::Hpp20Error) {
        reply = makeHpp20Error(rq, f->code);
    } else if (f && f->kind == Fault::Kind::Hpp10Error) {
        reply = makeHpp10Error(rq, f->code);
    } else if (hidpp10Only_) {
        reply = makeHpp10Error(rq, Hpp10Error::InvalidSubId);
    } else {
        const auto handler = featureAt(rq.featureIndex);
        if (!handler) {
            reply = makeHpp20Error(rq, Hpp20Error::InvalidFeatureIndex);
        } else {
            const Answer a = handler->call(*this, rq);
            // The handler ran but asked for no answer.
            if (a.kind == Answer::Kind::None)
                return {};
            reply = a.kind == Answer::Kind::Error ? makeHpp20Error(rq, a.code) : makeReply(rq, a.payload);
        }
    }

    // The finished reply is stored and later sent with no delay, ahead of the releasing request's
    // own answer.
    if (f && f->kind == Fault::Kind::Hold) {
        held_.push_back(Held{*f, std::move(reply)});
        return {};
    }

    std::vector<InputReport> out;
    InputReport main{reply, Millis(0)};
    if (f) {
        switch (f->kind) {
            case Fault::Kind::Delay:
                main.delay = f->delay;
                break;
            case Fault::Kind::Truncate:
                // Truncation never lengthens a report.
                main.report.resize(std::min(main.report.size(), f->length));
                break;
            case Fault::Kind::ForeignSwid: {
                // The swid byte is byte 3 of a reply and byte 4 of an error reply.
                const std::size_t at = (reply.size() > 2 && (reply[2] == 0xFF || reply[2] == 0x8F)) ? 4 : 3;
                if (main.report.size() > at)
                    main.report[at] = static_cast<Byte>((main.report[at] & 0xF0) | f->code);
                break;
            }
            case Fault::Kind::Before:
                // The extra report goes ahead of the answer.
                out.push_back(InputReport{f->report, Millis(0)});
                break;
            default:
                break;
        }
    }
    out.push_back(main);
    // Both copies carry the same delay.
    if (f && f->kind == Fault::Kind::Duplicate)
        out.push_back(main);
    if (f && f->kind == Fault::Kind::After)
        out.push_back(InputReport{f->report, Millis(0)});
    return out;
}

}  // namespace sim
