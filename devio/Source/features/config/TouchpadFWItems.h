#pragma once
// What 0x6010 and 0x6012 share: four bytes of on/off items that a touch pad's
// own firmware acts on, read with function 0 and written (one record, the
// device's first byte) with function 1. The features differ only in the items
// a byte carries: `item0` sits at bit N - 1, `item1` at bit N - 2, and so on;
// bits above N - 1 are ignored on read and sent as 0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FeatureSettings.h"

namespace devio {

template <class Record, std::size_t N>
class TouchpadFWItems {
public:
    using Members = std::array<bool Record::*, N>;  // item0, item1, ... in order

    // The HID++ functions of both features.
    enum Fn : std::uint8_t { kGetItems = 0, kSetItems = 1 };

    static Record decode(Byte byte, const Members& items)
    {
        Record r{};
        for (std::size_t k = 0; k < N; ++k)
            r.*items[k] = (byte >> (N - 1 - k)) & 1;
        return r;
    }
    static Byte encode(const Record& r, const Members& items)
    {
        unsigned byte = 0;
        for (std::size_t k = 0; k < N; ++k)
            if (r.*items[k])
                byte |= 1u << (N - 1 - k);
        return static_cast<Byte>(byte);
    }

    // kGetItems: the reply's bytes 0 to 3 fill a, b, c and d.
    static bool get(Feature& feature, const Members& items, Record& a, Record& b, Record& c, Record& d)
    {
        std::vector<Byte> reply;
        if (!settings::get(feature, kGetItems, {0x00}, reply, 4, NoCache))
            return false;
        a = decode(reply[0], items);
        b = decode(reply[1], items);
        c = decode(reply[2], items);
        d = decode(reply[3], items);
        return true;
    }
    // kSetItems: one packed byte; the reply must hold 4 bytes.
    static bool set(Feature& feature, const Members& items, const Record& r)
    {
        std::vector<Byte> reply;
        return settings::get(feature, kSetItems, {encode(r, items)}, reply, 4, NoCache);
    }
};

}  // namespace devio
