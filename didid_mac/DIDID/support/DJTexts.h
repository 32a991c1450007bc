// The texts of the library's codes and of a device record, for the library's
// own logs and for the DJ_ functions that hand them to the client
// (DJ_ErrorToString, DJ_DFUStateToString, DJ_EventToString,
// DJ_DevInfoToString answer these).
#pragma once

#include "DJTypes.h"

#include <cstdint>

// Longest text of DevInfoText, its terminating NUL included (DJ_DEVINFO_STRING_MAX).
constexpr int kDevInfoTextMax = 554;

// Texts of the codes; codes beyond the tables get a "needs to be updated" text.
const char* StatusText(uint32_t code);
const char* DFUStateText(uint32_t state);
const char* EventText(uint32_t event);
// Writes the record's fields as text (each text field cut to 79 characters)
// into `text`, which must hold kDevInfoTextMax bytes; answers the number of
// characters written (0 for a null argument).
int DevInfoText(const _DJ_DEVICEINFO* info, char* text);
