/*
 * Defines the table of receivers by USB product ID, and the bootloader product IDs, which are
 * taken from the DFU configuration.
 */
#include "SupportedReceivers.h"

#include "DFUConfiguration.h"
#include "DJTypes.h"

// Per the row layout, a mask of 3 sets bits 0 and 1, so slots 0 and 1 must be filled; 0xB sets
// bits 0, 1 and 3; 1 sets slot 0 only.
const SupportedReceiverRow g_supportedReceivers[kSupportedReceiverCount] = {
    {0x5B01, DJ_WIRELESS_AMBREL, 3},        {0x5B02, DJ_WIRELESS_AMBREL, 3},
    {0x5B03, DJ_WIRELESS_GAMING_AMBREL, 3}, {0x5B04, DJ_WIRELESS_GAMING_AMBREL, 3},
    {0x5B05, DJ_WIRELESS_GAMING_AMBREL, 3}, {0x5B06, DJ_WIRELESS_GAMING_AMBREL, 3},
    {0x5B07, DJ_WIRELESS_GAMING_AMBREL, 3}, {0x5B08, DJ_WIRELESS_GAMING_AMBREL, 3},
    {0x5C01, DJ_WIRELESS_DORVISH, 3},       {0x5C02, DJ_WIRELESS_DORVISH, 3},
    {0x5C03, DJ_WIRELESS_DORVISH, 3},       {0x5C04, DJ_WIRELESS_DORVISH, 3},
    {0x5C05, DJ_WIRELESS_VASKIN, 3},        {0x5C06, DJ_WIRELESS_VASKIN, 3},
    {0x5C07, DJ_WIRELESS_VASKIN, 3},        {0x5C08, DJ_WIRELESS_VASKIN, 0xB},
    {0x5C09, DJ_WIRELESS_VASKIN_ROM, 3},    {0x5C0A, DJ_WIRELESS_ORRINDEL, 1},
};

// Returns the DFU configuration's list as a copy, so that list stays the only source of these IDs.
std::vector<uint16_t> GetBootloaderProductIds() { return GetDFUBootloaderProductIds(); }
