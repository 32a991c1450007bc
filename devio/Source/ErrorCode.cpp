/*
 * Keeps the last error as a code, a system value and a text pointer, and turns HID++ error replies
 * into codes.
 */
#include "ErrorCode.h"

namespace devio {

// The text pointer is kept as given, so its string must outlive any later read.
void setError(ErrorCode code, std::uint64_t sys, const char* str)
{
    errcode = code;
    errcode_sys = sys;
    errcode_str = str;
}

// Code 3 gives 11; codes above 12 give ErrHpp10Unknown.
ErrorCode hpp10ErrorNumber(unsigned code) { return code <= 12 ? 8 + code : ErrHpp10Unknown; }

ErrorCode hpp20ErrorNumber(unsigned code) { return code <= 9 ? ErrHpp20Base + code : ErrHpp20Unknown; }

bool setErrorFromErrorReply(const Bytes& report)
{
    if (report.size() < 6)
        return false;
    const unsigned code = report[5];
    // Byte 2 picks the protocol (0x8F or 0xFF) and byte 5 the code, which is also kept as the
    // system value.
    if (report[2] == 0x8F) {
        setError(hpp10ErrorNumber(code), code);
        return true;
    }
    if (report[2] == 0xFF) {
        setError(hpp20ErrorNumber(code), code);
        return true;
    }
    return false;
}

bool isSoftError(ErrorCode code)
{
    switch (code) {
    case NoResponse: case 15: case 17: case 52: case ErrSpuriousWrite: case ErrSoftwareIdClash:
        return true;
    default:
        return false;
    }
}

}  // namespace devio
