/*
 * Declares feature 0x1815 twice: as an abstract interface and as a concrete Feature class that
 * implements it. Every call takes a host index and returns true on success, handing results back
 * through out-pointers. Friendly names can be read or written in byte chunks starting at
 * byteIndex, or read whole through the string overload. That overload can answer from two per-host
 * arrays, each sized for twenty slots.
 */
#pragma once
// HID++ 2.0 feature 0x1815: describes the host slots of a multi-host device.
#include <array>
#include <string>
#include <vector>

#include "Feature.h"

namespace devio {

// The abstract view of the feature. Each call returns a bool for success and writes its results
// only through the pointers it is given.
class IFeature1815HostsInfos {
public:
    static constexpr int FeatureId = 0x1815;

    virtual ~IFeature1815HostsInfos() = default;
    virtual bool GetFeatureInfos(int* capabilityMask, short* nbHost, short* currHost) = 0;
    virtual bool GetHostInfos(short hostIndex, short* currHost, short* status, short* hostInfo2, short* hostInfo3,
                              short* friendlyNameLen, short* hostInfo5) = 0;
    virtual bool GetHostDescriptor(short hostIndex, short page, std::vector<Byte>* descriptor) = 0;
    // Moves one chunk of a name, starting at byteIndex inside it. The string overload at the end
    // of the interface deals in whole names.
    virtual bool GetHostFriendlyName(short hostIndex, short byteIndex, std::vector<Byte>* chunk) = 0;
    virtual bool SetHostFriendlyName(short hostIndex, short byteIndex, std::vector<Byte> bytes) = 0;
    virtual bool MoveHost(short hostIndex, short newIndex) = 0;
    virtual bool DeleteHost(short hostIndex) = 0;
    virtual bool GetHostOSVersion(short hostIndex, short* hostIndexOut, short* OSType, unsigned int* OSMajorVersion,
                                  unsigned int* OSMinorVersion, unsigned int* OSPatchVersion) = 0;
    virtual bool SetHostOSVersion(short hostIndex, short OSType, unsigned int OSMajorVersion,
                                  unsigned int OSMinorVersion, unsigned int OSPatchVersion) = 0;
    // The whole friendly name of a host (0 to 19); useCache answers from the last complete read.
    virtual bool GetHostFriendlyName(short hostIndex, std::string* name, bool useCache) = 0;
};

DEVIO_FEATURE_ANCHOR(1815)

class Feature1815HostsInfos : public Feature, public IFeature1815HostsInfos {
public:
    // The number of host slots. It sizes both per-host arrays below, so each host index from 0 to
    // 19 has one entry in each.
    static constexpr unsigned kHostSlots = 20;

    DEVIO_FEATURE_CLASS(Feature1815HostsInfos)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetFeatureInfos = 0,
        kGetHostInfos = 1,
        kGetHostDescriptor = 2,
        kGetHostFriendlyName = 3,
        kSetHostFriendlyName = 4,
        kMoveHost = 5,
        kDeleteHost = 6,
        kGetHostOSVersion = 7,
        kSetHostOSVersion = 8,
    };

    bool GetFeatureInfos(int* capabilityMask, short* nbHost, short* currHost) override;
    bool GetHostInfos(short hostIndex, short* currHost, short* status, short* hostInfo2, short* hostInfo3,
                      short* friendlyNameLen, short* hostInfo5) override;
    bool GetHostDescriptor(short hostIndex, short page, std::vector<Byte>* descriptor) override;
    bool GetHostFriendlyName(short hostIndex, short byteIndex, std::vector<Byte>* chunk) override;
    bool SetHostFriendlyName(short hostIndex, short byteIndex, std::vector<Byte> bytes) override;
    bool MoveHost(short hostIndex, short newIndex) override;
    bool DeleteHost(short hostIndex) override;
    bool GetHostOSVersion(short hostIndex, short* hostIndexOut, short* OSType, unsigned int* OSMajorVersion,
                          unsigned int* OSMinorVersion, unsigned int* OSPatchVersion) override;
    bool SetHostOSVersion(short hostIndex, short OSType, unsigned int OSMajorVersion, unsigned int OSMinorVersion,
                          unsigned int OSPatchVersion) override;
    bool GetHostFriendlyName(short hostIndex, std::string* name, bool useCache) override;

private:
    // Runs parallel to names_: entry i says whether names_[i] may answer a cached read. The braces
    // value-initialise every entry to false.
    std::array<bool, kHostSlots> nameCached_{};
    std::array<std::string, kHostSlots> names_;
};

}  // namespace devio
