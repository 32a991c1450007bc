/*
 * Declares the 0x8070 interface, its typed device values and its report, and the class that
 * implements it. The interface works with raw zone and effect indices plus typed numbers from the
 * device. The class adds the zone table filled by enumerateZones and the cached version that gates
 * the later functions and the event path.
 */
#pragma once
// Colour LED effects feature 0x8070: zones, their effects, effect settings,
// software control, LED bin data and non-volatile settings (among them the
// start-up lighting). The zone and effect table is read once per object.
#include <atomic>
#include <cstdint>

#include "Feature.h"

namespace devio {

class IFeature8070ColorLEDEffects {
public:
    static constexpr int FeatureId = 0x8070;

    // These enums have no or few named values and wrap raw numbers from the device, so a plain int
    // cannot be passed where one is expected without a cast.
    enum ZoneLocation : std::int32_t {};
    // -1 marks an EffectInfo that no successful read has filled.
    enum EffectId : std::int32_t { EffectNotRead = -1 };
    // Passed to GetNvConfig and SetNvConfig, which send it as a 16-bit value.
    enum NvCapability : std::int32_t { NvBootUpEffect = 1 };
    enum ExtCapability : std::int32_t {};
    enum LedBinIndex : std::int32_t {};

    // Filled by GetZoneInfo: index is the zone asked for, and location, effectCount and extra come
    // from reply offsets 1, 3 and 4.
    struct ZoneInfo {
        std::int32_t index = 0;
        ZoneLocation location = ZoneLocation(0);
        std::int32_t effectCount = 0;
        std::int32_t extra = 0;
    };

    // word1 and word2 are the 16-bit values at reply offsets 4 and 6, kept unparsed.
    struct EffectInfo {
        EffectId effectId = EffectNotRead;
        std::uint16_t word1 = 0;
        std::uint16_t word2 = 0;
    };

    // The four 16-bit values GetLEDBinInfo reads from offsets 2, 4, 6 and 8.
    struct LedBinInfo {
        std::int32_t value0 = 0;
        std::int32_t value1 = 0;
        std::int32_t value2 = 0;
        std::int32_t value3 = 0;
    };

    class Report {
    public:
        using Source = IFeature8070ColorLEDEffects;
        virtual ~Report() = default;
        // Receives the whole event data, at least four bytes. The default does nothing, so a
        // subscriber overrides it only if it wants sync events.
        virtual void onSyncReport(const std::vector<Byte>& /*data*/) {}
    };

    virtual ~IFeature8070ColorLEDEffects() = default;
    virtual bool GetInfo(int& zoneCount, NvCapability& nv, ExtCapability& ext) = 0;
    virtual bool GetZoneInfo(int zone, ZoneInfo& info) = 0;
    // flag is sent as a second request byte, 1 or 0. params receives up to 10 bytes of the reply.
    virtual bool GetZoneEffect(int zone, int& effectIndex, std::vector<Byte>& params, bool flag) = 0;
    virtual bool GetZoneEffectInfo(int zone, int effect, EffectInfo& info) = 0;
    virtual bool SetZoneEffectByIndex(int zone, int effect, const std::vector<Byte>& params) = 0;
    // Selects by location and effect id rather than by index, using the zone table.
    virtual bool SetZoneEffect(const ZoneLocation& location, const EffectId& id, const std::vector<Byte>& params) = 0;
    // True only for a known, non-zero version.
    virtual bool isVersion1OrLater() = 0;
    virtual bool GetNvConfig(NvCapability cap, unsigned char* a, unsigned char* b, unsigned char* c) = 0;
    virtual bool SetNvConfig(NvCapability cap, unsigned char a, unsigned char b, unsigned char c) = 0;
    virtual bool GetLEDBinInfo(int zone, const LedBinIndex& bin, LedBinInfo& info) = 0;
    virtual bool GetSWControl(bool& first, bool& second) = 0;
    virtual bool SetSWControl(bool first, bool second) = 0;
    virtual bool GetEffectSettings(int zone, int& first, std::vector<Byte>& settings) = 0;
    virtual bool ClearEffectSettings(int zone) = 0;
    virtual bool SetCyclingSense(int sense) = 0;
    virtual bool GetCurrentColor(int zone, int& c1, int& c2, int& c3) = 0;
    virtual bool SynchronizeEffect(int zone, int value) = 0;
};

DEVIO_FEATURE_ANCHOR(8070)

class Feature8070ColorLEDEffects : public Feature,
                                   public IFeature8070ColorLEDEffects,
                                   public Producer<IFeature8070ColorLEDEffects::Report> {
public:
    // One zones_ entry. The index of an effect in effects is the effect index the device expects.
    struct ZoneItem {
        ZoneLocation location = ZoneLocation(0);
        std::vector<EffectInfo> effects;
    };

    // Reads the zone and effect table and the feature version from the device.
    DEVIO_FEATURE_CLASS(Feature8070ColorLEDEffects)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetInfo = 0,
        kGetZoneInfo = 1,
        kGetZoneEffectInfo = 2,
        kSetZoneEffect = 3,
        kGetNvConfig = 4,
        kSetNvConfig = 5,
        kGetLEDBinInfo = 6,
        kGetSWControl = 7,
        kSetSWControl = 8,
        kGetEffectSettings = 9,
        kClearEffectSettings = 10,
        kSetCyclingSense = 11,
        kGetCurrentColor = 12,
        kSynchronizeEffect = 13,
        kGetZoneEffect = 14,
    };
    ~Feature8070ColorLEDEffects() override;

    bool GetInfo(int& zoneCount, NvCapability& nv, ExtCapability& ext) override;
    bool GetZoneInfo(int zone, ZoneInfo& info) override;
    bool GetZoneEffect(int zone, int& effectIndex, std::vector<Byte>& params, bool flag) override;
    bool GetZoneEffectInfo(int zone, int effect, EffectInfo& info) override;
    bool SetZoneEffectByIndex(int zone, int effect, const std::vector<Byte>& params) override;
    bool SetZoneEffect(const ZoneLocation& location, const EffectId& id, const std::vector<Byte>& params) override;
    bool isVersion1OrLater() override;
    bool GetNvConfig(NvCapability cap, unsigned char* a, unsigned char* b, unsigned char* c) override;
    bool SetNvConfig(NvCapability cap, unsigned char a, unsigned char b, unsigned char c) override;
    bool GetLEDBinInfo(int zone, const LedBinIndex& bin, LedBinInfo& info) override;
    bool GetSWControl(bool& first, bool& second) override;
    bool SetSWControl(bool first, bool second) override;
    bool GetEffectSettings(int zone, int& first, std::vector<Byte>& settings) override;
    bool ClearEffectSettings(int zone) override;
    bool SetCyclingSense(int sense) override;
    bool GetCurrentColor(int zone, int& c1, int& c2, int& c3) override;
    bool SynchronizeEffect(int zone, int value) override;

    bool enumerateZones();
    void cacheFeatureVersion() const;
    unsigned version() const override;  // asks the device while unknown
    // Runs on the device's input thread: never sends a request there.
    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    // Empty until enumeration succeeds with at least one zone. A reference is returned, so it
    // tracks later changes to the table.
    const std::vector<ZoneItem>& zones() const { return zones_; }

private:
    // Marks a version not learned yet. It is both the starting value and what remains after a
    // failed lookup.
    static constexpr unsigned kVersionUnknown = 255;

    bool zoneOk(int zone);  // enumerateZones() and zone within the list

    // Written only by enumerateZones: appended to during the read and cleared on failure.
    std::vector<ZoneItem> zones_;
    // Atomic because onFeatureReport reads it on the input thread while other calls may write it.
    // It is mutable so the const cacheFeatureVersion and version can fill it.
    mutable std::atomic<unsigned> cachedVersion_{kVersionUnknown};
};

}  // namespace devio
