#pragma once
// 0x4220 Lock key state: the state of a keyboard's lock keys (a bit set), on
// request and as an event whenever it changes.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature4220LockKeyState {
public:
    static constexpr int FeatureId = 0x4220;

    class Report {
    public:
        using Source = IFeature4220LockKeyState;
        virtual ~Report() = default;
        virtual void onLockKeyChange(short /*lockStates*/) {}
    };

    virtual ~IFeature4220LockKeyState() = default;
    // Always asks the device.
    virtual bool GetLockState(short* lockStates) = 0;
};

DEVIO_FEATURE_ANCHOR(4220)

class Feature4220LockKeyState : public Feature,
                                public IFeature4220LockKeyState,
                                public Producer<IFeature4220LockKeyState::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature4220LockKeyState)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetLockState = 0 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetLockState(short* lockStates) override;
};

}  // namespace devio
