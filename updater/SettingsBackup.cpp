// The update controller: the backup of the mouse's stored settings before
// its update and their restore afterwards, with a copy in the user defaults.
#include <cstring>
#include <functional>

#include "AppDelegate.h"
#include "Feature1300LEDControl.h"
#include "Feature8070ColorLEDEffects.h"
#include "Feature8100OnboardProfiles.h"
#include "ProductIds.h"
#include "Q620DFUDlg.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace {

constexpr std::size_t kProfileBytes = 4096;
constexpr int kSectors = 16;
constexpr int kSectorSize = 256;
constexpr int kBlock = 16;

}  // namespace

// The backed-up setting of an LED type (battery, DPI, profile); none for others.
std::int32_t* CQ620DFUDlg::backupLightingOf(std::uint32_t ledType)
{
    switch (ledType) {
    case devio::LEDTypeBattery: return &backupBatteryLighting;
    case devio::LEDTypeDPI: return &backupDpiLighting;
    case devio::LEDTypeProfile: return &backupProfileLighting;
    default: return nullptr;
    }
}

void CQ620DFUDlg::ClearNonVolatileSettings()
{
    profileData.reset();
    backupSectors = 0;
    backupProfileId = 0;
    backupResIndex = 0;
    backupDpiLighting = 0;
    backupBatteryLighting = 0;
    backupProfileLighting = 0;
}

bool CQ620DFUDlg::getBootUpEnabled()
{
    auto lighting = device ? device->feature<devio::IFeature8070ColorLEDEffects>() : nullptr;
    unsigned char a = 0, b = 0, c = 0;
    if (!lighting || !lighting->GetNvConfig(devio::IFeature8070ColorLEDEffects::NvBootUpEffect, &a, &b, &c))
        return false;
    const unsigned char value = (b != 0 || c != 0) ? c : a;
    return value == 1;
}

bool CQ620DFUDlg::setBootUpEnabled()
{
    auto lighting = device ? device->feature<devio::IFeature8070ColorLEDEffects>() : nullptr;
    if (!lighting)
        return false;
    return lighting->SetNvConfig(devio::IFeature8070ColorLEDEffects::NvBootUpEffect, bootUpEnabled ? 1 : 2, 0, 0);
}

// Calls `visit` for every LED the mouse describes (an LED whose description
// cannot be read is skipped). False when the LEDs cannot be counted, when
// there are more than 16, or when `visit` fails.
bool CQ620DFUDlg::forEachLed(devio::IFeature1300LEDControl& leds, const std::function<bool(const devio::LEDInfo&)>& visit)
{
    int count = 0;
    if (!leds.GetLEDCount(count) || count > 16)
        return false;
    for (int i = 0; i < count; ++i) {
        devio::LEDInfo info;
        if (leds.GetLEDInfo(i, info) && !visit(info))
            return false;
    }
    return true;
}

bool CQ620DFUDlg::BackupFeature1300()
{
    auto leds = device ? device->feature<devio::IFeature1300LEDControl>() : nullptr;
    if (!leds)
        return false;
    return forEachLed(*leds, [&](const devio::LEDInfo& info) {
        std::int32_t* target = backupLightingOf(info.type);
        if (!target)
            return true;
        devio::LEDNvConfig value{};
        if (!leds->GetNvConfig(static_cast<int>(info.index), value))
            return false;
        *target = static_cast<std::int32_t>(value);
        return true;
    });
}

bool CQ620DFUDlg::BackupFeature8100()
{
    auto profiles = device ? device->feature<devio::IFeature8100OnboardProfiles>() : nullptr;
    if (!profiles)
        return false;
    if (!profileData) {
        devio::OnboardProfilesInfo info;
        if (!profiles->GetOnboardProfilesInfo(info))
            return false;
        profileData = std::make_unique<std::uint8_t[]>(kProfileBytes);
        std::memset(profileData.get(), 0, kProfileBytes);
    }
    devio::ProfileId profile = 0;
    int resolution = 0;
    if (!profiles->GetActiveProfile(profile) || !profiles->GetActiveProfileResolution(resolution))
        return false;
    backupProfileId = static_cast<std::int32_t>(profile);
    backupResIndex = resolution;
    // 16 bytes per block, whatever the length of the reply that carries them,
    // so the copy fills the buffer exactly and never runs past it.
    std::size_t position = 0;
    for (int sector = 0; sector < kSectors; ++sector) {
        for (int address = 0; address < kSectorSize; address += kBlock) {
            std::vector<devio::Byte> block;
            if (!profiles->ReadData(sector, address, block) || block.size() < kBlock)
                return false;
            std::memcpy(profileData.get() + position, block.data(), kBlock);
            position += kBlock;
        }
        ++backupSectors;
    }
    return true;
}

bool CQ620DFUDlg::SaveBackupToRegistry()
{
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (profileData)
        defaults.setData(std::vector<std::uint8_t>(profileData.get(), profileData.get() + kProfileBytes), "ProfileData");
    defaults.setInteger(backupProfileId, "ProfileId");
    defaults.setInteger(backupResIndex, "ResIndex");
    defaults.setInteger(backupProfileLighting, "ProfileLighting");
    defaults.setInteger(backupBatteryLighting, "BatteryLighting");
    defaults.setInteger(backupDpiLighting, "DpiLighting");
    // The start-up lighting flag (1 on, 2 off) goes with the copy: a later
    // run that restores the copy writes it back too.
    defaults.setInteger(bootUpEnabled ? 1 : 2, "BootUpLighting");
    if (!qworksURL.empty())
        defaults.setString(qworksURL, "QworksPath");
    // Kept only when the user defaults reached their file (without a home
    // folder they live in memory only).
    return defaults.synchronize();
}

bool CQ620DFUDlg::RestoreBackupFromRegistryIfNeeded()
{
    if (!device)
        return false;
    if (profileData)
        return true;
    auto& defaults = NSUserDefaults::standardUserDefaults();
    auto data = defaults.dataForKey("ProfileData");
    if (!data || data->size() != kProfileBytes)
        return false;
    profileData = std::make_unique<std::uint8_t[]>(kProfileBytes);
    std::memcpy(profileData.get(), data->data(), kProfileBytes);
    backupProfileId = static_cast<std::int32_t>(defaults.integerForKey("ProfileId"));
    backupResIndex = static_cast<std::int32_t>(defaults.integerForKey("ResIndex"));
    backupProfileLighting = static_cast<std::int32_t>(defaults.integerForKey("ProfileLighting"));
    backupBatteryLighting = static_cast<std::int32_t>(defaults.integerForKey("BatteryLighting"));
    backupDpiLighting = static_cast<std::int32_t>(defaults.integerForKey("DpiLighting"));
    // A whole copy: its sectors are written back like those of this run's backup.
    backupSectors = kSectors;
    if (const auto bootUp = defaults.integerForKey("BootUpLighting"); bootUp == 1 || bootUp == 2)
        bootUpEnabled = bootUp == 1;
    return true;
}

bool CQ620DFUDlg::RestoreFeature1300()
{
    if (!device || device->pid() == devio::pids::MouseBootloader)
        return false;
    auto leds = device->feature<devio::IFeature1300LEDControl>();
    if (!leds)
        return false;
    // A stored 0 leaves that LED alone.
    return forEachLed(*leds, [&](const devio::LEDInfo& info) {
        const std::int32_t* stored = backupLightingOf(info.type);
        if (!stored || *stored == 0)
            return true;
        return leds->SetNvConfig(static_cast<int>(info.index), static_cast<devio::LEDNvConfig>(*stored));
    });
}

bool CQ620DFUDlg::RestoreFeature8100()
{
    auto profiles = device ? device->feature<devio::IFeature8100OnboardProfiles>() : nullptr;
    if (!profiles || !profileData || backupSectors != kSectors)
        return false;
    for (int sector = 0; sector < kSectors; ++sector) {
        if (!profiles->BeginWrite(sector, 0, kSectorSize))
            return false;
        for (int offset = 0; offset < kSectorSize; offset += kBlock) {
            const std::uint8_t* from = profileData.get() + sector * kSectorSize + offset;
            std::vector<devio::Byte> block(from, from + kBlock);
            int result = 0;
            if (!profiles->WriteData(block, result))
                return false;
        }
        profiles->EndWrite();
    }
    profiles->SetActiveProfile(static_cast<devio::ProfileId>(backupProfileId));
    profiles->SetActiveProfileResolution(backupResIndex);
    if (auto d = ui(); d && d->progressBar)
        d->progressBar->incrementBy(256);
    return true;
}

void CQ620DFUDlg::RestoreSavedCopyIfUpToDate()
{
    // A whole copy in the user defaults was saved by a run that did not
    // finish (a finished run removes it); the mouse is up to date, so its
    // update was completed after that run ended, and its settings are the new
    // firmware's defaults: the copy goes back onto it, once per run.
    if (!mouseUpToDate || savedCopyRestored || profileData || !device ||
        device->pid() == devio::pids::MouseBootloader)
        return;
    if (!RestoreBackupFromRegistryIfNeeded() || backupSectors != kSectors) {
        ClearNonVolatileSettings();
        return;
    }
    setBootUpEnabled();
    const bool ledsBack = RestoreFeature1300();
    const bool profilesBack = RestoreFeature8100();
    savedCopyRestored = ledsBack && profilesBack;
    ClearNonVolatileSettings();
}

void CQ620DFUDlg::RemoveBackupFromRegistry()
{
    NSUserDefaults::standardUserDefaults().removePersistentDomainForName(NSBundle::mainBundle().bundleIdentifier());
}
