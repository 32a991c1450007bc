// Firmware file names and version texts: the receiver library's firmware
// names ("prefix_major_minor_build[_blversion_blbuild]") and the file-name
// parse of the repository, its metadata check, the record's text, the
// bootloader's version text, and the application's version texts of the
// mouse ("major.minor.build") and the receiver (its FW field), and the
// folder of the images (escaped for the file search).
#include <cstddef>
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
    const int mode = in.ConsumeIntegralInRange(0, 5);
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
        std::strncpy(firmware.fileName, name, sizeof firmware.fileName - 1);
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
        const std::string escaped = CQ620DFUDlg::EscapeGlob(text);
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
