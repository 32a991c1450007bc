#pragma once
// The timing of the simulated devices' own threads. A thread that waits for a
// reply's due time sleeps on an absolute deadline of the monotonic clock (the
// condition variables' timed waits); the kernel may end such a sleep late by
// the thread's timer slack, 50 us by default on Linux, which is a large part
// of a 1 ms reply latency. The device threads set theirs to the minimum.
#include <chrono>

namespace sim {

// Sets the calling thread's timer slack to the device threads' setting. Each
// device thread calls it when it starts.
void ApplyDeviceTimerSlack();

// The device threads' timer slack (1 ns, the minimum, unless changed). For
// benchmarks that compare with the system's default; threads started after
// the call take it.
void SetDeviceTimerSlack(std::chrono::nanoseconds slack);

}  // namespace sim
