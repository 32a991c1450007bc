/*
 * Tests the blowfish routines against fixed vectors and through round trips. Each test derives a
 * Pad from a key with generatePad and passes it to the ECB, CBC or CFB routines. Those take a
 * source, a destination and a byte count, and the chaining modes also take a Block that carries
 * state from one call to the next. The chaining tests rebuild the IV before every pass, because
 * each call advances that Block. The last test pins down which key lengths and buffer sizes throw
 * std::runtime_error, and with what text.
 */
#include "blowfish.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace didid_test;

namespace {

// One ECB row: key, plaintext and ciphertext as 16 hex digits each, which FromHex turns into 8
// bytes, one block.
struct EcbVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// The published variable-key test vectors of the Blowfish reference set.
const EcbVector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// The chaining-mode vectors of the same set.
const char* const kChainKey = "0123456789ABCDEFF0E1D2C3B4A59687";
const char* const kChainIv = "FEDCBA9876543210";
// 28 characters plus the terminating NUL make 29 bytes, the length the CFB vector covers.
const char kChainData[] = "7654321 Now is the time for ";  // 29 bytes with the NUL
// 64 hex digits, 32 bytes: the 29 data bytes zero-padded to four 8-byte blocks.
const char* const kCbcCipher = "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC";
// 58 hex digits, 29 bytes, one for each data byte, with none for the padding.
const char* const kCfbCipher = "E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200519D57A6C3";

std::vector<uint8_t> ChainData()
{
    // sizeof counts the NUL, so the NUL is copied as data too.
    std::vector<uint8_t> data(kChainData, kChainData + sizeof kChainData);
    data.resize(32, 0);  // padded with zeros to whole blocks
    return data;
}

// Decodes the 8-byte IV into a Block with readBlock. It is called afresh for each pass because
// encrypt and decrypt overwrite the chain they are given.
blowfish::Block Iv() { return blowfish::core::readBlock(FromHex(kChainIv).data()); }

}  // namespace

TEST(Blowfish, EcbMatchesPublishedVectors)
{
    for (const auto& v : kEcbVectors) {
        SCOPED_TRACE(v.key);
        const auto key = FromHex(v.key);
        const auto plain = FromHex(v.plain);
        const auto pad = blowfish::generatePad(key.data(), key.size());
        std::vector<uint8_t> out(8);
        // Exactly one block is encrypted, then decrypted in place on out, so both directions are
        // checked for each key.
        blowfish::encrypt_ECB(pad, plain.data(), out.data(), 8);
        EXPECT_EQ(out, FromHex(v.cipher));
        blowfish::decrypt_ECB(pad, out.data(), out.data(), 8);
        EXPECT_EQ(out, plain);
    }
}

TEST(Blowfish, CbcMatchesPublishedVector)
{
    const auto key = FromHex(kChainKey);
    const auto pad = blowfish::generatePad(key.data(), key.size());
    const auto plain = ChainData();
    std::vector<uint8_t> cipher(plain.size());
    blowfish::Block chain = Iv();
    blowfish::encrypt_CBC(pad, plain.data(), cipher.data(), plain.size(), &chain);
    EXPECT_EQ(cipher, FromHex(kCbcCipher));
    // The chaining block holds the last ciphertext block.
    EXPECT_EQ(chain, blowfish::core::readBlock(cipher.data() + 24));

    std::vector<uint8_t> back(cipher.size());
    chain = Iv();
    // Decryption starts again from the IV, not from the chain that encryption left behind.
    blowfish::decrypt_CBC(pad, cipher.data(), back.data(), cipher.size(), &chain);
    EXPECT_EQ(back, plain);
}

TEST(Blowfish, CfbMatchesPublishedVector)
{
    const auto key = FromHex(kChainKey);
    const auto pad = blowfish::generatePad(key.data(), key.size());
    const auto plain = ChainData();
    std::vector<uint8_t> cipher(plain.size());
    blowfish::Block chain = Iv();
    blowfish::encrypt_CFB(pad, plain.data(), cipher.data(), plain.size(), &chain);
    // Cipher feedback is a stream: the 29 published bytes are unaffected by the padding.
    const auto expected = FromHex(kCfbCipher);
    // Only the first 29 bytes are compared, because the vector stops where the unpadded data ends.
    EXPECT_EQ(std::vector<uint8_t>(cipher.begin(), cipher.begin() + 29), expected);

    std::vector<uint8_t> back(cipher.size());
    chain = Iv();
    blowfish::decrypt_CFB(pad, cipher.data(), back.data(), cipher.size(), &chain);
    EXPECT_EQ(back, plain);
}

TEST(Blowfish, RoundTripsInPieces)
{
    const std::string key = "a key of some length";
    const auto pad = blowfish::generatePad(key.data(), key.size());
    std::vector<uint8_t> plain(4096);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 7 + 3);

    using Mode = void (*)(const blowfish::Pad&, const void*, void*, size_t, blowfish::Block*);
    const std::pair<Mode, Mode> modes[] = {{blowfish::encrypt_CBC, blowfish::decrypt_CBC},
                                           {blowfish::encrypt_CFB, blowfish::decrypt_CFB}};
    // The split at 1000 bytes is 125 whole blocks, so it falls on a block boundary. Equal outputs
    // show that the Block passed between the two calls holds all the state chaining needs.
    for (const auto& [encrypt, decrypt] : modes) {
        // Whole buffer in one call, then in two calls carrying the chaining block.
        std::vector<uint8_t> whole(plain.size()), pieces(plain.size());
        // Any fixed starting Block works here, as long as every pass that must match starts from
        // the same one.
        blowfish::Block chain{1, 2};
        encrypt(pad, plain.data(), whole.data(), whole.size(), &chain);
        chain = {1, 2};
        encrypt(pad, plain.data(), pieces.data(), 1000, &chain);
        encrypt(pad, plain.data() + 1000, pieces.data() + 1000, plain.size() - 1000, &chain);
        EXPECT_EQ(whole, pieces);
        EXPECT_NE(whole, plain);

        chain = {1, 2};
        decrypt(pad, whole.data(), whole.data(), whole.size(), &chain);  // in place
        EXPECT_EQ(whole, plain);
    }

    // Without a chaining block the vector is zero.
    std::vector<uint8_t> a(64), b(64);
    blowfish::Block zero;
    blowfish::encrypt_CBC(pad, plain.data(), a.data(), 64, nullptr);
    blowfish::encrypt_CBC(pad, plain.data(), b.data(), 64, &zero);
    EXPECT_EQ(a, b);
}

TEST(Blowfish, MisuseThrows)
{
    // Key lengths 1 and 56 are accepted, while 0 and 57 throw with the text checked below. The
    // 57-byte buffer means the length argument alone decides.
    const std::string longest(56, 'k');
    EXPECT_NO_THROW(blowfish::generatePad("k", 1));
    EXPECT_NO_THROW(blowfish::generatePad(longest.data(), 56));
    const std::string tooLong(57, 'k');
    for (size_t length : {size_t(0), size_t(57)}) {
        try {
            blowfish::generatePad(tooLong.data(), length);
            ADD_FAILURE() << "no error for key length " << length;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid key length used to initialize BlowFish.");
        }
    }

    const auto pad = blowfish::generatePad("k", 1);
    uint8_t buffer[16] = {};
    try {
        // 12 bytes is not a whole number of 8-byte blocks, so CBC throws. ECB with 7 and CFB with
        // 9 throw too, which holds CFB to whole blocks here as well, while a length of 0 is
        // accepted.
        blowfish::encrypt_CBC(pad, buffer, buffer, 12, nullptr);
        ADD_FAILURE() << "no error for 12 bytes";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid buffer size was passed to a Blowfish encryption or decryption routine.");
    }
    EXPECT_THROW(blowfish::decrypt_ECB(pad, buffer, buffer, 7), std::runtime_error);
    EXPECT_THROW(blowfish::decrypt_CFB(pad, buffer, buffer, 9, nullptr), std::runtime_error);
    EXPECT_NO_THROW(blowfish::encrypt_ECB(pad, buffer, buffer, 0));
}
