#pragma once
#include <cstdint>
#include <vector>

namespace devio {

using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;
using ErrorCode = std::uint32_t;

}  // namespace devio
