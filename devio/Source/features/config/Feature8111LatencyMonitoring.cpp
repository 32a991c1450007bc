/*
 * Implements latency monitoring. GetCapabilities copies three reply bytes, and EnableNotifications
 * validates the thresholds, then packs them into an eight-byte request. Event 0 of at least 16
 * bytes becomes eight big-endian words for Report listeners.
 */
#include "Feature8111LatencyMonitoring.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8111, Feature8111LatencyMonitoring)

bool Feature8111LatencyMonitoring::GetCapabilities(Capabilities& caps)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetCapabilities, {}, reply, 3, NoCache))
        return false;
    caps = Capabilities{reply[0], reply[1], reply[2]};
    return true;
}

bool Feature8111LatencyMonitoring::EnableNotifications(bool enable, unsigned char setting,
                                                       const std::vector<unsigned int>& thresholds)
{
    // When disabling, any count is accepted, but the rising check still runs. {1, 2, 3, 4, 5, 6}
    // passes; {1, 3, 3, 4, 5, 6} fails at the equal pair.
    bool ok = !enable || thresholds.size() == ThresholdCount;
    for (std::size_t i = 1; ok && i < thresholds.size(); ++i)
        ok = thresholds[i - 1] < thresholds[i];
    if (!ok) {
        setError(ErrInvalidArgument);
        return false;
    }
    // Unfilled slots stay zero, so disabling with an empty list sends {0, setting, 0, 0, 0, 0, 0,
    // 0}.
    std::vector<Byte> params(2 + ThresholdCount, 0);
    params[0] = enable ? 1 : 0;
    params[1] = setting;
    for (std::size_t i = 0; i < thresholds.size() && i < ThresholdCount; ++i)
        params[2 + i] = static_cast<Byte>(thresholds[i]);
    return command(kEnableNotifications, params);
}

void Feature8111LatencyMonitoring::onFeatureReport(int event, const std::vector<Byte>& data)
{
    if (event != 0 || data.size() < 16)
        return;
    LatencyEventInfo info;
    for (std::size_t i = 0; i < info.values.size(); ++i)
        info.values[i] = static_cast<std::uint16_t>(be16(data, 2 * i));
    Producer<Report>::produce([info](Report* s) { s->onLatencyEvent(info); },
                              "Feature8111LatencyMonitoring::Report::onLatencyEvent");
}

}  // namespace devio
