#pragma once
// One paired Bluetooth device, as a radio (IBluetoothBus) reports it. Every
// implementation also derives from Producer<E> for each of its three event
// interfaces.
#include <string>

#include "IHardwareDevice.h"

namespace devio {

class IBluetoothDevice {
public:
    // The connection as the system settles it (slow), and pairing news.
    class BtConnect {
    public:
        using Source = IBluetoothDevice;
        virtual ~BtConnect() = default;
        virtual void onBtConnect(std::string radio) { (void)radio; }
        // The radio of a device that was "unknown" has become known.
        virtual void onBtPairingResolve(std::string radio) { (void)radio; }
        virtual void onBtDisconnect() {}
    };

    // The connection as the link reports it, at once (fast).
    class BtFastConnect {
    public:
        using Source = IBluetoothDevice;
        virtual ~BtFastConnect() = default;
        virtual void onBtFastConnect(std::string radio) { (void)radio; }
        virtual void onBtFastDisconnect() {}
    };

    class BtUnpair {
    public:
        using Source = IBluetoothDevice;
        virtual ~BtUnpair() = default;
        virtual void onBtUnpair(std::string radio) { (void)radio; }
    };

    virtual ~IBluetoothDevice() {}

    // Connected now.
    virtual bool is_connected() = 0;
    // The radio the device is paired to, for one of its hardware devices.
    virtual std::string radio_for(std::string path, BusType busType) = 0;
    // Checks the pairing to `radio`: false when the check itself failed;
    // clears `radio` when the pairing is gone.
    virtual bool verify_pairing(std::string& radio) = 0;
    // Still paired to `radio`.
    virtual bool paired_to(std::string& radio) = 0;
    // BusTypeBle for a Bluetooth Low Energy device; another value for classic Bluetooth.
    virtual BusType bus_type() = 0;
    virtual std::string name() = 0;
    virtual bool verify_connection_following_timeout() = 0;
    // Equal for all hardware devices of one Bluetooth device.
    virtual std::string identity() = 0;
};

}  // namespace devio
