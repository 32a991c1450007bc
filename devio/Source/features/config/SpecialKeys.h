#pragma once
// What the three special-keys features (0x1B00, 0x1B03, 0x1B04) read alike:
// the control count, the control information record and the key event.
#include <cstdint>
#include <vector>

#include "FeatureSettings.h"

namespace devio {
namespace special_keys {

// The functions the three features share.
enum Fn : std::uint8_t { kGetCount = 0, kGetCtrlIdInfo = 1 };

// Function 0 (cached): the number of controls, reply byte 0.
inline bool getCount(Feature& feature, unsigned* count)
{
    return settings::getByte(feature, kGetCount, {}, count, UseCache);
}

// Function 1 (cached) for the control at `index`: at least 5 reply bytes
// (control ID, task ID, flags); shorter ones are extended with zeros to the 9
// bytes of the longest layout, so that fields the reply lacks read 0.
inline bool getCtrlIdInfo(Feature& feature, unsigned index, std::vector<Byte>& info, unsigned* controlId,
                          unsigned* taskId, Byte* flags)
{
    if (!settings::get(feature, kGetCtrlIdInfo, {static_cast<Byte>(index)}, info, 5, UseCache))
        return false;
    if (info.size() < 9)
        info.resize(9, 0);
    if (controlId)
        *controlId = Feature::be16(info, 0);
    if (taskId)
        *taskId = Feature::be16(info, 2);
    if (flags)
        *flags = info[4];
    return true;
}

// A key event: at least 8 bytes, four big-endian control IDs (the controls
// held down, 0 where there is none). False when the event is too short.
inline bool heldControls(const std::vector<Byte>& data, std::vector<unsigned>& controls)
{
    if (data.size() < 8)
        return false;
    controls = {Feature::be16(data, 0), Feature::be16(data, 2), Feature::be16(data, 4), Feature::be16(data, 6)};
    return true;
}

}  // namespace special_keys
}  // namespace devio
