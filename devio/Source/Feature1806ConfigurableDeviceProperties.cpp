/*
 * Reads the longest device name the device accepts, writes a name in 15-byte pieces that each
 * begin with their offset byte, commits a length, and sets a properties byte. setDeviceNameCommit
 * sends a length clamped to the maximum that getDeviceNameMaxCount reads.
 */
#include "Feature1806ConfigurableDeviceProperties.h"

#include <algorithm>

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

namespace {
constexpr unsigned kPieceSize = 15;
constexpr unsigned kLastOffset = 0xFF;
}

DEVIO_FEATURE(1806, Feature1806ConfigurableDeviceProperties)

bool Feature1806ConfigurableDeviceProperties::getDeviceNameMaxCount(unsigned& count)
{
    // Zeroed first, so a failed read leaves 0.
    count = 0;
    std::vector<Byte> reply;
    if (!query(0, {}, reply, 1, UseCache))
        return false;
    count = reply[0];
    return true;
}

bool Feature1806ConfigurableDeviceProperties::setDeviceName(unsigned offset, std::vector<Byte> name, unsigned chunk)
{
    (void)chunk;  // the pieces are counted from the caller's offset
    // Each piece carries its offset in one byte: a name whose last piece would
    // start beyond 255 cannot be written, and nothing of it is sent.
    const std::size_t pieces = name.empty() ? 1 : (name.size() + kPieceSize - 1) / kPieceSize;
    // Offset 250 with 10 bytes is one piece and is sent; offset 250 with 16 bytes needs a second
    // piece at 265 and is refused.
    if (offset > kLastOffset || (pieces - 1) * kPieceSize > kLastOffset - offset) {
        setError(ErrInvalidArgument);
        return false;
    }
    // A 40-byte name at offset 0 goes as pieces at offsets 0, 15 and 30 that carry 15, 15 and 10
    // bytes; an empty name sends one piece holding only the offset byte.
    for (std::size_t start = 0;; start += kPieceSize) {
        const std::size_t count = std::min<std::size_t>(kPieceSize, name.size() - start);
        std::vector<Byte> params;
        params.reserve(count + 1);
        params.push_back(static_cast<Byte>(offset + start));
        const auto from = name.begin() + static_cast<std::ptrdiff_t>(start);
        params.insert(params.end(), from, from + static_cast<std::ptrdiff_t>(count));
        std::vector<Byte> reply;
        // A failed piece stops the write, and the pieces already sent stay sent.
        if (!sendFeatureCommand(1, params, reply, NoCache))
            return false;
        if (start + kPieceSize >= name.size())
            return true;
    }
}

bool Feature1806ConfigurableDeviceProperties::setDeviceNameCommit(unsigned length)
{
    unsigned maxCount = 0;
    if (!getDeviceNameMaxCount(maxCount))
        return false;
    std::vector<Byte> reply;
    // A maximum of 20 with a length of 32 sends 20.
    return sendFeatureCommand(2, {static_cast<Byte>(std::min(maxCount, length))}, reply, NoCache);
}

bool Feature1806ConfigurableDeviceProperties::setDeviceProperties(unsigned value)
{
    std::vector<Byte> reply;
    // Only the low byte of value is sent.
    return sendFeatureCommand(3, {static_cast<Byte>(value)}, reply, NoCache);
}

}  // namespace devio
