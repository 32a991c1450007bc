/*
 * Reads battery voltage and flags through feature 0x1001 and forwards event 0 as
 * OnBatteryInfoChange. Replies and events share one decoder for their first three bytes.
 */
#include "Feature1001BatteryVoltage.h"

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(1001, Feature1001BatteryVoltage)

namespace {
// Bytes 0-2 of a reply or an event: voltage (big-endian) and the flag byte.
void decodeBatteryInfo(const std::vector<Byte>& data, IFeature1001BatteryVoltage::BatteryInfo& info)
{
    // Worked: bytes 0x0F, 0xA0, 0x8B give voltage 4000, bit7 true, bit3 true and low3 3.
    info.voltage = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    info.bit7 = (data[2] & 0x80) != 0;
    info.bit3 = (data[2] & 0x08) != 0;
    info.low3 = data[2] & 0x07;
}
}  // namespace

bool Feature1001BatteryVoltage::getBatteryInfo(BatteryInfo& info)
{
    std::vector<Byte> reply;
    if (!query(kGetBatteryInfo, {}, reply, 3, NoCache))
        return false;
    decodeBatteryInfo(reply, info);
    return true;
}

bool Feature1001BatteryVoltage::showBatteryStatus()
{
    std::vector<Byte> reply;
    // Only the exchange's success is returned; the reply is discarded.
    return query(kShowBatteryStatus, {}, reply, 1, NoCache);
}

void Feature1001BatteryVoltage::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Other event numbers and events under four bytes are dropped silently, without setError.
    if (event != 0 || data.size() < 4)
        return;
    BatteryInfo info;
    decodeBatteryInfo(data, info);
    // getBatteryInfo never touches eventFlag, leaving whatever the caller's record held.
    info.eventFlag = true;
    Producer<Report>::produce([info](Report* r) { r->OnBatteryInfoChange(info); },
                              "IFeature1001BatteryVoltage::Report::OnBatteryInfoChange");
}

}  // namespace devio
