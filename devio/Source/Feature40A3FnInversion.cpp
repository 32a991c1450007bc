/*
 * Reads and sets the Fn-inversion state of an index through functions 0 and 1. Each event of four
 * or more bytes becomes an onFLockChange call to Report subscribers, and events and reads share
 * one layout: index, inverted flag, second flag, fourth value.
 */
#include "Feature40A3FnInversion.h"

#include "FeatureSettings.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature40A3FnInversion";
}

DEVIO_FEATURE_ANCHOR_IMPL(40A3, "Feature40A3FnInversion")
DEVIO_REGISTER_FEATURE(Feature40A3FnInversion)

Feature40A3FnInversion::Feature40A3FnInversion(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature40A3FnInversion::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature40A3FnInversion>(index, std::move(device));
}

bool Feature40A3FnInversion::GetGlobalFnInversion(Byte& index, bool& inverted, bool& second, int* fourth)
{
    std::vector<Byte> reply;
    // index goes out as the only parameter and is overwritten by byte 0 of the reply; fourth may
    // be null.
    if (!settings::get(*this, 0, {index}, reply, 4, NoCache))
        return false;
    index = reply[0];
    inverted = reply[1] != 0;
    second = reply[2] != 0;
    if (fourth)
        *fourth = reply[3];
    return true;
}

bool Feature40A3FnInversion::SetGlobalFnInversion(Byte index, bool inverted)
{
    // Sends the index, then 1 or 0.
    return settings::send(*this, DEVIO_TRACE_SITE(kTag), 1, {index, static_cast<Byte>(inverted ? 1 : 0)}, 4);
}

// Every event number carries the state record.
void Feature40A3FnInversion::onFeatureReport(int, const std::vector<Byte>& data)
{
    // Shorter events are dropped without any call.
    if (data.size() < 4)
        return;
    const short index = data[0];
    const bool inverted = data[1] != 0, second = data[2] != 0;
    const int fourth = data[3];
    Producer<Report>::produce(
        [index, inverted, second, fourth](Report* s) { s->onFLockChange(index, inverted, second, fourth); },
        "Feature40A3FnInversion::Report::onFLockChange");
}

}  // namespace devio
