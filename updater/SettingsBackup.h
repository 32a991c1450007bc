#pragma once
// The settings backup: the mouse's stored settings copied before its update
// and written back afterwards, with a copy in the user defaults for a later
// run (one per mouse: SettingsStore).
//
// The copy has two parts, the lighting (the LEDs' settings and the start-up
// lighting flag) and the profiles (SettingsCopy). Each goes back onto the
// mouse on its own and is marked done once it is back, so that it is never
// written again (the user may change it since). A value the mouse refuses to
// give for the backup is left out of the copy (and said); what it gave goes
// back. A part the mouse refuses with an error reply on its way back is given
// up after the run that tried it, and the user is told; only a mouse that
// stops answering (silence, its link lost) keeps a part for a later try. A
// copy with no part left is dropped.
//
// A copy belongs to the mouse it was taken from (its unit ID, else its model
// and product ID): a run marks, replaces, writes back or drops only the copy
// of the mouse it knows it has at hand, and a mouse not known yet (met in its
// bootloader) touches no copy until its firmware names it. A copy kept for a
// later run is never written onto a mouse that cannot be told apart from
// others of its model (no unit ID); the run says so.
//
// A kept part is never written over settings the user changed since. What
// the mouse holds of a part after its flash (its state after the flash) is
// recorded with the copy by the first whole read of the part made before
// anything of it is written back, as the steps of the part's write back in
// their order (the start-up flag, then each LED the copy sets; the 16 profile
// sectors, then the active profile, then its resolution), a sector as a hash
// of its bytes, a value as itself. A later run reads the part again first:
// one that holds the copy is done without a write; one that holds a state
// this update's own write can leave (its first steps the copy's, the rest as
// after the flash) is written; any other state is the user's: the part is
// dropped, and the user told. A run that saw the mouse after its flash but
// could not read a part says so in its last words and drops the part; a run
// that ends without its last words (killed) leaves it for the next run, which
// takes its first read as what the flash left. Every write of a copy kept by
// an earlier run is said. What each run does with a part in each of its
// states is one table (PartState, kPartRules; docs/settings.md).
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
#include "SettingsCopy.h"
#include "SettingsStore.h"

template <bool Const>
struct ControllerView;

class SettingsBackup {
public:
    // The two parts of the settings copy, each put back (or given up) on its own.
    enum class SettingsPart : std::uint8_t { Lighting, Profiles };
    using SettingsCopy = ::SettingsCopy;
    // The mouse's lighting as read: the start-up flag as its step (on or
    // off; none without the feature), each LED of a kept type with its
    // setting.
    struct LightingRead {
        std::optional<std::uint64_t> bootUp;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> leds;  // type, setting; in their order
    };
    // What a backup on the request thread read. A value the mouse refused is
    // not in the copy.
    struct BackupRead {
        SettingsCopy copy;
        LightingRead lighting;
        bool whole = false;            // every value read
        bool flagRefused = false;      // the start-up flag
        bool ledsRefused = false;      // some LED's setting (or description)
        bool countRefused = false;     // the LEDs could not be counted: none copied
        bool profilesRefused = false;  // the profiles (none copied)
        bool tooManyLeds = false;      // more than the 16 LEDs a backup takes: nothing copied
        devio::ErrorCode failure = 0;  // the mouse stopped answering: cut short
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
        // A write of the part reached the mouse (WriteLeds).
        bool lightingTouched = false;
        bool profilesTouched = false;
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
        Done,     // back on the mouse, or given up and said: never written again
        NotSeen,  // kept; no state after its flash recorded (the run that flashed, or the last that saw it, ended unheard)
        NotKnown,  // kept; the earlier program saw it after its flash but could not read it
        Recorded,  // kept; what the mouse held after its flash is recorded
    };
    static PartState StateOf(bool left, const std::optional<std::vector<std::uint64_t>>& afterFlash);
    struct PartRule {
        PartState state;
        // A new backup takes the saved part as it is, without judging what
        // the mouse holds (the whole copy, when neither part was seen).
        bool takenAsItIs;
        // A later restore takes its first whole read as what the flash left.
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
    // state after the flash of the parts not yet written back is recorded
    // now), then only the parts to write go back.
    struct RestorePlan {
        SettingsCopy write;      // with only the parts to write left
        RestoreOutcome settled;  // the ends of the parts not to write
    };
    static RestoreOutcome Merged(const RestoreOutcome& settled, const RestoreOutcome& written);
    // A mouse named by its unit ID can be told apart from others of its
    // model; one named by its model and product ID cannot.
    static bool TellsApart(const std::string& identity);

    // --- the request thread's steps: they use only what they are given ---
    // The start-up flag, the LEDs and the profiles of `mouse`: every value
    // the mouse gives, leaving out what it refuses; cut short when it stops
    // answering.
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
    // `touched`, when given, is set once a write reached the mouse (answered,
    // or sent and never answered): what the mouse holds of the part may be
    // this write's since.
    static bool WriteLeds(devio::IDevice& mouse, const SettingsCopy& copy, bool* touched = nullptr);
    static bool WriteProfiles(devio::IDevice& mouse, const SettingsCopy& copy, bool* touched = nullptr);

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

    // --- the mouse at hand ---
    // A device of the mouse arrives: which mouse it is is not known until its
    // firmware says (`entered`: the bootloader this run sent the mouse known
    // last into, which is still that mouse).
    void mouseArrives(bool entered = false);
    // The mouse's application firmware named it: its unit ID (else model and
    // product) and the firmware it runs. `backFromFlash`: it came back from
    // the restart of a flash this run wrote (a flash begun on a mouse not
    // known then is this one's). True when what it holds of its copy is to
    // be read now: it is back after this run began writing its flash.
    bool mouseIdentified(std::string identity, std::string firmware, bool backFromFlash);

    // --- the run's steps ---
    // State 2: a backup is at hand, and the mouse goes to its bootloader
    // without a new one: this run's first, or this mouse's copy that an
    // unfinished earlier update saved (read now), with both parts still to go
    // back and never seen after its flash.
    bool BackupAtHand(devio::IDevice* mouse);
    // What the backup read became.
    enum class Taken : std::uint8_t {
        Kept,      // saved in the user defaults
        NotKept,   // held in memory only (the user defaults cannot be written)
        None,      // the mouse refused every value, and no earlier copy stands in: the update goes on without one
        CutShort,  // the mouse stopped answering
    };
    Taken BackupTaken(const BackupRead& read, devio::IDevice* mouse, const std::string& qworksURL);
    // The update the copy was taken for begins to write the mouse's flash:
    // what the mouse held after an earlier flash is forgotten, and its copy
    // is marked (a mouse not known yet: once its firmware names it). False
    // when its kept copy's mark could not be written: the flash must not
    // begin (a later run would take the copy for one whose update never
    // began).
    bool flashBegins();
    // State 7: the copy to write back: this run's, or (when this run has none
    // of this mouse) the one an earlier run kept.
    SettingsCopy CopyToRestore(devio::IDevice* mouse);
    // Before a restore: the parts of `copy` left, judged on what the mouse
    // holds; the first whole read of a part after the flash is kept with the
    // copy before anything of it is written. `flashedThisRun`: the restore
    // that follows this run's flash, where the mouse holds the state after
    // the flash by definition: a part is written whole whatever a read of it
    // says, unless a whole read finds the copy on it already or the mouse
    // has gone silent.
    RestorePlan PlanRestore(const SettingsCopy& copy, const HeldState& held, bool flashedThisRun);
    // A read of what the mouse holds of `copy` (its first after the flash
    // being due): the parts it read whole are recorded, in `copy`, in memory
    // and with the saved copy; a part cut short stays due.
    void RecordAfterFlash(SettingsCopy& copy, const HeldState& held);
    // What a restore of this run's copy leaves to do.
    struct RestoreEnd {
        bool again = false;                // a part is left: restored again while the mouse stays or comes back
        std::vector<std::string> givenUp;  // texts of the parts given up (or put back from an earlier run) now
    };
    RestoreEnd Restored(const RestoreOutcome& outcome);
    // A restore is to be tried again (Restored said `again`).
    bool restorePending() const { return restorePending_; }
    // The saved copy of an unfinished earlier run whose update has written the
    // flash of the mouse at hand (now up to date since): the parts still left,
    // to be written back once; none when there is nothing to write.
    std::optional<SettingsCopy> SavedCopyToRestore(devio::IDevice* mouse);
    // ... and how that went: texts of the parts given up, or put back.
    std::vector<std::string> SavedCopyRestored(const RestoreOutcome& outcome);
    // The run says its last words (finished, or its error): a part of the
    // mouse's copy it saw after the flash but could not read is given up and
    // said now (a later run could not tell settings made since from what the
    // flash left); a copy of a mouse that cannot be told apart is not kept
    // for a later run, and said; a copy that names no mouse is dropped, and
    // said.
    // Nothing of it is written before its words are shown (EndSaid).
    void RunEnds();
    // The run's last words are shown: what they said was dropped or given up
    // is written now.
    void EndSaid();
    // Texts a restore gave (Restored, SavedCopyRestored) are shown: the parts
    // they settled are marked in the user defaults now.
    void Said();
    // Texts of the parts given up in this run, said at the end.
    const std::vector<std::string>& settingsNotBack() const { return settingsNotBack_; }
    // What the run's last words say of the copy kept for a later run.
    enum class Kept : std::uint8_t {
        None,      // no copy kept for a later run
        ToGoBack,  // a later run puts its parts back (over what the flash left)
        NotKnown,  // a part's state after the flash is not known: a later run cannot put it back
        NotSaved,  // parts are not back, and the user defaults could not keep them: no later run can
    };
    Kept SettingsKept() const;

    // --- the copies in the user defaults ---
    // Any is stored.
    static bool SavedCopyStored();
    // Removes the copy of the mouse at hand.
    void DropSavedCopy();
    // Removes the copies of which every part went back.
    static void DropFinishedCopy();
    // At the end of the program: the copies that did not get back onto their
    // mice stay for a later run; nothing else is kept.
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
    // The copy an earlier run kept for the mouse at hand, when it is to go
    // back: its update began writing the mouse's flash. One whose update
    // never began, on a mouse that runs other firmware since, and one of a
    // mouse that cannot be told apart from others of its model, are dropped,
    // and said.
    std::optional<SettingsStore::Stored> SavedCopyToUse();
    // A kept part of the saved copy that a new backup would take instead of
    // what the mouse holds: only while the mouse holds the copy or what the
    // interrupted write left; else the user is told, and the mouse's own go
    // into the backup.
    bool SavedPartStillOurs(SettingsPart part, const PartHeld& held,
                            const std::optional<std::vector<std::uint64_t>>& afterFlash);
    // The text that says a part is not put back over what the mouse holds
    // (false when it was said already).
    bool sayNotBack(SettingsPart part, PartEnd end);
    // The backup fields as a value, and back.
    SettingsCopy currentCopy() const;
    void takeCopy(const SettingsCopy& copy);
    // A copy is in memory.
    bool hasCopy() const;
    // The copy kept for a later run, of the mouse named, is marked flashed;
    // false when the mark did not reach the file `beforeTheFlash` (then
    // nothing changes).
    bool markFlashed(const std::string& mouse, bool beforeTheFlash);
    // A restore's writes reached the mouse: the state after the flash of
    // the parts written is no longer what a read finds.
    void noteWritten(const RestoreOutcome& outcome);
    // A part's end in a restore: one back (or with nothing to write to) is
    // done; one refused is given up after the run's last try (`last`), and
    // its text is added to `givenUp`; one the mouse stopped answering on
    // stays for the next try or the next run. A part written back from a
    // copy an earlier run kept is said.
    void settlePart(SettingsPart part, PartEnd end, bool last, std::vector<std::string>& givenUp);
    bool& partLeft(SettingsPart part) { return part == SettingsPart::Lighting ? lightingLeft : profilesLeft; }
    // The text said once (a backup refused, a copy put back ...): false
    // when it was said already.
    bool sayOnce(const char* key);
    // The part of the copy in the user defaults is done: it is never
    // written again; a copy with no part left is dropped.
    void MarkCopyPartDone(const std::string& mouse, SettingsPart part);

    std::int32_t backupSectors = 0;
    std::int32_t backupProfileId = 0;
    std::int32_t backupResIndex = 0;
    std::int32_t backupDpiLighting = 0;
    std::int32_t backupBatteryLighting = 0;
    std::int32_t backupProfileLighting = 0;
    std::unique_ptr<std::uint8_t[]> profileData;  // 4096 bytes when present
    bool bootUpEnabled = true;
    bool bootUpCopied = true;
    bool activeCopied = true;
    bool resolutionCopied = true;
    std::optional<std::vector<std::uint64_t>> lightingAfterFlash;  // the digests (SettingsCopy)
    std::optional<std::vector<std::uint64_t>> profilesAfterFlash;
    // The parts of the backup in memory still to go back onto the mouse.
    bool lightingLeft = true;
    bool profilesLeft = true;
    bool lightingFromEarlier = false;  // ... taken from a copy an earlier run kept
    bool profilesFromEarlier = false;
    bool copyTaken_ = false;       // a copy is in memory (the run's backup, or one an earlier run kept)
    bool restorePending_ = false;  // a backup did not get back onto the mouse yet
    unsigned restoreAttempts = 0;  // restores of this run
    // The mouse whose copy the backup in memory is (and whose copy in the
    // user defaults this run works on): it outlives the copy in memory.
    std::string copyMouse_;
    // The mice whose flash this run began writing; a flash begun on a mouse
    // not known then is held until its firmware names it.
    std::vector<std::string> flashed_;
    bool flashHeld_ = false;
    // The parts of `dueMouse_`'s copy whose state after the flash this run
    // reads: the mouse was seen after its flash, and the part is neither
    // recorded nor written since. A part written back is never recorded.
    std::string dueMouse_;
    bool lightingDue_ = false;
    bool profilesDue_ = false;
    bool lightingWritten_ = false;
    bool profilesWritten_ = false;
    std::vector<std::string> settingsNotBack_;
    // The settled pieces of the copy, to be marked once their texts are shown (Said).
    std::vector<std::pair<std::string, SettingsPart>> pendingDone_;
    // What the run's last words change in the user defaults once shown (EndSaid).
    bool untiedDue_ = false;
    std::optional<SettingsStore::Stored> endChange_;
    // The mouse whose copy a restore's last try left with parts not back.
    std::string leftAtEnd_;
    // At the run's end, parts of a copy this run flashed are not back and
    // the user defaults do not keep them.
    bool copyLeftAtEnd_ = false;
    bool endGaveUp_ = false;    // the last words gave parts up, and said so
    std::string mouseIdentity;  // the mouse at hand: its unit ID, else model and product; empty: not known
    std::string mouseFirmware;  // ... and the firmware it runs
};
