/*
 * Reads the device's feature table: how many features it has, and, for one table index, the 16-bit
 * feature ID, three flag bits and a version byte. Both functions go through the feature's command
 * path with UseCache. GetCount is a one-byte getter built on settings::getByte. GetFeatureID
 * decodes a four-byte reply itself.
 */
#include "Feature0001FeatureSet.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(0001, Feature0001FeatureSet)

bool Feature0001FeatureSet::GetCount(unsigned* count)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature0001FeatureSet::GetCount(* count = %d)", kGetCount,
                             {}, count, UseCache);
}

bool Feature0001FeatureSet::GetFeatureID(unsigned featureIndex, unsigned* featureID, bool* engineeringHidden,
                                         bool* swHidden, bool* obsolete, unsigned* version)
{
    std::vector<Byte> rsp;
    // The index is cast to one byte before it is sent, so index 0x101 goes out as 0x01.
    if (!sendFeatureCommand(kGetFeatureID, {static_cast<Byte>(featureIndex)}, rsp, UseCache))
        return false;
    // Exactly four bytes: missing ones read as 0.
    const unsigned id = be16(rsp, 0), flags = byteAt(rsp, 2), ver = byteAt(rsp, 3);
    if (featureID)
        *featureID = id;
    if (obsolete)
        *obsolete = (flags & 0x80) != 0;
    if (swHidden)
        *swHidden = (flags & 0x40) != 0;
    if (engineeringHidden)
        *engineeringHidden = (flags & 0x20) != 0;
    if (version)
        *version = ver;
    // The trace shows every decoded value, including those whose output pointer was null.
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__,
             "Feature0001FeatureSet::GetFeatureID(featureIndex = %d, *featureID = 0x%08x, *engineeringHidden = %d, "
             "*swHidden = %d, *obsolete = %d, *version = %d)",
             featureIndex, id, (flags & 0x20) != 0, (flags & 0x40) != 0, (flags & 0x80) != 0, ver);
    return true;
}

}  // namespace devio
