#include "Feature4220LockKeyState.h"

#include "FeatureSettings.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature4220LockKeyState";
}

DEVIO_FEATURE_ANCHOR_IMPL(4220, "Feature4220LockKeyState")
DEVIO_REGISTER_FEATURE(Feature4220LockKeyState)

Feature4220LockKeyState::Feature4220LockKeyState(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature4220LockKeyState::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature4220LockKeyState>(index, std::move(device));
}

bool Feature4220LockKeyState::GetLockState(short* lockStates)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, 0, {}, reply, 1, NoCache))
        return false;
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
