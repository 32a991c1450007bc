// Firmware names ("prefix_major_minor_build[_blversion_blbuild]", hexadecimal
// numbers) and the firmware file record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct FirmwareVersion {
    char prefix[4] = {};
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t build = 0;
    uint16_t reserved = 0;
    uint16_t blVersion = 0;
    uint16_t blBuild = 0;
    uint32_t type = 0;  // firmware type word, from the prefix

    FirmwareVersion() = default;
    // Parses a name split at "_"; fields of missing tokens stay 0.
    explicit FirmwareVersion(const char* text);

    // Fills the fields from a name split at "_" (empty tokens skipped); stops at
    // the first missing token and answers the number of tokens read (0 to 6).
    int Parse(const char* text);

    // Copies the prefix (at most 3 characters) and sets the type word.
    void SetPrefix(const char* text);
    // 0x10000 for "RQR", 0x20000 for "RQM", 0x30000 for "RQK", else 0.
    static uint32_t TypeOfPrefix(const char* prefix);
};

// One firmware file (or package) and its requirements. A version of all zeros
// sets no requirement. A copy shares the content.
struct SFirmware {
    char prefix[4] = {};
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t build = 0;
    uint32_t compatibility = 0;
    std::shared_ptr<uint8_t[]> data;  // content, owned by the record and its copies
    uint32_t size = 0;
    std::string fileName;              // the file's path
    int32_t swVersion[3] = {};         // required library version: major, minor, build
    int32_t minDeviceVersion[3] = {};  // major, minor, build
    int32_t maxDeviceVersion[3] = {};
    // Overrides of the update engines' settings (0: keep the default).
    uint32_t singlePacketAttempts = 0;
    uint32_t imageCheckTimeMs = 0;
    uint32_t usbEnumerationTimeMs = 0;
    uint32_t pingDelayMs = 0;
    uint32_t ackTimeMs = 0;
    uint32_t totalAcceptableDelayMs = 0;
    uint32_t restarts = 0;

    // "Version[%s], Size[%d], File[%s], SWVersion[%s]", cut to the capacity.
    // Answers the length of the full text.
    int ToString(char* out, size_t capacity) const;
};
