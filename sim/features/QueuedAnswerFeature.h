#pragma once
// A feature handler that answers requests in order from a queue the test fills
// (whatever the function), then with a standing answer once the queue is empty.
// It stands in for any feature ID, so a test can put an exact sequence of reply
// bytes in front of a feature class and read back what was sent.
#include <deque>
#include <mutex>
#include <vector>

#include "sim/models/HidppDevice.h"

namespace sim {

class QueuedAnswerFeature : public FeatureHandler {
public:
    explicit QueuedAnswerFeature(std::uint16_t id, Byte version = 0);

    Answer call(HidppDevice& device, const Request& request) override;

    // The answer to the next request not yet scripted.
    void queue(Answer answer);
    void queueReply(Bytes payload) { queue(Answer::reply(std::move(payload))); }
    // The answer once the queue is empty (an empty reply unless set).
    void setStanding(Answer answer);

    // The requests this handler answered, in order.
    std::vector<Request> received() const;
    void clearReceived();

private:
    mutable std::mutex mutex_;
    std::deque<Answer> queue_;
    Answer standing_ = Answer::reply();
    std::vector<Request> received_;
};

}  // namespace sim
