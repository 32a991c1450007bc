/*
 * Holds lighting state as a map from key type to its info bytes and one colour per key, all behind
 * one mutex. Tests set it up with addKeyType, setColor and setInfo, call serves host requests
 * against the same map, and flushes keeps every flush request for later inspection.
 */
#include "sim/features/PerKeyLightingFeature.h"

#include <algorithm>

namespace sim {

PerKeyLightingFeature::PerKeyLightingFeature() : FeatureHandler(Id) {}

void PerKeyLightingFeature::addKeyType(std::uint16_t type, unsigned keyCount, Color info)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // An existing type is replaced, so its colours go back to black.
    types_[type] = KeyType{info, std::vector<Color>(keyCount, Color{0, 0, 0})};
}

void PerKeyLightingFeature::setColor(std::uint16_t type, Byte keyId, Color color)
{
    std::lock_guard<std::mutex> guard(mutex_);
    KeyType* t = find(type);
    // Unknown types and key IDs outside 1 to the key count are ignored.
    if (t && keyId >= 1 && keyId <= t->colors.size())
        t->colors[keyId - 1u] = color;
}

PerKeyLightingFeature::Color PerKeyLightingFeature::color(std::uint16_t type, Byte keyId) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = types_.find(type);
    if (it == types_.end() || keyId < 1 || keyId > it->second.colors.size())
        return Color{0, 0, 0};
    return it->second.colors[keyId - 1u];
}

void PerKeyLightingFeature::setInfo(Bytes info)
{
    std::lock_guard<std::mutex> guard(mutex_);
    info_ = std::move(info);
}

void PerKeyLightingFeature::setVeryLongReports(bool on)
{
    std::lock_guard<std::mutex> guard(mutex_);
    veryLong_ = on;
}

std::vector<Bytes> PerKeyLightingFeature::flushes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return flushes_;
}

// Pointers into a std::map stay valid while the entry exists; callers must already hold mutex_.
PerKeyLightingFeature::KeyType* PerKeyLightingFeature::find(std::uint16_t type)
{
    auto it = types_.find(type);
    return it == types_.end() ? nullptr : &it->second;
}

Answer PerKeyLightingFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Every function that uses a type reads it from params 0 and 1, big-endian.
    const auto type = static_cast<std::uint16_t>(be16(rq.params, 0));
    switch (rq.function) {
        case 0:
            return Answer::reply(info_);
        case 1: {
            const KeyType* t = find(type);
            if (!t)
                return Answer::error(Hpp20Error::InvalidArgument);
            const auto count = static_cast<std::uint16_t>(t->colors.size());
            return Answer::reply({hi(count), lo(count), t->info[0], t->info[1], t->info[2]});
        }
        case 2: {
            const KeyType* t = find(type);
            if (!t)
                return Answer::error(Hpp20Error::InvalidArgument);
            const unsigned start = be16(rq.params, 2);
            // The type and the start are echoed as given, zero-filled to four bytes when the
            // request is shorter.
            Bytes out(rq.params.begin(), rq.params.begin() + std::min<std::size_t>(4, rq.params.size()));
            out.resize(4, 0);
            const unsigned records = veryLong_ ? 14 : 3;
            for (unsigned i = 0; i < records; ++i) {
                // The start counts keys from 0, while each record carries the key ID (index + 1).
                // With 20 keys, start 18 and a long report, the records go to IDs 19 and 20,
                // followed by one zero record.
                const unsigned key = start + i;
                if (key < t->colors.size())
                    out.insert(out.end(),
                               {static_cast<Byte>(key + 1), t->colors[key][0], t->colors[key][1], t->colors[key][2]});
                else
                    out.insert(out.end(), {0, 0, 0, 0});
            }
            return Answer::reply(out);
        }
        case 3: {
            KeyType* t = find(type);
            if (!t)
                return Answer::error(Hpp20Error::InvalidArgument);
            const unsigned count = be16(rq.params, 2);
            // The request must hold every announced four-byte record, or nothing is written.
            // Records with an out-of-range key ID are skipped without an error.
            if (rq.params.size() < 4 + 4 * std::size_t(count))
                return Answer::error(Hpp20Error::InvalidArgument);
            for (unsigned i = 0; i < count; ++i) {
                const std::size_t at = 4 + 4 * std::size_t(i);
                const Byte keyId = rq.params[at];
                if (keyId >= 1 && keyId <= t->colors.size())
                    t->colors[keyId - 1u] = Color{rq.params[at + 1], rq.params[at + 2], rq.params[at + 3]};
            }
            return Answer::reply({});
        }
        case 4: {
            KeyType* t = find(type);
            if (!t)
                return Answer::error(Hpp20Error::InvalidArgument);
            // The colour comes from params 2 to 4, after the type.
            for (Color& c : t->colors)
                c = Color{param(rq, 2), param(rq, 3), param(rq, 4)};
            return Answer::reply({});
        }
        case 5:
            flushes_.push_back(rq.params);
            return Answer::reply({});
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

}  // namespace sim
