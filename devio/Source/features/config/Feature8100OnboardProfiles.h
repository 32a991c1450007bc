#pragma once
// Onboard profiles feature 0x8100: onboard/host mode, active profile and
// resolution, and raw reads and writes of the profile memory.
#include <cstdint>

#include "Feature.h"

namespace devio {

using ProfileId = std::uint32_t;  // on the wire: the low 16 bits, big-endian

struct OnboardProfilesInfo {
    std::uint32_t memoryModel = 0;      // reply byte 0
    std::uint32_t profileFormat = 0;    // reply byte 1
    std::uint32_t macroFormat = 0;      // reply byte 2
    std::uint32_t profileCount = 0;     // reply byte 3
    std::uint32_t profileCountOob = 0;  // reply byte 4
    std::uint32_t buttonCount = 0;      // reply byte 5
    std::uint32_t sectorCount = 0;      // reply byte 6
    std::uint32_t sectorSize = 0;       // reply bytes 7-8
    bool mechanicalLayoutFlag = false;  // reply byte 9, bits 0-1 equal 2
    bool variousInfoFlag = false;       // reply byte 9, bits 2-3 equal 2
};

class IFeature8100OnboardProfiles {
public:
    static constexpr int FeatureId = 0x8100;

    class Report {
    public:
        using Source = IFeature8100OnboardProfiles;
        virtual ~Report() = default;
        virtual void onProfileActivated(ProfileId) {}
        virtual void onActiveProfileResolutionChanged(int) {}
    };

    virtual ~IFeature8100OnboardProfiles() = default;
    virtual bool GetOnboardProfilesInfo(OnboardProfilesInfo& info) = 0;
    virtual bool SetOnboardMode(bool onboard) = 0;
    virtual bool IsOnboardMode(bool& onboard) = 0;
    virtual bool SetActiveProfile(ProfileId profile) = 0;
    virtual bool GetActiveProfile(ProfileId& profile) = 0;
    virtual bool ReadData(int sector, int address, std::vector<Byte>& data) = 0;
    virtual bool BeginWrite(int sector, int address, int count) = 0;
    virtual bool WriteData(const std::vector<Byte>& data, int& result) = 0;
    virtual bool EndWrite() = 0;
    virtual bool ExecuteMacro(int first, int second) = 0;
    virtual bool GetCRC(int sector, std::vector<Byte>& crc) = 0;
    virtual bool GetActiveProfileResolution(int& resolution) = 0;
    virtual bool SetActiveProfileResolution(int resolution) = 0;
};

DEVIO_FEATURE_ANCHOR(8100)

class Feature8100OnboardProfiles : public Feature,
                                   public IFeature8100OnboardProfiles,
                                   public Producer<IFeature8100OnboardProfiles::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature8100OnboardProfiles)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetOnboardProfilesInfo = 0,
        kSetOnboardMode = 1,
        kIsOnboardMode = 2,
        kSetActiveProfile = 3,
        kGetActiveProfile = 4,
        kReadData = 5,
        kBeginWrite = 6,
        kWriteData = 7,
        kEndWrite = 8,
        kExecuteMacro = 9,
        kGetCRC = 10,
        kGetActiveProfileResolution = 11,
        kSetActiveProfileResolution = 12,
    };

    bool GetOnboardProfilesInfo(OnboardProfilesInfo& info) override;
    bool SetOnboardMode(bool onboard) override;
    bool IsOnboardMode(bool& onboard) override;
    bool SetActiveProfile(ProfileId profile) override;
    bool GetActiveProfile(ProfileId& profile) override;
    bool ReadData(int sector, int address, std::vector<Byte>& data) override;
    bool BeginWrite(int sector, int address, int count) override;
    // 1 to 16 bytes, padded with zeros to 16; other sizes fail with error 46.
    bool WriteData(const std::vector<Byte>& data, int& result) override;
    bool EndWrite() override;
    bool ExecuteMacro(int first, int second) override;
    bool GetCRC(int sector, std::vector<Byte>& crc) override;
    bool GetActiveProfileResolution(int& resolution) override;
    bool SetActiveProfileResolution(int resolution) override;

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

private:
    // Sends fn and checks that the reply holds at least `needed` bytes.
    bool request(int fn, const char* name, const std::vector<Byte>& params, std::vector<Byte>& reply,
                 std::size_t needed);
};

}  // namespace devio
