/*
 * Two battery features whose values sit behind a mutex. call() answers reads from the stored
 * values, and the change methods store new values and then notify them through the device as event
 * 0.
 */
#include "sim/features/BatteryFeatures.h"

namespace sim {

BatteryLevelStatusFeature::BatteryLevelStatusFeature() : FeatureHandler(0x1000) {}

Answer BatteryLevelStatusFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (rq.function) {
        case 0:
            // Three bytes in the order of Level: discharge, next discharge, status.
            return Answer::reply({level_.discharge, level_.nextDischarge, level_.status});
        case 1:
            return Answer::reply({capability_.numberOfLevels, capability_.flags, hi(capability_.nominalLife),
                                  lo(capability_.nominalLife), capability_.criticalLevel});
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

void BatteryLevelStatusFeature::setCapability(Capability capability)
{
    std::lock_guard<std::mutex> guard(mutex_);
    capability_ = capability;
}

BatteryLevelStatusFeature::Level BatteryLevelStatusFeature::level() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return level_;
}

void BatteryLevelStatusFeature::changeLevel(HidppDevice& device, Level level)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        level_ = level;
    }
    // The notify runs after the lock is released and sends the level it was given, the same one
    // just stored.
    device.notify(id(), 0, {level.discharge, level.nextDischarge, level.status});
}

BatteryVoltageFeature::BatteryVoltageFeature() : FeatureHandler(0x1001) {}

Answer BatteryVoltageFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (rq.function) {
        case 0:
            return Answer::reply({hi(millivolts_), lo(millivolts_), flags_});
        case 1:
            // Function 1 changes no stored value; it is only counted for statusShown().
            ++shown_;
            return Answer::reply();
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

void BatteryVoltageFeature::setVoltage(std::uint16_t millivolts, Byte flags)
{
    std::lock_guard<std::mutex> guard(mutex_);
    millivolts_ = millivolts;
    flags_ = flags;
}

void BatteryVoltageFeature::changeVoltage(HidppDevice& device, std::uint16_t millivolts, Byte flags)
{
    setVoltage(millivolts, flags);
    // The event carries a fourth, zero byte that the function 0 reply lacks; setVoltage takes the
    // lock itself, so none is held here.
    device.notify(id(), 0, {hi(millivolts), lo(millivolts), flags, 0});
}

std::size_t BatteryVoltageFeature::statusShown() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return shown_;
}

}  // namespace sim
