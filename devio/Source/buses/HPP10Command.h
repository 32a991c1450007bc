#pragma once
// The HID++ 1.0 register commands a receiver bus sends to its receiver. Each
// one is a short report [0x10, 0xFF, sub-ID, register, p0, p1, p2] sent
// through the receiver's device object without the reply cache; framing,
// reply matching, retries and the cross-process lock are the device
// object's. Never called on the receiver's input thread, which delivers
// their replies.
#include <string>
#include <vector>

#include "Types.h"

namespace devio {

class Device;

class HPP10Command {
public:
    // Sub-IDs of the register requests.
    static constexpr Byte SetRegister = 0x80;
    static constexpr Byte GetRegister = 0x81;
    static constexpr Byte GetLongRegister = 0x83;
    // The short report [0x10, 0xFF, sub-ID, register, p0, p1, p2].
    static std::vector<Byte> request(Byte subId, Byte reg, Byte p0 = 0, Byte p1 = 0, Byte p2 = 0);

    // Writes register 0x02: p0 = 0x02 asks the receiver to announce every
    // paired device (one 0x41 notification each), 0x00 does not.
    static bool set_receiver_connection_state(Device* device, bool fake_arrivals);
    // Reads register 0x02: `count` = reply byte 5 (the number of paired
    // devices), `second` = byte 6. Outputs are untouched on failure.
    static bool read_receiver_connection_state(Device* device, int* count, int* second);
    // Reads long register 0xB5, sub-page 0x40 + slot index: the name of the
    // device in that slot (reply byte 5 its length, the name from byte 6 on,
    // clipped to the reply).
    static bool read_receiver_paired_device_name(Device* device, int slot_index, std::string* name);
};

}  // namespace devio
