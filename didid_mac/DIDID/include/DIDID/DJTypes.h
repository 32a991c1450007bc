// Codes shared by the receiver update library and its clients.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result of every DJ_ function that answers a status.
typedef enum DJ_STATUS {
    DJ_SUCCESS = 0,
    DJ_INVALID_PARAM = 1,
    DJ_INVALID_HANDLE = 2,
    DJ_NOT_SUPPORTED = 3,
    DJ_NO_FW_UPDATE = 4,
    DJ_NEGATIVE_ANSWER = 5,
    DJ_POSITIVE_ANSWER = 6,
    DJ_LOW_BATTERY = 7,
    DJ_DEVICE_ERROR = 8,
    DJ_TOO_MANY_DEVICES = 9,
    DJ_LINK_LOSS = 10,
    DJ_RESOURCE_ERROR = 11,
    DJ_GENERIC_DFU_ERROR = 12,
    DJ_CRITICAL_ERROR = 13,
    DJ_DFU_IN_PROGRESS = 14,
} DJ_STATUS;

// The events a client receives through its callback.
typedef enum DJ_EVENTTYPE {
    DJ_EVENT_DEVICE_ARRIVAL = 0,
    DJ_EVENT_DEVICE_REMOVAL = 1,
    DJ_EVENT_ENUMERATION_COMPLETE = 2,
    DJ_EVENT_WIRELESS_STATUS = 3,
    DJ_EVENT_DFU_PROGRESS = 4,
    DJ_EVENT_DFU_BATTERY_CHECK = 5,
    DJ_EVENT_DFU_STATUS_CHANGED = 6,
    DJ_EVENT_BATTERY_STATUS = 7,
    DJ_EVENT_USER_ACTIVITY = 8,
    DJ_EVENT_DEVICE_POWER_UP = 9,
    DJ_EVENT_DFU_MILESTONE = 10,
    DJ_EVENT_PAIRING_STATUS = 11,
} DJ_EVENTTYPE;

// A device's update state (field DFUStatus of its record).
typedef enum DJ_DFUSTATUS {
    DJ_DFU_UNKNOWN = 0,
    DJ_DFU_UPTODATE = 1,
    DJ_DFU_AVAILABLE = 2,
    DJ_DFU_INITIATED = 3,
    DJ_DFU_FAILED = 4,
    DJ_DFU_NEWER_SW_NEEDED = 5,
    DJ_DFU_SUCCEEDED = 6,
    DJ_DFU_UNRECOVERABLE = 7,
} DJ_DFUSTATUS;

// Field DevType: 0 a receiver, 4 a receiver in firmware-update mode, the other
// values paired devices as their receiver reports them, all ones unknown.
typedef enum DJ_DEVICETYPE {
    DJ_DEVICETYPE_RECEIVER = 0,
    DJ_DEVICETYPE_PAIRED_1 = 1,
    DJ_DEVICETYPE_PAIRED_2 = 2,
    DJ_DEVICETYPE_PAIRED_3 = 3,
    DJ_DEVICETYPE_HID_BOOTLOADER = 4,
    DJ_DEVICETYPE_PAIRED_5 = 5,
    DJ_DEVICETYPE_PAIRED_6 = 6,
    DJ_DEVICETYPE_PAIRED_7 = 7,
    DJ_DEVICETYPE_PAIRED_8 = 8,
    DJ_DEVICETYPE_PAIRED_9 = 9,
    DJ_DEVICETYPE_PAIRED_10 = 10,
    DJ_DEVICETYPE_PAIRED_11 = 11,
    DJ_DEVICETYPE_UNKNOWN = -1,
} DJ_DEVICETYPE;

// Field RadioType: the receiver's radio family (it chooses the receiver class);
// a paired device carries 1, 0 or 5 by its link protocol, or its receiver's type.
typedef enum DJ_WIRELESSTYPE {
    DJ_WIRELESS_ORRINDEL = 0,
    DJ_WIRELESS_LINK_1 = 1,
    DJ_WIRELESS_DORVISH = 2,
    DJ_WIRELESS_VASKIN = 3,
    DJ_WIRELESS_AMBREL = 4,
    DJ_WIRELESS_LINK_5 = 5,
    DJ_WIRELESS_BOOTLOADER = 8,
    DJ_WIRELESS_GAMING_AMBREL = 9,
    DJ_WIRELESS_VASKIN_ROM = 10,
} DJ_WIRELESSTYPE;

// What DJ_CheckFirmwareFilesEx found of one file.
typedef enum DJ_FILESTATE {
    DJ_FILE_NOT_READ = 0,    // not looked at (no such file asked for, or the check ended before)
    DJ_FILE_READ = 1,        // read whole
    DJ_FILE_MISSING = 2,     // no file at the path
    DJ_FILE_UNREADABLE = 3,  // there, but empty, too large, not a regular file or not readable
    DJ_FILE_TEST_IMAGE = 4,  // the firmware file: an image made for the simulated devices
    DJ_FILE_REFUSED = 5,     // read whole, but not what the update can write (the reason in the engine log);
                             // a signature file: not one whole 16-byte line
} DJ_FILESTATE;

// The question and the answer of DJ_CheckFirmwareFilesEx.
typedef struct DJ_FILECHECK {
    uint32_t acceptTestImage;  // in: non-zero lets an image made for the simulated devices pass
    uint32_t firmware;         // out: the DJ_FILESTATE of the firmware file
    uint32_t signature;        // out: the DJ_FILESTATE of the signature file
} DJ_FILECHECK;

// How the last update that ended went (DJ_GetDFUEnd).
typedef struct DJ_DFUEND {
    uint64_t handle;  // the device the update was asked for; 0: none has ended since DJ_Initialize
    uint32_t status;  // its final DJ_DFUSTATUS, as its DFU STATUS CHANGED told it
    uint32_t result;  // the update's DJ_STATUS
    // 1: the device refused the image at the end of its transfer, every part
    // of which it had answered as taken: a bootloader that took every line,
    // commit and signature line answered its closing command (the first byte
    // of the image, for the HID command set) with a refusal, or took that
    // too, was left and came back as the bootloader instead of running the
    // image. The same files would be refused again. 0 for every other end
    // (a command left unanswered, the end's among them, or refused before
    // the end; a device pulled out).
    uint32_t imageRefused;
    uint32_t reserved;  // zero
} DJ_DFUEND;

// The device record, passed by copy across the interface; its layout is part of
// the interface (456 bytes, little-endian).
typedef struct _DJ_DEVICEINFO {
    uint32_t DevType;      // DJ_DEVICETYPE
    uint8_t Reserved0[4];  // zero
    uint64_t Parent;       // handle of the receiver a paired device is behind
    uint32_t RadioType;    // DJ_WIRELESSTYPE
    uint32_t ModelID;      // vendor ID << 16 | product ID
    char Name[80];
    uint32_t RadioStatus;  // receivers: 3 lock closed, 4 open; paired devices: link state
    uint32_t Flags;
    uint32_t Slider;
    uint32_t DFUStatus;  // DJ_DFUSTATUS
    uint32_t Battery;
    char SN[80];
    char FW[80];  // "%s_%03x_%03x_%05x"
    char NextFW[80];
    char BL[80];  // "BL_%03x_%03x"
    uint16_t VendorID;
    uint16_t ProductID;
    uint16_t VersionNumber;
    uint8_t Reserved1[6];  // zero
} DJ_DEVICEINFO;

#ifdef __cplusplus
static_assert(sizeof(_DJ_DEVICEINFO) == 456, "device record size");
static_assert(offsetof(_DJ_DEVICEINFO, DevType) == 0, "DevType");
static_assert(offsetof(_DJ_DEVICEINFO, Reserved0) == 4, "padding");
static_assert(offsetof(_DJ_DEVICEINFO, Parent) == 8, "Parent");
static_assert(offsetof(_DJ_DEVICEINFO, RadioType) == 16, "RadioType");
static_assert(offsetof(_DJ_DEVICEINFO, ModelID) == 20, "ModelID");
static_assert(offsetof(_DJ_DEVICEINFO, Name) == 24, "Name");
static_assert(offsetof(_DJ_DEVICEINFO, RadioStatus) == 104, "RadioStatus");
static_assert(offsetof(_DJ_DEVICEINFO, Flags) == 108, "Flags");
static_assert(offsetof(_DJ_DEVICEINFO, Slider) == 112, "Slider");
static_assert(offsetof(_DJ_DEVICEINFO, DFUStatus) == 116, "DFUStatus");
static_assert(offsetof(_DJ_DEVICEINFO, Battery) == 120, "Battery");
static_assert(offsetof(_DJ_DEVICEINFO, SN) == 124, "SN");
static_assert(offsetof(_DJ_DEVICEINFO, FW) == 204, "FW");
static_assert(offsetof(_DJ_DEVICEINFO, NextFW) == 284, "NextFW");
static_assert(offsetof(_DJ_DEVICEINFO, BL) == 364, "BL");
static_assert(offsetof(_DJ_DEVICEINFO, VendorID) == 444, "VendorID");
static_assert(offsetof(_DJ_DEVICEINFO, ProductID) == 446, "ProductID");
static_assert(offsetof(_DJ_DEVICEINFO, VersionNumber) == 448, "VersionNumber");
static_assert(offsetof(_DJ_DEVICEINFO, Reserved1) == 450, "padding");
#endif

#ifdef __cplusplus
}
#endif
