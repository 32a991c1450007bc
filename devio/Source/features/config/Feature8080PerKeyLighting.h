#pragma once
// 0x8080 Per-key lighting: the colour of each key, by key type. Colours go
// both ways as lists of key colour records, at most 14 a request (60 bytes:
// the very long report); a flush makes what was sent take effect.
#include <cstdint>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature8080PerKeyLighting {
public:
    static constexpr int FeatureId = 0x8080;

    // Numbers of the device, passed through: a group of keys (16 bits on the
    // wire) and a persistence choice (its low 8 bits).
    enum KeyType : unsigned int {};
    enum PersistenceOptions : unsigned int {};

    // One key's colour, in wire order.
    struct KeyColorCombination {
        Byte keyId = 0;  // the key's ID within its type
        Byte component1 = 0;
        Byte component2 = 0;
        Byte component3 = 0;
    };
    struct LightingInfo {
        std::uint16_t word0 = 0;
        std::uint16_t word1 = 0;
        std::uint16_t word2 = 0;
    };
    struct KeyTypeInfo {
        std::int32_t keyCount = 0;  // the number of keys of the type
        Byte value1 = 0;
        Byte value2 = 0;
        Byte value3 = 0;
    };

    virtual ~IFeature8080PerKeyLighting() = default;
    virtual bool GetInfo(LightingInfo& info) = 0;
    virtual bool GetKeyTypeInfo(KeyType type, KeyTypeInfo& info) = 0;
    // Appends the colours of every key of the type, in chunks of 14 records
    // (records appended before a failure stay).
    virtual bool GetKeyColors(KeyType type, std::vector<KeyColorCombination>& colors) = 0;
    // The same with the options byte in each request; `value` is not used.
    virtual bool GetKeyColors(KeyType type, unsigned short value, PersistenceOptions options,
                              std::vector<KeyColorCombination>& colors) = 0;
    // Sends the records 14 a request, in list order; an empty list sends one
    // request with count 0.
    virtual bool SetKeyColors(KeyType type, const std::vector<KeyColorCombination>& colors) = 0;
    virtual bool SetAllKeysToColor(KeyType type, Byte component1, Byte component2, Byte component3) = 0;
    virtual bool FlushLEDS() = 0;
    virtual bool FlushLEDS(PersistenceOptions options) = 0;
};

DEVIO_FEATURE_ANCHOR(8080)

class Feature8080PerKeyLighting : public Feature, public IFeature8080PerKeyLighting {
public:
    DEVIO_FEATURE_CLASS(Feature8080PerKeyLighting)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetInfo = 0,
        kGetKeyTypeInfo = 1,
        kGetKeyColors = 2,
        kSetKeyColors = 3,
        kSetAllKeysToColor = 4,
        kFlushLEDS = 5,
    };

    bool GetInfo(LightingInfo& info) override;
    bool GetKeyTypeInfo(KeyType type, KeyTypeInfo& info) override;
    bool GetKeyColors(KeyType type, std::vector<KeyColorCombination>& colors) override;
    bool GetKeyColors(KeyType type, unsigned short value, PersistenceOptions options,
                      std::vector<KeyColorCombination>& colors) override;
    bool SetKeyColors(KeyType type, const std::vector<KeyColorCombination>& colors) override;
    bool SetAllKeysToColor(KeyType type, Byte component1, Byte component2, Byte component3) override;
    bool FlushLEDS() override;
    bool FlushLEDS(PersistenceOptions options) override;

    // The most records one request carries.
    static constexpr int MaxRecords = 14;

private:
    // Both GetKeyColors forms; `options` is sent when not null.
    bool readKeyColors(KeyType type, const PersistenceOptions* options, std::vector<KeyColorCombination>& colors);
};

}  // namespace devio
