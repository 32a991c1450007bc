/*
 * Builds, parses and checks the simulator's test firmware images. makeTestImage fills a payload
 * from a xorshift stream and writes the 16-byte header with the payload's CRC-32; parseHeader
 * reads that header back, and payloadIntact checks the CRC against it. Receiver images become
 * Intel HEX text through toIntelHex and get a 256-byte signature from signatureOf, which
 * receiverImageFault compares to decide what a bootloader would reject. writeDemoImages writes
 * each entry of demoImages and receiverDemoImages into one folder; both tables are built once, on
 * first use, and then shared.
 */
#include "sim/firmware/TestFirmware.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ProductIds.h"

namespace sim::firmware {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    // The 256-entry lookup table is built once, on the first call, by running each byte value
    // through eight shift-and-xor steps of the reflected polynomial; later calls reuse it.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // The start value and the final xor are all ones; with size 0 the loop does nothing and the
    // result is 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> makeTestImage(std::uint8_t type, std::uint16_t version, std::uint16_t build,
                                        std::size_t payloadSize, std::uint32_t seed)
{
    std::vector<std::uint8_t> image(kHeaderSize + payloadSize);
    // A zero state would keep the xorshift generator at zero forever, so seed 0 is treated as 1.
    // Each payload byte is the top byte of the state after one step, so the same seed always gives
    // the same payload.
    std::uint32_t x = seed ? seed : 1;
    for (std::size_t i = 0; i < payloadSize; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[kHeaderSize + i] = static_cast<std::uint8_t>(x >> 24);
    }
    // The CRC covers only the payload, which is complete at this point; the header fields written
    // after it don't affect it.
    const std::uint32_t crc = crc32(image.data() + kHeaderSize, payloadSize);
    std::memcpy(image.data(), kMarker, 4);
    image[4] = type;
    image[5] = static_cast<std::uint8_t>(version >> 8);
    image[6] = static_cast<std::uint8_t>(version);
    image[7] = static_cast<std::uint8_t>(build >> 8);
    image[8] = static_cast<std::uint8_t>(build);
    // The length takes 24 bits, big-endian, so payloadSize must stay below 2^24; for example,
    // 16368 (16 KiB minus the header) is stored as 0x00 0x3F 0xF0.
    image[9] = static_cast<std::uint8_t>(payloadSize >> 16);
    image[10] = static_cast<std::uint8_t>(payloadSize >> 8);
    image[11] = static_cast<std::uint8_t>(payloadSize);
    for (int i = 0; i < 4; ++i)
        image[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return image;
}

std::optional<TestImageHeader> parseHeader(const std::vector<std::uint8_t>& image)
{
    // Only the size and the marker are checked here; the length field may claim more bytes than
    // the image holds, which payloadIntact rejects.
    if (image.size() < kHeaderSize || std::memcmp(image.data(), kMarker, 4) != 0)
        return std::nullopt;
    TestImageHeader h;
    h.type = image[4];
    h.version = static_cast<std::uint16_t>(image[5] << 8 | image[6]);
    h.build = static_cast<std::uint16_t>(image[7] << 8 | image[8]);
    h.length = std::uint32_t(image[9]) << 16 | std::uint32_t(image[10]) << 8 | image[11];
    h.crc = std::uint32_t(image[12]) << 24 | std::uint32_t(image[13]) << 16 | std::uint32_t(image[14]) << 8 | image[15];
    return h;
}

bool payloadIntact(const std::vector<std::uint8_t>& image)
{
    const auto h = parseHeader(image);
    // An image cut short before the end of its payload fails here instead of being read past its
    // end.
    if (!h || image.size() < kHeaderSize + h->length)
        return false;
    return crc32(image.data() + kHeaderSize, h->length) == h->crc;
}

const std::vector<DemoImage>& demoImages()
{
    // The payload sizes subtract the header, so each file is exactly 16 KiB or 4 KiB.
    static const std::vector<DemoImage> images = {
        {"MPM01_B0023.dfu", 1, 0x0105, 0x0023, 16 * 1024 - kHeaderSize},
        {"RQI0104_B0019_gaming_cc2543.dfu", 2, 0x0104, 0x0019, 4 * 1024 - kHeaderSize},
    };
    return images;
}

namespace {

std::string receiverName(const char* stem, const char* extension)
{
    // There is room for four hex digits and the terminator; snprintf truncates a longer value
    // instead of overflowing.
    char pid[8];
    std::snprintf(pid, sizeof pid, "%04X", unsigned(devio::pids::ReceiverQ620Bootloader));
    return std::string(stem) + pid + "_Pebbrin" + extension;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string* error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream's state after the write decides the result; error is filled only when the caller
    // passed one.
    if (!out && error)
        *error = "cannot write " + path;
    return static_cast<bool>(out);
}

}  // namespace

const std::vector<ReceiverDemoImage>& receiverDemoImages()
{
    static const std::vector<ReceiverDemoImage> images = {
        {receiverName("RQR3904_B0036_BOT03.02_B0009_PID", ".hex"),
         receiverName("RQR3904_B0036_BOT03.02_B0009_PID", ".pkcs1"), 0x3904, 0x0036, 2 * 1024 - kHeaderSize},
        {receiverName("RQR3903_B0035_BOT03.01_B0008_PID", ".hex"), "", 0x3903, 0x0035, 2 * 1024 - kHeaderSize},
    };
    return images;
}

std::string intelHexRecord(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t>& data)
{
    char text[16];
    // The checksum is the two's complement of the low byte of the sum of the count, both address
    // bytes, the type and the data. For type 0, address 0x0010 and data AB CD, the sum is
    // 2+0x00+0x10+0+0xAB+0xCD = 0x18A; its low byte is 0x8A, giving checksum 0x76 and the record
    // :02001000ABCD76.
    unsigned sum = unsigned(data.size()) + unsigned(address >> 8) + unsigned(address & 0xFF) + type;
    std::snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(data.size()), unsigned(address), unsigned(type));
    std::string record = text;
    for (std::uint8_t byte : data) {
        std::snprintf(text, sizeof text, "%02X", byte);
        record += text;
        sum += byte;
    }
    std::snprintf(text, sizeof text, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return record + text;
}

std::string toIntelHex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    // Each record holds up to 16 bytes at its offset, and the last may be shorter. Anything past
    // 0x10000 is left out because the 16-bit address field can't reach it. A 2048-byte receiver
    // image gives 128 records, then the end record.
    for (std::size_t at = 0; at < bytes.size() && at < 0x10000; at += 16) {
        const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
        text += intelHexRecord(
            0, std::uint16_t(at),
            std::vector<std::uint8_t>(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + n)));
    }
    return text + kIntelHexEnd;
}

std::vector<std::uint8_t> receiverImageBytes(const ReceiverDemoImage& image)
{
    // The build doubles as the seed, so an image and its signature file, made in separate calls,
    // come from the same bytes.
    return makeTestImage(3, image.version, image.build, image.payloadSize, image.build);
}

std::vector<std::uint8_t> signatureBytes(const ReceiverDemoImage& image)
{
    return signatureOf(receiverImageBytes(image));
}

std::vector<std::uint8_t> signatureOf(const std::vector<std::uint8_t>& image)
{
    std::size_t size = image.size();
    // Bytes after a whole test image, such as the rest of a flash area, are ignored, so only the
    // header and payload count. Without a valid header, or with a short payload, the whole vector
    // is used.
    if (const auto header = parseHeader(image); header && kHeaderSize + header->length <= image.size())
        size = kHeaderSize + header->length;
    // A stream seeded by the image's CRC-32: one byte changed, another signature.
    std::uint32_t x = crc32(image.data(), size) ^ 0x5167A7E5u;
    // As in makeTestImage, a zero state would keep the generator at zero.
    if (x == 0)
        x = 1;
    std::vector<std::uint8_t> signature(kSignatureSize);
    for (auto& byte : signature) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return signature;
}

std::string receiverImageFault(const std::vector<std::uint8_t>& flash,
                               const std::optional<std::vector<std::uint8_t>>& signature)
{
    // The checks run in order. No marker means nothing is reported; a bad CRC or a short payload
    // wins over a signature problem; and no signature (nullopt) skips the signature check.
    if (!parseHeader(flash))
        return {};
    if (!payloadIntact(flash))
        return "check value";
    // A signature shorter than 256 bytes counts as wrong; of a longer one, only the first 256
    // bytes are compared.
    if (signature && (signature->size() < kSignatureSize ||
                      !std::equal(signature->begin(), signature->begin() + kSignatureSize, signatureOf(flash).begin())))
        return "signature";
    return {};
}

bool writeDemoImages(const std::string& folder, std::string* error)
{
    std::error_code ec;
    // The result of creating the folder stays in ec; if the folder could not be made, the first
    // writeFile fails and reports that path.
    std::filesystem::create_directories(folder, ec);
    // Each mouse image gets the next seed, so the two demo images have different payloads.
    std::uint32_t seed = 0x5EED;
    for (const auto& image : demoImages()) {
        const auto bytes = makeTestImage(image.type, image.version, image.build, image.payloadSize, seed++);
        if (!writeFile(folder + "/" + image.name, bytes, error))
            return false;
    }
    for (const auto& image : receiverDemoImages()) {
        const std::string hex = toIntelHex(receiverImageBytes(image));
        if (!writeFile(folder + "/" + image.hexName, std::vector<std::uint8_t>(hex.begin(), hex.end()), error))
            return false;
        // Writing stops at the first file that fails. An empty signatureName marks an unsigned
        // receiver, and no signature file is written for it.
        if (!image.signatureName.empty() &&
            !writeFile(folder + "/" + image.signatureName, signatureBytes(image), error))
            return false;
    }
    return true;
}

}  // namespace sim::firmware
