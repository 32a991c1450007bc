/*
 * Reads firmware, package and signature files from disk under a size cap shared by the whole
 * process, and checks firmware metadata against the device version and the upgrade type.
 * ReadWholeFile is the single bounded reader: ReadFirmwareFile fills a record's bytes through it,
 * and DecipherFile uses it before decrypting into a fresh temporary file. The cap lives in an
 * atomic and the upgrade type in the static atomic g_UpgradeType, so both settings are read at the
 * moment of each call.
 */
#include "FirmwareRepository.h"

#include "FileIo.h"
#include "PackagingUtils.h"
#include "platform/io/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Starts at 1; RunMetadataCheck treats only the value 2 differently, adding a maximum-version
// rule.
std::atomic<UpgradeType> FirmwareRepository::g_UpgradeType{1};

namespace {

// The library's own version as it reports it: DJ_GetDIDIDVersion leaves the
// caller's zeros, so every requirement above 0.0.0 is unmet.
void LibraryVersion(int32_t version[3]) { version[0] = version[1] = version[2] = 0; }

// An all-zero version counts as "not given", so that requirement is skipped.
bool IsSet(const int32_t version[3]) { return version[0] != 0 || version[1] != 0 || version[2] != 0; }

// <0, 0, >0 as a is below, equal to or above b (major, then minor, then build).
int Compare(const int32_t a[3], const int32_t b[3])
{
    // For example, 1.4.0 compared with 1.3.9 is decided at the minor part (4 > 3) and gives 1,
    // without looking at the build.
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Reads a whole regular firmware or package file of 1 byte up to the size
// cap (a FIFO or device node is refused, not waited on).
DJ_FILESTATE ReadWholeFile(const char* path, std::unique_ptr<uint8_t[]>& data, uint32_t& size)
{
    // The cap is also limited to the uint32_t range, so the size cast below cannot wrap.
    const size_t cap = std::min<size_t>(FSRepository::MaxFirmwareFileSize(), std::numeric_limits<uint32_t>::max());
    std::string text;
    const platform::io::ReadStatus read = platform::io::ReadRegularFile(path, cap, text);
    if (read == platform::io::ReadStatus::Missing)
        return DJ_FILE_MISSING;
    // A size over the cap, a non-regular file and an empty file all end here as unreadable, not
    // missing.
    if (read != platform::io::ReadStatus::Ok || text.empty())
        return DJ_FILE_UNREADABLE;
    // With nothrow, a failed allocation becomes an unreadable result instead of an exception.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[text.size()]);
    if (!buffer)
        return DJ_FILE_UNREADABLE;
    std::memcpy(buffer.get(), text.data(), text.size());
    // The outputs are written only on success, so on failure the caller's data and size are left
    // as they were.
    data = std::move(buffer);
    size = uint32_t(text.size());
    return DJ_FILE_READ;
}

std::atomic<size_t> g_maxFirmwareFileSize{FSRepository::kDefaultMaxFirmwareFileSize};

}  // namespace

// A null root becomes an empty path instead of being stored.
FSRepository::FSRepository(const char* rootFolder) : root_(rootFolder ? rootFolder : "") {}

size_t FSRepository::MaxFirmwareFileSize() { return g_maxFirmwareFileSize.load(); }

void FSRepository::SetMaxFirmwareFileSize(size_t bytes) { g_maxFirmwareFileSize = bytes; }

bool FSRepository::IsFirmwareUpgradeAvailable(FirmwareVersion, SFirmware*, UpgradeType) { return false; }

DJ_STATUS FSRepository::GetFirmware(SFirmware* firmware)
{
    return ReadFirmwareData(firmware) ? DJ_SUCCESS : DJ_RESOURCE_ERROR;
}

void FSRepository::GetAllPackages(FirmwareVersion, std::vector<SFirmware>&) {}

int FSRepository::ReadIniContent(SFirmware&, const char*) { return 0; }

int FSRepository::ReadFirmwareData(SFirmware* firmware)
{
    return firmware != nullptr && ReadFirmwareFile(*firmware) == DJ_FILE_READ ? 1 : 0;
}

DJ_FILESTATE FSRepository::ReadFirmwareFile(SFirmware& firmware)
{
    // Resetting first means any failure leaves the record with no data and size 0, because
    // ReadWholeFile only writes both on success.
    firmware.data.reset();
    firmware.size = 0;
    // An empty file, or one read only in part, is no firmware image.
    std::unique_ptr<uint8_t[]> data;
    const DJ_FILESTATE state = ReadWholeFile(firmware.fileName.c_str(), data, firmware.size);
    firmware.data = std::move(data);
    return state;
}

int FSRepository::ParseIniFileName(const char* name, SFirmware& firmware)
{
    FirmwareVersion version;
    // Fewer than 4 parsed parts (prefix, major, minor, build) rejects the name and leaves the
    // record untouched.
    if (version.Parse(name) < 4)
        return 0;
    std::memcpy(firmware.prefix, version.prefix, sizeof firmware.prefix);
    firmware.major = version.major;
    firmware.minor = version.minor;
    firmware.build = version.build;
    return 1;
}

int FSRepository::RunMetadataCheck(SFirmware& firmware, FirmwareVersion& deviceVersion, const char*)
{
    // A zero compatibility on either side means "any", so the types are compared only when both
    // are given.
    if (firmware.compatibility != 0 && deviceVersion.type != 0 && firmware.compatibility != deviceVersion.type)
        return 0;

    if (IsSet(firmware.swVersion)) {
        int32_t library[3];
        LibraryVersion(library);
        if (Compare(library, firmware.swVersion) < 0)
            return 0;
    }

    const int32_t device[3] = {deviceVersion.major, deviceVersion.minor, deviceVersion.build};
    // For example, device 2.0.5 against a minimum of 2.1.0 compares -1 and is refused.
    if (IsSet(firmware.minDeviceVersion) && Compare(device, firmware.minDeviceVersion) < 0)
        return 0;

    // For any upgrade type other than 2 the checks end here; type 2 also demands a maximum
    // version, and if none is given the firmware is refused.
    if (g_UpgradeType.load() != 2)
        return 1;
    if (!IsSet(firmware.maxDeviceVersion))
        return 0;
    // For example, device 1.2.3 against a maximum of 1.2.5 gives -1, so the firmware is accepted;
    // the maximum itself is also accepted.
    return Compare(device, firmware.maxDeviceVersion) <= 0 ? 1 : 0;
}

int FSRepository::GetTemporaryFile(char* outPath, size_t capacity, int& fd)
{
    fd = -1;
    if (outPath == nullptr || capacity == 0)
        return 0;
    // An empty TMPDIR is treated as unset.
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0')
        folder = "/tmp";
    std::string name = std::string(folder) + "/DFUTempFileXXXXXX";
    // The size must stay below capacity so that the terminating NUL written below still fits.
    if (name.size() >= capacity)
        return 0;
    // mkstemp: a unique name, created exclusively (never through a link), mode 0600.
    const int created = mkostemp(name.data(), O_CLOEXEC);
    if (created < 0)
        return 0;
    // The path is copied out only after the file exists, so on failure outPath stays untouched and
    // fd stays -1.
    std::memcpy(outPath, name.c_str(), name.size() + 1);
    fd = created;
    return 1;
}

int FSRepository::DecipherFile(const char* path, char* outPath, size_t capacity)
{
    if (path == nullptr || *path == '\0' || outPath == nullptr)
        return 0;
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    if (ReadWholeFile(path, data, size) != DJ_FILE_READ)
        return 0;
    uint32_t plainSize = 0;
    // Both the encrypted and the plaintext buffers belong to unique_ptrs, so they are freed on
    // every return path.
    std::unique_ptr<uint8_t[]> plain(CPackagingUtils::DecryptContent(data.get(), size, &plainSize));
    if (!plain)
        return 0;

    char temporary[1024];
    int fd = -1;
    if (!GetTemporaryFile(temporary, sizeof temporary, fd))
        return 0;
    const bool written = WriteAll(fd, plain.get(), plainSize);
    // The close result is checked because a failed close can mean the write never reached the
    // file.
    const bool closed = ::close(fd) == 0;
    // On any failure, including a path too long for the caller's buffer, the temporary file is
    // removed so no partial plaintext remains on disk.
    if (!written || !closed || std::strlen(temporary) >= capacity) {
        ::unlink(temporary);
        return 0;
    }
    std::memcpy(outPath, temporary, std::strlen(temporary) + 1);
    return 1;
}

uint64_t FSRepository::RoundUp(uint64_t value, uint64_t multiple) { return CPackagingUtils::RoundUp(value, multiple); }
