// Firmware file names and version texts: the receiver library's firmware
// names ("prefix_major_minor_build[_blversion_blbuild]") and the file-name
// parse of the repository, its metadata check, the record's text, the
// bootloader's version text, and the application's version texts of the
// mouse ("major.minor.build") and the receiver (its FW field), and the
// folder of the images (escaped for the file search). Names made from
// numbers parse back to them.
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CHidDevice.h"
#include "FirmwareRepository.h"
#include "FirmwareVersion.h"
#include "FuzzSupport.h"
#include "Q620DFUDlg.h"
#include "ReceiverDFU.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 6);
    if (mode == 6) {
        // Texts made from numbers parse back to the same numbers.
        const auto major = in.ConsumeIntegral<std::uint8_t>(), minor = in.ConsumeIntegral<std::uint8_t>();
        const auto build = in.ConsumeIntegral<std::uint16_t>();
        std::string prefix = in.ConsumeRandomLengthString(3);
        for (char& c : prefix)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = 'R';
        if (prefix.empty())
            prefix = "RQR";
        char name[64];
        std::snprintf(name, sizeof name, "%s_%x_%x_%x", prefix.c_str(), major, minor, build);
        const FirmwareVersion version(name);
        if (prefix != version.prefix || version.major != major || version.minor != minor || version.build != build)
            std::abort();
        int a = 0, b = 0, c = 0;
        std::snprintf(name, sizeof name, "%s_%d_%d_%d", prefix.c_str(), major, minor, build);
        if (!cReceiverDFU::parseFWVersion(name, a, b, c) || a != major || b != minor || c != build)
            std::abort();
        unsigned x = 0, y = 0, z = 0;
        std::snprintf(name, sizeof name, "%u.%u.%u", unsigned(major), unsigned(minor), unsigned(build % 1000));
        if (!CQ620DFUDlg::ParseMouseVersion(name, x, y, z) || x != major || y != minor || z != build % 1000)
            std::abort();
        return 0;
    }
    const std::string text = in.ConsumeRemainingBytesAsString();
    const char* name = text.c_str();  // up to the first NUL, as a C string reads it
    switch (mode) {
        case 0: {
            FirmwareVersion version(name);
            if (version.prefix[sizeof version.prefix - 1] != '\0')
                std::abort();  // the prefix is always a terminated string
            break;
        }
        case 1: {
            SFirmware firmware;
            FSRepository::ParseIniFileName(name, firmware);
            firmware.fileName = name;
            char out[128];
            const int length = firmware.ToString(out, sizeof out);
            if (length < 0 || std::strlen(out) >= sizeof out)
                std::abort();
            FirmwareVersion device(name);
            FSRepository::RunMetadataCheck(firmware, device, name);
            break;
        }
        case 2: {
            std::uint16_t version = 0, build = 0;
            CHidDevice::ParseBootloaderText(name, version, build);
            break;
        }
        case 3: {
            unsigned major = 0, minor = 0, build = 0;
            CQ620DFUDlg::ParseMouseVersion(text, major, minor, build);
            break;
        }
        case 4: {
            int a = 0, b = 0, c = 0;
            cReceiverDFU::parseFWVersion(name, a, b, c);
            break;
        }
        case 5: {
            // Every character the file search treats specially is escaped.
            const std::string escaped = EscapeGlob(text);
            std::string back;
            for (std::size_t i = 0; i < escaped.size(); ++i) {
                if (escaped[i] == '\\' && i + 1 < escaped.size())
                    ++i;
                else if (escaped[i] != '\0' && std::strchr("*?[]\\", escaped[i]))
                    std::abort();
                back += escaped[i];
            }
            if (back != text)
                std::abort();
            break;
        }
    }
    return 0;
}
