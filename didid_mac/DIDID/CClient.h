// The holder of the client's event callback. Callbacks never overlap: the
// holder's mutex is held while one runs, and Stop returns only after a
// running callback has finished.
//
// The callback may call every DJ_ function. An event raised on a thread that
// is already inside the callback (for instance a removal caused by the
// callback itself) is queued and delivered on that thread right after the
// callback returns, still under the mutex.
#pragma once

#include "DIDID.h"

#include <mutex>

class CClient {
public:
    // Stores the callback and its context; 1.
    int Start(DJ_CALLBACK callback, void* context);
    // Clears both; no event reaches the client afterwards.
    void Stop();
    // Hands the event to the callback, if one is set.
    void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter);

    // True on a thread that is running the client's callback.
    static bool InsideCallback();

private:
    std::mutex mutex_;
    DJ_CALLBACK callback_ = nullptr;
    void* context_ = nullptr;
};
