/*
 * Drives the per-key lighting feature through numbered HID++ functions. The info queries decode
 * fixed offsets of a reply whose minimum length is passed to settings::get, and every read passes
 * NoCache. Key colours travel as 4-byte records, at most MaxRecords per request. Both GetKeyColors
 * forms go through readKeyColors, which asks GetKeyTypeInfo for the key count and then pages
 * through the keys by start index. SetKeyColors sends the first chunk and calls itself on the
 * rest; FlushLEDS is a separate call.
 */
#include "Feature8080PerKeyLighting.h"

#include <algorithm>

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8080, Feature8080PerKeyLighting)

bool Feature8080PerKeyLighting::GetInfo(LightingInfo& info)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetInfo, {}, reply, 7, NoCache))
        return false;
    // Reply byte 2 is skipped: the three words are read big-endian from offsets 0, 3 and 5, so at
    // least 7 bytes are required.
    info.word0 = static_cast<std::uint16_t>(be16(reply, 0));
    info.word1 = static_cast<std::uint16_t>(be16(reply, 3));
    info.word2 = static_cast<std::uint16_t>(be16(reply, 5));
    return true;
}

bool Feature8080PerKeyLighting::GetKeyTypeInfo(KeyType type, KeyTypeInfo& info)
{
    std::vector<Byte> params, reply;
    put16(params, type);
    if (!settings::get(*this, kGetKeyTypeInfo, params, reply, 5, NoCache))
        return false;
    // The key count comes from bytes 0-1, big-endian, and three single bytes follow it, which is
    // why the minimum reply length is 5.
    info.keyCount = static_cast<std::int32_t>(be16(reply, 0));
    info.value1 = reply[2];
    info.value2 = reply[3];
    info.value3 = reply[4];
    return true;
}

bool Feature8080PerKeyLighting::GetKeyColors(KeyType type, std::vector<KeyColorCombination>& colors)
{
    return readKeyColors(type, nullptr, colors);
}

// The unnamed unsigned short is ignored; only `options` reaches the request.
bool Feature8080PerKeyLighting::GetKeyColors(KeyType type, unsigned short, PersistenceOptions options,
                                             std::vector<KeyColorCombination>& colors)
{
    return readKeyColors(type, &options, colors);
}

// Each chunk takes exactly the records it asked for: the rest of a very long
// reply is padding, not keys.
bool Feature8080PerKeyLighting::readKeyColors(KeyType type, const PersistenceOptions* options,
                                              std::vector<KeyColorCombination>& colors)
{
    KeyTypeInfo info;
    if (!GetKeyTypeInfo(type, info))  // virtual: an override is used
        return false;
    // A key count of zero or below sends no colour request at all and returns true, leaving
    // `colors` unchanged.
    int remaining = info.keyCount;
    unsigned start = 0;
    while (remaining > 0) {
        // For 30 keys the loop sends chunks of 14, 14 and 2, at start indices 0, 14 and 28.
        const int chunk = std::min(MaxRecords, remaining);
        std::vector<Byte> params, reply;
        // The parameters are the type and the start index, each as 16 bits, then the options byte
        // only when the options form was called.
        put16(params, type);
        put16(params, start);
        if (options)
            params.push_back(static_cast<Byte>(*options));
        // The needed length is a 4-byte header plus 4 bytes per record; a chunk of 2 needs 12
        // bytes.
        if (!settings::get(*this, kGetKeyColors, params, reply, 4 + 4 * static_cast<std::size_t>(chunk), NoCache))
            return false;
        for (int i = 0; i < chunk; ++i) {
            // Record i sits at 4 + 4i, as the key ID followed by its three components.
            const std::size_t at = 4 + 4 * static_cast<std::size_t>(i);
            colors.push_back(KeyColorCombination{reply[at], reply[at + 1], reply[at + 2], reply[at + 3]});
        }
        remaining -= chunk;
        start += static_cast<unsigned>(chunk);
    }
    return true;
}

bool Feature8080PerKeyLighting::SetKeyColors(KeyType type, const std::vector<KeyColorCombination>& colors)
{
    // The count field and the records in this request are capped at 14, whatever the list length.
    const std::size_t n = std::min(colors.size(), static_cast<std::size_t>(MaxRecords));
    std::vector<Byte> params;
    put16(params, type);
    put16(params, static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const KeyColorCombination& c = colors[i];
        params.insert(params.end(), {c.keyId, c.component1, c.component2, c.component3});
    }
    if (!command(kSetKeyColors, params))
        return false;
    // A list of 14 or fewer entries, including an empty one, stops after this single request. For
    // 30 entries the requests carry 14, 14 and 2 records. A failed request ends the chain, so
    // earlier chunks have already been sent.
    if (colors.size() <= n)
        return true;
    const std::vector<KeyColorCombination> rest(colors.begin() + static_cast<std::ptrdiff_t>(n), colors.end());
    return SetKeyColors(type, rest);  // virtual: an override is used
}

bool Feature8080PerKeyLighting::SetAllKeysToColor(KeyType type, Byte component1, Byte component2, Byte component3)
{
    std::vector<Byte> params;
    put16(params, type);
    // The parameters are the 16-bit type and then the three component bytes, 5 bytes in all.
    params.insert(params.end(), {component1, component2, component3});
    return command(kSetAllKeysToColor, params);
}

bool Feature8080PerKeyLighting::FlushLEDS() { return command(kFlushLEDS); }

bool Feature8080PerKeyLighting::FlushLEDS(PersistenceOptions options)
{
    // Only the low 8 bits of `options` are sent, as the single parameter byte.
    return command(kFlushLEDS, {static_cast<Byte>(options)});
}

}  // namespace devio
