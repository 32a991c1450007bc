/*
 * Simulates the LED effects feature over a list of zones and a map of non-volatile settings, all
 * behind one mutex. For most functions call() looks up a zone from params[0]. Reads are answered
 * from the stored zones and map, and writes change the active effect, the software-control flags
 * or a setting. Version 0 turns off functions 4 to 13. The setters let a test shape the zones and
 * settings, and factoryReset puts them back to their defaults.
 */
#include "sim/features/ColorLedEffectsFeature.h"

#include <algorithm>

namespace sim {

// Zone 0 starts on its second effect (activeEffect 1), and zone 1 on its first.
ColorLedEffectsFeature::ColorLedEffectsFeature(Byte version) : FeatureHandler(0x8070, version)
{
    // The mouse: a logo zone and a primary zone.
    zones_ = {Zone{2, {{0x0000, 0, 0}, {0x0001, 0x0010, 0}, {0x000A, 0x0020, 0x0100}}, 0, 1, Bytes(10, 0)},
              Zone{1, {{0x0000, 0, 0}, {0x000B, 0, 0}}, 0, 0, Bytes(10, 0)}};
    nv_[1] = {1, 0, 0};  // start-up lighting on
}

Answer ColorLedEffectsFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const Bytes& p = rq.params;
    // Null when params is too short to hold the index or the index has no zone; every caller turns
    // this into InvalidArgument.
    const auto zoneAt = [&](std::size_t at) -> Zone* {
        return at < p.size() && p[at] < zones_.size() ? &zones_[p[at]] : nullptr;
    };
    // Functions 0 to 3 and 14 answer at every version.
    if (rq.function >= 4 && rq.function <= 13 && version() == 0)
        return Answer::error(Hpp20Error::InvalidFunctionId);
    switch (rq.function) {
        case 0:
            return Answer::reply({Byte(zones_.size()), 0x00, 0x03, 0x00, 0x00});
        case 1: {
            Zone* z = zoneAt(0);
            if (!z)
                return Answer::error(Hpp20Error::InvalidArgument);
            // The location goes out high byte first: 0x0102 gives 0x01, 0x02.
            return Answer::reply({p[0], Byte(z->location >> 8), Byte(z->location), Byte(z->effects.size()), z->extra});
        }
        case 2: {
            Zone* z = zoneAt(0);
            if (!z || p.size() < 2 || p[1] >= z->effects.size())
                return Answer::error(Hpp20Error::InvalidArgument);
            const Effect& e = z->effects[p[1]];
            return Answer::reply({p[0], p[1], Byte(e.id >> 8), Byte(e.id), Byte(e.word1 >> 8), Byte(e.word1),
                                  Byte(e.word2 >> 8), Byte(e.word2)});
        }
        case 3: {
            Zone* z = zoneAt(0);
            if (!z || p.size() < 2 || p[1] >= z->effects.size())
                return Answer::error(Hpp20Error::InvalidArgument);
            z->activeEffect = p[1];
            // Everything after the zone and effect indexes becomes the parameters, cut or
            // zero-filled to ten bytes: three given bytes gain seven zeros, and twelve lose the
            // last two.
            Bytes params(p.begin() + 2, p.end());
            params.resize(10, 0);
            z->activeParams = params;
            return Answer::reply();
        }
        case 4: {
            const auto cap = static_cast<std::uint16_t>(be16(p, 0));
            auto it = nv_.find(cap);
            // Only settings already in nv_ can be read; at first that is only capability 1.
            if (it == nv_.end())
                return Answer::error(Hpp20Error::InvalidArgument);
            return Answer::reply({p[0], p[1], it->second[0], it->second[1], it->second[2]});
        }
        case 5: {
            if (p.size() < 5)
                return Answer::error(Hpp20Error::InvalidArgument);
            const std::uint16_t cap = std::uint16_t(p[0] << 8 | p[1]);
            if (!nv_.count(cap))
                return Answer::error(Hpp20Error::InvalidArgument);
            // A write of (5, 0, 0) stores (0, 0, 5), and a write of (0, 0, 7) stores (0, 0, 7).
            if (thirdByte_)
                nv_[cap] = {0, 0, (p[3] != 0 || p[4] != 0) ? p[4] : p[2]};
            else
                nv_[cap] = {p[2], p[3], p[4]};
            return Answer::reply();
        }
        case 6:
            if (!zoneAt(0))
                return Answer::error(Hpp20Error::InvalidArgument);
            return Answer::reply({p[0], p.size() > 1 ? p[1] : Byte(0), 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
        case 7:
            return Answer::reply({Byte(swFirst_), Byte(swSecond_)});
        case 8:
            // Any nonzero byte sets a flag, and a missing byte clears it.
            swFirst_ = !p.empty() && p[0];
            swSecond_ = p.size() > 1 && p[1];
            return Answer::reply();
        case 9: {
            Zone* z = zoneAt(0);
            if (!z)
                return Answer::error(Hpp20Error::InvalidArgument);
            // Function 9 sends the active effect and its ten parameters without the zone index
            // that function 14 puts first.
            Bytes r{z->activeEffect};
            r.insert(r.end(), z->activeParams.begin(), z->activeParams.end());
            return Answer::reply(r);
        }
        case 10:
        case 11:
        case 13:
            // Function 11 needs no zone; functions 10 and 13 only check that the zone exists.
            if (rq.function != 11 && !zoneAt(0))
                return Answer::error(Hpp20Error::InvalidArgument);
            return Answer::reply();
        case 12: {
            Zone* z = zoneAt(0);
            if (!z)
                return Answer::error(Hpp20Error::InvalidArgument);
            return Answer::reply({p[0], z->activeParams[0], z->activeParams[1], z->activeParams[2]});
        }
        case 14: {
            Zone* z = zoneAt(0);
            if (!z)
                return Answer::error(Hpp20Error::InvalidArgument);
            Bytes r{p[0], z->activeEffect};
            r.insert(r.end(), z->activeParams.begin(), z->activeParams.end());
            return Answer::reply(r);
        }
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

void ColorLedEffectsFeature::setZones(std::vector<Zone> zones)
{
    std::lock_guard<std::mutex> guard(mutex_);
    zones_ = std::move(zones);
}

std::vector<ColorLedEffectsFeature::Zone> ColorLedEffectsFeature::zones() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return zones_;
}

std::array<Byte, 3> ColorLedEffectsFeature::nvConfig(std::uint16_t capability) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = nv_.find(capability);
    return it == nv_.end() ? std::array<Byte, 3>{} : it->second;
}

void ColorLedEffectsFeature::setNvConfig(std::uint16_t capability, std::array<Byte, 3> value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    nv_[capability] = value;
}

void ColorLedEffectsFeature::storeValuesInThirdByte(bool third)
{
    std::lock_guard<std::mutex> guard(mutex_);
    thirdByte_ = third;
}

void ColorLedEffectsFeature::factoryReset()
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [cap, value] : nv_)
        value = {0, 0, 0};
    // Every setting is zeroed but kept. Capability 1 is then switched on in the layout that
    // thirdByte_ selects, so a later read matches that firmware.
    nv_[1] = thirdByte_ ? std::array<Byte, 3>{0, 0, 1} : std::array<Byte, 3>{1, 0, 0};
    for (auto& zone : zones_) {
        zone.activeEffect = 0;
        zone.activeParams.assign(10, 0);
    }
    swFirst_ = swSecond_ = false;
}

// No lock is taken here: only the feature id and the given payload are used.
void ColorLedEffectsFeature::sendSync(HidppDevice& device, const Bytes& payload) { device.notify(id(), 0, payload); }

}  // namespace sim
