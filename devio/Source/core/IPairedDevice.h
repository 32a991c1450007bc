#pragma once
// The calls the device object makes on the hardware device of a device paired
// behind a receiver (bus type 1). The receiver bus's paired-device class
// implements this beside IHardwareDevice; the device object finds it by a cast.
namespace devio {

class IPairedDevice {
public:
    virtual ~IPairedDevice() {}
    // Tells the receiver that software is present and configures this device
    // (once; later calls answer true without a request).
    virtual bool set_configured() = 0;
    // Marks this slot's configuration as pending on the receiver.
    virtual bool set_pending() = 0;
    // Gives the receiver's software-present mark back.
    virtual bool shutdown() = 0;
};

}  // namespace devio
