/*
 * Process-wide facade, the global cdevio, over a DeviceManager made on first need. Most operations
 * take a counted hold through use(): take() makes the manager when asked and not shut down, and
 * counts the hold both per thread and globally under the mutex. Use drops its reference before the
 * count. reset() moves the manager out and waits until holds from other threads are gone before
 * letting it go. shutdown() marks the facade so no new manager is made, then resets; after
 * destruction every take returns empty without touching the mutex.
 */
#include "CDevio.h"

#include "DeviceManager.h"
#include "xlog.h"

#define CDEVIO_TRACE(...) ::devio::xTrace2a("Devio", 2, __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

// constinit gives the object constant initialisation, so calls made from other units' dynamic
// static initialisers find it ready.
constinit CDevio cdevio;

CDevio::~CDevio()
{
    std::shared_ptr<DeviceManager> manager;
    bool shut_down;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, but take() reads it before locking, so calls arriving after
        // destruction return at once.
        destroyed_.store(true);
        shut_down = shut_down_;
        // Moved out so the manager is released outside the lock, when the local goes out of scope
        // at the end of the destructor.
        manager = std::move(manager_);
    }
    // After an orderly shutdown there is nothing left to do, and static
    // destruction must not depend on other parts of the library still being alive.
    if (!shut_down || manager)
        CDEVIO_TRACE("CDevio::~CDevio");
    // Releasing the manager here may destroy it; its subscribers then find the
    // facade destroyed and leave the queue alone.
}

namespace {
// Operations of the facade on this thread that hold the manager.
thread_local int t_uses = 0;
}  // namespace

class CDevio::Use {
public:
    // Takes over a hold that take() counted while the facade's mutex was
    // held, so reset() sees every hold on the manager it takes away.
    Use(CDevio* facade, std::shared_ptr<DeviceManager> counted)
        : facade_(counted ? facade : nullptr), manager_(std::move(counted))
    {}
    ~Use()
    {
        if (!facade_)
            return;
        // The reference goes before the count, so a waiting reset() finds
        // only its own reference left.
        manager_.reset();
        --t_uses;
        // The decrement is followed by notify_all so that a reset() blocked in uses_.wait re-reads
        // the count.
        facade_->uses_.fetch_sub(1);
        facade_->uses_.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    DeviceManager* operator->() const { return manager_.get(); }
    DeviceManager& operator*() const { return *manager_; }
    explicit operator bool() const { return manager_ != nullptr; }

private:
    CDevio* facade_ = nullptr;
    std::shared_ptr<DeviceManager> manager_;
};

// With make false nothing is created and no error is set; an empty result then only means there is
// no manager. With make true, a shut-down or destroyed facade sets ErrShutDown.
std::shared_ptr<DeviceManager> CDevio::take(bool make, bool count)
{
    if (destroyed_.load()) {
        if (make)
            setError(ErrShutDown);
        return {};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (make) {
        if (shut_down_) {
            CDEVIO_TRACE("CDevio::getimpl retuning nullptr due to shutdown");
            setError(ErrShutDown);
            return {};
        }
        if (!manager_) {
            CDEVIO_TRACE("CDevio::getimpl creating cdevio DeviceManager");
            manager_ = std::make_shared<DeviceManager>();
        }
    }
    // Counting under the same lock that reset() uses to move manager_ out means every hold on that
    // manager is counted before reset() reads uses_. A take after the move finds manager_ empty
    // and is not counted.
    if (count && manager_) {
        ++t_uses;
        uses_.fetch_add(1);
    }
    return manager_;
}

CDevio::Use CDevio::use(bool make) { return Use(this, take(make, true)); }

// Uncounted: reset() does not wait for the reference this returns.
std::shared_ptr<DeviceManager> CDevio::getimpl() { return take(true, false); }

std::shared_ptr<DeviceManager> CDevio::get_existing_impl() { return take(false, false); }

void CDevio::reset()
{
    CDEVIO_TRACE("CDevio::reset enter");
    if (!destroyed_.load()) {
        std::shared_ptr<DeviceManager> manager;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            manager = std::move(manager_);
        }
        if (manager) {
            // Operations running on other threads (a bus's thread queuing an
            // event, say) let go of the manager first: destroyed inside one of
            // them, it would take down the buses and devices on their own
            // threads. Holds of this thread's own callers are not waited for.
            for (int seen = uses_.load(); seen > t_uses; seen = uses_.load())
                uses_.wait(seen);
            // Runs while this block still holds its reference; the manager can go away only when
            // the local is dropped at the end of the block.
            manager->remove_runloop_events(nullptr, nullptr);
        }
    }
    CDEVIO_TRACE("CDevio::reset exit");
}

void CDevio::mark_shut_down()
{
    if (destroyed_.load())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing manager stays alive; only new creation through take(true, …) is refused from now
    // on.
    shut_down_ = true;
}

void CDevio::shutdown()
{
    CDEVIO_TRACE("CDevio::shutdown enter");
    mark_shut_down();
    reset();
    CDEVIO_TRACE("CDevio::shutdown exit");
}

void CDevio::shutdown_for_dll()
{
    CDEVIO_TRACE("CDevio::shutdown_for_dll enter");
    // Unlike shutdown(), the manager is kept, so the destructor later finds it and traces.
    mark_shut_down();
    CDEVIO_TRACE("CDevio::shutdown_for_dll exit");
}

CDevio::operator std::shared_ptr<IDeviceManager>()
{
    CDEVIO_TRACE("CDevio::shared_ptr<>");
    // Hands out an uncounted reference that reset() does not wait for.
    return getimpl();
}

std::vector<std::shared_ptr<IDevice>> CDevio::devices()
{
    CDEVIO_TRACE("CDevio::devices");
    auto manager = use(true);
    return manager ? manager->devices() : std::vector<std::shared_ptr<IDevice>>();
}

std::vector<std::shared_ptr<IDevice>> CDevio::devices_on_bus(std::shared_ptr<IDevice> bus)
{
    CDEVIO_TRACE("CDevio::devices_on_bus");
    auto manager = use(true);
    return manager ? manager->devices_on_bus(std::move(bus)) : std::vector<std::shared_ptr<IDevice>>();
}

std::uint32_t CDevio::swid()
{
    CDEVIO_TRACE("CDevio::swid");
    auto manager = use(true);
    // 15 is what callers get when no manager can be had.
    return manager ? manager->swid() : 15;
}

void CDevio::swid(std::uint32_t value)
{
    CDEVIO_TRACE("CDevio::swid");
    if (auto manager = use(true))
        manager->swid(value);
}

bool CDevio::is_active()
{
    CDEVIO_TRACE("CDevio::is_active");
    auto manager = use(true);
    return manager ? manager->is_active() : false;
}

void CDevio::set_active(bool active)
{
    CDEVIO_TRACE("CDevio::set_active %s", active ? "true" : "false");
    if (auto manager = use(true))
        manager->set_active(active);
}

void CDevio::report_unreported_error(const char* where)
{
    // use(false) never creates a manager or sets an error, so this only acts on a manager that
    // already exists.
    if (auto manager = use(false)) {
        CDEVIO_TRACE("CDevio::report_unreported_error");
        manager->report_unreported_error(where);
    } else {
        CDEVIO_TRACE("skipping CDevio::report_unreported_error");
    }
}

void CDevio::enqueue_event_for_runloop(std::function<void()> handler, void* subscriberKey, void* producerSetKey,
                                       std::string label)
{
    if (auto manager = use(false))
        manager->enqueue_event_for_runloop(std::move(handler), subscriberKey, producerSetKey, std::move(label));
    else
        CDEVIO_TRACE("skipping CDevio::enqueue_event_for_runloop");
}

void CDevio::call_event_from_runloop()
{
    if (auto manager = use(false))
        manager->call_event_from_runloop();
}

void CDevio::remove_runloop_events(void* subscriberKey, void* producerSetKey)
{
    if (auto manager = use(false)) {
        CDEVIO_TRACE("CDevio::remove_runloop_events start");
        manager->remove_runloop_events(subscriberKey, producerSetKey);
        CDEVIO_TRACE("CDevio::remove_runloop_events end");
    } else {
        CDEVIO_TRACE("skipping CDevio::remove_runloop_events");
    }
}

void CDevio::persistent_data_directory(std::string folder)
{
    CDEVIO_TRACE("CDevio::persistent_data_directory");
    if (auto manager = use(true))
        manager->persistent_data_directory(std::move(folder));
}

bool CDevio::config_default(ConfigItem item, bool* out)
{
    CDEVIO_TRACE("CDevio::config_default %d", static_cast<int>(item));
    auto manager = use(true);
    return manager ? manager->config_default(item, out) : false;
}

bool CDevio::config_get(ConfigItem item, bool* out)
{
    CDEVIO_TRACE("CDevio::config_get %d", static_cast<int>(item));
    auto manager = use(true);
    return manager ? manager->config_get(item, out) : false;
}

bool CDevio::config_set(ConfigItem item, bool value)
{
    CDEVIO_TRACE("CDevio::config_set %d = %d", static_cast<int>(item), value ? 1 : 0);
    auto manager = use(true);
    return manager ? manager->config_set(item, value) : false;
}

bool CDevio::connectToHardwareBusses()
{
    CDEVIO_TRACE("CDevio::connectToHardwareBusses");
    auto manager = use(true);
    return manager ? manager->connectToHardwareBusses() : false;
}

std::shared_ptr<IDevice> CDevio::makeDevice(std::shared_ptr<IHardwareDevice> hardwareDevice, BusType busType,
                                            int productId)
{
    CDEVIO_TRACE("CDevio::makeDevice");
    auto manager = use(true);
    return manager ? manager->makeDevice(std::move(hardwareDevice), busType, productId) : nullptr;
}

bool CDevio::manual_subscribe(IDeviceManager::ArrivalRemoval* subscriber, Delivery delivery)
{
    CDEVIO_TRACE("CDevio::manual_subscribe");
    auto manager = use(true);
    if (!manager)
        return false;
    // Binds the ArrivalRemoval producer base of the manager, so the subscription goes to that
    // producer and not to another base of the same name.
    Producer<IDeviceManager::ArrivalRemoval>& producer = *manager;
    return producer.manual_subscribe(subscriber, delivery);
}

void CDevio::manual_unsubscribe(IDeviceManager::ArrivalRemoval* subscriber)
{
    CDEVIO_TRACE("CDevio::manual_unsubscribe");
    // Unsubscribing never creates a manager; with none there is nothing to unsubscribe from.
    auto manager = use(false);
    if (!manager) {
        CDEVIO_TRACE("skipping CDevio::manual_unsubscribe");
        return;
    }
    Producer<IDeviceManager::ArrivalRemoval>& producer = *manager;
    producer.manual_unsubscribe(subscriber);
}

}  // namespace devio
