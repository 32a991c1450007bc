// What the receiver tests stand on: a small enumerator (a device map with
// handles made as the library makes them, removal of paired devices first,
// pending arrivals, the client's events recorded), a recording update worker,
// and a simulated HID world whose devices are offered to receivers and
// bootloader devices as the enumerator offers them.
#pragma once

#include "CHidDevice.h"
#include "CReceiver.h"
#include "CWirelessDevice.h"
#include "DFUWorker.h"
#include "DIDID.h"
#include "DJSettings.h"
#include "IEnumerator.h"

#include "platform/IOKit/hid/IOHIDLib.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/models/CoreFeatures.h"
#include "sim/receiver/ReceiverModel.h"
#include "sim/receiver/ReceiverUnit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace didid_test {

using Millis = std::chrono::milliseconds;

// Polls until the condition holds or the limit has passed (a bound a loaded
// machine never reaches while things go well).
bool WaitUntil(const std::function<bool()>& condition, Millis limit = Millis(30000));

// Register writes to the receiver itself (index 0xFF) at the address whose
// parameters begin with `params`.
size_t RegisterWrites(const sim::ReceiverModel& model, uint8_t address, const std::vector<uint8_t>& params);

struct Event {
    DJ_EVENTTYPE type;
    uint64_t handle;
    uint64_t parameter;
    bool operator==(const Event&) const = default;
};
inline void PrintTo(const Event& e, std::ostream* out)
{
    *out << DJ_EventToString(e.type) << " (" << std::hex << e.handle << std::dec << ", " << e.parameter << ")";
}

// The client's events as they were raised, for any thread to wait on.
class EventLog {
public:
    void Add(const Event& event);
    std::vector<Event> Events() const;
    std::vector<Event> Events(DJ_EVENTTYPE type) const;
    size_t Count(DJ_EVENTTYPE type) const;
    // Waits until `count` events of the type were raised.
    bool WaitFor(DJ_EVENTTYPE type, size_t count = 1, Millis limit = Millis(30000)) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

class TestHost : public IEnumerator {
public:
    TestHost() = default;
    ~TestHost() override;  // removes every device left, paired devices first

    // IEnumerator
    void Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter) override;
    int AddDevice(CDevice* device, uint8_t index) override;
    CDevice* GetDevice(uint64_t handle) override;
    void ReleaseDevice(CDevice* device) override;
    uint64_t FindDevice(uint64_t kind, uint64_t value) override;
    int RemoveDevice(uint64_t handle) override;
    void AddPendingDevices(uint32_t count) override;
    void CompleteDeviceArrival() override;
    uint32_t GetActivityInterval() override { return activityInterval_.load(); }
    bool IsStarted() override { return started_.load(); }

    void SetActivityInterval(uint32_t ms) { activityInterval_ = ms; }
    void SetStarted(bool started) { started_ = started; }
    int Pending() const { return pending_.load(); }
    // Handles of the devices in the map, in map order.
    std::vector<uint64_t> Handles() const;
    // The record of a device in the map (zero when it is not).
    _DJ_DEVICEINFO Info(uint64_t handle);
    // The handle of the device paired at an index behind a receiver (0: none).
    uint64_t Paired(uint64_t receiver, uint8_t index) { return FindDevice(receiver, index); }

    // Events.
    std::vector<Event> Events() const { return log_.Events(); }
    std::vector<Event> Events(DJ_EVENTTYPE type) const { return log_.Events(type); }
    size_t Count(DJ_EVENTTYPE type) const { return log_.Count(type); }
    bool WaitFor(DJ_EVENTTYPE type, size_t count = 1, Millis limit = Millis(30000)) const
    {
        return log_.WaitFor(type, count, limit);
    }
    void ClearEvents() { log_.Clear(); }

    // Offers the device's HID++ collections (page 0xFF00, usages 1, 2, 4) to
    // a receiver of the type (made on the first one) and runs Init, Start
    // and Scan once every collection of the mask is held. The receiver, or
    // null when the type has no class.
    CReceiver* OfferReceiver(IOHIDDeviceRef device, uint32_t type, uint16_t mask);
    // The bootloader device of a node (page 0xFFB0, usage 1), started; null
    // when Start failed.
    CHidDevice* OfferBootloader(IOHIDDeviceRef device);

private:
    void RemoveChildren(uint64_t handle);

    mutable std::recursive_mutex mapMutex_;
    std::map<uint64_t, CDevice*> map_;
    std::set<uint64_t> removing_;
    uint32_t counter_ = 1;

    std::atomic<int> pending_{0};
    std::atomic<uint32_t> activityInterval_{0};
    std::atomic<bool> started_{false};

    EventLog log_;
};

// One update asked of the worker (paths "<null>" when none was given).
struct DFURequest {
    uint64_t handle;
    DFUOperations operation;
    int silent;
    std::string firmware;
    std::string signature;
    bool operator==(const DFURequest&) const = default;
};

// An update worker that records what it is asked. While busy, DoDFU answers
// 14 and records nothing; else it records the request and answers `result`.
class RecordingWorker : public IDFUWorker {
public:
    int DoRepositoryRefresh() override;
    void SetEvent(DFUWorkerEvent id) override;
    bool IsBusy() override { return busy.load(); }
    DJ_STATUS DoDFU(uint64_t handle, DFUOperations operation, int silent, const char* firmware,
                    const char* signature) override;
    std::string GetDFUPath() override;

    int Refreshes() const { return refreshes_.load(); }
    std::vector<DFUWorkerEvent> EventsSet() const;
    std::vector<DFURequest> Requests() const;
    void SetDFUPath(std::string path);

    std::atomic<bool> busy{false};
    std::atomic<DJ_STATUS> result{DJ_SUCCESS};

private:
    std::atomic<int> refreshes_{0};
    mutable std::mutex mutex_;
    std::vector<DFUWorkerEvent> events_;
    std::vector<DFURequest> requests_;
    std::string path_;
};

// Settings for tests: roomy times where replies come, short ones where
// silence is the point. Restores the defaults when it goes.
class ShortTimes {
public:
    ShortTimes();
    ~ShortTimes();
};

// The simulated HID world with a HID manager over it (matching the maker's vendor ID).
class HidWorld {
public:
    HidWorld();
    ~HidWorld();

    // The device reference of a plugged node (waits briefly for it to reach the manager).
    IOHIDDeviceRef Device(uint64_t nodeId);

    std::shared_ptr<sim::hid::SimHidBackend> backend;

private:
    IOHIDManagerRef manager_ = nullptr;
};

// A device taken from the host for the life of the object.
template <typename T>
class Held {
public:
    Held(TestHost& host, uint64_t handle) : host_(host)
    {
        device_ = host.GetDevice(handle);
        typed_ = dynamic_cast<T*>(device_);
    }
    ~Held()
    {
        if (device_)
            host_.ReleaseDevice(device_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return typed_; }
    T* get() const { return typed_; }
    explicit operator bool() const { return typed_ != nullptr; }

private:
    TestHost& host_;
    CDevice* device_ = nullptr;
    T* typed_ = nullptr;
};

// One receiver in the world and its library object, with the host around it.
struct ReceiverRig {
    explicit ReceiverRig(uint32_t type = DJ_WIRELESS_GAMING_AMBREL,
                         std::optional<sim::CollectionOrder> order = std::nullopt, uint16_t productId = 0x5B07);
    ~ReceiverRig();

    // Plugs the receiver and offers it to the host (mask 1 for type 0, else 3).
    CReceiver* Start();
    // Pairs the device at the index, starts the receiver and waits for the
    // device's arrival; its handle (0 when it did not arrive).
    uint64_t StartWith(sim::PairedDevice device, uint8_t index = 1);
    Held<CWirelessDevice> Take(uint8_t index) { return Held<CWirelessDevice>(host, Paired(index)); }
    // The paired device's handle at an index (0: none).
    uint64_t Paired(uint8_t index) { return receiver ? host.Paired(receiver->GetHandle(), index) : 0; }
    _DJ_DEVICEINFO PairedInfo(uint8_t index) { return host.Info(Paired(index)); }

    uint32_t type;
    ShortTimes times;
    RecordingWorker worker;
    HidWorld world;
    TestHost host;
    std::shared_ptr<sim::ReceiverModel> model;
    std::unique_ptr<sim::ReceiverUnit> unit;
    CReceiver* receiver = nullptr;
};

}  // namespace didid_test
