// Window texts from the strings table, the release notes, and the
// application's own trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "AppDelegate.h"
#include "AppText.h"
#include "CDevio.h"
#include "CommandLine.h"
#include "Q620DFUDlg.h"
#include "TestBundle.h"
#include "platform/AppKit/RecorderBackend.h"
#include "platform/Foundation/NSBundle.h"

namespace {

using updater_test::TestBundle;

TEST(LoadText, KeysAndPlaceholders)
{
    TestBundle bundle;
    // Replacing the copied table tests LoadText against known entries; PARTIAL's first token lacks
    // its closing second percent sign.
    bundle.writeText("en.lproj/Localizable.strings",
                     "\"PLAIN\" = \"Plain text\";\n"
                     "\"BOTH\" = \"%%DFU_PRODUCT_NAME%% gets %%DFU_PACKAGE_VERSION%%, %%DFU_PRODUCT_NAME%% again\";\n"
                     "\"PARTIAL\" = \"%%DFU_PRODUCT_NAME% stays\";\n");
    platform::bundle::SetMainBundle(bundle.folder(), "test");  // forget the table read before
    struct Case {
        const char* key;
        const char* text;
    };
    // BOTH shows every occurrence is replaced, the product name twice. PARTIAL shows an incomplete
    // token is left alone. MISSING shows that an absent key comes back as the key itself, which is
    // what the key checks below rely on.
    const Case cases[] = {
        {"PLAIN", "Plain text"},
        {"BOTH", "Q620 Vorth Lumisk gets 1.5.23, Q620 Vorth Lumisk again"},
        {"PARTIAL", "%%DFU_PRODUCT_NAME% stays"},
        {"MISSING", "MISSING"},
        {"MISSING_%%DFU_PACKAGE_VERSION%%", "MISSING_1.5.23"},  // the key comes back with its placeholders replaced
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoadText(c.key), c.text) << c.key;
}

TEST(LoadText, TheStringsTableHasEveryKeyTheApplicationUses)
{
    TestBundle bundle;
    const char* keys[] = {"IDS_APP_TITLE",
                          "IDS_DFU_MESSAGE",
                          "IDS_DFU_WAIT",
                          "IDS_RELEASE_NOTES_TITLE",
                          "IDS_CLOSE",
                          "IDS_START",
                          "IDS_RELEASE_NOTES_FIX_MACRO_BUG",
                          "IDS_CHECK_FW_VERSION",
                          "IDS_NO_DEVICE_FOUND",
                          "IDS_DFU_PUSH_START",
                          "IDS_PAIR_TAMBER",
                          "IDS_WTF_REBOOT",
                          "IDS_UP_TO_DATE",
                          "IDS_TURN_DEVICE_OFF_ON",
                          "IDS_DFU_PLS_WAIT",
                          "IDS_DFU_UPDATING",
                          "IDS_RECEIVER_DFU_START",
                          "IDS_RECEIVER_DFU_PROGRESS",
                          "IDS_FIRMWARE_MISSING",
                          "IDS_TEST_FIRMWARE_REFUSED",
                          "IDS_NO_DEVICE_ACCESS",
                          "IDS_RECEIVER_RESTARTING",
                          "IDS_RECEIVER_BACK",
                          "IDS_LOOKING_FOR_DEVICES",
                          "IDS_FIRMWARE_ERROR",
                          "IDS_FORCEDIR_NOT_FOUND",
                          "IDS_FORCEDIR_INCOMPLETE",
                          "IDS_FORCEDIR_NEEDED",
                          "IDS_FORCEDIR_FOUND",
                          "IDS_FORCEDIR_NOTHING"};
    for (const char* key : keys) {
        const std::string text = LoadText(key);
        // A text equal to its key means the key is absent, and a leftover %% means a placeholder
        // was not replaced.
        EXPECT_NE(text, key);
        EXPECT_EQ(text.find("%%"), std::string::npos) << key;
    }
    // Every key the sources name is in the table.
    std::set<std::string> used;
    // Only upper-case letters and underscores after IDS_ are matched, and only inside double
    // quotes.
    const std::regex pattern("\"(IDS_[A-Z_]+)\"");
    // Every .cpp file in the folder above the resources is scanned, so a key added to the sources
    // but not to the table fails here.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(UPDATER_RESOURCES) + "/..")) {
        if (entry.path().extension() != ".cpp")
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), pattern), end; it != end; ++it)
            used.insert((*it)[1]);
    }
    // Without this lower bound, a scan that found no files would pass with nothing checked.
    EXPECT_GE(used.size(), 15u);
    for (const auto& key : used)
        EXPECT_NE(LoadText(key), key);
}

// An ellipsis is written one way in every text: three full stops, as most
// texts have it, never the single character.
TEST(LoadText, EveryTextWritesAnEllipsisTheSameWay)
{
    std::ifstream in(std::string(UPDATER_RESOURCES) + "/en.lproj/Localizable.strings");
    std::stringstream table;
    table << in.rdbuf();
    std::vector<std::pair<std::string, std::string>> entries;
    // The shipped file is parsed directly so that every entry is checked, not only the keys the
    // application asks for.
    ASSERT_TRUE(platform::bundle::ParseStringsTable(table.str(), entries));
    for (const auto& [key, text] : entries)
        EXPECT_EQ(text.find("\xE2\x80\xA6"), std::string::npos) << key << ": " << text;
    TestBundle bundle;
    // The bundle is made only here because the table above is read straight from the resources.
    // This is one known text checked against its exact wording.
    EXPECT_EQ(LoadText("IDS_LOOKING_FOR_DEVICES"), "Looking for the mouse and its receiver...");
}

// The window, its delegate and a controller that is never started.
class WindowTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder = std::make_shared<platform::appkit::RecorderBackend>();
        // The recording backend is installed before the window loads, so every control call made
        // from then on is recorded.
        platform::appkit::SetBackend(recorder);
        nib = LoadMainWindow();
        // The window's first object must be the delegate; otherwise the cast yields null and the
        // assertion stops the test.
        delegate = std::dynamic_pointer_cast<AppDelegate>(nib.objects.at(0));
        ASSERT_TRUE(delegate && delegate->dfu);
    }
    void TearDown() override
    {
        // The window's objects and the delegate are released before the application and backend
        // are reset, and the device object is cleared so that the next test starts without one.
        nib.objects.clear();
        delegate.reset();
        platform::appkit::ResetApplication();
        platform::appkit::SetBackend(nullptr);
        devio::cdevio.reset();
    }

    std::shared_ptr<platform::appkit::RecorderBackend> recorder;
    platform::appkit::Nib nib;
    std::shared_ptr<AppDelegate> delegate;
};

TEST_F(WindowTextTest, ReleaseNotesOneLinePerTextAndNoneWithoutText)
{
    {
        TestBundle bundle;
        // With the shipped table there is one release note, so one row, prefixed with "* ".
        delegate->dfu->InitReleaseNotes();
        ASSERT_EQ(delegate->releaseNotes.size(), 1u);
        EXPECT_EQ(delegate->releaseNotes[0], "* " + LoadText("IDS_RELEASE_NOTES_FIX_MACRO_BUG"));
        EXPECT_EQ(delegate->releaseNotesTableView->numberOfRows(), 1);
        EXPECT_EQ(delegate->releaseNotesTableView->objectValue(0), delegate->releaseNotes[0]);
        // A row past the end gives no value.
        EXPECT_FALSE(delegate->releaseNotesTableView->objectValue(1));
        // No row can be selected.
        delegate->releaseNotesTableView->selectRowIndexes({0});
        EXPECT_TRUE(delegate->releaseNotesTableView->selectedRowIndexes().empty());
    }
    // This table has only IDS_START, so there is no release-note text to show.
    TestBundle empty;
    empty.writeText("en.lproj/Localizable.strings", "\"IDS_START\" = \"Go\";\n");
    // The table is written after the constructor registered the folder, so the bundle is
    // registered again to read it.
    platform::bundle::SetMainBundle(empty.folder(), "test");
    delegate->dfu->InitReleaseNotes();
    EXPECT_TRUE(delegate->releaseNotes.empty());
    // The recorder keeps every row count set: one from the first table, then none.
    EXPECT_EQ(recorder->values("releaseNotesTableView", "rows"), (std::vector<std::string>{"1", "0"}));
}

TEST_F(WindowTextTest, FixedTextsGoToTheirControls)
{
    TestBundle bundle;
    // The controller is never started, so only the text mapping runs before the checks.
    delegate->dfu->MapStringsToCtrls();
    EXPECT_EQ(delegate->mainWindow->title(), LoadText("IDS_APP_TITLE"));
    EXPECT_EQ(delegate->dfuMessageLabel->stringValue(), LoadText("IDS_DFU_MESSAGE"));
    EXPECT_EQ(delegate->dfuWaitMessageLabel->stringValue(), LoadText("IDS_DFU_WAIT"));
    EXPECT_EQ(delegate->releaseNotesTitleLabel->stringValue(), LoadText("IDS_RELEASE_NOTES_TITLE"));
    EXPECT_EQ(delegate->closeButton->title(), LoadText("IDS_CLOSE"));
    EXPECT_EQ(delegate->startButton->title(), LoadText("IDS_START"));
    EXPECT_TRUE(delegate->countdownLabel->stringValue().empty());
    // Start, Close and the bar start hidden.
    EXPECT_TRUE(delegate->startButton->isHidden());
    EXPECT_TRUE(delegate->closeButton->isHidden());
    EXPECT_TRUE(delegate->progressBar->isHidden());
}

// --- the trace -----------------------------------------------------------------

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = updater_test::MakeTempFolder();
        const char* old = std::getenv("HOME");
        oldHome = old ? old : "";
        // Whether HOME existed is kept separately from its value, so TearDown can unset a variable
        // that was not there rather than set it empty.
        hadHome = old != nullptr;
    }
    void TearDown() override
    {
        if (hadHome)
            setenv("HOME", oldHome.c_str(), 1);
        else
            unsetenv("HOME");
        // A child that leaves through exit() never gets here; exitChild removes its folder
        // instead.
        std::filesystem::remove_all(home);
    }
    // Ends a death test's child, which leaves through exit() and never runs
    // TearDown: the folder its SetUp made goes here.
    [[noreturn]] void exitChild(int code) const
    {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
        std::exit(code);
    }
    std::string home, oldHome;
    bool hadHome = false;
};

// One process, one trace file: the first call with logging on decides where it goes.
TEST_F(TraceTest, StampsLineStartsAndWritesTheFileUnderHome)
{
    // HOME must be set before the first trace call, because that call fixes the file's place for
    // the whole process.
    setenv("HOME", home.c_str(), 1);
    g_cmdLineParams.log = true;
    testing::internal::CaptureStdout();
    KeshTrace(L"first %d", 1);
    // The first call ends without a newline, so this text continues the same line with no new
    // stamp.
    KeshTrace(L" continued %ls\n", L"here");
    KeshTrace(L"second \u00e9\n");
    const std::string out = testing::internal::GetCapturedStdout();
    // Each line starts with five digits, a full stop and three digits.
    const std::regex shape("\\d{5}\\.\\d{3} first 1 continued here\n\\d{5}\\.\\d{3} second \xC3\xA9\n");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
    // Narrow output still works after the trace.
    testing::internal::CaptureStdout();
    std::printf("narrow\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "narrow\n");

    std::ifstream file(home + "/Library/Logs/Korvaine/Q620FirmwareUpdate.log");
    std::stringstream text;
    text << file.rdbuf();
    // The file holds exactly the text that went to standard output.
    EXPECT_EQ(text.str(), out);
}

// Without HOME there is no trace file (run in a fresh process: the file is
// chosen once per process).
TEST_F(TraceTest, NoHomeNoFile)
{
    // The threadsafe style runs the child as a new copy of the test program, so no earlier test's
    // choice of trace file carries over into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("HOME");
            if (chdir(home.c_str()) != 0)
                exitChild(3);
            g_cmdLineParams.log = true;
            KeshTrace(L"line\n");
            exitChild(std::filesystem::exists("Library") ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// A HOME that does not exist is never made: no trace file then.
TEST_F(TraceTest, AMissingHomeIsNeverMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This path lies inside a folder the test owns, so the check can tell whether the trace call
    // created it.
    const std::string missing = home + "/missing-home";
    EXPECT_EXIT(
        {
            setenv("HOME", missing.c_str(), 1);
            g_cmdLineParams.log = true;
            KeshTrace(L"line\n");
            exitChild(std::filesystem::exists(missing) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
