/*
 * Converts bytes to and from uppercase hexadecimal text, and formats numbers as hex. toBin relies
 * on hexValue to read each digit, and toTextOrHex falls back to toHex.
 */
#include "Hex.h"

#include <sstream>

namespace devio {

// Accepts either letter case. Any other character gives -1, and toBin skips pairs that contain
// one.
int hexValue(int ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

std::string toHex(std::vector<Byte> bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (Byte b : bytes) {
        // Writes the high nibble first, so 0x3C gives "3C".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::vector<Byte> toBin(const std::string& text)
{
    std::vector<Byte> out;
    // A trailing odd digit is ignored. For example, "1G23" skips "1G" and yields {0x23}.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hexValue(static_cast<unsigned char>(text[i]));
        const int lo = hexValue(static_cast<unsigned char>(text[i + 1]));
        if (hi >= 0 && lo >= 0)
            out.push_back(static_cast<Byte>(hi * 16 + lo));
    }
    return out;
}

std::string toTextOrHex(std::vector<Byte> bytes)
{
    // Fewer than four bytes always fall back to hex, so an empty input returns "".
    bool printable = bytes.size() >= 4;
    for (Byte b : bytes)
        printable = printable && b >= 0x20 && b <= 0x7F;
    if (!printable)
        return toHex(bytes);
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    out.append(bytes.begin(), bytes.end());
    out.push_back('"');
    return out;
}

std::string to_hex(unsigned value)
{
    std::ostringstream s;
    // Adds no prefix or leading zeros, so 255 gives "FF".
    s << std::hex << std::uppercase << value;
    return s.str();
}

}  // namespace devio
