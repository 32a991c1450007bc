#pragma once
// The steps that every configuration feature shares: reading a setting, the
// setter that claims the device's configuration, and the settings that wait
// for a disconnected device (pending changes).
//
// A getter (traces nothing unless its feature traces failed getters):
//
//     std::vector<Byte> rsp;
//     if (!settings::get(*this, 0, {}, rsp, 2, NoCache))           // function 0, at least 2 reply bytes
//         return false;
//     if (!settings::get(*this, 1, {}, rsp, 1, UseCache, &site))   // traces "Class::Operation failed"
//         return false;
//
// A setter that claims the configuration (the Now variant of a pending-change
// setter, or any setter the feature's description says claims it):
//
//     bool FeatureXXXXName::SetThingNow(unsigned value)
//     {
//         const TraceSite site = DEVIO_TRACE_SITE(kTag);            // class name + this signature
//         if (!settings::claim(*this, site))                         // "set_configured failed"
//             return false;
//         return settings::send(*this, site, 3, {Byte(value)}, 2);   // "sendFeatureCommand failed[, ...TooShort]"
//     }
//
// A pending-change setter keeps a PendingChanges<Record> member (one record
// per stored call) and goes through it; the replay of process_pending_changes
// applies the Now variant to each stored record:
//
//     struct Record { unsigned value; };
//     PendingChanges<Record> pending_;
//
//     bool FeatureXXXXName::SetThing(unsigned value)
//     {
//         return pending_.set(*this, DEVIO_TRACE_SITE(kTag), "Feature 0xXXXX caching pending change", Record{value},
//                             [this](const Record& r) { return SetThingNow(r.value); });
//     }
//     bool FeatureXXXXName::process_pending_changes(bool)
//     {
//         return pending_.replay([this](const Record& r) { return SetThingNow(r.value); });
//     }
//
// The list has its own mutex: setters may run on any thread while the device
// replays on its connect. The replay works on a snapshot; when every record
// was applied it removes exactly those (records stored meanwhile stay), on the
// first failure it stops and keeps the whole list for the next connect.
#include <cstddef>
#include <cstdint>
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
class PendingChanges {
public:
    // The pending-change setter. `now(record)` is its Now variant. A result
    // other than a failure with error 5 (not connected) is returned as it is.
    // After error 5 the record is stored and the feature marked pending; the
    // caller is then told true with the last error cleared. When the feature
    // cannot be marked pending (66 while a replay runs, 28 when the device is
    // gone, or the device refused) the record is dropped again, "set_pending
    // failed" is traced and the result is false with that error.
    template <class Now>
    bool set(Feature& feature, const TraceSite& site, const char* cachingMessage, Record record, Now&& now)
    {
        const bool ok = now(static_cast<const Record&>(record));
        if (ok || errcode != NotConnected)
            return ok;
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

    // The replay: `apply(record)` for each stored record in order. True when
    // the list was empty or every record was applied (those records are then
    // removed); false at the first failure, with the list unchanged.
    template <class Apply>
    bool replay(Apply&& apply)
    {
        std::vector<Entry> snapshot;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            snapshot = entries_;
        }
        for (const Entry& entry : snapshot) {
            if (!apply(static_cast<const Record&>(entry.record)))
                return false;
        }
        if (!snapshot.empty()) {
            std::lock_guard<std::mutex> guard(mutex_);
            // The snapshot is the front of the list: setters only append.
            std::size_t n = 0;
            while (n < entries_.size() && n < snapshot.size() && entries_[n].id == snapshot[n].id)
                ++n;
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return true;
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
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                entries_.erase(it);
                return;
            }
        }
    }

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t next_ = 0;
};

}  // namespace devio
