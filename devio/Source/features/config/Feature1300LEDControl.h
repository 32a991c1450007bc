/*
 * Describes the LED feature's wire values and calls. The three enums and LEDInfo hold what replies
 * carry. IFeature1300LEDControl is the interface callers use, and Feature1300LEDControl implements
 * it by sending the Fn function numbers. The static ToString helpers render the enum values for
 * traces.
 */
#pragma once
// LED control feature 0x1300: the device's LEDs, their state and their
// non-volatile settings.
#include <cstdint>
#include <string>

#include "Feature.h"

namespace devio {

enum LEDType : std::uint32_t {
    LEDTypeBattery = 1,
    LEDTypeDPI = 2,
    LEDTypeProfile = 3,
    LEDTypeLogo = 4,
    LEDTypeCosmetic = 5,
};

// Each effect has one bit. LEDInfo::capabilities combines them as a mask, while LEDStateToString
// expects exactly one of them.
enum LEDCapability : std::uint32_t {
    LEDCapOff = 0x01,
    LEDCapOn = 0x02,
    LEDCapBlink = 0x04,
    LEDCapTraveling = 0x08,
    LEDCapRampUp = 0x10,
    LEDCapRampDown = 0x20,
    LEDCapHeartBeat = 0x40,
    LEDCapBreathing = 0x80,
};

// These are plain values, not bits, and LEDNvNone has no case of its own in LEDNvConfigToString.
enum LEDNvConfig : std::uint32_t {
    LEDNvAlwaysOff = 1,
    LEDNvAlwaysOn = 2,
    LEDNvNone = 3,
    LEDNvOnThenOff = 4,
};

// Holds one GetLEDInfo reply, with each byte widened to 32 bits; capabilities comes from two reply
// bytes.
struct LEDInfo {
    std::uint32_t index = 0;
    std::uint32_t type = 0;  // LEDType
    std::uint32_t physicalLEDs = 0;
    std::uint32_t capabilities = 0;    // LEDCapability bits
    std::uint32_t nvCapabilities = 0;  // LEDNvConfig
};

class IFeature1300LEDControl {
public:
    static constexpr int FeatureId = 0x1300;

    virtual ~IFeature1300LEDControl() = default;
    virtual bool GetLEDCount(int& count) = 0;
    virtual bool GetLEDInfo(int index, LEDInfo& info) = 0;
    virtual bool HasSWControl(bool& on) = 0;
    virtual bool SetSWControl(bool on) = 0;
    virtual bool GetLEDState(int index, LEDCapability& state) = 0;
    // flag reports whether the device returned the optional second value; when it is false, second
    // is 0.
    virtual bool GetLEDStateAdditionalInfo(int index, LEDCapability& state, int& first, bool& flag, int& second) = 0;
    // Each of state, first, second and third is sent as its low 16 bits.
    virtual bool SetLEDState(int index, LEDCapability state, int first, int second, int third) = 0;
    virtual bool GetNvConfig(int index, LEDNvConfig& config) = 0;
    virtual bool SetNvConfig(int index, LEDNvConfig config) = 0;
};

DEVIO_FEATURE_ANCHOR(1300)

class Feature1300LEDControl : public Feature, public IFeature1300LEDControl {
public:
    DEVIO_FEATURE_CLASS(Feature1300LEDControl)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetLEDCount = 0,
        kGetLEDInfo = 1,
        kHasSWControl = 2,
        kSetSWControl = 3,
        kGetLEDState = 4,
        kSetLEDState = 5,
        kGetNvConfig = 6,
        kSetNvConfig = 7,
    };

    bool GetLEDCount(int& count) override;
    bool GetLEDInfo(int index, LEDInfo& info) override;
    bool HasSWControl(bool& on) override;
    bool SetSWControl(bool on) override;
    bool GetLEDState(int index, LEDCapability& state) override;
    bool GetLEDStateAdditionalInfo(int index, LEDCapability& state, int& first, bool& flag, int& second) override;
    bool SetLEDState(int index, LEDCapability state, int first, int second, int third) override;
    bool GetNvConfig(int index, LEDNvConfig& config) override;
    bool SetNvConfig(int index, LEDNvConfig config) override;

    static std::string LEDTypeToString(LEDType type);
    static std::string LEDNvConfigToString(int config);
    static std::string LEDCapabilityToString(int capabilities);
    static std::string LEDStateToString(LEDCapability state);

private:
    // LED indexes travel as one byte: anything outside 0..255 is refused
    // (error 46) before a request is made.
    static bool validIndex(int index, const char* name);
    // needed is the smallest reply size the caller will index into, and it is 0 for setters.
    bool request(int fn, const char* name, const std::vector<Byte>& params, std::vector<Byte>& reply,
                 std::size_t needed);
};

}  // namespace devio
