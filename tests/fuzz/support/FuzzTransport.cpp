#include "FuzzTransport.h"

#include <algorithm>

#include "ErrorCode.h"

namespace fuzz {

namespace {

constexpr std::uint8_t kLongReport = 0x11;
constexpr std::size_t kLongPayload = 16;

// Byte i of a report, 0 past its end.
std::uint8_t at(const Bytes& b, std::size_t i) { return i < b.size() ? b[i] : 0; }

}  // namespace

FuzzTransport::FuzzTransport(FuzzedDataProvider& input, devio::BusType busType, int productId)
    : input_(input), busType_(busType), pid_(productId)
{
}

Bytes FuzzTransport::payload(std::size_t length)
{
    Bytes out = input_.ConsumeBytes<std::uint8_t>(length);
    out.resize(length, 0);
    return out;
}

void FuzzTransport::deliver(const Bytes& report)
{
    const auto length = static_cast<unsigned>(report.size());
    devio::Producer<Read>::produce([report, length](Read* s) { s->onRead(report, false, 0, length); },
                                   "FuzzTransport::Read::onRead");
}

void FuzzTransport::setConnected(bool connected)
{
    connected_ = connected;
    auto self = shared_from_this();
    if (connected)
        devio::Producer<Connect>::produce([self](Connect* s) { s->onConnect(self); }, "FuzzTransport::onConnect");
    else
        devio::Producer<Connect>::produce([self](Connect* s) { s->onDisconnect(self); }, "FuzzTransport::onDisconnect");
}

void FuzzTransport::injectUnsolicited()
{
    const std::uint8_t how = input_.ConsumeIntegral<std::uint8_t>();
    if (how >= 0xF0) {  // any report at all
        deliver(input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange<std::size_t>(0, 64)));
        return;
    }
    Bytes report{kLongReport, 0xFF, (how & 1) ? favourite_ : input_.ConsumeIntegral<std::uint8_t>(),
                 input_.ConsumeIntegral<std::uint8_t>()};
    if (how & 2)
        report[3] &= 0xF0;  // software ID 0: a notification
    const Bytes rest = payload(kLongPayload);
    report.insert(report.end(), rest.begin(), rest.end());
    deliver(report);
}

bool FuzzTransport::write(std::vector<devio::Byte> request, bool awaitReply)
{
    if (!connected_) {
        devio::setError(devio::NotConnected);
        return false;
    }
    if (!awaitReply)
        return true;
    const std::uint8_t device = at(request, 1);
    if (input_.remaining_bytes() == 0) {
        // Input used up: a HID++ 2.0 error ("invalid argument") ends the request at once.
        deliver({kLongReport, device, 0xFF, at(request, 2), at(request, 3), 0x02, 0, 0, 0, 0,
                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        return true;
    }
    const std::uint8_t control = input_.ConsumeIntegral<std::uint8_t>();
    for (int n = control >> 6; n > 0; --n)
        injectUnsolicited();
    Bytes header(request.begin(), request.begin() + std::min<std::size_t>(4, request.size()));
    header.resize(4, 0);
    switch (control & 7) {
    case 0: {  // a long reply with fuzzed parameters
        Bytes reply = header;
        reply[0] = kLongReport;
        const Bytes rest = payload(kLongPayload);
        reply.insert(reply.end(), rest.begin(), rest.end());
        deliver(reply);
        break;
    }
    case 1: {  // the request's report ID, parameters of fuzzed length
        Bytes reply = header;
        const Bytes rest = payload(input_.ConsumeIntegralInRange<std::size_t>(0, 60));
        reply.insert(reply.end(), rest.begin(), rest.end());
        deliver(reply);
        break;
    }
    case 2: {  // the request's parameters echoed, a fuzzed tail
        Bytes reply = request;
        reply.resize(4 + kLongPayload, 0);
        reply[0] = kLongReport;
        const std::size_t from = 4 + input_.ConsumeIntegralInRange<std::size_t>(0, kLongPayload);
        const Bytes tail = payload(reply.size() - from);
        std::copy(tail.begin(), tail.end(), reply.begin() + static_cast<std::ptrdiff_t>(from));
        deliver(reply);
        break;
    }
    case 3:  // HID++ 2.0 error reply
        deliver({kLongReport, device, 0xFF, header[2], header[3], input_.ConsumeIntegral<std::uint8_t>(), 0, 0, 0, 0,
                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        break;
    case 4:  // HID++ 1.0 error reply
        deliver({0x10, device, 0x8F, header[2], header[3], input_.ConsumeIntegral<std::uint8_t>(), 0});
        break;
    case 5:  // any report
        deliver(input_.ConsumeBytes<std::uint8_t>(input_.ConsumeIntegralInRange<std::size_t>(0, 64)));
        break;
    case 6:  // silence: the request times out
        break;
    case 7:  // the write fails
        devio::setError(input_.ConsumeBool() ? devio::NotConnected : devio::ErrWriteFailed);
        return false;
    }
    return true;
}

}  // namespace fuzz
