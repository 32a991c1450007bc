/*
 * Reads the 0x00C2 bootloader status bit and starts the bootloader. Stray replies are only traced.
 */
#include "Feature00c2DFUControl.h"

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(00c2, Feature00c2DFUControl)

bool Feature00c2DFUControl::getDFUStatus(bool& status)
{
    std::vector<Byte> response;
    // Any send failure is reported as the generic error.
    if (!sendFeatureCommand(kGetDFUStatus, {}, response, NoCache)) {
        setError(ErrGeneric);
        return false;
    }
    // Three bytes are needed, because the status is bit 0 of byte 2.
    if (response.size() <= 2) {
        setError(CommandResponseTooShort);
        return false;
    }
    status = (response[2] & 0x01) != 0;
    return true;
}

bool Feature00c2DFUControl::startDFU(bool enter, unsigned int entity)
{
    // Only the low 8 bits of entity are sent. Bytes 2 and 3 are zero, followed by D, F, U.
    if (!sendFeatureCommand(kStartDFU, {Byte(enter ? 1 : 0), Byte(entity & 0xFF), 0x00, 0x00, 'D', 'F', 'U'})) {
        setError(ErrGeneric);
        return false;
    }
    return true;
}

void Feature00c2DFUControl::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>&)
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature00c2DFUControl::onUnexpectedResponse(func=%d, swid=0x%x)", fn, swid);
}

}  // namespace devio
