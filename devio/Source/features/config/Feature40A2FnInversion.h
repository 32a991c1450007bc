#pragma once
// 0x40A2 Fn inversion: reads and sets a keyboard's global Fn inversion, and
// tells subscribers when another program changes it.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature40A2FnInversion {
public:
    static constexpr int FeatureId = 0x40A2;

    class SettingChange {
    public:
        using Source = IFeature40A2FnInversion;
        virtual ~SettingChange() = default;
        // Another program (software ID `swid`) set the inversion.
        virtual void onSettingChange(unsigned /*swid*/, bool /*inverted*/) {}
    };

    virtual ~IFeature40A2FnInversion() = default;
    virtual bool GetGlobalFnInversion(bool& inverted, bool& second) = 0;
    // Stored for the next connect when the device is away.
    virtual bool SetGlobalFnInversion(bool inverted) = 0;
};

DEVIO_FEATURE_ANCHOR(40A2)

class Feature40A2FnInversion : public Feature,
                               public IFeature40A2FnInversion,
                               public Producer<IFeature40A2FnInversion::SettingChange> {
public:
    DEVIO_FEATURE_CLASS(Feature40A2FnInversion)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetGlobalFnInversion = 0, kSetGlobalFnInversion = 1 };

    bool process_pending_changes(bool deviceConfigured) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;

    bool GetGlobalFnInversion(bool& inverted, bool& second) override;
    bool SetGlobalFnInversion(bool inverted) override;

    // Sends the setting now (claims the configuration).
    bool SetGlobalFnInversionNow(bool inverted);

private:
    PendingChanges<bool> pending_{*this};
};

}  // namespace devio
