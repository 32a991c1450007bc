// Every time and count of the receiver library keeps its documented value as
// its default (tests shorten them; the library itself must not).
#include "DFUSettings.h"
#include "DJSettings.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// A row of the check: a label printed on failure, the default read from the settings, and the
// value it must equal.
struct Documented {
    const char* what;
    uint32_t value;
    uint32_t documented;
};

}  // namespace

// Defaults are read from freshly default-constructed DJSettings and DFUSettings objects, not from
// GetDJSettings(). Values that tests assign through GetDJSettings() therefore do not reach this
// check.
TEST(Settings, DefaultsAreTheDocumentedValues)
{
    const DJSettings dj;
    const DFUSettings dfu;
    // Each setting is listed by hand, so a field missing from the table is not checked. The
    // comments group the rows by the part of the library that uses them.
    const Documented table[] = {
        // Transport: one request.
        {"longest time-out a request may ask for", dj.maxCommandTimeoutMs, 60000},
        {"time-out of a request that asks for more", dj.defaultCommandTimeoutMs, 3000},
        {"writes of one request", dj.sendAttempts, 3},
        {"resends after a time-out or a busy answer", dj.commandRetries, 3},
        {"pause before resending after a busy answer", dj.busyPauseMs, 500},
        // Transport: the command lock and the notifications.
        {"command lock poll", dj.lockPollMs, 5},
        {"first command lock budget", dj.contentionBudgetMs, 4000},
        {"command lock budget step", dj.contentionBudgetStepMs, 2000},
        {"largest command lock budget", dj.contentionBudgetMaxMs, 10000},
        {"waiting notifications", dj.notificationRingSize, 100},
        // Devices and receivers.
        {"register and feature requests", dj.registerTimeoutMs, 3000},
        {"a bootloader's version text", dj.bootloaderReplyTimeoutMs, 500},
        {"failed battery reads before low", dj.batteryFailureLimit, 10},
        {"first scan retry", dj.scanRetryFirstMs, 1000},
        {"scan retry period", dj.scanRetryIntervalMs, 1000},
        {"scan retries", dj.scanRetries, 3},
        {"activity thread's first wait", dj.activityFirstWaitMs, 1000},
        {"first enumeration's wait for paired devices", dj.enumerationWaitMs, 30000},
        // Bootloader engines.
        {"DefaultMaxUSBEnumerationTimeInMS", dfu.DefaultMaxUSBEnumerationTimeInMS, 60000},
        {"bootloader command", dfu.commandTimeoutMs, 50},
        {"leaving the bootloader", dfu.leaveTimeoutMs, 50},
        {"erase page", dfu.pageEraseTimeoutMs, 100},
        {"line at address 0 without its first byte", dfu.heldLineTimeoutMs, 500},
        {"first byte", dfu.firstByteTimeoutMs, 500},
        {"first byte after a signature", dfu.firstByteSignedTimeoutMs, 30000},
        {"block-mode erase", dfu.blockEraseTimeoutMs, 2000},
        {"open a block", dfu.openBlockTimeoutMs, 100},
        {"close", dfu.closeTimeoutMs, 1000},
        {"close after a signature", dfu.closeSignedTimeoutMs, 30000},
        // Update worker.
        {"pause after a paired device's version read", dfu.versionPauseMs, 10},
        {"pause after reading a device in update mode", dfu.recoveryPauseMs, 1000},
        {"pause after each wake of the status thread", dfu.statusPauseMs, 500},
        // Wireless engine.
        {"DefaultMaxDFUAckTimeInMS", dfu.DefaultMaxDFUAckTimeInMS, 20000},
        {"DefaultTotalAcceptableDelayInMS", dfu.DefaultTotalAcceptableDelayInMS, 5000},
        {"DefaultPingDelayInMS", dfu.DefaultPingDelayInMS, 500},
        {"DefaultMaxTimeRequiredForCRCInMS", dfu.DefaultMaxTimeRequiredForCRCInMS, 5000},
        {"DefaultMaxRestarts", dfu.DefaultMaxRestarts, 5},
        {"DefaultMaxSinglePacketAttempts", dfu.DefaultMaxSinglePacketAttempts, 0},
    };
    // EXPECT_EQ keeps going after a mismatch, so a single run reports every changed default, each
    // named by its label.
    for (const Documented& d : table)
        EXPECT_EQ(d.value, d.documented) << d.what;
}
