/*
 * Maps status, update-state and event codes to fixed texts by indexing three tables, and formats a
 * device record into a caller's buffer. Each code function passes its table and a fallback text to
 * one template that bounds the index by the table's length, so a new text needs only a new table
 * entry.
 */
#include "DJTexts.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

namespace {

const char* const kStatusTexts[] = {
    "Success",         "Invalid Param",   "Invalid Handle",    "Not Supported",  "No FW Update",
    "Negative answer", "Positive answer", "Low Battery",       "Device Error",   "Too many devices",
    "Link Loss",       "Resource Error",  "Generic DFU Error", "Critical error", "A DFU is in progress",
};
const char* const kDFUStateTexts[] = {"UNKNOWN", "UPTODATE",        "AVAILABLE", "INITIATED",
                                      "FAILED",  "NEWER_SW_NEEDED", "SUCCEEDED", "UNRECOVERABLE"};
const char* const kEventTexts[] = {
    "DEVICE ARRIVAL", "DEVICE REMOVAL",    "ENUMERATION COMPLETE", "WIRELESS STATUS",
    "DFU PROGRESS",   "DFU BATTERY CHECK", "DFU STATUS CHANGED",   "BATTERY STATUS",
    "USER ACTIVITY",  "DEVICE POWER UP",   "DFU MILESTONE",        "PAIRING STATUS",
};

template <size_t N>
const char* TextOf(const char* const (&texts)[N], uint32_t code, const char* beyond)
{
    // The code is unsigned, so one comparison bounds it: with the 15 status texts, code 14 gives
    // "A DFU is in progress" and code 15 gives the fallback.
    return code < N ? texts[code] : beyond;
}

}  // namespace

const char* StatusText(uint32_t code) { return TextOf(kStatusTexts, code, "DJ_ErrorToString needs to be updated"); }

const char* DFUStateText(uint32_t state)
{
    return TextOf(kDFUStateTexts, state, "DJ_DFUStateToString needs to be updated");
}

const char* EventText(uint32_t event) { return TextOf(kEventTexts, event, "DJ_EventToString needs to be updated"); }

int DevInfoText(const _DJ_DEVICEINFO* info, char* text)
{
    if (!text)
        return 0;
    if (!info) {
        *text = '\0';
        return 0;
    }
    const int length =
        std::snprintf(text, kDevInfoTextMax,
                      "DevType [%d]\nParent [0X%" PRIx64
                      "]\nRadioType [%d]\nModelID [0X%x]\nName [%.79s]\nRadioStatus [%d]\n"
                      "Flags [%d]\nSlider [%d]\nDFUStatus [%d]\nBattery [%d]\nSN [%.79s]\nFW [%.79s]\nNextFW [%.79s]",
                      int32_t(info->DevType), info->Parent, int32_t(info->RadioType), info->ModelID, info->Name,
                      int32_t(info->RadioStatus), int32_t(info->Flags), int32_t(info->Slider), int32_t(info->DFUStatus),
                      int32_t(info->Battery), info->SN, info->FW, info->NextFW);
    // snprintf answers the length of the full text, so a record whose text would not fit is
    // reported as kDevInfoTextMax - 1, the characters actually stored; a negative answer becomes
    // 0.
    return length < 0 ? 0 : std::min(length, kDevInfoTextMax - 1);
}
