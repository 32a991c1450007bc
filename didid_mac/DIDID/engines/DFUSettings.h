// Every time-out and pause of the update worker and the engines, with its
// documented value as the default. Tests shorten them before an update
// starts; a firmware package's non-zero override fields replace the
// enumeration time and the wireless engine's settings for the rest of the
// process.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

struct SFirmware;

// One value (milliseconds, or a count), read and written from any thread.
class DFUSetting {
public:
    constexpr DFUSetting(uint32_t ms) : ms_(ms) {}
    DFUSetting(const DFUSetting& other) : ms_(other.ms_.load(std::memory_order_relaxed)) {}
    DFUSetting& operator=(const DFUSetting& other)
    {
        ms_.store(other.ms_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    DFUSetting& operator=(uint32_t ms)
    {
        ms_.store(ms, std::memory_order_relaxed);
        return *this;
    }
    operator uint32_t() const { return ms_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> ms_;
};

struct DFUSettings {
    // The longest wait for the receiver's bootloader to appear.
    DFUSetting DefaultMaxUSBEnumerationTimeInMS = 60000;

    // HID bootloader commands.
    DFUSetting commandTimeoutMs = 50;             // read, write, version texts, information, signature
    DFUSetting leaveTimeoutMs = 50;               // leaving the bootloader (no reply is looked for)
    DFUSetting pageEraseTimeoutMs = 100;          // one erase page
    DFUSetting heldLineTimeoutMs = 500;           // the line at address 0 without its first byte
    DFUSetting firstByteTimeoutMs = 500;          // the first byte, last of all
    DFUSetting firstByteSignedTimeoutMs = 30000;  // ... when a signature was written

    // Block-mode bootloader commands (lines, commits and signature lines take commandTimeoutMs).
    DFUSetting blockEraseTimeoutMs = 2000;
    DFUSetting openBlockTimeoutMs = 100;
    DFUSetting closeTimeoutMs = 1000;
    DFUSetting closeSignedTimeoutMs = 30000;  // ... when a signature was written

    // Update worker.
    DFUSetting versionPauseMs = 10;     // after a paired device's version read
    DFUSetting recoveryPauseMs = 1000;  // after reading a device in update mode
    DFUSetting statusPauseMs = 500;     // after each wake of the status thread

    // The wireless engine (through the receiver to a paired device).
    DFUSetting DefaultMaxDFUAckTimeInMS = 20000;         // the device back in update mode; one package's resends
    DFUSetting DefaultTotalAcceptableDelayInMS = 5000;   // a lost link back during a package
    DFUSetting DefaultPingDelayInMS = 500;               // before a busy package again; image-check poll
    DFUSetting DefaultMaxTimeRequiredForCRCInMS = 5000;  // longest image check
    DFUSetting DefaultMaxRestarts = 5;                   // counted restarts of the image
    DFUSetting DefaultMaxSinglePacketAttempts = 0;       // sends of one package (0: no limit)
};

// The process-wide record.
DFUSettings& GetDFUSettings();

// The time-outs of the bootloader commands that are answered (not the leave,
// which nothing answers).
std::vector<DFUSetting*> AnsweredCommandTimes(DFUSettings& settings);

// Each answered command's time-out becomes at least `ms` (the longer ones
// stay) for the rest of the process: for devices that answer later than the
// real ones do (simulated ones on a busy machine).
void SetLeastReplyTime(uint32_t ms);

// The wireless engine's settings: the package's non-zero override fields replace them.
void ApplyWirelessOverrides(const SFirmware& firmware);
