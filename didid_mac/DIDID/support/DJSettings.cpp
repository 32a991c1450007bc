/*
 * Hands out one DJSettings record per process, made at first call.
 */
#include "DJSettings.h"

DJSettings& GetDJSettings()
{
    static DJSettings settings;
    return settings;
}
