#pragma once
// The interface of 0x0003 Firmware information (the device's firmware
// entities with their type, name prefix, BCD version and build), which the
// device object is written against; Feature0003FirmwareInfo (features/base/)
// implements it.
#include <string>
#include <vector>

#include "IFeature.h"

namespace devio {

enum firmwareType : int {
    firmwareApplication = 0,
    firmwareBootloader = 1,
};

class IFeature0003FirmwareInfo {
public:
    static constexpr int FeatureId = 0x0003;
    virtual ~IFeature0003FirmwareInfo() {}
    virtual bool GetEntityCount(unsigned* count, unsigned* unitId, unsigned* transport, unsigned* pid1, unsigned* pid2,
                                unsigned* pid3, unsigned* extendedModelId, Cached cached) = 0;
    virtual bool GetFwInfo(int entity, int* fwType, std::string* prefix, unsigned short* bcdVersion,
                           unsigned short* bcdBuild, unsigned* rdnf, std::vector<Byte>* extra_data, Cached cached) = 0;
    virtual bool GetFwInfo(int entity, int* fwType, std::string* prefix, std::string* version, std::string* build,
                           unsigned* rdnf, std::vector<Byte>* extra_data, Cached cached) = 0;
    virtual bool GetFwFormattedVersion(std::string* text) = 0;
    virtual bool GetFwFormattedVersion(firmwareType kind, std::string* text, unsigned short* bcdBuild,
                                       unsigned short* bcdVersion, unsigned* rdnf) = 0;
    virtual bool GetFwVersionInfo(int fwType, std::string* prefix, unsigned short* bcdVersion, unsigned short* bcdBuild,
                                  unsigned* rdnf, std::vector<Byte>* extra_data) = 0;
    virtual bool GetModelId(unsigned* model) = 0;
    virtual bool GetExtendedModelId(unsigned* extendedModelId, Cached cached) = 0;
};

}  // namespace devio
