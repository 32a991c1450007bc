// The files of a receiver update as one value, a ReceiverImage: the firmware
// file and the signature file read once with the library's bounded reader
// (FSRepository, one size setting) and parsed once by the line rules of the
// engine family that writes them. The file check of a client
// (DJ_CheckFirmwareFiles) makes one and lets it go; an update makes one and
// hands it to its engine, which writes what was parsed.
#pragma once

#include "DJTypes.h"
#include "FirmwareVersion.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One line of an image as the bootloader takes it.
struct DataLine {
    static constexpr size_t kCapacity = 28;
    uint8_t count = 0;
    uint16_t address = 0;  // bootloader address
    uint8_t data[kCapacity] = {};
};
using DataLines = std::vector<DataLine>;

// How an engine family makes an image file into what it writes.
struct ImageRules {
    enum class Form : uint8_t {
        Bytes,      // the file's bytes as they are (the wireless engine)
        HexLines,   // Intel HEX lines; the line at address 0 is held back and written last (the HID bootloader)
        HexBlocks,  // Intel HEX lines in blocks of consecutive lines, each sent whole (the block-mode bootloaders)
    };
    // The widest window a bootloader can tell: a file is checked against it
    // before the bootloader's own is known.
    static constexpr uint32_t kWidestEnd = 0xFFFF;

    Form form = Form::Bytes;
    uint8_t lineCapacity = 0;  // the longest line a record is cut into
    uint8_t sentSize = 0;      // every line is sent as this many bytes (0: as many as it holds)
    uint8_t blockLines = 0;    // HexBlocks: the lines of one block

    bool operator==(const ImageRules&) const = default;

    bool HasLines() const { return form != Form::Bytes; }
    // How many bytes the download sends for the line.
    size_t SentSize(const DataLine& line) const { return sentSize != 0 ? sentSize : line.count; }
    // The lines of an Intel HEX text within [first, last] (addresses of all
    // of a line's bytes), records cut at the line capacity: 0, or 11 when the
    // text is not a sound Intel HEX image or no line is left (the reason in
    // the engine log).
    DJ_STATUS ReadLines(const uint8_t* text, size_t size, uint32_t first, uint32_t last, DataLines& lines) const;
    // Whether the engine can write the lines in their order: 0, or 11 with
    // the reason in the engine log.
    DJ_STATUS CheckLayout(const DataLines& lines) const;
    // Whether every line, at the size it is sent, lies inside [first, last]:
    // 0, or 11 with the reason in the engine log.
    DJ_STATUS CheckWindow(const DataLines& lines, uint32_t first, uint32_t last) const;
    // The image's lines inside the bootloader's window [first, last], in a
    // layout the engine writes: 0, or 11 with the reason in the engine log.
    DJ_STATUS LinesInWindow(const DataLines& image, uint32_t first, uint32_t last, DataLines& lines) const;
};

// The signature (binary) as lines of 16 bytes at 0, 16, ... 256: 0, or 11
// when there is none (the reason in the engine log).
DJ_STATUS ReadSignatureLines(const uint8_t* bytes, size_t size, DataLines& lines);

// One image of a receiver update.
struct ReceiverImage {
    ImageRules rules;                    // what it was parsed by
    SFirmware firmware;                  // the firmware file: its path, its bytes, what the repository told of it
    std::optional<SFirmware> signature;  // the signature file, when there is one
    DataLines lines;                     // the image's lines in the widest window (none for Bytes)
    DataLines signatureLines;            // likewise the signature's
    bool testImage = false;              // an image made for the simulated devices (the test marker at address 0)

    const std::string& Path() const { return firmware.fileName; }
};

// The path into a record's file name; false when it is longer than the
// library takes (kMaxPathLength).
bool SetFileName(SFirmware& file, const char* path);

// The one maker of images: reads the files that the records name (the
// signature's when given), each once and whole, then parses them by the
// rules (ParseReceiverImage). What else the records hold goes with the image.
// 0; or 11 when a file cannot be read whole ("Firmware file could not be
// read" in the engine log) or the rules refuse it (the reason in the engine
// log, the file's state DJ_FILE_REFUSED). The states of the files go to
// `check`.
DJ_STATUS MakeReceiverImage(const SFirmware& firmware, const SFirmware* signature, const ImageRules& rules,
                            DJ_FILECHECK& check, ReceiverImage& image);

// Which file of an image a parse refused.
enum class RefusedFile : uint8_t { None, Firmware, Signature };

// The parse of an image whose bytes are in hand: the lines of the image and
// of its signature in the widest window, checked in the layout of the rules,
// and the test marker. A signature is refused only when it holds no whole
// line; every line it holds is written. 0, or 11 with the reason in the
// engine log and the file refused in `refused` (no lines kept then).
DJ_STATUS ParseReceiverImage(ReceiverImage& image, const ImageRules& rules, RefusedFile* refused = nullptr);

// A client's file check: makes the image and lets it go; refuses an image
// made for the simulated devices unless check.acceptTestImage (11, the
// firmware file's state DJ_FILE_TEST_IMAGE, the reason in the engine log).
DJ_STATUS CheckReceiverImage(const SFirmware& firmware, const SFirmware* signature, const ImageRules& rules,
                             DJ_FILECHECK& check);
