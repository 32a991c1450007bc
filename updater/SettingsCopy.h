#pragma once
// The mouse's settings as a value: what a backup read, what a restore writes,
// what the user defaults keep for a later run.
//
// The copy has two parts, each put back (or given up) on its own: the
// lighting (the start-up lighting flag and the setting of each LED of a kept
// type) and the profiles (the onboard-profile memory, the active profile and
// its resolution). A value the mouse refused to give is not in the copy: a
// start-up flag not copied, or an LED setting of 0, is left as the update
// sets it; profiles not read whole are no part of the copy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct SettingsCopy {
    static constexpr std::size_t kProfileBytes = 4096;  // 16 sectors of 256 bytes
    static constexpr int kSectors = 16;

    std::int32_t sectors = 0;  // onboard-profile sectors read completely (16: whole)
    std::int32_t profileId = 0;
    std::int32_t resIndex = 0;
    std::int32_t dpiLighting = 0;
    std::int32_t batteryLighting = 0;
    std::int32_t profileLighting = 0;
    std::vector<std::uint8_t> profiles;  // the onboard-profile memory (4096 bytes), or none
    bool bootUpEnabled = true;
    bool bootUpCopied = true;  // false: the mouse refused its start-up flag, which is not written back
    // false: the copy holds the profiles without the active profile, or
    // without its resolution (an earlier program's copy, cut short while it
    // was saved key by key): only what it holds goes back.
    bool activeCopied = true;
    bool resolutionCopied = true;
    // The parts still to go back onto the mouse: the lighting (LEDs and
    // the start-up flag) and the profiles.
    bool lightingLeft = true;
    bool profilesLeft = true;
    // What the mouse held of each part after its flash, as the steps of the
    // part's write back (SettingsBackup); none: not recorded; no step: an
    // earlier run could not read it (not known).
    std::optional<std::vector<std::uint64_t>> lightingAfterFlash;
    std::optional<std::vector<std::uint64_t>> profilesAfterFlash;
    // The part comes from a copy an earlier run kept (its write back is said).
    bool lightingFromEarlier = false;
    bool profilesFromEarlier = false;

    // The profiles are in the copy (all 16 sectors).
    bool whole() const;
    // The lighting holds something to write back (the flag, or an LED's setting).
    bool lightingCopied() const;
    // Either part is in the copy.
    bool any() const { return whole() || lightingCopied(); }
    // The values of one part taken from `other`, a copy an earlier run kept.
    void takeLightingOf(const SettingsCopy& other);
    void takeProfilesOf(const SettingsCopy& other);
    // The setting kept for an LED type (battery, DPI, profile); none for others.
    std::int32_t* lightingOf(std::uint32_t ledType);
    const std::int32_t* lightingOf(std::uint32_t ledType) const;
};
