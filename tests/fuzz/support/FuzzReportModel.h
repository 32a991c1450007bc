#pragma once
// A device on the simulated HID stack (a sim::ReportModel) whose answers come
// from fuzz input (FuzzReplies.h). The stack calls it on the device's own
// thread while the harness reads its steps from the same input on another:
// every use of the input holds the model's lock. A failed write is silence
// here. `settle` waits until the device has been quiet for a while, so that
// the work a step set off (notifications handled on the library's threads,
// the requests they make) is mostly over before the next step.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "FuzzReplies.h"
#include "sim/models/ReportModel.h"

namespace fuzz {

class FuzzReportModel : public sim::ReportModel {
public:
    FuzzReportModel(FuzzedDataProvider& input, Dialect dialect) : input_(input), dialect_(std::move(dialect)) {}

    // The input, for the harness, with the lock held.
    template <class F>
    auto withInput(F&& f)
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        touch();
        return f(input_);
    }
    // One unsolicited report from the input.
    Bytes unsolicited();
    // How long a request that gets no answer keeps its sender waiting.
    void setSilenceCost(std::chrono::milliseconds cost) { silenceCost_ = cost; }
    // Waits until nothing was asked or sent for `quiet` and no sender still
    // waits for an answer that does not come; at most `limit`.
    void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
    // Waits until every other thread of the process sleeps and no sender
    // still waits for an answer that does not come; at most `limit`. Then the
    // work a step set off is over, or waits for a time-out or a timer: sooner
    // than a quiet period mostly, and surer on a loaded machine, where a
    // thread that has work may wait longer than that for a CPU. With `quiet`,
    // it also ends as `settle` does.
    void settleAsleep(std::chrono::milliseconds limit, std::optional<std::chrono::milliseconds> quiet = {});

    // sim::ReportModel
    std::vector<sim::InputReport> handleOutputReport(const Bytes& report) override;
    void setSink(std::function<void(sim::InputReport)>) override {}

private:
    void touch() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

    FuzzedDataProvider& input_;
    const Dialect dialect_;
    std::recursive_mutex mutex_;
    std::atomic<std::chrono::steady_clock::rep> last_{0};
    std::atomic<std::chrono::steady_clock::rep> silentUntil_{0};
    std::chrono::milliseconds silenceCost_{0};
};

// The IDs of the process's threads, the caller's included.
std::vector<long> ThreadIds();
// Leaves the threads out of settleAsleep's look (`ignore`), or takes them in
// again: the threads of a device kept for later inputs, which have nothing to
// do while the device answers no input.
void IgnoreThreads(const std::vector<long>& threads, bool ignore);

// A device model that outlives the inputs (a device kept plugged from one
// input to the next): it answers from the current input's model, and with
// silence between inputs.
class CurrentInput : public sim::ReportModel {
public:
    // `model` answers until `Set` is called again (null: silence). Waits for
    // an answer that is being made from the last one.
    void Set(FuzzReportModel* model)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        model_ = model;
    }
    std::vector<sim::InputReport> handleOutputReport(const Bytes& report) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return model_ ? model_->handleOutputReport(report) : std::vector<sim::InputReport>{};
    }
    void setSink(std::function<void(sim::InputReport)>) override {}

private:
    std::mutex mutex_;
    FuzzReportModel* model_ = nullptr;
};

}  // namespace fuzz
