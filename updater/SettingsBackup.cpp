// The settings backup (SettingsBackup.h): the copy read from the mouse and
// written back to it, in memory and in the user defaults.
#include "SettingsBackup.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <utility>

#include "AppText.h"
#include "Feature1300LEDControl.h"
#include "Feature8070ColorLEDEffects.h"
#include "Feature8100OnboardProfiles.h"
#include "ProductIds.h"
#include "DeviceRequests.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace {

constexpr std::size_t kProfileBytes = SettingsCopy::kProfileBytes;
constexpr int kSectors = SettingsCopy::kSectors;
constexpr int kSectorSize = 256;
constexpr int kBlock = 16;
// Restores of the run's own backup while the mouse stays or comes back.
constexpr unsigned kRestoreTries = 5;

// A profile sector's step: a hash of its bytes (64-bit FNV-1a).
std::uint64_t sectorStep(const std::uint8_t* bytes)
{
    std::uint64_t hash = 0xCBF29CE484222325u;
    for (int i = 0; i < kSectorSize; ++i)
        hash = (hash ^ bytes[i]) * 0x100000001B3u;
    return hash;
}

// The start-up flag's step: the flag as it is read (on or off), whichever
// of its forms the mouse stores it in ((v, 0, 0) as written, or (0, 0, v)).
std::uint64_t bootUpStep(bool enabled) { return enabled ? 1 : 2; }

}  // namespace

namespace {

using State = SettingsBackup::PartState;
using End = SettingsBackup::PartEnd;

// What each run does with a kept part of this mouse's copy in each state (the
// run that flashes records the state: mouseIdentified, RecordAfterFlash).
// clang-format off
constexpr SettingsBackup::PartRule kPartRules[] = {
    // state            taken as    first read is   over its     otherwise
    //                  it is       after flash     own state
    {State::Done,       false,      false,          false,       End::NotTried},
    {State::NotSeen,    true,       true,           true,        End::Changed},
    {State::NotKnown,   false,      false,          false,       End::Unknown},
    {State::Recorded,   false,      false,          true,        End::Changed},
};
// clang-format on
static_assert(
    [] {
        for (std::size_t i = 0; i < std::size(kPartRules); ++i)
            if (kPartRules[i].state != static_cast<State>(i))
                return false;
        return true;
    }(),
    "a state's rule is at the state's value");

}  // namespace

SettingsBackup::PartState SettingsBackup::StateOf(bool left,
                                                  const std::optional<std::vector<std::uint64_t>>& afterFlash)
{
    if (!left)
        return PartState::Done;
    if (!afterFlash)
        return PartState::NotSeen;
    return afterFlash->empty() ? PartState::NotKnown : PartState::Recorded;
}

const SettingsBackup::PartRule& SettingsBackup::RuleOf(PartState state)
{
    return kPartRules[static_cast<std::size_t>(state)];
}

std::uint64_t SettingsBackup::FlagStep(unsigned char a, unsigned char b, unsigned char c)
{
    const unsigned char value = (b != 0 || c != 0) ? c : a;
    return bootUpStep(value == 1);
}

// --- the settings as a value ---------------------------------------------------------

SettingsBackup::SettingsCopy SettingsBackup::currentCopy() const
{
    SettingsCopy copy;
    copy.sectors = backupSectors;
    copy.profileId = backupProfileId;
    copy.resIndex = backupResIndex;
    copy.dpiLighting = backupDpiLighting;
    copy.batteryLighting = backupBatteryLighting;
    copy.profileLighting = backupProfileLighting;
    if (profileData)
        copy.profiles.assign(profileData.get(), profileData.get() + kProfileBytes);
    copy.bootUpEnabled = bootUpEnabled;
    copy.bootUpCopied = bootUpCopied;
    copy.activeCopied = activeCopied;
    copy.resolutionCopied = resolutionCopied;
    copy.lightingLeft = lightingLeft;
    copy.profilesLeft = profilesLeft;
    copy.lightingAfterFlash = lightingAfterFlash;
    copy.profilesAfterFlash = profilesAfterFlash;
    copy.lightingFromEarlier = lightingFromEarlier;
    copy.profilesFromEarlier = profilesFromEarlier;
    return copy;
}

void SettingsBackup::takeCopy(const SettingsCopy& copy)
{
    backupSectors = copy.sectors;
    backupProfileId = copy.profileId;
    backupResIndex = copy.resIndex;
    backupDpiLighting = copy.dpiLighting;
    backupBatteryLighting = copy.batteryLighting;
    backupProfileLighting = copy.profileLighting;
    profileData.reset();
    if (copy.profiles.size() == kProfileBytes) {
        profileData = std::make_unique<std::uint8_t[]>(kProfileBytes);
        std::memcpy(profileData.get(), copy.profiles.data(), kProfileBytes);
    }
    bootUpEnabled = copy.bootUpEnabled;
    bootUpCopied = copy.bootUpCopied;
    activeCopied = copy.activeCopied;
    resolutionCopied = copy.resolutionCopied;
    lightingLeft = copy.lightingLeft;
    profilesLeft = copy.profilesLeft;
    lightingAfterFlash = copy.lightingAfterFlash;
    profilesAfterFlash = copy.profilesAfterFlash;
    lightingFromEarlier = copy.lightingFromEarlier;
    profilesFromEarlier = copy.profilesFromEarlier;
}

void SettingsBackup::ClearNonVolatileSettings()
{
    profileData.reset();
    backupSectors = 0;
    backupProfileId = 0;
    backupResIndex = 0;
    backupDpiLighting = 0;
    backupBatteryLighting = 0;
    backupProfileLighting = 0;
    bootUpCopied = true;
    activeCopied = resolutionCopied = true;
    lightingLeft = true;
    profilesLeft = true;
    lightingAfterFlash.reset();
    profilesAfterFlash.reset();
    lightingFromEarlier = false;
    profilesFromEarlier = false;
    copyTaken_ = false;
}

// --- the mouse's side, on whatever thread is given the device ---------------------

bool SettingsBackup::ReadBootUp(devio::IDevice& mouse, bool& enabled, std::optional<std::uint64_t>* step)
{
    enabled = false;
    auto lighting = mouse.feature<devio::IFeature8070ColorLEDEffects>();
    unsigned char a = 0, b = 0, c = 0;
    if (!lighting || !lighting->GetNvConfig(devio::IFeature8070ColorLEDEffects::NvBootUpEffect, &a, &b, &c))
        return false;
    const std::uint64_t flag = FlagStep(a, b, c);
    enabled = flag == bootUpStep(true);
    if (step)
        *step = flag;
    return true;
}

bool SettingsBackup::WriteBootUp(devio::IDevice& mouse, bool enabled)
{
    auto lighting = mouse.feature<devio::IFeature8070ColorLEDEffects>();
    if (!lighting)
        return false;
    return lighting->SetNvConfig(devio::IFeature8070ColorLEDEffects::NvBootUpEffect, enabled ? 1 : 2, 0, 0);
}

// Calls `visit` for every LED the mouse describes (an LED whose description
// it refuses is skipped, unless `everyLed`: then the refusal ends it). False
// when the LEDs cannot be counted, when there are more than 16, when `visit`
// fails, or when the mouse stops answering.
bool SettingsBackup::forEachLed(devio::IFeature1300LEDControl& leds,
                                const std::function<bool(const devio::LEDInfo&)>& visit, bool everyLed)
{
    int count = 0;
    if (!leds.GetLEDCount(count) || count > 16)
        return false;
    for (int i = 0; i < count; ++i) {
        devio::LEDInfo info;
        devio::clearError();
        if (!leds.GetLEDInfo(i, info)) {
            if (everyLed || DeviceRequests::StoppedAnswering(devio::errcode))
                return false;
            continue;
        }
        if (!visit(info))
            return false;
    }
    return true;
}

bool SettingsBackup::ReadLeds(devio::IDevice& mouse, SettingsCopy& copy, LightingRead* read, bool everyLed)
{
    auto leds = mouse.feature<devio::IFeature1300LEDControl>();
    if (!leds)
        return false;
    return forEachLed(
        *leds,
        [&](const devio::LEDInfo& info) {
            std::int32_t* target = copy.lightingOf(info.type);
            if (!target)
                return true;
            devio::LEDNvConfig value{};
            if (!leds->GetNvConfig(static_cast<int>(info.index), value))
                return false;
            *target = static_cast<std::int32_t>(value);
            if (read)
                read->leds.emplace_back(info.type, static_cast<std::uint64_t>(value));
            return true;
        },
        everyLed);
}

bool SettingsBackup::ReadProfiles(devio::IDevice& mouse, SettingsCopy& copy)
{
    auto profiles = mouse.feature<devio::IFeature8100OnboardProfiles>();
    if (!profiles)
        return false;
    if (copy.profiles.size() != kProfileBytes) {
        devio::OnboardProfilesInfo info;
        if (!profiles->GetOnboardProfilesInfo(info))
            return false;
        copy.profiles.assign(kProfileBytes, 0);
    }
    devio::ProfileId profile = 0;
    int resolution = 0;
    if (!profiles->GetActiveProfile(profile) || !profiles->GetActiveProfileResolution(resolution))
        return false;
    copy.profileId = static_cast<std::int32_t>(profile);
    copy.resIndex = resolution;
    // 16 bytes per block, whatever the length of the reply that carries them,
    // so the copy fills the buffer exactly and never runs past it.
    std::size_t position = 0;
    for (int sector = 0; sector < kSectors; ++sector) {
        for (int address = 0; address < kSectorSize; address += kBlock) {
            std::vector<devio::Byte> block;
            if (!profiles->ReadData(sector, address, block) || block.size() < kBlock)
                return false;
            std::memcpy(copy.profiles.data() + position, block.data(), kBlock);
            position += kBlock;
        }
        ++copy.sectors;
    }
    return true;
}

namespace {

// A write reached the mouse: answered, or sent and never answered.
bool Reached(bool done) { return done || DeviceRequests::Silent(devio::errcode); }

}  // namespace

bool SettingsBackup::WriteLeds(devio::IDevice& mouse, const SettingsCopy& copy, bool* touched)
{
    if (mouse.pid() == devio::pids::MouseBootloader)
        return false;
    auto leds = mouse.feature<devio::IFeature1300LEDControl>();
    if (!leds)
        return false;
    // A stored 0 leaves that LED alone. An LED the mouse does not describe
    // cannot be written: the lighting's write fails (it is retried, and
    // given up, as any refused write).
    return forEachLed(
        *leds,
        [&](const devio::LEDInfo& info) {
            const std::int32_t* stored = copy.lightingOf(info.type);
            if (!stored || *stored == 0)
                return true;
            devio::clearError();
            const bool done = leds->SetNvConfig(static_cast<int>(info.index), static_cast<devio::LEDNvConfig>(*stored));
            if (touched && Reached(done))
                *touched = true;
            return done;
        },
        true);
}

bool SettingsBackup::WriteProfiles(devio::IDevice& mouse, const SettingsCopy& copy, bool* touched)
{
    auto profiles = mouse.feature<devio::IFeature8100OnboardProfiles>();
    if (!profiles || !copy.whole())
        return false;
    for (int sector = 0; sector < kSectors; ++sector) {
        devio::clearError();
        const bool begun = profiles->BeginWrite(sector, 0, kSectorSize);
        if (touched && Reached(begun))
            *touched = true;
        if (!begun)
            return false;
        for (int offset = 0; offset < kSectorSize; offset += kBlock) {
            const std::uint8_t* from = copy.profiles.data() + sector * kSectorSize + offset;
            std::vector<devio::Byte> block(from, from + kBlock);
            int result = 0;
            if (!profiles->WriteData(block, result))
                return false;
        }
        // The mouse stores a sector only at its end: one it refuses, or
        // does not answer, is not back.
        if (!profiles->EndWrite())
            return false;
    }
    // Likewise the active profile and its resolution, as far as the copy
    // holds them (a resolution without its profile is not set).
    if (copy.activeCopied && !profiles->SetActiveProfile(static_cast<devio::ProfileId>(copy.profileId)))
        return false;
    return !copy.activeCopied || !copy.resolutionCopied || profiles->SetActiveProfileResolution(copy.resIndex);
}

SettingsBackup::BackupRead SettingsBackup::ReadBackup(devio::IDevice& mouse)
{
    // A refusal may be the mouse's passing state: it is asked once more
    // before the backup counts as refused (a mouse that stopped answering
    // is not).
    BackupRead read = ReadBackupOnce(mouse);
    if (!read.whole && read.failure == 0)
        read = ReadBackupOnce(mouse);
    return read;
}

SettingsBackup::BackupRead SettingsBackup::ReadBackupOnce(devio::IDevice& mouse)
{
    BackupRead read;
    // The mouse stopped answering: the backup is cut short.
    const auto stopped = [&read] {
        if (!DeviceRequests::StoppedAnswering(devio::errcode))
            return false;
        read.failure = devio::errcode;
        return true;
    };
    // A value the mouse refuses to give is left out of the copy (never
    // copied as "off" or as the new firmware's default): the restore leaves
    // it as the update sets it, and the run says so. What it gives goes back.
    devio::clearError();
    bool enabled = false;
    read.copy.bootUpCopied = ReadBootUp(mouse, enabled, &read.lighting.bootUp);
    read.copy.bootUpEnabled = enabled;
    if (!read.copy.bootUpCopied) {
        if (stopped())
            return read;
        read.flagRefused = mouse.feature<devio::IFeature8070ColorLEDEffects>() != nullptr;
        if (stopped())
            return read;
    }
    devio::clearError();
    if (auto leds = mouse.feature<devio::IFeature1300LEDControl>()) {
        int count = 0;
        if (!leds->GetLEDCount(count)) {
            if (stopped())
                return read;
            read.countRefused = true;
        } else if (count > 16) {
            // More LEDs than a backup takes: nothing is copied.
            read.tooManyLeds = true;
            return read;
        }
        for (int i = 0; !read.countRefused && i < count; ++i) {
            devio::clearError();
            devio::LEDInfo info;
            if (!leds->GetLEDInfo(i, info)) {
                if (stopped())
                    return read;
                read.ledsRefused = true;
                continue;
            }
            std::int32_t* target = read.copy.lightingOf(info.type);
            if (!target)
                continue;
            devio::LEDNvConfig value{};
            if (!leds->GetNvConfig(static_cast<int>(info.index), value)) {
                if (stopped())
                    return read;
                read.ledsRefused = true;
                continue;
            }
            *target = static_cast<std::int32_t>(value);
            read.lighting.leds.emplace_back(info.type, static_cast<std::uint64_t>(value));
        }
    } else if (stopped()) {
        return read;
    }
    // The profiles go back whole or not at all.
    devio::clearError();
    if (mouse.feature<devio::IFeature8100OnboardProfiles>()) {
        if (!ReadProfiles(mouse, read.copy)) {
            read.copy.profiles.clear();
            read.copy.sectors = 0;
            if (stopped())
                return read;
            read.profilesRefused = true;
        }
    } else if (stopped()) {
        return read;
    }
    read.whole = !read.flagRefused && !read.ledsRefused && !read.countRefused && !read.profilesRefused;
    return read;
}

namespace {

// One part onto the mouse: absent without its feature, back once `write`
// succeeds, else as the mouse failed (stopped answering, or refused); the
// failure stays in devio's last error.
template <typename Feature, typename Write>
SettingsBackup::PartEnd RestorePart(devio::IDevice& mouse, Write write)
{
    using End = SettingsBackup::PartEnd;
    devio::clearError();
    if (!mouse.feature<Feature>())
        return DeviceRequests::StoppedAnswering(devio::errcode) ? End::Stopped : End::Absent;
    if (write())
        return End::Back;
    return DeviceRequests::StoppedAnswering(devio::errcode) ? End::Stopped : End::Refused;
}

}  // namespace

SettingsBackup::RestoreOutcome SettingsBackup::RestoreSettings(const std::shared_ptr<devio::IDevice>& mouse,
                                                               const SettingsCopy& copy)
{
    RestoreOutcome out;
    if (!mouse)
        return out;
    // A part the mouse went silent on cuts the steps short.
    const auto silentOn = [](PartEnd end) { return end == PartEnd::Stopped && DeviceRequests::Silent(devio::errcode); };
    if (copy.lightingLeft) {
        devio::clearError();
        // A flag not in the copy is left as the update set it.
        const bool flagBack = !copy.bootUpCopied || WriteBootUp(*mouse, copy.bootUpEnabled);
        out.lightingTouched = copy.bootUpCopied && Reached(flagBack);
        if (!flagBack && DeviceRequests::Silent(devio::errcode)) {
            out.lighting = PartEnd::Stopped;
            out.silent = true;
            return out;
        }
        // A start-up flag the mouse refused, or lost with its link, keeps
        // the lighting from being back (a mouse without the feature has no
        // flag to write).
        const PartEnd flagEnd = flagBack                                               ? PartEnd::Back
                                : DeviceRequests::StoppedAnswering(devio::errcode)     ? PartEnd::Stopped
                                : mouse->feature<devio::IFeature8070ColorLEDEffects>() ? PartEnd::Refused
                                                                                       : PartEnd::Back;
        out.lighting = RestorePart<devio::IFeature1300LEDControl>(
            *mouse, [&] { return WriteLeds(*mouse, copy, &out.lightingTouched); });
        if ((out.silent = silentOn(out.lighting)))
            return out;
        if (flagEnd != PartEnd::Back && (out.lighting == PartEnd::Back || out.lighting == PartEnd::Absent))
            out.lighting = flagEnd;
    }
    if (copy.profilesLeft && copy.whole()) {
        out.profiles = RestorePart<devio::IFeature8100OnboardProfiles>(
            *mouse, [&] { return WriteProfiles(*mouse, copy, &out.profilesTouched); });
        out.silent = silentOn(out.profiles);
    }
    return out;
}

namespace {

// A part that could not be read: the mouse stopped answering, or refused.
SettingsBackup::PartHeld unreadPart()
{
    SettingsBackup::PartHeld held;
    held.unread = DeviceRequests::StoppedAnswering(devio::errcode) ? SettingsBackup::PartEnd::Stopped
                                                                   : SettingsBackup::PartEnd::Refused;
    return held;
}

}  // namespace

// The lighting's steps: the start-up flag (when the mouse has the feature),
// then, in the order they are written, the LEDs the copy sets (a stored 0
// leaves its LED alone, so it is no step).
SettingsBackup::PartHeld SettingsBackup::LightingSteps(const LightingRead& mouse, const SettingsCopy& copy)
{
    PartHeld held;
    if (mouse.bootUp && copy.bootUpCopied) {
        held.flagFirst = true;
        held.mouse.push_back(*mouse.bootUp);
        held.copy.push_back(bootUpStep(copy.bootUpEnabled));
    }
    for (const auto& [type, value] : mouse.leds) {
        const std::int32_t* stored = copy.lightingOf(type);
        if (!stored || *stored == 0)
            continue;
        held.mouse.push_back(value);
        held.copy.push_back(static_cast<std::uint64_t>(*stored));
    }
    held.read = true;
    return held;
}

// The profiles' steps: the 16 sectors in their order, the active profile,
// its resolution (when the copy holds them).
SettingsBackup::PartHeld SettingsBackup::ProfileSteps(const SettingsCopy& mouse, const SettingsCopy& copy)
{
    PartHeld held;
    for (int sector = 0; sector < kSectors; ++sector) {
        held.mouse.push_back(sectorStep(mouse.profiles.data() + sector * kSectorSize));
        held.copy.push_back(sectorStep(copy.profiles.data() + sector * kSectorSize));
    }
    if (copy.activeCopied) {
        held.mouse.push_back(static_cast<std::uint64_t>(static_cast<devio::ProfileId>(mouse.profileId)));
        held.copy.push_back(static_cast<std::uint64_t>(static_cast<devio::ProfileId>(copy.profileId)));
        if (copy.resolutionCopied) {
            held.mouse.push_back(static_cast<std::uint64_t>(mouse.resIndex));
            held.copy.push_back(static_cast<std::uint64_t>(copy.resIndex));
        }
    }
    held.read = true;
    return held;
}

SettingsBackup::PartHeld SettingsBackup::ReadLightingHeld(devio::IDevice& mouse, const SettingsCopy& copy)
{
    LightingRead read;
    devio::clearError();
    bool enabled = false;
    // The flag is a step of the part only when the copy has it.
    if (copy.bootUpCopied && !ReadBootUp(mouse, enabled, &read.bootUp) &&
        (DeviceRequests::StoppedAnswering(devio::errcode) || mouse.feature<devio::IFeature8070ColorLEDEffects>()))
        return unreadPart();
    devio::clearError();
    auto leds = mouse.feature<devio::IFeature1300LEDControl>();
    if (!leds) {
        // No LED can be written either.
        if (DeviceRequests::StoppedAnswering(devio::errcode))
            return unreadPart();
        return LightingSteps(read, copy);
    }
    // Every LED is read, or the part is not: a count or a description the
    // mouse refuses leaves it unread (never judged from what was read of it).
    int count = 0;
    if (!leds->GetLEDCount(count))
        return unreadPart();
    if (count > 16)
        return LightingSteps(read, copy);  // no LED can be written either
    SettingsCopy values;
    if (!ReadLeds(mouse, values, &read, true))
        return unreadPart();
    return LightingSteps(read, copy);
}

SettingsBackup::PartHeld SettingsBackup::ReadProfilesHeld(devio::IDevice& mouse, const SettingsCopy& copy)
{
    devio::clearError();
    if (!mouse.feature<devio::IFeature8100OnboardProfiles>()) {
        PartHeld held;
        held.unread = DeviceRequests::StoppedAnswering(devio::errcode) ? PartEnd::Stopped : PartEnd::Absent;
        return held;
    }
    SettingsCopy now;
    now.profiles.assign(kProfileBytes, 0);
    if (!ReadProfiles(mouse, now))
        return unreadPart();
    return ProfileSteps(now, copy);
}

SettingsBackup::HeldState SettingsBackup::ReadHeld(const std::shared_ptr<devio::IDevice>& mouse,
                                                   const SettingsCopy& copy)
{
    HeldState held;
    PartHeld gone;
    gone.unread = PartEnd::Stopped;
    const auto silentOn = [](const PartHeld& part) {
        return part.unread == PartEnd::Stopped && DeviceRequests::Silent(devio::errcode);
    };
    if (copy.lightingLeft) {
        held.lighting = mouse ? ReadLightingHeld(*mouse, copy) : gone;
        if ((held.silent = silentOn(held.lighting)))
            return held;
    }
    if (copy.profilesLeft && copy.whole()) {
        held.profiles = mouse ? ReadProfilesHeld(*mouse, copy) : gone;
        held.silent = silentOn(held.profiles);
    }
    return held;
}

SettingsBackup::Holds SettingsBackup::Judge(const std::vector<std::uint64_t>& mouse,
                                            const std::vector<std::uint64_t>& copy,
                                            const std::vector<std::uint64_t>& afterFlash)
{
    if (mouse == copy)
        return Holds::Copy;
    if (mouse.size() != copy.size() || mouse.size() != afterFlash.size())
        return Holds::Users;
    // The write back goes step by step in this order: some first steps are
    // the copy's, every later one is still as after the flash.
    std::size_t written = 0;
    while (written < mouse.size() && mouse[written] == copy[written])
        ++written;
    for (std::size_t step = written; step < mouse.size(); ++step)
        if (mouse[step] != afterFlash[step])
            return Holds::Users;
    return Holds::Ours;
}

std::vector<std::uint64_t> SettingsBackup::AfterFlashAsRead(const PartHeld& held, std::vector<std::uint64_t> afterFlash)
{
    // The earlier form stored the flag's three bytes (a << 16 | b << 8 | c);
    // the flag as read (1 on, 2 off) is the same value in either form.
    if (held.flagFirst && !afterFlash.empty() && afterFlash[0] <= 0xFFFFFF) {
        const std::uint64_t bytes = afterFlash[0];
        afterFlash[0] = FlagStep(static_cast<unsigned char>(bytes >> 16), static_cast<unsigned char>(bytes >> 8),
                                 static_cast<unsigned char>(bytes));
    }
    return afterFlash;
}

SettingsBackup::RestoreOutcome SettingsBackup::Merged(const RestoreOutcome& settled, const RestoreOutcome& written)
{
    RestoreOutcome out = written;
    if (settled.lighting != PartEnd::NotTried)
        out.lighting = settled.lighting;
    if (settled.profiles != PartEnd::NotTried)
        out.profiles = settled.profiles;
    out.silent = settled.silent || written.silent;
    return out;
}

// --- the backup in memory and in the user defaults, on the main thread ---------

bool SettingsBackup::TellsApart(const std::string& identity) { return identity.rfind("unit ", 0) == 0; }

bool SettingsBackup::hasCopy() const { return copyTaken_ || (profileData && backupSectors == kSectors); }

void SettingsBackup::mouseArrives(bool entered)
{
    if (entered)
        return;
    mouseIdentity.clear();
    mouseFirmware.clear();
}

bool SettingsBackup::mouseIdentified(std::string identity, std::string firmware, bool backFromFlash)
{
    mouseIdentity = std::move(identity);
    mouseFirmware = std::move(firmware);
    // A flash begun on a mouse not known then: the mouse back from its
    // restart is the one flashed.
    if (flashHeld_ && backFromFlash) {
        flashHeld_ = false;
        markFlashed(mouseIdentity, false);
    }
    if (std::find(flashed_.begin(), flashed_.end(), mouseIdentity) == flashed_.end())
        return false;
    // Seen after this run began writing its flash, whatever firmware it runs:
    // what it holds of each part of its copy not recorded (nor written) since
    // is read now, before the run can end.
    if (dueMouse_ != mouseIdentity) {
        dueMouse_ = mouseIdentity;
        lightingDue_ = profilesDue_ = false;
        lightingWritten_ = profilesWritten_ = false;
    }
    if (const auto stored = SettingsStore::Load(mouseIdentity)) {
        lightingDue_ = lightingDue_ || (stored->copy.lightingLeft && !stored->copy.lightingAfterFlash);
        profilesDue_ = profilesDue_ || (stored->copy.profilesLeft && !stored->copy.profilesAfterFlash);
    }
    if (copyMouse_ == mouseIdentity && hasCopy()) {
        lightingDue_ = lightingDue_ || (lightingLeft && !lightingAfterFlash);
        profilesDue_ = profilesDue_ || (profilesLeft && !profilesAfterFlash);
    }
    lightingDue_ = lightingDue_ && !lightingWritten_;
    profilesDue_ = profilesDue_ && !profilesWritten_;
    return lightingDue_ || profilesDue_;
}

bool SettingsBackup::markFlashed(const std::string& mouse, bool beforeTheFlash)
{
    // The mark first: a copy whose mark is not in the file would be taken by
    // the next run for one whose update never began, and dropped. Before
    // the flash, the flash then does not begin (the mouse keeps its
    // settings); after it, this run still knows its own flash.
    auto stored = SettingsStore::Load(mouse);
    // (Marked already, with nothing after a flash recorded, as on a retry
    // of this run's transfer: nothing to write.)
    if (stored && (!stored->flashed || stored->copy.lightingAfterFlash || stored->copy.profilesAfterFlash)) {
        stored->flashed = true;
        stored->copy.lightingAfterFlash.reset();
        stored->copy.profilesAfterFlash.reset();
        if (!SettingsStore::Save(*stored) && beforeTheFlash)
            return false;
    }
    if (std::find(flashed_.begin(), flashed_.end(), mouse) == flashed_.end())
        flashed_.push_back(mouse);
    // What the mouse held after an earlier flash is no longer what it holds
    // after this one: read again before the first write back.
    if (dueMouse_ == mouse) {
        lightingDue_ = profilesDue_ = false;
        lightingWritten_ = profilesWritten_ = false;
    }
    if (copyMouse_ == mouse) {
        lightingAfterFlash.reset();
        profilesAfterFlash.reset();
    }
    return true;
}

bool SettingsBackup::flashBegins()
{
    // Known by name: the mouse this run sent into its bootloader. Met in its
    // bootloader, it is not known before its firmware answers: its copy is
    // marked then.
    if (!mouseIdentity.empty())
        return markFlashed(mouseIdentity, true);
    flashHeld_ = true;
    return true;
}

bool SettingsBackup::getBootUpEnabled(devio::IDevice* mouse)
{
    bool enabled = false;
    return mouse && ReadBootUp(*mouse, enabled) && enabled;
}

bool SettingsBackup::setBootUpEnabled(devio::IDevice* mouse) { return mouse && WriteBootUp(*mouse, bootUpEnabled); }

bool SettingsBackup::BackupFeature1300(devio::IDevice* mouse)
{
    if (!mouse)
        return false;
    SettingsCopy copy = currentCopy();
    const bool ok = ReadLeds(*mouse, copy);
    backupDpiLighting = copy.dpiLighting;
    backupBatteryLighting = copy.batteryLighting;
    backupProfileLighting = copy.profileLighting;
    return ok;
}

bool SettingsBackup::BackupFeature8100(devio::IDevice* mouse)
{
    if (!mouse)
        return false;
    SettingsCopy copy = currentCopy();
    const std::int32_t before = copy.sectors;
    copy.sectors = 0;
    const bool ok = ReadProfiles(*mouse, copy);
    copy.sectors += before;
    takeCopy(copy);
    return ok;
}

bool SettingsBackup::RestoreFeature1300(devio::IDevice* mouse) { return mouse && WriteLeds(*mouse, currentCopy()); }

bool SettingsBackup::RestoreFeature8100(devio::IDevice* mouse)
{
    return mouse && backupSectors == kSectors && WriteProfiles(*mouse, currentCopy());
}

bool SettingsBackup::SaveBackupToRegistry(const std::string& qworksURL)
{
    // The copy of the mouse at hand, for the update that begins: both parts
    // to go back, nothing seen after a flash yet.
    copyMouse_ = mouseIdentity;
    SettingsStore::Stored stored;
    stored.mouse = mouseIdentity;
    stored.firmware = mouseFirmware;
    stored.copy = currentCopy();
    stored.copy.lightingAfterFlash.reset();
    stored.copy.profilesAfterFlash.reset();
    if (!qworksURL.empty())
        NSUserDefaults::standardUserDefaults().setString(qworksURL, "QworksPath");
    // A mouse without a name cannot be told from another: nothing is kept.
    // Kept only when the user defaults reached their file (without a home
    // folder they live in memory only).
    return !stored.mouse.empty() && SettingsStore::Save(stored);
}

bool SettingsBackup::RestoreBackupFromRegistryIfNeeded(devio::IDevice* mouse)
{
    if (!mouse)
        return false;
    if (profileData)
        return true;
    // Only the mouse the copy was taken from gets it.
    const auto stored = SettingsStore::Load(mouseIdentity);
    if (!stored || !stored->copy.whole())
        return false;
    takeCopy(stored->copy);
    copyMouse_ = mouseIdentity;
    copyTaken_ = true;
    return true;
}

void SettingsBackup::RemoveBackupFromRegistry()
{
    NSUserDefaults::standardUserDefaults().removePersistentDomainForName(NSBundle::mainBundle().bundleIdentifier());
}

// --- the run's steps ------------------------------------------------------------------

std::optional<SettingsStore::Stored> SettingsBackup::SavedCopyToUse()
{
    auto stored = SettingsStore::Load(mouseIdentity);
    if (!stored)
        return std::nullopt;
    // This run's own flash counts, its mark written or not.
    stored->flashed = stored->flashed || std::find(flashed_.begin(), flashed_.end(), mouseIdentity) != flashed_.end();
    // Taken for an update that never began writing the flash: while the
    // mouse runs the firmware it ran then, it still holds its settings (a
    // new backup replaces the copy). (Firmware that cannot be read tells
    // nothing: the copy stays.)
    if (!stored->flashed && (mouseFirmware.empty() || stored->firmware == mouseFirmware))
        return std::nullopt;
    // Kept for a later run, a copy goes only onto the mouse it was taken
    // from: never onto one that cannot be told from others of its model.
    if (!TellsApart(stored->mouse)) {
        SettingsStore::Remove(mouseIdentity);
        sayOnce("IDS_SETTINGS_KEPT_NOT_TOLD_APART");
        return std::nullopt;
    }
    // On other firmware since, without this updater writing it: what the
    // mouse holds now cannot be told from settings made since.
    if (!stored->flashed) {
        SettingsStore::Remove(mouseIdentity);
        sayOnce("IDS_SETTINGS_FIRMWARE_CHANGED_ELSEWHERE");
        return std::nullopt;
    }
    return stored;
}

bool SettingsBackup::BackupAtHand(devio::IDevice* mouse)
{
    // A run keeps its first backup of this mouse: a second pass (the mouse
    // came back before its bootloader) may find settings the first pass
    // changed.
    if (hasCopy()) {
        if (copyMouse_ == mouseIdentity)
            return true;
        // Another mouse's: it stays kept for that mouse.
        ClearNonVolatileSettings();
    }
    // Likewise this mouse's copy that an earlier run saved for an update
    // that has written its flash since: the mouse now holds the new
    // firmware's defaults, the copy the settings from before. Only while
    // neither part went back or was seen after the flash: otherwise the
    // backup reads the mouse and judges each part (the table of a part's
    // states).
    if (!mouse)
        return false;
    const auto stored = SavedCopyToUse();
    if (!stored || !stored->copy.whole() || !stored->copy.lightingCopied())
        return false;
    const SettingsCopy& saved = stored->copy;
    if (!saved.lightingLeft || !saved.profilesLeft || !RuleOf(StateOf(true, saved.lightingAfterFlash)).takenAsItIs ||
        !RuleOf(StateOf(true, saved.profilesAfterFlash)).takenAsItIs)
        return false;
    takeCopy(saved);
    copyMouse_ = mouseIdentity;
    copyTaken_ = true;
    lightingFromEarlier = profilesFromEarlier = true;
    return true;
}

SettingsBackup::Taken SettingsBackup::BackupTaken(const BackupRead& read, devio::IDevice* /*mouse*/,
                                                  const std::string& qworksURL)
{
    ClearNonVolatileSettings();
    bootUpEnabled = read.copy.bootUpEnabled;
    const auto own = SettingsStore::Load(mouseIdentity);
    const auto saved = SavedCopyToUse();
    if (read.failure != 0) {
        // Cut short: the mouse is not sent into its bootloader without its
        // settings. This mouse's older copy is for an update that never
        // wrote its flash: it is not written back after the next one. One
        // whose update wrote the flash keeps what it still holds.
        if (own && !own->flashed)
            SettingsStore::Remove(mouseIdentity);
        return Taken::CutShort;
    }
    SettingsCopy copy = read.copy;
    // What the mouse refused is said: it is left as the update sets it.
    const bool lightingRefused = read.flagRefused || read.ledsRefused || read.countRefused || read.tooManyLeds;
    if (read.tooManyLeds) {
        copy = SettingsCopy();
        copy.bootUpCopied = false;
    }
    const bool lightingRead = !lightingRefused;
    const bool profilesRead = !read.profilesRefused && !read.tooManyLeds;
    if (saved) {
        // This mouse's copy of an earlier update still holds parts that
        // never went back: those come from it, the rest from the mouse. A
        // part the mouse gave whole is taken from the copy only while the
        // mouse holds what that update left; one it refused (or gave in
        // part) is taken from the copy as it is, and said when it goes back.
        const SettingsCopy& earlier = saved->copy;
        if (earlier.lightingLeft &&
            (!lightingRead || SavedPartStillOurs(SettingsPart::Lighting, LightingSteps(read.lighting, earlier),
                                                 earlier.lightingAfterFlash)))
            copy.takeLightingOf(earlier);
        if (earlier.profilesLeft &&
            (!profilesRead ||
             SavedPartStillOurs(SettingsPart::Profiles, ProfileSteps(read.copy, earlier), earlier.profilesAfterFlash)))
            copy.takeProfilesOf(earlier);
    }
    // What the mouse refused is said, and what goes back in its place.
    if (!copy.any()) {
        sayOnce("IDS_SETTINGS_NOT_BACKED_UP");
    } else {
        if (copy.lightingFromEarlier && lightingRefused)
            sayOnce("IDS_LIGHTING_NOT_BACKED_UP_EARLIER");
        else if (read.tooManyLeds || (lightingRefused && !copy.lightingCopied()))
            sayOnce("IDS_LIGHTING_NOT_BACKED_UP");
        else if (lightingRefused) {
            if (read.flagRefused)
                sayOnce("IDS_LIGHTING_FLAG_NOT_BACKED_UP");
            if (read.ledsRefused || read.countRefused)
                sayOnce("IDS_LIGHTING_LEDS_NOT_BACKED_UP");
        }
        if (!profilesRead)
            sayOnce(copy.profilesFromEarlier ? "IDS_PROFILES_NOT_BACKED_UP_EARLIER" : "IDS_PROFILES_NOT_BACKED_UP");
    }
    if (own && !own->flashed && !saved)
        SettingsStore::Remove(mouseIdentity);  // for an update that never wrote the flash: replaced
    copy.lightingLeft = copy.lightingCopied();
    copy.profilesLeft = copy.whole();
    copy.lightingAfterFlash.reset();
    copy.profilesAfterFlash.reset();
    if (!copy.any())
        return Taken::None;
    takeCopy(copy);
    copyTaken_ = true;
    return SaveBackupToRegistry(qworksURL) ? Taken::Kept : Taken::NotKept;
}

SettingsBackup::SettingsCopy SettingsBackup::CopyToRestore(devio::IDevice* mouse)
{
    // This run's copy goes back onto its own mouse only: another mouse's
    // stays kept for that mouse.
    if (hasCopy() && copyMouse_ != mouseIdentity)
        ClearNonVolatileSettings();
    // Without one of this mouse, the copy an earlier run kept for it.
    if (!hasCopy() && mouse) {
        if (const auto stored = SavedCopyToUse()) {
            takeCopy(stored->copy);
            copyMouse_ = mouseIdentity;
            copyTaken_ = true;
            lightingFromEarlier = lightingLeft;
            profilesFromEarlier = profilesLeft;
        }
    }
    // None at all: nothing is written (not even a start-up flag the mouse
    // refused to give).
    SettingsCopy copy = currentCopy();
    if (!hasCopy())
        copy.lightingLeft = copy.profilesLeft = false;
    return copy;
}

SettingsBackup::RestorePlan SettingsBackup::PlanRestore(const SettingsCopy& copy, const HeldState& held,
                                                        bool flashedThisRun)
{
    RestorePlan plan;
    plan.write = copy;
    plan.settled.silent = held.silent;
    // The first whole read of a part after the flash is what the flash left.
    RecordAfterFlash(plan.write, held);
    for (const SettingsPart part : {SettingsPart::Lighting, SettingsPart::Profiles}) {
        const bool lighting = part == SettingsPart::Lighting;
        bool& left = lighting ? plan.write.lightingLeft : plan.write.profilesLeft;
        const PartHeld& now = lighting ? held.lighting : held.profiles;
        PartEnd& end = lighting ? plan.settled.lighting : plan.settled.profiles;
        const auto& afterFlash = lighting ? plan.write.lightingAfterFlash : plan.write.profilesAfterFlash;
        if (!left)
            continue;
        if (flashedThisRun) {
            // Right after this run's flash the mouse holds what the flash
            // and this run's own writes left: the part is written whole,
            // whatever a read of it says (one refused, cut short or never
            // begun keeps no part off the mouse), unless a whole read finds
            // the copy on it already. Nothing is written to a mouse gone
            // silent, nor to one without the feature.
            if (!now.read && now.unread == PartEnd::Absent) {
                end = PartEnd::Absent;
                left = false;
            } else if (now.read && now.mouse == now.copy) {
                end = PartEnd::AlreadyBack;
                left = false;
            } else if (held.silent) {
                end = PartEnd::Stopped;
                left = false;
            }
        } else if (!now.read) {
            // Nothing is written without knowing what the mouse holds (a
            // first read cut short is said at the run's end).
            end = now.unread;
            left = false;
        } else if (held.silent) {
            left = false;
        } else {
            const PartRule& rule = RuleOf(StateOf(true, afterFlash));
            const Holds holds =
                afterFlash ? Judge(now.mouse, now.copy, AfterFlashAsRead(now, *afterFlash)) : Holds::Copy;
            if (holds == Holds::Copy) {
                end = PartEnd::AlreadyBack;
                left = false;
            } else if (holds == Holds::Users || !rule.overOwnState) {
                end = rule.otherwise;
                left = false;
            }
        }
    }
    return plan;
}

void SettingsBackup::RecordAfterFlash(SettingsCopy& copy, const HeldState& held)
{
    if (dueMouse_.empty() || dueMouse_ != copyMouse_)
        return;
    auto stored = SettingsStore::Load(dueMouse_);
    bool recorded = false;
    for (const SettingsPart part : {SettingsPart::Lighting, SettingsPart::Profiles}) {
        const bool lighting = part == SettingsPart::Lighting;
        bool& due = lighting ? lightingDue_ : profilesDue_;
        const PartHeld& now = lighting ? held.lighting : held.profiles;
        // A part already back needs none; one cut short is read again (until
        // something of it is written).
        if (!due || !(lighting ? copy.lightingLeft : copy.profilesLeft) || !now.read ||
            (lighting ? lightingWritten_ : profilesWritten_))
            continue;
        due = false;
        (lighting ? copy.lightingAfterFlash : copy.profilesAfterFlash) = now.mouse;
        (lighting ? lightingAfterFlash : profilesAfterFlash) = now.mouse;
        if (stored && (lighting ? stored->copy.lightingLeft : stored->copy.profilesLeft)) {
            (lighting ? stored->copy.lightingAfterFlash : stored->copy.profilesAfterFlash) = now.mouse;
            recorded = true;
        }
    }
    if (recorded)
        SettingsStore::Save(*stored);
}

void SettingsBackup::noteWritten(const RestoreOutcome& outcome)
{
    // A later read of this run follows this run's own writes: it records nothing.
    if (dueMouse_.empty() || dueMouse_ != copyMouse_)
        return;
    lightingWritten_ = lightingWritten_ || outcome.lightingTouched;
    profilesWritten_ = profilesWritten_ || outcome.profilesTouched;
}

SettingsBackup::RestoreEnd SettingsBackup::Restored(const RestoreOutcome& outcome)
{
    RestoreEnd end;
    noteWritten(outcome);
    const bool copyAtHand = hasCopy();
    // What went back (or holds the user's settings) is done, whatever comes next.
    for (const auto& [part, partEnd] :
         {std::pair{SettingsPart::Lighting, outcome.lighting}, std::pair{SettingsPart::Profiles, outcome.profiles}})
        if (partEnd == PartEnd::Back || partEnd == PartEnd::AlreadyBack || partEnd == PartEnd::Changed ||
            partEnd == PartEnd::Unknown || partEnd == PartEnd::Absent)
            settlePart(part, partEnd, false, end.givenUp);
    // A backup with a part left (the mouse gone, or refusing it) is restored
    // again while the mouse stays, or when it is back, a few times at most;
    // only its parts still left are written.
    restorePending_ =
        !outcome.silent && copyAtHand && (lightingLeft || profilesLeft) && ++restoreAttempts < kRestoreTries;
    if (restorePending_) {
        end.again = true;
        return end;
    }
    // The run's last try: a part refused is given up; one the mouse stopped
    // answering on stays in the saved copy for the next run. A part settled
    // above is told once.
    if (copyAtHand) {
        if (lightingLeft)
            settlePart(SettingsPart::Lighting, outcome.lighting, true, end.givenUp);
        if (profilesLeft)
            settlePart(SettingsPart::Profiles, outcome.profiles, true, end.givenUp);
        if (lightingLeft || profilesLeft)
            leftAtEnd_ = copyMouse_;
    }
    ClearNonVolatileSettings();
    return end;
}

std::optional<SettingsBackup::SettingsCopy> SettingsBackup::SavedCopyToRestore(devio::IDevice* mouse)
{
    // A copy of this mouse's settings is still stored: the run that took it
    // did not get all of it back onto the mouse. When the update it was
    // taken for has written the mouse's flash since (the mouse is up to date
    // now), its settings are the new firmware's defaults: the parts of the
    // copy still left go back onto it, once each.
    if (hasCopy() || !mouse || mouse->pid() == devio::pids::MouseBootloader)
        return std::nullopt;
    const auto stored = SavedCopyToUse();
    if (!stored)
        return std::nullopt;
    if (!stored->copy.lightingLeft && !stored->copy.profilesLeft) {
        SettingsStore::Remove(mouseIdentity);
        return std::nullopt;
    }
    takeCopy(stored->copy);
    copyMouse_ = mouseIdentity;
    copyTaken_ = true;
    lightingFromEarlier = lightingLeft;
    profilesFromEarlier = profilesLeft;
    // A part never seen after its flash: this run's first whole read of it
    // is what the flash left.
    if (dueMouse_ != mouseIdentity) {
        dueMouse_ = mouseIdentity;
        lightingWritten_ = profilesWritten_ = false;
    }
    lightingDue_ = lightingLeft && !lightingAfterFlash && !lightingWritten_;
    profilesDue_ = profilesLeft && !profilesAfterFlash && !profilesWritten_;
    return currentCopy();
}

std::vector<std::string> SettingsBackup::SavedCopyRestored(const RestoreOutcome& outcome)
{
    // One try per arrival: a part refused is given up now.
    noteWritten(outcome);
    std::vector<std::string> givenUp;
    settlePart(SettingsPart::Lighting, outcome.lighting, true, givenUp);
    settlePart(SettingsPart::Profiles, outcome.profiles, true, givenUp);
    ClearNonVolatileSettings();
    return givenUp;
}

void SettingsBackup::RunEnds()
{
    // A copy an earlier updater kept without naming its mouse cannot be
    // tied to this one: it is never put back, and goes once said.
    if (SettingsStore::HoldsUntied()) {
        sayOnce("IDS_SETTINGS_EARLIER_NOT_TIED");
        untiedDue_ = true;
    }
    const std::string mouse = !copyMouse_.empty() ? copyMouse_ : mouseIdentity;
    // This run flashed the mouse, and parts of its copy did not go back.
    const bool flashedHere = std::find(flashed_.begin(), flashed_.end(), mouse) != flashed_.end();
    const bool copyLeft = flashedHere && ((hasCopy() && copyMouse_ == mouse && (lightingLeft || profilesLeft)) ||
                                          (!mouse.empty() && leftAtEnd_ == mouse));
    endChange_.reset();
    auto stored = SettingsStore::Load(mouse);
    // ... and the user defaults do not hold them for a later run (they could
    // not be written).
    // (What the end gave up on, and said, is not said again.)
    copyLeftAtEnd_ = copyLeft && !endGaveUp_ &&
                     !(stored && stored->flashed && (stored->copy.lightingLeft || stored->copy.profilesLeft));
    if (!stored)
        return;
    // Seen after its flash, a part was never read whole before the run's
    // end: a later run could not tell settings made since from what the
    // flash left. Said now, it is given up (a run that ends unheard leaves it
    // for the next run, which takes its first read as what the flash left).
    const bool lighting = dueMouse_ == mouse && lightingDue_ && stored->copy.lightingLeft;
    const bool profiles = dueMouse_ == mouse && profilesDue_ && stored->copy.profilesLeft;
    if (lighting && profiles)
        sayOnce("IDS_SETTINGS_NOT_READ_AFTER_UPDATE");
    else if (lighting)
        sayOnce("IDS_LIGHTING_NOT_KNOWN");
    else if (profiles)
        sayOnce("IDS_PROFILES_NOT_KNOWN");
    if (lighting) {
        stored->copy.lightingLeft = false;
        lightingDue_ = false;
    }
    if (profiles) {
        stored->copy.profilesLeft = false;
        profilesDue_ = false;
    }
    // Kept for a later run, a copy goes back only onto a mouse that can be
    // told apart from others of its model.
    const bool kept = stored->flashed && (stored->copy.lightingLeft || stored->copy.profilesLeft);
    if (kept && !TellsApart(mouse)) {
        sayOnce("IDS_SETTINGS_NOT_KEPT_NOT_TOLD_APART");
        stored->copy.lightingLeft = stored->copy.profilesLeft = false;
        endGaveUp_ = true;
    }
    endGaveUp_ = endGaveUp_ || lighting || profiles;
    // Written once said (EndSaid).
    if ((!stored->copy.lightingLeft && !stored->copy.profilesLeft) || lighting || profiles)
        endChange_ = std::move(stored);
}

void SettingsBackup::EndSaid()
{
    // A write that fails leaves the copy to a later run, which judges it
    // again and says what it does.
    Said();
    if (untiedDue_) {
        untiedDue_ = false;
        SettingsStore::DropUntied();
    }
    if (endChange_) {
        const auto change = std::move(*endChange_);
        endChange_.reset();
        if (!change.copy.lightingLeft && !change.copy.profilesLeft)
            SettingsStore::Remove(change.mouse);
        else
            SettingsStore::Save(change);
    }
}

void SettingsBackup::settlePart(SettingsPart part, PartEnd end, bool last, std::vector<std::string>& givenUp)
{
    bool& left = partLeft(part);
    const bool fromEarlier = part == SettingsPart::Lighting ? lightingFromEarlier : profilesFromEarlier;
    switch (end) {
        case PartEnd::Back:
            // A copy an earlier run kept, written back now: said once.
            if (fromEarlier && sayOnce("IDS_SETTINGS_EARLIER_PUT_BACK"))
                givenUp.push_back(settingsNotBack_.back());
            // Profiles kept without the active one: it is not put back.
            if (part == SettingsPart::Profiles && !(activeCopied && resolutionCopied) &&
                sayOnce("IDS_PROFILES_ACTIVE_NOT_KEPT"))
                givenUp.push_back(settingsNotBack_.back());
            break;
        case PartEnd::AlreadyBack:
        case PartEnd::Absent:
            break;
        case PartEnd::Refused:
            if (!last)
                return;
            [[fallthrough]];  // given up
        case PartEnd::Changed:
        case PartEnd::Unknown:
            // What the mouse holds stays, and the user is told.
            if (sayNotBack(part, end))
                givenUp.push_back(settingsNotBack_.back());
            break;
        case PartEnd::NotTried:
        case PartEnd::Stopped:
            return;
    }
    left = false;
    // Marked in the user defaults once what it says is shown (Said): a
    // program killed in between leaves the part to a run that says it.
    pendingDone_.emplace_back(copyMouse_, part);
}

void SettingsBackup::Said()
{
    const auto due = std::move(pendingDone_);
    pendingDone_.clear();
    for (const auto& [mouse, part] : due)
        MarkCopyPartDone(mouse, part);
}

bool SettingsBackup::sayOnce(const char* key)
{
    const std::string text = LoadText(key);
    if (std::find(settingsNotBack_.begin(), settingsNotBack_.end(), text) != settingsNotBack_.end())
        return false;
    settingsNotBack_.push_back(text);
    return true;
}

bool SettingsBackup::sayNotBack(SettingsPart part, PartEnd end)
{
    const bool lighting = part == SettingsPart::Lighting;
    const char* key = end == PartEnd::Changed   ? (lighting ? "IDS_LIGHTING_CHANGED" : "IDS_PROFILES_CHANGED")
                      : end == PartEnd::Unknown ? (lighting ? "IDS_LIGHTING_NOT_KNOWN" : "IDS_PROFILES_NOT_KNOWN")
                                                : (lighting ? "IDS_LIGHTING_NOT_BACK" : "IDS_PROFILES_NOT_BACK");
    return sayOnce(key);
}

bool SettingsBackup::SavedPartStillOurs(SettingsPart part, const PartHeld& held,
                                        const std::optional<std::vector<std::uint64_t>>& afterFlash)
{
    // Its mouse never seen after its flash: the saved part, as the mouse may
    // hold what the flash left.
    const PartRule& rule = RuleOf(StateOf(true, afterFlash));
    if (rule.takenAsItIs)
        return true;
    const Holds holds =
        Judge(held.mouse, held.copy, AfterFlashAsRead(held, afterFlash.value_or(std::vector<std::uint64_t>())));
    if (holds == Holds::Copy || (holds == Holds::Ours && rule.overOwnState))
        return true;
    sayNotBack(part, rule.otherwise);
    return false;
}

// --- the copies in the user defaults -------------------------------------------------

SettingsBackup::Kept SettingsBackup::SettingsKept() const
{
    // What a new process would load: the user defaults as the run's end
    // leaves them.
    const std::string mouse = !copyMouse_.empty() ? copyMouse_ : mouseIdentity;
    const auto stored = endChange_ && endChange_->mouse == mouse ? endChange_ : SettingsStore::Load(mouse);
    const bool none = !stored || !stored->flashed || (!stored->copy.lightingLeft && !stored->copy.profilesLeft);
    // The settings of a mouse this run flashed are not all back on it, and no
    // later run can have them.
    if (none)
        return copyLeftAtEnd_ ? Kept::NotSaved : Kept::None;
    Kept kept = Kept::None;
    for (const SettingsPart part : {SettingsPart::Lighting, SettingsPart::Profiles}) {
        const bool lighting = part == SettingsPart::Lighting;
        const PartState state = StateOf(lighting ? stored->copy.lightingLeft : stored->copy.profilesLeft,
                                        lighting ? stored->copy.lightingAfterFlash : stored->copy.profilesAfterFlash);
        if (state == PartState::NotKnown)
            return Kept::NotKnown;
        if (state != PartState::Done)
            kept = Kept::ToGoBack;
    }
    return kept;
}

bool SettingsBackup::SavedCopyStored() { return !SettingsStore::All().empty(); }

void SettingsBackup::DropSavedCopy() { SettingsStore::Remove(mouseIdentity); }

void SettingsBackup::DropFinishedCopy() { SettingsStore::DropFinished(); }

void SettingsBackup::KeepOnlyUnfinishedCopy() { SettingsStore::KeepOnlyUnfinished(); }

void SettingsBackup::MarkCopyPartDone(const std::string& mouse, SettingsPart part)
{
    auto stored = SettingsStore::Load(mouse);
    if (!stored)
        return;
    (part == SettingsPart::Lighting ? stored->copy.lightingLeft : stored->copy.profilesLeft) = false;
    // Not written: a later run judges the part again, and says what it does.
    if (!stored->copy.lightingLeft && !stored->copy.profilesLeft)
        SettingsStore::Remove(mouse);
    else
        SettingsStore::Save(*stored);
}
