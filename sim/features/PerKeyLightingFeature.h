#pragma once
// The simulator's per-key lighting (0x8080): key types, each with its keys
// (IDs 1 to the key count) and their colours.
//
//     auto lights = std::make_shared<sim::PerKeyLightingFeature>();
//     lights->addKeyType(0x0001, 20);               // type 1: keys 1 to 20, all black
//     device->addFeature(lights);
//     ... drive the feature class ...
//     EXPECT_EQ(lights->color(0x0001, 5), (sim::PerKeyLightingFeature::Color{0xFF, 0, 0}));
//
// Functions: 0 the lighting info (setInfo); 1 a type's key count and its three
// info bytes; 2 the records from a start index: type and start echoed, then
// 14 records (key ID and colour; zero records after the last key) in a very
// long report, or 3 in a long report for a device without very long reports;
// 3 writes records by key ID; 4 sets every key of a type; 5 a flush, kept with
// its option byte. An unknown type: HID++ 2.0 error "invalid argument".
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/models/HidppDevice.h"

namespace sim {

class PerKeyLightingFeature : public FeatureHandler {
public:
    using Color = std::array<Byte, 3>;
    static constexpr std::uint16_t Id = 0x8080;

    PerKeyLightingFeature();

    Answer call(HidppDevice& device, const Request& request) override;

    // A type with keys 1 to `keyCount` (at most 255), all of colour 0, and the info bytes
    // function 1 answers after the count.
    void addKeyType(std::uint16_t type, unsigned keyCount, Color info = {0, 0, 0});
    void setColor(std::uint16_t type, Byte keyId, Color color);
    Color color(std::uint16_t type, Byte keyId) const;
    // The seven bytes function 0 answers.
    void setInfo(Bytes info);
    // false: function 2 answers in a long report (three records at most).
    void setVeryLongReports(bool on);
    // The parameters of each flush (empty, or the option byte), in order.
    std::vector<Bytes> flushes() const;

private:
    struct KeyType {
        Color info{};
        std::vector<Color> colors;  // index = key ID - 1
    };
    KeyType* find(std::uint16_t type);

    mutable std::mutex mutex_;
    std::map<std::uint16_t, KeyType> types_;
    Bytes info_ = Bytes(7, 0);
    bool veryLong_ = true;
    std::vector<Bytes> flushes_;
};

}  // namespace sim
