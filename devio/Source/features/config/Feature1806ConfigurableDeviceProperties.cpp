/*
 * Writes a device name in 15-byte pieces, each tagged with its byte offset. It then commits a
 * length clamped to the device's maximum name count, which getDeviceNameMaxCount reads with
 * UseCache. setDeviceProperties sends one byte.
 */
#include "Feature1806ConfigurableDeviceProperties.h"

#include <algorithm>

#include "ErrorCode.h"
#include "FeatureSettings.h"
#include "xlog.h"

namespace devio {

namespace {
// This is the number of name bytes per request; with the offset byte, each parameter list is at
// most 16 bytes.
constexpr unsigned kPieceSize = 15;
constexpr unsigned kLastOffset = 0xFF;
}  // namespace

DEVIO_FEATURE(1806, Feature1806ConfigurableDeviceProperties)

bool Feature1806ConfigurableDeviceProperties::getDeviceNameMaxCount(unsigned& count)
{
    count = 0;
    return settings::getByte(*this, kGetDeviceNameMaxCount, {}, &count, UseCache);
}

bool Feature1806ConfigurableDeviceProperties::setDeviceName(unsigned offset, std::vector<Byte> name, unsigned chunk)
{
    (void)chunk;  // the pieces are counted from the caller's offset
    // Each piece carries its offset in one byte: a name whose last piece would
    // start beyond 255 cannot be written, and nothing of it is sent.
    const std::size_t pieces = name.empty() ? 1 : (name.size() + kPieceSize - 1) / kPieceSize;
    // The test is written as a subtraction so that nothing overflows. Offset 200 with a 60-byte
    // name gives 4 pieces, the last at 245, and passes. Offset 220 would put the last piece at
    // 265, and since 45 > 35 the name is refused.
    if (offset > kLastOffset || (pieces - 1) * kPieceSize > kLastOffset - offset) {
        setError(ErrInvalidArgument);
        return false;
    }
    for (std::size_t start = 0;; start += kPieceSize) {
        // An empty name still sends one request, holding only the offset byte.
        const std::size_t count = std::min<std::size_t>(kPieceSize, name.size() - start);
        std::vector<Byte> params;
        params.reserve(count + 1);
        params.push_back(static_cast<Byte>(offset + start));
        const auto from = name.begin() + static_cast<std::ptrdiff_t>(start);
        params.insert(params.end(), from, from + static_cast<std::ptrdiff_t>(count));
        if (!command(kSetDeviceName, params))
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
    // The length sent is at most maxCount and is then cut to one byte.
    return command(kSetDeviceNameCommit, {static_cast<Byte>(std::min(maxCount, length))});
}

bool Feature1806ConfigurableDeviceProperties::setDeviceProperties(unsigned value)
{
    return command(kSetDeviceProperties, {static_cast<Byte>(value)});
}

}  // namespace devio
