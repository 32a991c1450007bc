/*
 * Reads the lock-key state byte through function 0, uncached, and passes byte 0 of each non-empty
 * event to onLockKeyChange.
 */
#include "Feature4220LockKeyState.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(4220, Feature4220LockKeyState)

bool Feature4220LockKeyState::GetLockState(short* lockStates)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, NoCache))
        return false;
    // A null pointer still makes the request and traces the value.
    if (lockStates)
        *lockStates = reply[0];
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature4220LockKeyState::GetLockState(*lockStates = %d)", reply[0]);
    return true;
}

// Every event number carries the lock state in byte 0.
void Feature4220LockKeyState::onFeatureReport(int, const std::vector<Byte>& data)
{
    if (data.empty())
        return;
    const short lockStates = data[0];
    Producer<Report>::produce([lockStates](Report* s) { s->onLockKeyChange(lockStates); },
                              "Feature4220LockKeyState::Report::onLockKeyChange");
}

}  // namespace devio
