/*
 * Fixtures for tests of the library's interface. RecordingClient::Callback is handed to
 * DJ_Initialize with the client as its context: for every event it records the thread and
 * DJ_GetDeviceInfo's answer, adds the event to the EventLog and runs an optional hook.
 * LibraryWorld installs the simulated HID backend, its settings and the recording worker before
 * the library starts, and its destructor deinitialises the library before destroying singletons
 * and simulated units. PairedRig builds a world with one gaming receiver, pairs devices while it
 * is unplugged, then plugs it, initialises and looks up handles. Readers take snapshots copied
 * under the client's mutex.
 */
#include "LibraryRig.h"

#include "DJLogger.h"
#include "Singleton.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace didid_test {

// ---- RecordingClient ----

uint32_t RecordingClient::Callback(void* context, uint64_t handle, DJ_EVENTTYPE event, uint64_t parameter)
{
    auto* self = static_cast<RecordingClient*>(context);
    Recorded r{Event{event, handle, parameter}, std::this_thread::get_id(), DJ_SUCCESS, {}};
    // The info is taken on the library's calling thread, so it shows what the library reports at
    // the moment of the event.
    r.infoStatus = DJ_GetDeviceInfo(handle, &r.info);
    // Held across recording and the hook, so SetHook waits for a running hook. The lock order is
    // hookMutex_ and then mutex_.
    std::lock_guard<std::mutex> hookLock(self->hookMutex_);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->recorded_.push_back(r);
    }
    // The event is logged after its record is stored: a test woken by WaitFor can already Find the
    // record.
    self->log_.Add(r.event);
    if (self->hook_)
        self->hook_(r.event);
    return 1;
}

std::vector<Recorded> RecordingClient::All() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so callers iterate without the lock while callbacks keep arriving.
    return recorded_;
}

std::optional<Recorded> RecordingClient::Find(DJ_EVENTTYPE type, uint64_t handle) const
{
    // The first match in arrival order, taken from a snapshot.
    for (const Recorded& r : All())
        if (r.event.type == type && r.event.handle == handle)
            return r;
    return std::nullopt;
}

std::optional<uint64_t> RecordingClient::FinalStatus(uint64_t handle, Millis limit) const
{
    std::optional<uint64_t> status;
    WaitUntil(
        [&] {
            // Idle first: the worker is idle before it tells the final status.
            // The end is the first status after the update's INITIATED: a status
            // pass asked for before the update may run after it and reassess the
            // device. (An update that never began tells only its end.)
            const bool idle = !GetDFUWorker().IsBusy();
            bool began = false;
            // WaitUntil reruns the predicate, and each pass rescans the whole log from scratch.
            // Example: X, INITIATED, Y, Z gives Y, because INITIATED drops X and Z is ignored once
            // a status is set. Without INITIATED, X, Y gives Y, because the last status wins.
            status.reset();
            for (const Event& e : Events(DJ_EVENT_DFU_STATUS_CHANGED)) {
                if (e.handle != handle)
                    continue;
                if (e.parameter == DJ_DFU_INITIATED) {
                    began = true;
                    status.reset();
                } else if (!began || !status) {
                    status = e.parameter;
                }
            }
            // When the limit passes, status keeps whatever the last pass found.
            return idle && status.has_value();
        },
        limit);
    return status;
}

size_t IndexOfEvent(const std::vector<Event>& events, DJ_EVENTTYPE type, uint64_t handle, int64_t parameter)
{
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].type == type && events[i].handle == handle &&
            (parameter < 0 || events[i].parameter == uint64_t(parameter)))
            return i;
    // Not found is size_t's maximum, borrowed from std::string.
    return std::string::npos;
}

void RecordingClient::SetHook(std::function<void(const Event&)> hook)
{
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook_ = std::move(hook);
}

void RecordingClient::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    recorded_.clear();
    log_.Clear();
}

// ---- LibraryWorld ----

LibraryWorld::LibraryWorld() : backend(std::make_shared<sim::hid::SimHidBackend>())
{
    // Set before DJ_Initialize, so the library's threads read it from the start.
    GetDJSettings().enumerationWaitMs = 3000;
    // The backend is installed first, so the library's HID calls reach the simulator.
    platform::hid::SetBackend(backend);
    SetDFUWorker(&worker);
}

LibraryWorld::~LibraryWorld()
{
    // Cleared first: events raised during DJ_Deinitialize run no test hook.
    client.SetHook(nullptr);
    // The library stops its threads before the singletons they use are destroyed.
    DJ_Deinitialize();
    Singleton<CEnumerator>::Destroy();
    Singleton<CClient>::Destroy();
    Singleton<DJLogger>::Destroy();  // DJ_GetEngineLog makes it
    // Units go after the library has stopped, and before the backend is removed.
    units.clear();
    platform::hid::SetBackend(nullptr);
    // Resets a flag a test may have set on the backend.
    platform::hid::SetManagerUnavailable(false);
    SetDFUWorker(nullptr);
}

sim::ReceiverUnit& LibraryWorld::AddReceiver(uint16_t productId, uint32_t type,
                                             std::optional<sim::CollectionOrder> order, bool plug)
{
    sim::ReceiverModel::Options options;
    options.type = type;
    options.lockSecond = Millis(10);
    sim::ReceiverUnit::Options unitOptions;
    unitOptions.receiverSpec = sim::ReceiverModel::spec(productId, order, type);
    unitOptions.bootloaderSpec = sim::ReceiverBootloader::spec(0x5D07);
    units.push_back(
        std::make_unique<sim::ReceiverUnit>(backend, std::make_shared<sim::ReceiverModel>(options), unitOptions));
    // Unplugged units let the caller pair devices first, as PairedRig does.
    if (plug)
        units.back()->plug();
    // The unit lives on the heap, so the reference stays valid when units grows.
    return *units.back();
}

uint64_t LibraryWorld::PlugMouse()
{
    return backend->plug(sim::hid::SimDeviceSpec::hidpp(0x5A20, "Q620 Vorth Lumisk"),
                         std::make_shared<sim::CoreDevice>());
}

// The client's address becomes the context that Callback casts back.
DJ_STATUS LibraryWorld::Initialize() { return DJ_Initialize(&RecordingClient::Callback, &client, ""); }

uint64_t LibraryWorld::HandleOf(uint16_t productId, uint32_t devType)
{
    std::vector<uint64_t> handles;
    Enumerator().GetAllDeviceHandles(handles);
    // The first handle in the enumerator's order that matches wins; 0 if none does.
    for (uint64_t handle : handles) {
        const _DJ_DEVICEINFO info = Info(handle);
        if (info.ProductID == productId && info.DevType == devType)
            return handle;
    }
    return 0;
}

_DJ_DEVICEINFO LibraryWorld::Info(uint64_t handle)
{
    _DJ_DEVICEINFO info;
    // Zeroed, so fields a failing call leaves unset read as 0; the call's status is ignored.
    std::memset(&info, 0, sizeof info);
    DJ_GetDeviceInfo(handle, &info);
    return info;
}

// ---- PairedRig ----

PairedRig::PairedRig(const std::vector<uint8_t>& indexes, const std::function<void(DJSettings&)>& settings)
{
    // Applied before the receiver or the library exists, so no thread sees the old settings.
    if (settings)
        settings(GetDJSettings());
    // Not plugged yet: the pairings below must exist when the receiver appears.
    unit = &world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL, std::nullopt, false);
    for (uint8_t index : indexes)
        unit->receiver->pair(index, sim::PairedDevice::hidpp10Device(uint16_t(0x4E1F + index)));
    unit->plug();
    EXPECT_EQ(world.Initialize(), DJ_SUCCESS);
    receiver = world.HandleOf(0x5B07);
    // Looked up whatever indexes are given; 0 when that index is not paired.
    first = Paired(1);
    second = Paired(2);
    for (uint8_t index : indexes)
        EXPECT_NE(Paired(index), 0u) << "index " << int(index);
}

}  // namespace didid_test
