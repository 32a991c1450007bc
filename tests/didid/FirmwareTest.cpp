/*
 * Checks how firmware names are parsed into versions, how a firmware record is matched against a
 * device version and the upgrade type, the record's text form, and how FSRepository reads images,
 * makes temporary files and deciphers packages. The repository tests share a fixture that points
 * both the repository and TMPDIR at one fresh folder, so any file a call leaves behind lands there
 * and can be counted. The upgrade type and the file size cap are process-wide, so tests that
 * change them put the old value back on scope exit.
 */
#include "FirmwareRepository.h"
#include "FirmwareVersion.h"
#include "PackagingUtils.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace didid_test;

TEST(FirmwareVersion, ParsesNames)
{
    // Number tokens are read as hex ("000b3" gives 0xb3, "024" gives 0x24). The prefix is the
    // first three characters of the first token ("BOOT" gives "BOO"). Runs of underscores make no
    // empty tokens, so "__RQR__05___06" has 3. At most 6 tokens are counted. A non-hex token such
    // as "zz" still counts but reads as 0.
    struct Case {
        const char* text;
        const char* prefix;
        uint32_t type;
        unsigned major, minor, build, blVersion, blBuild;
        int tokens;
    };
    const Case cases[] = {
        {"RQM_12_03_0045", "RQM", 0x20000, 0x12, 0x03, 0x45, 0, 0, 4},
        {"RQR_024_001_000b3_0102_0017", "RQR", 0x10000, 0x24, 0x01, 0xb3, 0x102, 0x17, 6},
        {"RQK_7", "RQK", 0x30000, 7, 0, 0, 0, 0, 2},
        {"BOOT_1_2_3", "BOO", 0, 1, 2, 3, 0, 0, 4},
        {"__RQR__05___06", "RQR", 0x10000, 5, 6, 0, 0, 0, 3},
        {"RQR_1_2_3_4_5_6_7", "RQR", 0x10000, 1, 2, 3, 4, 5, 6},
        {"RQR_zz_2", "RQR", 0x10000, 0, 2, 0, 0, 0, 3},
        {"UNK_000_000_00000", "UNK", 0, 0, 0, 0, 0, 0, 4},
        {"", "", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const FirmwareVersion v(c.text);
        EXPECT_STREQ(v.prefix, c.prefix);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.build, c.build);
        EXPECT_EQ(v.blVersion, c.blVersion);
        EXPECT_EQ(v.blBuild, c.blBuild);
        // The constructor exposes no token count, so a second, default-built object is parsed to
        // check what Parse returns.
        FirmwareVersion again;
        EXPECT_EQ(again.Parse(c.text), c.tokens);
    }
    // A null name leaves the prefix empty and the numbers zero.
    const FirmwareVersion none(nullptr);
    EXPECT_STREQ(none.prefix, "");
    EXPECT_EQ(none.major, 0);
}

TEST(FSRepository, ParseIniFileName)
{
    SFirmware fw;
    // Returns 1 only when a prefix and three numbers are found; a longer first token is cut to
    // three characters and a trailing ".hex" leaves the build number intact.
    EXPECT_EQ(FSRepository::ParseIniFileName("RQM_12_03_0045", fw), 1);
    EXPECT_STREQ(fw.prefix, "RQM");
    EXPECT_EQ(fw.major, 0x12);
    EXPECT_EQ(fw.minor, 0x03);
    EXPECT_EQ(fw.build, 0x45);

    EXPECT_EQ(FSRepository::ParseIniFileName("RQRX_24_01_00b3.hex", fw), 1);
    EXPECT_STREQ(fw.prefix, "RQR");
    EXPECT_EQ(fw.build, 0xb3);

    // Two numbers or fewer, an empty name and a null pointer all give 0.
    for (const char* incomplete : {"RQR_24_01", "RQR", "", static_cast<const char*>(nullptr)}) {
        SFirmware other;
        EXPECT_EQ(FSRepository::ParseIniFileName(incomplete, other), 0) << (incomplete ? incomplete : "null");
    }
}

namespace {

// Sets the library-wide upgrade type for one test.
class UpgradeTypeGuard {
public:
    // Loads the atomic's value before storing the new one, so the destructor can restore it and no
    // case's type leaks into later tests.
    explicit UpgradeTypeGuard(UpgradeType type) : old_(FirmwareRepository::g_UpgradeType.load())
    {
        FirmwareRepository::g_UpgradeType = type;
    }
    ~UpgradeTypeGuard() { FirmwareRepository::g_UpgradeType = old_; }

private:
    UpgradeType old_;
};

void SetVersion(int32_t (&field)[3], int32_t major, int32_t minor, int32_t build)
{
    field[0] = major;
    field[1] = minor;
    field[2] = build;
}

}  // namespace

TEST(FSRepository, RunMetadataCheck)
{
    // Compatibility 0 asks nothing; otherwise it must equal the device's type word unless the
    // device has none. A nonzero library version requirement fails here. The minimum is compared
    // by major, then minor, then build, so 12.04.0000 passes a minimum of 12.03.0045 by its minor.
    // Type 1 ignores the maximum; type 2 needs a nonzero one and fails above it, as 12.03.0046 is
    // above 12.03.0045 by build.
    struct Case {
        const char* name;
        UpgradeType upgrade;
        uint32_t compatibility;
        const char* device;
        int32_t sw[3], min[3], max[3];
        int expected;
    };
    const Case cases[] = {
        {"no requirements", 1, 0, "RQR_12_03_0045", {}, {}, {}, 1},
        {"same compatibility", 1, 0x10000, "RQR_12_03_0045", {}, {}, {}, 1},
        {"other compatibility", 1, 0x20000, "RQR_12_03_0045", {}, {}, {}, 0},
        {"device without type word", 1, 0x20000, "XYZ_12_03_0045", {}, {}, {}, 1},
        {"library version required", 1, 0, "RQR_12_03_0045", {0, 0, 1}, {}, {}, 0},
        {"device at minimum", 1, 0, "RQR_12_03_0045", {}, {0x12, 3, 0x45}, {}, 1},
        {"device below minimum build", 1, 0, "RQR_12_03_0044", {}, {0x12, 3, 0x45}, {}, 0},
        {"device below minimum major", 1, 0, "RQR_11_09_9999", {}, {0x12, 3, 0x45}, {}, 0},
        {"device above minimum by minor", 1, 0, "RQR_12_04_0000", {}, {0x12, 3, 0x45}, {}, 1},
        {"type 1 ignores maximum", 1, 0, "RQR_13_00_0000", {}, {}, {0x12, 0, 0}, 1},
        {"type 2 needs a maximum", 2, 0, "RQR_12_03_0045", {}, {}, {}, 0},
        {"type 2 at maximum", 2, 0, "RQR_12_03_0045", {}, {}, {0x12, 3, 0x45}, 1},
        {"type 2 above maximum", 2, 0, "RQR_12_03_0046", {}, {}, {0x12, 3, 0x45}, 0},
        {"type 2 below maximum, above minimum", 2, 0, "RQR_12_03_0000", {}, {0x10, 0, 0}, {0x12, 3, 0x45}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeTypeGuard guard(c.upgrade);
        SFirmware fw;
        fw.compatibility = c.compatibility;
        SetVersion(fw.swVersion, c.sw[0], c.sw[1], c.sw[2]);
        SetVersion(fw.minDeviceVersion, c.min[0], c.min[1], c.min[2]);
        SetVersion(fw.maxDeviceVersion, c.max[0], c.max[1], c.max[2]);
        FirmwareVersion device(c.device);
        EXPECT_EQ(FSRepository::RunMetadataCheck(fw, device, ""), c.expected);
    }
}

TEST(SFirmware, ToString)
{
    SFirmware fw;
    FSRepository::ParseIniFileName("RQR_24_01_00b3", fw);
    fw.size = 1234;
    fw.fileName = "/fw/RQR_24_01_00b3.hex";
    SetVersion(fw.swVersion, 1, -2, 3);
    char text[256];
    fw.ToString(text, sizeof text);
    // The parsed numbers are printed with widths 3, 3 and 5, so "24", "01" and "00b3" become
    // "024", "001" and "000b3"; the software version is printed signed.
    EXPECT_STREQ(text, "Version[RQR_024_001_000b3], Size[1234], File[/fw/RQR_24_01_00b3.hex], SWVersion[1,-2,3]");
    char small[10];
    // A 10-byte buffer holds 9 characters plus the terminator, but the return value is the full
    // text's length.
    const int full = fw.ToString(small, sizeof small);
    EXPECT_EQ(size_t(full), std::strlen(text));
    EXPECT_STREQ(small, "Version[R");
}

// Members are built in declaration order, and the later two read the folder's path, so the folder
// must stay declared first.
class RepositoryFiles : public ::testing::Test {
protected:
    TempFolder folder;
    ScopedEnv tmpdir{"TMPDIR", folder.path().string()};
    FSRepository repository{folder.path().c_str()};

    DJ_STATUS Load(const std::string& path, SFirmware& fw)
    {
        fw.fileName = path;
        return repository.GetFirmware(&fw);
    }

    // Lists files whose names begin with DFUTempFile (rfind at position 0 is a prefix test); with
    // TMPDIR pointing here, these are the repository's temporary files.
    std::vector<std::string> TempFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().filename().string().rfind("DFUTempFile", 0) == 0)
                names.push_back(entry.path().string());
        return names;
    }
};

TEST_F(RepositoryFiles, GetFirmwareReadsWholeFiles)
{
    EXPECT_EQ(repository.RootFolder(), folder.path().string());
    const auto image = Bytes(":020000040000FA\n:00000001FF\n");
    WriteFile(folder / "RQR_24_01_00b3.hex", image);
    SFirmware fw;
    ASSERT_EQ(Load(folder / "RQR_24_01_00b3.hex", fw), DJ_SUCCESS);
    ASSERT_EQ(fw.size, image.size());
    EXPECT_EQ(std::vector<uint8_t>(fw.data.get(), fw.data.get() + fw.size), image);

    // An empty file, a missing file and a folder are no images: 11, and the
    // record holds no data.
    WriteFile(folder / "empty.hex", {});
    // Each record starts with a 4-byte buffer so the test can see that a failed read frees it and
    // zeroes the size.
    for (const std::string& path : {folder / "empty.hex", folder / "missing.hex", folder.path().string()}) {
        SCOPED_TRACE(path);
        SFirmware other;
        other.data.reset(new uint8_t[4]);
        other.size = 4;
        EXPECT_EQ(Load(path, other), DJ_RESOURCE_ERROR);
        EXPECT_FALSE(other.data);
        EXPECT_EQ(other.size, 0u);
    }
    EXPECT_EQ(repository.ReadFirmwareData(nullptr), 0);

    // The repository offers nothing by itself.
    EXPECT_FALSE(repository.IsFirmwareUpgradeAvailable(FirmwareVersion("RQR_01_00_0000"), &fw, 1));
    std::vector<SFirmware> packages;
    repository.GetAllPackages(FirmwareVersion("RQR_01_00_0000"), packages);
    EXPECT_TRUE(packages.empty());
    EXPECT_EQ(repository.ReadIniContent(fw, "x.ini"), 0);
}

// Firmware and package files are checked before anything is read: a FIFO
// (which would block for ever), a device node or a file above the size cap
// is refused, by both readers.
TEST_F(RepositoryFiles, OnlyRegularFilesWithinTheSizeCapAreRead)
{
    // Restores the default cap even when an ASSERT ends the test early, since the cap is static.
    struct CapGuard {
        ~CapGuard() { FSRepository::SetMaxFirmwareFileSize(FSRepository::kDefaultMaxFirmwareFileSize); }
    } restoreCap;
    // The default cap is 16 << 20 = 16777216 bytes.
    EXPECT_EQ(FSRepository::MaxFirmwareFileSize(), size_t(16) << 20);
    ASSERT_EQ(::mkfifo((folder / "fifo.hex").c_str(), 0600), 0);
    WriteFile(folder / "big.hex", std::vector<uint8_t>(4097, 'x'));
    WriteFile(folder / "fits.hex", std::vector<uint8_t>(4096, 'x'));
    // At a cap of 4096, 4097 bytes are refused and exactly 4096 are read, so the cap is inclusive.
    FSRepository::SetMaxFirmwareFileSize(4096);
    struct Case {
        std::string path;
        bool read;
    };
    const Case cases[] = {
        {folder / "fifo.hex", false},
        {"/dev/zero", false},
        {folder / "big.hex", false},
        {folder / "fits.hex", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SFirmware fw;
        EXPECT_EQ(Load(c.path, fw), c.read ? DJ_SUCCESS : DJ_RESOURCE_ERROR);
        EXPECT_EQ(fw.size, c.read ? 4096u : 0u);
        char out[1024];
        // Only for the readable file does DecipherFile give 1 and write a new temporary path into
        // out; that file is removed afterwards.
        EXPECT_EQ(FSRepository::DecipherFile(c.path.c_str(), out, sizeof out), c.read ? 1 : 0);
        if (c.read)
            std::filesystem::remove(out);
    }
}

TEST_F(RepositoryFiles, TemporaryFilesArePrivateAndUnique)
{
    char first[512], second[512];
    int fd1 = -1, fd2 = -1;
    ASSERT_EQ(FSRepository::GetTemporaryFile(first, sizeof first, fd1), 1);
    ASSERT_EQ(FSRepository::GetTemporaryFile(second, sizeof second, fd2), 1);
    EXPECT_STRNE(first, second);
    EXPECT_EQ(std::string(first).rfind(folder / "DFUTempFile", 0), 0u) << first;
    struct stat info;
    ASSERT_EQ(::stat(first, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The file is created with owner read and write permission only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::close(fd1);
    ::close(fd2);

    char tiny[8];
    int fd = -1;
    // An 8-byte buffer cannot hold the path, so the call gives 0 and leaves fd at -1.
    EXPECT_EQ(FSRepository::GetTemporaryFile(tiny, sizeof tiny, fd), 0);
    EXPECT_EQ(fd, -1);
}

TEST_F(RepositoryFiles, TemporaryFolderDefaultsToTmp)
{
    // With TMPDIR unset the file lands in /tmp, outside the fixture's folder, so the test closes
    // and unlinks it itself.
    ScopedEnv unset("TMPDIR", std::nullopt);
    char path[512];
    int fd = -1;
    ASSERT_EQ(FSRepository::GetTemporaryFile(path, sizeof path, fd), 1);
    EXPECT_EQ(std::string(path).rfind("/tmp/DFUTempFile", 0), 0u) << path;
    ::close(fd);
    ::unlink(path);
}

TEST_F(RepositoryFiles, DecipherFile)
{
    const auto content = Bytes("the receiver image, in plain text");
    uint32_t size = 0;
    // The array unique_ptr frees EncryptContent's buffer with delete[]; size receives its length.
    std::unique_ptr<uint8_t[]> package(
        CPackagingUtils::EncryptContent(content.data(), uint32_t(content.size()), &size));
    WriteFile(folder / "package.bin", std::vector<uint8_t>(package.get(), package.get() + size));
    WriteFile(folder / "plain.hex", content);

    char out[512];
    ASSERT_EQ(FSRepository::DecipherFile((folder / "package.bin").c_str(), out, sizeof out), 1);
    EXPECT_EQ(ReadFile(out), content);
    char again[512];
    // A plain file is accepted too and copied through unchanged, into a second, distinct temporary
    // file.
    ASSERT_EQ(FSRepository::DecipherFile((folder / "plain.hex").c_str(), again, sizeof again), 1);
    EXPECT_STRNE(out, again);
    EXPECT_EQ(ReadFile(again), content);
    EXPECT_EQ(TempFiles().size(), 2u);

    // Failures leave no temporary file behind.
    auto broken = std::vector<uint8_t>(package.get(), package.get() + size);
    ASSERT_FALSE(broken.empty());
    // Flipping one bit of the last byte makes the package fail to decipher.
    broken.back() ^= 1;
    WriteFile(folder / "broken.bin", broken);
    WriteFile(folder / "empty.bin", {});
    for (const std::string& path :
         {folder / "broken.bin", folder / "empty.bin", folder / "missing.bin", std::string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FSRepository::DecipherFile(path.c_str(), out, sizeof out), 0);
    }
    // A 4-byte output buffer cannot hold the temporary path, so even a readable file fails.
    EXPECT_EQ(FSRepository::DecipherFile((folder / "plain.hex").c_str(), out, 4), 0);
    EXPECT_EQ(FSRepository::DecipherFile(nullptr, out, sizeof out), 0);
    EXPECT_EQ(TempFiles().size(), 2u);
}
