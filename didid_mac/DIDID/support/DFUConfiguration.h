// The update capability table: which engine updates which receiver firmware
// family and which bootloader, and which receivers reach their paired devices
// in update mode.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Capability bits of a row.
enum DFUCapability : uint32_t {
    DFU_CAP_RECEIVER_TO_DEVICE = 1,  // CDFULite1
    DFU_CAP_NONE = 2,                // no engine
    DFU_CAP_PURE_HID = 4,            // CDFUPureHid
    DFU_CAP_WENDLE_HID = 8,          // CDFUWendleHid
    DFU_CAP_MINTRA_BRASSEL = 16,     // CDFUMintraBrassel
};

// Row kinds.
enum DFURowKind : uint32_t {
    DFU_ROW_DEVICE_FIRMWARE = 1,    // id: a device firmware major << 16
    DFU_ROW_RECEIVER_FIRMWARE = 2,  // id: a receiver firmware major << 16
    DFU_ROW_BOOTLOADER = 3,         // id: vendor ID << 16 | a bootloader's product ID
};

struct DFUCapabilityRow {
    uint32_t kind;
    uint32_t id;    // the lookup key
    uint32_t flag;  // bit 0: paired devices in update mode are reached through this receiver
    uint32_t caps;  // DFUCapability bits
};
static_assert(sizeof(DFUCapabilityRow) == 16, "capability row");

constexpr size_t kSupportedDFUCount = 22;
extern const DFUCapabilityRow g_supportedDFU[kSupportedDFUCount];

class CDFUConfiguration {
public:
    using InfoMap = std::map<uint32_t, DFUCapabilityRow>;

    // The table by id, filled once (thread-safe); a later row with the same id
    // replaces an earlier one.
    static const InfoMap& GetDFUInfoMap();
    // The map of any rows, by the same rule.
    static InfoMap BuildMap(const DFUCapabilityRow* rows, size_t count);
    // The row of an id; a row of zeros when the id is not in the map.
    static DFUCapabilityRow Find(uint32_t id);

    // The map GetDFUInfoMap fills on its first call (empty before).
    static InfoMap g_devDFUInfo;
    // Engine runs so far (the statistics lines number them).
    static std::atomic<uint32_t> g_DFUAttempt;
};

// USB product IDs of the bootloader rows, in table order.
std::vector<uint16_t> GetDFUBootloaderProductIds();
