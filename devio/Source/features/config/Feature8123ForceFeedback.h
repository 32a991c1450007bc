#pragma once
// 0x8123 Force feedback: effects of four kinds downloaded into the device's
// force-feedback engine (the device answers each with its effect ID), their
// state, the aperture, two global gains, and an event naming the effects that
// have expired. Effect IDs belong to the device: nothing here keeps them.
#include <cstdint>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature8123ForceFeedback {
public:
    static constexpr int FeatureId = 0x8123;

    // Numbers of the device, passed through: the kind of an effect (its low 4
    // bits go on the wire), the axis it acts on (low 3 bits) and the state
    // asked of an effect (low 8 bits).
    enum EffectType : unsigned int {};
    enum ForceAxis : unsigned int {};
    enum EffectState : unsigned int {};

    class ForceNotification {
    public:
        using Source = IFeature8123ForceFeedback;
        virtual ~ForceNotification() = default;
        virtual void onExpiredForces(const std::vector<unsigned int>& /*effectIds*/) {}
    };

    virtual ~IFeature8123ForceFeedback() = default;
    virtual bool getInfo(unsigned int* info0, unsigned int* info1) = 0;
    virtual bool resetAll() = 0;
    // The downloads: `*effectId` names the effect the request concerns (its low
    // 8 bits) and receives the ID the device answers. A null `effectId` or a
    // NaN among the float values: false with error 46, nothing sent.
    virtual bool downloadEffectConstant(unsigned int* effectId, EffectType type, ForceAxis axis, bool flag,
                                        unsigned int headerWord1, unsigned int headerWord2, float c1, float c2,
                                        unsigned int c3, float c4, unsigned int c5) = 0;
    // 22 parameter bytes: needs the very long report.
    virtual bool downloadEffectPeriodic(unsigned int* effectId, EffectType type, ForceAxis axis, bool flag,
                                        unsigned int headerWord1, unsigned int headerWord2, float p1, float p2,
                                        unsigned int p3, float p4, float p5, unsigned int p6, float p7,
                                        unsigned int p8) = 0;
    virtual bool downloadEffectCondition(unsigned int* effectId, EffectType type, ForceAxis axis, bool flag,
                                         unsigned int headerWord1, unsigned int headerWord2, float k1, float k2,
                                         float k3, float k4, float k5, float k6) = 0;
    virtual bool downloadEffectRamp(unsigned int* effectId, EffectType type, ForceAxis axis, bool flag,
                                    unsigned int headerWord1, unsigned int headerWord2, float r1, float r2, float r3,
                                    unsigned int r4, float r5, unsigned int r6) = 0;
    // The device must answer these two in a long report (16 bytes).
    virtual bool setEffectState(unsigned int effectId, EffectState state) = 0;
    virtual bool destroyEffect(unsigned int effectId) = 0;
    virtual bool getAperture(unsigned int* aperture) = 0;
    virtual bool setAperture(unsigned int aperture) = 0;
    virtual bool getGlobalGains(float* gain1, float* gain2) = 0;
    // A NaN gain: false with error 46, nothing sent.
    virtual bool setGlobalGains(float gain1, float gain2) = 0;
};

DEVIO_FEATURE_ANCHOR(8123)

class Feature8123ForceFeedback : public Feature,
                                 public IFeature8123ForceFeedback,
                                 public Producer<IFeature8123ForceFeedback::ForceNotification> {
public:
    DEVIO_FEATURE_CLASS(Feature8123ForceFeedback)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetInfo = 0,
        kResetAll = 1,
        kDownloadEffect = 2,
        kSetEffectState = 3,
        kDestroyEffect = 4,
        kGetAperture = 5,
        kSetAperture = 6,
        kGetGlobalGains = 7,
        kSetGlobalGains = 8,
    };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool getInfo(unsigned int* info0, unsigned int* info1) override;
    bool resetAll() override;
    bool downloadEffectConstant(unsigned int* effectId, EffectType type, ForceAxis axis, bool flag,
                                unsigned int headerWord1, unsigned int headerWord2, float c1, float c2, unsigned int c3,
                                float c4, unsigned int c5) override;
    bool downloadEffectPeriodic(unsigned int* effectId, EffectType type, ForceAxis axis, bool flag,
                                unsigned int headerWord1, unsigned int headerWord2, float p1, float p2, unsigned int p3,
                                float p4, float p5, unsigned int p6, float p7, unsigned int p8) override;
    bool downloadEffectCondition(unsigned int* effectId, EffectType type, ForceAxis axis, bool flag,
                                 unsigned int headerWord1, unsigned int headerWord2, float k1, float k2, float k3,
                                 float k4, float k5, float k6) override;
    bool downloadEffectRamp(unsigned int* effectId, EffectType type, ForceAxis axis, bool flag,
                            unsigned int headerWord1, unsigned int headerWord2, float r1, float r2, float r3,
                            unsigned int r4, float r5, unsigned int r6) override;
    bool setEffectState(unsigned int effectId, EffectState state) override;
    bool destroyEffect(unsigned int effectId) override;
    bool getAperture(unsigned int* aperture) override;
    bool setAperture(unsigned int aperture) override;
    bool getGlobalGains(float* gain1, float* gain2) override;
    bool setGlobalGains(float gain1, float gain2) override;

    // Sends a finished effect request (function 2); on success `*effectId`
    // (when not null) receives reply byte 0.
    bool downloadEffect(unsigned int* effectId, const std::vector<Byte>& request);
    // Writes the six header bytes (effect ID, type/axis/flag, two words) at the
    // front of `request`, which grows to six bytes when it is shorter.
    static void packEffectHeader(std::vector<Byte>& request, unsigned int effectId, EffectType type, ForceAxis axis,
                                 bool flag, unsigned int headerWord1, unsigned int headerWord2);

    // The wire encodings of the effect fields. Products are taken in single
    // precision, truncated toward zero and saturated at the bounds (huge
    // values and infinities give the bound; NaN, refused by the operations,
    // gives 0).
    static std::uint16_t W16(unsigned int value);  // the low 16 bits
    static std::uint16_t S16(float value);         // x 32767, -32768..32767, two's complement
    static std::uint16_t P16(float value);         // x 32767, 0..65535
    static std::uint8_t L8(float value);           // x 255, 0..255
    static std::uint16_t G16(float value);         // x 65535, 0..65535
};

}  // namespace devio
