#pragma once
// Simulated maintenance features: 0x1800 (generic test), 0x1802 (reset),
// 0x1805 (out-of-box state) and 0x1E00 (hidden features).
#include <mutex>

#include "sim/models/HidppDevice.h"

namespace sim {

// 0x1800: function 0 echoes the command byte and its parameters.
class GenericTestFeature : public FeatureHandler {
public:
    GenericTestFeature();
    Answer call(HidppDevice& device, const Request& request) override;
    void sendEvent(HidppDevice& device, unsigned event, const Bytes& data);
};

// 0x1802: function 0 resets the device (every handler forgets its volatile state).
class DeviceResetFeature : public FeatureHandler {
public:
    DeviceResetFeature();
    Answer call(HidppDevice& device, const Request& request) override;
    std::size_t resets() const;

private:
    mutable std::mutex mutex_;
    std::size_t resets_ = 0;
};

// 0x1805: function 0 puts the device into its out-of-box state.
class OobStateFeature : public FeatureHandler {
public:
    OobStateFeature();
    Answer call(HidppDevice& device, const Request& request) override;
    bool outOfBox() const;

private:
    mutable std::mutex mutex_;
    bool outOfBox_ = false;
};

// 0x1E00: function 0 reads, function 1 writes the hidden-features switch.
class HiddenFeaturesFeature : public FeatureHandler {
public:
    HiddenFeaturesFeature();
    Answer call(HidppDevice& device, const Request& request) override;
    void onReset() override;
    bool enabled() const;

private:
    mutable std::mutex mutex_;
    bool enabled_ = false;
};

}  // namespace sim
