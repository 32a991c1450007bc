// The update worker as devices, receivers, the enumerator and the DJ_
// functions see it. Until a worker is installed, a default that does nothing
// stands in.
#pragma once

#include "DJTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The longest path, in bytes, that the library takes from its client (the
// update folder, a firmware or a signature file); a longer one is refused.
constexpr size_t kMaxPathLength = 511;

// The worker's events.
enum DFUWorkerEvent : uint32_t {
    DFU_EVENT_CLIENT_ACTION = 0,
    DFU_EVENT_CANCEL = 1,
    DFU_EVENT_QUIT = 2,
    DFU_EVENT_DEVICE_CONNECTED = 3,
    DFU_EVENT_REPOSITORY_REFRESH = 4,
    DFU_EVENT_UPDATE_MODE_DEVICE = 5,  // a device in update mode arrived behind the receiver
    DFU_EVENT_BOOTLOADER_ARRIVED = 6,  // a bootloader device was enumerated
    DFU_EVENT_LINK_LOST = 7,
    DFU_EVENT_DEVICE_BACK = 8,  // a receiver or bootloader came back after the bootloader was left
};

// The update operations.
enum DFUOperations : uint32_t {
    WirelessDFU = 0,
    ReceiverDFU = 1,
    ReceiverRecovery = 2,
    PairedRecovery = 3,
    UnpairedRecovery = 4,
    ForcedWirelessDFU = 5,
    ForcedReceiverDFU = 6,
    ResetToOldestDFU = 7,
};

class IDFUWorker {
public:
    virtual ~IDFUWorker() = default;
    // Asks for the firmware repository to be looked at again; 0.
    virtual int DoRepositoryRefresh() { return 0; }
    // Sets one of the worker's events.
    virtual void SetEvent(DFUWorkerEvent) {}
    // True from the start of an update to its completion.
    virtual bool IsBusy() { return false; }
    // Starts an update on the worker's thread: 0 when started, 14 while an
    // update runs, else why it could not start. The paths may be null; the
    // worker keeps its own copies.
    virtual DJ_STATUS DoDFU(uint64_t /*handle*/, DFUOperations /*operation*/, int /*silent*/, const char* /*firmware*/,
                            const char* /*signature*/)
    {
        return DJ_NOT_SUPPORTED;
    }
    // The update folder.
    virtual std::string GetDFUPath() { return std::string(); }
    // How the last update that ended went (all zeros: none has ended).
    virtual DJ_DFUEND LastEnd() { return DJ_DFUEND{}; }
};

// The installed worker (the default when none is).
IDFUWorker& GetDFUWorker();
// Installs a worker (null: the default again). It must stay alive while
// devices may call it.
void SetDFUWorker(IDFUWorker* worker);
// Whether a worker is installed.
bool IsDFUWorkerInstalled();
