// 0x6501 Gestures 2: the object, its operation lock, and the descriptor (the
// paged list of 16-bit fields that describes the gestures).
#include "Feature6501Gestures.h"

namespace devio {

namespace {

// Converts a size to int for the %d trace formats.
int count(std::size_t n) { return static_cast<int>(n); }
}  // namespace

#define GTRACE(level, ...) xTrace2a(kTag, (level), __PRETTY_FUNCTION__, __VA_ARGS__)

DEVIO_FEATURE(6501, Feature6501Gestures)

thread_local const Feature6501Gestures* Feature6501Gestures::Producing::current_ = nullptr;

// Refuses, with ErrWriteOnReaderThread, a call made on the input thread or while
// Producing::current_ on this thread is this object. Otherwise it moves a lock on opMutex_ into
// the caller's OpLock, held until that lock leaves scope.
bool Feature6501Gestures::enter(OpLock& lock)
{
    if (Producing::current_ == this || on_input_thread()) {
        setError(ErrWriteOnReaderThread);
        return false;
    }
    lock = OpLock(opMutex_);
    return true;
}

bool Feature6501Gestures::GetRawDescriptor(unsigned int field_index, unsigned int* field)
{
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::GetRawDescriptor(%d)", field_index);
    // Fields already read come from rawFields_. Otherwise each round asks read_descriptor for one
    // gesture beyond those built, until the index is covered, the descriptor is complete (then
    // ErrUnknownItem), or a read fails.
    for (;;) {
        if (field_index < rawFields_.size()) {
            if (field)
                *field = rawFields_[field_index];
            return true;
        }
        if (complete_) {
            setError(ErrUnknownItem);
            return false;
        }
        if (!read_descriptor(static_cast<unsigned>(gestures_.size())))
            return false;
    }
}

bool Feature6501Gestures::GetGestureInfo(unsigned int gesture_index, GestureInfo* info)
{
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::GetGestureInfo(%d)", gesture_index);
    // Reads pages until the gesture exists or the descriptor is complete. A complete descriptor
    // with too few gestures still returns true, so the bounds check below is needed.
    if (!read_descriptor(gesture_index))
        return false;
    if (gesture_index >= gestures_.size()) {
        setError(ErrUnknownItem);
        return false;
    }
    if (info)
        *info = gestures_[gesture_index];
    return true;
}

bool Feature6501Gestures::read_descriptor(unsigned int gesture_index)
{
    OpLock op;
    if (!enter(op))
        return false;
    GTRACE(2, "Feature6501Gestures::read_descriptor(gi=%d)", gesture_index);
    // A complete descriptor is not read again, and nothing is sent.
    if (complete_) {
        GTRACE(2, "Descriptor is already complete with %d gestures from %d fields", count(gestures_.size()),
               count(rawFields_.size()));
        return true;
    }
    GTRACE(2, "Already read %d gestures from %d descriptor fields", count(gestures_.size()), count(rawFields_.size()));
    for (;;) {
        // Checked only between pages, so a page is always consumed whole and the next request
        // resumes at the first unread field.
        if (gestures_.size() > gesture_index) {
            GTRACE(2, "descriptor incomplete with %d gestures and %d fields but we have gesture index %d",
                   count(gestures_.size()), count(rawFields_.size()), gesture_index);
            return true;
        }
        // Caps reading when a device never sends the end marker.
        if (rawFields_.size() >= kMaxDescriptorFields) {
            GTRACE(1, "Device is returning too many descriptor fields, more than %d", count(kMaxDescriptorFields));
            setError(ErrEchoMismatch);
            return false;
        }
        GTRACE(2, "Requesting gesture index %d", count(rawFields_.size()));
        std::vector<Byte> params, reply;
        // The parameter is the index of the first field wanted: after 8 fields have been read, the
        // next request asks from field 8.
        put16(params, static_cast<unsigned>(rawFields_.size()));
        if (!sendFeatureCommand(kGetDescriptor, params, reply, UseCache))
            return false;
        // An empty reply, or one starting with the continuation marker, carries no fields and
        // counts as too short.
        if (reply.empty() || reply[0] == 0x00) {
            GTRACE(1, "Device returned no data for a descriptor request");
            setError(CommandResponseTooShort);
            return false;
        }
        // Each page holds up to eight two-byte fields. building_ is recreated here because
        // finishing a gesture or a group field resets it.
        for (std::size_t offset = 0; offset < 16; offset += 2) {
            if (!building_)
                building_.emplace();
            if (offset >= reply.size()) {
                GTRACE(2, "end of report, descriptor has %d fields so far, continuing...", count(rawFields_.size()));
                break;
            }
            const Byte first = reply[offset];
            // 0x01 ends the whole list: the descriptor becomes complete, the modifier stack is
            // emptied and the rest of the page is ignored.
            if (first == 0x01) {
                complete_ = true;
                modifierStack_.clear();
                GTRACE(2, "end of list, complete descriptor has %d gestures and %d fields", count(gestures_.size()),
                       count(rawFields_.size()));
                return true;
            }
            // 0x00 ends this page only; the next request continues the list.
            if (first == 0x00) {
                GTRACE(2, "continuation ID, descriptor has %d fields so far, continuing...", count(rawFields_.size()));
                break;
            }
            // Only the two marker bytes may stand alone at the end of a page.
            if (offset + 1 >= reply.size()) {
                GTRACE(1, "incomplete field starts with 0x%02x, only 0x00 or 0x01 allowed to be incomplete", first);
                setError(ErrEchoMismatch);
                return false;
            }
            // Every field, prefixes and group fields included, is kept raw before it is applied:
            // 0x12 0x34 is stored as 0x1234.
            rawFields_.push_back(static_cast<std::uint16_t>(first << 8 | reply[offset + 1]));
            apply_field(first, reply[offset + 1]);
        }
    }
}

// One field of the descriptor (not a marker), already in the raw list.
void Feature6501Gestures::apply_field(Byte first, Byte second)
{
    GestureInfo& g = *building_;
    const std::uint32_t field = static_cast<std::uint32_t>(first << 8 | second);
    // Puts the pending ID prefix above the low bits and clears it. Example: prefix 0x01, then
    // field 0x81 0x23, gives ID 0x123.
    auto takeId = [&g](std::uint32_t low, unsigned shift) {
        const std::uint32_t id = g.idPrefix << shift | low;
        g.idPrefix = 0;
        return id;
    };
    // kind is the high nibble; the first bytes 0x02 to 0x04 are matched exactly before it.
    const unsigned kind = first >> 4;
    if (first == 0x02) {
        // Prefixes build up one byte at a time: fields 0x02 0xAA and then 0x02 0xBB give 0xAABB.
        g.idPrefix = g.idPrefix << 8 | second;
    } else if (first == 0x03) {
        g.auxPrefix = g.auxPrefix << 8 | second;
    } else if (first == 0x04) {
        process_group_field(second);
    } else if (kind == 0x2 || kind == 0x3) {
        // A parameter's index counts parameters across all gestures, so it points into
        // paramWidths_, which holds each parameter's width; stateMutex_ is held while that list
        // grows.
        ParamInfo p;
        p.id = takeId(second, 8);
        p.width = first & 0x0F;
        p.isType3 = kind == 0x3;
        std::lock_guard<std::mutex> state(stateMutex_);
        p.index = static_cast<std::uint32_t>(paramWidths_.size());
        paramWidths_.push_back(p.width);
        g.params.push_back(p);
    } else if (kind == 0x4) {
        SpecInfo s;
        s.id = takeId(second, 8);
        s.width = first & 0x0F;
        std::lock_guard<std::mutex> state(stateMutex_);
        s.index = static_cast<std::uint32_t>(specWidths_.size());
        specWidths_.push_back(s.width);
        g.specs.push_back(s);
    } else if (kind == 0x6 || kind == 0x7) {
        TaskActionInfo t;
        t.isType7 = kind == 0x7;
        t.isType6 = kind == 0x6;
        // Uses the low twelve bits with a 12-bit shift: prefix 0x05, then field 0x6A 0xBC, gives
        // 0x5ABC.
        t.value = takeId(field & 0xFFF, 12);
        g.taskActions.push_back(t);
    } else if (kind == 0x1 || kind == 0x5 || kind >= 0x8) {
        // Kinds 1, 5 and 8 to F finish a gesture. The flags are the first byte's low six bits, so
        // 0x13 sets canEnable, canDivert and flag4.
        g.id = static_cast<GestureId>(takeId(second, 8));
        g.canEnable = first & 0x01;
        g.canDivert = first & 0x02;
        g.flag2 = first & 0x04;
        g.flag3 = first & 0x08;
        g.flag4 = first & 0x10;
        g.flag5 = first & 0x20;
        g.reportType = report_type_of(g.id);
        save_gesture();
    }
    // 0x05 to 0x0F: stored only.
}

void Feature6501Gestures::save_gesture()
{
    // The finished gesture's modifiers are rebuilt in order: every stack level from the base
    // upward, then its own, so its own specs, params and task actions come last.
    GestureInfo g = std::move(*building_);
    building_.reset();
    GestureInfo own;
    copy_modifiers(own, g);
    clear_modifiers(g);
    for (const GestureInfo& level : modifierStack_)
        copy_modifiers(g, level);
    copy_modifiers(g, own);

    std::lock_guard<std::mutex> state(stateMutex_);
    const auto index = static_cast<unsigned>(gestures_.size());
    // enableList_ maps an enable index back to a gesture index: if gestures 0 and 2 can be
    // enabled, it holds 0 and 2, and gesture 2 gets enableIndex 1. divertList_ works the same way.
    if (g.canEnable) {
        g.enableIndex = static_cast<std::uint32_t>(enableList_.size());
        enableList_.push_back(index);
    }
    if (g.canDivert) {
        g.divertIndex = static_cast<std::uint32_t>(divertList_.size());
        divertList_.push_back(index);
    }
    gestures_.push_back(std::move(g));
}

// Descriptor group operations: 0 merge into the base level, 1 clear the base
// level, 2 push, 3 pop (never the base level). The gesture under
// construction, prefixes included, is dropped in every case.
void Feature6501Gestures::process_group_field(unsigned int operation)
{
    // operation is the field's second byte; values above 3 change nothing but still drop the
    // gesture under construction.
    switch (operation) {
        case 0:
            copy_modifiers(modifierStack_.front(), *building_);
            break;
        case 1:
            clear_modifiers(modifierStack_.front());
            break;
        case 2:
            // The new level is a copy of the gesture under construction, modifiers included.
            modifierStack_.push_back(*building_);
            break;
        case 3:
            if (modifierStack_.size() >= 2)
                modifierStack_.pop_back();
            break;
        default:
            break;
    }
    building_.reset();
}

void Feature6501Gestures::copy_modifiers(GestureInfo& destination, const GestureInfo& source)
{
    // Appends rather than replaces, so duplicates are kept.
    destination.specs.insert(destination.specs.end(), source.specs.begin(), source.specs.end());
    destination.params.insert(destination.params.end(), source.params.begin(), source.params.end());
    destination.taskActions.insert(destination.taskActions.end(), source.taskActions.begin(), source.taskActions.end());
}

void Feature6501Gestures::clear_modifiers(GestureInfo& info)
{
    // Only the three modifier lists are emptied; the ID and flags stay.
    info.specs.clear();
    info.params.clear();
    info.taskActions.clear();
}

}  // namespace devio
