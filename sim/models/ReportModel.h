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
    // The same, with the answers handed to `send` (once) as they are made:
    // the simulated HID stack takes a model's answers this way, so that they
    // keep their place among the reports the model sends from other threads
    // (its timers, a test changing its state). A model that sends those under
    // a lock of its own sends its answers under that lock too; else a report
    // made after the answers could reach the host before them. By default the
    // answers handleOutputReport returns.
    virtual void answerOutputReport(const Bytes& report, const std::function<void(std::vector<InputReport>)>& send)
    {
        send(handleOutputReport(report));
    }
    // Where unsolicited input reports go (set by the transport; null detaches).
    virtual void setSink(std::function<void(InputReport)> sink) = 0;
};

}  // namespace sim
