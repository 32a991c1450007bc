/*
 * Sends the request that takes the device into its bootloader, with the ASCII bytes D, F, U as
 * parameters. Stray replies to function 1 go to ConfigReport subscribers as a software ID and a
 * 16-bit value.
 */
#include "Feature00c0DFUControl.h"

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

DEVIO_FEATURE(00c0, Feature00c0DFUControl)

bool Feature00c0DFUControl::SetDFUMode() { return command(kSetDFUMode, {'D', 'F', 'U'}); }

void Feature00c0DFUControl::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature00c0DFUControl::onUnexpectedResponse(func=%d, swid=0x%x)", fn, swid);
    // Other unexpected replies are only traced.
    if (fn != kConfigReport)
        return;
    const auto value = static_cast<unsigned short>(be16(data, 0));  // missing bytes read as 0
    // Immediate subscribers only, called directly (not through produce).
    Producer<ConfigReport>::call_immediate([swid, value](ConfigReport* s) { s->onConfigReport(swid, value); });
}

}  // namespace devio
