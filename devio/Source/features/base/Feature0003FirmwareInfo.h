#pragma once
// 0x0003 Firmware information: the device's firmware entities with their
// type, name prefix, BCD version and build.
#include <string>

#include "Feature.h"
#include "IFeature0003FirmwareInfo.h"

namespace devio {

DEVIO_FEATURE_ANCHOR(0003)

class Feature0003FirmwareInfo : public Feature, public IFeature0003FirmwareInfo {
public:
    DEVIO_FEATURE_CLASS(Feature0003FirmwareInfo)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kGetEntityCount = 0, kGetFwInfo = 1 };

    bool GetEntityCount(unsigned* count, unsigned* unitId, unsigned* transport, unsigned* pid1, unsigned* pid2,
                        unsigned* pid3, unsigned* extendedModelId, Cached cached) override;
    bool GetFwInfo(int entity, int* fwType, std::string* prefix, unsigned short* bcdVersion, unsigned short* bcdBuild,
                   unsigned* rdnf, std::vector<Byte>* extra_data, Cached cached) override;
    bool GetFwInfo(int entity, int* fwType, std::string* prefix, std::string* version, std::string* build,
                   unsigned* rdnf, std::vector<Byte>* extra_data, Cached cached) override;
    bool GetFwFormattedVersion(std::string* text) override;
    bool GetFwFormattedVersion(firmwareType kind, std::string* text, unsigned short* bcdBuild,
                               unsigned short* bcdVersion, unsigned* rdnf) override;
    bool GetFwVersionInfo(int fwType, std::string* prefix, unsigned short* bcdVersion, unsigned short* bcdBuild,
                          unsigned* rdnf, std::vector<Byte>* extra_data) override;
    bool GetModelId(unsigned* model) override;
    bool GetExtendedModelId(unsigned* extendedModelId, Cached cached) override;

    // No I/O: valid BCD stays, anything else is clamped to 9999 and re-encoded.
    static unsigned short convertToBCDIfNeeded(unsigned short value);
    // Four upper-case hexadecimal digits, most significant first.
    static std::string toBCDString(unsigned short value);
    // "U", a digit or a space, then a space.
    static bool isUSBPrefix(const std::string& prefix);

private:
    // Steps shared by both formatted-version forms: walks the entities and
    // formats the first one `pick` accepts.
    template <class Pick>
    bool formatFirst(Pick pick, std::string* text, unsigned short* bcdBuild, unsigned short* bcdVersion,
                     unsigned* rdnf);
};

}  // namespace devio
