#include "DFUSettings.h"

#include "FirmwareVersion.h"

DFUSettings& GetDFUSettings()
{
    static DFUSettings settings;
    return settings;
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
    for (const auto& o : overrides)
        if (o.value != 0)
            o.setting = o.value;
}
