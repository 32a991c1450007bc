/*
 * Defines the update capability table and turns it, once, into a map keyed by row id. Firmware
 * rows carry the major in the upper 16 bits of the id. Bootloader rows carry kVendor in the upper
 * 16 bits and the product ID in the lower 16. Find answers from the map;
 * GetDFUBootloaderProductIds reads the table itself.
 */
#include "DFUConfiguration.h"

#include <mutex>

namespace {

constexpr uint32_t kVendor = 0x2F5A;

// For example, Major(0x12) is 0x00120000.
constexpr uint32_t Major(uint32_t major) { return major << 16; }

// For example, Bootloader(0x5D01) is 0x2F5A5D01.
constexpr uint32_t Bootloader(uint32_t productId) { return kVendor << 16 | productId; }

}  // namespace

// Each receiver firmware family is followed by the bootloaders it turns into.
// 0x5D07 is the bootloader of the mouse's receiver (firmware family 0x39).
const DFUCapabilityRow g_supportedDFU[kSupportedDFUCount] = {
    {DFU_ROW_DEVICE_FIRMWARE, Major(0x05), 0, DFU_CAP_RECEIVER_TO_DEVICE},
    {DFU_ROW_DEVICE_FIRMWARE, Major(0x07), 0, DFU_CAP_RECEIVER_TO_DEVICE},
    {DFU_ROW_DEVICE_FIRMWARE, Major(0x0A), 0, DFU_CAP_RECEIVER_TO_DEVICE},

    {DFU_ROW_RECEIVER_FIRMWARE, Major(0x12), 1, DFU_CAP_PURE_HID},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D01), 0, DFU_CAP_PURE_HID},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D02), 0, DFU_CAP_PURE_HID},

    {DFU_ROW_RECEIVER_FIRMWARE, Major(0x14), 1, DFU_CAP_PURE_HID},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D03), 0, DFU_CAP_MINTRA_BRASSEL},

    {DFU_ROW_RECEIVER_FIRMWARE, Major(0x13), 1, DFU_CAP_WENDLE_HID},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D04), 0, DFU_CAP_WENDLE_HID},

    {DFU_ROW_RECEIVER_FIRMWARE, Major(0x15), 1, DFU_CAP_WENDLE_HID},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D05), 0, DFU_CAP_WENDLE_HID},

    {DFU_ROW_RECEIVER_FIRMWARE, Major(0x16), 1, DFU_CAP_WENDLE_HID},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D06), 0, DFU_CAP_WENDLE_HID},

    {DFU_ROW_RECEIVER_FIRMWARE, Major(0x39), 1, DFU_CAP_MINTRA_BRASSEL},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D07), 0, DFU_CAP_MINTRA_BRASSEL},

    {DFU_ROW_RECEIVER_FIRMWARE, Major(0x24), 1, DFU_CAP_MINTRA_BRASSEL},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D08), 0, DFU_CAP_MINTRA_BRASSEL},

    {DFU_ROW_RECEIVER_FIRMWARE, Major(0x25), 1, DFU_CAP_MINTRA_BRASSEL},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D09), 0, DFU_CAP_MINTRA_BRASSEL},

    {DFU_ROW_RECEIVER_FIRMWARE, Major(0x26), 1, DFU_CAP_MINTRA_BRASSEL},
    {DFU_ROW_BOOTLOADER, Bootloader(0x5D0A), 0, DFU_CAP_MINTRA_BRASSEL},
};

std::atomic<uint32_t> CDFUConfiguration::g_DFUAttempt{0};

CDFUConfiguration::InfoMap CDFUConfiguration::BuildMap(const DFUCapabilityRow* rows, size_t count)
{
    InfoMap map;
    // Assigning by key means a later row with an id already seen replaces the earlier one.
    for (size_t i = 0; i < count; ++i)
        map[rows[i].id] = rows[i];
    return map;
}

CDFUConfiguration::InfoMap CDFUConfiguration::g_devDFUInfo;

const CDFUConfiguration::InfoMap& CDFUConfiguration::GetDFUInfoMap()
{
    static std::once_flag filled;
    // call_once makes concurrent first callers wait until the map is fully built, and later calls
    // skip the fill.
    std::call_once(filled, [] { g_devDFUInfo = BuildMap(g_supportedDFU, kSupportedDFUCount); });
    return g_devDFUInfo;
}

DFUCapabilityRow CDFUConfiguration::Find(uint32_t id)
{
    const InfoMap& map = GetDFUInfoMap();
    const auto it = map.find(id);
    // The zero row has kind 0, which matches no DFURowKind, and no capability bits.
    return it == map.end() ? DFUCapabilityRow{0, 0, 0, 0} : it->second;
}

std::vector<uint16_t> GetDFUBootloaderProductIds()
{
    std::vector<uint16_t> ids;
    // This walks the table rather than the map, so table order is kept and rows with duplicate ids
    // would each contribute.
    for (const DFUCapabilityRow& row : g_supportedDFU)
        if (row.kind == DFU_ROW_BOOTLOADER)
            ids.push_back(uint16_t(row.id & 0xFFFF));
    return ids;
}
