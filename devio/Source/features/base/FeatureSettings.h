#pragma once
// The steps that every configuration feature shares: reading a setting, the
// setter that claims the device's configuration, and the settings that wait
// for a disconnected device (pending changes).
//
// Function numbers are the names of the feature's `enum Fn` (kGetThing...).
//
// A getter (traces nothing unless its feature traces failed getters):
//
//     std::vector<Byte> rsp;
//     if (!settings::get(*this, kGetThing, {}, rsp, 2, NoCache))          // at least 2 reply bytes
//         return false;
//     if (!settings::get(*this, kGetOther, {}, rsp, 1, UseCache, &site))  // traces "Class::Operation failed"
//         return false;
//
// A getter of one byte into an optional output, traced with its value:
//
//     return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "FeatureXXXXName::GetThing(*thing = %d)",
//                              kGetThing, {}, thing, NoCache);
//
// A setter that claims the configuration (the Now variant of a pending-change
// setter, or any setter the feature's description says claims it):
//
//     bool FeatureXXXXName::SetThingNow(unsigned value)
//     {
//         const TraceSite site = DEVIO_TRACE_SITE(kTag);            // class name + this signature
//         if (!settings::claim(*this, site))                         // "set_configured failed"
//             return false;
//         // "sendFeatureCommand failed[, ...TooShort]":
//         return settings::send(*this, site, kSetThing, {Byte(value)}, 2);
//     }
//
// A pending-change setter keeps a PendingChanges<Record> member (one record
// per stored call; given the feature, and for a feature with several
// settings the key that tells them apart) and goes through it; the replay of
// process_pending_changes applies the Now variant to each stored record:
//
//     struct Record { unsigned control; unsigned value; };
//     PendingChanges<Record> pending_{*this, [](const Record& r) { return r.control; }};
//
//     bool FeatureXXXXName::SetThing(unsigned control, unsigned value)
//     {
//         return pending_.set(*this, DEVIO_TRACE_SITE(kTag), "Feature 0xXXXX caching pending change",
//                             Record{control, value}, [this](const Record& r) { return SetThingNow(r.control, r.value); });
//     }
//     bool FeatureXXXXName::process_pending_changes(bool)
//     {
//         return pending_.replay([this](const Record& r) { return SetThingNow(r.control, r.value); });
//     }
//
// No stored value is written after a newer value of the same setting was
// accepted: a setter holds the feature's settings gate (Feature::hold_settings)
// from its request to its record, and a value written at once drops the
// stored values of its setting, which the replay then skips. The device holds
// the gate while it replays, so a setter of another thread waits for the
// replay and its value comes last (on the device's input thread a setter
// does not wait: while another thread holds the gate it is refused with
// error 26). The list has its own mutex besides.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "ErrorCode.h"
#include "Feature.h"
#include "xlog.h"

namespace devio {

// Where a feature's traces go: the class name as tag, and the full signature
// of the operation that traces as function text.
struct TraceSite {
    const char* tag;
    const char* function;
};

// The site of the calling operation.
#define DEVIO_TRACE_SITE(tag) (::devio::TraceSite{(tag), __PRETTY_FUNCTION__})

namespace settings {

// Sends function `fn` and checks that the reply holds at least `min` bytes
// (at least 1: an empty reply is always short), else error 2 with the system
// code and text cleared. A failed send keeps the error it set. With
// `traceFailure`, a failure traces "<Class>::<operation> failed" (level 2).
bool get(Feature& feature, int fn, const std::vector<Byte>& params, std::vector<Byte>& reply, std::size_t min,
         Cached cached, const TraceSite* traceFailure = nullptr);

// Reads reply byte 0 of function `fn` (as settings::get, at least one reply
// byte) into `value`.
bool readByte(Feature& feature, int fn, const std::vector<Byte>& params, Byte& value, Cached cached);

// A getter of one reply byte: sends function `fn` (as settings::get, at least
// one reply byte) and writes byte 0 into *out when `out` is not null.
template <class T>
bool getByte(Feature& feature, int fn, const std::vector<Byte>& params, T* out, Cached cached)
{
    Byte value = 0;
    if (!readByte(feature, fn, params, value, cached))
        return false;
    if (out)
        *out = static_cast<T>(value);
    return true;
}

// The same, then traces `format` (level 2) with the byte as its one value,
// for example "Feature4220LockKeyState::GetLockState(*lockStates = %d)".
template <class T>
bool getByte(Feature& feature, const TraceSite& site, const char* format, int fn, const std::vector<Byte>& params,
             T* out, Cached cached)
{
    Byte value = 0;
    if (!readByte(feature, fn, params, value, cached))
        return false;
    if (out)
        *out = static_cast<T>(value);
    xTrace2a(site.tag, 2, site.function, format, static_cast<int>(value));
    return true;
}

// A request whose failure is traced at `level` under "<tag>::<operation>":
// " failed" when the send fails (keeping the send's error), " response too
// short" with error 2 when the reply holds fewer than `min` bytes (0: any
// reply will do).
bool request(Feature& feature, const TraceSite& site, int level, const char* operation, int fn,
             const std::vector<Byte>& params, std::vector<Byte>& reply, std::size_t min, Cached cached = NoCache);

// Claims the device's configuration for the feature (Feature::set_configured);
// on failure traces "set_configured failed" (level 2) and returns false with
// the claim's error.
bool claim(Feature& feature, const TraceSite& site);

// Sends a setting (not cached). A failed send traces "sendFeatureCommand
// failed"; when `minReply` is not 0, a reply shorter than that traces
// "sendFeatureCommand failed, CommandResponseTooShort" and fails with error 2.
bool send(Feature& feature, const TraceSite& site, int fn, const std::vector<Byte>& params, std::size_t minReply = 0);

}  // namespace settings

// The settings that met a disconnected device, in call order.
template <class Record>
class PendingChanges final : public PendingStore {
public:
    // Tells the settings of a feature apart (a control ID); without one the
    // feature has a single setting.
    using KeyOf = std::function<std::uint64_t(const Record&)>;

    explicit PendingChanges(Feature& owner, KeyOf key = {}) : key_(std::move(key)) { owner.keep_pending_in(this); }
    PendingChanges(const PendingChanges&) = delete;
    PendingChanges& operator=(const PendingChanges&) = delete;

    // The pending-change setter. `now(record)` is its Now variant. A result
    // other than a failure with error 5 (not connected) is returned as it is;
    // a value written drops the stored values of the same setting. After
    // error 5 the record is stored and the feature marked pending; the caller
    // is then told true with the last error cleared. When the feature cannot
    // be marked pending (28 when the device is gone, or the device refused)
    // the record is dropped again, "set_pending failed" is traced and the
    // result is false with that error. Called by a subscriber while this
    // thread replays the feature's settings, the record joins the replay,
    // after the records before it, and the caller is told true.
    //
    // On the device's input thread the setter works as on any other, except
    // that it refuses (error 26) what would wait for a reply, which only that
    // thread can deliver: a request to the device while it is there is
    // refused by the request itself, and the gate is not waited for, as its
    // holder (the replay, or a setter of another thread) may be waiting for a
    // reply. A device that is away asks for no reply: the value is stored.
    template <class Now>
    bool set(Feature& feature, const TraceSite& site, const char* cachingMessage, Record record, Now&& now)
    {
        std::unique_lock<std::recursive_mutex> gate;
        if (feature.on_input_thread()) {
            gate = feature.try_hold_settings();
            if (!gate.owns_lock()) {
                setError(ErrWriteOnReaderThread);
                return false;
            }
        } else {
            gate = feature.hold_settings();
        }
        if (feature.processing()) {
            // A subscriber called while this thread replays the feature's
            // stored settings: the value is written by the replay, after them
            // (written now, a stored value being written would come after it).
            xTrace2a(site.tag, 2, site.function, "%s", cachingMessage);
            add(std::move(record));
            clearError();
            return true;
        }
        const bool ok = now(static_cast<const Record&>(record));
        if (ok) {
            drop(keyOf(record));
            return true;
        }
        if (errcode != NotConnected)
            return false;
        xTrace2a(site.tag, 2, site.function, "%s", cachingMessage);
        const std::uint64_t id = add(std::move(record));
        if (feature.set_pending()) {
            clearError();
            return true;
        }
        xTrace2a(site.tag, 2, site.function, "set_pending failed");
        remove(id);
        return false;
    }

    // The replay (the caller holds the feature's settings gate): `apply(record)`
    // for each stored record in order, records stored meanwhile included,
    // records dropped meanwhile skipped. True when every record was applied
    // (they are then removed); false at the first failure, with the list as
    // it was.
    template <class Apply>
    bool replay(Apply&& apply)
    {
        std::uint64_t cursor = 0;
        for (;;) {
            Record next;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                auto it =
                    std::find_if(entries_.begin(), entries_.end(), [cursor](const Entry& e) { return e.id >= cursor; });
                if (it == entries_.end())
                    break;
                next = it->record;
                cursor = it->id + 1;
            }
            if (!apply(static_cast<const Record&>(next)))
                return false;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.erase(
            std::remove_if(entries_.begin(), entries_.end(), [cursor](const Entry& e) { return e.id < cursor; }),
            entries_.end());
        return true;
    }

    void clear() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.clear();
    }

    std::vector<Record> records() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Record> out;
        out.reserve(entries_.size());
        for (const Entry& entry : entries_)
            out.push_back(entry.record);
        return out;
    }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_.size();
    }
    bool empty() const { return size() == 0; }

private:
    struct Entry {
        std::uint64_t id;
        Record record;
    };

    std::uint64_t keyOf(const Record& record) const { return key_ ? key_(record) : 0; }

    std::uint64_t add(Record record)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::uint64_t id = next_++;
        entries_.push_back(Entry{id, std::move(record)});
        return id;
    }
    void remove(std::uint64_t id)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; }),
                       entries_.end());
    }
    // The stored values of one setting: a newer value was written.
    void drop(std::uint64_t key)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.erase(
            std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return keyOf(e.record) == key; }),
            entries_.end());
    }

    const KeyOf key_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t next_ = 1;
};

}  // namespace devio
