/*
 * Gets and sets one level of feature 8300: function 0 must reply with at least one byte, which is
 * the level, and function 1 sends the level cut to one byte, uncached.
 */
#include "Feature8300Sidetone.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8300, Feature8300Sidetone)

bool Feature8300Sidetone::getSidetoneLevel(int& level)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, NoCache))
        return false;
    level = reply[0];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature8300Sidetone::getSidetoneLevel(level = %d)", level);
    return true;
}

bool Feature8300Sidetone::setSidetoneLevel(const int& level)
{
    std::vector<Byte> reply;
    return sendFeatureCommand(1, {static_cast<Byte>(level)}, reply, NoCache);
}

}  // namespace devio
