/*
 * Makes fuzzed HID++ 1.0 connection notifications and resets the receiver library's global
 * settings to the shortest times and budgets a run can use.
 */
#include "FuzzReceivers.h"

#include "DJSettings.h"
#include "FuzzSupport.h"

namespace fuzz {

Bytes ConnectionNotification(FuzzedDataProvider& in)
{
    // An index of 1-6 and a protocol from kLinkProtocols keep the notification one that makes a
    // device.
    const std::uint8_t index = in.ConsumeIntegralInRange<std::uint8_t>(1, 6);
    const std::uint8_t protocol = Pick(in, kLinkProtocols);
    const auto flags = in.ConsumeIntegral<std::uint8_t>();
    const auto low = in.ConsumeIntegral<std::uint8_t>(), high = in.ConsumeIntegral<std::uint8_t>();
    return Bytes{0x10, index, 0x41, protocol, flags, low, high};
}

void ShortReceiverTimes()
{
    DJSettings& s = GetDJSettings();
    // Resets every field to its default first, so no value set elsewhere carries into the settings
    // below.
    s = DJSettings{};
    s.registerTimeoutMs = s.defaultCommandTimeoutMs = s.maxCommandTimeoutMs = s.bootloaderReplyTimeoutMs =
        static_cast<std::uint32_t>(kLibraryTimeout.count());
    s.sendAttempts = 1;
    s.commandRetries = 0;
    s.busyPauseMs = 0;
    s.lockPollMs = 1;
    s.contentionBudgetMs = 100;
    s.contentionBudgetStepMs = 0;
    s.contentionBudgetMaxMs = 100;
    s.scanRetryFirstMs = 1;
    s.scanRetryIntervalMs = 1;
    s.activityFirstWaitMs = 1;
}

}  // namespace fuzz
