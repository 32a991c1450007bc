/*
 * Queries a multi-host device's feature summary, its platform descriptors and each host's
 * platform, and sets a host's platform. Every getter asks without the cache and writes only to the
 * out-pointers that are not null. The setter sends the low bytes of both numbers with no claim.
 * Change events pass their first three bytes to Report subscribers.
 */
#include "Feature4531MultiPlatform.h"

#include <cstdint>

#include "FeatureSettings.h"

namespace devio {

namespace {

// Keeps the low 8 bits, so -1 becomes 0xFF and 0x0105 becomes 0x05.
Byte low(short value) { return static_cast<Byte>(value & 0xFF); }

template <class T>
void put(T* out, T value)
{
    if (out)
        *out = value;
}
}  // namespace

DEVIO_FEATURE(4531, Feature4531MultiPlatform)

bool Feature4531MultiPlatform::GetFeatureInfos(int* capabilityMask, short* numPlatforms, short* numPlatformDescr,
                                               short* numHosts, short* currentHost, short* currentHostPlatform)
{
    std::vector<Byte> reply;
    // Reply bytes 0-1 hold the mask, then one byte each for platforms, descriptors, hosts, current
    // host and its platform.
    if (!settings::get(*this, kGetFeatureInfos, {}, reply, 7, NoCache))
        return false;
    // The cast to int16_t makes a mask with the top bit set negative; bytes FF FF give -1.
    const int mask = static_cast<std::int16_t>(be16(reply, 0));
    const short platforms = reply[2], descriptors = reply[3], hosts = reply[4], host = reply[5],
                hostPlatform = reply[6];
    put(capabilityMask, mask);
    put(numPlatforms, platforms);
    put(numPlatformDescr, descriptors);
    put(numHosts, hosts);
    put(currentHost, host);
    put(currentHostPlatform, hostPlatform);
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature4531MultiPlatform::GetFeatureInfos(*capabilityMask = %d, numPlatforms = %d numPlatformDescr=%d "
             "numHosts=%d currentHost=%d currentHostPlatform=%d  )",
             mask, platforms, descriptors, hosts, host, hostPlatform);
    return true;
}

bool Feature4531MultiPlatform::GetPlatformDescriptor(short index, std::vector<Byte>* descriptor)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetPlatformDescriptor, {low(index)}, reply, 16, NoCache))
        return false;
    // The whole reply is handed over, not only its first 16 bytes.
    if (descriptor)
        *descriptor = reply;
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature4531MultiPlatform::GetPlatformDescriptor()");
    return true;
}

bool Feature4531MultiPlatform::GetHostPlatform(short hostIndex, short* hostIndexOut, short* status, short* platform,
                                               short* platformSource, short* autoplatform, short* autoDescr)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetHostPlatform, {low(hostIndex)}, reply, 6, NoCache))
        return false;
    // Reply bytes 0 to 5 go to these outputs in this order; null entries are skipped by put.
    short* const outputs[] = {hostIndexOut, status, platform, platformSource, autoplatform, autoDescr};
    for (std::size_t i = 0; i < 6; ++i)
        put(outputs[i], static_cast<short>(reply[i]));
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature4531MultiPlatform::GetHostPlatform(*hostIndex= %d *status = %d  platform = %d "
             "*platformSource=%d  *autoplatform =%d *autoDescr=%d )",
             reply[0], reply[1], reply[2], reply[3], reply[4], reply[5]);
    return true;
}

bool Feature4531MultiPlatform::setHostPlatform(short hostIndex, short platform)
{
    // The trace runs only after the command succeeds.
    if (!command(kSetHostPlatform, {low(hostIndex), low(platform)}))
        return false;
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature4531MultiPlatform::setHostPlatform( )");
    return true;
}

// Every event number carries the same three bytes.
void Feature4531MultiPlatform::onFeatureReport(int, const std::vector<Byte>& data)
{
    // An event with fewer than three bytes is dropped, since all three are read.
    if (data.size() < 3)
        return;
    const short a = data[0], b = data[1], c = data[2];
    Producer<Report>::produce([a, b, c](Report* s) { s->onPlatformChangeEvent(a, b, c); },
                              "Feature4531MultiPlatform::Report::onPlatformChangeEvent");
}

}  // namespace devio
