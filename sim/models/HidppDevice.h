#pragma once
// A transport-free model of a HID++ 2.0 device: it takes one output report and
// answers with input reports (replies, error replies, notifications). The
// transport (an adapter) decides when the answers arrive; the model only says
// how much later than usual each one should come.
//
// A device is a table of feature handlers. The root (0x0000) sits at index 0
// and the feature set (0x0001) at index 1; every other feature is a small
// handler class added with `addFeature`:
//
//     class MyFeature : public sim::FeatureHandler {
//     public:
//         MyFeature() : FeatureHandler(0x1234) {}
//         sim::Answer call(sim::HidppDevice& device, const sim::Request& rq) override {
//             if (rq.function == 0) return sim::Answer::reply({value_});
//             return sim::Answer::error(sim::Hpp20Error::InvalidFunctionId);
//         }
//     };
//     auto feature = std::make_shared<MyFeature>();
//     device.addFeature(feature);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/models/ReportModel.h"

namespace sim {

// HID++ report IDs and their lengths.
constexpr Byte ShortReport = 0x10;        // 7 bytes
constexpr Byte LongReport = 0x11;         // 20 bytes
constexpr Byte VeryLongReport = 0x12;     // 64 bytes
std::size_t reportLength(Byte reportId);  // 0 for an unknown ID

// HID++ 2.0 error codes (byte 5 of an error reply whose byte 2 is 0xFF).
namespace Hpp20Error {
constexpr Byte NoError = 0, Unknown = 1, InvalidArgument = 2, OutOfRange = 3, HardwareError = 4,
               InvalidFeatureIndex = 6, InvalidFunctionId = 7, Busy = 8, Unsupported = 9;
}
// HID++ 1.0 error codes (byte 5 of an error reply whose byte 2 is 0x8F).
namespace Hpp10Error {
constexpr Byte InvalidSubId = 1, InvalidAddress = 2, InvalidValue = 3, ConnectFail = 4, TooManyDevices = 5,
               AlreadyExists = 6, Busy = 7, UnknownDevice = 8, ResourceError = 9, RequestUnavailable = 10,
               InvalidParamValue = 11, WrongPinCode = 12;
}

// One HID++ 2.0 request as the model received it.
struct Request {
    Byte reportId = 0;
    Byte deviceIndex = 0;
    Byte featureIndex = 0;
    unsigned function = 0;  // high nibble of byte 3
    unsigned swid = 0;      // low nibble of byte 3
    Bytes params;           // byte 4 onwards
};

// What a feature handler answers to one request.
struct Answer {
    enum class Kind { Reply, Error, None };
    Kind kind = Kind::None;
    Bytes payload;  // Reply: bytes 4 onwards (padded to the report length)
    Byte code = 0;  // Error: the HID++ 2.0 error code

    static Answer reply(Bytes payload = {});
    static Answer error(Byte code);
    static Answer none();
};

class HidppDevice;

// The base of every simulated feature.
class FeatureHandler {
public:
    explicit FeatureHandler(std::uint16_t id, Byte version = 0, Byte flags = 0);
    virtual ~FeatureHandler() = default;

    std::uint16_t id() const { return id_; }
    Byte version() const { return version_; }
    // Bit 7 obsolete, bit 6 hidden, bit 5 engineering (as the root reports them).
    Byte flags() const { return flags_; }
    // Position in the device's feature table (set when the handler is added).
    Byte index() const { return index_; }

    // Answers one function of this feature. Runs with the device's lock held;
    // it may call the device (notify, sendInput) from here.
    virtual Answer call(HidppDevice& device, const Request& request) = 0;
    // The device was reset (power cycle, lost settings).
    virtual void onReset() {}

protected:
    // Helpers for decoding requests and building answers.
    static Byte hi(std::uint16_t v) { return static_cast<Byte>(v >> 8); }
    static Byte lo(std::uint16_t v) { return static_cast<Byte>(v & 0xFF); }
    // Parameter byte `i` of the request, 0 past its end.
    static Byte param(const Request& rq, std::size_t i) { return i < rq.params.size() ? rq.params[i] : 0; }
    // The big-endian 16-bit value at `at`, 0 unless both bytes are there.
    static unsigned be16(const Bytes& b, std::size_t at)
    {
        return (at + 1 < b.size()) ? (unsigned(b[at]) << 8 | b[at + 1]) : 0;
    }

private:
    friend class HidppDevice;
    std::uint16_t id_;
    Byte version_;
    Byte flags_;
    Byte index_ = 0;
};

// A fault applied to the next request(s) that match it.
struct Fault {
    enum class Kind {
        Drop,         // no answer
        Delay,        // the answer comes `delay` later
        Duplicate,    // the answer comes twice
        Truncate,     // the answer is cut to `length` bytes
        Hpp20Error,   // HID++ 2.0 error reply with `code`
        Hpp10Error,   // HID++ 1.0 error reply with `code`
        ForeignSwid,  // the answer carries software ID `code` instead of the request's
        Before,       // `report` is sent before the answer
        After,        // `report` is sent after the answer
        Replace,      // `report` is sent instead of the answer
        Call,         // `action` runs first (it may change the device: go silent, add faults,
                      // unplug it); then the request is answered as the device now stands
        Hold,         // the answer is held back and sent just before the answer to the
                      // `later`-th following request that the fault's feature and function match
    };
    Kind kind = Kind::Drop;
    Millis delay{0};
    std::size_t length = 0;
    Byte code = 0;
    Bytes report;
    std::function<void(const Request&)> action;  // Call: runs with the device's lock held
    int featureId = -1;                          // only requests to this feature (-1: any)
    int function = -1;                           // only this function (-1: any)
    int skip = 0;                                // let this many matching requests pass first
    int times = 1;                               // matching requests it applies to (-1: all)
    int later = 1;                               // Hold: the following matching request that releases it

    static Fault drop();
    static Fault delayBy(Millis delay);
    static Fault duplicate();
    static Fault truncate(std::size_t length);
    static Fault hpp20Error(Byte code);
    static Fault hpp10Error(Byte code);
    static Fault foreignSwid(unsigned swid);
    static Fault before(Bytes report);
    static Fault after(Bytes report);
    static Fault replace(Bytes report);
    static Fault call(std::function<void(const Request&)> action);
    static Fault heldUntil(int later);

    Fault& on(int featureId, int function = -1);
    Fault& skipping(int n);
    Fault& count(int n);
    Fault& always();
};

// The model of one HID++ 2.0 device.
class HidppDevice : public ReportModel {
public:
    HidppDevice();
    virtual ~HidppDevice();
    HidppDevice(const HidppDevice&) = delete;
    HidppDevice& operator=(const HidppDevice&) = delete;

    // --- feature table ---
    // Adds a handler at the next free index (or at `index`, replacing what is
    // there) and returns its index.
    Byte addFeature(std::shared_ptr<FeatureHandler> handler);
    Byte addFeatureAt(Byte index, std::shared_ptr<FeatureHandler> handler);
    void removeFeature(std::uint16_t id);
    std::shared_ptr<FeatureHandler> feature(std::uint16_t id) const;
    template <class H>
    std::shared_ptr<H> feature() const
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        for (const auto& h : table_)
            if (auto typed = std::dynamic_pointer_cast<H>(h))
                return typed;
        return nullptr;
    }
    Byte indexOf(std::uint16_t id) const;  // 0 when absent
    // The highest index in use (what the feature set reports as its count).
    unsigned featureCount() const;
    std::shared_ptr<FeatureHandler> featureAt(Byte index) const;

    // --- transport side ---
    // Takes one output report and returns the input reports it causes.
    std::vector<InputReport> handleOutputReport(const Bytes& report) override;
    // Where unsolicited input reports go (set by the transport adapter).
    void setSink(std::function<void(InputReport)> sink) override;

    // --- unsolicited input ---
    // A HID++ 2.0 notification of a feature (software ID 0).
    void notify(std::uint16_t featureId, unsigned event, const Bytes& payload, Millis delay = Millis(0));
    // Any input report (another program's reply, a HID++ 1.0 notification ...).
    void sendInput(Bytes report, Millis delay = Millis(0));

    // --- behaviour ---
    void setSilent(bool silent);  // answers nothing at all
    bool silent() const;
    // The device resets (it took a request to restart or to switch modes):
    // it answers nothing until it is back (apart from the fault knob above).
    void setResetting(bool resetting);
    void setHidpp10Only(bool hidpp10Only);  // answers every request with HID++ 1.0 error 1
    void setProtocol(Byte major, Byte minor);
    Byte protocolMajor() const;
    Byte protocolMinor() const;
    void addFault(Fault fault);
    void clearFaults();
    // Power cycle: every handler forgets its volatile state.
    void reset();

    // --- what the model received ---
    std::vector<Bytes> requests() const;
    std::size_t requestCount() const;
    // Requests to one feature (and function, unless -1).
    std::size_t requestCount(std::uint16_t featureId, int function = -1) const;
    // Requests written on the main thread (meaningful where the transport
    // hands each write to the model on the writer's thread, as the adapter
    // SimHardwareDevice does).
    std::size_t requestsFromMainThread() const;
    void clearRequests();

    // Builds a reply report for `request` with `payload` (long report, or very
    // long when the payload needs it).
    static Bytes makeReply(const Request& request, const Bytes& payload);
    static Bytes makeHpp20Error(const Request& request, Byte code);
    static Bytes makeHpp10Error(const Request& request, Byte code);
    static Bytes makeNotification(Byte featureIndex, unsigned event, const Bytes& payload);

protected:
    mutable std::recursive_mutex mutex_;

private:
    std::vector<InputReport> answer(const Request& request);
    const Fault* takeFault(const Request& request, Fault& taken);
    bool matches(const Fault& fault, const Request& request) const;
    // Answers held back by a Hold fault that `request` releases, oldest first.
    std::vector<InputReport> releaseHeld(const Request& request);

    std::vector<std::shared_ptr<FeatureHandler>> table_;  // index -> handler (null: free)
    std::function<void(InputReport)> sink_;
    std::vector<Fault> faults_;
    struct Held {
        Fault fault;  // its filter, and `later`: the matching requests still to come
        Bytes answer;
    };
    std::vector<Held> held_;
    std::vector<Bytes> requests_;
    std::size_t requestsFromMainThread_ = 0;
    bool silent_ = false;
    bool resetting_ = false;
    bool hidpp10Only_ = false;
    Byte protocolMajor_ = 4;
    Byte protocolMinor_ = 2;
};

}  // namespace sim
