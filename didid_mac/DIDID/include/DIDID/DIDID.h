// The receiver update library's interface: flat functions with unmangled
// names. A client starts the library with an event callback, receives an
// arrival and a removal event for every receiver and paired device found,
// reads each device's record by its handle, opens a receiver's pairing lock,
// unpairs devices, watches user activity and starts firmware updates.
//
// Every event reaches the callback on a thread of the library, never on the
// client's threads, and callbacks never overlap. A handle stays valid until
// the device's removal event and is never reused within the process; ~0
// names the built-in "Generic Receiver" record.
#pragma once

#include "DJTypes.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The event callback: (context, handle, event, parameter); its result is ignored.
typedef uint32_t (*DJ_CALLBACK)(void* context, uint64_t handle, DJ_EVENTTYPE event, uint64_t parameter);

// The handle of the built-in default receiver record.
#define DJ_DEFAULT_RECEIVER_HANDLE (~(uint64_t)0)

// Longest text of DJ_DevInfoToString, its terminating NUL included.
#define DJ_DEVINFO_STRING_MAX 554

// Starts the library: stores the callback, finds the receivers and their
// paired devices (their arrival events come on the library's threads), waits
// until the paired devices have announced themselves or the enumeration
// limit (30 s by default) has passed, raises ENUMERATION COMPLETE and
// returns. The command line is not used. 0; 11 when the library cannot watch
// the HID devices (no callback is kept then); 3 inside the callback. A second
// call while running only replaces the callback (0).
DJ_STATUS DJ_Initialize(DJ_CALLBACK callback, void* context, const char* commandLine);
// Clears the callback (no event reaches the client afterwards), then stops
// and deletes every device. 0; 3 inside the callback (nothing is done).
DJ_STATUS DJ_Deinitialize(void);

// 1 when a pointer is null, else 0; the three values are left as they are.
DJ_STATUS DJ_GetDIDIDVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
// A copy of the device's record: 0; 8 for an unknown handle; 1 for a null record.
DJ_STATUS DJ_GetDeviceInfo(uint64_t handle, _DJ_DEVICEINFO* info);
// Unpairs a paired device: 14 while an update runs; 2 for an unknown or
// departing device; else the device's answer.
DJ_STATUS DJ_DisconnectDevice(uint64_t handle);
// Unpairs the device, then opens the receiver's pairing lock for 30 s.
DJ_STATUS DJ_MoveDevice(uint64_t device, uint64_t receiver);
// Opens a receiver's pairing lock for `seconds` (0 closes it): 14 while an
// update runs; 2 for an unknown handle; 3 for a device that is no receiver.
DJ_STATUS DJ_OpenReceiver(uint64_t handle, uint32_t seconds);
// Watches user activity every `interval` ms (0: stop watching): 1 for an
// interval from 1 to 99; 14 for a non-zero interval while an update runs.
DJ_STATUS DJ_ScanActivity(uint32_t interval);
// Action 0 starts an update, 1 and 2 set the worker's client and cancel
// events, 3 starts a recovery, 4 and 5 choose the upgrade type (any handle).
DJ_STATUS DJ_DFUAction(uint64_t handle, uint32_t action, int silent);
// For devices that answer later than real ones (simulated devices on a busy
// machine): from now on, in this process, each wait of an update for an
// answer of a bootloader lasts at least `ms` (longer ones keep theirs; the
// leave of a bootloader, which nothing answers, keeps its own). Real devices
// need no more than the documented times, which stay the defaults. 0.
DJ_STATUS DJ_SetLeastReplyTime(uint32_t ms);
// How the last update that ended went, in `end`: 0; 1 for a null record.
// Read once the client has the news of its end (DFU STATUS CHANGED with its
// final status), it is that update's end, unless the client has started
// another update since, which has ended too (the handle then tells which).
DJ_STATUS DJ_GetDFUEnd(DJ_DFUEND* end);
// The newest part of the engine log: up to *size bytes; *size := the count,
// *percentage := the share of the log left out. 1 for a null buffer or size
// 0; 3 when the log cannot be read.
DJ_STATUS DJ_GetEngineLog(char* buffer, uint32_t* size, uint16_t* percentage);
// Starts a forced update from the firmware file (and the signature file, for
// receivers), the oldest firmware, or the crash-test file of the update
// folder: 2 when DJ_GetDeviceInfo knows no record for the handle, 3 without a
// firmware path, 1 when the crash-test path does not fit, else the worker's
// answer (2 for the default record's handle, which names no device).
DJ_STATUS DJ_ForceDFU(uint64_t handle, int silent, int forceOldest, const char* firmware, int forceCrash,
                      const char* signature);
// Whether the update of the device `handle` can write the image in the file
// `firmware` (with the signature file `signature`, or null): both are read as
// an update reads them and checked by the update engine chosen for the
// device, before anything is sent (the window the bootloader reports is known
// only to an update: here a line is checked against the widest, 0 to 0xFFFF,
// at the size it is sent), and a signature file must hold one whole 16-byte
// line at least (an update sends its lines, 16 bytes each from address 0 up
// to 256, and never the bytes after the last whole one). Nothing reaches the
// device. 0 (Success);
// 1 for a null or too long path; 2 for an unknown handle; 3 when no engine
// takes the device; 11 when a file cannot be read or the engine refuses it
// (the reason in the engine log).
DJ_STATUS DJ_CheckFirmwareFiles(uint64_t handle, const char* firmware, const char* signature);
// DJ_CheckFirmwareFiles that also tells what it found of each file in
// `check` (which may be null; a file the engine refuses is DJ_FILE_REFUSED),
// and refuses an image made for the simulated
// devices (the test marker at its address 0) unless check->acceptTestImage
// is set: 11 then, with the firmware file's state DJ_FILE_TEST_IMAGE.
// DJ_CheckFirmwareFiles lets such an image pass.
DJ_STATUS DJ_CheckFirmwareFilesEx(uint64_t handle, const char* firmware, const char* signature, DJ_FILECHECK* check);
// Not supported (3); the handle may be left out.
#ifdef __cplusplus
#define DJ_OPTIONAL_HANDLE = nullptr
#else
#define DJ_OPTIONAL_HANDLE
#endif
DJ_STATUS DJ_GetDefaultReceiver(uint64_t* handle DJ_OPTIONAL_HANDLE);
DJ_STATUS DJ_GetDefaultWirelessDevice(uint64_t* handle DJ_OPTIONAL_HANDLE);
#undef DJ_OPTIONAL_HANDLE

// Texts of the codes; codes beyond the tables get a "needs to be updated" text.
const char* DJ_ErrorToString(uint32_t code);
const char* DJ_DFUStateToString(uint32_t state);
const char* DJ_EventToString(uint32_t event);
// Writes the record's fields as text (each text field cut to 79 characters)
// into `text`, which must hold DJ_DEVINFO_STRING_MAX bytes; answers the
// number of characters written (0 for a null argument).
int DJ_DevInfoToString(const _DJ_DEVICEINFO* info, char* text);

#ifdef __cplusplus
}

// The library's reader of an option from a command-line text.
#include "DJCommandLine.h"

#include <type_traits>
// The callback form the client is written against: unsigned long handle and parameter.
static_assert(std::is_same_v<DJ_CALLBACK, unsigned (*)(void*, unsigned long, DJ_EVENTTYPE, unsigned long)>,
              "callback form");
#endif
