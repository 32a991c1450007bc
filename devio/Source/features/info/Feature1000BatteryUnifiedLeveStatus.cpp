/*
 * Reads battery level and capability through feature 0x1000 and turns level events into
 * onBatteryLevelStatus calls for Report listeners. Level status is queried with NoCache on each
 * call, while capability is queried with UseCache. Each output pointer may be null and is then
 * skipped.
 */
#include "Feature1000BatteryUnifiedLeveStatus.h"

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(1000, Feature1000BatteryUnifiedLeveStatus)

bool Feature1000BatteryUnifiedLeveStatus::GetBatteryLevelStatus(short* BatteryDischargeLevel,
                                                                short* BatteryDischargeNextLevel, short* BatteryStatus)
{
    std::vector<Byte> reply;
    // Bytes 0-2 are the current discharge level, the next level and the status.
    if (!query(kGetBatteryLevelStatus, {}, reply, 3, NoCache))
        return false;
    if (BatteryDischargeLevel)
        *BatteryDischargeLevel = reply[0];
    if (BatteryDischargeNextLevel)
        *BatteryDischargeNextLevel = reply[1];
    if (BatteryStatus)
        *BatteryStatus = reply[2];
    DEVIO_TRACE(kTag, 2,
                "Feature1000BatteryUnifiedLeveStatus::GetBatteryLevelStatus(*BatteryDischargeLevel = %d, "
                "*BatteryDischargeNextLevel = %d, *BatteryStatus = %d)",
                reply[0], reply[1], reply[2]);
    return true;
}

bool Feature1000BatteryUnifiedLeveStatus::GetBatteryCapability(short* NumberOfLevels, short* Flags,
                                                               unsigned* NominalBatteryLife,
                                                               unsigned* BatteryCriticalLevel)
{
    std::vector<Byte> reply;
    if (!query(kGetBatteryCapability, {}, reply, 5, UseCache))
        return false;
    // Nominal life is big-endian in bytes 2 and 3: 0x01, 0xF4 give 500.
    const unsigned life = (unsigned(reply[2]) << 8) | reply[3];
    if (NumberOfLevels)
        *NumberOfLevels = reply[0];
    if (Flags)
        *Flags = reply[1];
    if (NominalBatteryLife)
        *NominalBatteryLife = life;
    // Byte 4 is the critical level; byte 1 holds the flags.
    if (BatteryCriticalLevel)
        *BatteryCriticalLevel = reply[4];
    DEVIO_TRACE(kTag, 2,
                "Feature1000BatteryUnifiedLeveStatus::GetBatteryCapability(*NumberOfLevels = %d, *Flags = %d, "
                "*NominalBatteryLife = %d, *BatteryCriticalLevel = %d)",
                reply[0], reply[1], life, reply[4]);
    return true;
}

void Feature1000BatteryUnifiedLeveStatus::onFeatureReport(int, const std::vector<Byte>& data)
{
    // Every event number carries the same three level bytes.
    if (data.size() < 3) {
        // A short event is flagged and no report is produced.
        setError(CommandResponseTooShort);
        return;
    }
    const short level = data[0], next = data[1], status = data[2];
    // The three values are captured by value in the lambda handed to produce.
    Producer<Report>::produce([level, next, status](Report* r) { r->onBatteryLevelStatus(level, next, status); },
                              "Feature1000BatteryUnifiedLeveStatus::Report::onBatteryLevelStatus");
}

}  // namespace devio
