// An event (pevents) owned by everyone who holds it: a device's connected and
// link-lost events are also held by the transport and the update worker, which
// may keep them after the device is gone.
#pragma once

#include "pevents.h"

#include <memory>

using SharedEvent = std::shared_ptr<neosmart::neosmart_event_t_>;

inline SharedEvent MakeSharedEvent(bool manualReset, bool initialState = false)
{
    return SharedEvent(neosmart::CreateEvent(manualReset, initialState),
                       [](neosmart::neosmart_event_t event) { neosmart::DestroyEvent(event); });
}
