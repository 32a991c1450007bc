// The encrypted firmware package: DecryptContent on any bytes, and on a
// package whose fields (length, padding, body, trailer) are fuzzed around a
// well-formed one. What comes out is what the package format gives: a
// package that passes every check gives exactly what went in; one with a
// changed length word gives that many bytes of it while the length still
// rounds up to the body's size, and is refused otherwise; the trailer covers
// the last cipher block only, so a change in an earlier block deciphers to
// changed bytes there (and in the next block, by the chaining) and nowhere
// else, while a change in the last block or the trailer, or a package cut
// short, is refused; bytes that do not start with the header text are no
// package and come back as they are.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "PackagingUtils.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlock = 8;
constexpr std::size_t kLengthAt = CPackagingUtils::kHeaderSize;
constexpr std::size_t kBodyAt = kLengthAt + 4;
constexpr std::size_t kTrailer = 8;

// How the package was changed.
enum class Change { None, LengthWord, Byte, Cut };

std::uint32_t lengthWord(const Bytes& file)
{
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i)
        length |= std::uint32_t(file[kLengthAt + i]) << (8 * i);
    return length;
}

// The first `count` bytes of the output are the content's (count no more than either has).
bool startsWithContent(const std::uint8_t* plain, const Bytes& content, std::size_t count)
{
    return count == 0 || std::memcmp(plain, content.data(), count) == 0;
}

// Bytes without the header text are no package: they come back as they are.
void checkNoPackage(const Bytes& file, const std::uint8_t* plain, std::uint32_t plainSize)
{
    if (!plain || plainSize != file.size() || !startsWithContent(plain, file, file.size()))
        fuzz::Fail("%zu bytes without the header text did not come back as they are", file.size());
}

// What DecryptContent must give for `file`, the package `original` of `content` after `change` at `at`.
void checkOutcome(const Bytes& content, const Bytes& original, const Bytes& file, Change change, std::size_t at,
                  const std::uint8_t* plain, std::uint32_t plainSize)
{
    const std::size_t headerText = std::strlen(CPackagingUtils::kHeader) + 1;
    const std::size_t padded = CPackagingUtils::RoundUp(content.size(), kBlock);
    const bool header = file.size() >= CPackagingUtils::kHeaderSize && (change != Change::Byte || at >= headerText);
    if (!header) {
        checkNoPackage(file, plain, plainSize);
        return;
    }
    if (change == Change::Cut) {
        if (plain)
            fuzz::Fail("a package cut to %zu of its %zu bytes was taken", file.size(), padded + kBodyAt + kTrailer);
        return;
    }
    const bool lengthChanged =
        change == Change::LengthWord || (change == Change::Byte && at >= kLengthAt && at < kBodyAt);
    if (lengthChanged) {
        const std::uint32_t length = lengthWord(file);
        if (CPackagingUtils::RoundUp(length, kBlock) != padded) {
            if (plain)
                fuzz::Fail("a length word of %u for a body of %zu bytes was taken", length, padded);
            return;
        }
        if (!plain || plainSize != length ||
            !startsWithContent(plain, content, std::min<std::size_t>(length, content.size())))
            fuzz::Fail("a package whose length word says %u of %zu bytes did not give the first %u", length,
                       content.size(), length);
        return;
    }
    if (change == Change::Byte && at >= kBodyAt) {
        const std::size_t offset = at - kBodyAt;
        if (offset + kBlock >= padded) {  // the last block or the trailer
            if (plain)
                fuzz::Fail("a package with byte %zu changed in its %s was taken", offset,
                           offset >= padded ? "trailer" : "last cipher block");
            return;
        }
        // An earlier block: it deciphers to other bytes, the next block to the
        // same change as the cipher text's, the rest as it was.
        if (!plain || plainSize != content.size())
            fuzz::Fail("a package with byte %zu changed in its cipher block %zu (of %zu) was refused", offset,
                       offset / kBlock, padded / kBlock);
        const std::size_t block = offset / kBlock * kBlock;
        Bytes expected = content;
        if (offset + kBlock < expected.size())
            expected[offset + kBlock] ^= static_cast<std::uint8_t>(file[at] ^ original[at]);
        if (std::memcmp(plain + block, content.data() + block, kBlock) == 0)
            fuzz::Fail("cipher block %zu, changed, deciphered to its old bytes", block / kBlock);
        for (std::size_t i = 0; i < expected.size(); ++i)
            if ((i < block || i >= block + kBlock) && plain[i] != expected[i])
                fuzz::Fail("a change of byte %zu in cipher block %zu changed the content's byte %zu", offset,
                           block / kBlock, i);
        return;
    }
    // Unchanged, or a byte of the header after its text.
    if (!plain || plainSize != content.size() || !startsWithContent(plain, content, content.size()))
        fuzz::Fail("the round trip lost the content (%zu bytes, change at %zu)", content.size(), at);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 2);
    Bytes bytes = in.ConsumeRemainingBytes<std::uint8_t>();
    if (mode == 0) {
        // Any bytes; as a package when they start with the header.
        std::uint32_t plainSize = 0;
        std::unique_ptr<std::uint8_t[]> plain(
            CPackagingUtils::DecryptContent(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &plainSize));
        const std::size_t headerText = std::strlen(CPackagingUtils::kHeader) + 1;
        if (bytes.size() < headerText || std::memcmp(bytes.data(), CPackagingUtils::kHeader, headerText) != 0)
            checkNoPackage(bytes, plain.get(), plainSize);
        return 0;
    }
    // A well-formed package of the content ...
    std::uint32_t packageSize = 0;
    std::unique_ptr<std::uint8_t[]> package(
        CPackagingUtils::EncryptContent(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &packageSize));
    if (!package || packageSize != CPackagingUtils::RoundUp(bytes.size(), kBlock) + CPackagingUtils::kOverhead)
        fuzz::Fail("a package of %zu bytes was not made, or not of its size", bytes.size());
    Bytes file(package.get(), package.get() + packageSize);
    Change change = Change::None;
    std::size_t at = 0;
    if (mode == 2 && !bytes.empty()) {
        // ... with one field changed: the length word, or a byte anywhere, or cut short.
        at = bytes[0] % file.size();
        switch (bytes.back() % 3) {
            case 0:
                change = Change::LengthWord;
                std::memcpy(file.data() + kLengthAt, bytes.data(), std::min<std::size_t>(4, bytes.size()));
                break;
            case 1:
                change = Change::Byte;
                file[at] ^= static_cast<std::uint8_t>(bytes.size() | 1);
                break;
            case 2:
                change = Change::Cut;
                file.resize(at);
                break;
        }
    }
    std::uint32_t plainSize = 0;
    std::unique_ptr<std::uint8_t[]> plain(
        CPackagingUtils::DecryptContent(file.data(), static_cast<std::uint32_t>(file.size()), &plainSize));
    checkOutcome(bytes, Bytes(package.get(), package.get() + packageSize), file, change, at, plain.get(), plainSize);
    return 0;
}
