// Reads an Intel HEX image in one bounded pass: records ":" count, address,
// type, data and checksum (hexadecimal digits in either case), with only CR,
// LF, space or tab between them. Type 00 is data, 01 ends the image (and is
// required), 02 and 04 set the base address (value × 16, value << 16), 03 and
// 05 (start addresses, 4 bytes) are ignored. Every record is checked against the end of
// the text and against its checksum; a data record must stay inside its
// 64 KiB segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace IntelHex {

// The value of a hexadecimal digit (either case), or -1.
int HexDigit(unsigned char c);

// One piece of data at a 32-bit address.
struct Piece {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

struct Result {
    bool ok = false;
    std::string reason;  // why the text was refused
    size_t offset = 0;   // where (the start of the record, or the bad character)
};

// Reads the text; data records longer than lineCapacity (at least 1) are cut
// into pieces of lineCapacity bytes at consecutive addresses. The pieces are
// appended in file order.
Result Read(const uint8_t* text, size_t size, size_t lineCapacity, std::vector<Piece>& pieces);

}  // namespace IntelHex
