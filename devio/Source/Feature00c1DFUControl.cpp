/*
 * Wraps the DFU control feature: a read of the device's control byte, a write with an enter flag,
 * three parameter bytes and a fixed tag, and a trace of replies nobody waits for.
 */
#include "Feature00c1DFUControl.h"

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

namespace {
constexpr const char* kTag = "Feature00c1DFUControl";
}

DEVIO_FEATURE_ANCHOR_IMPL(00c1, "Feature00c1DFUControl")
DEVIO_REGISTER_FEATURE(Feature00c1DFUControl)

Feature00c1DFUControl::Feature00c1DFUControl(Byte index, std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature00c1DFUControl::create_feature(Byte index, std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature00c1DFUControl>(index, std::move(device));
}

bool Feature00c1DFUControl::GetDFUControl(unsigned int* control)
{
    // A null pointer fails with ErrInvalidArgument before anything is sent.
    if (control == nullptr) {
        xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature00c1DFUControl::GetDFUControl invalid parameter");
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> response;
    if (!query(0, {}, response, 2, NoCache))
        return false;
    *control = response[1];
    return true;
}

bool Feature00c1DFUControl::SetDFUControl(bool enter, unsigned int a, unsigned int b, unsigned int c)
{
    std::vector<Byte> response;
    // Sends seven bytes: enter as 1 or 0, the low byte of a, b and c (a = 0x1234 sends 0x34), then
    // the ASCII letters D, F, U.
    return sendFeatureCommand(1,
                              {Byte(enter ? 1 : 0), Byte(a & 0xFF), Byte(b & 0xFF), Byte(c & 0xFF), 'D', 'F', 'U'},
                              response, NoCache);
}

void Feature00c1DFUControl::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>&)
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature00c1DFUControl::onUnexpectedResponse(func=%d, swid=0x%x)", fn, swid);
}

}  // namespace devio
