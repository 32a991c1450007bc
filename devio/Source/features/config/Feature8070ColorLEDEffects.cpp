/*
 * Serves the 0x8070 colour LED effects feature. The constructor reads the zone count, each zone's
 * info and each of its effects into zones_, then learns the feature version through the root
 * feature. Every zone check goes through enumerateZones, which repeats the whole read while the
 * table is empty. GetNvConfig, SetNvConfig, GetLEDBinInfo, the software-control, effect-settings,
 * cycling, colour and sync functions return false without sending anything unless the version is
 * known and non-zero. Event 0 is forwarded as a sync report only under the same version condition.
 */
#include "Feature8070ColorLEDEffects.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include "ErrorCode.h"
#include "Feature0000Root.h"
#include "IDevice.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE_WITH_CONSTRUCTOR(8070, Feature8070ColorLEDEffects)

Feature8070ColorLEDEffects::Feature8070ColorLEDEffects(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
    // std::clock measures processor time used by the program, so the logged figure is not the wall
    // time spent waiting on the device.
    const std::clock_t start = std::clock();
    // Zones are read before the version, because enumeration uses only GetInfo, GetZoneInfo and
    // GetZoneEffectInfo, and none of them needs the version.
    enumerateZones();
    // If the lookup fails, cachedVersion_ stays at the unknown marker and version() asks again on
    // its next call.
    cacheFeatureVersion();
    const double ms = double(std::clock() - start) * 1000.0 / CLOCKS_PER_SEC;
    xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8070ColorLEDEffects, enumerated all zones/effects in %0.2fms\n", ms);
}

Feature8070ColorLEDEffects::~Feature8070ColorLEDEffects() = default;

bool Feature8070ColorLEDEffects::enumerateZones()
{
    // A non-empty table is final for this object. An empty one, left by a failure or by a zone
    // count of 0, is read again on every call.
    if (!zones_.empty())
        return true;
    int zoneCount = 0;
    NvCapability nv{};
    ExtCapability ext{};
    if (!GetInfo(zoneCount, nv, ext)) {
        // Any failed step empties the table, so a half-read table is not kept.
        zones_.clear();
        return false;
    }
    for (int z = 0; z < zoneCount; ++z) {
        // The slot is added before GetZoneInfo because GetZoneInfo calls enumerateZones and checks
        // the zone against zones_.size(). For zone z the table already holds z+1 entries and is
        // not empty, so the nested call returns true at once instead of starting over. Example:
        // with zones 0 and 1 read, zone 2 finds size 3 and passes.
        zones_.emplace_back();
        ZoneInfo info;
        if (!GetZoneInfo(z, info)) {
            zones_.clear();
            return false;
        }
        zones_.back().location = info.location;
        // effectCount comes from one reply byte, so at most 255 effects are read per zone. The
        // vector index equals the effect index later sent to the device.
        for (int e = 0; e < info.effectCount; ++e) {
            EffectInfo effect;
            if (!GetZoneEffectInfo(z, e, effect)) {
                zones_.clear();
                return false;
            }
            zones_.back().effects.push_back(effect);
        }
    }
    return true;
}

bool Feature8070ColorLEDEffects::zoneOk(int zone)
{
    // This may trigger a full read of the table, and a negative or too-large zone is refused
    // without a request.
    return enumerateZones() && zone >= 0 && std::size_t(zone) < zones_.size();
}

void Feature8070ColorLEDEffects::cacheFeatureVersion() const
{
    auto dev = device();
    // When the device object is gone, nothing is cached and the marker stays.
    if (!dev)
        return;
    auto root = dev->feature<IFeature0000Root>();
    if (!root)
        return;
    unsigned idx = 0, ver = 0;
    bool obsolete = false, hidden = false, engineering = false;
    // Only a successful lookup stores a version, and the other outputs are ignored.
    if (root->GetFeature(FeatureId, &idx, &obsolete, &hidden, &engineering, &ver, NoCache))
        cachedVersion_ = ver;
}

unsigned Feature8070ColorLEDEffects::version() const
{
    // Without a device object there is nobody to ask: the feature table's version stands.
    if (!device())
        return Feature::version();
    // While the value is still the marker, every call retries the lookup.
    if (cachedVersion_ == kVersionUnknown)
        cacheFeatureVersion();
    return cachedVersion_;
}

bool Feature8070ColorLEDEffects::isVersion1OrLater()
{
    const unsigned v = version();
    // Version 0 and the unknown marker both count as "not version 1", and the gated functions then
    // fail without setting an error.
    return v != 0 && v != kVersionUnknown;
}

bool Feature8070ColorLEDEffects::GetInfo(int& zoneCount, NvCapability& nv, ExtCapability& ext)
{
    // zoneCount is reset first, so a failed request leaves 0 while nv and ext stay unchanged.
    zoneCount = 0;
    std::vector<Byte> r;
    if (!query(kGetInfo, {}, r, 5))
        return false;
    // Byte 0 is the zone count, followed by two 16-bit values at offsets 1 and 3.
    zoneCount = r[0];
    nv = NvCapability(be16(r, 1));
    ext = ExtCapability(be16(r, 3));
    return true;
}

bool Feature8070ColorLEDEffects::GetZoneInfo(int zone, ZoneInfo& info)
{
    if (!enumerateZones())
        return false;
    info.index = zone;
    info.location = ZoneLocation(0);
    info.effectCount = 0;
    // During enumeration this passes thanks to the slot added there. The outputs are already
    // reset, so a refused zone returns false with location 0 and count 0.
    if (zone < 0 || std::size_t(zone) >= zones_.size())
        return false;
    std::vector<Byte> r;
    if (!query(kGetZoneInfo, {Byte(zone), 0}, r, 5))
        return false;
    // The device echoes the zone in byte 0. A different value fails with ErrEchoMismatch and
    // leaves location and count at 0.
    if (r[0] != Byte(zone)) {
        setError(ErrEchoMismatch);
        return false;
    }
    info.location = ZoneLocation(be16(r, 1));
    info.effectCount = r[3];
    info.extra = r[4];
    return true;
}

bool Feature8070ColorLEDEffects::GetZoneEffectInfo(int zone, int effect, EffectInfo& info)
{
    // This is preset so a failed request leaves the marker rather than an old id.
    info.effectId = EffectNotRead;
    std::vector<Byte> r;
    // Zone and effect are sent as given with two zero bytes. The id is the 16-bit value at offset
    // 2, and the two words follow at 4 and 6.
    if (!query(kGetZoneEffectInfo, {Byte(zone), Byte(effect), 0, 0}, r, 8))
        return false;
    info.effectId = EffectId(be16(r, 2));
    info.word1 = std::uint16_t(be16(r, 4));
    info.word2 = std::uint16_t(be16(r, 6));
    return true;
}

bool Feature8070ColorLEDEffects::SetZoneEffectByIndex(int zone, int effect, const std::vector<Byte>& params)
{
    // The payload is zone, effect, then params. For example, zone 1, effect 0 and params {0x10,
    // 0x20} send {1, 0, 0x10, 0x20}.
    std::vector<Byte> p(2 + params.size());
    p[0] = Byte(zone);
    p[1] = Byte(effect);
    std::copy(params.begin(), params.end(), p.begin() + 2);
    return command(kSetZoneEffect, p);
}

bool Feature8070ColorLEDEffects::SetZoneEffect(const ZoneLocation& location, const EffectId& id,
                                               const std::vector<Byte>& params)
{
    if (!enumerateZones())
        return false;
    // Takes the first zone with this location and its first effect with this id, then sends their
    // indices. No match returns false with no request and no error.
    for (std::size_t z = 0; z < zones_.size(); ++z) {
        if (zones_[z].location != location)
            continue;
        const auto& effects = zones_[z].effects;
        for (std::size_t e = 0; e < effects.size(); ++e) {
            if (effects[e].effectId == id)
                return SetZoneEffectByIndex(int(z), int(e), params);
        }
    }
    return false;
}

bool Feature8070ColorLEDEffects::GetNvConfig(NvCapability cap, unsigned char* a, unsigned char* b, unsigned char* c)
{
    if (!isVersion1OrLater())
        return false;
    std::vector<Byte> p;
    // The request is the 16-bit capability put16 appends. The reply's bytes 2 to 4 become a, b and
    // c.
    put16(p, cap);
    std::vector<Byte> r;
    if (!query(kGetNvConfig, p, r, 5)) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8070ColorLEDEffects::GetNvConfig failed");
        return false;
    }
    // Null pointers are skipped, so a caller can ask for only some of the three values.
    if (a)
        *a = r[2];
    if (b)
        *b = r[3];
    if (c)
        *c = r[4];
    return true;
}

bool Feature8070ColorLEDEffects::SetNvConfig(NvCapability cap, unsigned char a, unsigned char b, unsigned char c)
{
    if (!isVersion1OrLater())
        return false;
    std::vector<Byte> p;
    put16(p, cap);
    p.push_back(a);
    p.push_back(b);
    p.push_back(c);
    if (!command(kSetNvConfig, p)) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__, "Feature8070ColorLEDEffects::SetNvConfig failed");
        return false;
    }
    return true;
}

bool Feature8070ColorLEDEffects::GetLEDBinInfo(int zone, const LedBinIndex& bin, LedBinInfo& info)
{
    if (!isVersion1OrLater())
        return false;
    std::vector<Byte> r;
    // Only the low byte of bin is sent. The four 16-bit values start at offset 2 of the reply.
    if (!query(kGetLEDBinInfo, {Byte(zone), Byte(bin & 0xFF)}, r, 10))
        return false;
    info.value0 = int(be16(r, 2));
    info.value1 = int(be16(r, 4));
    info.value2 = int(be16(r, 6));
    info.value3 = int(be16(r, 8));
    return true;
}

bool Feature8070ColorLEDEffects::GetSWControl(bool& first, bool& second)
{
    if (!isVersion1OrLater())
        return false;
    std::vector<Byte> r;
    if (!query(kGetSWControl, {}, r, 2))
        return false;
    // Any non-zero byte counts as true.
    first = r[0] != 0;
    second = r[1] != 0;
    return true;
}

bool Feature8070ColorLEDEffects::SetSWControl(bool first, bool second)
{
    if (!isVersion1OrLater())
        return false;
    return command(kSetSWControl, {Byte(first ? 1 : 0), Byte(second ? 1 : 0)});
}

bool Feature8070ColorLEDEffects::GetEffectSettings(int zone, int& first, std::vector<Byte>& settings)
{
    if (!isVersion1OrLater() || !zoneOk(zone))
        return false;
    std::vector<Byte> r;
    if (!query(kGetEffectSettings, {Byte(zone), 0}, r, 1))
        return false;
    // Byte 0 goes to first, and the rest is appended to settings, which is not cleared first.
    first = r[0];
    settings.insert(settings.end(), r.begin() + 1, r.end());
    return true;
}

bool Feature8070ColorLEDEffects::ClearEffectSettings(int zone)
{
    if (!isVersion1OrLater() || !zoneOk(zone))
        return false;
    return command(kClearEffectSettings, {Byte(zone), 0});
}

bool Feature8070ColorLEDEffects::SetCyclingSense(int sense)
{
    if (!isVersion1OrLater())
        return false;
    return command(kSetCyclingSense, {Byte(sense & 0xFF), 0});
}

bool Feature8070ColorLEDEffects::GetCurrentColor(int zone, int& c1, int& c2, int& c3)
{
    if (!isVersion1OrLater() || !zoneOk(zone))
        return false;
    std::vector<Byte> r;
    if (!query(kGetCurrentColor, {Byte(zone), 0}, r, 4))
        return false;
    // Byte 0 of the reply is skipped, and the three colour values are bytes 1 to 3.
    c1 = r[1];
    c2 = r[2];
    c3 = r[3];
    return true;
}

bool Feature8070ColorLEDEffects::SynchronizeEffect(int zone, int value)
{
    if (!isVersion1OrLater() || !zoneOk(zone))
        return false;
    std::vector<Byte> p{Byte(zone)};
    // The request is the zone byte followed by the two bytes put16 appends for value.
    put16(p, value);
    return command(kSynchronizeEffect, p);
}

bool Feature8070ColorLEDEffects::GetZoneEffect(int zone, int& effectIndex, std::vector<Byte>& params, bool flag)
{
    // Unlike the functions around it, this one is not version-gated. params is cleared only after
    // the zone check passes.
    if (!zoneOk(zone))
        return false;
    params.clear();
    std::vector<Byte> r;
    if (!query(kGetZoneEffect, {Byte(zone), Byte(flag ? 1 : 0)}, r, 2))
        return false;
    effectIndex = r[1];
    // At most 10 parameter bytes after the two leading bytes are kept. Example: a 16-byte reply
    // gives effect index r[1] and params r[2] to r[11].
    const std::size_t count = std::min<std::size_t>(10, r.size() - 2);
    params.insert(params.end(), r.begin() + 2, r.begin() + 2 + count);
    return true;
}

void Feature8070ColorLEDEffects::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // The version is learned when the object is made. If it is still unknown
    // here, asking the device would need a reply that this very thread has to
    // deliver, so the event is dropped.
    const unsigned v = cachedVersion_;
    // Only the atomic is read here, and version() is never called.
    if (v == kVersionUnknown) {
        xTrace2a(kTag, 3, __PRETTY_FUNCTION__,
                 "Feature8070ColorLEDEffects::onFeatureReport dropped event %d: feature version unknown", event);
        return;
    }
    // Version 0, other events and data under four bytes are dropped. std::bind stores a copy of
    // data, which each subscriber's onSyncReport receives.
    if (v == 0 || event != 0 || data.size() < 4)
        return;
    Producer<Report>::produce(std::bind(&Report::onSyncReport, std::placeholders::_1, data),
                              "IFeature8070ColorLEDEffects::Report::onSyncReport");
}

}  // namespace devio
