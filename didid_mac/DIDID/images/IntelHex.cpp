/*
 * Parses Intel HEX text in one forward pass, appending each data record's bytes as pieces at
 * absolute addresses. Read handles one record per loop: it skips blanks, requires a colon, checks
 * that enough text remains before decoding any digits, verifies the checksum, and then acts on the
 * type. The local base carries the address set by the latest 02 or 04 record into the data records
 * that follow it. Every refusal goes through Refuse, and the only successful return is at the end
 * record.
 */
#include "IntelHex.h"

#include <algorithm>
#include <cstdio>

namespace IntelHex {

namespace {

enum RecordType : uint8_t {
    kData = 0x00,
    kEnd = 0x01,
    kSegmentBase = 0x02,
    kSegmentStart = 0x03,
    kLinearBase = 0x04,
    kLinearStart = 0x05,
};

constexpr size_t kHeaderDigits = 8;  // count, address, type
constexpr uint32_t kSegmentSize = 0x10000;

bool Blank(uint8_t c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

// Formats at most one unsigned value into a 96-byte buffer, and snprintf cuts longer text. The
// returned Result keeps ok false.
Result Refuse(size_t offset, const char* format, unsigned value = 0)
{
    Result result;
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    result.reason = text;
    result.offset = offset;
    return result;
}

}  // namespace

int HexDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Result Read(const uint8_t* text, size_t size, size_t lineCapacity, std::vector<Piece>& pieces)
{
    // With a capacity of 0, the splitting loop below would never advance.
    lineCapacity = std::max<size_t>(lineCapacity, 1);
    // Null text is read as empty, so it is refused with "no end record" at offset 0.
    if (text == nullptr)
        size = 0;
    uint32_t base = 0;
    size_t p = 0;
    for (;;) {
        while (p < size && Blank(text[p]))
            ++p;
        if (p == size)
            return Refuse(p, "no end record");
        if (text[p] != ':')
            return Refuse(p, "unexpected character 0x%02x between records", text[p]);
        // The colon's offset is kept so that record errors point at the record's start.
        const size_t start = p++;
        // The bytes of the record, read two digits at a time.
        auto readByte = [&](uint8_t& value) {
            // Each digit's index is checked against size, and p moves only after both digits are
            // valid.
            const int high = p < size ? HexDigit(text[p]) : -1;
            const int low = p + 1 < size ? HexDigit(text[p + 1]) : -1;
            if (high < 0 || low < 0)
                return false;
            value = uint8_t(high << 4 | low);
            p += 2;
            return true;
        };
        // Here p < size, so size - p cannot wrap.
        if (size - p < kHeaderDigits)
            return Refuse(start, "record cut short");
        uint8_t header[4];
        for (uint8_t& byte : header)
            if (!readByte(byte))
                return Refuse(start, "record header is not hexadecimal");
        const uint8_t count = header[0];
        const uint32_t address = uint32_t(header[1]) << 8 | header[2];
        const uint8_t type = header[3];
        // A count of 16 needs 34 more digits: 32 for the data and 2 for the checksum.
        if (size - p < (size_t(count) + 1) * 2)
            return Refuse(start, "record cut short");
        std::vector<uint8_t> data(count);
        uint8_t checksum = 0;
        for (uint8_t& byte : data)
            if (!readByte(byte))
                return Refuse(start, "record data is not hexadecimal");
        if (!readByte(checksum))
            return Refuse(start, "record checksum is not hexadecimal");
        // The checksum plus every header and data byte must wrap to zero. For example, header 02
        // 00 00 04, data 00 01 and checksum F9 add up to 0x100, which is 0.
        uint8_t sum = checksum;
        for (uint8_t byte : header)
            sum = uint8_t(sum + byte);
        for (uint8_t byte : data)
            sum = uint8_t(sum + byte);
        if (sum != 0)
            return Refuse(start, "bad record checksum");
        // A record must be followed by a blank, another colon or the end of the text.
        if (p < size && !Blank(text[p]) && text[p] != ':')
            return Refuse(p, "unexpected character 0x%02x after a record", text[p]);

        switch (type) {
            case kData: {
                // The values are 32-bit, so this cannot wrap. Address 0xFFF0 with count 16 ends
                // exactly at the boundary and passes, while count 17 is refused.
                if (address + count > kSegmentSize)
                    return Refuse(start, "data record crosses its 64 KiB segment");
                // Count 16 with capacity 6 gives pieces of 6, 6 and 4 bytes at offsets 0, 6 and
                // 12.
                for (size_t done = 0; done < count; done += lineCapacity) {
                    Piece piece;
                    piece.address = base + address + uint32_t(done);
                    const size_t length = std::min(lineCapacity, count - done);
                    piece.data.assign(data.begin() + ptrdiff_t(done), data.begin() + ptrdiff_t(done + length));
                    pieces.push_back(std::move(piece));
                }
                break;
            }
            case kEnd:
                if (count != 0)
                    return Refuse(start, "end record with data");
                // Text after the end record is never examined. On any refusal, the pieces appended
                // so far stay in the vector.
                return Result{true, std::string(), start};
            case kSegmentBase:
            case kLinearBase:
                if (count != 2)
                    return Refuse(start, "address record of %u bytes", count);
                // Value 0x1234 gives a base of 0x12340 for type 02 and 0x12340000 for type 04.
                base = type == kSegmentBase ? (uint32_t(data[0]) << 8 | data[1]) << 4
                                            : (uint32_t(data[0]) << 8 | data[1]) << 16;
                break;
            case kSegmentStart:
            case kLinearStart:
                // Only the length is checked, and the address itself is dropped.
                if (count != 4)
                    return Refuse(start, "start address record of %u bytes", count);
                break;
            default:
                return Refuse(start, "record type 0x%02x", type);
        }
    }
}

}  // namespace IntelHex
