/*
 * Replays scripted answers: each call takes the oldest queued answer once. When the queue is
 * empty, it returns the standing answer, which can repeat any number of times.
 */
#include "sim/features/QueuedAnswerFeature.h"

namespace sim {

QueuedAnswerFeature::QueuedAnswerFeature(std::uint16_t id, Byte version) : FeatureHandler(id, version) {}

Answer QueuedAnswerFeature::call(HidppDevice&, const Request&)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (queue_.empty())
        return standing_;
    Answer next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

void QueuedAnswerFeature::queue(Answer answer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(answer));
}

void QueuedAnswerFeature::setStanding(Answer answer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    standing_ = std::move(answer);
}

}  // namespace sim
