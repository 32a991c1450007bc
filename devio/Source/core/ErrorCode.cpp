/*
 * Writes the calling thread's last-error record and maps HID++ 1.0 and 2.0 error-reply codes onto
 * the shared numbering.
 */
#include "ErrorCode.h"

namespace devio {

void setError(ErrorCode code, std::uint64_t sys, const char* str)
{
    errcode = code;
    errcode_sys = sys;
    errcode_str = str;
}

ErrorCode hpp10ErrorNumber(unsigned code) { return code <= 12 ? 8 + code : ErrHpp10Unknown; }

ErrorCode hpp20ErrorNumber(unsigned code) { return code <= 9 ? ErrHpp20Base + code : ErrHpp20Unknown; }

bool isSoftError(ErrorCode code)
{
    switch (code) {
        case NoResponse:
        case 15:
        case 17:
        case 52:
        case ErrSpuriousWrite:
        case ErrSoftwareIdClash:
            return true;
        default:
            return false;
    }
}

}  // namespace devio
