/*
 * Builds and opens encrypted firmware packages. EncryptContent writes the header text, the plain
 * length, the zero-padded content encrypted in CBC mode, and a trailer that is one more encryption
 * of the final chaining block. DecryptContent recomputes that trailer to reject altered packages
 * or packages made with another key. Both functions use the pad from the key returned by
 * PackageKey and the same starting block. Data without the header text passes through as a plain
 * copy.
 */
#include "PackagingUtils.h"

#include "blowfish.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>

namespace {

const char* const kDefaultPackageKey = "Ytivoxqk-0W15S23O-Q9W7-5pk9-5U93-6D68T8L0M4O4";

// The initialisation vector, built at run time from two fixed halves.
blowfish::Block InitialVector()
{
    const uint32_t first = 0x5ec0a1d3;
    const uint32_t second = 0x7b24f968;
    return blowfish::Block{first, second};
}

// Writes the low byte first, so 0x00000105 becomes 05 01 00 00.
void PutLittleEndian(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

uint32_t GetLittleEndian(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Rebuilt on every call. A key outside 1 to 56 bytes makes generatePad throw, which both callers
// turn into null.
blowfish::Pad KeyPad()
{
    const std::string& key = CPackagingUtils::PackageKey();
    return blowfish::generatePad(key.data(), key.size());
}

}  // namespace

const std::string& CPackagingUtils::PackageKey()
{
    // A function-local static is initialised once, so later changes to the environment are
    // ignored.
    static const std::string key = [] {
        const char* setting = std::getenv(kPackageKeySetting);
        return std::string(setting != nullptr && *setting != '\0' ? setting : kDefaultPackageKey);
    }();
    return key;
}

uint64_t CPackagingUtils::RoundUp(uint64_t value, uint64_t multiple)
{
    // RoundUp(13, 8) gives 16, while 16 and 0 stay as they are.
    return (value + multiple - 1) / multiple * multiple;
}

uint8_t* CPackagingUtils::EncryptContent(const uint8_t* content, uint32_t length, uint32_t* outSize)
{
    // Null content is accepted only with length 0, which gives a 76-byte empty package.
    if (outSize == nullptr || (content == nullptr && length != 0))
        return nullptr;
    const uint64_t padded = RoundUp(length, 8);
    if (padded + kOverhead > std::numeric_limits<uint32_t>::max())
        return nullptr;
    try {
        const blowfish::Pad pad = KeyPad();
        const uint32_t total = uint32_t(padded + kOverhead);
        // The () zero-fills the buffer, so the header's tail and the padding are zero. For L = 13,
        // P is 16, the total is 92, and 3 padding bytes are zero.
        std::unique_ptr<uint8_t[]> owned(new uint8_t[total]());
        uint8_t* package = owned.get();
        std::memcpy(package, kHeader, std::strlen(kHeader) + 1);
        PutLittleEndian(package + kHeaderSize, length);
        uint8_t* body = package + kHeaderSize + 4;
        if (length != 0)
            std::memcpy(body, content, length);
        blowfish::Block chain = InitialVector();
        // Encrypts in place. Afterwards, chain holds the last ciphertext block, or the starting
        // block when P is 0.
        blowfish::encrypt_CBC(pad, body, body, size_t(padded), &chain);
        // The trailer depends on the key and on every ciphertext block.
        const blowfish::Block trailer = blowfish::core::encipherBlock(pad, chain);
        PutLittleEndian(body + padded, trailer.L);
        PutLittleEndian(body + padded + 4, trailer.R);
        *outSize = total;
        return owned.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

uint8_t* CPackagingUtils::DecryptContent(const uint8_t* data, uint32_t size, uint32_t* outSize)
{
    if (outSize == nullptr || (data == nullptr && size != 0))
        return nullptr;
    try {
        // The header text decides; a package of any other size than P + 76 is broken.
        const bool package = size >= kHeaderSize && std::memcmp(data, kHeader, std::strlen(kHeader) + 1) == 0;
        if (!package) {
            // Empty non-package data still gets a non-null buffer with outSize 0.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
            if (size != 0)
                std::memcpy(copy.get(), data, size);
            *outSize = size;
            return copy.release();
        }

        if (size < kOverhead)
            return nullptr;  // not even an empty package
        const uint32_t length = GetLittleEndian(data + kHeaderSize);
        const uint64_t padded = RoundUp(length, 8);
        // The size must be exactly P + 76, so L = 13 requires 92 bytes.
        if (uint64_t(size) != padded + kOverhead || length > padded)
            return nullptr;

        const blowfish::Pad pad = KeyPad();
        const uint8_t* body = data + kHeaderSize + 4;
        std::unique_ptr<uint8_t[]> plain(new uint8_t[size_t(padded)]);
        blowfish::Block chain = InitialVector();
        // Decryption leaves chain as the same last ciphertext block that encryption ended with, so
        // the recomputed trailer matches only for unchanged data and the same key.
        blowfish::decrypt_CBC(pad, body, plain.get(), size_t(padded), &chain);
        const blowfish::Block trailer = blowfish::core::encipherBlock(pad, chain);
        if (trailer.L != GetLittleEndian(body + padded) || trailer.R != GetLittleEndian(body + padded + 4))
            return nullptr;
        *outSize = length;
        // The buffer holds P bytes, but only the first L bytes are reported as content.
        return plain.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}
