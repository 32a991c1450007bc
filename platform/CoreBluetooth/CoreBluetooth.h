#pragma once
// Bluetooth Low Energy central of the framework stand-in. By default the
// central reports that Bluetooth Low Energy is unsupported and finds nothing;
// tests change the state with platform::ble::SetCentralState. Peripherals,
// services and characteristics are left to the transport that needs them.
#include <functional>
#include <memory>
#include <mutex>

enum class CBManagerState { Unknown = 0, Resetting, Unsupported, Unauthorized, PoweredOff, PoweredOn };

class CBCentralManager {
 public:
  using StateHandler = std::function<void(CBCentralManager&)>;
  // The state handler runs on the main run loop: once after creation and
  // after every state change.
  static std::shared_ptr<CBCentralManager> create(StateHandler onStateChange);
  CBManagerState state() const;
  void scanForPeripherals();
  void stopScan();
  bool isScanning() const;

 private:
  friend struct CentralWorld;
  StateHandler handler_;
  mutable std::mutex mutex_;
  bool scanning_ = false;
};

namespace platform::ble {
void SetCentralState(CBManagerState state);
}  // namespace platform::ble
