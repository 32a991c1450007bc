#pragma once
// The base of every HID++ 2.0 feature object, the feature factory, and the
// helpers that every feature file uses.
//
// How a feature file looks (Feature0020ConfigChange.h/.cpp is the example to
// copy; as the device object uses that feature, its interface sits in core/,
// IFeature0020ConfigChange.h, where any other feature keeps it in its header):
//
//   Header, Feature1234Thing.h:
//     #include "Feature.h"
//     namespace devio {
//     class IFeature1234Thing {                  // the interface, clients hold this
//     public:
//         static constexpr int FeatureId = 0x1234;
//         class ThingReport {                     // events, if the feature has any
//         public:
//             virtual ~ThingReport() = default;
//             virtual void onThing(unsigned value) {}
//         };
//         virtual ~IFeature1234Thing() = default;
//         virtual bool GetThing(unsigned* value) = 0;
//     };
//     DEVIO_FEATURE_ANCHOR(1234)                  // link anchor: class + static object
//     class Feature1234Thing : public Feature, public IFeature1234Thing,
//                              public Producer<IFeature1234Thing::ThingReport> {
//     public:
//         DEVIO_FEATURE_CLASS(Feature1234Thing)   // constructor, create_feature, kTag
//         enum Fn : std::uint8_t { kGetThing = 0 };  // the feature's HID++ functions, by name
//         bool GetThing(unsigned* value) override;
//     };
//     }
//
//   Source, Feature1234Thing.cpp:
//     namespace devio {
//     DEVIO_FEATURE(1234, Feature1234Thing)       // anchor, constructor, create_feature, registration
//     bool Feature1234Thing::GetThing(unsigned* value) {
//         std::vector<Byte> rsp;
//         if (!query(kGetThing, {}, rsp, 2, UseCache)) {   // reply of at least 2 bytes
//             xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature1234Thing::GetThing failed");
//             return false;
//         }
//         if (value) *value = be16(rsp, 0);        // big-endian fields
//         ...
//     }
//     }
//
// Rules: every request names its function from the class's enum Fn (never a
// bare number); multi-byte parameters are big-endian (put16/put32); values that do
// not change while the firmware stays the same are read with UseCache; a reply
// shorter than what is read fails with error 2 (query/need do that); events
// are produced with the literal label "Class::EventInterface::handler".
//
// Configuration features (settings, the configuration claim, settings kept
// for a disconnected device) build on the shared steps of FeatureSettings.h.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ErrorCode.h"
#include "IFeature.h"
#include "Producer.h"
#include "Types.h"
#include "xlog.h"

namespace devio {

// The settings a feature keeps for a disconnected device (PendingChanges of
// FeatureSettings.h), as the feature base sees them.
class PendingStore {
public:
    virtual ~PendingStore() = default;
    // Drops every stored setting.
    virtual void clear() = 0;
};

class Feature : public IFeature,
                public Producer<IFeature::FeatureReport>,
                public std::enable_shared_from_this<Feature> {
public:
    using Creator = std::shared_ptr<Feature> (*)(Byte index, std::weak_ptr<IDevice> device);

    // The process-wide registry of feature classes by feature ID.
    class FeatureFactory {
    public:
        static FeatureFactory& instance();
        // Keeps the first creator registered for an ID; returns whether this one was kept.
        bool register_feature(int id, Creator creator);
        // The object made by the creator registered for `id`; empty when there is none.
        std::shared_ptr<Feature> create(int id, int index, std::weak_ptr<IDevice> device) const;
        std::vector<int> registered_ids() const;

    private:
        mutable std::mutex mutex_;
        std::map<int, Creator> creators_;
    };

    Feature(int id, Byte index, std::weak_ptr<IDevice> device);
    ~Feature() override;

    // The registered class's object, or a plain Feature for an unknown ID.
    static std::shared_ptr<Feature> create_feature(int id, Byte index, std::weak_ptr<IDevice> device);

    // IFeature
    int id() const override { return id_; }
    bool sendFeatureCommand(int fn, const std::vector<Byte>& params, std::vector<Byte>& response,
                            Cached cached) override;
    bool sendFeatureCommandWithMatch(int fn, const std::vector<Byte>& params, std::vector<Byte>& response,
                                     Cached cached, std::vector<unsigned> match) override;
    bool sendFeatureCommand(int fn, const std::vector<Byte>& params) override;
    bool configured() const override { return configured_; }
    bool pending() const override { return pending_; }
    std::shared_ptr<IDevice> device() const override { return device_.lock(); }
    bool obsolete() const override { return obsolete_; }
    bool sw_hidden() const override { return sw_hidden_; }
    bool eng_hidden() const override { return eng_hidden_; }
    unsigned feature_index() const override { return index_; }
    unsigned version() const override { return version_; }
    std::shared_ptr<IFeature> as_ifeature() override { return shared_from_this(); }

    // Replays the settings that waited for the device to connect (base: nothing to do).
    virtual bool process_pending_changes(bool configured_by_us);
    // A notification of this feature (event = high nibble of byte 3, data from byte 4).
    virtual void onFeatureReport(int event, const std::vector<Byte>& data);
    // A reply to another program's request to this feature.
    virtual void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data);

    // Called by the device's reply classifier: produce the FeatureReport event,
    // then call the virtual handler.
    void processFeatureReport(int event, const std::vector<Byte>& data);
    void processUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data);

    // Configuration bookkeeping (the device keeps the lists).
    bool set_configured();
    bool set_pending();
    void clear_configured() { configured_ = false; }
    // Replays the stored settings (holding the settings gate); on success the
    // feature is no longer pending.
    bool process_pending_changes_base(bool configured_by_us);
    // True while this thread (the only one that can, as it holds the gate)
    // replays the stored settings.
    bool processing() const { return processing_; }

    // The settings gate: one writer of this feature's settings at a time. A
    // setter that may store its value holds it from its request to its
    // record, the device holds it while it replays the stored settings and
    // takes the feature off its pending list, so that no stored value is
    // written after a newer one of the same setting. Recursive: a subscriber
    // called while the gate is held may call a setter of the feature.
    std::unique_lock<std::recursive_mutex> hold_settings() { return std::unique_lock<std::recursive_mutex>(gate_); }
    // The gate when it is free (or held by this thread); otherwise a lock
    // that owns nothing. For the device's input thread, which must not wait.
    std::unique_lock<std::recursive_mutex> try_hold_settings()
    {
        return std::unique_lock<std::recursive_mutex>(gate_, std::try_to_lock);
    }
    // Where the feature keeps its stored settings (set once, by the store).
    void keep_pending_in(PendingStore* store) { pending_store_ = store; }
    // Drops the stored settings; the feature is no longer pending (the device
    // takes it off its list). Called with the gate held.
    void drop_pending_changes();

    // True on the thread that delivers the device's input reports, where an
    // operation that waits for a reply must refuse (error 26) before it waits
    // for anything.
    bool on_input_thread() const;

    // Flags from the device's feature table, set by whoever loads the feature.
    void set_table_flags(bool obsolete, bool sw_hidden, bool eng_hidden, unsigned version);

    // --- helpers for feature files ---
    // sendFeatureCommand, then the payload must hold at least `min` bytes (else error 2).
    bool query(int fn, const std::vector<Byte>& params, std::vector<Byte>& payload, std::size_t min,
               Cached cached = NoCache);
    // Sends function `fn` and waits for its reply, whose bytes are not read.
    bool command(int fn, const std::vector<Byte>& params = {});
    // True when `payload` holds at least `min` bytes; else error 2 and false.
    static bool need(const std::vector<Byte>& payload, std::size_t min);
    // Big-endian reads; a byte beyond the end reads as 0.
    static unsigned byteAt(const std::vector<Byte>& b, std::size_t at) { return at < b.size() ? b[at] : 0u; }
    static unsigned be16(const std::vector<Byte>& b, std::size_t at) { return byteAt(b, at) << 8 | byteAt(b, at + 1); }
    static std::uint32_t be32(const std::vector<Byte>& b, std::size_t at)
    {
        return static_cast<std::uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
    }
    // Big-endian writes, appended to `out`.
    static void put16(std::vector<Byte>& out, unsigned v)
    {
        out.push_back(static_cast<Byte>(v >> 8));
        out.push_back(static_cast<Byte>(v));
    }
    static void put32(std::vector<Byte>& out, std::uint32_t v)
    {
        put16(out, v >> 16);
        put16(out, v & 0xFFFF);
    }

private:
    bool frame(int fn, const std::vector<Byte>& params, std::vector<Byte>& request, std::shared_ptr<IDevice>& dev);

    std::atomic<bool> obsolete_{false};
    std::atomic<bool> sw_hidden_{false};
    std::atomic<bool> eng_hidden_{false};
    std::atomic<unsigned> version_{0};
    const int id_;
    const unsigned index_;
    const std::weak_ptr<IDevice> device_;
    std::atomic<bool> configured_{false};
    std::atomic<bool> pending_{false};
    std::atomic<bool> processing_{false};
    std::recursive_mutex gate_;
    PendingStore* pending_store_ = nullptr;
};

// Traces "Devio: Feature<digits> included" the first time in the process,
// under the anchor constructor's full name.
void trace_feature_included(bool& done, const char* tag, const char* function, const char* digits);

}  // namespace devio

// The skeleton of every feature class. A feature file writes only what is
// its own; these generate the rest under the names every feature shares.
//
// In the header, inside namespace devio, before the class:
//     DEVIO_FEATURE_ANCHOR(1234)
// declares the link anchor IFeatureForceInclusion1234 and the file-local
// object ForceInclusion1234: every source file that includes the header
// constructs one during static initialisation, so the feature's object file
// (and with it the registration) is always linked.
//
// In the class, public:
//     DEVIO_FEATURE_CLASS(Feature1234Thing)
// declares the constructor (Byte index, weak_ptr<IDevice> device), the static
// create_feature and the trace tag kTag (the class name).
//
// In the source file, inside namespace devio:
//     DEVIO_FEATURE(1234, Feature1234Thing)
// defines the anchor's constructor (traces "Devio: Feature1234 included" the
// first time), the constructor (the Feature base with the interface's
// FeatureId; members start from their initialisers), create_feature
// (make_shared) and the registration under FeatureId, which runs after the
// anchors of the headers the file included. A feature whose constructor does
// more uses DEVIO_FEATURE_WITH_CONSTRUCTOR and defines the constructor
// itself; one whose anchor traces nothing uses DEVIO_FEATURE_QUIET.

#define DEVIO_FEATURE_ANCHOR(digits)       \
    class IFeatureForceInclusion##digits { \
    public:                                \
        IFeatureForceInclusion##digits();  \
    };                                     \
    static IFeatureForceInclusion##digits ForceInclusion##digits;

#define DEVIO_FEATURE_CLASS(classname)                    \
    static constexpr const char* kTag = #classname;       \
    classname(Byte index, std::weak_ptr<IDevice> device); \
    static std::shared_ptr<Feature> create_feature(Byte index, std::weak_ptr<IDevice> device);

// The anchor's constructor: traces the inclusion once in the process.
#define DEVIO_FEATURE_ANCHOR_IMPL(digits, classname)                           \
    IFeatureForceInclusion##digits::IFeatureForceInclusion##digits()           \
    {                                                                          \
        static bool done = false;                                              \
        trace_feature_included(done, classname, __PRETTY_FUNCTION__, #digits); \
    }

// An anchor's constructor that traces nothing.
#define DEVIO_FEATURE_QUIET_ANCHOR_IMPL(digits) \
    IFeatureForceInclusion##digits::IFeatureForceInclusion##digits() {}

// Registers the class's create_feature under its interface's FeatureId.
#define DEVIO_REGISTER_FEATURE(classname)                                                                       \
    namespace {                                                                                                 \
    const bool registered_##classname =                                                                         \
        Feature::FeatureFactory::instance().register_feature(classname::FeatureId, &classname::create_feature); \
    }

#define DEVIO_FEATURE_CREATE_IMPL(classname)                                                      \
    std::shared_ptr<Feature> classname::create_feature(Byte index, std::weak_ptr<IDevice> device) \
    {                                                                                             \
        return std::make_shared<classname>(index, std::move(device));                             \
    }

#define DEVIO_FEATURE_CONSTRUCTOR_IMPL(classname) \
    classname::classname(Byte index, std::weak_ptr<IDevice> device) : Feature(FeatureId, index, std::move(device)) {}

#define DEVIO_FEATURE_WITH_CONSTRUCTOR(digits, classname) \
    DEVIO_FEATURE_ANCHOR_IMPL(digits, #classname)         \
    DEVIO_REGISTER_FEATURE(classname)                     \
    DEVIO_FEATURE_CREATE_IMPL(classname)

#define DEVIO_FEATURE(digits, classname)              \
    DEVIO_FEATURE_WITH_CONSTRUCTOR(digits, classname) \
    DEVIO_FEATURE_CONSTRUCTOR_IMPL(classname)

#define DEVIO_FEATURE_QUIET(digits, classname) \
    DEVIO_FEATURE_QUIET_ANCHOR_IMPL(digits)    \
    DEVIO_REGISTER_FEATURE(classname)          \
    DEVIO_FEATURE_CREATE_IMPL(classname)       \
    DEVIO_FEATURE_CONSTRUCTOR_IMPL(classname)
