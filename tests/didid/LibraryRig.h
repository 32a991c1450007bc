// What the tests of the library's interface stand on: simulated receivers
// (and the mouse) on the simulated HID backend, a recording update worker,
// and a client whose callback records every event with its thread and the
// record DJ_GetDeviceInfo gives inside the callback. The library itself runs
// as the application runs it: DJ_Initialize, its enumerator and its threads.
#pragma once

#include "CClient.h"
#include "CEnumerator.h"
#include "DFUWorker.h"
#include "DIDID.h"
#include "DJSettings.h"
#include "ReceiverHost.h"
#include "Singleton.h"

#include "sim/receiver/ReceiverBootloader.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace didid_test {

struct Recorded {
    Event event;
    std::thread::id thread;
    DJ_STATUS infoStatus;  // of DJ_GetDeviceInfo(handle) inside the callback
    _DJ_DEVICEINFO info;
};

class RecordingClient {
public:
    static uint32_t Callback(void* context, uint64_t handle, DJ_EVENTTYPE event, uint64_t parameter);

    std::vector<Recorded> All() const;
    std::vector<Event> Events() const { return log_.Events(); }
    std::vector<Event> Events(DJ_EVENTTYPE type) const { return log_.Events(type); }
    size_t Count(DJ_EVENTTYPE type) const { return log_.Count(type); }
    bool WaitFor(DJ_EVENTTYPE type, size_t count = 1, Millis limit = Millis(30000)) const
    {
        return log_.WaitFor(type, count, limit);
    }
    // The first recorded event of the type and handle (null: none).
    std::optional<Recorded> Find(DJ_EVENTTYPE type, uint64_t handle) const;
    // The status that ended the update of the handle, once the worker is idle
    // again (nullopt: none came in time).
    std::optional<uint64_t> FinalStatus(uint64_t handle, Millis limit = Millis(8000)) const;
    // Runs inside the callback, after the event was recorded. Setting another
    // one waits for a hook that is running.
    void SetHook(std::function<void(const Event&)> hook);
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Recorded> recorded_;
    EventLog log_;          // the same events, added after their records
    std::mutex hookMutex_;  // held while the hook runs
    std::function<void(const Event&)> hook_;
};

// Where the first event of the type and handle (and parameter, unless -1)
// comes in the list (npos: nowhere).
size_t IndexOfEvent(const std::vector<Event>& events, DJ_EVENTTYPE type, uint64_t handle, int64_t parameter = -1);

// The world and the library for one test; its end deinitialises the library
// and destroys its singletons (the engine log's too).
class LibraryWorld {
public:
    LibraryWorld();
    ~LibraryWorld();
    LibraryWorld(const LibraryWorld&) = delete;
    LibraryWorld& operator=(const LibraryWorld&) = delete;

    // A receiver that can turn into its bootloader (0x5D07), plugged unless asked not to.
    sim::ReceiverUnit& AddReceiver(uint16_t productId, uint32_t type,
                                   std::optional<sim::CollectionOrder> order = std::nullopt, bool plug = true);
    // The mouse on USB (the device I/O library's, not the receiver library's).
    uint64_t PlugMouse();

    DJ_STATUS Initialize();
    CEnumerator& Enumerator() { return Singleton<CEnumerator>::Instance(); }
    // The handle of the receiver (DevType 0) or bootloader (4) with the product ID; 0: none.
    uint64_t HandleOf(uint16_t productId, uint32_t devType = DJ_DEVICETYPE_RECEIVER);
    uint64_t Paired(uint64_t receiver, uint8_t index) { return Enumerator().FindDevice(receiver, index); }
    _DJ_DEVICEINFO Info(uint64_t handle);

    ShortTimes times;
    RecordingWorker worker;
    RecordingClient client;
    std::shared_ptr<sim::hid::SimHidBackend> backend;
    std::vector<std::unique_ptr<sim::ReceiverUnit>> units;
};

// A started library over one gaming receiver (0x5B07) with HID++ 1.0 devices
// paired at the indexes given (wireless product ID 0x4E1F + index).
// `settings` changes the library's settings before anything is started (a
// change after the start would race with the library's threads).
struct PairedRig {
    explicit PairedRig(const std::vector<uint8_t>& indexes = {1, 2},
                       const std::function<void(DJSettings&)>& settings = {});
    uint64_t Paired(uint8_t index) { return world.Paired(receiver, index); }

    LibraryWorld world;
    sim::ReceiverUnit* unit = nullptr;
    uint64_t receiver = 0;
    uint64_t first = 0, second = 0;  // the devices at indexes 1 and 2 (0: none)
};

}  // namespace didid_test
