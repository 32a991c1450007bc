#pragma once
#include <string>
#include <vector>

#include "Types.h"

namespace devio {

int hexValue(int ch);                              // 0..15, or -1
std::string toHex(std::vector<Byte> bytes);        // "01AB"
std::vector<Byte> toBin(const std::string& text);  // pairs of hex digits; invalid pairs skipped
std::string toTextOrHex(std::vector<Byte> bytes);  // "\"ABCD\"" for 4+ printable bytes, else toHex
std::string to_hex(unsigned value);                // "2F5A"

}  // namespace devio
