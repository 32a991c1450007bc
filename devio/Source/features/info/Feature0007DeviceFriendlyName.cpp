/*
 * Reads and writes the device's friendly name, and reads its default name, through feature 0x0007,
 * 15 bytes at a time. The chunk calls exchange one charIndex with the device. The string calls
 * first ask GetFriendlyNameLen for a length or maximum and then loop over chunks. Reads go through
 * the second GetNameHelper, which appends chunks until the length is reached, a chunk starts with
 * 0 or a fetch fails, then trims the padding. SetFriendlyName(string) clips the name to the
 * maximum, moves the cut back before a UTF-8 character that would not fit, and writes zero-padded
 * chunks at charIndex 0, 15, 30 and on.
 */
#include "Feature0007DeviceFriendlyName.h"

#include <algorithm>

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

namespace {
// Name bytes per read reply after its echoed index byte, and per write chunk.
constexpr unsigned kChunkSize = 15;
}  // namespace

const unsigned short Feature0007DeviceFriendlyName::Leading[5] = {0xFC, 0xF8, 0xF0, 0xE0, 0xC0};

DEVIO_FEATURE(0007, Feature0007DeviceFriendlyName)

bool Feature0007DeviceFriendlyName::GetFriendlyNameLen(unsigned short* nameLen, unsigned short* nameMaxLen,
                                                       unsigned short* defaultNameLen)
{
    std::vector<Byte> reply;
    // Reply bytes in order: current name length, maximum length, default name length; each output
    // pointer may be null.
    if (!query(kGetFriendlyNameLen, {}, reply, 3, NoCache))
        return false;
    if (nameLen)
        *nameLen = reply[0];
    if (nameMaxLen)
        *nameMaxLen = reply[1];
    if (defaultNameLen)
        *defaultNameLen = reply[2];
    DEVIO_TRACE(kTag, 2,
                "Feature0007DeviceFriendlyName::GetFriendlyNameLen(*nameLen = %d, *nameMaxLen = %d, "
                "*defaultNameLen = %d)",
                reply[0], reply[1], reply[2]);
    return true;
}

bool Feature0007DeviceFriendlyName::GetNameHelper(unsigned short charIndex, std::vector<Byte>* chunk, int function,
                                                  std::string operation)
{
    std::vector<Byte> reply;
    // Only the low byte of charIndex is sent, so 260 goes out as 4.
    if (!sendFeatureCommand(function, {static_cast<Byte>(charIndex)}, reply, NoCache)) {
        DEVIO_TRACE(kTag, 0, "Feature0007DeviceFriendlyName::%s(charIndex = %d), feature command returned false",
                    operation.c_str(), charIndex);
        return false;
    }
    // A read reply must hold the echoed index plus a full chunk, 16 bytes at least.
    if (reply.size() < 1 + kChunkSize) {
        DEVIO_TRACE(kTag, 0, "Feature0007DeviceFriendlyName::%s(charIndex = %d), response too short", operation.c_str(),
                    charIndex);
        setError(CommandResponseTooShort);
        return false;
    }
    // A mismatched echo is only traced; the chunk is still returned.
    if (reply[0] != charIndex)
        DEVIO_TRACE(kTag, 0,
                    "Feature0007DeviceFriendlyName::%s(charIndex = %d), return charIndex (= %d) does not match "
                    "parameter charIndex",
                    operation.c_str(), charIndex, reply[0]);
    // The chunk gets every byte after the index byte, so a longer reply gives a chunk longer than
    // 15.
    if (chunk)
        chunk->assign(reply.begin() + 1, reply.end());
    DEVIO_TRACE(kTag, 2, "Feature0007DeviceFriendlyName::%s(charIndex = %d)", operation.c_str(), charIndex);
    return true;
}

bool Feature0007DeviceFriendlyName::GetFriendlyName(unsigned short charIndex, std::vector<Byte>* chunk)
{
    return GetNameHelper(charIndex, chunk, kGetFriendlyName, "GetFriendlyName");
}

bool Feature0007DeviceFriendlyName::GetDefaultFriendlyName(unsigned short charIndex, std::vector<Byte>* chunk)
{
    return GetNameHelper(charIndex, chunk, kGetDefaultFriendlyName, "GetDefaultFriendlyName");
}

bool Feature0007DeviceFriendlyName::SetFriendlyName(unsigned short charIndex, const std::vector<Byte>& bytes)
{
    std::vector<Byte> params;
    params.reserve(bytes.size() + 1);
    // Write parameters are the index byte and then the bytes as given; this call neither pads nor
    // limits them.
    params.push_back(static_cast<Byte>(charIndex));
    params.insert(params.end(), bytes.begin(), bytes.end());
    std::vector<Byte> reply;
    if (!query(kSetFriendlyName, params, reply, 1, NoCache))
        return false;
    // As with reads, a wrong echoed index is traced and the call still succeeds.
    if (reply[0] != charIndex)
        DEVIO_TRACE(kTag, 0,
                    "Feature0007DeviceFriendlyName::SetFriendlyName(charIndex = %d), return charIndex (= %d) does "
                    "not match parameter charIndex",
                    charIndex, reply[0]);
    DEVIO_TRACE(kTag, 2, "Feature0007DeviceFriendlyName::SetFriendlyName(charIndex = %d)", reply[0]);
    return true;
}

bool Feature0007DeviceFriendlyName::ResetFriendlyName()
{
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kResetFriendlyName, {}, reply, NoCache)) {
        DEVIO_TRACE(kTag, 0, "Feature0007DeviceFriendlyName::ResetFriendlyName() failed");
        return false;
    }
    DEVIO_TRACE(kTag, 2, "Feature0007DeviceFriendlyName::ResetFriendlyName()");
    return true;
}

bool Feature0007DeviceFriendlyName::GetNameHelper(std::string* name, unsigned short length,
                                                  std::function<bool(unsigned short, std::vector<Byte>*)> fetch)
{
    // A null output fails before any request; a zero length succeeds with the name left empty by
    // the clear.
    if (!name)
        return false;
    name->clear();
    if (length == 0)
        return true;
    unsigned int charIndex = 0;
    do {
        std::vector<Byte> chunk;
        if (!fetch(static_cast<unsigned short>(charIndex), &chunk))
            return false;
        // An empty chunk, or one starting with 0, ends the name early and keeps what was read so
        // far.
        if (chunk.empty() || chunk[0] == 0)
            break;
        name->append(chunk.begin(), chunk.end());
        // Worked: length 20 reads index 0 (15 bytes), then index 15 (15 more), giving 30 bytes,
        // which the resize below cuts to 20.
        charIndex += static_cast<unsigned int>(chunk.size());
    } while (charIndex < length);
    // The last chunk carries the device's padding beyond the name's end.
    if (name->size() > length)
        name->resize(length);
    return true;
}

bool Feature0007DeviceFriendlyName::GetFriendlyName(std::string* name)
{
    unsigned short length = 0;
    if (!GetFriendlyNameLen(&length, nullptr, nullptr))
        return false;
    return GetNameHelper(
        name, length, [this](unsigned short index, std::vector<Byte>* chunk) { return GetFriendlyName(index, chunk); });
}

bool Feature0007DeviceFriendlyName::GetDefaultFriendlyName(std::string* name)
{
    unsigned short length = 0;
    if (!GetFriendlyNameLen(nullptr, nullptr, &length))
        return false;
    return GetNameHelper(name, length, [this](unsigned short index, std::vector<Byte>* chunk) {
        return GetDefaultFriendlyName(index, chunk);
    });
}

bool Feature0007DeviceFriendlyName::SetFriendlyName(const std::string& name)
{
    unsigned short maxLen = 0;
    if (!GetFriendlyNameLen(nullptr, &maxLen, nullptr))
        return false;
    // Worked: a 40-byte name on a device with maximum 32 is clipped to 32 before the UTF-8 check.
    std::size_t length = std::min<std::size_t>(name.size(), maxLen);

    // Never leave a partial UTF-8 character at the end of what is written.
    if (length > 0 && static_cast<Byte>(name[length - 1]) >= 0x80) {
        // Scans back from the last kept byte to the nearest lead byte; continuation bytes
        // 0x80-0xBF match no mask and are stepped over.
        for (std::size_t i = length; i-- > 0;) {
            const int lead = static_cast<signed char>(name[i]);
            bool found = false;
            // Masks are tried longest first, so each lead byte matches its own length: 0xE2 fails
            // 0xFC, 0xF8 and 0xF0, then matches 0xE0 at row 3, a 3-byte character.
            for (int row = 0; row < 5; ++row) {
                if ((lead & Leading[row]) == Leading[row]) {
                    const std::size_t sequence = 6 - row;
                    // With maxLen 32 and a 3-byte lead at index 30, 30 + 3 = 33 > 32, so length
                    // becomes 30 and the whole character is dropped.
                    if (i + sequence > maxLen)
                        length = i;
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
    }
    // An empty name, or one whose only character was cut away, writes nothing and succeeds.
    if (length == 0)
        return true;

    for (std::size_t charIndex = 0; charIndex < length; charIndex += kChunkSize) {
        const std::size_t count = std::min<std::size_t>(kChunkSize, length - charIndex);
        // Worked: a 20-byte name writes bytes 0-14 at index 0, then 5 name bytes and 10 zeros at
        // index 15.
        std::vector<Byte> chunk(kChunkSize, 0);
        std::copy_n(name.begin() + static_cast<std::ptrdiff_t>(charIndex), count, chunk.begin());
        // A failed chunk stops the write, and the chunks before it stay written on the device.
        if (!SetFriendlyName(static_cast<unsigned short>(charIndex), chunk)) {
            DEVIO_TRACE(kTag, 0, "Feature0007DeviceFriendlyName::SetFriendlyName(charIndex = %d) failed",
                        static_cast<int>(charIndex));
            return false;
        }
    }
    return true;
}

}  // namespace devio
