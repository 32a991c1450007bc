/*
 * Reads the device's name length, its type byte and its name. The full name is built by reading
 * the length, then requesting pieces at increasing character offsets until that length is covered.
 * The result is kept in name_, so later calls return it without any device request.
 * GetDeviceType(Type&) only wraps the byte getter with a cast.
 */
#include "Feature0005DeviceNameType.h"

#include "ErrorCode.h"
#include "FeatureSettings.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(0005, Feature0005DeviceNameType)

bool Feature0005DeviceNameType::GetCount(unsigned int* count)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature0005DeviceNameType::GetCount(*count = %d)",
                             kGetCount, {}, count, UseCache);
}

bool Feature0005DeviceNameType::GetDeviceName(Byte charIndex, std::vector<Byte>* piece)
{
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kGetDeviceName, {charIndex}, reply, UseCache))
        return false;
    if (piece)
        *piece = std::move(reply);
    return true;
}

bool Feature0005DeviceNameType::GetDeviceType(Byte* type)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature0005DeviceNameType::GetDeviceType(*type = %d)",
                             kGetDeviceType, {}, type, UseCache);
}

bool Feature0005DeviceNameType::GetDeviceType(Type& type)
{
    Byte raw = 0;
    if (!GetDeviceType(&raw))
        return false;
    // The byte is cast without checking it against any known value.
    type = static_cast<Type>(raw);
    return true;
}

bool Feature0005DeviceNameType::GetDeviceName(std::string* name)
{
    if (!nameAssembled_) {
        unsigned int count = 0;
        if (!GetCount(&count))
            return false;
        // nameAssembled_ stays false after a failed attempt, so clearing the buffer stops a
        // partial earlier name from being extended.
        name_.clear();
        // The offset is a full-width counter: pieces longer than the rest of the
        // name must not wrap it back below the count.
        unsigned int offset = 0;
        while (offset < count) {
            std::vector<Byte> piece;
            if (!GetDeviceName(static_cast<Byte>(offset), &piece))
                return false;
            // An empty piece would never advance the offset, so without this check the loop would
            // not end.
            if (piece.empty()) {
                setError(ErrEmptyNamePiece);
                return false;
            }
            name_.append(piece.begin(), piece.end());
            offset += static_cast<unsigned int>(piece.size());
        }
        // The last piece may run past the length. For example, a count of 20 with pieces of 16
        // bytes gives 32 bytes, which are cut to 20.
        if (name_.size() > count)
            name_.resize(count);
        // The flag is set only after a complete success, so a failed call makes the next call
        // rebuild the whole name.
        nameAssembled_ = true;
    }
    if (name)
        *name = name_;
    DEVIO_TRACE(kTag, 2, "Feature0005DeviceNameType::GetDeviceName(*name = %s)", name_.c_str());
    return true;
}

}  // namespace devio
