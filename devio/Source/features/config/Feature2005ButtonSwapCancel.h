#pragma once
// 0x2005 Button swap cancel: reads and sets the swap mode, keeps the setting
// for a disconnected device, and tells subscribers when another program
// changes it.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature2005ButtonSwapCancel {
public:
    static constexpr int FeatureId = 0x2005;

    class SettingChange {
    public:
        using Source = IFeature2005ButtonSwapCancel;
        virtual ~SettingChange() = default;
        // Another program (software ID `swid`) set the swap mode.
        virtual void onSettingChange(unsigned int /*swid*/, bool /*mode*/) {}
    };

    virtual ~IFeature2005ButtonSwapCancel() = default;
    virtual bool GetSwapMode(bool* mode) = 0;
    // Stored for the next connect when the device is away.
    virtual bool SetSwapMode(bool mode) = 0;
};

DEVIO_FEATURE_ANCHOR(2005)

class Feature2005ButtonSwapCancel : public Feature,
                                    public IFeature2005ButtonSwapCancel,
                                    public Producer<IFeature2005ButtonSwapCancel::SettingChange> {
public:
    DEVIO_FEATURE_CLASS(Feature2005ButtonSwapCancel)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetSwapMode = 0, kSetSwapMode = 1 };

    bool process_pending_changes(bool deviceConfigured) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;

    bool GetSwapMode(bool* mode) override;
    bool SetSwapMode(bool mode) override;

    // Sends the setting now (claims the configuration).
    bool SetSwapModeNow(bool mode);

private:
    PendingChanges<bool> pending_{*this};
};

}  // namespace devio
