/*
 * Reads the keyboard layout number from byte 0 of function 0's reply, with the request made
 * through the cache.
 */
#include "Feature4540KBLayout.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(4540, Feature4540KBLayout)

bool Feature4540KBLayout::GetKeyboardLayout(int& layout)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, UseCache))
        return false;
    layout = reply[0];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature4540KBLayout::GetKeyboardLayout(layout = %d)", layout);
    return true;
}

}  // namespace devio
