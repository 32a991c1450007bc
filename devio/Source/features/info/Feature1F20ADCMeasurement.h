/*
 * Declares the measurement feature twice: as an interface with a DeviceState result and a Report
 * listener, and as a concrete Feature class that implements it. The concrete class answers device
 * events with onStatusChange and keeps the feature version in a lazily filled cache. The
 * extended-setting calls depend on that cached version.
 */
#pragma once
// HID++ 2.0 feature 0x1F20: an analogue measurement of the device (16 channels), its
// change events, a non-volatile sleep time-out and, from version 4 on, an extended setting.
#include <atomic>
#include <cstdint>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature1F20ADCMeasurement {
public:
    static constexpr int FeatureId = 0x1F20;

    // Holds a decoded value and status bits. statusBit0 to statusBit3 are bits 0 to 3 of the third
    // byte, though they are declared in a different order.
    struct DeviceState {
        std::uint16_t value = 0;
        bool statusBit1 = false;
        bool statusBit0 = false;
        bool statusBit2 = false;
        bool statusBit3 = false;
    };

    // Has no named values; the uint32 base lets any flag number be cast in. The implementation
    // accepts only 1.
    enum SettingsFlags : std::uint32_t {};

    class Report {
    public:
        using Source = IFeature1F20ADCMeasurement;
        virtual ~Report() = default;
        // The default does nothing, so a listener overrides only what it needs.
        virtual void onStatusChange(const DeviceState& state) { (void)state; }
    };

    virtual ~IFeature1F20ADCMeasurement() = default;
    virtual bool GetDeviceState(DeviceState& state, int channel) = 0;
    virtual bool GetNvSleepTimeout(unsigned char& timeout) = 0;
    virtual bool SetNvSleepTimeout(unsigned char timeout) = 0;
    virtual bool GetExtendedSettings(SettingsFlags& flags, unsigned char& value) = 0;
    virtual bool SetExtendedSetting(SettingsFlags flag, unsigned char value) = 0;
};

DEVIO_FEATURE_ANCHOR(1F20)

class Feature1F20ADCMeasurement : public Feature,
                                  public IFeature1F20ADCMeasurement,
                                  public Producer<IFeature1F20ADCMeasurement::Report> {
public:
    // Marks the cached version as not yet read. While the cache holds this value, version() asks
    // the device again.
    static constexpr unsigned kVersionUnknown = 255;

    DEVIO_FEATURE_CLASS(Feature1F20ADCMeasurement)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetDeviceState = 0,
        kGetNvSleepTimeout = 1,
        kSetNvSleepTimeout = 2,
        kGetExtendedSettings = 3,
        kSetExtendedSetting = 4,
    };

    bool GetDeviceState(DeviceState& state, int channel) override;
    bool GetNvSleepTimeout(unsigned char& timeout) override;
    bool SetNvSleepTimeout(unsigned char timeout) override;
    bool GetExtendedSettings(SettingsFlags& flags, unsigned char& value) override;
    bool SetExtendedSetting(SettingsFlags flag, unsigned char value) override;

    bool hasExtendedSettings() const;
    // Asks the root feature for this feature's version and stores it only on success. It is const
    // so that version() can call it, which is why the cache is mutable.
    void cacheFeatureVersion() const;
    unsigned version() const override;
    void onFeatureReport(int event, const std::vector<Byte>& data) override;

private:
    // Read lazily by version(), which callers may reach on any thread.
    mutable std::atomic<std::uint32_t> cachedVersion_{kVersionUnknown};
};

}  // namespace devio
