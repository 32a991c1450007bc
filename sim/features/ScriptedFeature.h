#pragma once
// A feature handler whose answers are scripted by the test: each request takes
// the next queued answer, or the standing answer once the queue is empty. It
// stands in for any feature ID, so a test can put exact reply bytes in front of
// a feature class and read back exactly what was sent.
#include <deque>
#include <mutex>
#include <vector>

#include "sim/models/HidppDevice.h"

namespace sim {

class ScriptedFeature : public FeatureHandler {
public:
    explicit ScriptedFeature(std::uint16_t id, Byte version = 0);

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
