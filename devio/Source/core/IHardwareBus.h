#pragma once
// A source of hardware devices. Every implementation also derives from
// Producer<IHardwareBus::PlugUnplug>.
#include <memory>
#include <string>
#include <vector>

#include "IBluetoothBus.h"
#include "IHardwareDevice.h"

namespace devio {

class IHardwareBus {
public:
    class PlugUnplug {
    public:
        using Source = IHardwareBus;
        virtual ~PlugUnplug() = default;
        virtual void onPlug(std::shared_ptr<IHardwareDevice>) {}
        virtual void onUnplug(std::shared_ptr<IHardwareDevice>) {}
        // true: the machine goes to sleep; false: it has woken.
        virtual void onPowerChange(bool standBy) { (void)standBy; }
    };

    virtual ~IHardwareBus() {}

    // The devices present now; an empty list with a non-zero last error means
    // that enumeration failed.
    virtual std::vector<std::shared_ptr<IHardwareDevice>> devices() = 0;
    virtual void* handle() { return nullptr; }
    // The Bluetooth radios that pair devices of this bus; a bus that lists
    // any is wrapped in the pairing filter, which keeps its paired devices
    // listed while they are away.
    virtual std::vector<std::shared_ptr<IBluetoothBus>> hides_pairing() { return {}; }
    virtual void persistent_data_directory(std::string folder) { (void)folder; }
    // The bus reports the HID collections of one device as separate pieces.
    virtual bool reports_pieces() { return false; }
    virtual std::vector<std::shared_ptr<IHardwareBus>> secondary_busses() { return {}; }
    virtual void refresh() {}
};

}  // namespace devio
