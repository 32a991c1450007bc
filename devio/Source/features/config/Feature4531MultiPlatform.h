#pragma once
// 0x4531 Multi platform: a multi-host device keeps a platform per host and
// describes the platforms it knows; reads and sets them and reports the
// device's own changes. Each request is sent once.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature4531MultiPlatform {
public:
    static constexpr int FeatureId = 0x4531;

    class Report {
    public:
        using Source = IFeature4531MultiPlatform;
        virtual ~Report() = default;
        // The first three bytes of the event.
        virtual void onPlatformChangeEvent(short, short, short) {}
    };

    virtual ~IFeature4531MultiPlatform() = default;
    // The capability mask is a signed 16-bit value.
    virtual bool GetFeatureInfos(int* capabilityMask, short* numPlatforms, short* numPlatformDescr, short* numHosts,
                                 short* currentHost, short* currentHostPlatform) = 0;
    // `descriptor` receives the whole reply (16 bytes or more).
    virtual bool GetPlatformDescriptor(short index, std::vector<Byte>* descriptor) = 0;
    virtual bool GetHostPlatform(short hostIndex, short* hostIndexOut, short* status, short* platform,
                                 short* platformSource, short* autoplatform, short* autoDescr) = 0;
    // Sends the low bytes of both numbers.
    virtual bool setHostPlatform(short hostIndex, short platform) = 0;
};

DEVIO_FEATURE_ANCHOR(4531)

class Feature4531MultiPlatform : public Feature,
                                 public IFeature4531MultiPlatform,
                                 public Producer<IFeature4531MultiPlatform::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature4531MultiPlatform)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetFeatureInfos = 0,
        kGetPlatformDescriptor = 1,
        kGetHostPlatform = 2,
        kSetHostPlatform = 3,
    };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetFeatureInfos(int* capabilityMask, short* numPlatforms, short* numPlatformDescr, short* numHosts,
                         short* currentHost, short* currentHostPlatform) override;
    bool GetPlatformDescriptor(short index, std::vector<Byte>* descriptor) override;
    bool GetHostPlatform(short hostIndex, short* hostIndexOut, short* status, short* platform, short* platformSource,
                         short* autoplatform, short* autoDescr) override;
    bool setHostPlatform(short hostIndex, short platform) override;
};

}  // namespace devio
