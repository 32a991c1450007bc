/*
 * Reads and writes a headset's sidetone level, one byte each way, through the feature's two
 * functions.
 */
#include "Feature8300Sidetone.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8300, Feature8300Sidetone)

bool Feature8300Sidetone::getSidetoneLevel(int& level)
{
    // Uncached, so each call asks the device for the current level.
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature8300Sidetone::getSidetoneLevel(level = %d)",
                             kGetSidetoneLevel, {}, &level, NoCache);
}

bool Feature8300Sidetone::setSidetoneLevel(const int& level)
{
    return command(kSetSidetoneLevel, {static_cast<Byte>(level)});
}

}  // namespace devio
