/*
 * Talks to feature 0x1815 about the hosts a device is paired with: host count and current host,
 * per-host info, descriptors, friendly names and OS versions, and moving or deleting a host. Most
 * calls are a single query or command, with indexes and numbers cut to one byte by low8. The
 * string GetHostFriendlyName takes the name length from GetHostInfos and the bytes from the
 * chunked GetHostFriendlyName. It keeps each host's name in names_ and nameCached_ by slot until a
 * call with useCache false clears it.
 */
#include "Feature1815HostsInfos.h"

#include <algorithm>

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

namespace {
// Name bytes per write: SetHostFriendlyName sends the host, the byte index and these 14 bytes, 16
// in all.
constexpr std::size_t kNameBytesPerWrite = 14;

// Keeps the low 8 bits: 300 becomes 44, -1 becomes 255.
Byte low8(int value) { return static_cast<Byte>(value); }

}  // namespace

DEVIO_FEATURE_QUIET(1815, Feature1815HostsInfos)

bool Feature1815HostsInfos::GetFeatureInfos(int* capabilityMask, short* nbHost, short* currHost)
{
    std::vector<Byte> reply;
    if (!query(kGetFeatureInfos, {}, reply, 4, NoCache))
        return false;
    // Capability mask is big-endian in bytes 0 and 1; through int16_t, 0x8001 comes back as
    // -32767, while the trace shows the unsigned value.
    const unsigned mask = be16(reply, 0);
    if (capabilityMask)
        *capabilityMask = static_cast<std::int16_t>(mask);
    if (nbHost)
        *nbHost = reply[2];
    if (currHost)
        *currHost = reply[3];
    DEVIO_TRACE(kTag, 2,
                "Feature1815HostsInfos::GetFeatureInfos( *capabilityMask = %d, *nbHost = %d, *currHost = %d  )", mask,
                reply[2], reply[3]);
    return true;
}

bool Feature1815HostsInfos::GetHostInfos(short hostIndex, short* currHost, short* status, short* hostInfo2,
                                         short* hostInfo3, short* friendlyNameLen, short* hostInfo5)
{
    std::vector<Byte> reply;
    if (!query(kGetHostInfos, {low8(hostIndex)}, reply, 6, NoCache))
        return false;
    // Reply bytes 0-5 fill these outputs in order; null entries are skipped.
    short* const outs[] = {currHost, status, hostInfo2, hostInfo3, friendlyNameLen, hostInfo5};
    for (std::size_t i = 0; i < 6; ++i)
        if (outs[i])
            *outs[i] = reply[i];
    DEVIO_TRACE(kTag, 2, "Feature1815HostsInfos::GetHostInfos( currHost = %d  status = %d )", reply[0], reply[1]);
    return true;
}

bool Feature1815HostsInfos::GetHostDescriptor(short hostIndex, short page, std::vector<Byte>* descriptor)
{
    std::vector<Byte> reply;
    if (!query(kGetHostDescriptor, {low8(hostIndex), low8(page)}, reply, 16, NoCache))
        return false;
    // The whole reply goes back unparsed, with nothing stripped.
    if (descriptor)
        *descriptor = std::move(reply);
    return true;
}

bool Feature1815HostsInfos::GetHostFriendlyName(short hostIndex, short byteIndex, std::vector<Byte>* chunk)
{
    std::vector<Byte> reply;
    if (!query(kGetHostFriendlyName, {low8(hostIndex), low8(byteIndex)}, reply, 2, NoCache))
        return false;
    // The first two reply bytes are skipped; a two-byte reply gives an empty chunk.
    if (chunk)
        chunk->assign(reply.begin() + 2, reply.end());
    return true;
}

bool Feature1815HostsInfos::SetHostFriendlyName(short hostIndex, short byteIndex, std::vector<Byte> bytes)
{
    // An empty write is refused before any request is sent.
    if (bytes.empty()) {
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> params(2 + kNameBytesPerWrite, 0);
    params[0] = low8(hostIndex);
    params[1] = low8(byteIndex);
    // At most 14 bytes go out; extra bytes are dropped and shorter input is zero-padded, so 5
    // bytes leave 9 zeros.
    std::copy_n(bytes.begin(), std::min(bytes.size(), kNameBytesPerWrite), params.begin() + 2);
    return command(kSetHostFriendlyName, params);
}

bool Feature1815HostsInfos::MoveHost(short hostIndex, short newIndex)
{
    return command(kMoveHost, {low8(hostIndex), low8(newIndex)});
}

bool Feature1815HostsInfos::DeleteHost(short hostIndex) { return command(kDeleteHost, {low8(hostIndex)}); }

bool Feature1815HostsInfos::GetHostOSVersion(short hostIndex, short* hostIndexOut, short* OSType,
                                             unsigned int* OSMajorVersion, unsigned int* OSMinorVersion,
                                             unsigned int* OSPatchVersion)
{
    std::vector<Byte> reply;
    if (!query(kGetHostOSVersion, {low8(hostIndex)}, reply, 7, NoCache))
        return false;
    // Minor and patch are big-endian at bytes 3-4 and 5-6; major is the single byte 2.
    const unsigned minor = be16(reply, 3), patch = be16(reply, 5);
    if (hostIndexOut)
        *hostIndexOut = reply[0];
    if (OSType)
        *OSType = reply[1];
    if (OSMajorVersion)
        *OSMajorVersion = reply[2];
    if (OSMinorVersion)
        *OSMinorVersion = minor;
    if (OSPatchVersion)
        *OSPatchVersion = patch;
    DEVIO_TRACE(kTag, 2,
                "Feature1815HostsInfos::GetHostOSVersion( *hostIndexOut = %d, *OSType = %d, *OSMajorVersion = %d, "
                "*OSMinorVersion = %d, *OSPatchVersion = %d )",
                reply[0], reply[1], reply[2], minor, patch);
    return true;
}

bool Feature1815HostsInfos::SetHostOSVersion(short hostIndex, short OSType, unsigned int OSMajorVersion,
                                             unsigned int OSMinorVersion, unsigned int OSPatchVersion)
{
    // Same layout as the read: minor and patch go high byte first, and major keeps only its low
    // byte, so 260 is sent as 4.
    const std::vector<Byte> params{low8(hostIndex),      low8(OSType),
                                   low8(OSMajorVersion), static_cast<Byte>(OSMinorVersion >> 8),
                                   low8(OSMinorVersion), static_cast<Byte>(OSPatchVersion >> 8),
                                   low8(OSPatchVersion)};
    return command(kSetHostOSVersion, params);
}

bool Feature1815HostsInfos::GetHostFriendlyName(short hostIndex, std::string* name, bool useCache)
{
    // The cast through unsigned short makes a negative index large enough to fail the slot check:
    // -1 becomes 65535.
    const unsigned slot = static_cast<unsigned short>(hostIndex);
    if (slot >= kHostSlots) {
        setError(ErrInvalidArgument);
        return false;
    }
    // useCache false drops this slot's name and forces the read below.
    if (!useCache) {
        nameCached_[slot] = false;
        names_[slot].clear();
    }
    if (!nameCached_[slot]) {
        short echoedHost = 0, length = 0;
        // Length comes from GetHostInfos byte 4; the chunk requests use the host number the device
        // echoed in byte 0.
        if (!GetHostInfos(hostIndex, &echoedHost, nullptr, nullptr, nullptr, &length, nullptr))
            return false;
        // The chunks are kept under the slot they were asked for, whatever index the device echoed.
        std::string& cached = names_[slot];
        cached.clear();
        unsigned byteIndex = 0;
        while (byteIndex < static_cast<unsigned>(length)) {
            std::vector<Byte> chunk;
            // Each request starts at the bytes gathered so far, sent as one byte, so an offset of
            // 256 would go out as 0.
            if (!GetHostFriendlyName(echoedHost, static_cast<short>(byteIndex & 0xFF), &chunk))
                return false;
            // An empty chunk would leave byteIndex unchanged and loop forever, so it fails with
            // ErrEmptyNamePiece.
            if (chunk.empty()) {
                setError(ErrEmptyNamePiece);
                return false;
            }
            cached.append(chunk.begin(), chunk.end());
            byteIndex += static_cast<unsigned>(chunk.size());
        }
        // Trims the last chunk's excess: length 10 with 16 bytes gathered keeps the first 10.
        if (cached.size() > static_cast<unsigned>(length))
            cached.resize(static_cast<unsigned>(length));
        // Set only after the whole name is read, so a failure part-way leaves the slot uncached
        // and the next call reads again.
        nameCached_[slot] = true;
    }
    // A cache hit makes no request at all.
    if (name)
        *name = names_[slot];
    DEVIO_TRACE(kTag, 2, "Feature1815HostsInfos::GetHostFriendlyName( hostIndex = %d,  *name = %s )", hostIndex,
                names_[slot].c_str());
    return true;
}

}  // namespace devio
