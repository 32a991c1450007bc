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

constexpr std::size_t kProfileBytes = 4096;
// The keys of the settings copy in the user defaults (besides the
// companion's location, "QworksPath"): the profile, its lighting, the
// start-up lighting flag, what the copy belongs to (the mouse it was taken
// from, the firmware it ran then, whether the update it was taken for has
// begun writing the mouse's flash), which parts are done, and what the
// mouse held of each part before its first write back.
constexpr const char* kCopyKeys[] = {"ProfileData",        "ProfileId",         "ResIndex",       "ProfileLighting",
                                     "BatteryLighting",    "DpiLighting",       "BootUpLighting", "BackupMouse",
                                     "BackupFirmware",     "BackupFlashed",     "LightingDone",   "ProfilesDone",
                                     "LightingAfterFlash", "ProfilesAfterFlash"};
constexpr int kSectors = 16;
constexpr int kSectorSize = 256;
constexpr int kBlock = 16;
// Restores of the run's own backup while the mouse stays or comes back.
constexpr unsigned kRestoreTries = 5;

const char* doneKey(SettingsBackup::SettingsPart part)
{
    return part == SettingsBackup::SettingsPart::Lighting ? "LightingDone" : "ProfilesDone";
}

const char* afterFlashKey(SettingsBackup::SettingsPart part)
{
    return part == SettingsBackup::SettingsPart::Lighting ? "LightingAfterFlash" : "ProfilesAfterFlash";
}

// A part's steps in the user defaults: 8 bytes each, least significant first.
std::vector<std::uint8_t> encodeSteps(const std::vector<std::uint64_t>& steps)
{
    std::vector<std::uint8_t> data;
    for (const std::uint64_t step : steps)
        for (int byte = 0; byte < 8; ++byte)
            data.push_back(static_cast<std::uint8_t>(step >> (8 * byte)));
    return data;
}

// None without the entry; no step when it is empty or damaged (not known).
std::optional<std::vector<std::uint64_t>> decodeSteps(const std::optional<std::vector<std::uint8_t>>& data)
{
    if (!data)
        return std::nullopt;
    std::vector<std::uint64_t> steps;
    if (data->size() % 8 != 0)
        return steps;
    for (std::size_t at = 0; at < data->size(); at += 8) {
        std::uint64_t step = 0;
        for (int byte = 7; byte >= 0; --byte)
            step = (step << 8) | (*data)[at + byte];
        steps.push_back(step);
    }
    return steps;
}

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
// run that flashes records the state: MarkSeenAfterFlash, RecordAfterFlash).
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

bool SettingsBackup::SettingsCopy::whole() const { return sectors == kSectors && profiles.size() == kProfileBytes; }

std::int32_t* SettingsBackup::SettingsCopy::lightingOf(std::uint32_t ledType)
{
    return const_cast<std::int32_t*>(std::as_const(*this).lightingOf(ledType));
}

const std::int32_t* SettingsBackup::SettingsCopy::lightingOf(std::uint32_t ledType) const
{
    switch (ledType) {
        case devio::LEDTypeBattery:
            return &batteryLighting;
        case devio::LEDTypeDPI:
            return &dpiLighting;
        case devio::LEDTypeProfile:
            return &profileLighting;
        default:
            return nullptr;
    }
}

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
    copy.lightingLeft = lightingLeft;
    copy.profilesLeft = profilesLeft;
    copy.lightingAfterFlash = lightingAfterFlash;
    copy.profilesAfterFlash = profilesAfterFlash;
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
    lightingLeft = copy.lightingLeft;
    profilesLeft = copy.profilesLeft;
    lightingAfterFlash = copy.lightingAfterFlash;
    profilesAfterFlash = copy.profilesAfterFlash;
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
    lightingLeft = true;
    profilesLeft = true;
    lightingAfterFlash.reset();
    profilesAfterFlash.reset();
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

bool SettingsBackup::WriteLeds(devio::IDevice& mouse, const SettingsCopy& copy)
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
            return leds->SetNvConfig(static_cast<int>(info.index), static_cast<devio::LEDNvConfig>(*stored));
        },
        true);
}

bool SettingsBackup::WriteProfiles(devio::IDevice& mouse, const SettingsCopy& copy)
{
    auto profiles = mouse.feature<devio::IFeature8100OnboardProfiles>();
    if (!profiles || !copy.whole())
        return false;
    for (int sector = 0; sector < kSectors; ++sector) {
        if (!profiles->BeginWrite(sector, 0, kSectorSize))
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
    // Likewise the active profile and its resolution are part of the copy.
    return profiles->SetActiveProfile(static_cast<devio::ProfileId>(copy.profileId)) &&
           profiles->SetActiveProfileResolution(copy.resIndex);
}

SettingsBackup::BackupRead SettingsBackup::ReadBackup(devio::IDevice& mouse)
{
    // A refusal may be the mouse's passing state: it is asked once more
    // before the backup counts as refused (a mouse that stopped answering
    // is not).
    BackupRead read = ReadBackupOnce(mouse);
    if (!read.whole && !DeviceRequests::StoppedAnswering(read.failure))
        read = ReadBackupOnce(mouse);
    return read;
}

SettingsBackup::BackupRead SettingsBackup::ReadBackupOnce(devio::IDevice& mouse)
{
    BackupRead read;
    devio::clearError();
    bool enabled = false;
    const bool flagRead = ReadBootUp(mouse, enabled, &read.lighting.bootUp);
    read.copy.bootUpEnabled = enabled;
    if (!flagRead && DeviceRequests::StoppedAnswering(devio::errcode)) {
        read.failure = devio::errcode;
        return read;
    }
    // A flag the mouse has but refuses to give is not copied as "off", and
    // an LED whose description it refuses is not left out of the copy: the
    // restore would put the wrong flag back, or leave that LED at the new
    // firmware's default, without a word. Either refuses the backup (which
    // the run says).
    if (!flagRead) {
        const devio::ErrorCode refused = devio::errcode;
        if (mouse.feature<devio::IFeature8070ColorLEDEffects>()) {
            read.failure = refused != 0 ? refused : devio::ErrorCode(devio::ErrHpp20Unknown);
            return read;
        }
    }
    devio::clearError();
    read.whole = ReadLeds(mouse, read.copy, &read.lighting, true) && ReadProfiles(mouse, read.copy);
    read.failure = read.whole ? 0 : devio::errcode;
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
        const bool flagBack = WriteBootUp(*mouse, copy.bootUpEnabled);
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
        out.lighting = RestorePart<devio::IFeature1300LEDControl>(*mouse, [&] { return WriteLeds(*mouse, copy); });
        if ((out.silent = silentOn(out.lighting)))
            return out;
        if (flagEnd != PartEnd::Back && (out.lighting == PartEnd::Back || out.lighting == PartEnd::Absent))
            out.lighting = flagEnd;
    }
    if (copy.profilesLeft && copy.whole()) {
        out.profiles =
            RestorePart<devio::IFeature8100OnboardProfiles>(*mouse, [&] { return WriteProfiles(*mouse, copy); });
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
    if (mouse.bootUp) {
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
// its resolution.
SettingsBackup::PartHeld SettingsBackup::ProfileSteps(const SettingsCopy& mouse, const SettingsCopy& copy)
{
    PartHeld held;
    for (int sector = 0; sector < kSectors; ++sector) {
        held.mouse.push_back(sectorStep(mouse.profiles.data() + sector * kSectorSize));
        held.copy.push_back(sectorStep(copy.profiles.data() + sector * kSectorSize));
    }
    held.mouse.push_back(static_cast<std::uint64_t>(static_cast<devio::ProfileId>(mouse.profileId)));
    held.mouse.push_back(static_cast<std::uint64_t>(mouse.resIndex));
    held.copy.push_back(static_cast<std::uint64_t>(static_cast<devio::ProfileId>(copy.profileId)));
    held.copy.push_back(static_cast<std::uint64_t>(copy.resIndex));
    held.read = true;
    return held;
}

SettingsBackup::PartHeld SettingsBackup::ReadLightingHeld(devio::IDevice& mouse, const SettingsCopy& copy)
{
    LightingRead read;
    devio::clearError();
    bool enabled = false;
    if (!ReadBootUp(mouse, enabled, &read.bootUp) &&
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

bool SettingsBackup::whole() const { return profileData && backupSectors == kSectors; }

void SettingsBackup::setMouse(std::string identity, std::string firmware)
{
    mouseIdentity = std::move(identity);
    mouseFirmware = std::move(firmware);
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
    // the update it is taken for is unfinished; both parts are to go back.
    defaults.setString(mouseIdentity, "BackupMouse");
    defaults.setString(mouseFirmware, "BackupFirmware");
    defaults.removeObjectForKey("BackupFlashed");
    defaults.removeObjectForKey("LightingDone");
    defaults.removeObjectForKey("ProfilesDone");
    defaults.removeObjectForKey(afterFlashKey(SettingsPart::Lighting));
    defaults.removeObjectForKey(afterFlashKey(SettingsPart::Profiles));
    if (!qworksURL.empty())
        defaults.setString(qworksURL, "QworksPath");
    // Kept only when the user defaults reached their file (without a home
    // folder they live in memory only).
    return defaults.synchronize();
}

bool SettingsBackup::RestoreBackupFromRegistryIfNeeded(devio::IDevice* mouse)
{
    if (!mouse)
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
    // Only the parts not yet back.
    lightingLeft = defaults.integerForKey(doneKey(SettingsPart::Lighting)) != 1;
    profilesLeft = defaults.integerForKey(doneKey(SettingsPart::Profiles)) != 1;
    lightingAfterFlash = decodeSteps(defaults.dataForKey(afterFlashKey(SettingsPart::Lighting)));
    profilesAfterFlash = decodeSteps(defaults.dataForKey(afterFlashKey(SettingsPart::Profiles)));
    return true;
}

void SettingsBackup::RemoveBackupFromRegistry()
{
    NSUserDefaults::standardUserDefaults().removePersistentDomainForName(NSBundle::mainBundle().bundleIdentifier());
}

// --- the run's steps ------------------------------------------------------------------

bool SettingsBackup::BackupAtHand(devio::IDevice* mouse)
{
    // A run keeps its first complete backup: a second pass (the mouse came
    // back before its bootloader) may find settings the first pass changed.
    // Likewise a whole copy that an unfinished earlier run saved: it holds
    // the settings from before that update began, where the mouse may now
    // hold its new firmware's defaults.
    // Likewise this mouse's copy that an earlier run saved for an update
    // that has written its flash since: the mouse now holds the new
    // firmware's defaults, the copy the settings from before.
    // A saved copy of which a part went back since is not taken as it is:
    // the mouse holds that part now (the backup takes it from the mouse).
    // Nor one whose mouse was seen after its flash (the mouse may hold the
    // user's settings since): the backup reads the mouse and judges each
    // part (the table of a part's states).
    return whole() || (!profileData && SavedCopyApplies() && RestoreBackupFromRegistryIfNeeded(mouse) &&
                       backupSectors == kSectors && RuleOf(StateOf(lightingLeft, lightingAfterFlash)).takenAsItIs &&
                       RuleOf(StateOf(profilesLeft, profilesAfterFlash)).takenAsItIs);
}

SettingsBackup::Taken SettingsBackup::BackupTaken(const BackupRead& read, devio::IDevice* mouse,
                                                  const std::string& qworksURL)
{
    bootUpEnabled = read.copy.bootUpEnabled;
    ClearNonVolatileSettings();
    auto& defaults = NSUserDefaults::standardUserDefaults();
    const bool ownCopyStored = defaults.stringForKey("BackupMouse") == mouseIdentity;
    const bool copyApplies = SavedCopyApplies();
    if (!read.whole) {
        // This mouse's older copy is for an update that never wrote its
        // flash: it is not written back after this one. One whose update
        // wrote the flash keeps what it still holds for a later run.
        if (ownCopyStored && !copyApplies)
            DropSavedCopy();
        // Cut short: the mouse is not sent into its bootloader without its
        // settings.
        if (DeviceRequests::StoppedAnswering(read.failure))
            return Taken::CutShort;
        // Refused: the update goes on without a copy (unless this mouse's
        // copy of an earlier update is still to go back), and its end says so.
        if (!copyApplies)
            sayOnce("IDS_SETTINGS_NOT_BACKED_UP");
        return Taken::Partial;
    }
    SettingsCopy copy = read.copy;
    if (copyApplies) {
        // This mouse's copy of an earlier update still holds parts that
        // never went back: those come from it, the rest from the mouse.
        SettingsCopy saved;
        ClearNonVolatileSettings();
        if (RestoreBackupFromRegistryIfNeeded(mouse)) {
            saved = currentCopy();
            // A part whose write back began is taken only while the mouse
            // holds what that write left.
            saved.lightingLeft =
                saved.lightingLeft && SavedPartStillOurs(SettingsPart::Lighting, LightingSteps(read.lighting, saved),
                                                         saved.lightingAfterFlash);
            saved.profilesLeft =
                saved.profilesLeft &&
                SavedPartStillOurs(SettingsPart::Profiles, ProfileSteps(read.copy, saved), saved.profilesAfterFlash);
            if (saved.lightingLeft) {
                copy.dpiLighting = saved.dpiLighting;
                copy.batteryLighting = saved.batteryLighting;
                copy.profileLighting = saved.profileLighting;
                copy.bootUpEnabled = saved.bootUpEnabled;
            }
            if (saved.profilesLeft) {
                copy.profiles = saved.profiles;
                copy.profileId = saved.profileId;
                copy.resIndex = saved.resIndex;
            }
        }
    }
    copy.lightingLeft = true;
    copy.profilesLeft = true;
    takeCopy(copy);
    return SaveBackupToRegistry(qworksURL) ? Taken::Kept : Taken::NotKept;
}

SettingsBackup::SettingsCopy SettingsBackup::CopyToRestore(devio::IDevice* mouse)
{
    RestoreBackupFromRegistryIfNeeded(mouse);
    return currentCopy();
}

SettingsBackup::RestorePlan SettingsBackup::PlanRestore(const SettingsCopy& copy, const HeldState& held,
                                                        bool flashedThisRun)
{
    RestorePlan plan;
    plan.write = copy;
    plan.settled.silent = held.silent;
    if (flashedThisRun)
        RecordAfterFlash(plan.write, held);
    bool recorded = false;
    auto& defaults = NSUserDefaults::standardUserDefaults();
    const bool savedCopyOurs = SavedCopyOfThisMouse();
    for (const SettingsPart part : {SettingsPart::Lighting, SettingsPart::Profiles}) {
        const bool lighting = part == SettingsPart::Lighting;
        bool& left = lighting ? plan.write.lightingLeft : plan.write.profilesLeft;
        const PartHeld& now = lighting ? held.lighting : held.profiles;
        PartEnd& end = lighting ? plan.settled.lighting : plan.settled.profiles;
        auto& afterFlash = lighting ? plan.write.lightingAfterFlash : plan.write.profilesAfterFlash;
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
            continue;
        }
        if (!now.read) {
            // Nothing is written without knowing what the mouse holds. A
            // first read cut short leaves a later run unable to tell the
            // user's settings from what the flash left: it says so (this
            // run reads again when the mouse is back).
            end = now.unread;
            left = false;
            if (end == PartEnd::Stopped && !afterFlash && savedCopyOurs) {
                defaults.setData({}, afterFlashKey(part));
                recorded = true;
            }
            continue;
        }
        const PartRule& rule = RuleOf(StateOf(true, afterFlash));
        if (rule.firstReadIsAfterFlash && now.mouse != now.copy) {
            // The copy's mouse was never seen after its flash (the program
            // ended while it restarted): this first read is taken as what
            // the flash left, and kept with the copy before anything is
            // written back.
            afterFlash = now.mouse;
            (lighting ? lightingAfterFlash : profilesAfterFlash) = afterFlash;
            if (savedCopyOurs) {
                defaults.setData(encodeSteps(now.mouse), afterFlashKey(part));
                recorded = true;
            }
            // Nothing is written to a mouse gone silent since.
            left = !held.silent;
            continue;
        }
        if (held.silent) {
            left = false;
            continue;
        }
        const Holds holds = afterFlash ? Judge(now.mouse, now.copy, AfterFlashAsRead(now, *afterFlash)) : Holds::Copy;
        if (holds == Holds::Copy) {
            end = PartEnd::AlreadyBack;
            left = false;
        } else if (holds == Holds::Users || !rule.overOwnState) {
            end = rule.otherwise;
            left = false;
        }
    }
    if (recorded)
        defaults.synchronize();
    return plan;
}

void SettingsBackup::RecordAfterFlash(SettingsCopy& copy, const HeldState& held)
{
    bool recorded = false;
    auto& defaults = NSUserDefaults::standardUserDefaults();
    const bool savedCopyOurs = SavedCopyOfThisMouse();
    for (const SettingsPart part : {SettingsPart::Lighting, SettingsPart::Profiles}) {
        const bool lighting = part == SettingsPart::Lighting;
        auto& afterFlash = lighting ? copy.lightingAfterFlash : copy.profilesAfterFlash;
        bool& due = firstReadDue(part);
        // A part already back needs none; a later read of this run may
        // follow this run's own writes.
        if (!(lighting ? copy.lightingLeft : copy.profilesLeft) || (afterFlash && !due))
            continue;
        due = false;
        const PartHeld& now = lighting ? held.lighting : held.profiles;
        afterFlash = now.read ? now.mouse : std::vector<std::uint64_t>();
        (lighting ? lightingAfterFlash : profilesAfterFlash) = afterFlash;
        if (savedCopyOurs && defaults.integerForKey(doneKey(part)) != 1) {
            defaults.setData(encodeSteps(*afterFlash), afterFlashKey(part));
            recorded = true;
        }
    }
    if (recorded)
        defaults.synchronize();
}

bool SettingsBackup::MarkSeenAfterFlash()
{
    if (!flashBegun_)
        return false;
    auto& defaults = NSUserDefaults::standardUserDefaults();
    // This mouse's saved copy (found in its bootloader, the mouse is not
    // known by name before its firmware answers: as at the flash).
    const bool saved =
        SavedCopyStored() && (mouseIdentity.empty() || defaults.stringForKey("BackupMouse") == mouseIdentity);
    bool recorded = false;
    for (const SettingsPart part : {SettingsPart::Lighting, SettingsPart::Profiles}) {
        auto& afterFlash = part == SettingsPart::Lighting ? lightingAfterFlash : profilesAfterFlash;
        if (profileData && partLeft(part) && !afterFlash) {
            afterFlash = std::vector<std::uint64_t>();
            firstReadDue(part) = true;
        }
        if (saved && defaults.integerForKey(doneKey(part)) != 1 && !defaults.dataForKey(afterFlashKey(part))) {
            defaults.setData({}, afterFlashKey(part));
            firstReadDue(part) = true;
            recorded = true;
        }
    }
    if (recorded)
        defaults.synchronize();
    return lightingReadDue_ || profilesReadDue_;
}

SettingsBackup::RestoreEnd SettingsBackup::Restored(const RestoreOutcome& outcome)
{
    RestoreEnd end;
    const bool wholeCopy = whole();
    // What went back (or holds the user's settings) is done, whatever comes next.
    for (const auto& [part, partEnd] :
         {std::pair{SettingsPart::Lighting, outcome.lighting}, std::pair{SettingsPart::Profiles, outcome.profiles}})
        if (partEnd == PartEnd::Back || partEnd == PartEnd::AlreadyBack || partEnd == PartEnd::Changed ||
            partEnd == PartEnd::Unknown || partEnd == PartEnd::Absent)
            settlePart(part, partEnd, false, end.givenUp);
    // A whole backup with a part left (the mouse gone, or refusing it) is
    // restored again while the mouse stays, or when it is back, a few times
    // at most; only its parts still left are written.
    restorePending_ =
        !outcome.silent && wholeCopy && (lightingLeft || profilesLeft) && ++restoreAttempts < kRestoreTries;
    if (restorePending_) {
        end.again = true;
        return end;
    }
    // The run's last try: a part refused is given up; one the mouse stopped
    // answering on stays in the saved copy for the next run. A part settled
    // above is told once.
    if (wholeCopy) {
        if (lightingLeft)
            settlePart(SettingsPart::Lighting, outcome.lighting, true, end.givenUp);
        if (profilesLeft)
            settlePart(SettingsPart::Profiles, outcome.profiles, true, end.givenUp);
    }
    ClearNonVolatileSettings();
    return end;
}

std::optional<SettingsBackup::SettingsCopy> SettingsBackup::SavedCopyToRestore(devio::IDevice* mouse)
{
    // A whole copy of this mouse's settings is still stored: the run that
    // took it did not get all of it back onto the mouse. When the update it
    // was taken for has written the mouse's flash since (the mouse is up to
    // date now), its settings are the new firmware's defaults: the parts of
    // the copy still left go back onto it, once each.
    if (profileData || !mouse || mouse->pid() == devio::pids::MouseBootloader)
        return std::nullopt;
    if (!SavedCopyApplies() || !RestoreBackupFromRegistryIfNeeded(mouse) || backupSectors != kSectors) {
        ClearNonVolatileSettings();
        return std::nullopt;
    }
    if (!lightingLeft && !profilesLeft) {
        DropSavedCopy();
        ClearNonVolatileSettings();
        return std::nullopt;
    }
    return currentCopy();
}

std::vector<std::string> SettingsBackup::SavedCopyRestored(const RestoreOutcome& outcome)
{
    // One try per arrival: a part refused is given up now.
    std::vector<std::string> givenUp;
    settlePart(SettingsPart::Lighting, outcome.lighting, true, givenUp);
    settlePart(SettingsPart::Profiles, outcome.profiles, true, givenUp);
    ClearNonVolatileSettings();
    return givenUp;
}

void SettingsBackup::settlePart(SettingsPart part, PartEnd end, bool last, std::vector<std::string>& givenUp)
{
    bool& left = partLeft(part);
    switch (end) {
        case PartEnd::Back:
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
            sayNotBack(part, end);
            givenUp.push_back(settingsNotBack_.back());
            break;
        case PartEnd::NotTried:
        case PartEnd::Stopped:
            return;
    }
    left = false;
    MarkCopyPartDone(part);
}

void SettingsBackup::sayOnce(const char* key)
{
    const std::string text = LoadText(key);
    if (std::find(settingsNotBack_.begin(), settingsNotBack_.end(), text) == settingsNotBack_.end())
        settingsNotBack_.push_back(text);
}

void SettingsBackup::sayNotBack(SettingsPart part, PartEnd end)
{
    const bool lighting = part == SettingsPart::Lighting;
    const char* key = end == PartEnd::Changed   ? (lighting ? "IDS_LIGHTING_CHANGED" : "IDS_PROFILES_CHANGED")
                      : end == PartEnd::Unknown ? (lighting ? "IDS_LIGHTING_NOT_KNOWN" : "IDS_PROFILES_NOT_KNOWN")
                                                : (lighting ? "IDS_LIGHTING_NOT_BACK" : "IDS_PROFILES_NOT_BACK");
    settingsNotBack_.push_back(LoadText(key));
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

// --- the copy in the user defaults ---------------------------------------------------

bool SettingsBackup::SavedCopyApplies() const
{
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (mouseIdentity.empty() || defaults.stringForKey("BackupMouse") != mouseIdentity)
        return false;
    const auto data = defaults.dataForKey("ProfileData");
    if (!data || data->size() != kProfileBytes)
        return false;
    return defaults.integerForKey("BackupFlashed") == 1 || defaults.stringForKey("BackupFirmware") != mouseFirmware;
}

bool SettingsBackup::SettingsKeptForLater() const { return SettingsKept() != Kept::None; }

SettingsBackup::Kept SettingsBackup::SettingsKept() const
{
    if (!SavedCopyApplies())
        return Kept::None;
    auto& defaults = NSUserDefaults::standardUserDefaults();
    Kept kept = Kept::None;
    for (const SettingsPart part : {SettingsPart::Lighting, SettingsPart::Profiles}) {
        const PartState state =
            StateOf(defaults.integerForKey(doneKey(part)) != 1, decodeSteps(defaults.dataForKey(afterFlashKey(part))));
        if (state == PartState::NotKnown)
            return Kept::NotKnown;
        if (state != PartState::Done)
            kept = Kept::ToGoBack;
    }
    return kept;
}

bool SettingsBackup::SavedCopyStored()
{
    const auto data = NSUserDefaults::standardUserDefaults().dataForKey("ProfileData");
    return data && data->size() == kProfileBytes;
}

bool SettingsBackup::SavedCopyOfThisMouse() const
{
    return SavedCopyStored() && !mouseIdentity.empty() &&
           NSUserDefaults::standardUserDefaults().stringForKey("BackupMouse") == mouseIdentity;
}

void SettingsBackup::DropSavedCopy()
{
    auto& defaults = NSUserDefaults::standardUserDefaults();
    for (const char* key : kCopyKeys)
        defaults.removeObjectForKey(key);
}

void SettingsBackup::DropFinishedCopy()
{
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (SavedCopyStored() && defaults.integerForKey(doneKey(SettingsPart::Lighting)) == 1 &&
        defaults.integerForKey(doneKey(SettingsPart::Profiles)) == 1)
        DropSavedCopy();
}

void SettingsBackup::KeepOnlyUnfinishedCopy()
{
    if (SavedCopyStored())
        NSUserDefaults::standardUserDefaults().removeObjectForKey("QworksPath");
    else
        RemoveBackupFromRegistry();
}

void SettingsBackup::MarkSavedCopyFlashed()
{
    // The copy of the mouse whose flash is written now (found in its
    // bootloader, it is not known by name: the copy's own mouse decides at
    // the restore).
    // What the mouse held after an earlier flash is no longer what it holds
    // after this one: read again before the first write back.
    lightingAfterFlash.reset();
    profilesAfterFlash.reset();
    lightingReadDue_ = false;
    profilesReadDue_ = false;
    flashBegun_ = true;
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (!SavedCopyStored())
        return;
    if (!mouseIdentity.empty() && defaults.stringForKey("BackupMouse") != mouseIdentity)
        return;
    defaults.removeObjectForKey(afterFlashKey(SettingsPart::Lighting));
    defaults.removeObjectForKey(afterFlashKey(SettingsPart::Profiles));
    defaults.setInteger(1, "BackupFlashed");
}

void SettingsBackup::MarkCopyPartDone(SettingsPart part)
{
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (!SavedCopyOfThisMouse())
        return;
    defaults.setInteger(1, doneKey(part));
    if (defaults.integerForKey(doneKey(SettingsPart::Lighting)) == 1 &&
        defaults.integerForKey(doneKey(SettingsPart::Profiles)) == 1)
        DropSavedCopy();
}
