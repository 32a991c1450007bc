/*
 * Tests of CPackagingUtils packages: 64 header bytes (63 characters and a NUL), a 4-byte
 * little-endian content length, the content padded to 8-byte cipher blocks, and an 8-byte trailer,
 * for padded + 76 bytes in all. Encrypt and Decrypt wrap the library calls and hold the returned
 * block and size in a Buffer. The tests cover round trips over several lengths, how the trailer is
 * derived, a fixed package made with the default key, and broken packages that must yield null.
 * They also cover input without the header, which is copied unchanged, null arguments, and the key
 * taken from the environment in separate processes.
 */
#include "FirmwareRepository.h"
#include "PackagingUtils.h"
#include "blowfish.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/stat.h>

using namespace didid_test;

namespace {

struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    // bytes() is empty whenever data is null, whatever size holds.
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data.get(), data.get() + (data ? size : 0)); }
};

Buffer Encrypt(const std::vector<uint8_t>& content)
{
    Buffer out;
    out.data.reset(CPackagingUtils::EncryptContent(content.data(), uint32_t(content.size()), &out.size));
    return out;
}

// Decrypts from a heap block of exactly the input's size, so that any read past
// its end is caught.
Buffer Decrypt(const std::vector<uint8_t>& input)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size()]);
    // An empty vector's data() may be null, so the copy is skipped.
    if (!input.empty())
        std::memcpy(exact.get(), input.data(), input.size());
    Buffer out;
    // Starts at a value no case expects: a successful result whose size was never written shows as
    // a mismatch.
    out.size = 0xdeadbeef;
    out.data.reset(CPackagingUtils::DecryptContent(exact.get(), uint32_t(input.size()), &out.size));
    return out;
}

// 64 bytes copy the 63-character text and its NUL.
const std::vector<uint8_t> kHeader(CPackagingUtils::kHeader, CPackagingUtils::kHeader + 64);  // with its NUL

// Bytes 64 on of a package of "firmware!" made with the default key: the length,
// two cipher blocks and the trailer.
const char* const kDefaultKeyPackageBody =
    "09000000"
    "284f3256d79decb3"
    "eeba01e47595b956"
    "4f7b0c811bd4d374";

uint32_t LittleEndianAt(const std::vector<uint8_t>& bytes, size_t offset)
{
    // Example: bytes 01 02 00 00 give 0x0201, which is 513.
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

}  // namespace

TEST(Package, LayoutAndRoundTrip)
{
    EXPECT_EQ(std::strlen(CPackagingUtils::kHeader), 63u);
    // Empty content, one byte, one short of a block, exactly a block, one past it, and a long run.
    for (size_t length : {0, 1, 7, 8, 9, 1000}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> content(length);
        for (size_t i = 0; i < length; ++i)
            content[i] = uint8_t(i * 13);
        const Buffer package = Encrypt(content);
        ASSERT_TRUE(package.data);
        // Example: length 9 pads to 16 and gives 92 bytes; length 0 gives 76, which is 64 + 4 + 8.
        const uint64_t padded = (length + 7) / 8 * 8;
        ASSERT_EQ(package.size, padded + 76);
        const auto bytes = package.bytes();
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64), kHeader);
        // The stored length is the content's, not the padded size.
        EXPECT_EQ(LittleEndianAt(bytes, 64), length);

        const Buffer plain = Decrypt(bytes);
        ASSERT_TRUE(plain.data);
        EXPECT_EQ(plain.size, length);
        EXPECT_EQ(std::vector<uint8_t>(plain.data.get(), plain.data.get() + length), content);
    }
}

TEST(Package, TrailerIsEncryptedFinalChainingBlock)
{
    const auto content = Bytes("sixteen byte txt");
    const auto bytes = Encrypt(content).bytes();
    // 64 + 4 + 16 + 8 = 92.
    ASSERT_EQ(bytes.size(), 92u);
    const auto& key = CPackagingUtils::PackageKey();
    const auto pad = blowfish::generatePad(key.data(), key.size());
    // Offset 76 holds the second and last cipher block. The trailer at 84 is that block enciphered
    // once more with the key's pad, L first and then R, each little-endian.
    const auto last = blowfish::core::readBlock(bytes.data() + 68 + 8);
    const auto trailer = blowfish::core::encipherBlock(pad, last);
    EXPECT_EQ(LittleEndianAt(bytes, 84), trailer.L);
    EXPECT_EQ(LittleEndianAt(bytes, 88), trailer.R);
}

// A package made with the library's default key: it must keep opening.
TEST(Package, OpensPackageMadeWithDefaultKey)
{
    // A change in how the key is derived or how blocks are chained would make this fail.
    const auto body = FromHex(kDefaultKeyPackageBody);
    std::vector<uint8_t> package = kHeader;
    package.insert(package.end(), body.begin(), body.end());
    const Buffer plain = Decrypt(package);
    ASSERT_TRUE(plain.data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data.get()), plain.size), "firmware!");
}

TEST(Package, BrokenPackagesAndPlainInput)
{
    const auto content = Bytes("some firmware image bytes");
    const auto good = Encrypt(content).bytes();  // L = 25, P = 32, 108 bytes
    const auto empty = Encrypt({}).bytes();      // 76 bytes

    auto withByte = [](std::vector<uint8_t> bytes, size_t at, uint8_t xorMask) {
        bytes[at] ^= xorMask;
        return bytes;
    };
    auto withLength = [](std::vector<uint8_t> bytes, uint32_t length) {
        for (int i = 0; i < 4; ++i)
            bytes[64 + i] = uint8_t(length >> (8 * i));
        return bytes;
    };
    // Sizes one byte off the 108 that a length of 25 implies.
    auto longer = good;
    longer.push_back(0);
    auto shorter = good;
    shorter.pop_back();

    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        bool opens;
    };
    // Each case must come back null. The L = 0xFFFFFFFF case applies to the empty package:
    // rounding that L up to 8 in 32 bits wraps to 0, which is the empty package's padded size. L =
    // 33 exceeds 32, and L = 24 pads to 24 rather than 32.
    const Case cases[] = {
        {"one byte too long", longer, false},
        {"one byte too short", shorter, false},
        {"trailer bit flipped", withByte(good, good.size() - 1, 0x01), false},
        {"trailer first half bit flipped", withByte(good, good.size() - 8, 0x80), false},
        {"last cipher block bit flipped", withByte(good, good.size() - 9, 0x10), false},
        {"L greater than P (wraps in 32 bits)", withLength(empty, 0xFFFFFFFF), false},
        {"L one above the padded size", withLength(good, 33), false},
        {"L one below a block", withLength(good, 24), false},
        {"empty package trailer flipped", withByte(empty, 75, 0x04), false},
        {"the header alone", kHeader, false},
        {"the header and 11 bytes",
         [&] {
             auto h = kHeader;
             // 75 bytes: one short of the smallest package, which is 76.
             h.resize(75, 0x5a);
             return h;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Decrypt(c.input).data);
    }

    // Empty content: a 76-byte package, an empty result.
    const Buffer none = Decrypt(empty);
    ASSERT_TRUE(none.data);
    EXPECT_EQ(none.size, 0u);

    // Anything that does not begin with the header text (and its NUL) passes
    // through unchanged.
    auto header63 = std::vector<uint8_t>(kHeader.begin(), kHeader.begin() + 63);
    // header63 lacks the NUL, so it counts as plain. Empty input is also copied and still yields a
    // non-null block.
    const std::vector<std::vector<uint8_t>> plainInputs = {
        Bytes(":020000040000FA\n:00000001FF\n"), header63, std::vector<uint8_t>(200, 0x23), {}};
    for (const auto& input : plainInputs) {
        SCOPED_TRACE(input.size());
        const Buffer copy = Decrypt(input);
        ASSERT_TRUE(copy.data);
        EXPECT_EQ(copy.bytes(), input);
    }
}

TEST(Package, NullArguments)
{
    uint32_t size = 0;
    // A null content or size pointer yields null from either call.
    EXPECT_EQ(CPackagingUtils::EncryptContent(nullptr, 4, &size), nullptr);
    EXPECT_EQ(CPackagingUtils::EncryptContent(reinterpret_cast<const uint8_t*>("abcd"), 4, nullptr), nullptr);
    EXPECT_EQ(CPackagingUtils::DecryptContent(nullptr, 4, &size), nullptr);
    EXPECT_EQ(CPackagingUtils::DecryptContent(reinterpret_cast<const uint8_t*>("abcd"), 4, nullptr), nullptr);
    EXPECT_EQ(CPackagingUtils::RoundUp(0, 8), 0u);
    EXPECT_EQ(CPackagingUtils::RoundUp(9, 8), 16u);
    // FSRepository's rounding works in 64 bits and does not wrap.
    EXPECT_EQ(FSRepository::RoundUp(0xFFFFFFFFull, 8), 0x100000000ull);
}

// The key comes from the environment, read once: each case runs in a fresh process.
TEST(PackageKeySetting, KeyFromEnvironment)
{
    // Each child starts as a fresh process, so the key is read after its setenv.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv(kPackageKeySetting, "another key entirely", 1);
            // A package of the default key no longer opens; one of the new key does.
            std::vector<uint8_t> old = kHeader;
            const auto body = FromHex(kDefaultKeyPackageBody);
            old.insert(old.end(), body.begin(), body.end());
            const bool oldOpens = Decrypt(old).data != nullptr;
            const Buffer fresh = Encrypt(Bytes("firmware!"));
            const Buffer plain = Decrypt(fresh.bytes());
            const bool ok =
                CPackagingUtils::PackageKey() == "another key entirely" && !oldOpens && plain.data && plain.size == 9;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A 57-byte key exceeds Blowfish's 56-byte limit. Input without the header is still copied,
    // since it needs no key.
    EXPECT_EXIT(
        {
            // A key Blowfish refuses (over 56 bytes) makes packaging fail, without an exception.
            ::setenv(kPackageKeySetting, std::string(57, 'k').c_str(), 1);
            uint32_t size = 0;
            const bool ok =
                CPackagingUtils::EncryptContent(reinterpret_cast<const uint8_t*>("x"), 1, &size) == nullptr &&
                Decrypt(Bytes("plain")).data != nullptr;  // no package: copied, no key needed
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
