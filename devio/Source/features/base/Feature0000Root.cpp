/*
 * Implements the Root feature's requests. GetFeature maps a feature ID to its index, flag bits and
 * version. GetProtocolVersion and Ping both send the same function carrying a ping byte. TargetSw
 * keeps the protocol and target software bytes from the first successful request, under a mutex,
 * and reuses them afterwards.
 */
#include "Feature0000Root.h"

namespace devio {

DEVIO_FEATURE(0000, Feature0000Root)

bool Feature0000Root::GetFeature(unsigned featureId, unsigned* featureIndex, bool* obsolete, bool* hidden,
                                 bool* engineering, unsigned* version, Cached cached)
{
    std::vector<Byte> rsp;
    std::vector<Byte> params;
    // Only the low 16 bits of the ID are sent, so 0x12345678 goes out as 0x5678.
    put16(params, featureId & 0xFFFF);
    if (!sendFeatureCommand(kGetFeature, params, rsp, cached))
        return false;
    // Exactly three bytes: missing ones read as 0, further ones are ignored.
    const unsigned index = byteAt(rsp, 0), flags = byteAt(rsp, 1), ver = byteAt(rsp, 2);
    if (featureIndex)
        *featureIndex = index;
    // Each flag is one bit of the second byte: flags 0xA0, for example, give obsolete and
    // engineering but not hidden.
    if (obsolete)
        *obsolete = (flags & 0x80) != 0;
    if (hidden)
        *hidden = (flags & 0x40) != 0;
    if (engineering)
        *engineering = (flags & 0x20) != 0;
    if (version)
        *version = ver;
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature0000Root::GetFeature(featureId = 0x%08x, *featureIndex = %d, *obsolete = %d, *hidden = %d, "
             "*engineering = %d, *version = %d)",
             featureId, index, (flags & 0x80) != 0, (flags & 0x40) != 0, (flags & 0x20) != 0, ver);
    return true;
}

bool Feature0000Root::GetProtocolVersion(Byte ping, Byte* protocol, Byte* targetsw, Byte* pingEcho)
{
    std::vector<Byte> rsp;
    // A zero ping may be answered from the cache; any other ping value bypasses it, so its echo
    // comes from the device.
    if (!query(kGetProtocolVersion, {0, 0, ping}, rsp, 3, ping == 0 ? UseCache : NoCache))
        return false;
    if (protocol)
        *protocol = rsp[0];
    if (targetsw)
        *targetsw = rsp[1];
    if (pingEcho)
        *pingEcho = rsp[2];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature0000Root::GetProtocolVersion(ping_sent = %d, *protocol = %d, *targetsw = %d, *ping_received = %d",
             ping, rsp[0], rsp[1], rsp[2]);
    return true;
}

bool Feature0000Root::TargetSw(Byte* protocol, TargetSwBitValue* targetsw)
{
    // On the input thread the lock is not waited for: it may be held by a
    // thread that waits for a reply from there. The first request refuses by
    // itself where it would wait for a reply.
    std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
    if (on_input_thread()) {
        if (!guard.try_lock()) {
            setError(ErrWriteOnReaderThread);
            return false;
        }
    } else {
        guard.lock();
    }
    // The values are stored only after a successful request, so a failed one leaves them unknown
    // and the next call asks again.
    if (!targetSwKnown_) {
        Byte p = 0, t = 0;
        if (!GetProtocolVersion(0, &p, &t, nullptr))
            return false;
        protocol_ = p;
        targetSw_ = t;
        targetSwKnown_ = true;
    }
    if (protocol)
        *protocol = protocol_;
    if (targetsw)
        *targetsw = targetSw_;
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature0000Root::TargetSw(*protocol = %d, *targetsw = %d", protocol_,
             targetSw_);
    return true;
}

bool Feature0000Root::Ping(Byte value)
{
    std::vector<Byte> rsp;
    // need checks that three bytes arrived before rsp[2] is read.
    if (!sendFeatureCommandWithMatch(kGetProtocolVersion, {0, 0, value}, rsp, NoCache, {2}) || !need(rsp, 3))
        return false;
    // A reply whose third byte differs from the value sent counts as a failure even though the
    // request itself succeeded.
    if (rsp[2] != value) {
        setError(ErrPingEcho);
        return false;
    }
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature0000Root::Ping(%d)", value);
    return true;
}

}  // namespace devio
