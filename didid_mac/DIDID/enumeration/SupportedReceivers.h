// The receivers the library updates and the bootloaders they turn into, by
// USB product ID (vendor ID kMakerVendorId).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t kMakerVendorId = 0x2F5A;

// One row of the library's receiver table: product ID, radio family
// (DJ_WIRELESSTYPE) and the collection slots that must be filled before the
// receiver is started (bit i: slot i).
struct SupportedReceiverRow {
    uint16_t productId;
    uint32_t type;
    uint16_t mask;
};
static_assert(sizeof(SupportedReceiverRow) == 12, "receiver table row");

constexpr size_t kSupportedReceiverCount = 18;
extern const SupportedReceiverRow g_supportedReceivers[kSupportedReceiverCount];

// USB product IDs of the receivers' bootloaders, in the order of the update
// capability table's bootloader rows.
std::vector<uint16_t> GetBootloaderProductIds();
