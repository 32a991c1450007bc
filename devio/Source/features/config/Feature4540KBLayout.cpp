/*
 * Reads the keyboard layout byte through settings::getByte with UseCache, so repeated calls can be
 * served from the cache.
 */
#include "Feature4540KBLayout.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(4540, Feature4540KBLayout)

bool Feature4540KBLayout::GetKeyboardLayout(int& layout)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature4540KBLayout::GetKeyboardLayout(layout = %d)",
                             kGetKeyboardLayout, {}, &layout, UseCache);
}

}  // namespace devio
