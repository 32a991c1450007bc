// The settings backup and restore on the simulated mouse.
#include "BackupFixture.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace updater_test {
namespace {

// A part's steps in the order they are written back: the mouse holds the
// copy, a state the write back can leave (some first steps the copy's, the
// rest as after the flash), or the user's.
TEST(SettingsJudgement, WhatTheMouseHoldsAgainstTheCopyAndTheStateAfterTheFlash)
{
    using Holds = SettingsBackup::Holds;
    using Steps = std::vector<std::uint64_t>;
    struct Case {
        Steps mouse;
        Steps copy;
        Steps afterFlash;
        Holds holds;
    };
    const Steps copy{1, 2, 3, 4}, after{9, 8, 7, 6};
    for (const Case& c : {
             Case{{1, 2, 3, 4}, copy, after, Holds::Copy},
             Case{{9, 8, 7, 6}, copy, after, Holds::Ours},   // nothing written yet
             Case{{1, 2, 7, 6}, copy, after, Holds::Ours},   // the first two steps written
             Case{{1, 2, 3, 6}, copy, after, Holds::Ours},   // all but the last
             Case{{9, 2, 7, 6}, copy, after, Holds::Users},  // a later step written, not the first
             Case{{1, 5, 7, 6}, copy, after, Holds::Users},  // a value neither wrote
             Case{{1, 2, 3}, copy, after, Holds::Users},     // another shape (an LED more or less)
             Case{{1, 8, 3}, {1, 2, 3}, {1, 8, 3}, Holds::Ours},
             Case{{9, 8, 7, 6}, copy, {}, Holds::Users},  // the state after the flash not known
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.mouse));
        EXPECT_EQ(SettingsBackup::Judge(c.mouse, c.copy, c.afterFlash), c.holds);
    }
}

TEST_F(BackupTest, StartUpLightingFlagFromTheThreeBytes)
{
    ready();
    struct Case {
        std::array<std::uint8_t, 3> stored;
        bool enabled;
    };
    for (const Case& c : {Case{{1, 0, 0}, true}, Case{{1, 0, 2}, false}, Case{{0, 0, 1}, true}, Case{{2, 0, 0}, false},
                          Case{{0, 3, 1}, true}}) {
        mouse->lighting->setNvConfig(1, c.stored);
        EXPECT_EQ(dlg().getBootUpEnabled(), c.enabled) << int(c.stored[0]) << int(c.stored[1]) << int(c.stored[2]);
    }
    dlg().view().bootUpEnabled = false;
    EXPECT_TRUE(dlg().setBootUpEnabled());
    EXPECT_EQ(mouse->lighting->nvConfig(1), (std::array<std::uint8_t, 3>{2, 0, 0}));
}

TEST_F(BackupTest, LedCountLimits)
{
    ready();
    // 17 LEDs: nothing is backed up and the profiles are not read.
    mouse->leds->setLeds(std::vector<sim::LedControlFeature::Led>(17));
    dlg().SwitchToState(DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER);
    ASSERT_TRUE(runUntil([&] { return mouse->bootloaderControl->entries() == 1; })) << history();
    EXPECT_FALSE(dlg().view().profileData);
    EXPECT_EQ(readBlocks(), 0u);
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults().dataForKey("ProfileData"));
}

TEST_F(BackupTest, NoLedsBackUpNothingAndRestoreWritesNoLed)
{
    ready();
    mouse->leds->setLeds({});
    EXPECT_TRUE(dlg().BackupFeature1300());
    EXPECT_EQ(dlg().view().backupBatteryLighting + dlg().view().backupDpiLighting + dlg().view().backupProfileLighting,
              0);
    EXPECT_TRUE(dlg().RestoreFeature1300());
    EXPECT_EQ(ledWrites(), 0u);
}

TEST_F(BackupTest, OnlyStoredLedSettingsAreWrittenBack)
{
    ready();
    mouse->leds->setLeds({{1}, {2}, {3}, {4}});  // battery, DPI, profile, logo
    for (std::size_t i = 0; i < 4; ++i)
        mouse->leds->setNvConfig(i, std::uint8_t(i + 1));
    ASSERT_TRUE(dlg().BackupFeature1300());
    EXPECT_EQ(dlg().view().backupBatteryLighting, 1);
    EXPECT_EQ(dlg().view().backupDpiLighting, 2);
    EXPECT_EQ(dlg().view().backupProfileLighting, 3);
    dlg().view().backupDpiLighting = 0;  // a stored 0 leaves the LED alone
    mouse->leds->factoryReset();
    ASSERT_TRUE(dlg().RestoreFeature1300());
    EXPECT_EQ(ledWrites(), 2u);
    EXPECT_EQ(mouse->leds->nvConfig(0), 1);
    EXPECT_EQ(mouse->leds->nvConfig(1), 2);  // the firmware's own value
    EXPECT_EQ(mouse->leds->nvConfig(2), 3);
}

TEST_F(BackupTest, VeryLongRepliesFillTheCopyExactly)
{
    ready();
    mouse->profiles->fillPattern(3);
    mouse->profiles->setVeryLongReplies(true);
    ASSERT_TRUE(dlg().BackupFeature8100());
    EXPECT_EQ(dlg().view().backupSectors, 16);
    EXPECT_EQ(readBlocks(), 256u);
    const Bytes memory = mouse->profiles->memory();
    EXPECT_EQ(Bytes(dlg().view().profileData.get(), dlg().view().profileData.get() + 4096), memory);
}

// A block's reply that comes after the device object gave its read up (its
// wait ended, the read went out again) names no address: it is never taken
// for a later read's answer. The copy holds the mouse's memory block for
// block, and the restore writes back only what the mouse held.
TEST_F(BackupTest, AReadReplyThatComesLateNeverPutsAWrongBlockIntoTheCopy)
{
    // A reply held back costs one wait: a short one.
    auto quick = deviceSettings();
    quick.commandTimeoutMs = 300;
    quick.raisedCommandTimeoutMs = 300;
    devio::Device::set_default_settings(quick);
    ready();
    mouse->profiles->fillPattern(6);
    const Bytes memory = mouse->profiles->memory();
    // The 10th block's answer comes after its retry's, just before the next block's.
    mouse->applicationModel->addFault(sim::Fault::heldUntil(2).on(0x8100, 5).skipping(9));
    ASSERT_TRUE(dlg().BackupFeature8100());
    EXPECT_GT(readBlocks(), 256u) << "a read was given up and sent again";
    ASSERT_EQ(dlg().view().backupSectors, 16);
    const Bytes copy(dlg().view().profileData.get(), dlg().view().profileData.get() + 4096);
    std::vector<std::size_t> wrong;
    for (std::size_t block = 0; block < 256; ++block)
        if (!std::equal(copy.begin() + block * 16, copy.begin() + block * 16 + 16, memory.begin() + block * 16))
            wrong.push_back(block);
    EXPECT_TRUE(wrong.empty()) << "blocks of the copy that are not the mouse's: " << ::testing::PrintToString(wrong);
    mouse->profiles->factoryReset();  // what the flash leaves
    ASSERT_TRUE(dlg().RestoreFeature8100());
    EXPECT_EQ(mouse->profiles->memory(), memory);
}

TEST_F(BackupTest, AStoredCopyIsUsedOnlyWhenWholeAndThenWrittenBackWhole)
{
    ready();
    auto& defaults = NSUserDefaults::standardUserDefaults();
    defaults.setData(Bytes(4095, 7), "ProfileData");
    EXPECT_FALSE(dlg().RestoreBackupFromRegistryIfNeeded());
    EXPECT_FALSE(dlg().view().profileData);

    defaults.setData(Bytes(4096, 7), "ProfileData");
    defaults.setInteger(2, "ProfileId");
    defaults.setInteger(4, "ResIndex");
    defaults.setInteger(3, "DpiLighting");
    defaults.setInteger(2, "BootUpLighting");
    // Another mouse's copy is not this mouse's.
    defaults.setString("unit 0BADC0DE", "BackupMouse");
    EXPECT_FALSE(dlg().RestoreBackupFromRegistryIfNeeded());
    defaults.setString(dlg().view().mouseIdentity, "BackupMouse");
    ASSERT_TRUE(dlg().RestoreBackupFromRegistryIfNeeded());
    EXPECT_EQ(dlg().view().backupProfileId, 2);
    EXPECT_EQ(dlg().view().backupResIndex, 4);
    EXPECT_EQ(dlg().view().backupDpiLighting, 3);
    EXPECT_FALSE(dlg().view().bootUpEnabled);  // start-up lighting off, as it was saved
    // A whole copy left by an earlier run is written back, every sector of
    // it (the run that made it may have ended before its restore).
    EXPECT_TRUE(dlg().RestoreFeature8100());
    EXPECT_EQ(mouse->profiles->endWrites(), 16u);
    EXPECT_EQ(mouse->profiles->memory(), Bytes(4096, 7));
    // An in-memory copy wins over the stored one.
    dlg().view().profileData[0] = 9;
    EXPECT_TRUE(dlg().RestoreBackupFromRegistryIfNeeded());
    EXPECT_EQ(dlg().view().profileData[0], 9);
}

// A whole copy of this mouse's settings that a run left goes back onto the
// mouse found up to date when the update it was taken for wrote the mouse's
// flash, and is then dropped. A copy cut short, another mouse's, one whose
// update never began, and any copy on an outdated mouse at detection leave
// the mouse's own settings alone; one whose update never began on a mouse
// that runs other firmware since (updated elsewhere) is dropped, and said.
TEST_F(BackupTest, ACopyLeftByAnUnfinishedRunGoesBackOntoItsUpToDateMouseOnce)
{
    struct Case {
        const char* name;
        std::size_t size;
        bool current;
        const char* mouse;     // the copy's mouse
        bool flashed;          // its update began writing the flash
        const char* firmware;  // the firmware it was taken from
        bool restored;
        bool dropped = false;  // ... and said
    };
    const char* const self = kMouseIdentity;
    for (const Case c : {Case{"flashed since", 4096, true, self, true, "1.5.22 radio 24", true},
                         Case{"other firmware since", 4096, true, self, false, "1.5.22 radio 24", false, true},
                         Case{"cut short", 4095, true, self, true, "1.5.22 radio 24", false},
                         Case{"outdated mouse", 4096, false, self, true, "1.5.22 radio 24", false},
                         Case{"another mouse", 4096, true, "unit 0BADC0DE", true, "1.5.22 radio 24", false},
                         Case{"never flashed", 4096, true, self, false, "1.5.23 radio 25", false}}) {
        SCOPED_TRACE(c.name);
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.setData(Bytes(c.size, 7), "ProfileData");
        defaults.setInteger(3, "ProfileId");
        defaults.setInteger(2, "BootUpLighting");
        defaults.setString(c.mouse, "BackupMouse");
        defaults.setString(c.firmware, "BackupFirmware");
        if (c.flashed)
            defaults.setInteger(1, "BackupFlashed");
        mouseVersions = {0x0105, std::uint16_t(c.current ? 0x0023 : 0x0022), 0x0104,
                         std::uint16_t(c.current ? 0x0019 : 0x0018)};
        startWithMouse(false);
        receiverArrives();
        ASSERT_TRUE(runUntil([&] {
            return dlg().view().state == DFU_STATE_FINISHED || dlg().view().state == DFU_STATE_ASK_TO_START;
        })) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(dlg().view().mouseIdentity, self);
        EXPECT_EQ(mouse->profiles->memory() == Bytes(4096, 7), c.restored);
        EXPECT_EQ(mouse->profiles->activeProfile() == 3, c.restored);
        EXPECT_EQ(mouse->lighting->nvConfig(1) == (std::array<std::uint8_t, 3>{2, 0, 0}), c.restored);
        EXPECT_EQ(dlg().view().state, c.current ? DFU_STATE_FINISHED : DFU_STATE_ASK_TO_START) << history();
        // Restored once, the copy is gone; otherwise it is still there.
        EXPECT_EQ(SettingsBackup::SavedCopyStored(), c.size == 4096 && !c.restored && !c.dropped);
        EXPECT_EQ(said("IDS_SETTINGS_FIRMWARE_CHANGED_ELSEWHERE"), c.dropped) << instruction();
        TearDown();
        SetUp();
    }
}

// The earlier program, killed inside its key-by-key save, may have kept the
// profiles without the active profile ("ProfileId") or without its
// resolution ("ResIndex"). The profiles go back, and what the copy holds of
// the active one; what it does not hold is left as the update set it, and
// the run says so, never that the mouse refused its profiles.
TEST_F(BackupTest, AnEarlierCopyWithoutItsActiveProfileHasItsProfilesPutBack)
{
    const struct {
        const char* name;
        bool profileId;
        std::uint16_t active;  // the mouse's active profile after the run
    } cases[] = {
        {"neither key", false, 1},
        {"the profile without its resolution", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.setData(Bytes(SettingsCopy::kProfileBytes, 7), "ProfileData");
        if (c.profileId)
            defaults.setInteger(3, "ProfileId");
        defaults.setString(kMouseIdentity, "BackupMouse");
        defaults.setString("1.5.22 radio 24", "BackupFirmware");
        defaults.setInteger(1, "BackupFlashed");
        mouseVersions = {0x0105, 0x0023, 0x0104, 0x0019};
        startWithMouse(false);
        receiverArrives();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(mouse->profiles->memory(), Bytes(SettingsCopy::kProfileBytes, 7));
        EXPECT_EQ(mouse->profiles->activeProfile(), c.active);
        EXPECT_EQ(mouse->profiles->activeResolution(), 0);
        EXPECT_TRUE(said("IDS_SETTINGS_EARLIER_PUT_BACK")) << instruction();
        EXPECT_TRUE(said("IDS_PROFILES_ACTIVE_NOT_KEPT")) << instruction();
        EXPECT_FALSE(said("IDS_PROFILES_NOT_BACK")) << instruction();
        EXPECT_FALSE(SettingsBackup::SavedCopyStored());
        TearDown();
        SetUp();
    }
}

// Without a home folder the copy cannot be kept in the user defaults: the
// user is told, and the update goes on with the copy in memory.
TEST_F(BackupTest, ACopyThatCannotBeKeptIsSaidAndTheUpdateGoesOn)
{
    ready();
    platform::defaults::UseFolder("");
    platform::defaults::UseHomeFolder(std::string());
    mouse->profiles->fillPattern(4);
    dlg().SwitchToState(DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER);
    ASSERT_TRUE(runUntil([&] { return mouse->bootloaderControl->entries() == 1; })) << history();
    EXPECT_FALSE(dlg().SaveBackupToRegistry());
    EXPECT_NE(instruction().find(LoadText("IDS_SETTINGS_NOT_KEPT")), std::string::npos) << instruction();
    EXPECT_EQ(dlg().view().backupSectors, 16);
    platform::defaults::UseHomeFolder(std::nullopt);
    platform::defaults::UseMemory();
}

TEST_F(BackupTest, ARunKeepsItsFirstCompleteBackup)
{
    ready();
    mouse->profiles->fillPattern(4);
    const Bytes first = mouse->profiles->memory();
    mouse->setBootloaderNeverAppears(true);  // the mouse stays away after the entry request
    dlg().SwitchToState(DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER);
    ASSERT_TRUE(runUntilIdle());
    ASSERT_EQ(dlg().view().backupSectors, 16);
    mouse->profiles->fillPattern(5);
    dlg().SwitchToState(DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER);
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(Bytes(dlg().view().profileData.get(), dlg().view().profileData.get() + 4096), first);
    ASSERT_TRUE(KeptCopy());
    EXPECT_EQ(KeptCopy()->copy.profiles, first);
}

// Right after this run's flash the mouse holds what the flash left,
// whatever a read of it says: a read the mouse refuses with an error reply
// once the new firmware runs (the start-up flag's, the profiles') never
// keeps a part off the mouse. Both parts go back, and the run ends saying
// nothing of them. (A start-up flag refused already at the backup refuses
// the backup, which is said: the settings matrix plays it.)
TEST_F(BackupTest, AReadRefusedAfterTheFlashNeverKeepsAPartOffTheMouse)
{
    struct Case {
        const char* name;
        int feature;  // whose read is refused from the bootloader on
        int function;
    };
    for (const Case& c : {Case{"the start-up flag", 0x8070, 4}, Case{"the profiles", 0x8100, 5}}) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(runUntil([&] { return dlg().view().mouseVersionKnown; }));
        setUsersSettings();  // the start-up lighting off: what a backup without the flag writes back
        const auto refuse = [&] {
            mouse->applicationModel->addFault(
                sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(c.feature, c.function).always());
        };
        receiverArrives();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
        ASSERT_TRUE(runUntilState(DFU_STATE_SEND_MAIN_IMAGE)) << history();
        refuse();
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_GT(mouse->applicationModel->requestCount(c.feature, c.function), 0u);
        EXPECT_EQ(MouseVersion(*mouse), "1.5.23");
        expectUsersSettings();
        EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE"));
        EXPECT_FALSE(SettingsBackup::SavedCopyStored());
        TearDown();
        SetUp();
    }
}

// The mouse goes silent right after its flash, on the first read of the
// restore (the start-up flag's), so the profiles' read never begins: the run
// ends in its error state saying that neither part could be read after the
// update, and gives both up (a later run could not tell settings made since
// from what the flash left). The user then sets profiles of their own; the
// next run, on the up-to-date mouse, keeps them and has nothing to say.
TEST_F(BackupTest, APartNotReadAfterTheFlashIsNotKnownAndTheUsersLaterSettingsStay)
{
    ASSERT_NO_FATAL_FAILURE(startUpdate());
    ASSERT_TRUE(runUntilState(DFU_STATE_SEND_MAIN_IMAGE)) << history();
    mouse->applicationModel->addFault(sim::Fault::drop().on(0x8070, 4).always());
    quickToSilenceAfterTheFlash();
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_TRUE(said("IDS_SETTINGS_NOT_READ_AFTER_UPDATE")) << instruction();
    EXPECT_FALSE(said("IDS_SETTINGS_KEPT_FOR_LATER")) << instruction();
    EXPECT_FALSE(KeptCopy());
    ASSERT_TRUE(runUntilTerminated()) << history();
    patientWithReplies();
    mouse->applicationModel->clearFaults();

    mouse->profiles->fillPattern(7);  // the user's profiles since
    mouse->profiles->setActiveProfile(2);
    const Bytes users = mouse->profiles->memory();
    runAgain();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(mouse->profiles->memory(), users);
    EXPECT_EQ(mouse->profiles->activeProfile(), 2);
    EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE"));
    EXPECT_FALSE(KeptCopy());
}

// The mouse comes back from its flash with firmware that is not this
// update's (an older main image): the run ends in its error state saying
// that the settings are kept for a later run, with what the mouse holds of
// each part recorded. The user then sets lighting of their own. The next run
// (good images) keeps the user's lighting, says so, and puts the profiles
// back, saying that too.
TEST_F(BackupTest, AMouseBackWithOtherFirmwareHasItsStateRecordedAndTheUsersLaterLightingStays)
{
    const Bytes good = mainImage;
    mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0022, 16 * 23, 11);
    ASSERT_NO_FATAL_FAILURE(startUpdate());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR)) << history();
    EXPECT_TRUE(said("IDS_MOUSE_WRONG_FIRMWARE")) << instruction();
    EXPECT_TRUE(said("IDS_SETTINGS_KEPT_FOR_LATER")) << instruction();
    ASSERT_TRUE(KeptCopy());
    EXPECT_FALSE(KeptCopy()->copy.lightingAfterFlash.value_or(std::vector<std::uint64_t>()).empty());
    EXPECT_FALSE(KeptCopy()->copy.profilesAfterFlash.value_or(std::vector<std::uint64_t>()).empty());
    ASSERT_TRUE(runUntilTerminated()) << history();

    mouse->leds->setNvConfig(0, 3);  // the user's lighting since
    const auto lighting = mouse->leds->leds();
    const auto flag = mouse->lighting->nvConfig(1);
    mainImage = good;
    runAgain();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(MouseVersion(*mouse), "1.5.23");
    for (std::size_t i = 0; i < lighting.size(); ++i)
        EXPECT_EQ(mouse->leds->nvConfig(i), lighting[i].nvConfig) << i;
    EXPECT_EQ(mouse->lighting->nvConfig(1), flag);
    EXPECT_EQ(mouse->profiles->memory(), usersProfiles);
    EXPECT_EQ(mouse->profiles->activeProfile(), 3);
    EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE") + "\n" + LoadText("IDS_LIGHTING_CHANGED") + "\n" +
                                 LoadText("IDS_SETTINGS_EARLIER_PUT_BACK"));
    EXPECT_FALSE(KeptCopy());
}

// Right after the flash the mouse refuses once a read of the lighting (the
// LED count, or the description of the LED the user had changed): the part
// is written whole, never judged back from what was read of it.
TEST_F(BackupTest, ALightingReadRefusedOnceAfterTheFlashStillPutsTheLightingBack)
{
    struct Case {
        const char* name;
        int function;
        int passed;  // such reads answered first
    };
    for (const Case& c : {Case{"the LED count", 0, 0}, Case{"the DPI LED's description", 1, 1}}) {
        SCOPED_TRACE(c.name);
        // The user's DPI LED 3, the others 2, the start-up lighting on: the
        // firmware's defaults but for the DPI LED.
        ASSERT_NO_FATAL_FAILURE(startUpdate([&] {
            mouse->leds->setNvConfig(1, 3);
            mouse->leds->setNvConfig(2, 2);
        }));
        ASSERT_TRUE(runUntilState(DFU_STATE_SEND_MAIN_IMAGE)) << history();
        mouse->applicationModel->addFault(
            sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x1300, c.function).skipping(c.passed));
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(mouse->leds->nvConfig(1), 3);
        EXPECT_EQ(instruction(), LoadText("IDS_UP_TO_DATE"));
        EXPECT_FALSE(KeptCopy());
        TearDown();
        SetUp();
    }
}

// A value the mouse refuses for the backup (also when it is asked once
// more) is left as the update sets it, and the run's end says which; every
// value it gave goes back. Only a backup it refuses whole leaves no copy.
TEST_F(BackupTest, ABackupTheMouseRefusesInPartPutsBackWhatItGave)
{
    const auto refused = [](int feature, int function, int skip = 0) {
        return sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(feature, function).skipping(skip);
    };
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        bool flagBack, dpiBack, otherLedsBack, profilesBack;
        std::vector<const char*> said;
    };
    // The backup reads the flag, then each LED's description and setting,
    // then the profiles; a refused read is asked again in a second pass.
    const Case cases[] = {
        {"the start-up flag",
         {refused(0x8070, 4).count(2)},
         false,
         true,
         true,
         true,
         {"IDS_LIGHTING_FLAG_NOT_BACKED_UP"}},
        {"the DPI LED's description",
         {refused(0x1300, 1, 1), refused(0x1300, 1, 3)},  // the second skips what the first refused
         true,
         false,
         true,
         true,
         {"IDS_LIGHTING_LEDS_NOT_BACKED_UP"}},
        {"every LED's setting",
         {refused(0x1300, 6).count(6)},
         true,
         false,
         false,
         true,
         {"IDS_LIGHTING_LEDS_NOT_BACKED_UP"}},
        {"the profiles", {refused(0x8100, 5).count(2)}, true, true, true, false, {"IDS_PROFILES_NOT_BACKED_UP"}},
        {"everything",
         {refused(0x8070, 4).count(2), refused(0x1300, 0).count(2), refused(0x8100, 5).count(2)},
         false,
         false,
         false,
         false,
         {"IDS_SETTINGS_NOT_BACKED_UP"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The user's own: every LED at 3 and the start-up lighting off, none
        // of them the new firmware's default.
        ASSERT_NO_FATAL_FAILURE(startUpdate([&] {
            setUsersSettings();
            for (std::size_t i = 0; i < mouse->leds->leds().size(); ++i)
                mouse->leds->setNvConfig(i, 3);
            for (const auto& fault : c.faults)
                mouse->applicationModel->addFault(fault);
        }));
        ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(MouseVersion(*mouse), "1.5.23");
        EXPECT_EQ(mouse->lighting->nvConfig(1) == (std::array<std::uint8_t, 3>{2, 0, 0}), c.flagBack)
            << int(mouse->lighting->nvConfig(1)[0]) << " " << history();
        EXPECT_EQ(mouse->leds->nvConfig(1) == 3, c.dpiBack);
        EXPECT_EQ(mouse->leds->nvConfig(0) == 3 && mouse->leds->nvConfig(2) == 3, c.otherLedsBack);
        EXPECT_EQ(mouse->profiles->memory() == usersProfiles && mouse->profiles->activeProfile() == 3, c.profilesBack);
        std::string expected = LoadText("IDS_UP_TO_DATE");
        for (const char* key : c.said)
            expected += "\n" + LoadText(key);
        EXPECT_EQ(instruction(), expected);
        EXPECT_FALSE(KeptCopy());
        TearDown();
        SetUp();
    }
}

// A copy of an earlier run whose state after the flash was stored in the
// earlier form, the start-up flag as its three bytes: read as it was meant,
// the mouse still holds that state, and the lighting goes back.
TEST_F(BackupTest, AStateAfterTheFlashStoredInTheEarlierFormIsReadAsMeant)
{
    const auto encode = [](const std::vector<std::uint64_t>& steps) {
        Bytes data;
        for (const std::uint64_t step : steps)
            for (int byte = 0; byte < 8; ++byte)
                data.push_back(static_cast<std::uint8_t>(step >> (8 * byte)));
        return data;
    };
    for (const std::array<std::uint8_t, 3> flag :
         {std::array<std::uint8_t, 3>{1, 0, 0}, {2, 0, 0}, {0, 0, 1}, {1, 0, 2}, {0, 0, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(flag));
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.setData(Bytes(4096, 7), "ProfileData");
        defaults.setInteger(3, "DpiLighting");
        defaults.setString("unit 12345678", "BackupMouse");
        defaults.setString("1.5.22 radio 24", "BackupFirmware");
        defaults.setInteger(1, "BackupFlashed");
        defaults.setInteger(1, "ProfilesDone");
        // The flag, then the DPI LED (the one LED the copy sets), as the
        // mouse holds them now.
        const bool on = (flag[1] || flag[2] ? flag[2] : flag[0]) == 1;
        defaults.setInteger(on ? 2 : 1, "BootUpLighting");  // the copy's: the other one
        defaults.setData(encode({(std::uint64_t(flag[0]) << 16) | (std::uint64_t(flag[1]) << 8) | flag[2], 2}),
                         "LightingAfterFlash");
        // The mouse, up to date, holds what its flash left.
        mouse = sim::SimMouse::create(mouseOptions());
        mouse->setVersions(0x0105, 0x0023, 0x0104, 0x0019);
        mouse->leds->factoryReset();
        mouse->lighting->setNvConfig(1, flag);
        start();
        ASSERT_TRUE(runUntil([&] { return !KeptCopy(); })) << history();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(mouse->leds->nvConfig(1), 3);
        EXPECT_EQ(mouse->lighting->nvConfig(1), (std::array<std::uint8_t, 3>{std::uint8_t(on ? 2 : 1), 0, 0}));
        EXPECT_EQ(instruction().find(LoadText("IDS_LIGHTING_CHANGED")), std::string::npos) << instruction();
        TearDown();
        SetUp();
    }
}

// A part settled by what the mouse holds (the user's settings since, or a
// state after the flash that was not known) and a part given up after the
// run's last try are each told once, also when the part is settled in the
// last try itself.
TEST(SettingsBackupEnd, EachPartNotPutBackIsToldOnce)
{
    using End = SettingsBackup::PartEnd;
    using Outcome = SettingsBackup::RestoreOutcome;
    struct Case {
        const char* name;
        std::vector<Outcome> tries;  // the last one repeats
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"settled in the last try", {Outcome{End::Unknown, End::Back, false}}, {LoadText("IDS_LIGHTING_NOT_KNOWN")}},
        {"settled first, the other part given up after the last try",
         {Outcome{End::Changed, End::Refused, false}, Outcome{End::NotTried, End::Refused, false}},
         {LoadText("IDS_LIGHTING_CHANGED"), LoadText("IDS_PROFILES_NOT_BACK")}},
    };
    platform::defaults::UseMemory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsBackup backup;
        SettingsBackup::BackupRead read;
        read.whole = true;
        read.copy.sectors = 16;
        read.copy.profiles.assign(4096, 1);
        backup.BackupTaken(read, nullptr, "");
        std::vector<std::string> told;
        for (std::size_t attempt = 0; attempt < 10; ++attempt) {
            const auto end = backup.Restored(c.tries[std::min(attempt, c.tries.size() - 1)]);
            told.insert(told.end(), end.givenUp.begin(), end.givenUp.end());
            if (!end.again)
                break;
        }
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(backup.settingsNotBack(), c.told);
        backup.DropSavedCopy();
    }
}

}  // namespace
}  // namespace updater_test
