/*
 * Simulates a set of HID devices, each with its own worker thread between the host's sessions and
 * the device's report model. A Session's write checks the report and copies it into the device's
 * outQueue under the device mutex m. The worker takes it, hands it to the model with m released,
 * and schedules each answer into the due list, ordered by time and sequence number; it later
 * delivers those reports to every open session under sessionsMutex. plug builds the node, picks a
 * location and starts the worker; unplug marks the device gone and stopped, tells each session
 * once, and joins the worker or, when called on that worker, leaves it in retired_. No method here
 * holds the world's mutex_ while taking a device lock.
 */
#include "sim/hid/SimHidBackend.h"
#include "sim/DeviceTiming.h"
#include "platform/threads/RetiredThreads.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <thread>

namespace sim::hid {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {
class Session;
// Gives the report length for each HID++ collection usage; any other usage gives 0, which plug
// passes over when it picks the largest report.
uint32_t hidppReportLength(uint32_t usage)
{
    switch (usage) {
        case kShortCollection:
            return 7;
        case kLongCollection:
            return 20;
        case kVeryLongCollection:
            return 64;
        default:
            return 0;
    }
}
}  // namespace

// Shared by the device map, each Session and the worker thread's lambda, and held weakly by the
// model's sink, so it outlives unplug until all of them let go.
struct SimHidBackend::Device {
    platform::hid::DeviceNode node;
    std::shared_ptr<sim::ReportModel> model;

    // Guards the queues, faults, the gone and stop flags, written, lastFrom, handlingSince and
    // workerId; sessions have their own mutex, so delivering input never holds m.
    std::mutex m;
    DeviceCondition cv;  // the device thread waits here
    struct Written {
        Clock::time_point at;
        Bytes report;
    };
    std::deque<Written> outQueue;  // written, not yet handed to the model
    struct Due {
        Clock::time_point at;
        uint64_t seq;
        Bytes report;
    };
    std::vector<Due> due;  // answers and injected reports, ordered by (at, seq)
    uint64_t seq = 0;
    // The latest time a report's latency counted from: a later report never
    // counts from an earlier one, so the reports keep the order the model made
    // them in (one pipe) apart from the delays it gives them itself.
    Clock::time_point lastFrom;
    bool stop = false;
    // unplug sets gone and stop together. gone makes writes, injections and the model's sink do
    // nothing; stop ends the worker's loop, and anything still queued is dropped.
    bool gone = false;
    TransportFaults faults;
    // Holds every accepted write, including one that triggers unplugAfterWrites and so never
    // reaches the model; only clearWritten empties it.
    std::vector<Bytes> written;

    std::mutex sessionsMutex;  // held while input is delivered
    std::vector<Session*> sessions;

    std::thread worker;

    // While the worker hands a written report to the model: when it was
    // written. The answers, and what the model sends meanwhile from the worker,
    // count their latency from the write, not from when the worker got to it.
    std::optional<Clock::time_point> handlingSince;
    std::thread::id workerId;  // set when the worker starts

    // The time an input report's latency counts from: now, or the write that
    // the worker is handling. Call with m held.
    Clock::time_point latencyBaseLocked() const
    {
        // Only the worker's own thread, while it handles a write, counts from that write; a model
        // timer on another thread at the same moment counts from now.
        return handlingSince && std::this_thread::get_id() == workerId ? *handlingSince : Clock::now();
    }

    void scheduleLocked(Bytes report, std::chrono::milliseconds delay)
    {
        scheduleLocked(std::move(report), delay, latencyBaseLocked());
    }
    void scheduleLocked(Bytes report, std::chrono::milliseconds delay, Clock::time_point from)
    {
        // A write's answers count from the write, but the model may have sent
        // a report from another thread since (its timers) before it took it.
        lastFrom = std::max(lastFrom, from);
        // With 5 ms latency: a timer report at t=120 sets lastFrom to 120 and is due at 125 with
        // seq 0. An answer to a write made at t=100 then gets from=100, but lastFrom stays 120, so
        // it is due at 125 with seq 1 and still follows the timer report.
        Due d{lastFrom + delay, seq++, std::move(report)};
        // seq only grows, so upper_bound places the new entry after every entry with the same
        // time; reports due at the same time keep the order they were scheduled in.
        auto pos = std::upper_bound(due.begin(), due.end(), d, [](const Due& a, const Due& b) {
            return a.at < b.at || (a.at == b.at && a.seq < b.seq);
        });
        due.insert(pos, std::move(d));
        // Wakes the worker, which may be sleeping with no deadline or until a report later than
        // this one.
        cv.notify_all();
    }

    void deliver(const Bytes& report);
    void run();
};

namespace {

class Session final : public platform::hid::IBackendSession {
public:
    Session(SimHidBackend* world, std::shared_ptr<SimHidBackend::Device> device, platform::hid::InputHandler in,
            platform::hid::RemovalHandler removed)
        : world_(world), device_(std::move(device)), onInput(std::move(in)), onRemoved(std::move(removed))
    {}
    // Unregistering under sessionsMutex waits out any delivery in progress, so deliver never calls
    // into a destroyed session.
    ~Session() override
    {
        std::lock_guard<std::mutex> lock(device_->sessionsMutex);
        auto& v = device_->sessions;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }

    // beforeWrite is copied under m and called without it, so a hook that blocks stalls only this
    // writer, not the worker or other callers.
    int write(const uint8_t* report, size_t length) override
    {
        auto& d = *device_;
        std::function<void(const std::vector<uint8_t>&)> beforeWrite;
        {
            std::lock_guard<std::mutex> lock(d.m);
            beforeWrite = d.faults.beforeWrite;
        }
        if (beforeWrite && report != nullptr)
            beforeWrite(std::vector<uint8_t>(report, report + length));
        bool unplugNow = false;
        {
            std::lock_guard<std::mutex> lock(d.m);
            // Checks come in this order: an unplugged device gives ENODEV, then a configured write
            // failure (failWrites -1 never counts down, so every write fails), and only then a
            // null, empty or too-long report gives EINVAL.
            if (d.gone)
                return ENODEV;
            if (d.faults.failWrites != 0) {
                if (d.faults.failWrites > 0)
                    --d.faults.failWrites;
                return d.faults.writeErrno;
            }
            if (report == nullptr || length == 0 || length > d.node.maxOutputReportSize)
                return EINVAL;
            const auto now = Clock::now();
            Bytes r(report, report + length);
            d.written.push_back(r);
            // With unplugAfterWrites at 2: the first accepted write counts it down to 1 and is
            // queued. The second reaches 0 and is recorded but not queued, and the counter goes to
            // -1 so it never fires again.
            if (d.faults.unplugAfterWrites > 0 && --d.faults.unplugAfterWrites == 0) {
                d.faults.unplugAfterWrites = -1;
                unplugNow = true;  // the device took the report and vanished before answering
            } else {
                d.outQueue.push_back({now, std::move(r)});
                d.cv.notify_all();
            }
        }
        // unplug locks m itself, so it runs only after the lock above is released.
        if (unplugNow)
            world_->unplug(d.node.id);
        return 0;
    }

    SimHidBackend* world_;
    std::shared_ptr<SimHidBackend::Device> device_;
    platform::hid::InputHandler onInput;
    platform::hid::RemovalHandler onRemoved;
    bool removalReported = false;  // guarded by the device's sessionsMutex
};

}  // namespace

// The handlers run with sessionsMutex held, so no session is added or destroyed during a delivery,
// and each open session gets the reports in the same order.
void SimHidBackend::Device::deliver(const Bytes& report)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (auto* s : sessions)
        if (s->onInput)
            s->onInput(report.data(), report.size());
}

// The worker keeps m except around the model call and the delivery. Each pass first honours stop,
// then hands over a written report before delivering any due one, and only then sleeps.
void SimHidBackend::Device::run()
{
    std::unique_lock<std::mutex> lk(m);
    workerId = std::this_thread::get_id();
    for (;;) {
        if (stop)
            break;
        if (!outQueue.empty()) {
            Written w = std::move(outQueue.front());
            outQueue.pop_front();
            // latency and afterAnswer are copied while m is held, since setFaults may replace
            // faults while the model runs unlocked.
            auto latency = faults.latency;
            const auto afterAnswer = faults.afterAnswer;
            handlingSince = w.at;
            // m is released so the model can call its sink, which takes m, and so writers can
            // queue more reports meanwhile.
            lk.unlock();
            // The answers take their place among the reports the moment the
            // model hands them over (with its own lock held, when it has one).
            if (model)
                model->answerOutputReport(w.report, [&](std::vector<sim::InputReport> answers) {
                    // Answers count their latency from w.at, the time of the write, not from when
                    // the worker got to it.
                    std::lock_guard<std::mutex> lock(m);
                    for (auto& a : answers)
                        scheduleLocked(std::move(a.report), latency + a.delay, w.at);
                });
            if (afterAnswer)
                afterAnswer(w.report);
            lk.lock();
            handlingSince.reset();
            continue;
        }
        // Reports whose time has come are taken in (at, seq) order. A dropInput count consumes
        // them without delivery, and -1 drops them all.
        if (!due.empty() && due.front().at <= Clock::now()) {
            Bytes r = std::move(due.front().report);
            due.erase(due.begin());
            if (faults.dropInput != 0) {
                if (faults.dropInput > 0)
                    --faults.dropInput;
                continue;
            }
            // Delivery runs without m, so input handlers may write or inject without deadlocking
            // on it.
            lk.unlock();
            deliver(r);
            lk.lock();
            continue;
        }
        if (due.empty()) {
            // Sleeps until a write, a new due report or unplug notifies the condition variable.
            cv.wait(lk);
        } else {
            // A copy: the queue may grow (and move) while this waits.
            const Clock::time_point until = due.front().at;
            cv.wait_until(lk, until);
        }
    }
}

// Collections are added in short, long, very long order, and only for the flags that are set; with
// all flags false the spec has none, and plug falls back to 64-byte reports.
SimDeviceSpec SimDeviceSpec::hidpp(uint32_t productId, std::string product, bool shortReports, bool longReports,
                                   bool veryLongReports)
{
    SimDeviceSpec s;
    s.productId = productId;
    s.product = std::move(product);
    if (shortReports)
        s.collections.push_back({kHidppUsagePage, kShortCollection});
    if (longReports)
        s.collections.push_back({kHidppUsagePage, kLongCollection});
    if (veryLongReports)
        s.collections.push_back({kHidppUsagePage, kVeryLongCollection});
    return s;
}

SimHidBackend::SimHidBackend() = default;

// The IDs are copied first because unplug takes mutex_ itself; the final joinRetired joins workers
// that unplugged their own device.
SimHidBackend::~SimHidBackend()
{
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, d] : devices_)
            ids.push_back(id);
    }
    for (auto id : ids)
        unplug(id);
    joinRetired();
}

uint64_t SimHidBackend::plug(SimDeviceSpec spec, std::shared_ptr<sim::ReportModel> model, TransportFaults faults)
{
    joinRetired();
    auto d = std::make_shared<Device>();
    auto& n = d->node;
    n.vendorId = spec.vendorId;
    n.productId = spec.productId;
    n.versionNumber = spec.versionNumber;
    n.product = spec.product;
    n.manufacturer = spec.manufacturer;
    n.serialNumber = spec.serialNumber;
    n.transport = spec.transport;
    n.collections = spec.collections;
    n.extraStrings = spec.extraStrings;
    // Short and long collections give max(7, 20) = 20 for both the input and output sizes, unless
    // the spec sets them; a spec with no HID++ collection gets 64.
    uint32_t largest = 0;
    for (auto& c : spec.collections)
        if (c.usagePage == kHidppUsagePage)
            largest = std::max(largest, hidppReportLength(c.usage));
    if (largest == 0)
        largest = 64;
    n.maxInputReportSize = spec.maxInputReportSize ? spec.maxInputReportSize : largest;
    n.maxOutputReportSize = spec.maxOutputReportSize ? spec.maxOutputReportSize : largest;
    n.maxFeatureReportSize = spec.maxFeatureReportSize;
    d->model = std::move(model);
    d->faults = faults;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t location = spec.locationId;
        if (location == 0) {
            // The lowest root port that no plugged device uses.
            for (uint32_t port = 1; location == 0; ++port) {
                uint32_t candidate = 0x14000000u | (port << 16);
                bool used = std::any_of(devices_.begin(), devices_.end(),
                                        [&](auto& e) { return e.second->node.locationId == candidate; });
                if (!used)
                    location = candidate;
            }
        }
        n.locationId = location;
        auto hops = spec.upstream;
        hops.push_back({spec.product, location});
        n.registryPath = platform::hid::MakeRegistryPath(hops, spec.interfaceNumber);
        // A duplicate path returns 0 before an ID is used or the device is stored, so nothing
        // needs undoing.
        for (auto& [id, other] : devices_)
            if (other->node.registryPath == n.registryPath)
                return 0;
        // IDs start at 1, so 0 never names a device.
        n.id = nextId_++;
        devices_.emplace(n.id, d);
    }
    if (d->model) {
        // The sink holds a weak pointer because the device owns the model, and a shared one here
        // would keep both alive. Reports sent after unplug find the device gone or destroyed and
        // are dropped.
        std::weak_ptr<Device> weak = d;
        d->model->setSink([weak](sim::InputReport in) {
            if (auto dev = weak.lock()) {
                std::lock_guard<std::mutex> lock(dev->m);
                if (!dev->gone)
                    dev->scheduleLocked(std::move(in.report), dev->faults.latency + in.delay);
            }
        });
    }
    // The lambda owns a reference, so the Device lives as long as its worker, even after unplug
    // drops it from the map.
    d->worker = std::thread([d] {
        ApplyDeviceTimerSlack();
        d->run();
    });
    ::pthread_setname_np(d->worker.native_handle(), kDeviceThreadName);
    // Listeners hear of the device only once it is in the map and its worker runs, so they can
    // open it at once.
    listeners_.notifyArrival(n);
    return n.id;
}

bool SimHidBackend::unplug(uint64_t id)
{
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaving the map first makes a second unplug return false and makes find, open and inject
        // miss the device.
        auto it = devices_.find(id);
        if (it == devices_.end())
            return false;
        d = it->second;
        devices_.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(d->m);
        d->gone = true;
        d->stop = true;
        d->cv.notify_all();
    }
    // The sink is cleared after gone is set, so a report the model sends in between is already
    // ignored.
    if (d->model)
        d->model->setSink(nullptr);
    {
        std::lock_guard<std::mutex> lock(d->sessionsMutex);
        // removalReported makes each session hear of the removal once; sessions opened later are
        // turned away by the gone check in open.
        for (auto* s : d->sessions) {
            if (s->removalReported)
                continue;
            s->removalReported = true;
            if (s->onRemoved)
                s->onRemoved();
        }
    }
    listeners_.notifyRemoval(id);
    // A worker can't join itself, for example when an afterAnswer hook unplugs the device. Its
    // thread is kept in retired_ and joined by a later joinRetired.
    if (d->worker.get_id() == std::this_thread::get_id()) {
        std::lock_guard<std::mutex> lock(mutex_);
        retired_.push_back(std::move(d->worker));
    } else {
        d->worker.join();
    }
    joinRetired();
    return true;
}

void SimHidBackend::joinRetired()
{
    std::vector<std::thread> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // mutex_ is held only to take the threads; joining happens after it is released, since a
        // joined thread may still need mutex_ on its way out of unplug.
        ready = platform::takeRetiredThreads(retired_);
    }
    platform::joinThreads(ready);
}

std::shared_ptr<SimHidBackend::Device> SimHidBackend::find(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second;
}

bool SimHidBackend::plugged(uint64_t id) const { return find(id) != nullptr; }

void SimHidBackend::inject(uint64_t id, std::vector<uint8_t> report, std::chrono::milliseconds delay)
{
    if (auto d = find(id)) {
        std::lock_guard<std::mutex> lock(d->m);
        if (!d->gone)
            d->scheduleLocked(std::move(report), d->faults.latency + delay);
    }
}

void SimHidBackend::setFaults(uint64_t id, TransportFaults faults)
{
    if (auto d = find(id)) {
        std::lock_guard<std::mutex> lock(d->m);
        d->faults = faults;
    }
}

std::vector<std::vector<uint8_t>> SimHidBackend::written(uint64_t id) const
{
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(id);
        if (it != devices_.end())
            d = it->second;
    }
    if (!d)
        return {};
    std::lock_guard<std::mutex> lock(d->m);
    // Returns a copy, so the caller's list doesn't change as more writes arrive.
    return d->written;
}

void SimHidBackend::clearWritten(uint64_t id)
{
    if (std::shared_ptr<Device> d = find(id)) {
        std::lock_guard<std::mutex> lock(d->m);
        d->written.clear();
    }
}

size_t SimHidBackend::openSessions(uint64_t id) const
{
    auto d = find(id);
    if (!d)
        return 0;
    std::lock_guard<std::mutex> lock(d->sessionsMutex);
    return d->sessions.size();
}

std::optional<platform::hid::DeviceNode> SimHidBackend::node(uint64_t id) const
{
    auto d = find(id);
    if (!d)
        return std::nullopt;
    return d->node;
}

std::vector<platform::hid::DeviceNode> SimHidBackend::enumerate()
{
    std::vector<platform::hid::DeviceNode> nodes;
    std::function<void()> step;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, d] : devices_)
            nodes.push_back(d->node);
        // The hook is taken and cleared under mutex_, so it runs in exactly one enumerate. It runs
        // unlocked, so it can plug or unplug devices, which the returned list then does not show.
        step = std::move(duringEnumeration_);
        duringEnumeration_ = nullptr;
    }
    if (step)
        step();
    return nodes;
}

void SimHidBackend::duringNextEnumeration(std::function<void()> step)
{
    std::lock_guard<std::mutex> lock(mutex_);
    duringEnumeration_ = std::move(step);
}

uint64_t SimHidBackend::subscribe(platform::hid::HotplugListener listener)
{
    return listeners_.add(std::move(listener));
}

void SimHidBackend::unsubscribe(uint64_t token) { listeners_.remove(token); }

std::unique_ptr<platform::hid::IBackendSession> SimHidBackend::open(uint64_t id, platform::hid::InputHandler onInput,
                                                                    platform::hid::RemovalHandler onRemoved, int& error)
{
    auto d = find(id);
    if (!d) {
        error = ENODEV;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(d->m);
        // failOpens -1 never counts down, so every open fails with openErrno.
        if (d->faults.failOpens != 0) {
            if (d->faults.failOpens > 0)
                --d->faults.failOpens;
            error = d->faults.openErrno;
            return nullptr;
        }
    }
    auto s = std::make_unique<Session>(this, d, std::move(onInput), std::move(onRemoved));
    {
        std::lock_guard<std::mutex> lock(d->sessionsMutex);
        // The session is registered before gone is read, and unplug sets gone before it walks the
        // sessions. So either unplug reports the removal to this session, or this open sees gone.
        d->sessions.push_back(s.get());
    }
    bool gone;
    {
        std::lock_guard<std::mutex> lock(d->m);
        gone = d->gone;
    }
    if (gone) {  // unplugged meanwhile
        // Returning drops s, whose destructor takes it out of sessions again.
        error = ENODEV;
        return nullptr;
    }
    error = 0;
    return s;
}

}  // namespace sim::hid
