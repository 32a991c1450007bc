#pragma once
// How a fuzzed HID++ device answers: each request's answer, and the reports
// it sends on its own, are made from the input. An answer is unsolicited
// reports first, then a reply that echoes the request's header (with fuzzed
// parameters, of the usual or a fuzzed length, or the request's own
// parameters with a fuzzed tail), an error reply (HID++ 1.0 or 2.0), any
// report, silence, or a failed write. Once the input is used up every request
// gets an error reply that ends it at once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// What a device speaks.
struct Dialect {
    std::vector<std::uint8_t> indexes;  // byte 1 that unsolicited reports favour
    std::vector<std::uint8_t> subIds;   // byte 2 that they favour (feature indexes, notification sub-IDs)
    bool hidpp20 = true;                // HID++ 2.0: notifications carry software ID 0; used-up input
                                        // answers HID++ 2.0 error 2, else HID++ 1.0 error 8
    int longReportId = 0x11;            // of long replies (-1: the request's own)
    std::size_t longLength = 20;        // bytes of a long reply
};

struct Answer {
    std::vector<Bytes> reports;  // in order; empty: silence
    bool writeFails = false;
};

// An error reply to `request`: HID++ 2.0 or 1.0, with `code`.
Bytes ErrorReply(const Bytes& request, bool hidpp20, std::uint8_t code);
// One report the device sends on its own.
Bytes Unsolicited(FuzzedDataProvider& in, const Dialect& dialect);
// The answer to one request.
Answer AnswerRequest(FuzzedDataProvider& in, const Bytes& request, const Dialect& dialect);
// The same with its first byte (what the answer is: bits 6-7 how many
// unsolicited reports come first, bits 0-2 the reply) taken already.
Answer AnswerRequest(FuzzedDataProvider& in, std::uint8_t control, const Bytes& request, const Dialect& dialect);

}  // namespace fuzz
