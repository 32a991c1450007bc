// The encrypted firmware package:
//   64 bytes  header text and NUL
//    4 bytes  plain length L (little-endian)
//    P bytes  Blowfish-CBC ciphertext of the content padded to P = L rounded up to 8
//    8 bytes  trailer: the encryption of the final chaining block, as two
//             little-endian 32-bit halves
#pragma once

#include <cstdint>
#include <string>

// Name of the environment variable that holds the package key; read once, on
// first use. Unset (or empty) means the library's default key.
constexpr const char* kPackageKeySetting = "DIDID_PACKAGE_KEY";

class CPackagingUtils {
public:
    static constexpr const char* kHeader = "# Korvaine Encryption {418329LL-50183I295-13251325321-N79204M};";
    static constexpr uint32_t kHeaderSize = 64;
    static constexpr uint32_t kOverhead = 76;  // header, length and trailer

    // A new package (owned by the caller, delete[]) of P + 76 bytes; null on failure.
    static uint8_t* EncryptContent(const uint8_t* content, uint32_t length, uint32_t* outSize);
    // The content of a package (owned by the caller, delete[]) with outSize = L,
    // or a copy of data that is not a package; null when a package fails a check.
    static uint8_t* DecryptContent(const uint8_t* data, uint32_t size, uint32_t* outSize);

    static uint64_t RoundUp(uint64_t value, uint64_t multiple);

    // The key in use (the setting, or the default).
    static const std::string& PackageKey();
};
