/*
 * Carries firmware data to the device over feature 0x00D0. DfuStart and the four DfuCmdData
 * functions all go through sendData, which sends uncached, needs a reply of at least five bytes
 * and takes byte 4 as the status. DFUSendPacket numbers each packet as packet + 1, picks the data
 * function from that number and hands the reply to Report listeners. Device events take the same
 * route to listeners through onFeatureReport. Restart sends one mode byte.
 */
#include "Feature00d0DFU.h"

#include <functional>

#include "ErrorCode.h"
#include "FeatureSettings.h"
#include "xlog.h"

namespace devio {

namespace {
// Label for every onDfuStatus production, from replies and from events alike.
constexpr const char* kStatusLabel = "IFeature00d0DFU::Report::onDfuStatus";
}  // namespace

DEVIO_FEATURE(00d0, Feature00d0DFU)

bool Feature00d0DFU::sendData(int fn, const char* name, const std::vector<Byte>& params, DfuStatus& status,
                              std::vector<Byte>* reply)
{
    std::vector<Byte> response;
    if (!sendFeatureCommand(fn, params, response, NoCache)) {
        xTrace2a(kTag, 2, name, "Feature00d0DFU::%s failed", name);
        return false;
    }
    // A four-byte reply has no index 4, so it fails with CommandResponseTooShort and status is
    // left untouched.
    if (response.size() < 5) {
        xTrace2a(kTag, 2, name, "Feature00d0DFU::%s response too short (%zu)", name, response.size());
        setError(CommandResponseTooShort);
        return false;
    }
    status = response[4];
    // status is set whether or not a reply vector was passed; the full reply, status byte
    // included, is moved out only when one was.
    if (reply != nullptr)
        *reply = std::move(response);
    return true;
}

bool Feature00d0DFU::DfuStart(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply)
{
    return sendData(kDfuStart, "DfuStart", params, status, reply);
}

bool Feature00d0DFU::DfuCmdData0(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply)
{
    return sendData(kDfuCmdData0, "DfuCmdData0", params, status, reply);
}

bool Feature00d0DFU::DfuCmdData1(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply)
{
    return sendData(kDfuCmdData1, "DfuCmdData1", params, status, reply);
}

bool Feature00d0DFU::DfuCmdData2(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply)
{
    return sendData(kDfuCmdData2, "DfuCmdData2", params, status, reply);
}

bool Feature00d0DFU::DfuCmdData3(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply)
{
    return sendData(kDfuCmdData3, "DfuCmdData3", params, status, reply);
}

bool Feature00d0DFU::DFUSendPacket(unsigned int packet, std::vector<Byte> data)
{
    // Worked: packet 0 gives n = 1 and kDfuCmdData1; packet 3 gives n = 4 and kDfuCmdData0.
    const unsigned int n = packet + 1;
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "DFUSendPacket:Sending packet : 0x%04x", n);
    DfuStatus status = 0;
    std::vector<Byte> reply;
    bool ok = false;
    switch (n & 3) {
        case 0:
            ok = DfuCmdData0(std::move(data), status, &reply);
            break;
        case 1:
            ok = DfuCmdData1(std::move(data), status, &reply);
            break;
        case 2:
            ok = DfuCmdData2(std::move(data), status, &reply);
            break;
        default:
            ok = DfuCmdData3(std::move(data), status, &reply);
            break;
    }
    // The status byte is not checked here, so a reply with any status still reaches listeners.
    if (!ok)
        return false;
    Producer<Report>::produce(std::bind(&Report::onDfuStatus, std::placeholders::_1, n, reply), kStatusLabel);
    return true;
}

bool Feature00d0DFU::Restart(int mode)
{
    std::vector<Byte> response;
    // Only the low byte of mode is sent: 0x102 goes out as 0x02.
    return settings::request(*this, DEVIO_TRACE_SITE(kTag), 2, "Restart", kRestart, {Byte(mode & 0xFF)}, response, 0);
}

void Feature00d0DFU::onFeatureReport(int /*event*/, const std::vector<Byte>& data)
{
    if (data.size() < 4) {
        xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature00d0DFU::onFeatureReport event too short (%zu)", data.size());
        setError(CommandResponseTooShort);
        return;
    }
    // Big-endian from bytes 2 and 3: 0x01, 0x02 give 258, passed on as is, with no + 1.
    const unsigned int packet = (unsigned(data[2]) << 8) | data[3];
    Producer<Report>::produce(std::bind(&Report::onDfuStatus, std::placeholders::_1, packet, data), kStatusLabel);
}

}  // namespace devio
