#pragma once
// 0x1C00 Persistent remappable action: reads and writes the actions a device
// keeps in its own memory for its remappable controls, and resets them.
// Every output is preset before the request is sent (the presets stand when
// the operation fails), and every failed send is reported as error 1.
#include <cstdint>

#include "Feature.h"

namespace devio {

class IFeature1C00PersistentRemappableAction {
public:
    static constexpr int FeatureId = 0x1C00;

    // Reply bytes 0-1 (big-endian), 2, 3, 4-5 (big-endian), 6 and 7.
    struct PersistentAction {
        std::uint32_t first = 0xFFFFFFFF;
        Byte second = 0xFF;
        Byte third = 0xFF;
        std::uint32_t fourth = 0xFFFFFFFF;
        Byte fifth[2] = {0xFF, 0xFF};
    };

    virtual ~IFeature1C00PersistentRemappableAction() = default;
    virtual bool getFeatureInfo(unsigned int& info) = 0;
    virtual bool getCount(int& first, int& second) = 0;
    virtual bool getCidInfo(Byte first, Byte second, unsigned int& controlId) = 0;
    virtual bool getPersistentAction(unsigned int controlId, Byte byte, PersistentAction& action) = 0;
    virtual bool setPersistentAction(unsigned int controlId, Byte second, Byte third, unsigned int value,
                                     Byte fifth) = 0;
    virtual bool resetPersistentAction(unsigned int controlId, Byte byte) = 0;
    virtual bool resetToFactorySettings(Byte byte) = 0;
};

DEVIO_FEATURE_ANCHOR(1C00)

class Feature1C00PersistentRemappableAction : public Feature, public IFeature1C00PersistentRemappableAction {
public:
    DEVIO_FEATURE_CLASS(Feature1C00PersistentRemappableAction)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetFeatureInfo = 0,
        kGetCount = 1,
        kGetCidInfo = 2,
        kGetPersistentAction = 3,
        kSetPersistentAction = 4,
        kResetPersistentAction = 5,
        kResetToFactorySettings = 6,
    };

    bool getFeatureInfo(unsigned int& info) override;
    bool getCount(int& first, int& second) override;
    bool getCidInfo(Byte first, Byte second, unsigned int& controlId) override;
    bool getPersistentAction(unsigned int controlId, Byte byte, PersistentAction& action) override;
    bool setPersistentAction(unsigned int controlId, Byte second, Byte third, unsigned int value, Byte fifth) override;
    bool resetPersistentAction(unsigned int controlId, Byte byte) override;
    bool resetToFactorySettings(Byte byte) override;

private:
    // Sends function `fn`; a failed send becomes error 1, a reply shorter than
    // `min` error 2.
    bool exchange(int fn, const std::vector<Byte>& params, std::vector<Byte>& reply, std::size_t min);
};

}  // namespace devio
