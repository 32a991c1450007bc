// The user defaults' file as a program killed in the middle of a save leaves
// it: the earlier file whole, and a temporary file that a later save removes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "com.korvaine.q620test";

// The file-size limit of a save that is cut short: every file written below
// is larger, so the saving process is killed (SIGXFSZ) in the middle of its
// write, as a kill or a full disk would stop it.
constexpr rlim_t kCutAt = 1024;

class UserDefaultsFile : public platform_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        prefs = dir + "/prefs";
        file = prefs + "/" + kDomain + ".plist";
        platform::bundle::SetMainBundle(dir, kDomain);
        platform::defaults::UseFolder(prefs);
    }
    void TearDown() override
    {
        platform::defaults::UseMemory();
        platform::bundle::SetMainBundle("", "");
        TempDirTest::TearDown();
    }
    // The temporary files a save of the domain can leave ("<file>.XXXXXX").
    std::vector<std::string> Temporaries() const
    {
        std::vector<std::string> found;
        const std::string start = std::string(kDomain) + ".plist.";
        for (const auto& name : Names(prefs))
            if (name.size() == start.size() + 6 && name.compare(0, start.size(), start) == 0)
                found.push_back(name);
        return found;
    }
    // Runs `save` in a child process whose file-size limit stops it in the
    // middle of its write; true when it was killed so.
    static bool KilledInTheMiddleOfItsWrite(const std::function<void()>& save)
    {
        const pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            const rlimit noCore{0, 0};
            const rlimit cut{kCutAt, kCutAt};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::signal(SIGXFSZ, SIG_DFL);
            if (::setrlimit(RLIMIT_FSIZE, &cut) != 0)
                ::_exit(2);
            save();
            ::_exit(0);  // not stopped: the parent says so
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child)
            return false;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
    }
    std::string prefs, file;
};

std::vector<uint8_t> Profile(uint8_t seed)
{
    std::vector<uint8_t> bytes(4096);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    return bytes;
}

// Every kind of save, killed in the middle of its write, leaves the earlier
// file as it was: a later run loads every key it held.
TEST_F(UserDefaultsFile, SaveKilledInTheMiddleOfItsWriteLeavesTheEarlierFileLoadable)
{
    auto& d = NSUserDefaults::standardUserDefaults();
    const struct {
        const char* name;
        std::function<void()> save;
    } cases[] = {
        {"a key set", [&d] { d.setData(Profile(9), "ProfileData"); }},
        {"a key added", [&d] { d.setString("file:///Applications/Companion.app/", "QworksPath"); }},
        {"a key removed", [&d] { d.removeObjectForKey("ProfileId"); }},
        {"the domain replaced",
         [&d] {
             CFMutableDictionaryRef next = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                     &kCFTypeDictionaryValueCallBacks);
             const std::vector<uint8_t> other = Profile(5);
             CFDataRef data = CFDataCreate(nullptr, other.data(), static_cast<CFIndex>(other.size()));
             CFDictionarySetValue(next, CFSTR("SettingsCopies"), data);
             CFRelease(data);
             d.setPersistentDomain(next, kDomain);
             CFRelease(next);
         }},
        {"synchronized", [&d] { d.synchronize(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d.removePersistentDomainForName(kDomain);
        d.setData(Profile(1), "ProfileData");
        d.setInteger(3, "ProfileId");
        const std::string earlier = Read(file);
        ASSERT_GT(earlier.size(), kCutAt);

        ASSERT_TRUE(KilledInTheMiddleOfItsWrite(c.save));

        const std::string left = Read(file);
        EXPECT_TRUE(left == earlier) << "the file holds " << left.size() << " bytes; " << earlier.size() << " before";
        platform::defaults::UseFolder(prefs);  // a later run
        EXPECT_EQ(d.dataForKey("ProfileData"), Profile(1));
        EXPECT_EQ(d.integerForKey("ProfileId"), 3);
        EXPECT_FALSE(d.stringForKey("QworksPath").has_value());
    }
}

// A later save removes the temporary files that saves killed before their
// rename left (each a whole copy of the domain), and so does the removal of
// the domain; nothing else: not another domain's, not a name of another
// form, not a link, a folder or a FIFO, not another user's file, nor the
// file of a save still running.
TEST_F(UserDefaultsFile, ALaterSaveRemovesTheTemporaryFilesOfKilledSaves)
{
    auto& d = NSUserDefaults::standardUserDefaults();
    const std::string own = std::string(kDomain) + ".plist.";
    const struct {
        const char* name;
        std::function<void()> run;
    } operations[] = {
        {"a save", [&d] { d.setInteger(4, "ProfileId"); }},
        {"the removal of the domain", [&d] { d.removePersistentDomainForName(kDomain); }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        fs::remove_all(prefs);
        platform::defaults::UseFolder(prefs);
        d.setData(Profile(1), "ProfileData");
        ASSERT_TRUE(KilledInTheMiddleOfItsWrite([&d] { d.setInteger(3, "ProfileId"); }));
        const std::vector<std::string> killed = Temporaries();
        ASSERT_EQ(killed.size(), 1u);

        fs::create_directories(dir + "/elsewhere");
        std::ofstream(dir + "/elsewhere/target") << "not ours to remove";
        std::vector<std::string> gone = {killed[0], own + "Ab3dE9", own + "zZ09aA"};
        std::vector<std::string> kept = {
            "com.korvaine.q620test.other.plist.Ab3dE9",  // another domain's
            own + "bad",
            own + "bad.1",
            own + "Ab3dE",    // too short
            own + "Ab3dE9x",  // too long
            own + "Ab-dE9",   // not mkostemp's letters
            own + "Link01",   // a link to a file elsewhere
            own + "Fold01",   // a folder
            own + "Fifo01",   // a FIFO: never waited on
            own + "Held01",   // held by a save still running
        };
        for (const auto& name : gone)
            if (name != killed[0])
                std::ofstream(prefs + "/" + name) << "<plist><dict>";
        for (const auto& name : kept)
            std::ofstream(prefs + "/" + name) << "<plist><dict>";
        fs::remove(prefs + "/" + own + "Link01");
        fs::create_symlink(dir + "/elsewhere/target", prefs + "/" + own + "Link01");
        fs::remove(prefs + "/" + own + "Fold01");
        fs::create_directory(prefs + "/" + own + "Fold01");
        std::ofstream(prefs + "/" + own + "Fold01/inside") << "x";
        fs::remove(prefs + "/" + own + "Fifo01");
        ASSERT_EQ(::mkfifo((prefs + "/" + own + "Fifo01").c_str(), 0600), 0);
        const int held = ::open((prefs + "/" + own + "Held01").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        if (::geteuid() == 0) {  // only root can give a file to another user
            const std::string other = own + "Othr01";
            std::ofstream(prefs + "/" + other) << "<plist><dict>";
            ASSERT_EQ(::chown((prefs + "/" + other).c_str(), 65534, 65534), 0);
            kept.push_back(other);
        }

        operation.run();
        ::close(held);

        for (const auto& name : gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(prefs + "/" + name))) << name << " is left";
        for (const auto& name : kept)
            EXPECT_TRUE(fs::exists(fs::symlink_status(prefs + "/" + name))) << name << " was removed";
        EXPECT_TRUE(fs::exists(prefs + "/" + own + "Fold01/inside"));
        EXPECT_EQ(Read(dir + "/elsewhere/target"), "not ours to remove");
        platform::defaults::UseFolder(prefs);  // a later run
        EXPECT_EQ(d.integerForKey("ProfileId"), operation.name == operations[0].name ? 4 : 0);
    }
}

}  // namespace
