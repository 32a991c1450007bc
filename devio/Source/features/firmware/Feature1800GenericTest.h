#pragma once
// HID++ 2.0 feature 0x1800: raw pass-through of a command byte and its parameters, for tests.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature1800GenericTest {
public:
    static constexpr int FeatureId = 0x1800;

    // Every notification of the feature, unparsed.
    class GenericResponse {
    public:
        using Source = IFeature1800GenericTest;
        virtual ~GenericResponse() = default;
        virtual void onTestResponse(int event, const std::vector<Byte>& data)
        {
            (void)event;
            (void)data;
        }
    };

    virtual ~IFeature1800GenericTest() = default;
    virtual bool sendCommand(Byte command, std::vector<Byte> params, std::vector<Byte>* reply) = 0;
};

DEVIO_FEATURE_ANCHOR(1800)

class Feature1800GenericTest : public Feature,
                               public IFeature1800GenericTest,
                               public Producer<IFeature1800GenericTest::GenericResponse> {
public:
    DEVIO_FEATURE_CLASS(Feature1800GenericTest)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kSendCommand = 0 };

    bool sendCommand(Byte command, std::vector<Byte> params, std::vector<Byte>* reply) override;

    void onFeatureReport(int event, const std::vector<Byte>& data) override;
};

}  // namespace devio
