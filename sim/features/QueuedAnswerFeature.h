#pragma once
// A feature handler that answers requests in order from a queue the test fills
// (whatever the function), then with a standing answer once the queue is empty.
// It stands in for any feature ID, so a test can put an exact sequence of reply
// bytes in front of a feature class (the model records what the class sent).
#include <deque>
#include <mutex>

#include "sim/models/HidppDevice.h"

namespace sim {

class QueuedAnswerFeature : public FeatureHandler {
public:
    explicit QueuedAnswerFeature(std::uint16_t id, Byte version = 0);

    Answer call(HidppDevice& device, const Request& request) override;

    // Adds an answer for a later request, after those already queued.
    void queue(Answer answer);
    void queueReply(Bytes payload) { queue(Answer::reply(std::move(payload))); }
    // The answer once the queue is empty (an empty reply unless set).
    void setStanding(Answer answer);

private:
    std::mutex mutex_;
    std::deque<Answer> queue_;
    Answer standing_ = Answer::reply();
};

}  // namespace sim
