#pragma once
// A feature handler whose answers the test chooses, standing in for any feature
// ID so a test can put the exact reply bytes an edge case needs in front of a
// feature class (the model records what the class sent). Answers come, in order
// of precedence:
//   - from a queue the test fills, one per request whatever the function;
//   - once the queue is empty, from the answer set for the request's function
//     (a reply payload, an error, or nothing);
//   - otherwise the standing answer (an empty reply, which reads as zeros,
//     unless set).
#include <deque>
#include <map>
#include <mutex>

#include "sim/models/HidppDevice.h"

namespace sim {

class ScriptedFeature : public FeatureHandler {
public:
    explicit ScriptedFeature(std::uint16_t id, Byte version = 0);
    Answer call(HidppDevice& device, const Request& request) override;

    // Per function: the answer to every request for `function`.
    void reply(unsigned function, Bytes payload);
    void error(unsigned function, Byte code);
    void silent(unsigned function);

    // Adds an answer for a later request, after those already queued.
    void queue(Answer answer);
    void queueReply(Bytes payload) { queue(Answer::reply(std::move(payload))); }
    // The answer when neither the queue nor the function has one.
    void setStanding(Answer answer);

private:
    std::mutex mutex_;
    std::deque<Answer> queue_;
    std::map<unsigned, Answer> answers_;
    Answer standing_ = Answer::reply();
};

}  // namespace sim
