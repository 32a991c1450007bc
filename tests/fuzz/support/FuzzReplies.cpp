/*
 * Builds the HID++ reports a fuzzed device sends: error replies echoing a request, unsolicited
 * reports steered by a Dialect's indexes and sub IDs, and whole answers chosen by a control byte.
 * AnswerRequest is the entry point and draws everything from one input stream in order: the
 * control byte, then the unsolicited reports, then the reply's bytes.
 */
#include "FuzzReplies.h"

#include <algorithm>

namespace fuzz {

namespace {

constexpr std::uint8_t kShortReport = 0x10;
constexpr std::uint8_t kLongReport = 0x11;
constexpr std::size_t kShortLength = 7;
constexpr std::size_t kLongLength = 20;

// Reads past the end as 0, so a request shorter than four bytes still yields a complete error
// reply.
std::uint8_t at(const Bytes& b, std::size_t i) { return i < b.size() ? b[i] : 0; }

Bytes fill(FuzzedDataProvider& in, std::size_t length)
{
    // Zero-pads when the input runs out, so fixed-length reports keep their length.
    Bytes out = in.ConsumeBytes<std::uint8_t>(length);
    out.resize(length, 0);
    return out;
}

// A favoured value (when the list has one and the input says so) or any byte.
std::uint8_t favour(FuzzedDataProvider& in, const std::vector<std::uint8_t>& list)
{
    if (!list.empty() && in.ConsumeBool())
        return list[in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)];
    return in.ConsumeIntegral<std::uint8_t>();
}

// Raw bytes of 0-64 length, with no header enforced.
Bytes anyReport(FuzzedDataProvider& in) { return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64)); }

}  // namespace

Bytes ErrorReply(const Bytes& request, bool hidpp20, std::uint8_t code)
{
    // Byte 2 is 0xFF for HID++ 2.0 and 0x8F for 1.0; the request's bytes 2 and 3 follow, then the
    // code, padded to 20 or 7 bytes.
    Bytes reply{hidpp20 ? kLongReport : kShortReport,
                at(request, 1),
                std::uint8_t(hidpp20 ? 0xFF : 0x8F),
                at(request, 2),
                at(request, 3),
                code};
    reply.resize(hidpp20 ? kLongLength : kShortLength, 0);
    return reply;
}

Bytes Unsolicited(FuzzedDataProvider& in, const Dialect& dialect)
{
    const std::uint8_t how = in.ConsumeIntegral<std::uint8_t>();
    // Values 0xF0-0xFF (16 of 256) give a raw report; below that, bit 0 picks short (set) or long
    // (clear).
    if (how >= 0xF0)
        return anyReport(in);
    Bytes report{(how & 1) ? kShortReport : kLongReport, favour(in, dialect.indexes), favour(in, dialect.subIds),
                 in.ConsumeIntegral<std::uint8_t>()};
    if (dialect.hidpp20 && (how & 2))
        report[3] &= 0xF0;  // software ID 0: a notification
    // The header already holds 4 bytes, so a short report gets 3 fuzzed bytes and a long one 16.
    const Bytes rest = fill(in, (report[0] == kShortReport ? kShortLength : kLongLength) - 4);
    report.insert(report.end(), rest.begin(), rest.end());
    return report;
}

Answer AnswerRequest(FuzzedDataProvider& in, const Bytes& request, const Dialect& dialect)
{
    // With no input left the request gets an error (0x02 for 2.0, 0x08 for 1.0) instead of
    // silence.
    if (in.remaining_bytes() == 0) {
        Answer answer;
        answer.reports.push_back(ErrorReply(request, dialect.hidpp20, dialect.hidpp20 ? 0x02 : 0x08));
        return answer;
    }
    const std::uint8_t control = in.ConsumeIntegral<std::uint8_t>();
    return AnswerRequest(in, control, request, dialect);
}

Answer AnswerRequest(FuzzedDataProvider& in, std::uint8_t control, const Bytes& request, const Dialect& dialect)
{
    Answer answer;
    // The top two bits give 0-3 unsolicited reports ahead of the reply; control 0xC5 yields three,
    // then case 5.
    for (int n = control >> 6; n > 0; --n)
        answer.reports.push_back(Unsolicited(in, dialect));
    // The reply header is the request's first four bytes, zero-padded when the request is shorter.
    Bytes header(request.begin(),
                 request.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, request.size())));
    header.resize(4, 0);
    auto echo = [&](std::size_t payload) {
        Bytes reply = header;
        const Bytes rest = fill(in, payload);
        reply.insert(reply.end(), rest.begin(), rest.end());
        return reply;
    };
    switch (control & 7) {
        case 0: {  // a long reply with fuzzed parameters
            Bytes reply = echo(dialect.longLength - 4);
            // A negative longReportId keeps the request's own report ID in byte 0.
            if (dialect.longReportId >= 0)
                reply[0] = static_cast<std::uint8_t>(dialect.longReportId);
            answer.reports.push_back(reply);
            break;
        }
        case 1:  // parameters of fuzzed length
            answer.reports.push_back(echo(in.ConsumeIntegralInRange<std::size_t>(0, 60)));
            break;
        case 2: {  // the request's parameters echoed, a fuzzed tail
            Bytes reply = request;
            reply.resize(std::max(request.size(), kShortLength), 0);
            // The start lies in 4..size, so the first four bytes stay the request's; a start equal
            // to size keeps the whole echo.
            const std::size_t from =
                in.ConsumeIntegralInRange<std::size_t>(std::min<std::size_t>(4, reply.size()), reply.size());
            const Bytes tail = fill(in, reply.size() - from);
            std::copy(tail.begin(), tail.end(), reply.begin() + static_cast<std::ptrdiff_t>(from));
            answer.reports.push_back(reply);
            break;
        }
        case 3:  // an error reply of the device's own protocol, then of the other
        case 4:
            answer.reports.push_back(
                ErrorReply(request, ((control & 7) == 3) == dialect.hidpp20, in.ConsumeIntegral<std::uint8_t>()));
            break;
        case 5:
            answer.reports.push_back(anyReport(in));
            break;
        case 6:  // silence
            break;
        case 7:
            if (in.ConsumeBool()) {  // a reply as long as the request
                // Sized max(request, 7); a 20-byte request gets 16 fuzzed bytes after its header.
                answer.reports.push_back(echo(std::max(request.size(), kShortLength) - 4));
            } else {
                // No report is sent; only writeFails is set.
                answer.writeFails = true;
            }
            break;
    }
    return answer;
}

}  // namespace fuzz
