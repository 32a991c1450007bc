// Every time-out and pause of the update worker and the bootloader engines,
// with its documented value as the default. Tests shorten them before an
// update starts; a firmware package may replace the bootloader enumeration
// time for the rest of the process.
#pragma once

#include <cstdint>

struct DFUSettings {
    // The longest wait for the receiver's bootloader to appear
    // (DefaultMaxUSBEnumerationTimeInMS).
    uint32_t usbEnumerationTimeMs = 60000;

    // HID bootloader commands.
    uint32_t commandTimeoutMs = 50;            // read, write, version texts, information, signature
    uint32_t leaveTimeoutMs = 50;              // leaving the bootloader (no reply is looked for)
    uint32_t pageEraseTimeoutMs = 100;         // one erase page
    uint32_t heldLineTimeoutMs = 500;          // the line at address 0 without its first byte
    uint32_t firstByteTimeoutMs = 500;         // the first byte, last of all
    uint32_t firstByteSignedTimeoutMs = 30000; // ... when a signature was written

    // Block-mode bootloader commands (lines, commits and signature lines take commandTimeoutMs).
    uint32_t blockEraseTimeoutMs = 2000;
    uint32_t openBlockTimeoutMs = 100;
    uint32_t closeTimeoutMs = 1000;
    uint32_t closeSignedTimeoutMs = 30000;     // ... when a signature was written

    // Update worker.
    uint32_t versionPauseMs = 10;              // after a paired device's version read
    uint32_t recoveryPauseMs = 1000;           // after reading a device in update mode
    uint32_t statusPauseMs = 500;              // after each wake of the status thread
};

// The process-wide record.
DFUSettings& GetDFUSettings();
