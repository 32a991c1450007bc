#include "platform/CoreBluetooth/CoreBluetooth.h"

#include <vector>

#include "platform/CoreFoundation/CFRunLoop.h"

struct CentralWorld {
  std::mutex mutex;
  CBManagerState state = CBManagerState::Unsupported;
  std::vector<std::weak_ptr<CBCentralManager>> centrals;
  static CentralWorld& get() {
    static auto* w = new CentralWorld();  // lives for the whole process
    return *w;
  }
  static void announce(const std::weak_ptr<CBCentralManager>& weak) {
    CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [weak] {
      if (auto c = weak.lock())
        if (c->handler_) c->handler_(*c);
    });
  }
};

std::shared_ptr<CBCentralManager> CBCentralManager::create(StateHandler onStateChange) {
  auto c = std::make_shared<CBCentralManager>();
  c->handler_ = std::move(onStateChange);
  auto& w = CentralWorld::get();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.centrals.push_back(c);
  }
  CentralWorld::announce(c);
  return c;
}

CBManagerState CBCentralManager::state() const {
  auto& w = CentralWorld::get();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.state;
}

void CBCentralManager::scanForPeripherals() {
  std::lock_guard<std::mutex> lock(mutex_);
  scanning_ = true;
}

void CBCentralManager::stopScan() {
  std::lock_guard<std::mutex> lock(mutex_);
  scanning_ = false;
}

bool CBCentralManager::isScanning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scanning_;
}

void platform::ble::SetCentralState(CBManagerState state) {
  auto& w = CentralWorld::get();
  std::vector<std::weak_ptr<CBCentralManager>> centrals;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.state == state) return;
    w.state = state;
    centrals = w.centrals;
  }
  for (auto& c : centrals) CentralWorld::announce(c);
}
