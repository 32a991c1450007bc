/*
 * Wraps the equaliser functions of 0x8310 and takes the feature version from the device's root
 * feature rather than the feature table. getEQInfo reads the band count, gain range and
 * capabilities into the cache. getFrequencies and getFrequencyGains call it first and use the
 * count to limit what they take from a reply. Gains travel as signed bytes, and noise reduction is
 * a single 0-or-1 byte. The version cache is a pair of atomics that cacheFeatureVersion fills and
 * version() reads.
 */
#include "Feature8310Equalizer.h"

#include <algorithm>

#include "Feature0000Root.h"
#include "FeatureSettings.h"
#include "IDevice.h"

namespace devio {

DEVIO_FEATURE(8310, Feature8310Equalizer)

unsigned Feature8310Equalizer::version() const
{
    // Without a device object there is nobody to ask: the feature table's
    // version stands.
    if (!device())
        return Feature::version();
    // A failed query leaves 255 as the answer, and the next call asks again.
    cacheFeatureVersion();
    return versionKnown_ ? cachedVersion_.load() : UnknownVersion;
}

bool Feature8310Equalizer::cacheFeatureVersion() const
{
    // Once the version is known, no further root query is made.
    if (versionKnown_)
        return true;
    auto dev = device();
    if (!dev)
        return false;
    auto root = dev->feature<IFeature0000Root>();
    unsigned found = 0;
    // Only the sixth output, the version, is wanted. NoCache makes the root feature ask the device
    // itself.
    if (!root || !root->GetFeature(FeatureId, nullptr, nullptr, nullptr, nullptr, &found, NoCache))
        return false;
    // Two threads may both ask; both store the same value.
    cachedVersion_ = found;
    // Set after the version is stored, so a reader that sees true also sees the stored value.
    versionKnown_ = true;
    return true;
}

bool Feature8310Equalizer::getEQInfo(int& count, int& dbRange, int& capabilities)
{
    std::vector<Byte> reply;
    // At least 3 bytes are required, so the three reads below stay in range.
    if (!settings::get(*this, kGetEQInfo, {}, reply, 3, UseCache))
        return false;
    count = reply[0];
    dbRange = reply[1];
    capabilities = reply[2];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature8310Equalizer::getEQInfo(count = %d, dbRange = %d, capabilities = %d)", count, dbRange,
             capabilities);
    return true;
}

bool Feature8310Equalizer::getFrequencies(int startIndex, std::vector<int>& frequencies)
{
    int count = 0, dbRange = 0, capabilities = 0;
    // With 10 bands, a start of 10 or -1 is refused before any request is sent.
    if (!getEQInfo(count, dbRange, capabilities) || startIndex < 0 || startIndex >= count)
        return false;
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetFrequencies, {static_cast<Byte>(startIndex)}, reply, 2, UseCache))
        return false;
    frequencies.clear();
    // Reply byte 0 is skipped, and each band then takes two big-endian bytes. Example: 10 bands,
    // start 7, 16-byte reply: (16 - 1) / 2 = 7 pairs fit, but only 10 - 7 = 3 are taken.
    const std::size_t n = std::min((reply.size() - 1) / 2, static_cast<std::size_t>(count - startIndex));
    for (std::size_t i = 0; i < n; ++i)
        frequencies.push_back(static_cast<int>(be16(reply, 1 + 2 * i)));
    return true;
}

bool Feature8310Equalizer::getFrequencyGains(std::vector<int>& gains)
{
    int count = 0, dbRange = 0, capabilities = 0;
    if (!getEQInfo(count, dbRange, capabilities))
        return false;
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetFrequencyGains, {}, reply, 1, NoCache))
        return false;
    // One byte per band, but never past the reply's end. Each byte is sign-extended, so 0xF6 reads
    // as -10.
    const std::size_t n = std::min(static_cast<std::size_t>(count), reply.size());
    for (std::size_t i = 0; i < n; ++i)
        gains.push_back(static_cast<signed char>(reply[i]));
    return true;
}

bool Feature8310Equalizer::setFrequencyGains(const int& leadByte, const std::vector<int>& gains)
{
    // Negative gains go out in two's complement, e.g. -3 as 0xFD.
    std::vector<Byte> params{static_cast<Byte>(leadByte)};
    for (int gain : gains)
        params.push_back(static_cast<Byte>(gain));
    return command(kSetFrequencyGains, params);
}

bool Feature8310Equalizer::getMicNoiseReduction(int& value)
{
    return settings::getByte(*this, kGetMicNoiseReduction, {}, &value, NoCache);
}

bool Feature8310Equalizer::setMicNoiseReduction(const int& value)
{
    // Checked before any request, so a bad value never reaches the device.
    if (value != 0 && value != 1) {
        setError(ErrInvalidArgument);
        return false;
    }
    return command(kSetMicNoiseReduction, {static_cast<Byte>(value)});
}

}  // namespace devio
