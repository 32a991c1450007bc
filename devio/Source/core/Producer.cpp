/*
 * Bridges the header-only Producer template to the process-wide facade cdevio: queued calls join
 * its run-loop queue, keyed by subscriber and producer set, removals go through the same keys, and
 * empty calls are traced.
 */
#include "Producer.h"

#include "CDevio.h"
#include "xlog.h"

namespace devio::detail {

void runloop_enqueue(std::function<void()> handler, void* subscriberKey, void* producerSetKey, const std::string& label)
{
    cdevio.enqueue_event_for_runloop(std::move(handler), subscriberKey, producerSetKey, label);
}

void runloop_remove(void* subscriberKey, void* producerSetKey)
{
    cdevio.remove_runloop_events(subscriberKey, producerSetKey);
}

void trace_empty_call(const std::string& label)
{
    xTrace2a("Producer", 0, __PRETTY_FUNCTION__, "Producer::produce ignoring an empty call for %s", label.c_str());
}

}  // namespace devio::detail
