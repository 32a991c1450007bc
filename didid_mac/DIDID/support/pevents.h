// Win32-style events over POSIX threads: manual- and auto-reset events, waits
// for one event or for any (or all) of several, with a limit in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace neosmart {

struct neosmart_event_t_;
typedef neosmart_event_t_* neosmart_event_t;

// Time-out value meaning "without limit"; 0 only tests the state.
constexpr uint64_t WAIT_INFINITE = ~uint64_t(0);
// Answer of a wait whose time ran out (the same number on every platform).
constexpr int WAIT_TIMEOUT = 60;

neosmart_event_t CreateEvent(bool manualReset = false, bool initialState = false);
int DestroyEvent(neosmart_event_t event);
int WaitForEvent(neosmart_event_t event, uint64_t milliseconds = WAIT_INFINITE);
int SetEvent(neosmart_event_t event);
int ResetEvent(neosmart_event_t event);

// Waits for any (waitAll false) or all of `count` events. `index` receives the
// index of the event that ended a wait-any (-1 when none did).
int WaitForMultipleEvents(neosmart_event_t* events, int count, bool waitAll, uint64_t milliseconds);
int WaitForMultipleEvents(neosmart_event_t* events, int count, bool waitAll, uint64_t milliseconds, int& index);

namespace pevents_testing {
// The multiple waits registered on the event and still waiting: a wait has
// registered on all its events before it blocks.
size_t WaitingRegistrations(neosmart_event_t event);
}  // namespace pevents_testing

}  // namespace neosmart
