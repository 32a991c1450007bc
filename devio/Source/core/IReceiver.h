#pragma once
// A receiver that carries wireless devices, as the devices behind it see it:
// IDevice::receiver() casts a paired device's hardware bus to this interface.
// The receiver bus (AmbrelBus) implements it.
#include <memory>
#include <vector>

#include "Types.h"

namespace devio {

class IDevice;

class IReceiver {
public:
    // The receiver's pairing lock changed (its 0x4A notification).
    class LockingChange {
    public:
        using Source = IReceiver;
        // The notification's bytes 3 and 4, passed on unchanged; their values
        // are the receiver's business.
        enum State : Byte {};
        enum ErrorType : Byte {};
        virtual ~LockingChange() = default;
        virtual void onLockingChange(std::shared_ptr<IDevice> /*receiver*/, State, ErrorType) {}
    };

    // Somebody (this program or another) wrote the receiver's register 0x00,
    // which holds the notification and software-present bits.
    class RegisterZeroOverwritten {
    public:
        using Source = IReceiver;
        virtual ~RegisterZeroOverwritten() = default;
        virtual void onRegisterZeroOverwritten() {}
    };

    virtual ~IReceiver() {}

    // The device manager's device objects of the devices paired behind it.
    virtual std::vector<std::shared_ptr<IDevice>> paired_devices() = 0;
    // Reads the activity bytes of the paired devices (register 0xB3) and hands
    // each device its own.
    virtual bool get_activity() = 0;
    // 1 for the receivers that pair by their own method, else 0.
    virtual int pairing_method() = 0;
    virtual bool open_lock() = 0;
    virtual bool close_lock() = 0;
    // Unpairs the device with this device number (slot + 1).
    virtual bool unpair(int device_number) = 0;
};

}  // namespace devio
