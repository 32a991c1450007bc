#pragma once
// 0x8310 Equaliser: band count, gain range and capabilities, the band
// frequencies and gains, and microphone noise reduction. The class answers
// its feature version from the device's root feature.
#include <atomic>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature8310Equalizer {
public:
    static constexpr int FeatureId = 0x8310;

    virtual ~IFeature8310Equalizer() = default;
    // Cached: the description does not change.
    virtual bool getEQInfo(int& count, int& dbRange, int& capabilities) = 0;
    // Replaces `frequencies` with the bands from `startIndex` that one reply
    // holds (at most 7 in a long report); a start outside the band count:
    // false, nothing sent.
    virtual bool getFrequencies(int startIndex, std::vector<int>& frequencies) = 0;
    // Appends one signed gain per band.
    virtual bool getFrequencyGains(std::vector<int>& gains) = 0;
    // Sends the low 8 bits of the lead byte and of each gain.
    virtual bool setFrequencyGains(const int& leadByte, const std::vector<int>& gains) = 0;
    virtual bool getMicNoiseReduction(int& value) = 0;
    // 0 or 1; any other value: false with error 46, nothing sent.
    virtual bool setMicNoiseReduction(const int& value) = 0;
};

DEVIO_FEATURE_ANCHOR(8310)

class Feature8310Equalizer : public Feature, public IFeature8310Equalizer {
public:
    DEVIO_FEATURE_CLASS(Feature8310Equalizer)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetEQInfo = 0,
        kGetFrequencies = 1,
        kGetFrequencyGains = 2,
        kSetFrequencyGains = 3,
        kGetMicNoiseReduction = 4,
        kSetMicNoiseReduction = 5,
    };

    // The version the device's root feature gives for 0x8310, asked until it
    // answers; 255 while it is unknown (asked again on the next call). An
    // object without a device answers the feature table's version.
    unsigned version() const override;

    bool getEQInfo(int& count, int& dbRange, int& capabilities) override;
    bool getFrequencies(int startIndex, std::vector<int>& frequencies) override;
    bool getFrequencyGains(std::vector<int>& gains) override;
    bool setFrequencyGains(const int& leadByte, const std::vector<int>& gains) override;
    bool getMicNoiseReduction(int& value) override;
    bool setMicNoiseReduction(const int& value) override;

    // Asks the root feature for the version unless it is known; true when it is.
    bool cacheFeatureVersion() const;

    static constexpr unsigned UnknownVersion = 255;

private:
    // Both atomic: version() may run on any thread. A device version of 255
    // is kept too: `versionKnown_` says whether the cache holds one.
    mutable std::atomic<unsigned> cachedVersion_{UnknownVersion};
    mutable std::atomic<bool> versionKnown_{false};
};

}  // namespace devio
