#pragma once
// 0x4521 Disable keys: switches a fixed set of five keys of a keyboard off and
// on by bit, and tells subscribers when another program changes them.
//
// The key byte: bits 4 to 0 stand for the five keys; the operations hand them
// over as five bools in the order bit 4, bit 3, bit 2, bit 1, bit 0.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature4521DisableKeys {
public:
    static constexpr int FeatureId = 0x4521;

    class SettingChange {
    public:
        using Source = IFeature4521DisableKeys;
        virtual ~SettingChange() = default;
        // Another program (software ID `swid`) switched these keys off.
        virtual void onSettingChange(unsigned /*swid*/, bool /*key4*/, bool /*key3*/, bool /*key2*/, bool /*key1*/,
                                     bool /*key0*/)
        {}
    };

    virtual ~IFeature4521DisableKeys() = default;
    // The keys that can be switched off.
    virtual bool GetCapabilities(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0) = 0;
    // The keys switched off now.
    virtual bool GetDisabledKeys(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0) = 0;
    // Switches off the keys that are true (stored for the next connect when the device is away).
    virtual bool SetDisabledKeys(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0) = 0;
};

DEVIO_FEATURE_ANCHOR(4521)

class Feature4521DisableKeys : public Feature,
                               public IFeature4521DisableKeys,
                               public Producer<IFeature4521DisableKeys::SettingChange> {
public:
    DEVIO_FEATURE_CLASS(Feature4521DisableKeys)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetCapabilities = 0, kGetDisabledKeys = 1, kSetDisabledKeys = 2 };

    bool process_pending_changes(bool deviceConfigured) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;

    bool GetCapabilities(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0) override;
    bool GetDisabledKeys(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0) override;
    bool SetDisabledKeys(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0) override;

    // Sends the setting now (claims the configuration).
    bool SetDisabledKeysNow(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0);

private:
    struct Record {
        bool key4, key3, key2, key1, key0;
    };
    bool readKeys(int fn, Cached cached, bool& key4, bool& key3, bool& key2, bool& key1, bool& key0);
    bool applyRecord(const Record& r);

    PendingChanges<Record> pending_{*this};
};

}  // namespace devio
