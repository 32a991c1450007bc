// The encrypted firmware package: DecryptContent on any bytes, and on a
// package whose fields (length, padding, body, trailer) are fuzzed around a
// well-formed one. What comes out of a package that passes every check is
// exactly what went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "PackagingUtils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 2);
    std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();
    if (mode == 0) {
        // Any bytes; as a package when they start with the header.
        std::uint32_t plainSize = 0;
        std::unique_ptr<std::uint8_t[]> plain(
            CPackagingUtils::DecryptContent(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &plainSize));
        return 0;
    }
    // A well-formed package of the content ...
    std::uint32_t packageSize = 0;
    std::unique_ptr<std::uint8_t[]> package(
        CPackagingUtils::EncryptContent(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &packageSize));
    if (!package || packageSize != CPackagingUtils::RoundUp(bytes.size(), 8) + CPackagingUtils::kOverhead)
        std::abort();
    std::vector<std::uint8_t> file(package.get(), package.get() + packageSize);
    if (mode == 2 && !bytes.empty()) {
        // ... with one field changed: the length word, or a byte anywhere, or cut short.
        const std::size_t at = bytes[0] % file.size();
        switch (bytes.back() % 3) {
            case 0:
                std::memcpy(file.data() + CPackagingUtils::kHeaderSize, bytes.data(),
                            std::min<std::size_t>(4, bytes.size()));
                break;
            case 1:
                file[at] ^= static_cast<std::uint8_t>(bytes.size() | 1);
                break;
            case 2:
                file.resize(at);
                break;
        }
    }
    std::uint32_t plainSize = 0;
    std::unique_ptr<std::uint8_t[]> plain(
        CPackagingUtils::DecryptContent(file.data(), static_cast<std::uint32_t>(file.size()), &plainSize));
    if (mode == 1 && (!plain || plainSize != bytes.size() ||
                      (plainSize != 0 && std::memcmp(plain.get(), bytes.data(), plainSize) != 0)))
        std::abort();  // the round trip lost the content
    return 0;
}
