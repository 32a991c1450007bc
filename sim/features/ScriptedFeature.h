#pragma once
// A feature whose answers a test chooses per function: a reply payload, an
// error, or nothing. Functions without an answer reply with zeros. Useful to
// feed a feature class the exact reply bytes an edge case needs.
#include <map>
#include <mutex>

#include "sim/models/HidppDevice.h"

namespace sim {

class ScriptedFeature : public FeatureHandler {
public:
    explicit ScriptedFeature(std::uint16_t id, Byte version = 0);
    Answer call(HidppDevice& device, const Request& request) override;

    void reply(unsigned function, Bytes payload);
    void error(unsigned function, Byte code);
    void silent(unsigned function);

private:
    std::mutex mutex_;
    std::map<unsigned, Answer> answers_;
};

}  // namespace sim
