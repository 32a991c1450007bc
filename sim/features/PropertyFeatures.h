#pragma once
// Simulated measurement and property features: 0x1F1F (firmware properties) and
// 0x1F20 (ADC measurement).
#include <mutex>
#include <string>
#include <vector>

#include "sim/models/HidppDevice.h"

namespace sim {

// 0x1F1F: a list of named int32 or float properties, values little-endian.
class FirmwarePropertiesFeature : public FeatureHandler {
public:
    struct Property {
        std::string name;         // up to 15 bytes
        Byte description = 0x04;  // bit 7 persist, bits 6-4 type (0 int32, 1 float), bits 3-0 size
        Byte flags = 0;           // bit 0 has range, bit 1 read-only
        std::uint32_t value = 0, minimum = 0, maximum = 0;  // raw 32-bit patterns
        bool subscribed = false;
    };

    explicit FirmwarePropertiesFeature(std::vector<Property> properties);
    Answer call(HidppDevice& device, const Request& request) override;

    Property property(std::size_t index) const;
    // Stores a new value and, when the host subscribed to the property, notifies it (event 0).
    void changeValue(HidppDevice& device, std::size_t index, std::uint32_t value);

private:
    mutable std::mutex mutex_;
    std::vector<Property> properties_;
};

// 0x1F20: one measurement with four status bits per channel, the sleep time-out
// and (version 4 on) one extended setting.
class AdcMeasurementFeature : public FeatureHandler {
public:
    explicit AdcMeasurementFeature(Byte version = 4);
    Answer call(HidppDevice& device, const Request& request) override;

    void setState(std::uint16_t value, Byte status);
    // Stores the state and notifies it (event 0).
    void changeState(HidppDevice& device, std::uint16_t value, Byte status);
    Byte sleepTimeout() const;
    Byte extendedValue() const;
    Byte lastChannel() const;

private:
    mutable std::mutex mutex_;
    std::uint16_t value_ = 0;
    Byte status_ = 0;
    Byte sleepTimeout_ = 30;
    Byte extendedValue_ = 0;
    Byte lastChannel_ = 0xFF;
};

}  // namespace sim
