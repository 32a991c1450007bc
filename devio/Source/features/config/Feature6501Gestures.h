#pragma once
// 0x6501 Gestures 2: the gestures a touch device recognises, read from its
// paged descriptor; switching each one on or off, diverting it to software,
// reading its specifications and reading or writing its parameters, one at a
// time or collected in numbered groups; the diverted gestures' event records;
// and other programs' changes.
//
// The class is spread over three source files: Feature6501Gestures.cpp (the
// descriptor), Feature6501GesturesSettings.cpp (settings and groups) and
// Feature6501GesturesEvents.cpp (event records and other programs' changes).
//
// Threads: operations may come from any thread and run one at a time (one
// operation mutex; the input thread never takes it). Event decoding on the
// input thread reads the gestures, the enable, divert and width lists and the
// loaded field widths; those sit behind a second mutex that is held only to
// update or copy them, never across a request or while producing an event.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature6501Gestures {
public:
    static constexpr int FeatureId = 0x6501;

    // A gesture's ID, and an event record's type nibble.
    enum GestureId : unsigned {};
    enum EventType : unsigned {};

    // One specification field of a gesture.
    struct SpecInfo {
        std::uint32_t id = 0;
        std::uint32_t width = 0;  // bytes of its value, 0 to 15
        std::uint32_t index = 0;  // position in the feature's spec-width list
    };
    // One parameter field of a gesture.
    struct ParamInfo {
        std::uint32_t id = 0;
        std::uint32_t width = 0;
        std::uint32_t index = 0;  // position in the feature's param-width list
        bool isType3 = false;     // type nibble 3 rather than 2
    };
    // One task or action field of a gesture.
    struct TaskActionInfo {
        bool isType7 = false;  // task
        bool isType6 = false;  // action
        std::uint32_t value = 0;
    };
    struct GestureInfo {
        std::uint32_t idPrefix = 0;   // high part of the next ID, built by prefix fields
        std::uint32_t auxPrefix = 0;  // the second prefix register
        GestureId id{};
        bool canEnable = false;
        bool canDivert = false;
        bool flag2 = false;
        bool flag3 = false;
        bool flag4 = false;
        bool flag5 = false;
        std::vector<SpecInfo> specs;
        std::vector<ParamInfo> params;
        std::vector<TaskActionInfo> taskActions;
        std::uint32_t reportType = 0;   // how its event records decode (2 to 7)
        std::uint32_t enableIndex = 0;  // bit position in the enable bitmap
        std::uint32_t divertIndex = 0;  // bit position in the divert bitmap
        std::vector<Byte> fieldWidths;  // bit widths of its event fields
        bool widthsLoaded = false;
        std::uint32_t fingerFieldSpec = 0;  // value of its specification 3
    };

    class GestureReport {
    public:
        using Source = IFeature6501Gestures;
        virtual ~GestureReport() = default;
        virtual void OnGesture(unsigned /*gesture_index*/, GestureId, EventType) {}
        virtual void OnGestureTriggerXY(unsigned /*gesture_index*/, GestureId, EventType, int /*x*/, int /*y*/) {}
        virtual void OnGestureDxDy(unsigned /*gesture_index*/, GestureId, EventType, int /*fingers*/, int, int, int,
                                   int)
        {}
        virtual void OnGestureFingerStart(unsigned /*gesture_index*/, GestureId, EventType, int, int, int, int) {}
        virtual void OnGestureFingerProgress(unsigned /*gesture_index*/, GestureId, EventType, int /*fingers*/, int,
                                             int, int, int)
        {}
        virtual void OnGestureUnknown(unsigned /*gesture_index*/, GestureId, EventType, std::vector<Byte> /*record*/) {}
        // Another program (software ID `swid`) changed a gesture's state or a parameter.
        virtual void OnGestureEnabled(unsigned /*swid*/, unsigned /*gesture_index*/, bool /*enabled*/) {}
        virtual void OnGestureDiverted(unsigned /*swid*/, unsigned /*gesture_index*/, bool /*diverted*/) {}
        virtual void OnParamChange(unsigned /*swid*/, unsigned /*param_index*/, std::vector<Byte> /*value*/) {}
    };

    // Group 0 acts at once; another group number must come from GroupOpen.
    virtual bool GetRawDescriptor(unsigned int field_index, unsigned int* field) = 0;
    virtual bool GetGestureInfo(unsigned int gesture_index, GestureInfo* info) = 0;
    virtual bool IsEnabled(unsigned int gesture_index, bool* enabled, unsigned int group) = 0;
    virtual bool Enable(unsigned int gesture_index, bool enable, unsigned int group) = 0;
    virtual bool IsDiverted(unsigned int gesture_index, bool* diverted, unsigned int group) = 0;
    virtual bool Divert(unsigned int gesture_index, bool divert, unsigned int group) = 0;
    virtual bool GetSpec(unsigned int spec_index, std::vector<Byte>* value, unsigned int group) = 0;
    virtual bool ParamDefault(unsigned int param_index, std::vector<Byte>* value, unsigned int group) = 0;
    virtual bool GetParam(unsigned int param_index, std::vector<Byte>* value, unsigned int group) = 0;
    virtual bool SetParam(unsigned int param_index, std::vector<Byte> value, unsigned int group) = 0;
    virtual unsigned int GroupOpen() = 0;
    virtual bool GroupIsEnabled(unsigned int group, std::vector<int> gesture_indexes) = 0;
    virtual bool GroupIsDiverted(unsigned int group, std::vector<int> gesture_indexes) = 0;
    virtual bool GroupGetSpec(unsigned int group, std::vector<int> spec_indexes) = 0;
    virtual bool GroupParamDefault(unsigned int group, std::vector<int> param_indexes) = 0;
    virtual bool GroupGetParam(unsigned int group, std::vector<int> param_indexes) = 0;
    virtual bool GroupClose(unsigned int group) = 0;
    virtual ~IFeature6501Gestures() = default;
};

DEVIO_FEATURE_ANCHOR(6501)

class Feature6501Gestures : public Feature,
                            public IFeature6501Gestures,
                            public Producer<IFeature6501Gestures::GestureReport> {
public:
    // The state of one open group: read caches, and the values of its queued writes.
    struct Group {
        std::map<int, bool> enableValues;
        std::set<int> enableWrites;
        std::map<int, bool> divertValues;
        std::set<int> widthLoads;
        std::set<int> divertWrites;
        std::map<int, std::vector<Byte>> specValues;
        std::map<int, std::vector<Byte>> paramDefaults;
        std::map<int, std::vector<Byte>> paramValues;
        std::set<int> paramWrites;
    };

    // Descriptors longer than this are refused.
    static constexpr std::size_t kMaxDescriptorFields = 1000;

    DEVIO_FEATURE_CLASS(Feature6501Gestures)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetDescriptor = 0,
        kIsEnabled = 1,
        kEnable = 2,
        kIsDiverted = 3,
        kDivert = 4,
        kGetSpec = 5,
        kParamDefault = 6,
        kGetParam = 7,
        kSetParam = 8,
    };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;

    bool GetRawDescriptor(unsigned int field_index, unsigned int* field) override;
    bool GetGestureInfo(unsigned int gesture_index, GestureInfo* info) override;
    bool IsEnabled(unsigned int gesture_index, bool* enabled, unsigned int group) override;
    bool Enable(unsigned int gesture_index, bool enable, unsigned int group) override;
    bool IsDiverted(unsigned int gesture_index, bool* diverted, unsigned int group) override;
    bool Divert(unsigned int gesture_index, bool divert, unsigned int group) override;
    bool GetSpec(unsigned int spec_index, std::vector<Byte>* value, unsigned int group) override;
    bool ParamDefault(unsigned int param_index, std::vector<Byte>* value, unsigned int group) override;
    bool GetParam(unsigned int param_index, std::vector<Byte>* value, unsigned int group) override;
    bool SetParam(unsigned int param_index, std::vector<Byte> value, unsigned int group) override;
    unsigned int GroupOpen() override;
    bool GroupIsEnabled(unsigned int group, std::vector<int> gesture_indexes) override;
    bool GroupIsDiverted(unsigned int group, std::vector<int> gesture_indexes) override;
    bool GroupGetSpec(unsigned int group, std::vector<int> spec_indexes) override;
    bool GroupParamDefault(unsigned int group, std::vector<int> param_indexes) override;
    bool GroupGetParam(unsigned int group, std::vector<int> param_indexes) override;
    bool GroupClose(unsigned int group) override;

    // The settings sent at once (they claim the configuration).
    bool EnableNow(unsigned int gesture_index, bool enable);
    bool DivertNow(unsigned int gesture_index, bool divert);
    bool SetParamNow(unsigned int param_index, std::vector<Byte> value);
    // Loads the diverted-index width and the gesture's field widths (group 0),
    // or queues that for the group's close.
    bool GetDivertFieldWidths(unsigned int gesture_index, unsigned int group);

    // Reads the descriptor until the gesture is known or the list ends.
    bool read_descriptor(unsigned int gesture_index);
    // Appends the source's specs, params and task/action fields to the
    // destination's, in order; empties the three lists.
    static void copy_modifiers(GestureInfo& destination, const GestureInfo& source);
    static void clear_modifiers(GestureInfo& info);

    // Decodes one event record's data and produces its callback.
    void SendReport(EventType type, std::vector<Byte> record);
    // Reads one field of `width` bits (0: a variable-length value) from the
    // record at `bit_position`, most significant bit first, and advances the
    // position. Bits past the record's end read as 0; a value wider than 32
    // bits keeps its low 32 bits.
    static unsigned int decode_field(const std::vector<Byte>& record, unsigned int& bit_position, unsigned int width,
                                     bool is_signed);
    // Width i of a gesture's event fields: 0 when it has none, its last one past the end.
    static unsigned int width_of_field(const GestureInfo* info, int i);
    // The report type of a gesture ID (7 for IDs the table does not hold).
    static std::uint32_t report_type_of(std::uint32_t id);

private:
    using OpLock = std::unique_lock<std::recursive_mutex>;
    // Takes the operation mutex; on the device's input thread, or on a thread
    // that is producing this object's events, it fails with error 26 instead
    // (the answer a request from the input thread gets), so that a subscriber
    // called from there never waits for an operation that waits for the input
    // thread.
    bool enter(OpLock& lock);
    // Marks the thread as producing this object's events.
    class Producing {
    public:
        explicit Producing(const Feature6501Gestures* feature) : previous_(current_) { current_ = feature; }
        ~Producing() { current_ = previous_; }
        Producing(const Producing&) = delete;
        Producing& operator=(const Producing&) = delete;

    private:
        friend class Feature6501Gestures;
        const Feature6501Gestures* previous_;
        static thread_local const Feature6501Gestures* current_;
    };

    // Descriptor parsing (operation thread, under the operation mutex).
    void apply_field(Byte first, Byte second);
    void save_gesture();
    void process_group_field(unsigned int operation);

    // Helpers of the settings.
    enum class Bitmap { Enable, Divert };
    bool read_bitmap(Bitmap which, unsigned int gesture_index, bool* value, unsigned int group);
    bool now_bitmap(Bitmap which, unsigned int gesture_index, bool value);
    enum class Store { Spec, ParamDefault, Param };
    bool read_value(Store which, unsigned int index, std::vector<Byte>* value, unsigned int group);
    bool check_gesture(unsigned int gesture_index, Bitmap which, GestureInfo& gesture);
    Group* open_group(unsigned int group);
    template <class Each>
    bool group_walk(unsigned int group, const std::vector<int>& indexes, Each each);

    std::recursive_mutex opMutex_;
    mutable std::mutex stateMutex_;

    // Members marked "shared" are read by event decoding on the input thread:
    // the operation thread, their only writer, changes them under stateMutex_
    // as well; the others belong to the operation thread alone.
    std::uint32_t groupCounter_ = 0;
    std::map<int, Group> groups_;
    std::vector<std::uint16_t> rawFields_;
    std::optional<GestureInfo> building_;
    std::vector<GestureInfo> modifierStack_{GestureInfo{}};
    std::vector<GestureInfo> gestures_;  // shared
    bool complete_ = false;
    std::vector<unsigned> specWidths_;       // shared
    std::vector<unsigned> paramWidths_;      // shared
    std::vector<unsigned> enableList_;       // shared
    std::vector<unsigned> divertList_;       // shared
    std::uint32_t divertedIndexWidth_ = 0;   // shared
    bool divertedIndexWidthLoaded_ = false;  // shared
};

}  // namespace devio
