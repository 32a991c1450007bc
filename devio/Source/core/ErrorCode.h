#pragma once
// The per-thread last-error record shared by the whole library. A failing
// operation returns false (or an empty pointer) and leaves the reason here.
#include <cstdint>

#include "Types.h"

namespace devio {

// Defined inline so that every translation unit sees the constant initialiser
// and reads the variables directly rather than through a TLS wrapper call.
inline thread_local ErrorCode errcode = 0;              // reason number; 0: none
inline thread_local std::uint64_t errcode_sys = 0;      // HID++ error code or platform return code
inline thread_local const char* errcode_str = nullptr;  // fixed text or null

// Writes all three values of the calling thread.
void setError(ErrorCode code, std::uint64_t sys = 0, const char* str = nullptr);
inline void clearError() { setError(0); }

// Saves the record and writes it back on destruction (for calls that may fail
// between setting the record and returning).
class ErrorSaver {
public:
    ErrorSaver() : code_(errcode), sys_(errcode_sys), str_(errcode_str) {}
    ~ErrorSaver() { setError(code_, sys_, str_); }
    ErrorSaver(const ErrorSaver&) = delete;
    ErrorSaver& operator=(const ErrorSaver&) = delete;

private:
    ErrorCode code_;
    std::uint64_t sys_;
    const char* str_;
};

// Numbers of the shared numbering that have a name.
enum : ErrorCode {
    ErrNone = 0,
    ErrGeneric = 1,
    CommandResponseTooShort = 2,
    NoResponse = 4,
    NotConnected = 5,
    ErrHpp10NullDevice = 19,
    ErrHpp10Unknown = 21,
    NotHpp20 = 22,
    WriteExceedsCollectionSize = 25,
    ErrWriteOnReaderThread = 26,
    ErrReaderNotRunning = 27,
    ErrDeviceRemoved = 28,
    ErrEmptyNamePiece = 29,
    NotPresent = 30,
    ErrWriteFailed = 40,
    ErrSubscribeCast = 43,
    ErrHpp20Base = 44,
    ErrInvalidArgument = 46,
    ErrHpp20Unknown = 54,
    ErrAbandoned = 55,
    ErrEchoMismatch = 56,
    ErrUnknownItem = 57,    // index at or beyond the items the device has described
    ErrNotCapable = 58,     // item lacks the capability asked for, or index beyond a list of declared widths
    ErrWidthMismatch = 59,  // value length differs from the declared width
    ErrGroupNotOpen = 60,   // settings group 0 where one is required, or a group that is not open
    ErrSpuriousWrite = 61,
    ErrPairedCountMismatch = 65,
    ErrReplayRunning = 66,
    FwVersionChanged = 67,
    ErrSoftwareIdClash = 68,
    ErrShutDown = 72,
    ErrInvalidConfigItem = 76,
    ErrAmbrelEnumeration = 77,
    ErrPingEcho = 78,
};

// Error-reply decoding: byte 2 is 0x8F (HID++ 1.0) or 0xFF (HID++ 2.0), the
// code is byte 5.
ErrorCode hpp10ErrorNumber(unsigned code);  // 8 + code for 0..12, else 21
ErrorCode hpp20ErrorNumber(unsigned code);  // 44 + code for 0..9, else 54

// The numbers the device object retries after a ping.
bool isSoftError(ErrorCode code);

}  // namespace devio
