/*
 * Reads the lock-key state byte on request without the cache, and passes each change event to
 * Report subscribers as a short.
 */
#include "Feature4220LockKeyState.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(4220, Feature4220LockKeyState)

bool Feature4220LockKeyState::GetLockState(short* lockStates)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature4220LockKeyState::GetLockState(*lockStates = %d)",
                             kGetLockState, {}, lockStates, NoCache);
}

// Every event number carries the lock state in byte 0.
void Feature4220LockKeyState::onFeatureReport(int, const std::vector<Byte>& data)
{
    // An empty event is ignored, since byte 0 is needed.
    if (data.empty())
        return;
    const short lockStates = data[0];
    Producer<Report>::produce([lockStates](Report* s) { s->onLockKeyChange(lockStates); },
                              "Feature4220LockKeyState::Report::onLockKeyChange");
}

}  // namespace devio
