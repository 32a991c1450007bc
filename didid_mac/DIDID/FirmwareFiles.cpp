/*
 * Brings an update's firmware file and optional signature file into their records, then has the
 * engine parse and check them and refuses simulated-device images unless the check allows them.
 * ReadFirmwareFiles runs first and CheckFirmwareImage second, and LoadFirmwareFiles chains the
 * two. Both write file states into the shared DJ_FILECHECK and answer DJ_RESOURCE_ERROR (11) when
 * they refuse. A nonzero status from the engine's own check is passed back unchanged.
 */
#include "FirmwareFiles.h"

#include "CDFUPureHid.h"
#include "FirmwareRepository.h"

#include <algorithm>
#include <cstring>

namespace {

// The first bytes of an image made for the simulated devices.
constexpr uint8_t kTestImageMarker[4] = {'Q', 'T', 'S', 'T'};

bool IsTestImage(const DFUProtocol& engine)
{
    // Only a CDFUPureHid engine exposes its parsed lines, so any other engine is never taken for a
    // test image.
    const auto* hid = dynamic_cast<const CDFUPureHid*>(&engine);
    if (hid == nullptr)
        return false;
    const DataLines& lines = hid->ImageLines();
    // The last line at address 0 is the one written.
    const auto start =
        std::find_if(lines.rbegin(), lines.rend(), [](const DataLine& line) { return line.address == 0; });
    // The line must hold at least the 4 marker bytes; a line at address 0 with count 3 is not a
    // test image, even when its bytes match.
    return start != lines.rend() && start->count >= sizeof kTestImageMarker &&
           std::memcmp(start->data, kTestImageMarker, sizeof kTestImageMarker) == 0;
}

}  // namespace

bool SetFileName(SFirmware& file, const char* path)
{
    const size_t length = std::strlen(path);
    // length + 1 bytes are copied, NUL included, so the longest path that fits has sizeof fileName
    // - 1 characters.
    if (length >= sizeof file.fileName)
        return false;
    std::memcpy(file.fileName, path, length + 1);
    return true;
}

DJ_STATUS ReadFirmwareFiles(SFirmware& firmware, SFirmware* signature, DJ_FILECHECK& check)
{
    check.firmware = FSRepository::ReadFirmwareFile(firmware);
    // Without a signature, its state stays DJ_FILE_NOT_READ and only the firmware's state decides
    // the result.
    check.signature = signature ? FSRepository::ReadFirmwareFile(*signature) : DJ_FILE_NOT_READ;
    if (check.firmware != DJ_FILE_READ || (signature && check.signature != DJ_FILE_READ)) {
        EngineLog("Firmware file could not be read");
        return DJ_RESOURCE_ERROR;
    }
    return DJ_SUCCESS;
}

DJ_STATUS CheckFirmwareImage(DFUProtocol& engine, const SFirmware& firmware, const SFirmware* signature,
                             DJ_FILECHECK& check)
{
    // A nonzero engine status returns at once, before the test-image check.
    if (const DJ_STATUS result = engine.CheckFirmwareFiles(&firmware, signature))
        return result;
    if (!check.acceptTestImage && IsTestImage(engine)) {
        EngineLog("Firmware file refused: an image made for the simulated devices");
        check.firmware = DJ_FILE_TEST_IMAGE;
        return DJ_RESOURCE_ERROR;
    }
    return DJ_SUCCESS;
}

DJ_STATUS LoadFirmwareFiles(DFUProtocol& engine, SFirmware& firmware, SFirmware* signature, DJ_FILECHECK& check)
{
    // A read failure returns before the engine parses anything.
    if (const DJ_STATUS result = ReadFirmwareFiles(firmware, signature, check))
        return result;
    return CheckFirmwareImage(engine, firmware, signature, check);
}
