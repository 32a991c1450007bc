/*
 * Reads the firmware-information feature. One call returns an entity count and model identifiers.
 * A second returns, for each entity, its type, a three-character prefix, a BCD version and build,
 * an rdnf byte and seven extra bytes. The higher-level helpers walk entities 0 to count-1 through
 * GetFwInfo with UseCache and pick an entity either by its numeric type or by its prefix. The
 * formatting path chains the static helpers convertToBCDIfNeeded, toBCDString and isUSBPrefix,
 * none of which does I/O, to turn the BCD values into text such as "12.34.56".
 */
#include "Feature0003FirmwareInfo.h"

#include "IDevice.h"

namespace devio {

namespace {

// The decimal value of a text of decimal digits ("0045" -> 45).
unsigned decimal(const std::string& digits)
{
    // A non-digit counts as 0 but still shifts the value, so "4A" gives 40. Callers here pass two
    // or four characters, or three when a USB digit is prepended.
    unsigned v = 0;
    for (char c : digits)
        v = v * 10 + static_cast<unsigned>(c >= '0' && c <= '9' ? c - '0' : 0);
    return v;
}
}  // namespace

DEVIO_FEATURE(0003, Feature0003FirmwareInfo)

bool Feature0003FirmwareInfo::GetEntityCount(unsigned* count, unsigned* unitId, unsigned* transport, unsigned* pid1,
                                             unsigned* pid2, unsigned* pid3, unsigned* extendedModelId, Cached cached)
{
    std::vector<Byte> rsp;
    // The reply must hold at least 14 bytes, which keeps the fixed indices below, up to 13, in
    // range.
    if (!query(kGetEntityCount, {}, rsp, 14, cached))
        return false;
    // Reply layout: byte 0 is the count, bytes 1-4 are the unit ID, bytes 5-6 are the transport,
    // bytes 7-8, 9-10 and 11-12 are the three PIDs, and byte 13 is the extended model ID.
    const unsigned c = rsp[0], unit = be32(rsp, 1), tr = be16(rsp, 5), p1 = be16(rsp, 7), p2 = be16(rsp, 9),
                   p3 = be16(rsp, 11), ext = rsp[13];
    if (count)
        *count = c;
    if (unitId)
        *unitId = unit;
    if (transport)
        *transport = tr;
    if (pid1)
        *pid1 = p1;
    if (pid2)
        *pid2 = p2;
    if (pid3)
        *pid3 = p3;
    if (extendedModelId)
        *extendedModelId = ext;
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature0003FirmwareInfo::GetEntityCount(*count = %d, *unitId = 0x%08x, *transport = 0x%04x, pid1 = "
             "0x%04x, pid2 = 0x%04x, pid3 = 0x%04x, extendedModelId = %d)",
             c, unit, tr, p1, p2, p3, ext);
    return true;
}

bool Feature0003FirmwareInfo::GetFwInfo(int entity, int* fwType, std::string* prefix, unsigned short* bcdVersion,
                                        unsigned short* bcdBuild, unsigned* rdnf, std::vector<Byte>* extra_data,
                                        Cached cached)
{
    std::vector<Byte> rsp;
    // The entity is cast to one byte. The reply must hold at least 16 bytes, which keeps every
    // index used below, up to 15, in range.
    if (!query(kGetFwInfo, {static_cast<Byte>(entity)}, rsp, 16, cached))
        return false;
    // Only the low nibble of byte 0 is the type, so 0x13 gives type 3.
    const int type = rsp[0] & 0x0F;
    std::string name;
    // Bytes 1-3 become the prefix, and each non-printable byte becomes a space. The prefix is
    // therefore always exactly three characters: 'U', 0x00, 0x00 reads as "U  ".
    for (std::size_t i = 1; i <= 3; ++i)
        name.push_back(rsp[i] >= 0x20 && rsp[i] < 0x7F ? static_cast<char>(rsp[i]) : ' ');
    const auto version = static_cast<unsigned short>(be16(rsp, 4));
    const auto build = static_cast<unsigned short>(be16(rsp, 6));
    if (fwType)
        *fwType = type;
    if (prefix)
        *prefix = name;
    if (bcdVersion)
        *bcdVersion = version;
    if (bcdBuild)
        *bcdBuild = build;
    if (rdnf)
        *rdnf = rsp[8];
    if (extra_data)
        extra_data->assign(rsp.begin() + 9, rsp.begin() + 16);
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature0003FirmwareInfo::GetFwInfo(entity = %d, *fwType = %d, *prefix = %s, *bcdVersion = 0x%04x, "
             "*bcdBuild = 0x%04x, *rdnf = %d, *extra_data)",
             entity, type, name.c_str(), version, build, rsp[8]);
    return true;
}

bool Feature0003FirmwareInfo::GetFwInfo(int entity, int* fwType, std::string* prefix, std::string* version,
                                        std::string* build, unsigned* rdnf, std::vector<Byte>* extra_data,
                                        Cached cached)
{
    int type = 0;
    std::string name;
    unsigned short v = 0, b = 0;
    unsigned r = 0;
    // No convertToBCDIfNeeded here: the strings are the raw nibbles, so 0x0A05 gives "0A05". The
    // outputs change only when the call succeeds, but the trace below runs either way.
    const bool ok = GetFwInfo(entity, &type, &name, &v, &b, &r, extra_data, cached);
    const std::string vText = toBCDString(v), bText = toBCDString(b);
    if (ok) {
        if (fwType)
            *fwType = type;
        if (prefix)
            *prefix = name;
        if (version)
            *version = vText;
        if (build)
            *build = bText;
        if (rdnf)
            *rdnf = r;
    }
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature0003FirmwareInfo::GetFwInfo(entity = %d, *fwType = %d, *prefix = %s, *version = %s, *build = %s, "
             "*rdnf = %d, *extra_data)",
             entity, type, name.c_str(), vText.c_str(), bText.c_str(), r);
    return ok;
}

unsigned short Feature0003FirmwareInfo::convertToBCDIfNeeded(unsigned short v)
{
    // A value is kept when its top nibble is below 0xA and its other nibbles are 0-9. Binary 1234
    // is 0x04D2; its D nibble fails the test, so it is re-encoded as 0x1234. A binary value whose
    // hex digits are all 0-9, such as 153 (0x0099), is kept as BCD 0099.
    if (v < 0xA000 && (v & 0x0F) <= 9 && ((v >> 4) & 0x0F) <= 9 && ((v >> 8) & 0x0F) <= 9)
        return v;
    // Out-of-range values clamp first: 40000 becomes 9999 and then 0x9999.
    const unsigned d = v > 9999 ? 9999 : v;
    return static_cast<unsigned short>((d / 1000) << 12 | ((d / 100) % 10) << 8 | ((d / 10) % 10) << 4 | (d % 10));
}

std::string Feature0003FirmwareInfo::toBCDString(unsigned short v)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Nibbles are taken from bit 12 down to bit 0, so 0x0A05 gives "0A05".
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(digits[(v >> shift) & 0x0F]);
    return out;
}

bool Feature0003FirmwareInfo::isUSBPrefix(const std::string& prefix)
{
    // "U5 " and "U  " match. "U5" (two characters) and "UA " do not.
    return prefix.size() == 3 && prefix[0] == 'U' && ((prefix[1] >= '0' && prefix[1] <= '9') || prefix[1] == ' ') &&
           prefix[2] == ' ';
}

template <class Pick>
bool Feature0003FirmwareInfo::formatFirst(Pick pick, std::string* text, unsigned short* bcdBuild,
                                          unsigned short* bcdVersion, unsigned* rdnf)
{
    // A null text fails before any device request is made.
    if (!text)
        return false;
    unsigned count = 0;
    // A device that reports zero entities counts as a failure.
    if (!GetEntityCount(&count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, UseCache) || count == 0)
        return false;
    for (unsigned entity = 0; entity < count; ++entity) {
        int type = 0;
        std::string prefix;
        unsigned short version = 0, build = 0;
        unsigned r = 0;
        // One entity that cannot be read ends the walk with false, even when a later entity would
        // have matched.
        if (!GetFwInfo(static_cast<int>(entity), &type, &prefix, &version, &build, &r, nullptr, UseCache))
            return false;
        // The values are converted before the pick and before formatting. The converted values are
        // what bcdBuild and bcdVersion receive.
        version = convertToBCDIfNeeded(version);
        build = convertToBCDIfNeeded(build);
        if (!pick(type, prefix))
            continue;
        const std::string v = toBCDString(version), b = toBCDString(build);
        // Version 0x1234 with build 0x0056 gives major "12", minor "34" and build "0056", which
        // format as "12.34.56". With prefix "U3 " the major becomes "312".
        std::string major = v.substr(0, 2);
        if (isUSBPrefix(prefix) && prefix[1] != ' ')
            major.insert(major.begin(), prefix[1]);
        *text = std::to_string(decimal(major)) + "." + std::to_string(decimal(v.substr(2, 2))) + "." +
                std::to_string(decimal(b));
        if (bcdBuild)
            *bcdBuild = build;
        if (bcdVersion)
            *bcdVersion = version;
        if (rdnf)
            *rdnf = r;
        return true;
    }
    return false;
}

bool Feature0003FirmwareInfo::GetFwFormattedVersion(std::string* text)
{
    // The first entity of type 0 is used, whatever its prefix.
    return formatFirst([](int type, const std::string&) { return type == 0; }, text, nullptr, nullptr, nullptr);
}

bool Feature0003FirmwareInfo::GetFwFormattedVersion(firmwareType kind, std::string* text, unsigned short* bcdBuild,
                                                    unsigned short* bcdVersion, unsigned* rdnf)
{
    // Application firmware is one of the prefixes MPO, MPK or MPM, and bootloader firmware is BOT.
    // Any other kind matches nothing, so formatFirst walks every entity and returns false.
    auto pick = [kind](int, const std::string& prefix) {
        if (kind == firmwareApplication)
            return prefix == "MPO" || prefix == "MPK" || prefix == "MPM";
        if (kind == firmwareBootloader)
            return prefix == "BOT";
        return false;
    };
    return formatFirst(pick, text, bcdBuild, bcdVersion, rdnf);
}

bool Feature0003FirmwareInfo::GetFwVersionInfo(int fwType, std::string* prefix, unsigned short* bcdVersion,
                                               unsigned short* bcdBuild, unsigned* rdnf, std::vector<Byte>* extra_data)
{
    unsigned count = 0;
    // A count of 0 is not rejected here. The loop simply runs no times, and the function ends with
    // false.
    if (!GetEntityCount(&count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, UseCache))
        return false;
    for (unsigned entity = 0; entity < count; ++entity) {
        int type = 0;
        std::string name;
        unsigned short v = 0, b = 0;
        unsigned r = 0;
        std::vector<Byte> extra;
        // Unlike formatFirst, this returns the raw, unconverted BCD values of the first entity
        // whose type matches. The extra bytes go into a local, so extra_data changes only on a
        // match.
        if (!GetFwInfo(static_cast<int>(entity), &type, &name, &v, &b, &r, &extra, UseCache))
            return false;
        if (type != fwType)
            continue;
        if (prefix)
            *prefix = name;
        if (bcdVersion)
            *bcdVersion = v;
        if (bcdBuild)
            *bcdBuild = b;
        if (rdnf)
            *rdnf = r;
        if (extra_data)
            *extra_data = extra;
        return true;
    }
    return false;
}

bool Feature0003FirmwareInfo::GetModelId(unsigned* model)
{
    unsigned transport = 0, pid1 = 0;
    if (!GetEntityCount(nullptr, nullptr, &transport, &pid1, nullptr, nullptr, nullptr, UseCache))
        return false;
    // A null model still requires a successful query, and then returns true.
    if (!model)
        return true;
    // With a non-zero transport, the model is transport in the high 16 bits and pid1 in the low 16
    // bits: transport 0x0004 and pid1 0x4082 give 0x44082. With transport 0, the PID comes from
    // the owning device instead.
    if (transport != 0) {
        *model = transport << 16 | pid1;
    } else {
        auto dev = device();
        if (!dev) {
            setError(ErrDeviceRemoved);
            return false;
        }
        *model = static_cast<unsigned>(dev->pid());
    }
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature0003FirmwareInfo::GetModelId(*model = %x)", *model);
    return true;
}

bool Feature0003FirmwareInfo::GetExtendedModelId(unsigned* extendedModelId, Cached cached)
{
    unsigned ext = 0;
    // Unlike GetModelId, the caller chooses whether the cache is used.
    if (!GetEntityCount(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ext, cached))
        return false;
    if (extendedModelId)
        *extendedModelId = ext;
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature0003FirmwareInfo::GetExtendedModelId(*extendedModelId = %x)", ext);
    return true;
}

}  // namespace devio
