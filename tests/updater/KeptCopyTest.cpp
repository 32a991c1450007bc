// The settings copy kept for a later run, as a user meets it over several
// runs: programs killed, mice unplugged, another mouse updated in between, a
// mouse updated elsewhere. Each test plays the runs on the simulated mouse
// and judges the end on it and on what the runs said.
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <tuple>

#include "BackupFixture.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace updater_test {
namespace {

using Mode = sim::SimMouse::Mode;

class KeptCopyTest : public BackupTest {
protected:
    // The first run of the mouse at hand, killed at its restore's first
    // write (the start-up flag's): its copy is kept, with what the mouse
    // held of each part after its flash.
    void killedAtTheRestoresFirstWrite()
    {
        ASSERT_NO_FATAL_FAILURE(startUpdate());
        const auto came = silentFrom(mouse->applicationModel, 0x8070, 5);
        ASSERT_NO_FATAL_FAILURE(killWhen([&] { return came->load(); }));
        heal();
        ASSERT_TRUE(KeptCopy());
        ASSERT_TRUE(KeptCopy()->copy.lightingAfterFlash && KeptCopy()->copy.profilesAfterFlash);
    }
    std::vector<std::uint8_t> ledSettings() const
    {
        std::vector<std::uint8_t> values;
        for (const auto& led : mouse->leds->leds())
            values.push_back(led.nvConfig);
        return values;
    }
    // A run of the mouse at hand, Start pressed when offered, until the
    // mouse restarts after its flash; it is held away meanwhile.
    bool runUntilTheMouseRestarts()
    {
        mouse->holdArrival(true);
        start();
        receiverArrives();
        return runUntil([&] {
            if (dlg().view().state == DFU_STATE_ASK_TO_START && !dlg().requestsPending())
                delegate->startButton->performClick();
            return dlg().view().state == DFU_STATE_WAIT_FOR_RESTART && mouse->mode() == Mode::Away;
        });
    }
    static std::string words(std::initializer_list<const char*> keys)
    {
        std::string text = LoadText("IDS_UP_TO_DATE");
        for (const char* key : keys)
            text += "\n" + LoadText(key);
        return text;
    }
    // The copy kept for the mouse at hand as the earlier program kept its
    // single copy: its keys at the top of the user defaults (no state after
    // the flash: it recorded none).
    SettingsStore::Stored asTheEarlierProgramKeptIt()
    {
        auto stored = KeptCopy().value_or(SettingsStore::Stored());
        EXPECT_TRUE(stored.copy.whole());
        const SettingsCopy& copy = stored.copy;
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.removeObjectForKey("SettingsCopies");
        defaults.setData(copy.profiles, "ProfileData");
        defaults.setInteger(copy.profileId, "ProfileId");
        defaults.setInteger(copy.resIndex, "ResIndex");
        defaults.setInteger(copy.profileLighting, "ProfileLighting");
        defaults.setInteger(copy.batteryLighting, "BatteryLighting");
        defaults.setInteger(copy.dpiLighting, "DpiLighting");
        defaults.setInteger(copy.bootUpEnabled ? 1 : 2, "BootUpLighting");
        defaults.setString(stored.mouse, "BackupMouse");
        defaults.setString(stored.firmware, "BackupFirmware");
        if (stored.flashed)
            defaults.setInteger(1, "BackupFlashed");
        stored.copy.lightingAfterFlash.reset();
        stored.copy.profilesAfterFlash.reset();
        return stored;
    }
    // What a kept copy holds, to compare.
    static auto Held(const SettingsStore::Stored& s)
    {
        const SettingsCopy& c = s.copy;
        return std::make_tuple(s.mouse, s.firmware, s.flashed, c.profiles, c.profileId, c.resIndex, c.dpiLighting,
                               c.batteryLighting, c.profileLighting, c.bootUpEnabled, c.lightingLeft, c.profilesLeft,
                               c.lightingAfterFlash, c.profilesAfterFlash);
    }
};

// The user defaults in a folder of the test's own: the domain's file as it
// is right after one of its writes is what a program killed there (or a
// computer that lost its power) leaves to the next.
class KeptCopyOnDiskTest : public KeptCopyTest {
protected:
    void SetUp() override
    {
        KeptCopyTest::SetUp();
        prefs = MakeTempFolder();
        platform::defaults::UseFolder(prefs);
    }
    void TearDown() override
    {
        platform::defaults::OnFileReplaced(nullptr);
        KeptCopyTest::TearDown();
        platform::defaults::UseMemory();
        std::error_code ignored;
        std::filesystem::remove_all(prefs, ignored);
    }
    // From now on, the file after each of its writes is kept (none: removed).
    void keepEveryWrite()
    {
        platform::defaults::OnFileReplaced([this](const std::string& file) {
            std::ifstream in(file, std::ios::binary);
            std::lock_guard<std::mutex> lock(mutex);
            domainFile = file;
            writes.push_back(in ? std::optional<Bytes>(Bytes(std::istreambuf_iterator<char>(in), {})) : std::nullopt);
        });
    }
    // The next program finds the file as `left`.
    void startFrom(const std::optional<Bytes>& left)
    {
        std::error_code ignored;
        std::filesystem::remove(domainFile, ignored);
        if (left)
            std::ofstream(domainFile, std::ios::binary)
                .write(reinterpret_cast<const char*>(left->data()), std::streamsize(left->size()));
        platform::defaults::UseFolder(prefs);  // read again
    }
    std::string prefs;
    std::mutex mutex;
    std::string domainFile;
    std::vector<std::optional<Bytes>> writes;
};

// The program is killed just as the restore begins (the mouse back with its
// new firmware, nothing of it read yet): a killed run says nothing, so the
// next run puts the settings back, and says so. A setting the user changed
// between the two runs cannot be told from what the flash left (the updater
// never saw the mouse's state after the flash): it is written over, and said.
TEST_F(KeptCopyTest, AKillAsTheRestoreBeginsLeavesTheSettingsForTheNextRunWhichSaysSo)
{
    for (const bool userChanges : {false, true}) {
        SCOPED_TRACE(userChanges ? "the user's lighting changed in between" : "nothing changed in between");
        auto restoring = std::make_shared<std::atomic<bool>>(false);
        settings.entering = [this, restoring](const CQ620DFUDlg&, DFU_STATE state) {
            if (state == DFU_STATE_RESTORE && !restoring->exchange(true))
                mouse->applicationModel->setSilent(true);
        };
        ASSERT_NO_FATAL_FAILURE(startUpdate());
        ASSERT_NO_FATAL_FAILURE(killWhen([&] { return restoring->load(); }));
        settings.entering = nullptr;
        heal();
        if (userChanges)
            mouse->leds->setNvConfig(0, 3);
        ASSERT_NO_FATAL_FAILURE(runToFinished());
        expectUsersSettings();
        EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_EARLIER_PUT_BACK"}));
        EXPECT_FALSE(KeptCopy());
        TearDown();
        SetUp();
    }
}

// Mouse A's run is killed at its restore's first write. Mouse B (another
// unit ID, settings of its own) is updated before A's next run: found
// running its firmware, or in its bootloader (not known by name until its
// firmware answers), or in its bootloader with the program killed while B
// restarts. A's copy is A's alone: B's run neither replaces, marks nor drops
// it. The user then changes A's lighting: A's next run keeps that lighting
// and says so, and puts A's profiles back, saying that too.
TEST_F(KeptCopyTest, AnotherMousesRunLeavesAKeptCopyToItsMouse)
{
    enum class B { Updated, FromItsBootloader, KilledWhileItRestarts };
    for (const B b : {B::Updated, B::FromItsBootloader, B::KilledWhileItRestarts}) {
        SCOPED_TRACE(b == B::Updated ? "B updated" : b == B::FromItsBootloader ? "B from its bootloader" : "B killed");
        ASSERT_NO_FATAL_FAILURE(killedAtTheRestoresFirstWrite());
        const auto a = mouse;

        mouse = otherMouse(0x0BADC0DE);
        mouse->profiles->fillPattern(8);
        mouse->leds->setNvConfig(0, 4);
        const Bytes bProfiles = mouse->profiles->memory();
        if (b != B::Updated) {
            mouse->enterBootloader();
            ASSERT_TRUE(mouse->waitForMode(Mode::Bootloader));
        }
        if (b == B::KilledWhileItRestarts) {
            ASSERT_TRUE(runUntilTheMouseRestarts()) << history();
            kill();
            mouse->holdArrival(false);
            ASSERT_TRUE(mouse->waitForMode(Mode::Application));
        } else {
            ASSERT_NO_FATAL_FAILURE(runToFinished());
            EXPECT_EQ(closeRun(), words({}));
            EXPECT_EQ(MouseVersion(*mouse), "1.5.23");
            if (b == B::Updated) {
                EXPECT_EQ(mouse->profiles->memory(), bProfiles) << "B's own settings are back on B";
            }
        }

        mouse = a;
        mouse->leds->setNvConfig(0, 3);  // the user's lighting on A since
        const auto lighting = ledSettings();
        ASSERT_NO_FATAL_FAILURE(runToFinished());
        EXPECT_EQ(ledSettings(), lighting);
        EXPECT_EQ(mouse->profiles->memory(), usersProfiles);
        EXPECT_EQ(mouse->profiles->activeProfile(), 3);
        EXPECT_EQ(closeRun(), words({"IDS_LIGHTING_CHANGED", "IDS_SETTINGS_EARLIER_PUT_BACK"}));
        EXPECT_FALSE(SettingsBackup::SavedCopyStored());
        TearDown();
        SetUp();
    }
}

// While the mouse restarts after its flash, another mouse comes back in its
// place (the unit ID it reports is another's): this run's copy is its own
// mouse's alone. Nothing of it is written onto the other mouse, which keeps
// what its new firmware holds; the copy stays kept for its own mouse.
TEST_F(KeptCopyTest, AnotherMouseBackFromTheFlashNeverGetsThisRunsCopy)
{
    ASSERT_NO_FATAL_FAILURE(startUpdate());
    ASSERT_TRUE(runUntilState(DFU_STATE_SEND_RADIO_IMAGE)) << history();
    mouse->holdArrival(true);
    ASSERT_TRUE(runUntil([&] {
        return dlg().view().state == DFU_STATE_WAIT_FOR_RESTART && mouse->mode() == Mode::Away;
    })) << history();
    mouse->applicationModel->firmware->setUnitId(0x0BADC0DE);
    mouse->holdArrival(false);
    ASSERT_TRUE(runUntil([&] {
        return (dlg().view().state == DFU_STATE_FINISHED || dlg().view().state == DFU_STATE_ERROR) &&
               !dlg().requestsPending();
    })) << history();
    EXPECT_EQ(dlg().view().mouseIdentity, "unit 0BADC0DE");
    EXPECT_NE(mouse->profiles->memory(), usersProfiles);
    EXPECT_EQ(mouse->applicationModel->requestCount(0x8100, 6), 0u) << "nothing written onto the other mouse";
    EXPECT_EQ(mouse->applicationModel->requestCount(0x1300, 7), 0u);
    ASSERT_TRUE(KeptCopy());
    EXPECT_TRUE(KeptCopy()->flashed);
    EXPECT_TRUE(KeptCopy()->copy.lightingLeft && KeptCopy()->copy.profilesLeft);
    EXPECT_FALSE(SettingsStore::Load("unit 0BADC0DE"));
}

// Mice without a unit ID cannot be told apart from others of their model. A
// run that lives to its end keeps no copy of such a mouse for a later run,
// and says so; the copy a killed run left is never written onto a mouse of
// the model (here another, fresh and up to date: it holds just what the
// flash left on the first): that run says so, and drops the copy.
TEST_F(KeptCopyTest, AKeptCopyIsNeverWrittenOntoAMouseThatCannotBeToldApart)
{
    {
        SCOPED_TRACE("the run lives");
        mouse = otherMouse(0);
        ASSERT_NO_FATAL_FAILURE(startUpdate());
        silentFrom(mouse->applicationModel, 0x8070, 5);
        quickToSilenceAfterTheFlash();
        ASSERT_NO_FATAL_FAILURE(runToTheEnd());
        EXPECT_TRUE(said("IDS_SETTINGS_NOT_KEPT_NOT_TOLD_APART")) << instruction();
        EXPECT_FALSE(said("IDS_SETTINGS_KEPT_FOR_LATER")) << instruction();
        EXPECT_FALSE(SettingsBackup::SavedCopyStored());
        kill();
    }
    TearDown();
    SetUp();
    {
        SCOPED_TRACE("the run killed");
        mouse = otherMouse(0);
        ASSERT_NO_FATAL_FAILURE(startUpdate());
        const auto came = silentFrom(mouse->applicationModel, 0x8070, 5);
        ASSERT_NO_FATAL_FAILURE(killWhen([&] { return came->load(); }));
        ASSERT_TRUE(SettingsBackup::SavedCopyStored());

        mouse = otherMouse(0, true);
        mouse->profiles->factoryReset();
        mouse->leds->factoryReset();
        mouse->lighting->factoryReset();
        const Bytes profiles = mouse->profiles->memory();
        const auto leds = ledSettings();
        ASSERT_NO_FATAL_FAILURE(runToFinished());
        EXPECT_EQ(mouse->profiles->memory(), profiles);
        EXPECT_EQ(ledSettings(), leds);
        EXPECT_EQ(mouse->applicationModel->requestCount(0x8100, 6), 0u);
        EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_KEPT_NOT_TOLD_APART"}));
        EXPECT_FALSE(SettingsBackup::SavedCopyStored());
    }
}

// The run is killed at the bootloader entry request, before any packet of
// the flash: its copy is of an update this updater never began writing. The
// mouse is then updated elsewhere (the new firmware, its defaults) and its
// user sets new lighting. The copy cannot be told from what the mouse holds
// now: nothing is written over it, and the run says so.
TEST_F(KeptCopyTest, ACopyWhoseFlashNeverBeganIsNotWrittenOverAMouseUpdatedElsewhere)
{
    ASSERT_NO_FATAL_FAILURE(startUpdate());
    const auto came = silentFrom(mouse->applicationModel, 0x00C2, 1);
    ASSERT_NO_FATAL_FAILURE(killWhen([&] { return came->load(); }));
    heal();
    ASSERT_EQ(mouse->mode(), Mode::Application);
    ASSERT_TRUE(KeptCopy());
    EXPECT_FALSE(KeptCopy()->flashed);

    mouse->setVersions(0x0105, 0x0023, 0x0104, 0x0019);
    mouse->profiles->factoryReset();
    mouse->leds->factoryReset();
    mouse->lighting->factoryReset();
    mouse->leds->setNvConfig(0, 3);  // the user's lighting since
    const auto leds = ledSettings();
    const auto flag = mouse->lighting->nvConfig(1);
    const Bytes profiles = mouse->profiles->memory();
    ASSERT_NO_FATAL_FAILURE(runToFinished());
    EXPECT_EQ(ledSettings(), leds);
    EXPECT_EQ(mouse->lighting->nvConfig(1), flag);
    EXPECT_EQ(mouse->profiles->memory(), profiles);
    EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_FIRMWARE_CHANGED_ELSEWHERE"}));
    EXPECT_FALSE(KeptCopy());
}

// Right after the flash the mouse is unplugged at the restore's first read,
// and plugged in again; the run reads it again, whole, before anything is
// written: that read is what the flash left. The mouse then goes silent at
// the restore's first write: the run keeps the settings for the next run,
// and says so; the next run puts them back.
TEST_F(KeptCopyTest, AWholeReadAfterACutShortOneIsTheStateAfterTheFlash)
{
    ASSERT_NO_FATAL_FAILURE(startUpdate());
    // The backup's read of the start-up flag, then the restore's.
    const auto unplugged = silentFrom(mouse->applicationModel, 0x8070, 4, 1);
    ASSERT_TRUE(runUntil([&] { return unplugged->load(); })) << history();
    mouse->pullOut();
    ASSERT_TRUE(runUntil([&] { return !dlg().view().device; })) << history();
    heal();
    silentFrom(mouse->applicationModel, 0x8070, 5);
    auto quick = deviceSettings();
    quick.commandTimeoutMs = 300;
    quick.raisedCommandTimeoutMs = 300;
    quick.retryCount = 0;
    devio::Device::set_default_settings(quick);  // the device objects of the mouse plugged in again
    mouse->plugBackIn();
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR, 10)) << history() << ": " << instruction();
    EXPECT_TRUE(said("IDS_SETTINGS_NOT_BACK_YET")) << instruction();
    EXPECT_FALSE(said("IDS_SETTINGS_NOT_READ_AFTER_UPDATE")) << instruction();
    ASSERT_TRUE(runUntilTerminated()) << history();
    kill();

    patientWithReplies();
    heal();
    ASSERT_NO_FATAL_FAILURE(runToFinished());
    expectUsersSettings();
    EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_EARLIER_PUT_BACK"}));
    EXPECT_FALSE(KeptCopy());
}

// A copy is kept (the run killed at its restore's first write); the user
// sets new profiles; a new update of the mouse follows (it reports an older
// version again, as -force would take it), whose
// backup's profile read the mouse refuses every time. The flash takes the
// user's new profiles; the run writes the kept copy's back in their place:
// both the refused backup and that write are said.
TEST_F(KeptCopyTest, ARefusedBackupBesideAKeptCopyIsSaid)
{
    ASSERT_NO_FATAL_FAILURE(killedAtTheRestoresFirstWrite());
    mouse->profiles->fillPattern(9);
    mouse->applicationModel->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x8100, 5).always());
    mouse->setVersions(mouseVersions[0], mouseVersions[1], mouseVersions[2], mouseVersions[3]);
    ASSERT_NO_FATAL_FAILURE(runToFinished());
    expectUsersSettings();
    EXPECT_EQ(closeRun(), words({"IDS_PROFILES_NOT_BACKED_UP_EARLIER", "IDS_SETTINGS_EARLIER_PUT_BACK"}));
    EXPECT_FALSE(KeptCopy());
}

// The program is killed while the mouse restarts after its flash: the next
// run cannot tell what the mouse holds from settings made since. It writes
// the kept copy back, and says so: no write of a kept copy is silent.
TEST_F(KeptCopyTest, AKeptCopyWrittenBackAfterAKillWhileTheMouseRestartsIsSaid)
{
    ASSERT_NO_FATAL_FAILURE(startUpdate());
    ASSERT_TRUE(runUntilState(DFU_STATE_SEND_RADIO_IMAGE)) << history();
    mouse->holdArrival(true);
    ASSERT_NO_FATAL_FAILURE(
        killWhen([&] { return dlg().view().state == DFU_STATE_WAIT_FOR_RESTART && mouse->mode() == Mode::Away; }));
    mouse->holdArrival(false);
    ASSERT_TRUE(mouse->waitForMode(Mode::Application));
    ASSERT_NO_FATAL_FAILURE(runToFinished());
    expectUsersSettings();
    EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_EARLIER_PUT_BACK"}));
    EXPECT_FALSE(KeptCopy());
}

// A case that cannot be told apart. Mouse B's run is killed before its
// flash began. A mouse met in its bootloader is then flashed, and while it
// restarts B comes back in its place, on other firmware than its copy's and
// with profiles its user set since. From the program's side this is B's own
// interrupted update finished by this run: B's copy is taken as flashed,
// written over what B holds, and said.
TEST_F(KeptCopyTest, AnotherMouseBackFromAFlashBegunInItsBootloaderGetsItsOwnCopyWrittenBack)
{
    mouse = otherMouse(0x0BADC0DE);
    ASSERT_NO_FATAL_FAILURE(startUpdate());
    const auto came = silentFrom(mouse->applicationModel, 0x00C2, 1);
    ASSERT_NO_FATAL_FAILURE(killWhen([&] { return came->load(); }));
    heal();
    const auto kept = SettingsStore::Load("unit 0BADC0DE");
    ASSERT_TRUE(kept);
    ASSERT_FALSE(kept->flashed);

    mouse = otherMouse(0x12345678);
    mouse->enterBootloader();
    ASSERT_TRUE(mouse->waitForMode(Mode::Bootloader));
    ASSERT_TRUE(runUntilTheMouseRestarts()) << history();
    mouse->applicationModel->firmware->setUnitId(0x0BADC0DE);
    mouse->profiles->fillPattern(9);
    mouse->holdArrival(false);
    ASSERT_NO_FATAL_FAILURE(runOnToFinished());
    EXPECT_EQ(dlg().view().mouseIdentity, "unit 0BADC0DE");
    EXPECT_EQ(mouse->profiles->memory(), kept->copy.profiles);
    EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_EARLIER_PUT_BACK"}));
    EXPECT_FALSE(SettingsBackup::SavedCopyStored());
}

// Mouse A's update was interrupted under the earlier program, which kept
// one copy, at the top of the user defaults. Mouse B's run comes first: B's
// copy is the store's first change, which moves A's copy beside it. The
// program killed (or the power lost) right after any write of the user
// defaults in B's run leaves A's copy whole; A's run then puts it back, and
// says so.
TEST_F(KeptCopyOnDiskTest, TheEarlierProgramsCopyOutlivesAKillAtAnyWriteOfAnotherMousesRun)
{
    ASSERT_NO_FATAL_FAILURE(killedAtTheRestoresFirstWrite());
    const auto kept = asTheEarlierProgramKeptIt();
    ASSERT_TRUE(KeptCopy());
    ASSERT_EQ(Held(*KeptCopy()), Held(kept));
    const auto a = mouse;

    mouse = otherMouse(0x0BADC0DE);
    mouse->profiles->fillPattern(8);
    const Bytes bProfiles = mouse->profiles->memory();
    keepEveryWrite();
    ASSERT_NO_FATAL_FAILURE(runToFinished());
    EXPECT_EQ(closeRun(), words({}));
    EXPECT_EQ(mouse->profiles->memory(), bProfiles);
    platform::defaults::OnFileReplaced(nullptr);
    ASSERT_FALSE(writes.empty());
    for (std::size_t write = 0; write < writes.size(); ++write) {
        SCOPED_TRACE("killed right after write " + std::to_string(write + 1) + " of " + std::to_string(writes.size()));
        startFrom(writes[write]);
        const auto loaded = KeptCopy();
        ASSERT_TRUE(loaded) << "A's copy is lost";
        EXPECT_EQ(Held(*loaded), Held(kept));
    }

    startFrom(writes.back());
    mouse = a;
    ASSERT_NO_FATAL_FAILURE(runToFinished());
    expectUsersSettings();
    EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_EARLIER_PUT_BACK"}));
    EXPECT_FALSE(KeptCopy());
}

// A copy kept at the top of the user defaults without a mouse named (an
// earlier updater's: no "BackupMouse") cannot be tied to any mouse, and is
// never written onto one. The run that drops it says so, once, in its last
// words (its finished text, or its error text); a run closed before its last
// words leaves it to the next run, which says so.
TEST_F(KeptCopyTest, ACopyThatNamesNoMouseIsNeverDroppedWithoutAWord)
{
    enum class Run { UpToDate, Updated, EndsInItsError, ClosedBeforeItsEnd };
    const std::string notTied = LoadText("IDS_SETTINGS_EARLIER_NOT_TIED");
    const Bytes untied(SettingsCopy::kProfileBytes, 7);
    for (const Run run : {Run::UpToDate, Run::Updated, Run::EndsInItsError, Run::ClosedBeforeItsEnd}) {
        SCOPED_TRACE(run == Run::UpToDate         ? "the mouse up to date"
                     : run == Run::Updated        ? "the mouse updated"
                     : run == Run::EndsInItsError ? "the run ends in its error"
                                                  : "a run closed before its end, then one to its end");
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.setData(untied, "ProfileData");
        defaults.setInteger(1, "ProfileId");
        defaults.setInteger(3, "DpiLighting");
        defaults.setInteger(4, "BatteryLighting");
        mouse = otherMouse(0x12345678, run == Run::UpToDate);
        switch (run) {
            case Run::UpToDate:
                ASSERT_NO_FATAL_FAILURE(runToFinished());
                EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_EARLIER_NOT_TIED"}));
                break;
            case Run::Updated:
                setUsersSettings();
                ASSERT_NO_FATAL_FAILURE(runToFinished());
                expectUsersSettings();
                EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_EARLIER_NOT_TIED"}));
                break;
            case Run::EndsInItsError: {
                ASSERT_NO_FATAL_FAILURE(startUpdate());
                silentFrom(mouse->applicationModel, 0x8070, 5);
                quickToSilenceAfterTheFlash();
                ASSERT_NO_FATAL_FAILURE(runToTheEnd());
                const std::string text = instruction();
                const auto at = text.find(notTied);
                EXPECT_NE(at, std::string::npos) << text;
                EXPECT_EQ(text.find(notTied, at + 1), std::string::npos) << "said twice: " << text;
                kill();
                patientWithReplies();
                break;
            }
            case Run::ClosedBeforeItsEnd:
                start();
                receiverArrives();
                ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
                EXPECT_EQ(closeRun().find(notTied), std::string::npos);
                EXPECT_EQ(defaults.dataForKey("ProfileData"), untied) << "dropped without a word";
                ASSERT_NO_FATAL_FAILURE(runToFinished());
                EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_EARLIER_NOT_TIED"}));
                break;
        }
        EXPECT_NE(mouse->profiles->memory(), untied);
        EXPECT_FALSE(defaults.dataForKey("ProfileData"));
        TearDown();
        SetUp();
    }
}

// A copy no file holds is never promised. The mouse's restore is cut short
// after its flash (it stops answering at its first write), with the user
// defaults unable to reach their file: without a home folder (they live in
// memory), failing from the start (the preferences folder cannot hold the
// file: a full disk, a folder not writable), or failing once the backup's copy
// was saved (the disk fills). The last words never promise the next run what
// a new program would not load; where the copy is not kept they say so. A
// copy saved but not yet marked for its flash keeps the flash from beginning:
// the mouse keeps its settings, and a later run puts them back. Once marked,
// a transfer tried again needs no new mark: the update goes on, and the copy
// the file holds is promised and put back.
TEST_F(KeptCopyOnDiskTest, ACopyNoFileHoldsIsNeverPromisedToTheNextRun)
{
    enum class Failing { NoHomeFolder, FromTheStart, AfterTheBackupsSave, AfterTheFlashMark };
    for (const Failing failing :
         {Failing::NoHomeFolder, Failing::FromTheStart, Failing::AfterTheBackupsSave, Failing::AfterTheFlashMark}) {
        SCOPED_TRACE(failing == Failing::NoHomeFolder          ? "no home folder"
                     : failing == Failing::FromTheStart        ? "writes failing from the start"
                     : failing == Failing::AfterTheBackupsSave ? "writes failing after the backup's save"
                                                               : "writes failing after the flash's mark, the transfer "
                                                                 "tried again");
        const std::string folder = prefs + "/Preferences";
        const std::string plain = prefs + "/plain";
        const std::string away = prefs + "/away";
        std::filesystem::create_directories(folder);
        const bool later = failing == Failing::AfterTheBackupsSave || failing == Failing::AfterTheFlashMark;
        switch (failing) {
            case Failing::NoHomeFolder:
                platform::defaults::UseFolder("");
                platform::defaults::UseHomeFolder(std::string());
                break;
            case Failing::FromTheStart:
                std::ofstream(plain) << "a file, not a folder";
                platform::defaults::UseFolder(plain);
                break;
            case Failing::AfterTheBackupsSave:
            case Failing::AfterTheFlashMark: {
                platform::defaults::UseFolder(folder);
                // After the first write (the backup's copy), or the second
                // (its flash mark), the folder cannot take a file any more.
                auto writes = std::make_shared<int>(failing == Failing::AfterTheBackupsSave ? 1 : 2);
                platform::defaults::OnFileReplaced([folder, away, writes](const std::string&) {
                    if (--*writes != 0)
                        return;
                    std::filesystem::rename(folder, away);
                    std::ofstream(folder) << "a file, not a folder";
                });
                break;
            }
        }
        ASSERT_NO_FATAL_FAILURE(startUpdate());
        if (failing == Failing::AfterTheFlashMark)
            mouse->flash->errorAt(5, 0x20);
        silentFrom(mouse->applicationModel, 0x8070, 5);
        quickToSilenceAfterTheFlash();
        ASSERT_NO_FATAL_FAILURE(runToTheEnd());
        const std::string words = instruction();
        kill();
        patientWithReplies();
        platform::defaults::OnFileReplaced(nullptr);
        const auto said = [&](const char* key) { return words.find(LoadText(key)) != std::string::npos; };
        switch (failing) {
            case Failing::NoHomeFolder:
            case Failing::FromTheStart:
                EXPECT_FALSE(said("IDS_SETTINGS_KEPT_FOR_LATER") || said("IDS_SETTINGS_NOT_BACK_YET")) << words;
                EXPECT_TRUE(said("IDS_SETTINGS_NOT_BACK_NOT_KEPT")) << words;
                // The store holds what a new program would load: no copy.
                EXPECT_FALSE(SettingsBackup::SavedCopyStored());
                platform::defaults::UseFolder(plain);  // read again
                EXPECT_FALSE(SettingsBackup::SavedCopyStored());
                break;
            case Failing::AfterTheBackupsSave:
                EXPECT_FALSE(said("IDS_SETTINGS_KEPT_FOR_LATER") || said("IDS_SETTINGS_NOT_BACK_YET")) << words;
                EXPECT_TRUE(said("IDS_SETTINGS_FLASH_NOT_BEGUN")) << words;
                EXPECT_TRUE(mouse->flash->images().empty()) << "the flash began without its mark";
                break;
            case Failing::AfterTheFlashMark:
                EXPECT_EQ(mouse->flash->completeImages(), 2u) << words;
                EXPECT_TRUE(said("IDS_SETTINGS_NOT_BACK_YET")) << words;
                EXPECT_FALSE(said("IDS_SETTINGS_NOT_BACK_NOT_KEPT")) << words;
                break;
        }
        if (later) {
            // The disk has room again: the next run puts the settings back
            // (updating the mouse first where its flash never began).
            std::filesystem::remove(folder);
            std::filesystem::rename(away, folder);
            platform::defaults::UseFolder(folder);
            ASSERT_TRUE(KeptCopy());
            heal();
            ASSERT_NO_FATAL_FAILURE(runToFinished());
            expectUsersSettings();
            const std::string next = closeRun();
            EXPECT_EQ(next.find(LoadText("IDS_SETTINGS_FIRMWARE_CHANGED_ELSEWHERE")), std::string::npos) << next;
            EXPECT_FALSE(KeptCopy());
        }
        platform::defaults::UseHomeFolder(std::nullopt);
        TearDown();
        SetUp();
    }
}

// A mouse met in its bootloader is marked only once it names itself after
// its flash. When that mark cannot be written (the disk full by then), this
// run still knows its own flash: the copy an earlier run saved for the
// update is put back, never dropped as one for an update this updater had
// not begun.
TEST_F(KeptCopyOnDiskTest, AFlashBegunInItsBootloaderCountsForItsCopyWhenItsMarkCannotBeWritten)
{
    const std::string folder = prefs + "/Preferences";
    const std::string away = prefs + "/away";
    std::filesystem::create_directories(folder);
    platform::defaults::UseFolder(folder);
    // The first run is killed as it sends the mouse into its bootloader.
    ASSERT_NO_FATAL_FAILURE(startUpdate());
    const auto came = silentFrom(mouse->applicationModel, 0x00C2, 1);
    ASSERT_NO_FATAL_FAILURE(killWhen([&] { return came->load(); }));
    heal();
    ASSERT_TRUE(KeptCopy());
    ASSERT_FALSE(KeptCopy()->flashed);
    mouse->enterBootloader();
    ASSERT_TRUE(mouse->waitForMode(Mode::Bootloader));

    // The next run meets it in its bootloader; the file is read, then can no
    // longer be written.
    platform::defaults::UseFolder(folder);
    ASSERT_TRUE(KeptCopy());
    std::filesystem::rename(folder, away);
    std::ofstream(folder) << "a file, not a folder";
    ASSERT_NO_FATAL_FAILURE(runToFinished());
    expectUsersSettings();
    const std::string words = closeRun();
    EXPECT_NE(words.find(LoadText("IDS_SETTINGS_EARLIER_PUT_BACK")), std::string::npos) << words;
    EXPECT_EQ(words.find(LoadText("IDS_SETTINGS_FIRMWARE_CHANGED_ELSEWHERE")), std::string::npos) << words;
    std::filesystem::remove(folder);
}

// What a run drops or marks done in the user defaults is said before it is
// written: the program killed right after any write leaves nothing gone that
// its words had not said. A copy that names no mouse is dropped in the last
// words; a copy kept from an interrupted update is put back, and marked done.
TEST_F(KeptCopyOnDiskTest, WhatARunDropsOrMarksDoneIsSaidBeforeItIsWritten)
{
    // The words shown as each write of the file was made.
    std::vector<std::string> shown;
    const auto keepWritesAndWords = [&] {
        platform::defaults::OnFileReplaced([this, &shown](const std::string& file) {
            std::ifstream in(file, std::ios::binary);
            std::lock_guard<std::mutex> lock(mutex);
            domainFile = file;
            writes.push_back(in ? std::optional<Bytes>(Bytes(std::istreambuf_iterator<char>(in), {})) : std::nullopt);
            shown.push_back(delegate ? instruction() : std::string());
        });
    };
    const auto saidAt = [&](std::size_t write, const char* key) {
        return shown[write].find(LoadText(key)) != std::string::npos;
    };

    // A copy that names no mouse, on a run of an up-to-date mouse.
    {
        SCOPED_TRACE("a copy that names no mouse");
        auto& defaults = NSUserDefaults::standardUserDefaults();
        defaults.setData(Bytes(SettingsCopy::kProfileBytes, 7), "ProfileData");
        defaults.setInteger(3, "DpiLighting");
        mouse = otherMouse(0x12345678, true);
        keepWritesAndWords();
        ASSERT_NO_FATAL_FAILURE(runToFinished());
        closeRun();
        platform::defaults::OnFileReplaced(nullptr);
        ASSERT_FALSE(writes.empty());
        bool dropped = false;
        for (std::size_t write = 0; write < writes.size(); ++write) {
            SCOPED_TRACE("killed right after write " + std::to_string(write + 1));
            startFrom(writes[write]);
            if (!NSUserDefaults::standardUserDefaults().dataForKey("ProfileData")) {
                dropped = true;
                EXPECT_TRUE(saidAt(write, "IDS_SETTINGS_EARLIER_NOT_TIED")) << "dropped unsaid: " << shown[write];
            }
        }
        EXPECT_TRUE(dropped);
    }
    TearDown();
    SetUp();
    writes.clear();
    shown.clear();

    // A copy kept for the mouse, put back by the next run.
    {
        SCOPED_TRACE("a kept copy put back");
        ASSERT_NO_FATAL_FAILURE(killedAtTheRestoresFirstWrite());
        keepWritesAndWords();
        ASSERT_NO_FATAL_FAILURE(runToFinished());
        expectUsersSettings();
        EXPECT_EQ(closeRun(), words({"IDS_SETTINGS_EARLIER_PUT_BACK"}));
        platform::defaults::OnFileReplaced(nullptr);
        ASSERT_FALSE(writes.empty());
        bool marked = false;
        for (std::size_t write = 0; write < writes.size(); ++write) {
            SCOPED_TRACE("killed right after write " + std::to_string(write + 1));
            startFrom(writes[write]);
            const auto kept = KeptCopy();
            if (!kept || !kept->copy.lightingLeft || !kept->copy.profilesLeft) {
                marked = true;
                EXPECT_TRUE(saidAt(write, "IDS_SETTINGS_EARLIER_PUT_BACK")) << "marked unsaid: " << shown[write];
            }
        }
        EXPECT_TRUE(marked);
    }
}

// Each change of the settings copies is one write of the user defaults'
// file.
TEST_F(KeptCopyOnDiskTest, EachChangeOfTheStoreIsOneWriteOfItsFile)
{
    SettingsStore::Stored stored;
    stored.mouse = kMouseIdentity;
    stored.firmware = "1.5.22 radio 24";
    stored.copy.profiles.assign(SettingsCopy::kProfileBytes, 5);
    stored.copy.sectors = SettingsCopy::kSectors;
    stored.copy.dpiLighting = 3;
    auto done = stored;
    done.mouse = "unit 0BADC0DE";
    done.copy.lightingLeft = done.copy.profilesLeft = false;
    const struct {
        const char* name;
        std::function<bool()> change;
    } changes[] = {
        {"a copy saved", [&] { return SettingsStore::Save(stored); }},
        {"a copy replaced", [&] { return SettingsStore::Save(stored); }},
        {"a finished copy beside it", [&] { return SettingsStore::Save(done); }},
        {"finished copies dropped", [] { return SettingsStore::DropFinished(); }},
        {"a copy removed", [] { return SettingsStore::Remove(kMouseIdentity); }},
    };
    keepEveryWrite();
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        const std::size_t before = writes.size();
        EXPECT_TRUE(c.change());
        EXPECT_EQ(writes.size() - before, 1u);
    }
}
}  // namespace
}  // namespace updater_test
