/*
 * Holds the one process-wide DFUSettings record, built with its defaults on first use.
 */
#include "DFUSettings.h"

DFUSettings& GetDFUSettings()
{
    static DFUSettings settings;
    return settings;
}
