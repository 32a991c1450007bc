#pragma once
// What a transport needs of a simulated device: it hands the device one output
// report at a time and gets back the input reports that answer it; input the
// device sends on its own goes to a sink the transport sets. HID++ 2.0 devices
// (sim::HidppDevice), HID++ 1.0 receivers and bootloaders are all report models.
#include <chrono>
#include <functional>
#include <vector>

#include "Types.h"

namespace sim {

using devio::Byte;
using Bytes = std::vector<Byte>;
using Millis = std::chrono::milliseconds;

// One input report the model sends, `delay` later than the transport's usual latency.
struct InputReport {
    Bytes report;
    Millis delay{0};
};

class ReportModel {
public:
    virtual ~ReportModel() = default;
    // Takes one output report and returns the input reports it causes.
    virtual std::vector<InputReport> handleOutputReport(const Bytes& report) = 0;
    // Where unsolicited input reports go (set by the transport; null detaches).
    virtual void setSink(std::function<void(InputReport)> sink) = 0;
};

}  // namespace sim
