#pragma once
// Simulated gestures feature 0x6501: a paged descriptor of 16-bit fields, the
// enable and divert bitmaps, specification and parameter stores, and event
// records of diverted gestures.
//
//     auto gestures = sim::GesturesFeature::addTo(model);
//     gestures->setDescriptor({0x1302, 0x4101, 0x0000, 0x1303, sim::GesturesFeature::End});
//     gestures->setSpec(0, {0x08});
//     ... drive the feature class ...
//     EXPECT_TRUE(gestures->diverted(0));
//     EXPECT_EQ(gestures->received(0), (std::vector<Bytes>{{0, 0}, {0, 1}}));  // descriptor requests
//     gestures->notify({0x12, 0x05, 0x80});                                    // one event record
//
// Descriptor (function 0, parameter: the number of fields the host has read,
// big-endian). The fields are served as given, markers included: a request
// for index N is answered from the N-th field that is no marker (continuation
// markers in front of it skipped), at most eight fields, zeros after the
// list's end. Switches change single replies (by requested index) or the end.
//
// Bitmaps (functions 1 to 4): a read slice [B, N, mask...] is answered with N
// bytes, bitmap byte B + j masked with mask j; a write slice [B, N, (mask,
// value)...] sets the masked bits and is echoed.
// Stores (functions 5 to 7): [index, 0xFF] is answered with the stored value;
// an index without one gets "invalid argument". Function 8 [index, value...,
// ..., 0xFF] writes parameters, each as long as the value stored before, and
// is echoed.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "sim/models/HidppDevice.h"

namespace sim {

class GesturesFeature : public FeatureHandler {
public:
    static constexpr std::uint16_t Id = 0x6501;
    static constexpr std::uint16_t Continuation = 0x0000;
    static constexpr std::uint16_t End = 0x0100;

    GesturesFeature();
    // Makes the feature, adds it to the device and keeps the device for notify().
    static std::shared_ptr<GesturesFeature> addTo(const std::shared_ptr<HidppDevice>& device);

    Answer call(HidppDevice& device, const Request& request) override;

    // --- descriptor ---
    void setDescriptor(std::vector<std::uint16_t> fields);
    // The reply to the request for `index` comes in a short report: its first
    // field whole and the second field's first byte only.
    void cutReplyAt(unsigned index);
    // The reply to the request for `index` holds zeros only.
    void emptyReplyAt(unsigned index);
    // Past the list the device serves ever more fields that describe nothing
    // (0x05xx), and never an end marker.
    void setEndless(bool endless);

    // --- bitmaps (bit position p: byte p >> 3, bit p & 7) ---
    bool enabled(unsigned position) const;
    bool diverted(unsigned position) const;
    void setEnabled(unsigned position, bool on);
    void setDiverted(unsigned position, bool on);

    // --- stores ---
    void setSpec(unsigned index, Bytes value);
    void setParamDefault(unsigned index, Bytes value);
    void setParam(unsigned index, Bytes value);
    Bytes paramValue(unsigned index) const;

    // --- what the device received ---
    // The parameters of each request for `function`, in order.
    std::vector<Bytes> received(unsigned function) const;
    void clearReceived();

    // --- events ---
    // Sends event 0 with `records` (padded to a long report); false without a device.
    bool notify(const Bytes& records);

private:
    using Bitmap = std::vector<Byte>;
    Bytes descriptorPage(unsigned index) const;
    static Answer readSlice(const Bitmap& bitmap, const Request& request);
    static Answer writeSlice(Bitmap& bitmap, const Request& request);
    static bool bit(const Bitmap& bitmap, unsigned position);
    static void setBit(Bitmap& bitmap, unsigned position, bool on);
    static Answer readStore(const std::map<unsigned, Bytes>& store, const Request& request);
    Answer writeParams(const Request& request);

    mutable std::mutex mutex_;
    std::vector<std::uint16_t> fields_;
    std::set<unsigned> cutAt_;
    std::set<unsigned> emptyAt_;
    bool endless_ = false;
    Bitmap enabled_;
    Bitmap diverted_;
    std::map<unsigned, Bytes> specs_;
    std::map<unsigned, Bytes> paramDefaults_;
    std::map<unsigned, Bytes> params_;
    std::map<unsigned, std::vector<Bytes>> received_;
    std::weak_ptr<HidppDevice> device_;
};

}  // namespace sim
