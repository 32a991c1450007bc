/*
 * Plays the device side of a HID++ link from fuzz input. A write that waits for a reply draws its
 * answer from the input, and that answer's reports go out as Read events before write returns.
 * Link changes go out as Connect events.
 */
#include "FuzzTransport.h"

#include "ErrorCode.h"

namespace fuzz {

FuzzTransport::FuzzTransport(FuzzedDataProvider& input, devio::BusType busType, int productId)
    : input_(input), busType_(busType), pid_(productId)
{}

void FuzzTransport::deliver(const Bytes& report)
{
    // The lambda holds its own copy of the report, so the caller's buffer is no longer needed once
    // deliver returns.
    const auto length = static_cast<unsigned>(report.size());
    devio::Producer<Read>::produce([report, length](Read* s) { s->onRead(report, false, 0, length); },
                                   "FuzzTransport::Read::onRead");
}

void FuzzTransport::setConnected(bool connected)
{
    connected_ = connected;
    // shared_from_this needs the transport to be owned by a std::shared_ptr; the events hand that
    // owner to their subscribers.
    auto self = shared_from_this();
    if (connected)
        devio::Producer<Connect>::produce([self](Connect* s) { s->onConnect(self); }, "FuzzTransport::onConnect");
    else
        devio::Producer<Connect>::produce([self](Connect* s) { s->onDisconnect(self); }, "FuzzTransport::onDisconnect");
}

void FuzzTransport::injectUnsolicited() { deliver(Unsolicited(input_, dialect_)); }

bool FuzzTransport::write(std::vector<devio::Byte> request, bool awaitReply)
{
    if (!connected_) {
        devio::setError(devio::NotConnected);
        return false;
    }
    // A write that waits for no reply uses no input and always succeeds.
    if (!awaitReply)
        return true;
    const Answer answer = AnswerRequest(input_, request, dialect_);
    // Reports are delivered even when the write then fails, so a host can see a reply for a failed
    // write.
    for (const Bytes& report : answer.reports)
        deliver(report);
    if (answer.writeFails) {
        // A failed write takes one more input byte, which picks the error code.
        devio::setError(input_.ConsumeBool() ? devio::NotConnected : devio::ErrWriteFailed);
        return false;
    }
    return true;
}

}  // namespace fuzz
