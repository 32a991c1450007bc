/*
 * Splits firmware names at underscores into a prefix and hexadecimal numbers, maps the prefix to a
 * type word, and formats a firmware file record as text. Parse fills the fields in token order and
 * leaves the later ones as they were when the name runs out.
 */
#include "FirmwareVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

FirmwareVersion::FirmwareVersion(const char* text) { Parse(text); }

int FirmwareVersion::Parse(const char* text)
{
    const std::string name(text ? text : "");
    size_t position = 0;
    int tokens = 0;
    while (tokens < 6) {
        // Runs of '_' are skipped, so "RQR__12_3" yields the tokens RQR, 12 and 3; once only
        // underscores remain, parsing stops.
        const size_t start = name.find_first_not_of('_', position);
        if (start == std::string::npos)
            break;
        size_t end = name.find('_', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string token = name.substr(start, end - start);
        position = end;
        // Every token is read as hexadecimal, the prefix too, though its value is unused: "12"
        // gives 18, and the casts below keep only the low bits, so 0x1FF as major becomes 0xFF.
        const unsigned long value = std::strtoul(token.c_str(), nullptr, 16);
        switch (tokens++) {
            case 0:
                SetPrefix(token.c_str());
                break;
            case 1:
                major = uint8_t(value);
                break;
            case 2:
                minor = uint8_t(value);
                break;
            case 3:
                build = uint16_t(value);
                break;
            case 4:
                blVersion = uint16_t(value);
                break;
            case 5:
                blBuild = uint16_t(value);
                break;
        }
    }
    return tokens;
}

void FirmwareVersion::SetPrefix(const char* text)
{
    std::memset(prefix, 0, sizeof prefix);
    // strncpy copies at most 3 characters, and the memset before it keeps prefix[3] NUL, so the
    // prefix stays terminated even for a longer token.
    std::strncpy(prefix, text, 3);
    type = TypeOfPrefix(prefix);
}

uint32_t FirmwareVersion::TypeOfPrefix(const char* prefix)
{
    if (std::strcmp(prefix, "RQR") == 0)
        return 0x10000;
    if (std::strcmp(prefix, "RQM") == 0)
        return 0x20000;
    if (std::strcmp(prefix, "RQK") == 0)
        return 0x30000;
    return 0;
}

int SFirmware::ToString(char* out, size_t capacity) const
{
    char version[64];
    std::snprintf(version, sizeof version, "%s_%03x_%03x_%05x", prefix, major, minor, build);
    char software[48];
    std::snprintf(software, sizeof software, "%d,%d,%d", swVersion[0], swVersion[1], swVersion[2]);
    return std::snprintf(out, capacity, "Version[%s], Size[%d], File[%s], SWVersion[%s]", version, int(size),
                         fileName.c_str(), software);
}
