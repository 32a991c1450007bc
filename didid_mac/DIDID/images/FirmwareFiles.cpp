/*
 * Turns a receiver's firmware file and optional signature file into checked data lines.
 * MakeReceiverImage reads both files once through FSRepository, then ParseReceiverImage applies
 * the ImageRules: Intel HEX reading with a window, a layout check for the rules' form, and a check
 * that each line fits the window at its sent size. Signatures are cut into fixed 16-byte lines.
 * Later, LinesInWindow narrows the parsed lines to a bootloader's own window and rechecks them,
 * and CheckReceiverImage is the client-side check that also refuses test images.
 */
#include "FirmwareFiles.h"

#include "DFUWorker.h"
#include "DJLogger.h"
#include "FirmwareRepository.h"
#include "IntelHex.h"

#include <algorithm>
#include <cstring>

namespace {

// The first bytes of an image made for the simulated devices.
constexpr uint8_t kTestImageMarker[4] = {'Q', 'T', 'S', 'T'};

// Signature lines are 16 bytes each, and the last allowed start is 256, so at most 17 lines are
// kept.
constexpr uint32_t kSignatureLine = 16;
constexpr uint32_t kLastSignatureAddress = 256;

bool HoldsTestMarker(const DataLines& lines)
{
    // The last line at address 0 is the one written.
    const auto start =
        std::find_if(lines.rbegin(), lines.rend(), [](const DataLine& line) { return line.address == 0; });
    // The count test ensures the comparison never reads past the bytes the line holds.
    return start != lines.rend() && start->count >= sizeof kTestImageMarker &&
           std::memcmp(start->data, kTestImageMarker, sizeof kTestImageMarker) == 0;
}

// Drops the lines outside [first, last]: 0, or 11 when none is left.
DJ_STATUS KeepInWindow(DataLines& lines, uint32_t first, uint32_t last)
{
    const auto outside = [&](const DataLine& line) {
        // The sum is done in 32 bits so a line ending at 0xFFFF does not wrap; for example,
        // address 0xFFF0 with 16 bytes ends at 0xFFFF and stays in the window.
        return line.address < first || uint32_t(line.address) + line.count - 1 > last;
    };
    // Dropped lines are counted before erasing so the log can report how many went.
    const size_t dropped = size_t(std::count_if(lines.begin(), lines.end(), outside));
    if (dropped != 0)
        EngineLog("%zu lines outside the window %04x-%04x dropped", dropped, unsigned(first), unsigned(last));
    lines.erase(std::remove_if(lines.begin(), lines.end(), outside), lines.end());
    if (lines.empty()) {
        EngineLog("Firmware file refused: no line inside the window %04x-%04x", unsigned(first), unsigned(last));
        return DJ_RESOURCE_ERROR;
    }
    return DJ_SUCCESS;
}

// The line at address 0 is held back and written last: there is one, and
// another line comes after it.
DJ_STATUS CheckHeldLineLayout(const DataLines& lines)
{
    if (std::none_of(lines.begin(), lines.end(), [](const DataLine& line) { return line.address == 0; })) {
        EngineLog("Firmware file refused: no data at address 0");
        return DJ_RESOURCE_ERROR;
    }
    // The download ends at a last line held back (the line at 0 goes last).
    if (lines.back().address == 0) {
        EngineLog("Firmware file refused: the line at address 0 is the image's last");
        return DJ_RESOURCE_ERROR;
    }
    return DJ_SUCCESS;
}

// Line k of each block at the block's first address + the line size × k; a
// short line only last.
DJ_STATUS CheckBlockLayout(const DataLines& lines, size_t blockLines, size_t lineBytes)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t k = i % blockLines;
        // lines[i - k] is the first line of i's block. For example, with 4 lines per block and 16
        // bytes per line, a block starting at 0x100 expects its third line (k = 2) at 0x120.
        const uint32_t expected = uint32_t(lines[i - k].address) + uint32_t(lineBytes * k);
        if (lines[i].address != expected) {
            EngineLog("Firmware file refused: line %zu at %04x, its block wants %04x", i, unsigned(lines[i].address),
                      unsigned(expected));
            return DJ_RESOURCE_ERROR;
        }
        // A line shorter than the block line size is allowed only as the image's very last line.
        if (lines[i].count < lineBytes && i + 1 != lines.size()) {
            EngineLog("Firmware file refused: short line %zu at %04x", i, unsigned(lines[i].address));
            return DJ_RESOURCE_ERROR;
        }
    }
    return DJ_SUCCESS;
}

}  // namespace

// ---- ImageRules ----

DJ_STATUS ImageRules::ReadLines(const uint8_t* text, size_t size, uint32_t first, uint32_t last, DataLines& lines) const
{
    // The output is cleared first, so a refused text leaves no lines behind.
    lines.clear();
    std::vector<IntelHex::Piece> pieces;
    const IntelHex::Result read = IntelHex::Read(text, size, lineCapacity, pieces);
    if (!read.ok) {
        EngineLog("Firmware file refused: %s (offset %zu)", read.reason.c_str(), read.offset);
        return DJ_RESOURCE_ERROR;
    }
    size_t dropped = 0;
    for (const IntelHex::Piece& piece : pieces) {
        // The end is computed in 64 bits so that an address near the top of the 32-bit range
        // cannot wrap past the window test.
        const uint64_t end = uint64_t(piece.address) + piece.data.size() - 1;
        if (piece.address < first || end > last) {
            // Only the first dropped line is logged individually; when more than one is dropped, a
            // single count follows.
            if (dropped++ == 0)
                EngineLog("Line at %08x outside the window %04x-%04x dropped", unsigned(piece.address), unsigned(first),
                          unsigned(last));
            continue;
        }
        DataLine line;
        line.count = uint8_t(piece.data.size());
        line.address = uint16_t(piece.address);
        std::copy(piece.data.begin(), piece.data.end(), line.data);
        lines.push_back(line);
    }
    if (dropped > 1)
        EngineLog("%zu lines outside the window dropped", dropped);
    if (lines.empty()) {
        EngineLog("Firmware file refused: no line inside the window %04x-%04x", unsigned(first), unsigned(last));
        return DJ_RESOURCE_ERROR;
    }
    return DJ_SUCCESS;
}

DJ_STATUS ImageRules::CheckLayout(const DataLines& lines) const
{
    switch (form) {
        case Form::HexLines:
            return CheckHeldLineLayout(lines);
        case Form::HexBlocks:
            return CheckBlockLayout(lines, blockLines, sentSize);
        // Raw bytes have no line order to check.
        case Form::Bytes:
            break;
    }
    return DJ_SUCCESS;
}

DJ_STATUS ImageRules::CheckWindow(const DataLines& lines, uint32_t first, uint32_t last) const
{
    for (const DataLine& line : lines) {
        // The window is tested at the size sent, not the size held. For example, with sentSize 16
        // a 12-byte line at 0xFFF0 ends at 0xFFFF and passes, but one at 0xFFF4 ends at 0x10003
        // and is refused.
        const uint32_t sentLast = uint32_t(line.address) + uint32_t(SentSize(line)) - 1;
        if (line.address < first || sentLast > last) {
            EngineLog("Firmware file refused: the line at %04x is sent as %04x-%04x, outside the window %04x-%04x",
                      unsigned(line.address), unsigned(line.address), unsigned(sentLast), unsigned(first),
                      unsigned(last));
            return DJ_RESOURCE_ERROR;
        }
    }
    return DJ_SUCCESS;
}

DJ_STATUS ImageRules::LinesInWindow(const DataLines& image, uint32_t first, uint32_t last, DataLines& lines) const
{
    // The parsed image is copied, so the image is unchanged whatever the narrowing drops.
    lines = image;
    // Each step returns nonzero on refusal, and the order matters: the layout and window checks
    // judge only the lines left after trimming.
    if (KeepInWindow(lines, first, last) || CheckLayout(lines) || CheckWindow(lines, first, last))
        return DJ_RESOURCE_ERROR;
    return DJ_SUCCESS;
}

// ---- signature ----

DJ_STATUS ReadSignatureLines(const uint8_t* bytes, size_t size, DataLines& lines)
{
    lines.clear();
    // Only whole 16-byte lines are read, so for example a 20-byte signature yields one line and
    // the last 4 bytes are ignored.
    for (uint32_t i = 0; bytes != nullptr && i < size / kSignatureLine; ++i) {
        const uint32_t address = i * kSignatureLine;
        // Lines stop at address 256; for example, a 300-byte file holds 18 whole lines but only
        // the 17 at 0 through 256 are kept.
        if (address > kLastSignatureAddress)
            break;
        DataLine line;
        line.count = kSignatureLine;
        line.address = uint16_t(address);
        std::memcpy(line.data, bytes + address, kSignatureLine);
        lines.push_back(line);
    }
    if (lines.empty()) {
        EngineLog("Signature file refused: %zu bytes, not one whole %u-byte line", size, unsigned(kSignatureLine));
        return DJ_RESOURCE_ERROR;
    }
    return DJ_SUCCESS;
}

// ---- the image ----

bool SetFileName(SFirmware& file, const char* path)
{
    // The length check comes before the assignment, so a refused path leaves the record's old file
    // name in place.
    if (path == nullptr || std::strlen(path) > kMaxPathLength)
        return false;
    file.fileName = path;
    return true;
}

DJ_STATUS MakeReceiverImage(const SFirmware& firmware, const SFirmware* signature, const ImageRules& rules,
                            DJ_FILECHECK& check, ReceiverImage& image)
{
    // Resetting first ensures nothing from an earlier image survives into this one.
    image = ReceiverImage();
    image.firmware = firmware;
    if (signature)
        image.signature = *signature;
    check.firmware = FSRepository::ReadFirmwareFile(image.firmware);
    // With no signature file, the signature's state records that it was not read, not that it
    // failed.
    check.signature = image.signature ? FSRepository::ReadFirmwareFile(*image.signature) : DJ_FILE_NOT_READ;
    if (check.firmware != DJ_FILE_READ || (image.signature && check.signature != DJ_FILE_READ)) {
        EngineLog("Firmware file could not be read");
        return DJ_RESOURCE_ERROR;
    }
    RefusedFile refused = RefusedFile::None;
    // The parse marks which file it refused, so the matching file state can be changed to
    // DJ_FILE_REFUSED.
    const DJ_STATUS parsed = ParseReceiverImage(image, rules, &refused);
    if (refused == RefusedFile::Firmware)
        check.firmware = DJ_FILE_REFUSED;
    else if (refused == RefusedFile::Signature)
        check.signature = DJ_FILE_REFUSED;
    return parsed;
}

DJ_STATUS ParseReceiverImage(ReceiverImage& image, const ImageRules& rules, RefusedFile* refused)
{
    RefusedFile ignored = RefusedFile::None;
    RefusedFile& refusal = refused ? *refused : ignored;
    refusal = RefusedFile::None;
    image.rules = rules;
    image.lines.clear();
    image.signatureLines.clear();
    image.testImage = false;
    // Under the Bytes rules the files are not parsed at all, and the image holds no lines.
    if (!rules.HasLines())
        return DJ_SUCCESS;
    const SFirmware& firmware = image.firmware;
    // The refusal is set before each stage, so any early return names the file that stage was
    // reading.
    refusal = RefusedFile::Firmware;
    if (!firmware.data || firmware.size == 0) {
        EngineLog("Firmware file refused: empty");
        return DJ_RESOURCE_ERROR;
    }
    // The lines are collected in locals and moved into the image only after both files pass, so a
    // refused image keeps no lines.
    DataLines lines;
    // No bootloader's window takes a line that, at the size it is sent, leaves the widest.
    if (rules.ReadLines(firmware.data.get(), firmware.size, 0, ImageRules::kWidestEnd, lines) ||
        rules.CheckLayout(lines) || rules.CheckWindow(lines, 0, ImageRules::kWidestEnd))
        return DJ_RESOURCE_ERROR;
    refusal = RefusedFile::Signature;
    DataLines signatureLines;
    // With no signature file this step is skipped, and signatureLines stays empty.
    if (image.signature && ReadSignatureLines(image.signature->data.get(), image.signature->size, signatureLines))
        return DJ_RESOURCE_ERROR;
    refusal = RefusedFile::None;
    image.lines = std::move(lines);
    image.signatureLines = std::move(signatureLines);
    // The test marker is looked for only in lines that passed every check.
    image.testImage = HoldsTestMarker(image.lines);
    return DJ_SUCCESS;
}

DJ_STATUS CheckReceiverImage(const SFirmware& firmware, const SFirmware* signature, const ImageRules& rules,
                             DJ_FILECHECK& check)
{
    ReceiverImage image;
    if (const DJ_STATUS result = MakeReceiverImage(firmware, signature, rules, check, image))
        return result;
    // This check runs only after the image has been read and parsed successfully, so a test image
    // is reported as DJ_FILE_TEST_IMAGE rather than refused.
    if (!check.acceptTestImage && image.testImage) {
        EngineLog("Firmware file refused: an image made for the simulated devices");
        check.firmware = DJ_FILE_TEST_IMAGE;
        return DJ_RESOURCE_ERROR;
    }
    return DJ_SUCCESS;
}
