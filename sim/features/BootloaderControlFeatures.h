#pragma once
// Simulated bootloader control features 0x00C0, 0x00C1 and 0x00C2 of a device
// in application mode. A request that asks for the bootloader calls the
// handler's entry callback; whoever owns the device decides what entering the
// bootloader means (the mouse swaps itself for its bootloader device).
#include <functional>
#include <mutex>

#include "sim/models/HidppDevice.h"

namespace sim {

class BootloaderControlFeature : public FeatureHandler {
public:
    // id: 0x00C0, 0x00C1 or 0x00C2.
    explicit BootloaderControlFeature(std::uint16_t id);
    Answer call(HidppDevice& device, const Request& request) override;

    // Called (with the device's lock held) when a valid entry request arrives.
    void setOnEnter(std::function<void()> onEnter);
    void setStatus(bool status);    // bit 0 of byte 2 of the 0x00C2 status reply
    void setControl(Byte control);  // byte 1 of the 0x00C1 control reply
    std::size_t entries() const;    // valid entry requests received

private:
    static bool signed_(const Bytes& params, std::size_t at);  // "DFU" at params[at..]

    mutable std::mutex mutex_;
    std::function<void()> onEnter_;
    bool status_ = false;
    Byte control_ = 0;
    std::size_t entries_ = 0;
};

}  // namespace sim
