#pragma once
// One Bluetooth radio of the machine, as a hardware bus that hides the
// pairing of its devices lists it (IHardwareBus::hides_pairing). Every
// implementation also derives from
// Producer<IBluetoothBus::RadioArrivalRemovalExternal>.
#include <memory>
#include <string>

namespace devio {

class IBluetoothDevice;

class IBluetoothBus {
public:
    // A radio came or went; each event names the radio concerned.
    class RadioArrivalRemovalExternal {
    public:
        using Source = IBluetoothBus;
        virtual ~RadioArrivalRemovalExternal() = default;
        virtual void onRadioArrival(std::string radio) { (void)radio; }
        virtual void onRadioRemoval(std::string radio) { (void)radio; }
    };

    // The radio text of a device whose radio is not known yet.
    static constexpr const char* unknown_radio = "unknown";

    virtual ~IBluetoothBus() {}

    // The device paired to this radio whose HID device has this path, or null.
    virtual std::shared_ptr<IBluetoothDevice> device_on_path(std::string path) = 0;
};

}  // namespace devio
