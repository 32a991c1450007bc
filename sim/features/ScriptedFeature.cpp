/*
 * Answers each request under one lock from the first source that has an answer: the one-shot
 * queue, popped front first whatever the function; then the answer stored for the request's
 * function; then the standing answer. A later reply, error or silent for the same function
 * replaces the earlier one.
 */
#include "sim/features/ScriptedFeature.h"

namespace sim {

ScriptedFeature::ScriptedFeature(std::uint16_t id, Byte version) : FeatureHandler(id, version) {}

Answer ScriptedFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!queue_.empty()) {
        Answer next = std::move(queue_.front());
        queue_.pop_front();
        return next;
    }
    auto it = answers_.find(rq.function);
    // Per-function and standing answers are returned by copy and never consumed, so they serve
    // every later request; only queued answers are used once.
    return it == answers_.end() ? standing_ : it->second;
}

void ScriptedFeature::reply(unsigned function, Bytes payload)
{
    std::lock_guard<std::mutex> guard(mutex_);
    answers_[function] = Answer::reply(std::move(payload));
}

void ScriptedFeature::error(unsigned function, Byte code)
{
    std::lock_guard<std::mutex> guard(mutex_);
    answers_[function] = Answer::error(code);
}

void ScriptedFeature::silent(unsigned function)
{
    std::lock_guard<std::mutex> guard(mutex_);
    answers_[function] = Answer::none();
}

void ScriptedFeature::queue(Answer answer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(answer));
}

void ScriptedFeature::setStanding(Answer answer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    standing_ = std::move(answer);
}

}  // namespace sim
