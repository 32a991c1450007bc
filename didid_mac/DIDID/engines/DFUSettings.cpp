/*
 * Keeps the single process-wide settings record and offers two ways to change it: a floor for
 * every answered bootloader command time-out, and a firmware package's wireless overrides. All
 * writes go through the atomic DFUSetting, so readers on other threads always see each value
 * whole.
 */
#include "DFUSettings.h"

#include "FirmwareVersion.h"

DFUSettings& GetDFUSettings()
{
    // A function-local static, made on the first call; its initialization is thread-safe.
    static DFUSettings settings;
    return settings;
}

std::vector<DFUSetting*> AnsweredCommandTimes(DFUSettings& s)
{
    return {&s.commandTimeoutMs,   &s.pageEraseTimeoutMs,       &s.heldLineTimeoutMs,
            &s.firstByteTimeoutMs, &s.firstByteSignedTimeoutMs, &s.blockEraseTimeoutMs,
            &s.openBlockTimeoutMs, &s.closeTimeoutMs,           &s.closeSignedTimeoutMs};
}

void SetLeastReplyTime(uint32_t ms)
{
    // Example: with ms 1000, commandTimeoutMs (50) and pageEraseTimeoutMs (100) become 1000, while
    // closeTimeoutMs (1000) and the 30000 ones stay as they are.
    for (DFUSetting* time : AnsweredCommandTimes(GetDFUSettings()))
        if (*time < ms)
            *time = ms;
}

void ApplyWirelessOverrides(const SFirmware& firmware)
{
    DFUSettings& s = GetDFUSettings();
    const struct {
        uint32_t value;
        DFUSetting& setting;
    } overrides[] = {
        {firmware.singlePacketAttempts, s.DefaultMaxSinglePacketAttempts},
        {firmware.imageCheckTimeMs, s.DefaultMaxTimeRequiredForCRCInMS},
        {firmware.pingDelayMs, s.DefaultPingDelayInMS},
        {firmware.ackTimeMs, s.DefaultMaxDFUAckTimeInMS},
        {firmware.totalAcceptableDelayMs, s.DefaultTotalAcceptableDelayInMS},
        {firmware.restarts, s.DefaultMaxRestarts},
    };
    // A zero field keeps the current value, so a package cannot set DefaultMaxSinglePacketAttempts
    // back to 0.
    for (const auto& o : overrides)
        if (o.value != 0)
            o.setting = o.value;
}
