/*
 * Holds the process-wide current HID backend behind a mutex, falling back to an empty backend that
 * lists no devices and refuses every open with ENODEV. HotplugListeners registers listeners under
 * tokens and fans arrival and removal events out to each listener still registered when its turn
 * comes. The path helpers build registry-style strings for USB interfaces and plain HID devices.
 */
#include "platform/hid/Backend.h"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/hid/RegistryPath.h"

namespace platform::hid {

namespace {

class EmptyBackend final : public IBackend {
public:
    std::vector<DeviceNode> enumerate() override { return {}; }
    // The empty backend never notifies, so its listeners are kept but never called.
    uint64_t subscribe(HotplugListener listener) override { return listeners_.add(std::move(listener)); }
    void unsubscribe(uint64_t token) override { listeners_.remove(token); }
    std::unique_ptr<IBackendSession> open(uint64_t, InputHandler, RemovalHandler, int& error) override
    {
        error = ENODEV;
        return nullptr;
    }

private:
    HotplugListeners listeners_;
};

std::mutex gBackendMutex;
std::shared_ptr<IBackend>& currentBackend()
{
    // Allocated once and never destroyed, so GetBackend stays usable for the rest of the process.
    static auto* backend = new std::shared_ptr<IBackend>(std::make_shared<EmptyBackend>());
    return *backend;
}

}  // namespace

void SetBackend(std::shared_ptr<IBackend> backend)
{
    // Passing null restores the empty backend, so GetBackend never returns null.
    if (!backend)
        backend = std::make_shared<EmptyBackend>();
    std::shared_ptr<IBackend> old;
    std::lock_guard<std::mutex> lock(gBackendMutex);
    old = std::exchange(currentBackend(), std::move(backend));
    // `old` is released after the lock (declared first, destroyed last).
}

std::shared_ptr<IBackend> GetBackend()
{
    std::lock_guard<std::mutex> lock(gBackendMutex);
    return currentBackend();
}

uint64_t HotplugListeners::add(HotplugListener listener)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // next_ only grows, so a removed token is not handed out again.
    uint64_t token = next_++;
    listeners_.emplace(token, std::make_shared<const HotplugListener>(std::move(listener)));
    return token;
}

void HotplugListeners::remove(uint64_t token)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Removing an unknown or already removed token does nothing.
    listeners_.erase(token);
}

template <typename Call>
void HotplugListeners::notify(Call&& call)
{
    // The recursive mutex lets a listener call add or remove on the same thread from inside its
    // own call.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A snapshot: a call may change the map. Each listener stays alive through
    // its own call even when it unsubscribes itself.
    std::vector<std::pair<uint64_t, std::shared_ptr<const HotplugListener>>> snapshot(listeners_.begin(),
                                                                                      listeners_.end());
    // A listener removed earlier in this round is skipped; one added during the round is not in
    // the snapshot and waits for the next event.
    for (auto& [token, listener] : snapshot)
        if (listeners_.count(token) != 0)
            call(*listener);
}

void HotplugListeners::notifyArrival(const DeviceNode& node)
{
    notify([&](const HotplugListener& l) {
        if (l.arrived)
            l.arrived(node);
    });
}

void HotplugListeners::notifyRemoval(uint64_t id)
{
    notify([&](const HotplugListener& l) {
        if (l.removed)
            l.removed(id);
    });
}

std::string MakeRegistryPath(const std::vector<UsbHop>& hops, unsigned interfaceNumber)
{
    std::string path = "IOService:";
    char location[16];
    for (auto& hop : hops) {
        // Each location is eight lowercase hex digits, e.g. 0x14100000 becomes "14100000".
        std::snprintf(location, sizeof location, "%08x", hop.location);
        path += "/" + hop.product + "@" + location;
    }
    // E.g. one hop {"Hub", 0x14100000} and interface 2 give "IOService:/Hub@14100000/Interface@2".
    path += "/Interface@" + std::to_string(interfaceNumber);
    return path;
}

std::string MakeHidRegistryPath(const std::string& product, const std::string& hidDevice)
{
    // An empty product falls back to "HID Device": product "" and hidDevice "hidraw3" give
    // "IOService:/HID Device@hidraw3/Interface@0".
    return "IOService:/" + (product.empty() ? std::string("HID Device") : product) + "@" + hidDevice + "/Interface@0";
}

}  // namespace platform::hid
