/*
 * Reads the 0x00C1 bootloader control value and sends the request to enter the bootloader. Stray
 * replies are only traced.
 */
#include "Feature00c1DFUControl.h"

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(00c1, Feature00c1DFUControl)

bool Feature00c1DFUControl::GetDFUControl(unsigned int* control)
{
    // A null pointer fails with the invalid-argument error before anything is sent.
    if (control == nullptr) {
        xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature00c1DFUControl::GetDFUControl invalid parameter");
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> response;
    // At least 2 reply bytes are required. The value is byte 1, and byte 0 is not used.
    if (!query(kGetDFUControl, {}, response, 2, NoCache))
        return false;
    *control = response[1];
    return true;
}

bool Feature00c1DFUControl::SetDFUControl(bool enter, unsigned int a, unsigned int b, unsigned int c)
{
    // Seven bytes: the enter flag as 0 or 1, the low 8 bits of a, b and c, then D, F, U.
    return command(kSetDFUControl,
                   {Byte(enter ? 1 : 0), Byte(a & 0xFF), Byte(b & 0xFF), Byte(c & 0xFF), 'D', 'F', 'U'});
}

void Feature00c1DFUControl::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>&)
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature00c1DFUControl::onUnexpectedResponse(func=%d, swid=0x%x)", fn, swid);
}

}  // namespace devio
