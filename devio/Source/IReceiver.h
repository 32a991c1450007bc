#pragma once
// The receiver side of a device behind a receiver, as the device object sees
// it: IDevice::receiver() casts the hardware device's bus to this interface.
// The receiver bus implements it and adds its operations here.
namespace devio {

class IReceiver {
public:
    virtual ~IReceiver() {}
};

}  // namespace devio
