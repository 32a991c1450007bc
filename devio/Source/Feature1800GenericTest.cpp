/*
 * Sends test commands through function 0 with the command byte as the first parameter and checks
 * that the reply echoes it. Every feature event goes to GenericResponse subscribers.
 */
#include "Feature1800GenericTest.h"

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE_ANCHOR_IMPL(1800, "Feature1800GenericTest")
DEVIO_REGISTER_FEATURE(Feature1800GenericTest)

Feature1800GenericTest::Feature1800GenericTest(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature1800GenericTest::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature1800GenericTest>(index, std::move(device));
}

bool Feature1800GenericTest::sendCommand(Byte command, std::vector<Byte> params, std::vector<Byte>* reply)
{
    // params is taken by value, so the command byte can be put in front of it.
    params.insert(params.begin(), command);
    std::vector<Byte> payload;
    if (!query(0, params, payload, 1, NoCache))
        return false;
    // A reply whose byte 0 differs fails with ErrEchoMismatch and hands nothing back.
    if (payload[0] != command) {
        setError(ErrEchoMismatch);
        return false;
    }
    // reply may be null; when it is given, it keeps the echoed command in byte 0.
    if (reply)
        *reply = std::move(payload);
    return true;
}

void Feature1800GenericTest::onFeatureReport(int event, const std::vector<Byte>& data)
{
    Producer<GenericResponse>::produce([event, data](GenericResponse* r) { r->onTestResponse(event, data); },
                                       "Feature1800GenericTest::GenericResponse::onTestResponse");
}

}  // namespace devio
