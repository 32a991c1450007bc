// The text of XML documents read from outside the program and written by it:
// the declared encoding, the conversion to UTF-8, and the values that a UTF-8
// XML 1.0 document can carry.
#include <gtest/gtest.h>

#include <string>

#include "platform/io/Xml.h"

namespace {

using platform::io::DeclaredXmlEncoding;
using platform::io::MakeXmlText;
using platform::io::XmlTextToUtf8;

// DeclaredXmlEncoding returns the encoding named in an XML declaration at the start of the text,
// in lower case. The result is empty when no declaration opens the text, when the name sits on an
// element or another processing instruction, or when the declaration is cut off. Three leading
// bytes before the declaration are skipped. The last three cases, whose bytes are interleaved with
// zeros, report utf-16.
TEST(XmlText, DeclaredEncoding)
{
    const struct {
        std::string text;
        std::string encoding;
    } cases[] = {
        {"<?xml version='1.0' encoding='ISO-8859-1'?>\n<a/>", "iso-8859-1"},
        {"<?xml version=\"1.0\" encoding = \"utf-8\" standalone=\"yes\"?><a/>", "utf-8"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"us-ascii\"?><a/>", "us-ascii"},
        {"<?xml version=\"1.0\"?><a encoding='latin1'/>", ""},
        {"<a/>", ""},
        {"", ""},
        {"<?xml-stylesheet encoding='latin1'?><a/>", ""},
        {"<?xml version='1.0' encoding='latin1", ""},
        {std::string("\xFF\xFE<\0?\0", 6), "utf-16"},
        {std::string("\xFE\xFF\0<", 4), "utf-16"},
        {std::string("<\0?\0x\0", 6), "utf-16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DeclaredXmlEncoding(c.text), c.encoding);
    }
}

// Latin-1 text is converted in place to UTF-8, while the declaration itself is left as it was, and
// the encoding found is reported through the pointer.
TEST(XmlText, ConvertedToUtf8FromTheEncodingsRead)
{
    const std::string latin1 = "<?xml version='1.0' encoding='iso-8859-1'?>\n<d name=\"Sour\xEDs \xFF\"/>";
    std::string text = latin1;
    std::string encoding;
    ASSERT_TRUE(XmlTextToUtf8(text, &encoding));
    EXPECT_EQ(encoding, "iso-8859-1");
    EXPECT_EQ(text, "<?xml version='1.0' encoding='iso-8859-1'?>\n<d name=\"Sour\xC3\xADs \xC3\xBF\"/>");

    // UTF-8, us-ascii and undeclared texts come back unchanged; a character reference stays as
    // written.
    for (const std::string kept :
         {"<?xml version='1.0' encoding='UTF-8'?><d name=\"Sour\xC3\xADs\"/>",
          "<?xml version='1.0' encoding='us-ascii'?><d name=\"Sour&#237;s\"/>", "<d name=\"Sour\xC3\xADs\"/>"}) {
        text = kept;
        EXPECT_TRUE(XmlTextToUtf8(text));
        EXPECT_EQ(text, kept);
    }
    // An unsupported declared encoding and UTF-16 are refused and the text is left untouched, but
    // the pointer still gets the encoding found, so after the loop it holds the last case's
    // utf-16.
    for (const std::string& refused :
         {std::string("<?xml version='1.0' encoding='cp1252'?><d/>"), std::string("\xFF\xFE<\0", 4)}) {
        text = refused;
        EXPECT_FALSE(XmlTextToUtf8(text, &encoding));
        EXPECT_EQ(text, refused);
    }
    EXPECT_EQ(encoding, "utf-16");
}

// MakeXmlText rewrites the value in place and returns how many replacement characters it put in.
// Each byte of a malformed sequence is replaced on its own, so a two-byte overlong form gives two,
// a surrogate three and a value beyond the range four; a character cut short at the end gives one.
TEST(XmlText, WhatUtf8Xml10CannotCarryIsReplaced)
{
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        const char* what;
        std::string value;
        std::string made;
        std::size_t replaced;
    } cases[] = {
        {"ASCII", "Mouse & <Co>", "Mouse & <Co>", 0},
        {"tab, line feed and carriage return", "a\tb\nc\r", "a\tb\nc\r", 0},
        {"characters of two, three and four bytes", "\xC3\xAD\xE2\x82\xAC\xF0\x9F\x96\xB1",
         "\xC3\xAD\xE2\x82\xAC\xF0\x9F\x96\xB1", 0},
        {"other control characters",
         std::string("a\x01"
                     "b\0c\x1F",
                     6),
         "a" + r + "b" + r + "c" + r, 3},
        {"a Latin-1 byte", "Sour\xEDs", "Sour" + r + "s", 1},
        {"a character cut short at the end", "ab\xC3", "ab" + r, 1},
        {"a lone continuation byte",
         "a\x80"
         "b",
         "a" + r + "b", 1},
        {"an overlong form", "\xC0\xAF", r + r, 2},
        {"an overlong three-byte form", "\xE0\x80\xAF", r + r + r, 3},
        {"a surrogate", "\xED\xA0\x80", r + r + r, 3},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, 4},
        {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", r + r, 2},
        {"U+FFFD itself", r, r, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string value = c.value;
        // The count is checked before the value, which the call has already rewritten.
        EXPECT_EQ(MakeXmlText(value), c.replaced);
        EXPECT_EQ(value, c.made);
    }
}

}  // namespace
