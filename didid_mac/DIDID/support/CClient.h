// The holder of the client's event callback. Callbacks never overlap: the
// holder's mutex is held while one runs, and Stop returns only after a
// running callback has finished.
//
// The callback may call every DJ_ function. An event raised on a thread that
// is already inside the callback (for instance a removal caused by the
// callback itself) is queued and delivered on that thread right after the
// callback returns, still under the mutex.
//
// Each handle's events reach the client between its DEVICE ARRIVAL and its
// DEVICE REMOVAL: an event of a handle whose arrival the client did not hear
// (or whose removal it heard) is dropped; a removal that comes before its
// arrival drops both. One exception: the end of an update the client asked
// for reaches it even after the device's removal (the device may go, or be
// going, while the request is taken), since the client waits for that end.
#pragma once

#include "DIDID.h"

#include <mutex>
#include <set>

class CClient {
public:
    // Stores the callback and its context; 1.
    int Start(DJ_CALLBACK callback, void* context);
    // Clears both; no event reaches the client afterwards.
    void Stop();
    // Hands the event to the callback, if one is set.
    void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter);
    // The DFU STATUS CHANGED that ends an update the client asked for.
    void SignalUpdateEnd(uint64_t handle, uint64_t status);

    // True on a thread that is running the client's callback.
    static bool InsideCallback();

private:
    // Whether the event may reach the client, keeping the handles' lives (mutex held).
    bool Admit(DJ_EVENTTYPE event, uint64_t handle);
    // Signal and SignalUpdateEnd: `always` skips Admit.
    void Deliver(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter, bool always);

    std::mutex mutex_;
    DJ_CALLBACK callback_ = nullptr;
    void* context_ = nullptr;
    std::set<uint64_t> announced_;  // arrival heard, removal not yet
    std::set<uint64_t> goneEarly_;  // removal raised before the arrival: both are dropped
};
