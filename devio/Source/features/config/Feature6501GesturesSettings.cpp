// 0x6501 Gestures 2: enabling, diverting, specifications and parameters, at
// once or within a numbered group whose writes GroupClose sends.
//
// Functions 1 to 4 carry a bitmap slice [byte offset, count, (mask, values)...];
// this class always sends count 1. Functions 5 to 7 send [index, 0xFF],
// function 8 [index, value..., 0xFF].
#include <algorithm>

#include "Feature6501Gestures.h"

namespace devio {

namespace {
// An int for the trace's %d arguments.
int count(std::size_t n) { return static_cast<int>(n); }

// Position 10 gives {1, 1, 0x04}: byte offset 1, count 1, and a mask holding only bit 2.
std::vector<Byte> slice(std::uint32_t position)
{
    return {static_cast<Byte>(position >> 3), 0x01, static_cast<Byte>(1u << (position & 7))};
}

// The value cut or padded with zeros to `width` bytes.
std::vector<Byte> sized(std::vector<Byte> value, std::size_t width)
{
    // {5} sized to 2 becomes {5, 0}, and {1, 2, 3} sized to 1 becomes {1}.
    value.resize(width, 0);
    return value;
}
}  // namespace

#define GTRACE(level, ...) xTrace2a(kTag, (level), __PRETTY_FUNCTION__, __VA_ARGS__)

// Group 0 is never stored, so it fails here like a closed or unknown number. The returned pointer
// stays valid across later inserts into the map, until GroupClose erases the entry.
Feature6501Gestures::Group* Feature6501Gestures::open_group(unsigned int group)
{
    auto it = group == 0 ? groups_.end() : groups_.find(static_cast<int>(group));
    if (it == groups_.end()) {
        setError(ErrGroupNotOpen);
        return nullptr;
    }
    return &it->second;
}

// Reads the descriptor up to the gesture; a gesture the device does not have
// fails with error 57, one without the capability with error 58.
bool Feature6501Gestures::check_gesture(unsigned int gesture_index, Bitmap which, GestureInfo& gesture)
{
    if (!read_descriptor(gesture_index))
        return false;
    if (gesture_index >= gestures_.size()) {
        setError(ErrUnknownItem);
        return false;
    }
    const GestureInfo& g = gestures_[gesture_index];
    if (!(which == Bitmap::Enable ? g.canEnable : g.canDivert)) {
        setError(ErrNotCapable);
        return false;
    }
    gesture = g;
    return true;
}

// Order: descriptor check, group lookup, then for divert the width load (made now for group 0,
// queued for the close otherwise), then the group's cached or queued value, and only then a device
// read. With group 0 every call goes to the device.
bool Feature6501Gestures::read_bitmap(Bitmap which, unsigned int gesture_index, bool* value, unsigned int group)
{
    const bool enable = which == Bitmap::Enable;
    GestureInfo g;
    if (!check_gesture(gesture_index, which, g))
        return false;
    Group* open = nullptr;
    if (group != 0 && !(open = open_group(group)))
        return false;
    if (!enable && !GetDivertFieldWidths(gesture_index, group))
        return false;
    const int key = static_cast<int>(gesture_index);
    // enableValues and divertValues also hold values queued by Enable and Divert, so a read inside
    // a group returns the queued value rather than the device's.
    if (open) {
        const auto& values = enable ? open->enableValues : open->divertValues;
        auto it = values.find(key);
        if (it != values.end()) {
            if (value)
                *value = it->second;
            if (enable)
                GTRACE(2, "Feature6501Gestures::IsEnabled(gesture_index=%d, enabled_value=%d) cached", gesture_index,
                       it->second);
            else
                GTRACE(2, "Feature6501Gestures::IsDiverted(gesture_index=%d, diverted_value=%d) cached", gesture_index,
                       it->second);
            return true;
        }
    }
    const std::uint32_t position = enable ? g.enableIndex : g.divertIndex;
    std::vector<Byte> reply;
    if (!settings::get(*this, enable ? kIsEnabled : kIsDiverted, slice(position), reply, 1, NoCache))
        return false;
    // For position 10, the reply's first byte is shifted right by 2 to get the state.
    const bool state = (reply[0] >> (position & 7)) & 1;
    if (value)
        *value = state;
    if (open)
        (enable ? open->enableValues : open->divertValues)[key] = state;
    if (enable)
        GTRACE(2, "Feature6501Gestures::IsEnabled(gesture_index=%d, enabled_value=%d)", gesture_index, state);
    else
        GTRACE(2, "Feature6501Gestures::IsDiverted(gesture_index=%d, diverted_value=%d)", gesture_index, state);
    return true;
}

bool Feature6501Gestures::IsEnabled(unsigned int gesture_index, bool* enabled, unsigned int group)
{
    // The operation mutex is recursive, so the Group functions and GroupClose can call these
    // public operations while already holding it.
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::IsEnabled(%d)", gesture_index);
    return read_bitmap(Bitmap::Enable, gesture_index, enabled, group);
}

bool Feature6501Gestures::IsDiverted(unsigned int gesture_index, bool* diverted, unsigned int group)
{
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::IsDiverted(%d)", gesture_index);
    return read_bitmap(Bitmap::Divert, gesture_index, diverted, group);
}

// Group 0 sends at once through EnableNow. Any other group only records the value and queues the
// write, so the gesture is checked against the descriptor only at the close.
bool Feature6501Gestures::Enable(unsigned int gesture_index, bool enable, unsigned int group)
{
    OpLock op;
    if (!enter(op))
        return false;
    if (group == 0)
        return EnableNow(gesture_index, enable);
    Group* open = open_group(group);
    if (!open)
        return false;
    open->enableValues[static_cast<int>(gesture_index)] = enable;
    // A set, so enabling the same gesture twice in a group sends one write, carrying the last
    // value.
    open->enableWrites.insert(static_cast<int>(gesture_index));
    return true;
}

bool Feature6501Gestures::Divert(unsigned int gesture_index, bool divert, unsigned int group)
{
    OpLock op;
    if (!enter(op))
        return false;
    if (group == 0)
        return DivertNow(gesture_index, divert);
    Group* open = open_group(group);
    if (!open)
        return false;
    // Queues the width load; GroupClose runs the width loads before the diverts.
    GetDivertFieldWidths(gesture_index, group);
    open->divertValues[static_cast<int>(gesture_index)] = divert;
    open->divertWrites.insert(static_cast<int>(gesture_index));
    return true;
}

// The write of EnableNow and DivertNow: descriptor check, claim, (for the
// divert bitmap) the field widths, then the slice.
bool Feature6501Gestures::now_bitmap(Bitmap which, unsigned int gesture_index, bool value)
{
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    const bool enable = which == Bitmap::Enable;
    GestureInfo g;
    if (!check_gesture(gesture_index, which, g))
        return false;
    if (!settings::claim(*this, site))
        return false;
    if (!enable && !GetDivertFieldWidths(gesture_index, 0))
        return false;
    const std::uint32_t position = enable ? g.enableIndex : g.divertIndex;
    std::vector<Byte> params = slice(position);
    // Position 10 gives {1, 1, 0x04, 0x04} to switch on and {1, 1, 0x04, 0x00} to switch off; the
    // mask limits the write to that one bit.
    params.push_back(static_cast<Byte>((value ? 1u : 0u) << (position & 7)));
    return settings::send(*this, site, enable ? kEnable : kDivert, params);
}

bool Feature6501Gestures::EnableNow(unsigned int gesture_index, bool enable)
{
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::Enable(%d)", gesture_index);
    if (!now_bitmap(Bitmap::Enable, gesture_index, enable))
        return false;
    GTRACE(2, "Feature6501Gestures::Enable(gesture_index=%d, int enable=%d)", gesture_index, enable);
    return true;
}

bool Feature6501Gestures::DivertNow(unsigned int gesture_index, bool divert)
{
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::Divert(%d)", gesture_index);
    if (!now_bitmap(Bitmap::Divert, gesture_index, divert))
        return false;
    GTRACE(2, "Feature6501Gestures::Divert(gesture_index=%d, int divert=%d)", gesture_index, divert);
    return true;
}

// The index must lie within the spec-width or param-width list taken from the descriptor. The
// request is [index, 0xFF]. Specifications and defaults may be answered from the cache; the
// current parameter value is always read from the device.
bool Feature6501Gestures::read_value(Store which, unsigned int index, std::vector<Byte>* value, unsigned int group)
{
    const std::vector<unsigned>& widths = which == Store::Spec ? specWidths_ : paramWidths_;
    if (index >= widths.size()) {
        setError(ErrNotCapable);
        return false;
    }
    Group* open = nullptr;
    if (group != 0 && !(open = open_group(group)))
        return false;
    auto store = [&](Group& g) -> std::map<int, std::vector<Byte>>& {
        return which == Store::Spec ? g.specValues : which == Store::ParamDefault ? g.paramDefaults : g.paramValues;
    };
    const int key = static_cast<int>(index);
    if (open) {
        auto& values = store(*open);
        auto it = values.find(key);
        if (it != values.end()) {
            if (value)
                *value = it->second;
            const int bytes = count(it->second.size());
            if (which == Store::Spec)
                GTRACE(2, "Feature6501Gestures::GetSpec(spec_index=%d, returned %d bytes) cached", index, bytes);
            else if (which == Store::ParamDefault)
                GTRACE(2, "Feature6501Gestures::ParamDefault(param_index=%d, returned %d bytes) cached", index, bytes);
            else
                GTRACE(2, "Feature6501Gestures::GetParam(param_index=%d, returned %d bytes) cached", index, bytes);
            return true;
        }
    }
    const Fn fn = which == Store::Spec ? kGetSpec : which == Store::ParamDefault ? kParamDefault : kGetParam;
    std::vector<Byte> reply;
    if (!sendFeatureCommand(fn, {static_cast<Byte>(index), 0xFF}, reply, which == Store::Param ? NoCache : UseCache))
        return false;
    // With width 2, a 16-byte reply keeps its first 2 bytes, and a 1-byte reply gains a zero byte.
    reply = sized(std::move(reply), widths[index]);
    if (value)
        *value = reply;
    const int bytes = count(reply.size());
    if (open)
        store(*open)[key] = std::move(reply);
    if (which == Store::Spec)
        GTRACE(2, "Feature6501Gestures::GetSpec(spec_index=%d, returned %d bytes)", index, bytes);
    else if (which == Store::ParamDefault)
        GTRACE(2, "Feature6501Gestures::ParamDefault(param_index=%d, returned %d bytes)", index, bytes);
    return true;
}

bool Feature6501Gestures::GetSpec(unsigned int spec_index, std::vector<Byte>* value, unsigned int group)
{
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::GetSpec(%d)", spec_index);
    return read_value(Store::Spec, spec_index, value, group);
}

bool Feature6501Gestures::ParamDefault(unsigned int param_index, std::vector<Byte>* value, unsigned int group)
{
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::ParamDefault(%d)", param_index);
    return read_value(Store::ParamDefault, param_index, value, group);
}

bool Feature6501Gestures::GetParam(unsigned int param_index, std::vector<Byte>* value, unsigned int group)
{
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::GetParam(%d)", param_index);
    return read_value(Store::Param, param_index, value, group);
}

// Inside a group the value is stored unchecked; its width is checked only when the close sends it
// through SetParamNow. A GetParam in the same group returns the stored value.
bool Feature6501Gestures::SetParam(unsigned int param_index, std::vector<Byte> value, unsigned int group)
{
    OpLock op;
    if (!enter(op))
        return false;
    if (group == 0)
        return SetParamNow(param_index, std::move(value));
    Group* open = open_group(group);
    if (!open)
        return false;
    open->paramValues[static_cast<int>(param_index)] = std::move(value);
    open->paramWrites.insert(static_cast<int>(param_index));
    return true;
}

bool Feature6501Gestures::SetParamNow(unsigned int param_index, std::vector<Byte> value)
{
    OpLock op;
    if (!enter(op))
        return false;
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    GTRACE(2, "Feature6501Gestures::SetParam(%d)", param_index);
    if (param_index >= paramWidths_.size()) {
        setError(ErrNotCapable);
        return false;
    }
    // Unlike reads, which cut or pad, a write must match the width exactly: width 2 takes exactly
    // 2 bytes.
    if (value.size() != paramWidths_[param_index]) {
        setError(ErrWidthMismatch);
        return false;
    }
    if (!settings::claim(*this, site))
        return false;
    std::vector<Byte> params;
    params.reserve(value.size() + 2);
    // Index 3 with value {a, b} is sent as {3, a, b, 0xFF}.
    params.push_back(static_cast<Byte>(param_index));
    params.insert(params.end(), value.begin(), value.end());
    params.push_back(0xFF);
    return settings::send(*this, site, kSetParam, params);
}

// Numbering starts at 1, so the 0 returned when enter fails never names an open group.
unsigned int Feature6501Gestures::GroupOpen()
{
    OpLock op;
    if (!enter(op))
        return 0;
    ++groupCounter_;
    groups_[static_cast<int>(groupCounter_)] = Group{};
    return groupCounter_;
}

template <class Each>
bool Feature6501Gestures::group_walk(unsigned int group, const std::vector<int>& indexes, Each each)
{
    OpLock op;
    if (!enter(op))
        return false;
    if (!open_group(group))
        return false;
    // The operation mutex is held across the whole walk. std::all_of stops at the first failing
    // index, leaving the earlier results cached in the group. A negative index becomes a large
    // unsigned value and fails that index's checks.
    return std::all_of(indexes.begin(), indexes.end(), [&](int index) { return each(static_cast<unsigned>(index)); });
}

bool Feature6501Gestures::GroupIsEnabled(unsigned int group, std::vector<int> gesture_indexes)
{
    // Passing nullptr only fills the group's cache, so a later IsEnabled with the same group
    // answers without a device read.
    return group_walk(group, gesture_indexes, [&](unsigned i) { return IsEnabled(i, nullptr, group); });
}

bool Feature6501Gestures::GroupIsDiverted(unsigned int group, std::vector<int> gesture_indexes)
{
    return group_walk(group, gesture_indexes, [&](unsigned i) { return IsDiverted(i, nullptr, group); });
}

bool Feature6501Gestures::GroupGetSpec(unsigned int group, std::vector<int> spec_indexes)
{
    return group_walk(group, spec_indexes, [&](unsigned i) { return GetSpec(i, nullptr, group); });
}

bool Feature6501Gestures::GroupParamDefault(unsigned int group, std::vector<int> param_indexes)
{
    return group_walk(group, param_indexes, [&](unsigned i) { return ParamDefault(i, nullptr, group); });
}

bool Feature6501Gestures::GroupGetParam(unsigned int group, std::vector<int> param_indexes)
{
    return group_walk(group, param_indexes, [&](unsigned i) { return GetParam(i, nullptr, group); });
}

// Sends the group's queued writes: enables, width loads, diverts, then
// parameters, each set in ascending index order and emptied once all its
// entries went through. The first failure ends the close with that set whole
// and the group still open, so that a second close sends it again.
bool Feature6501Gestures::GroupClose(unsigned int group)
{
    OpLock op;
    if (!enter(op))
        return false;
    Group* g = open_group(group);
    if (!g)
        return false;
    for (int i : g->enableWrites)
        if (!EnableNow(static_cast<unsigned>(i), g->enableValues[i]))
            return false;
    g->enableWrites.clear();
    // Width loads run before diverts, so the diverted gestures' records can be decoded once they
    // arrive.
    for (int i : g->widthLoads)
        if (!GetDivertFieldWidths(static_cast<unsigned>(i), 0))
            return false;
    g->widthLoads.clear();
    for (int i : g->divertWrites)
        if (!DivertNow(static_cast<unsigned>(i), g->divertValues[i]))
            return false;
    g->divertWrites.clear();
    for (int i : g->paramWrites)
        if (!SetParamNow(static_cast<unsigned>(i), g->paramValues[i]))
            return false;
    g->paramWrites.clear();
    // Erasing the entry invalidates any pointer open_group returned for this group.
    groups_.erase(static_cast<int>(group));
    return true;
}

// Specification 1 holds the diverted-index width, which is shared by all gestures and loaded once.
// Specification 2 holds this gesture's event-field widths, and specification 3 a two-byte value
// read most significant byte first. The device reads happen outside the state mutex; their results
// are stored under it, so SendReport sees either the old set or the new one.
bool Feature6501Gestures::GetDivertFieldWidths(unsigned int gesture_index, unsigned int group)
{
    OpLock op;
    if (!enter(op))
        return false;
    if (group != 0) {
        Group* open = open_group(group);
        if (!open)
            return false;
        open->widthLoads.insert(static_cast<int>(gesture_index));
        return true;
    }
    // A gesture queued by a group's Divert was never checked against the descriptor.
    if (!read_descriptor(gesture_index))
        return false;
    if (gesture_index >= gestures_.size()) {
        setError(ErrUnknownItem);
        return false;
    }
    const std::vector<SpecInfo> specs = gestures_[gesture_index].specs;

    // Marked loaded only once read: a failed read is tried again next time.
    if (!divertedIndexWidthLoaded_) {
        std::uint32_t width = 0;
        // With no specification 1, the width stays 0, so diverted indexes are read as
        // variable-length values.
        auto first = std::find_if(specs.begin(), specs.end(), [](const SpecInfo& s) { return s.id == 1; });
        if (first != specs.end()) {
            std::vector<Byte> value;
            if (!GetSpec(first->index, &value, 0))
                return false;
            // Only the first byte counts; an empty reply is padded and gives width 0.
            width = sized(std::move(value), 1)[0];
        }
        std::lock_guard<std::mutex> state(stateMutex_);
        divertedIndexWidth_ = width;
        divertedIndexWidthLoaded_ = true;
    }

    if (gestures_[gesture_index].widthsLoaded)
        return true;
    std::uint32_t fingerFieldSpec = gestures_[gesture_index].fingerFieldSpec;
    std::vector<Byte> fieldWidths = gestures_[gesture_index].fieldWidths;
    // If several specification-2 fields are present, the last one's widths are kept.
    for (const SpecInfo& s : specs) {
        if (s.id != 2 && s.id != 3)
            continue;
        std::vector<Byte> value;
        if (!GetSpec(s.index, &value, 0))
            return false;
        if (s.id == 3) {
            // {0x00, 0x01} gives 1. A reply shorter than 2 bytes leaves the earlier value in
            // place.
            if (value.size() >= 2)
                fingerFieldSpec = static_cast<std::uint32_t>(value[0] << 8 | value[1]);
        } else {
            fieldWidths = std::move(value);
        }
    }
    std::lock_guard<std::mutex> state(stateMutex_);
    GestureInfo& g = gestures_[gesture_index];
    g.fingerFieldSpec = fingerFieldSpec;
    g.fieldWidths = std::move(fieldWidths);
    g.widthsLoaded = true;
    return true;
}

}  // namespace devio
