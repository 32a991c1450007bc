/*
 * Checks the hex text helpers in both directions and the error record: its text, its storage per
 * thread, saving and restoring it, and which codes count as soft.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ErrorCode.h"
#include "Hex.h"

using namespace devio;

TEST(Hex, TextForms)
{
    EXPECT_EQ(toHex({0x00, 0xFF}), "00FF");
    EXPECT_EQ(toHex({0x01, 0xAB}), "01AB");
    EXPECT_EQ(toHex({}), "");
    // Four printable bytes come back quoted. Three bytes, or four that include a newline, come
    // back as hex, while four 0x7F bytes are still quoted.
    EXPECT_EQ(toTextOrHex({'A', 'B', 'C', 'D'}), "\"ABCD\"");
    EXPECT_EQ(toTextOrHex({'A', 'B', 'C'}), "414243");
    EXPECT_EQ(toTextOrHex({0x41, 0x42, 0x43, 0x0A}), "4142430A");
    EXPECT_EQ(toTextOrHex({0x7F, 0x7F, 0x7F, 0x7F}), "\"\x7F\x7F\x7F\x7F\"");
    EXPECT_EQ(to_hex(0), "0");
    EXPECT_EQ(to_hex(0x2F5A), "2F5A");
    EXPECT_EQ(to_hex(0xABC), "ABC");
    EXPECT_EQ(to_hex(4294967295u), "FFFFFFFF");
}

TEST(Hex, ToBinSkipsInvalidPairsAndOddTail)
{
    struct Case {
        const char* text;
        std::vector<Byte> bytes;
    };
    const Case cases[] = {
        {"", {}},         {"A", {}},       {"Z", {}}, {"zz00", {0x00}}, {"01AB", {0x01, 0xAB}}, {"01ab", {0x01, 0xAB}},
        {"0G1F", {0x1F}}, {"ABC", {0xAB}},
    };
    // Pairs are read from the start. A pair with a non-hex character is skipped whole and a lone
    // last character is dropped, so "0G1F" gives 0x1F and "ABC" gives 0xAB.
    for (const auto& c : cases)
        EXPECT_EQ(toBin(c.text), c.bytes) << c.text;
    EXPECT_EQ(hexValue('f'), 15);
    EXPECT_EQ(hexValue('g'), -1);
}

// The numbers of error replies are checked where they are made, through the
// device object (DeviceTest.DecodesErrorReplies).

TEST(ErrorRecord, TextIsClearedByNextFailureAndRecordIsPerThread)
{
    setError(1, 0, "response does not match command");
    setError(4);
    // The second failure had no text, and it cleared the text of the first.
    EXPECT_EQ(errcode_str, nullptr);
    std::thread([] {
        EXPECT_EQ(errcode, 0u);
        setError(5);
    }).join();
    EXPECT_EQ(errcode, 4u);
    {
        // The saver puts code 4 back when the block ends, undoing the 30.
        ErrorSaver saved;
        setError(30);
    }
    EXPECT_EQ(errcode, 4u);
    for (ErrorCode soft : {4u, 15u, 17u, 52u, 61u, 68u})
        EXPECT_TRUE(isSoftError(soft));
    EXPECT_FALSE(isSoftError(5));
}
