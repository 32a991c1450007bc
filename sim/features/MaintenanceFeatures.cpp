/*
 * Four small handlers, each keeping its state under a lock of its own where it has any. 0x1800
 * echoes function 0 and sends events on request. 0x1802 counts resets and resets the device.
 * 0x1805 records that the out-of-box state was requested. 0x1E00 holds a flag that onReset() turns
 * off.
 */
#include "sim/features/MaintenanceFeatures.h"

namespace sim {

// ---- 0x1800 ----

GenericTestFeature::GenericTestFeature() : FeatureHandler(0x1800) {}

Answer GenericTestFeature::call(HidppDevice&, const Request& rq)
{
    if (rq.function != 0)
        return Answer::error(Hpp20Error::InvalidFunctionId);
    // The reply is the request's parameters, unchanged.
    return Answer::reply(rq.params);
}

void GenericTestFeature::sendEvent(HidppDevice& device, unsigned event, const Bytes& data)
{
    device.notify(id(), event, data);
}

// ---- 0x1802 ----

DeviceResetFeature::DeviceResetFeature() : FeatureHandler(0x1802) {}

Answer DeviceResetFeature::call(HidppDevice& device, const Request& rq)
{
    if (rq.function != 0)
        return Answer::error(Hpp20Error::InvalidFunctionId);
    {
        // The count is raised under the feature's lock, and that lock is released before
        // device.reset() runs.
        std::lock_guard<std::mutex> guard(mutex_);
        ++resets_;
    }
    device.reset();
    return Answer::reply();
}

std::size_t DeviceResetFeature::resets() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return resets_;
}

// ---- 0x1805 ----

OobStateFeature::OobStateFeature() : FeatureHandler(0x1805) {}

Answer OobStateFeature::call(HidppDevice&, const Request& rq)
{
    if (rq.function != 0)
        return Answer::error(Hpp20Error::InvalidFunctionId);
    std::lock_guard<std::mutex> guard(mutex_);
    // Once set, nothing in this handler clears the flag.
    outOfBox_ = true;
    return Answer::reply();
}

bool OobStateFeature::outOfBox() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return outOfBox_;
}

// ---- 0x1E00 ----

HiddenFeaturesFeature::HiddenFeaturesFeature() : FeatureHandler(0x1E00) {}

Answer HiddenFeaturesFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (rq.function) {
        case 0:
            return Answer::reply({static_cast<Byte>(enabled_ ? 1 : 0)});
        case 1:
            // Only 0 and 1 are taken, and the value set is echoed back.
            if (rq.params.empty() || rq.params[0] > 1)
                return Answer::error(Hpp20Error::InvalidArgument);
            enabled_ = rq.params[0] == 1;
            return Answer::reply({rq.params[0]});
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

void HiddenFeaturesFeature::onReset()
{
    std::lock_guard<std::mutex> guard(mutex_);
    enabled_ = false;
}

bool HiddenFeaturesFeature::enabled() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return enabled_;
}

}  // namespace sim
