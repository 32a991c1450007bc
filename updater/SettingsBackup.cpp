// The update controller: the backup of the mouse's stored settings before
// its update and their restore afterwards, with a copy in the user defaults.
#include <cstring>
#include <functional>

#include "Feature1300LEDControl.h"
#include "Feature8070ColorLEDEffects.h"
#include "Feature8100OnboardProfiles.h"
#include "ProductIds.h"
#include "Q620DFUDlg.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace {

constexpr std::size_t kProfileBytes = 4096;
// The keys of the settings copy in the user defaults (besides the
// companion's location, "QworksPath"): the profile, its lighting, the start-up lighting
// flag, and what the copy belongs to: the mouse it was taken from, the
// firmware it ran then, and whether the update it was taken for has begun
// writing the mouse's flash.
constexpr const char* kCopyKeys[] = {"ProfileData",     "ProfileId",    "ResIndex",       "ProfileLighting",
                                     "BatteryLighting", "DpiLighting",  "BootUpLighting", "BackupMouse",
                                     "BackupFirmware",  "BackupFlashed"};
constexpr int kSectors = 16;
constexpr int kSectorSize = 256;
constexpr int kBlock = 16;

}  // namespace

// The backed-up setting of an LED type (battery, DPI, profile); none for others.
std::int32_t* CQ620DFUDlg::backupLightingOf(std::uint32_t ledType)
{
    switch (ledType) {
        case devio::LEDTypeBattery:
            return &backupBatteryLighting;
        case devio::LEDTypeDPI:
            return &backupDpiLighting;
        case devio::LEDTypeProfile:
            return &backupProfileLighting;
        default:
            return nullptr;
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
    bool enabled = false;
    return readBootUpEnabled(enabled) && enabled;
}

bool CQ620DFUDlg::readBootUpEnabled(bool& enabled)
{
    enabled = false;
    auto lighting = device ? device->feature<devio::IFeature8070ColorLEDEffects>() : nullptr;
    unsigned char a = 0, b = 0, c = 0;
    if (!lighting || !lighting->GetNvConfig(devio::IFeature8070ColorLEDEffects::NvBootUpEffect, &a, &b, &c))
        return false;
    const unsigned char value = (b != 0 || c != 0) ? c : a;
    enabled = value == 1;
    return true;
}

bool CQ620DFUDlg::setBootUpEnabled()
{
    auto lighting = device ? device->feature<devio::IFeature8070ColorLEDEffects>() : nullptr;
    if (!lighting)
        return false;
    return lighting->SetNvConfig(devio::IFeature8070ColorLEDEffects::NvBootUpEffect, bootUpEnabled ? 1 : 2, 0, 0);
}

// Calls `visit` for every LED the mouse describes (an LED whose description
// it refuses is skipped). False when the LEDs cannot be counted, when there
// are more than 16, when `visit` fails, or when the mouse stops answering.
bool CQ620DFUDlg::forEachLed(devio::IFeature1300LEDControl& leds,
                             const std::function<bool(const devio::LEDInfo&)>& visit)
{
    int count = 0;
    if (!leds.GetLEDCount(count) || count > 16)
        return false;
    for (int i = 0; i < count; ++i) {
        devio::LEDInfo info;
        devio::clearError();
        if (!leds.GetLEDInfo(i, info)) {
            if (StoppedAnswering(devio::errcode))
                return false;
            continue;
        }
        if (!visit(info))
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
        defaults.setData(std::vector<std::uint8_t>(profileData.get(), profileData.get() + kProfileBytes),
                         "ProfileData");
    defaults.setInteger(backupProfileId, "ProfileId");
    defaults.setInteger(backupResIndex, "ResIndex");
    defaults.setInteger(backupProfileLighting, "ProfileLighting");
    defaults.setInteger(backupBatteryLighting, "BatteryLighting");
    defaults.setInteger(backupDpiLighting, "DpiLighting");
    // The start-up lighting flag (1 on, 2 off) goes with the copy: a later
    // run that restores the copy writes it back too.
    defaults.setInteger(bootUpEnabled ? 1 : 2, "BootUpLighting");
    // What the copy belongs to: written back only to this mouse, only while
    // the update it is taken for is unfinished.
    defaults.setString(mouseIdentity, "BackupMouse");
    defaults.setString(mouseFirmware, "BackupFirmware");
    defaults.removeObjectForKey("BackupFlashed");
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
    // Only the mouse the copy was taken from gets it.
    if (mouseIdentity.empty() || defaults.stringForKey("BackupMouse") != mouseIdentity)
        return false;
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
    return true;
}

void CQ620DFUDlg::RestoreSavedCopyIfUpToDate()
{
    // A whole copy of this mouse's settings is still stored: the run that
    // took it did not get it back onto the mouse. When the update it was
    // taken for has written the mouse's flash since (the mouse is up to date
    // now), its settings are the new firmware's defaults: the copy goes back
    // onto it, and is dropped once it is back.
    if (!mouseUpToDate || savedCopyRestored || profileData || !device || device->pid() == devio::pids::MouseBootloader)
        return;
    if (!SavedCopyApplies() || !RestoreBackupFromRegistryIfNeeded() || backupSectors != kSectors) {
        ClearNonVolatileSettings();
        return;
    }
    request(device, [this]() -> Continuation {
        const RestoreOutcome outcome = RestoreSettings();
        return [this, outcome] {
            if (outcome.profilesBack)
                if (auto view = ui())
                    view->addProgress(256);
            savedCopyRestored = outcome.ledsBack && outcome.profilesBack;
            if (savedCopyRestored)
                DropSavedCopy();
            ClearNonVolatileSettings();
        };
    });
}

bool CQ620DFUDlg::SavedCopyApplies()
{
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (mouseIdentity.empty() || defaults.stringForKey("BackupMouse") != mouseIdentity)
        return false;
    const auto data = defaults.dataForKey("ProfileData");
    if (!data || data->size() != kProfileBytes)
        return false;
    return defaults.integerForKey("BackupFlashed") == 1 || defaults.stringForKey("BackupFirmware") != mouseFirmware;
}

bool CQ620DFUDlg::SavedCopyStored()
{
    const auto data = NSUserDefaults::standardUserDefaults().dataForKey("ProfileData");
    return data && data->size() == kProfileBytes;
}

void CQ620DFUDlg::DropSavedCopy()
{
    auto& defaults = NSUserDefaults::standardUserDefaults();
    for (const char* key : kCopyKeys)
        defaults.removeObjectForKey(key);
}

void CQ620DFUDlg::MarkSavedCopyFlashed()
{
    // The copy of the mouse whose flash is written now (found in its
    // bootloader, it is not known by name: the copy's own mouse decides at
    // the restore).
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (!SavedCopyStored() || defaults.integerForKey("BackupFlashed") == 1)
        return;
    if (!mouseIdentity.empty() && defaults.stringForKey("BackupMouse") != mouseIdentity)
        return;
    defaults.setInteger(1, "BackupFlashed");
}

CQ620DFUDlg::RestoreOutcome CQ620DFUDlg::RestoreSettings()
{
    RestoreOutcome out;
    const auto silentNow = [&](bool ok) { return !ok && (out.silent = Silent(devio::errcode)); };
    devio::clearError();
    if (silentNow(setBootUpEnabled()))
        return out;
    devio::clearError();
    out.ledsBack = RestoreFeature1300();
    if (silentNow(out.ledsBack))
        return out;
    devio::clearError();
    out.profilesBack = RestoreFeature8100();
    if (silentNow(out.profilesBack))
        return out;
    out.ledsThere = !device || device->feature<devio::IFeature1300LEDControl>();
    out.profilesThere = !device || device->feature<devio::IFeature8100OnboardProfiles>();
    return out;
}

void CQ620DFUDlg::restoreDone(const RestoreOutcome& outcome)
{
    if (outcome.profilesBack)
        if (auto view = ui())
            view->addProgress(256);
    const bool whole = profileData && backupSectors == kSectors;
    mouseUpToDate = true;
    if (outcome.silent) {
        // The mouse answers nothing: the run ends; the copy stays in the
        // user defaults for the next run.
        ShowErrorAndExit();
        return;
    }
    // A whole backup that did not get back onto the mouse (gone, or a
    // feature it has refused) is kept: the restore runs again while the
    // mouse stays, or when it is back, a few times at most.
    const bool failed = (outcome.ledsThere && !outcome.ledsBack) || (outcome.profilesThere && !outcome.profilesBack);
    restorePending = whole && failed && ++restoreAttempts < 5;
    if (restorePending) {
        if (device)
            SetTimer(timerRetry, settings.retryMs);
        return;
    }
    // Back on the mouse: the copy has done its work and is never written
    // again. One that did not get back stays for a later run.
    if (whole && !failed)
        DropSavedCopy();
    ClearNonVolatileSettings();
    SwitchToStateAsync(DFU_STATE_NEXT_STEP);
}

// State 2: the start-up lighting flag and the backup on the request thread,
// then the bootloader entry. A mouse that stops answering cuts the backup
// short; one that refuses a part of it is updated without it.
void CQ620DFUDlg::backUpThenEnterBootloader()
{
    request(device, [this]() -> Continuation {
        devio::clearError();
        bool enabled = false;
        const bool read = readBootUpEnabled(enabled);
        bootUpEnabled = enabled;
        if (!read && StoppedAnswering(devio::errcode)) {
            const devio::ErrorCode failure = devio::errcode;
            return [this, failure] { backupDone(false, failure); };
        }
        ClearNonVolatileSettings();
        devio::clearError();
        const bool whole = BackupFeature1300() && BackupFeature8100();
        const devio::ErrorCode failure = whole ? 0 : devio::errcode;
        return [this, whole, failure] { backupDone(whole, failure); };
    });
}

void CQ620DFUDlg::backupDone(bool whole, devio::ErrorCode failure)
{
    if (!whole) {
        ClearNonVolatileSettings();
        // This mouse's older copy is for an update that never wrote its
        // flash: it is not written back after this one.
        if (NSUserDefaults::standardUserDefaults().stringForKey("BackupMouse") == mouseIdentity)
            DropSavedCopy();
    }
    if (!whole && StoppedAnswering(failure)) {
        // Cut short: the mouse is not sent into its bootloader without its
        // settings. Gone, its removal decides; else the run ends here and the
        // next one backs up again.
        if (!device || device->isRemoved())
            return;
        ShowErrorAndExit();
        return;
    }
    if (whole && !SaveBackupToRegistry())
        settingsCopyNotKept();
    EnterDfuMode();
}

void CQ620DFUDlg::RemoveBackupFromRegistry()
{
    NSUserDefaults::standardUserDefaults().removePersistentDomainForName(NSBundle::mainBundle().bundleIdentifier());
}
