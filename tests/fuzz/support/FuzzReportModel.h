#pragma once
// A device on the simulated HID stack (a sim::ReportModel) whose answers come
// from fuzz input (FuzzReplies.h). The stack calls it on the device's own
// thread while the harness reads its steps from the same input on another:
// every use of the input holds the model's lock. A failed write is silence
// here. `settle` waits until the device has been quiet for a while, so that
// the work a step set off (notifications handled on the library's threads,
// the requests they make) is mostly over before the next step.
//
// With a sound device beside it (setSound: a simulator model that answers as
// the real device does), every request goes to that device too, which
// carries it out, and one input byte per request chooses whose answer the
// host gets: the sound device's, or one made from the input, of the kind the
// byte tells (it is the answer's first byte, FuzzReplies.h). A run of such
// bytes thus takes a host through a whole exchange (an update) at one byte
// per request, and a mutation of one of them fuzzes that answer in place.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FuzzReplies.h"
#include "sim/models/ReportModel.h"

namespace fuzz {

class FuzzReportModel : public sim::ReportModel {
public:
    // A request's choice byte (taken as an integer, from the input's end; 0
    // once the input is used up) below this value: the sound device's answer;
    // from it up: an answer made from the input, the byte its first.
    static constexpr std::uint8_t kFuzzedAnswer = 0x10;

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
    // The sound device (null: none, every answer comes from the input, and an
    // error reply once it is used up). Set before the model is plugged: the
    // reports the sound device sends by itself go where the stack wants this
    // model's.
    void setSound(std::shared_ptr<sim::ReportModel> sound) { sound_ = std::move(sound); }
    // While set, `answer` answers every request in place of the input (and of
    // the sound device), with what it returns (nothing: silence): a harness's
    // own sound answers, whose result it knows. Null: the input again.
    void setAnswerer(std::function<std::vector<Bytes>(const Bytes& request)> answer)
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        answerer_ = std::move(answer);
    }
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
    // Waits until every other thread of the process sleeps and nothing was
    // asked for `quiet`; at most `limit`. With `quiet` longer than a request's
    // time-out, no sender still waits for an answer that did not match its
    // request (a thread in that wait sleeps): the work a step set off is over.
    void settleIdle(std::chrono::milliseconds limit, std::chrono::milliseconds quiet);

    // sim::ReportModel
    std::vector<sim::InputReport> handleOutputReport(const Bytes& report) override;
    void setSink(std::function<void(sim::InputReport)> sink) override
    {
        if (sound_)
            sound_->setSink(std::move(sink));
    }

private:
    void touch() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

    FuzzedDataProvider& input_;
    const Dialect dialect_;
    std::shared_ptr<sim::ReportModel> sound_;
    std::function<std::vector<Bytes>(const Bytes&)> answerer_;
    std::recursive_mutex mutex_;
    std::atomic<std::chrono::steady_clock::rep> last_{0};
    std::atomic<std::chrono::steady_clock::rep> silentUntil_{0};
    std::chrono::milliseconds silenceCost_{0};
};

// The model of a plugged device that answers from an input's model while
// one is set, and with silence once it is let go: the stack may still ask it
// after the input's model is gone.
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
