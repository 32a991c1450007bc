#pragma once
// Test images of the mouse's firmware (docs/test-firmware.md): a 16-byte
// header, then the payload.
//
//   bytes 0-3    marker "QTST" (the application sends such an image only in the demo)
//   byte  4      image type: 1 main firmware, 2 radio firmware, 3 receiver firmware
//   bytes 5-6    version the image installs, big-endian, as the firmware
//                information feature reports it (0x0105: 1.5); a receiver
//                image: major and minor of its firmware registers (0x3904)
//   bytes 7-8    build the image installs, big-endian (0x0023)
//   bytes 9-11   payload length in bytes, big-endian
//   bytes 12-15  CRC-32 (the common polynomial 0xEDB88320) of the payload, big-endian
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::firmware {

constexpr char kMarker[4] = {'Q', 'T', 'S', 'T'};
constexpr std::size_t kHeaderSize = 16;

struct TestImageHeader {
    std::uint8_t type = 1;
    std::uint16_t version = 0;
    std::uint16_t build = 0;
    std::uint32_t length = 0;  // of the payload
    std::uint32_t crc = 0;
};

std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

// An image of `payloadSize` bytes of payload made from `seed`.
std::vector<std::uint8_t> makeTestImage(std::uint8_t type, std::uint16_t version, std::uint16_t build,
                                        std::size_t payloadSize, std::uint32_t seed = 1);
// The header at the start of `image` (the first 16 bytes are enough); none
// without the marker.
std::optional<TestImageHeader> parseHeader(const std::vector<std::uint8_t>& image);
// The payload's CRC matches the header and the image holds the whole payload.
bool payloadIntact(const std::vector<std::uint8_t>& image);

// The two images the application looks for, under its names, in `folder`:
// main firmware 1.5.23 (build 0x0023) and radio firmware 1.4 build 0x0019.
struct DemoImage {
    std::string name;
    std::uint8_t type;
    std::uint16_t version;
    std::uint16_t build;
    std::size_t payloadSize;
};
const std::vector<DemoImage>& demoImages();

// The receiver's images (type 3) the application looks for: the Intel HEX
// text of a test image (16-byte data records from address 0) and, for the
// receiver that takes signed firmware, its 256-byte signature file
// (signatureOf).
struct ReceiverDemoImage {
    std::string hexName;
    std::string signatureName;  // empty: unsigned
    std::uint16_t version;      // major << 8 | minor of the firmware it installs
    std::uint16_t build;
    std::size_t payloadSize;
};
const std::vector<ReceiverDemoImage>& receiverDemoImages();
// The Intel HEX text of `bytes` at address 0 (at most 64 KiB), CR LF line ends.
std::string toIntelHex(const std::vector<std::uint8_t>& bytes);
// One Intel HEX record of the type with its checksum and CR LF, and the end record.
std::string intelHexRecord(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t>& data);
inline constexpr const char* kIntelHexEnd = ":00000001FF\r\n";
// The bytes of a receiver image and of its signature file.
std::vector<std::uint8_t> receiverImageBytes(const ReceiverDemoImage& image);
std::vector<std::uint8_t> signatureBytes(const ReceiverDemoImage& image);

// The signature of a test image, as a signed receiver's bootloader checks it
// (kSignatureSize bytes): made from the whole image, header and payload (the
// first 16 + length bytes; all of `image` when it holds no whole test
// image), so that any other image has another.
constexpr std::size_t kSignatureSize = 256;
std::vector<std::uint8_t> signatureOf(const std::vector<std::uint8_t>& image);
// What a receiver's bootloader finds wrong with the test image at the start
// of `flash` at the end of its update, given the signature it received
// (`signature`: none for a bootloader that takes unsigned images): empty
// when nothing is (also when `flash` holds no test image: the bootloader
// checks only what it can), else "check value" (the payload's CRC-32 does
// not match the header, or the payload is not whole) or "signature".
std::string receiverImageFault(const std::vector<std::uint8_t>& flash,
                               const std::optional<std::vector<std::uint8_t>>& signature);

// Writes the mouse's and the receiver's images (under firmware/ names).
bool writeDemoImages(const std::string& folder, std::string* error = nullptr);

}  // namespace sim::firmware
