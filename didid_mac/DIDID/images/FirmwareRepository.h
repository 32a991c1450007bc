// Where the update worker gets firmware images from.
#pragma once

#include "DJTypes.h"
#include "FirmwareVersion.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 1 or 2, chosen by the client (2: a package must name the highest device
// version it applies to).
typedef uint32_t UpgradeType;

class FirmwareRepository {
public:
    virtual ~FirmwareRepository() = default;
    virtual bool IsFirmwareUpgradeAvailable(FirmwareVersion version, SFirmware* firmware, UpgradeType type) = 0;
    virtual DJ_STATUS GetFirmware(SFirmware* firmware) = 0;

    // Library-wide upgrade type.
    static std::atomic<UpgradeType> g_UpgradeType;
};

// The file-system repository, rooted at the update folder.
class FSRepository : public FirmwareRepository {
public:
    explicit FSRepository(const char* rootFolder);

    const std::string& RootFolder() const { return root_; }

    // This repository offers no upgrade by itself.
    bool IsFirmwareUpgradeAvailable(FirmwareVersion version, SFirmware* firmware, UpgradeType type) override;
    // Reads the file named by firmware->fileName: 0, or 11 when it cannot be read whole.
    DJ_STATUS GetFirmware(SFirmware* firmware) override;

    void GetAllPackages(FirmwareVersion version, std::vector<SFirmware>& packages);
    int ReadIniContent(SFirmware& firmware, const char* path);
    // 1 when the whole, non-empty regular file, no larger than the size cap,
    // was read into the record, else 0.
    int ReadFirmwareData(SFirmware* firmware);
    // The library's one reader of firmware, signature and package files:
    // the file named by firmware.fileName, whole, into the record (read,
    // missing, or unreadable: empty, larger than the size cap, not a regular
    // file or failing).
    static DJ_FILESTATE ReadFirmwareFile(SFirmware& firmware);

    // "prefix_major_minor_build" (hexadecimal numbers) into the record; 0 when a token is missing.
    static int ParseIniFileName(const char* name, SFirmware& firmware);
    // 1 when the package applies to a device of the given version.
    static int RunMetadataCheck(SFirmware& firmware, FirmwareVersion& deviceVersion, const char* text);

    // Creates a private temporary file "DFUTempFile<unique>" in TMPDIR (else
    // /tmp): 1 with its path and an open descriptor (the caller closes it), else 0.
    static int GetTemporaryFile(char* outPath, size_t capacity, int& fd);
    // Deciphers a package file (a plain file is copied unchanged) into a new
    // temporary file whose path goes to outPath; 1 on success.
    static int DecipherFile(const char* path, char* outPath, size_t capacity);

    static uint64_t RoundUp(uint64_t value, uint64_t multiple);

    // Firmware and package files larger than this are refused (a setting,
    // 16 MiB by default).
    static constexpr size_t kDefaultMaxFirmwareFileSize = size_t(16) << 20;
    static size_t MaxFirmwareFileSize();
    static void SetMaxFirmwareFileSize(size_t bytes);

private:
    std::string root_;
};
