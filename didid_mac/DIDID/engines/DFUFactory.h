// Chooses and makes the update engine of a device from its record and the
// update capability table.
#pragma once

#include "DFUProtocol.h"

#include <cstdint>
#include <memory>
#include <vector>

class FirmwareRepository;

class DFUFactory {
public:
    // The engine for the device (owned by the caller), or null: a paired
    // device gets the receiver-to-device engine; a bootloader device is looked
    // up by its ModelID, a receiver by its firmware family (major << 16 | the
    // low 16 bits of the firmware type word).
    static std::unique_ptr<DFUProtocol> GetDFUProtocol(IDFUEngineHost* host, uint64_t handle, uint32_t flags);
    // The engine a capability word chooses, as its bit: the lowest of 1, 2,
    // 4, 8, 16 that is set, or 0.
    static uint32_t GetBestProtocolMatch(uint32_t caps);
    // The engine of a capability bit (null for 2 and unknown bits).
    static std::unique_ptr<DFUProtocol> MakeProtocol(uint32_t capability, IDFUEngineHost* host, uint32_t flags);
    // Appends the engines that reach the receiver's paired devices in update
    // mode (a receiver-to-device engine when its row's flag has bit 0).
    static void GetHostProtocols(IDFUEngineHost* host, uint64_t handle,
                                 std::vector<std::unique_ptr<DFUProtocol>>& protocols);
    // The process's firmware repository, made on the first call with the
    // update worker's folder.
    static FirmwareRepository* GetFirmwareRepository();
};
