#include "sim/features/ScriptedFeature.h"

namespace sim {

ScriptedFeature::ScriptedFeature(std::uint16_t id, Byte version) : FeatureHandler(id, version) {}

Answer ScriptedFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = answers_.find(rq.function);
    return it == answers_.end() ? Answer::reply() : it->second;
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

}  // namespace sim
