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
//
// The packages those checks start from are the library's own, which its
// reader reads back even when the writer and the reader share a fault (a
// byte order, a key schedule, the key or the vector). So a fourth mode starts
// from packages made once, apart from the library, by another implementation
// of the cipher (checked against published test vectors) with the program's
// key: each reads back as its known content, the writer makes it again byte
// for byte from that content, and the input's changes to it are checked as
// above.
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

// The known packages and their contents: the header text and its NUL in 64
// bytes, then the length word, the cipher text of the content padded with
// zeros and the trailer, made once with the program's key (the library's
// default) and its initialisation vector by another implementation of the
// cipher.
constexpr char kHeaderText[] = "# Korvaine Encryption {418329LL-50183I295-13251325321-N79204M};";
struct Known {
    Bytes content;
    Bytes afterHeader;  // the length word, the cipher text and the trailer
};
const Known kKnown[] = {
    {{}, {0x00, 0x00, 0x00, 0x00, 0x6e, 0xf2, 0xc8, 0x83, 0xed, 0x47, 0xe6, 0x3a}},
    {{0x51, 0x36, 0x32, 0x30, 0xff}, {0x05, 0x00, 0x00, 0x00, 0x5a, 0x56, 0x10, 0x8e, 0xcd, 0x68,
                                      0xbd, 0x40, 0x06, 0x03, 0x27, 0x77, 0x82, 0x8c, 0xdc, 0x6a}},
    {{0x52, 0x51, 0x52, 0x32, 0x34, 0x2e, 0x30, 0x31, 0x5f, 0x42, 0x30, 0x30, 0x31, 0x32, 0x0d, 0x0a},
     {0x10, 0x00, 0x00, 0x00, 0xda, 0xf6, 0xeb, 0x72, 0xf1, 0x91, 0x52, 0x59, 0x77, 0x50,
      0xe6, 0xef, 0x11, 0x2c, 0x15, 0xed, 0x01, 0x7d, 0xca, 0x07, 0xc5, 0x78, 0xa8, 0xd5}},
    {{0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff, 0x56, 0x6f, 0x72, 0x74, 0x68, 0x20, 0x4c, 0x75, 0x6d,
      0x69, 0x73, 0x6b, 0x20, 0x72, 0x65, 0x63, 0x65, 0x69, 0x76, 0x65, 0x72, 0x20, 0x69, 0x6d,
      0x61, 0x67, 0x65, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0},
     {0x2c, 0x00, 0x00, 0x00, 0xce, 0x7c, 0x02, 0xfd, 0xc3, 0x77, 0x54, 0x4b, 0x56, 0x3f, 0x7f,
      0x40, 0xac, 0x10, 0x76, 0x92, 0xd0, 0x3e, 0xea, 0xb9, 0x87, 0xba, 0xa1, 0x6d, 0x66, 0xf5,
      0xb4, 0xc4, 0x0f, 0x51, 0x8b, 0xed, 0x29, 0x92, 0xa8, 0xa1, 0x55, 0x9b, 0x19, 0xac, 0x11,
      0x2d, 0x11, 0x45, 0x08, 0xe5, 0x38, 0x15, 0x78, 0x81, 0x1c, 0x94, 0xc4, 0x97, 0xfe, 0x43}},
};

Bytes packageOf(const Known& known)
{
    Bytes file(kHeaderText, kHeaderText + sizeof kHeaderText);
    file.resize(CPackagingUtils::kHeaderSize, 0);
    file.insert(file.end(), known.afterHeader.begin(), known.afterHeader.end());
    return file;
}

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

// One field of the package `file` changed as `bytes` (not empty) say: the
// length word, or a byte anywhere, or cut short; `at` where.
Change changeField(const Bytes& bytes, Bytes& file, std::size_t& at)
{
    at = bytes[0] % file.size();
    switch (bytes.back() % 3) {
        case 0:
            std::memcpy(file.data() + kLengthAt, bytes.data(), std::min<std::size_t>(4, bytes.size()));
            return Change::LengthWord;
        case 1:
            file[at] ^= static_cast<std::uint8_t>(bytes.size() | 1);
            return Change::Byte;
        default:
            file.resize(at);
            return Change::Cut;
    }
}

// A known package reads back as its content, and the writer makes it again
// from that content, byte for byte; changed as `bytes` say (when there are
// any), it reads as checkOutcome says.
void checkKnown(const Known& known, const Bytes& bytes)
{
    const Bytes package = packageOf(known);
    std::uint32_t size = 0;
    std::unique_ptr<std::uint8_t[]> plain(
        CPackagingUtils::DecryptContent(package.data(), static_cast<std::uint32_t>(package.size()), &size));
    if (!plain || size != known.content.size() || !startsWithContent(plain.get(), known.content, size))
        fuzz::Fail("the known package of %zu bytes did not read back as its content", known.content.size());
    std::unique_ptr<std::uint8_t[]> made(
        CPackagingUtils::EncryptContent(known.content.data(), static_cast<std::uint32_t>(known.content.size()), &size));
    if (!made || Bytes(made.get(), made.get() + size) != package)
        fuzz::Fail("the writer made another package than the known one of %zu bytes", known.content.size());
    if (bytes.empty())
        return;
    Bytes file = package;
    std::size_t at = 0;
    const Change change = changeField(bytes, file, at);
    plain.reset(CPackagingUtils::DecryptContent(file.data(), static_cast<std::uint32_t>(file.size()), &size));
    checkOutcome(known.content, package, file, change, at, plain.get(), size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    unsetenv(kPackageKeySetting);  // the program's own key, which made the known packages
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 3);
    if (mode == 3) {
        // A known package, changed as the rest of the input says.
        const Known& known = fuzz::Pick(in, kKnown);
        checkKnown(known, in.ConsumeRemainingBytes<std::uint8_t>());
        return 0;
    }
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
    if (mode == 2 && !bytes.empty())
        change = changeField(bytes, file, at);  // ... with one field changed
    std::uint32_t plainSize = 0;
    std::unique_ptr<std::uint8_t[]> plain(
        CPackagingUtils::DecryptContent(file.data(), static_cast<std::uint32_t>(file.size()), &plainSize));
    checkOutcome(bytes, Bytes(package.get(), package.get() + packageSize), file, change, at, plain.get(), plainSize);
    return 0;
}
