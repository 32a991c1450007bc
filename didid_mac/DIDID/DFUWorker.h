// The update worker as devices and receivers see it. Until a worker is
// installed, a default that does nothing stands in.
#pragma once

#include <cstdint>

// The worker's events.
enum DFUWorkerEvent : uint32_t {
    DFU_EVENT_CLIENT_ACTION = 0,
    DFU_EVENT_CANCEL = 1,
    DFU_EVENT_QUIT = 2,
    DFU_EVENT_DEVICE_CONNECTED = 3,
    DFU_EVENT_REPOSITORY_REFRESH = 4,
    DFU_EVENT_UPDATE_MODE_DEVICE = 5,   // a device in update mode arrived behind the receiver
    DFU_EVENT_BOOTLOADER_ARRIVED = 6,   // a bootloader device was enumerated
    DFU_EVENT_LINK_LOST = 7,
};

class IDFUWorker {
public:
    virtual ~IDFUWorker() = default;
    // Asks for the firmware repository to be looked at again; 0.
    virtual int DoRepositoryRefresh() { return 0; }
    // Sets one of the worker's events.
    virtual void SetEvent(DFUWorkerEvent) {}
};

// The installed worker (the default when none is).
IDFUWorker& GetDFUWorker();
// Installs a worker (null: the default again). It must stay alive while
// devices may call it.
void SetDFUWorker(IDFUWorker* worker);
