#pragma once
// The settings backup: the mouse's stored settings copied before its update
// and written back afterwards, with a copy in the user defaults.
//
// The copy has two parts, the lighting (the LEDs' settings and the start-up
// lighting flag) and the profiles. Each goes back onto the mouse on its own
// and is marked done once it is back, so that it is never written again (the
// user may change it since). A part the mouse refuses with an error reply is
// given up after the run that tried it, and the user is told; only a mouse
// that stops answering (silence, its link lost) keeps a part for a later
// try. A copy with no part left is dropped.
//
// A kept part is never written over settings the user changed since. Before
// a part is first written back, what the mouse holds of it (its state after
// the flash) is read and kept with the copy as a digest: the steps of the
// part's write back in their order (the start-up flag, then each LED the
// copy sets; the 16 profile sectors, then the active profile, then its
// resolution), a sector as a hash of its bytes, a value as itself. A run
// that sees the mouse after its flash (any firmware) records that state for
// every part still kept before it can end: read, or not known when its read
// is refused, cut short or never begun. A later run reads the part again
// first: one that holds the copy is done without a write; one that holds a
// state this update's own write can leave (its first steps the copy's, the
// rest as after the flash) is written; any other state is the user's: the
// part is dropped, and the user told; a part whose state after the flash is
// not known is never written again. What each run does with a part in each
// of its states is one table (PartState, kPartRules; docs/settings.md).
//
// What talks to the mouse runs on the controller's request thread: those
// steps are static, take the device and a copy by value and return what they
// read or how the restore went. The rest runs on the main thread, on the
// backup's own fields.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ErrorCode.h"
#include "Feature1300LEDControl.h"
#include "IDevice.h"

template <bool Const>
struct ControllerView;

class SettingsBackup {
public:
    // The two parts of the settings copy, each put back (or given up) on its own.
    enum class SettingsPart : std::uint8_t { Lighting, Profiles };
    // The settings as a value: what a backup read, what a restore writes.
    struct SettingsCopy {
        std::int32_t sectors = 0;  // onboard-profile sectors read completely (16: whole)
        std::int32_t profileId = 0;
        std::int32_t resIndex = 0;
        std::int32_t dpiLighting = 0;
        std::int32_t batteryLighting = 0;
        std::int32_t profileLighting = 0;
        std::vector<std::uint8_t> profiles;  // the onboard-profile memory (4096 bytes), or none
        bool bootUpEnabled = true;
        // The parts still to go back onto the mouse: the lighting (LEDs and
        // the start-up flag) and the profiles.
        bool lightingLeft = true;
        bool profilesLeft = true;
        // What the mouse held of each part before its first write back, as
        // steps (above); none: not read yet; no step: an earlier run's read
        // of it was cut short, so it is not known.
        std::optional<std::vector<std::uint64_t>> lightingAfterFlash;
        std::optional<std::vector<std::uint64_t>> profilesAfterFlash;
        bool whole() const;
        // The setting kept for an LED type (battery, DPI, profile); none for others.
        std::int32_t* lightingOf(std::uint32_t ledType);
        const std::int32_t* lightingOf(std::uint32_t ledType) const;
    };
    // The mouse's lighting as read: the start-up flag as its step (on or
    // off; none without the feature), each LED of a kept type with its
    // setting.
    struct LightingRead {
        std::optional<std::uint64_t> bootUp;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> leds;  // type, setting; in their order
    };
    // What a backup on the request thread read.
    struct BackupRead {
        SettingsCopy copy;
        LightingRead lighting;
        bool whole = false;            // both parts read
        devio::ErrorCode failure = 0;  // why not
    };
    // How one part fared in a restore.
    enum class PartEnd : std::uint8_t {
        NotTried,     // not left, or nothing to write
        Back,         // written back
        AlreadyBack,  // the mouse held it already: nothing written
        Changed,      // the mouse holds settings the user set since: nothing written, the part dropped
        Unknown,      // what the flash left could not be read in an earlier run: nothing written, dropped
        Absent,       // the mouse has no such feature: nothing to write to
        Refused,      // the mouse refused it (an error reply)
        Stopped,      // the mouse stopped answering or its link was lost
    };
    struct RestoreOutcome {
        PartEnd lighting = PartEnd::NotTried;
        PartEnd profiles = PartEnd::NotTried;
        bool silent = false;  // the mouse stopped answering: the steps were cut short
    };
    // What the mouse holds of a part, beside what the copy writes there, as
    // steps; when it could not be read, why (Absent, Refused or Stopped).
    struct PartHeld {
        PartEnd unread = PartEnd::NotTried;  // why not read
        bool read = false;
        bool flagFirst = false;  // the lighting's first step is the start-up flag
        std::vector<std::uint64_t> mouse;
        std::vector<std::uint64_t> copy;
    };
    struct HeldState {
        PartHeld lighting;
        PartHeld profiles;
        bool silent = false;  // the mouse stopped answering: the reads were cut short
    };
    // A part's state against the copy and the state after the flash.
    enum class Holds : std::uint8_t {
        Copy,   // the copy's in every step
        Ours,   // the copy's in the first steps, the rest as after the flash
        Users,  // anything else: set since by the user
    };
    static Holds Judge(const std::vector<std::uint64_t>& mouse, const std::vector<std::uint64_t>& copy,
                       const std::vector<std::uint64_t>& afterFlash);
    // A kept part's state, as the copy holds it; what each run does with a
    // part of this mouse's copy (once its update has begun writing the
    // mouse's flash) in each state is one table (kPartRules,
    // docs/settings.md).
    enum class PartState : std::uint8_t {
        Done,      // back on the mouse, or given up and said: never written again
        NotSeen,   // kept; its mouse never seen after its flash: no state after the flash recorded
        NotKnown,  // kept; seen after its flash, but what it held then could not be read
        Recorded,  // kept; what the mouse held after its flash is recorded
    };
    static PartState StateOf(bool left, const std::optional<std::vector<std::uint64_t>>& afterFlash);
    struct PartRule {
        PartState state;
        // A new backup takes the saved part as it is, without judging what
        // the mouse holds (the whole copy, when neither part was seen).
        bool takenAsItIs;
        // A later restore takes its first read as what the flash left.
        bool firstReadIsAfterFlash;
        // Written back (or taken by a new backup) while the mouse holds what
        // the flash left, or what this update's own write left.
        bool overOwnState;
        // Otherwise, unless the mouse holds the copy: dropped, and said so.
        PartEnd otherwise;
    };
    static const PartRule& RuleOf(PartState state);
    // A stored state after the flash as `held`'s steps are read now: a
    // start-up flag stored in the earlier form (its three bytes) becomes the
    // flag as it is read (on or off).
    static std::vector<std::uint64_t> AfterFlashAsRead(const PartHeld& held, std::vector<std::uint64_t> afterFlash);
    // The restore's two steps on the mouse: what it holds is judged (the
    // digests of the parts not yet written back are taken now), then only
    // the parts to write go back.
    struct RestorePlan {
        SettingsCopy write;      // with only the parts to write left
        RestoreOutcome settled;  // the ends of the parts not to write
    };
    static RestoreOutcome Merged(const RestoreOutcome& settled, const RestoreOutcome& written);

    // --- the request thread's steps: they use only what they are given ---
    // The start-up flag, the LEDs and the profiles of `mouse`, until a part
    // fails; cut short when it stops answering.
    static BackupRead ReadBackup(devio::IDevice& mouse);
    // The parts of `copy` still left, onto `mouse`: the lighting (start-up
    // flag, LEDs), then the profiles; cut short once the mouse is silent.
    static RestoreOutcome RestoreSettings(const std::shared_ptr<devio::IDevice>& mouse, const SettingsCopy& copy);
    // What `mouse` holds of the parts of `copy` still left; cut short once
    // the mouse is silent.
    static HeldState ReadHeld(const std::shared_ptr<devio::IDevice>& mouse, const SettingsCopy& copy);
    // `step`: the flag as a step of the lighting part; its three bytes
    // (a, b, c) give it as on (1) or off (2).
    static std::uint64_t FlagStep(unsigned char a, unsigned char b, unsigned char c);
    static bool ReadBootUp(devio::IDevice& mouse, bool& enabled, std::optional<std::uint64_t>* step = nullptr);
    static bool WriteBootUp(devio::IDevice& mouse, bool enabled);
    // `everyLed`: an LED whose description the mouse refuses fails the read
    // (else it is skipped, as in the backup).
    static bool ReadLeds(devio::IDevice& mouse, SettingsCopy& copy, LightingRead* read = nullptr,
                         bool everyLed = false);
    static bool ReadProfiles(devio::IDevice& mouse, SettingsCopy& copy);
    static bool WriteLeds(devio::IDevice& mouse, const SettingsCopy& copy);
    static bool WriteProfiles(devio::IDevice& mouse, const SettingsCopy& copy);

    // --- the backup in memory and in the user defaults (main thread) ---
    // The operations of the controller of the same names, on `mouse` (none:
    // they fail).
    bool getBootUpEnabled(devio::IDevice* mouse);
    bool setBootUpEnabled(devio::IDevice* mouse);
    bool BackupFeature1300(devio::IDevice* mouse);
    bool BackupFeature8100(devio::IDevice* mouse);
    // `qworksURL`: the companion application's location, kept with the copy when known.
    bool SaveBackupToRegistry(const std::string& qworksURL);
    bool RestoreBackupFromRegistryIfNeeded(devio::IDevice* mouse);
    bool RestoreFeature1300(devio::IDevice* mouse);
    bool RestoreFeature8100(devio::IDevice* mouse);
    static void RemoveBackupFromRegistry();
    // Discards the backup in memory.
    void ClearNonVolatileSettings();

    // The mouse known last in application mode: its unit ID (else model and
    // product) and the firmware it runs. A copy belongs to the mouse it was
    // taken from.
    void setMouse(std::string identity, std::string firmware);

    // --- the run's steps ---
    // State 2: a whole backup is at hand, and the mouse goes to its
    // bootloader without a new one: this run's first, or this mouse's copy
    // that an unfinished earlier update saved (read now), with both parts
    // still to go back.
    bool BackupAtHand(devio::IDevice* mouse);
    // What the backup read became.
    enum class Taken : std::uint8_t {
        Kept,      // whole, and saved in the user defaults
        NotKept,   // whole, but held in memory only (the user defaults cannot be written)
        Partial,   // a part was refused: the update goes on without it
        CutShort,  // the mouse stopped answering
    };
    Taken BackupTaken(const BackupRead& read, devio::IDevice* mouse, const std::string& qworksURL);
    // State 7: the copy to write back (the saved one when none is in memory).
    SettingsCopy CopyToRestore(devio::IDevice* mouse);
    // Before a restore: the parts of `copy` left, judged on what the mouse
    // holds. A part not written back before gets its digest now (kept with
    // the copy in the user defaults before anything is written).
    // `flashedThisRun`: the restore that follows this run's flash, where the
    // mouse holds the state after the flash by definition: the read only
    // records it (RecordAfterFlash), and a part is written whole whatever it
    // holds, unless a whole read finds the copy on it already or the mouse
    // has gone silent.
    RestorePlan PlanRestore(const SettingsCopy& copy, const HeldState& held, bool flashedThisRun);
    // The mouse's application firmware is seen after this run's flash (any
    // firmware): each part of the copy still left whose state after the
    // flash is not recorded is recorded now as not known, until this run's
    // first read of it (RecordAfterFlash) says what it holds. Only a copy
    // whose mouse was never seen after its flash has no such record.
    // True when a part's first read is due (its state now recorded as not
    // known). Nothing before this run began writing the mouse's flash.
    bool MarkSeenAfterFlash();
    // This run's first read after the flash: for each part of `copy` still
    // left whose first read is due, what `held` read of it (or not known
    // when its read was refused, cut short or never begun) is its state
    // after the flash, in `copy`, in memory and with the saved copy.
    void RecordAfterFlash(SettingsCopy& copy, const HeldState& held);
    // What a restore of this run's copy leaves to do.
    struct RestoreEnd {
        bool again = false;                // a part is left: restored again while the mouse stays or comes back
        std::vector<std::string> givenUp;  // texts of the parts given up now, in their order
    };
    RestoreEnd Restored(const RestoreOutcome& outcome);
    // A restore is to be tried again (Restored said `again`).
    bool restorePending() const { return restorePending_; }
    // The saved copy of an unfinished earlier run whose update has written the
    // flash of `mouse` (now up to date since): the parts still left, to be
    // written back once; none when there is nothing to write.
    std::optional<SettingsCopy> SavedCopyToRestore(devio::IDevice* mouse);
    // ... and how that went: texts of the parts given up.
    std::vector<std::string> SavedCopyRestored(const RestoreOutcome& outcome);
    // Texts of the parts given up in this run, said at the end.
    const std::vector<std::string>& settingsNotBack() const { return settingsNotBack_; }
    // This mouse's saved copy, whose update has written its flash, still
    // holds a part that did not go back (the mouse stopped answering): a
    // later run puts it back.
    bool SettingsKeptForLater() const;
    // What the run's last words say of such a copy.
    enum class Kept : std::uint8_t {
        None,      // no copy kept for a later run
        ToGoBack,  // a later run puts its parts back (over what the flash left)
        NotKnown,  // a part's state after the flash is not known: a later run cannot put it back
    };
    Kept SettingsKept() const;

    // --- the copy in the user defaults ---
    // A whole one is stored.
    static bool SavedCopyStored();
    // ... and it is the copy of the mouse known last.
    bool SavedCopyOfThisMouse() const;
    // ... it is this mouse's, and the update it was taken for wrote the
    // mouse's flash (or the mouse runs other firmware than then), so it is to
    // go back.
    bool SavedCopyApplies() const;
    // Removes the copy (the companion's location stays).
    static void DropSavedCopy();
    // ... when every part of it went back.
    static void DropFinishedCopy();
    // The update the copy was taken for begins to write the mouse's flash
    // (what the mouse held after an earlier flash is forgotten).
    void MarkSavedCopyFlashed();
    // At the end of the program: a copy that did not get back onto its mouse
    // stays for a later run; nothing else is kept.
    static void KeepOnlyUnfinishedCopy();

private:
    template <bool>
    friend struct ControllerView;

    // One read of the backup (ReadBackup asks again after a refusal).
    static BackupRead ReadBackupOnce(devio::IDevice& mouse);
    static bool forEachLed(devio::IFeature1300LEDControl& leds, const std::function<bool(const devio::LEDInfo&)>& visit,
                           bool everyLed);
    static PartHeld ReadLightingHeld(devio::IDevice& mouse, const SettingsCopy& copy);
    static PartHeld ReadProfilesHeld(devio::IDevice& mouse, const SettingsCopy& copy);
    // A part's steps: what the mouse holds (as read), beside what `copy` writes.
    static PartHeld LightingSteps(const LightingRead& mouse, const SettingsCopy& copy);
    static PartHeld ProfileSteps(const SettingsCopy& mouse, const SettingsCopy& copy);
    // A kept part of the saved copy that a new backup would take instead of
    // what the mouse holds: only while the mouse holds the copy or what the
    // interrupted write left; else the user is told, and the mouse's own go
    // into the backup.
    bool SavedPartStillOurs(SettingsPart part, const PartHeld& held,
                            const std::optional<std::vector<std::uint64_t>>& afterFlash);
    // The text that says a part is not put back over what the mouse holds.
    void sayNotBack(SettingsPart part, PartEnd end);
    // The backup fields as a value, and back.
    SettingsCopy currentCopy() const;
    void takeCopy(const SettingsCopy& copy);
    bool whole() const;
    // A part's end in a restore: one back (or with nothing to write to) is
    // done; one refused is given up after the run's last try (`last`), and
    // its text is added to `givenUp`; one the mouse stopped answering on
    // stays for the next try or the next run.
    void settlePart(SettingsPart part, PartEnd end, bool last, std::vector<std::string>& givenUp);
    bool& partLeft(SettingsPart part) { return part == SettingsPart::Lighting ? lightingLeft : profilesLeft; }
    bool& firstReadDue(SettingsPart part)
    {
        return part == SettingsPart::Lighting ? lightingReadDue_ : profilesReadDue_;
    }
    // The text said once for a backup the mouse refused.
    void sayOnce(const char* key);
    // The part of the copy in the user defaults is done: it is never
    // written again; a copy with no part left is dropped.
    void MarkCopyPartDone(SettingsPart part);

    std::int32_t backupSectors = 0;
    std::int32_t backupProfileId = 0;
    std::int32_t backupResIndex = 0;
    std::int32_t backupDpiLighting = 0;
    std::int32_t backupBatteryLighting = 0;
    std::int32_t backupProfileLighting = 0;
    std::unique_ptr<std::uint8_t[]> profileData;  // 4096 bytes when present
    bool bootUpEnabled = true;
    std::optional<std::vector<std::uint64_t>> lightingAfterFlash;  // the digests (SettingsCopy)
    std::optional<std::vector<std::uint64_t>> profilesAfterFlash;
    // The parts of the backup in memory still to go back onto the mouse.
    bool lightingLeft = true;
    bool profilesLeft = true;
    bool restorePending_ = false;  // a whole backup did not get back onto the mouse yet
    unsigned restoreAttempts = 0;  // restores of this run
    // A part's state after the flash is recorded as not known until this
    // run's first read of it after its flash (MarkSeenAfterFlash).
    bool lightingReadDue_ = false;
    bool profilesReadDue_ = false;
    bool flashBegun_ = false;  // this run began writing the mouse's flash (MarkSavedCopyFlashed)
    std::vector<std::string> settingsNotBack_;
    std::string mouseIdentity;  // the mouse known last in application mode: its unit ID, else model and product
    std::string mouseFirmware;  // ... and the firmware it ran
};
