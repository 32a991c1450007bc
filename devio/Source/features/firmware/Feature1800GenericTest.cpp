/*
 * Sends a raw test command through feature 0x1800 and hands every notification to GenericResponse
 * listeners unparsed. sendCommand puts the command byte in front of the parameters and expects the
 * device to echo it back.
 */
#include "Feature1800GenericTest.h"

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(1800, Feature1800GenericTest)

bool Feature1800GenericTest::sendCommand(Byte command, std::vector<Byte> params, std::vector<Byte>* reply)
{
    params.insert(params.begin(), command);
    std::vector<Byte> payload;
    if (!query(kSendCommand, params, payload, 1, NoCache))
        return false;
    // A reply echoing another command fails with ErrEchoMismatch; on success the returned reply
    // keeps the echoed byte at index 0.
    if (payload[0] != command) {
        setError(ErrEchoMismatch);
        return false;
    }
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
