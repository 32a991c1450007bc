// Every time and count of the receiver library's transport, devices and
// receivers, with its documented value as the default. Tests shorten them
// before they make the objects that read them.
#pragma once

#include <cstdint>

struct DJSettings {
    // Transport: one request.
    uint32_t maxCommandTimeoutMs = 60000;     // a longer time-out asked for ...
    uint32_t defaultCommandTimeoutMs = 3000;  // ... is replaced by this one
    uint32_t sendAttempts = 3;                // writes of one request before -4
    uint32_t commandRetries = 3;              // resends after a time-out or a busy answer
    uint32_t busyPauseMs = 500;               // pause before resending after a busy answer
    // Transport: the command lock.
    uint32_t lockPollMs = 5;
    uint32_t contentionBudgetMs = 4000;      // first budget of a transport
    uint32_t contentionBudgetStepMs = 2000;  // added after each overrun ...
    uint32_t contentionBudgetMaxMs = 10000;  // ... up to this
    // Transport: waiting notifications.
    uint32_t notificationRingSize = 100;

    // Devices.
    uint32_t registerTimeoutMs = 3000;        // register and feature requests of devices and receivers
    uint32_t bootloaderReplyTimeoutMs = 500;  // the version text of a receiver in bootloader mode
    uint32_t batteryFailureLimit = 10;        // failed battery reads before "low" is reported

    // Receivers.
    uint32_t scanRetryFirstMs = 1000;  // first firing of the scan retry timer
    uint32_t scanRetryIntervalMs = 1000;
    uint32_t scanRetries = 3;
    uint32_t activityFirstWaitMs = 1000;  // before the activity thread's first snapshot

    // Enumeration.
    uint32_t enumerationWaitMs = 30000;  // the first enumeration's wait for paired devices
};

// The process-wide record.
DJSettings& GetDJSettings();
