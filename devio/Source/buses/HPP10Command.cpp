/*
 * Implements the three register exchanges of the receiver command set. Each one refuses a null
 * device through the shared helper, builds a single request with request(), sends it synchronously
 * without the reply cache, and then checks that the reply reaches the bytes it reads. Caller
 * outputs are written only after every check has passed.
 */
#include "HPP10Command.h"

#include <algorithm>
#include <vector>

#include "Device.h"
#include "ErrorCode.h"
// The anchors of the features every receiver program keeps.
#include "Feature0000Root.h"
#include "Feature0001FeatureSet.h"
#include "Feature0003FirmwareInfo.h"
#include "Feature0005DeviceNameType.h"
#include "Feature1D4BWirelessStatus.h"
#include "xlog.h"

// Traces under the "HPP10Command" tag together with the calling function's signature.
#define HPP_TRACE(level, ...) ::devio::xTrace2a("HPP10Command", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

namespace {

constexpr Byte kConnectionState = 0x02;
constexpr Byte kPairedDeviceInfo = 0xB5;
constexpr Byte kNameSubPage = 0x40;
// The name reply must hold at least 16 bytes. Because the name starts at byte 6, this always
// leaves room for at least 10 name bytes.
constexpr std::size_t kNameReplyMinimum = 16;

// Gives the text used in the exit traces.
const char* outcome(bool ok) { return ok ? "success" : "fail"; }

// A null device: error 19 with the operation's text and its exit trace.
bool refuse_null_device(const char* text, const char* exit_trace)
{
    setError(ErrHpp10NullDevice, 0, text);
    HPP_TRACE(2, "%s", exit_trace);
    return false;
}

}  // namespace

// Always returns seven bytes. Parameters the caller leaves out are 0, so request(GetRegister,
// kConnectionState) yields [0x10, 0xFF, 0x81, 0x02, 0, 0, 0].
std::vector<Byte> HPP10Command::request(Byte subId, Byte reg, Byte p0, Byte p1, Byte p2)
{
    return {0x10, 0xFF, subId, reg, p0, p1, p2};
}

bool HPP10Command::set_receiver_connection_state(Device* device, bool fake_arrivals)
{
    HPP_TRACE(2, "HPP10Command::set_receiver_connection_state enter");
    if (!device)
        return refuse_null_device("null device pointer passed to set_receiver_connection_state!",
                                  "HPP10Command::set_receiver_connection_state exit (false, null device pointer)");
    std::vector<Byte> reply;
    // fake_arrivals selects p0: true sends 0x02 and false sends 0x00. Only the send result is
    // checked, not the reply's content.
    const bool ok = device->sendSynchronousCommand(request(SetRegister, kConnectionState, fake_arrivals ? 0x02 : 0x00),
                                                   reply, NoCache);
    HPP_TRACE(2, "HPP10Command::set_receiver_connection_state exit (%s)", outcome(ok));
    return ok;
}

bool HPP10Command::read_receiver_connection_state(Device* device, int* count, int* second)
{
    HPP_TRACE(2, "HPP10Command::read_receiver_connection_state enter");
    if (!device)
        return refuse_null_device("null device pointer passed to read_receiver_connection_state!",
                                  "HPP10Command::read_receiver_connection_state exit (false, null device pointer)");
    std::vector<Byte> reply;
    bool ok = device->sendSynchronousCommand(request(GetRegister, kConnectionState), reply, NoCache);
    // A reply shorter than 7 bytes turns a successful send into a failure with
    // CommandResponseTooShort, so reply[5] and reply[6] are read only when they exist.
    if (ok && reply.size() < 7) {
        // Bytes 5 and 6 are not there to read.
        setError(CommandResponseTooShort);
        ok = false;
    }
    if (ok) {
        if (count)
            *count = reply[5];
        if (second)
            *second = reply[6];
    }
    HPP_TRACE(2, "HPP10Command::read_receiver_connection_state exit (%s)", outcome(ok));
    return ok;
}

bool HPP10Command::read_receiver_paired_device_name(Device* device, int slot_index, std::string* name)
{
    HPP_TRACE(2, "HPP10Command::read_receiver_paired_device_name enter");
    if (!device)
        return refuse_null_device("null device pointer passed to read_receiver_paired_device_name!",
                                  "HPP10Command::read_receiver_paired_device_name exit (false, null device pointer)");
    std::vector<Byte> reply;
    // The reply echoes the sub-page (the first parameter byte).
    const bool ok = device->sendSynchronousCommand(
        request(GetLongRegister, kPairedDeviceInfo, static_cast<Byte>(kNameSubPage + slot_index)), reply, NoCache, {0});
    // This check comes before any byte is read, so the size - 6 below is at least 10 and cannot
    // wrap.
    if (ok && reply.size() < kNameReplyMinimum) {
        setError(CommandResponseTooShort);
        return false;
    }
    if (ok && name) {
        // The length byte is clipped to what the reply holds. For example, a 16-byte reply whose
        // byte 5 is 12 gives min(12, 10) = 10, so name bytes 6 to 15 are copied.
        const std::size_t length = std::min<std::size_t>(reply[5], reply.size() - 6);
        name->assign(reply.begin() + 6, reply.begin() + 6 + static_cast<std::ptrdiff_t>(length));
    }
    HPP_TRACE(2, "HPP10Command::read_receiver_paired_device_name exit (%s)", outcome(ok));
    return ok;
}

}  // namespace devio
