/*
 * Chooses and builds the update engine for a device. A HID bootloader is looked up by its model ID
 * and a receiver by a key taken from its firmware text; any other device type gets the
 * receiver-to-device engine directly. The configuration record for that key supplies capability
 * bits, GetBestProtocolMatch picks one of them in a fixed order, and MakeProtocol constructs the
 * matching engine. The file also keeps a single firmware repository for the whole process.
 */
#include "DFUFactory.h"

#include "CDFUBlockHid.h"
#include "CDFULite1.h"
#include "CDFUPureHid.h"
#include "DFUConfiguration.h"
#include "DFUWorker.h"
#include "FirmwareRepository.h"

#include <cstring>
#include <mutex>

namespace {

// The firmware family key of a record's FW text.
uint32_t FirmwareKey(const _DJ_DEVICEINFO& info)
{
    // One byte longer and zero-filled, so the text is terminated even when FW fills its field.
    char text[sizeof info.FW + 1] = {};
    std::memcpy(text, info.FW, sizeof info.FW);
    const FirmwareVersion version(text);
    // Major goes in bits 16 and up, with the type's low 16 bits below it; major 0x12 with type
    // 0x0001 gives 0x00120001.
    return uint32_t(version.major) << 16 | (version.type & 0xFFFF);
}

}  // namespace

uint32_t DFUFactory::GetBestProtocolMatch(uint32_t caps)
{
    // The first bit in this list that is set in `caps` wins, and the receiver-to-device engine is
    // preferred over all the others.
    for (uint32_t bit :
         {DFU_CAP_RECEIVER_TO_DEVICE, DFU_CAP_NONE, DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL})
        if (caps & bit)
            return bit;
    return 0;
}

std::unique_ptr<DFUProtocol> DFUFactory::MakeProtocol(uint32_t capability, IDFUEngineHost* host, uint32_t flags)
{
    switch (capability) {
        case DFU_CAP_RECEIVER_TO_DEVICE:
            return std::make_unique<CDFULite1>(flags, host);
        case DFU_CAP_PURE_HID:
            return std::make_unique<CDFUPureHid>(flags, host);
        case DFU_CAP_WENDLE_HID:
            return std::make_unique<CDFUWendleHid>(flags, host);
        case DFU_CAP_MINTRA_BRASSEL:
            return std::make_unique<CDFUMintraBrassel>(flags, host);
        default:
            return nullptr;
    }
}

std::unique_ptr<DFUProtocol> DFUFactory::GetDFUProtocol(IDFUEngineHost* host, uint64_t handle, uint32_t flags)
{
    _DJ_DEVICEINFO info;
    if (host == nullptr || !host->GetDeviceInfo(handle, &info))
        return nullptr;
    uint32_t key = 0;
    if (info.DevType == DJ_DEVICETYPE_HID_BOOTLOADER)
        key = info.ModelID;
    else if (info.DevType == DJ_DEVICETYPE_RECEIVER)
        key = FirmwareKey(info);
    else
        return std::make_unique<CDFULite1>(flags, host);
    return MakeProtocol(GetBestProtocolMatch(CDFUConfiguration::Find(key).caps), host, flags);
}

void DFUFactory::GetHostProtocols(IDFUEngineHost* host, uint64_t handle,
                                  std::vector<std::unique_ptr<DFUProtocol>>& protocols)
{
    _DJ_DEVICEINFO info;
    if (host == nullptr || !host->GetDeviceInfo(handle, &info))
        return;
    // Bit 0 of the record's flag adds a receiver-to-device engine, created with flags 0.
    if (CDFUConfiguration::Find(FirmwareKey(info)).flag & 1)
        protocols.push_back(std::make_unique<CDFULite1>(0, host));
}

FirmwareRepository* DFUFactory::GetFirmwareRepository()
{
    static std::once_flag made;
    static std::unique_ptr<FSRepository> repository;
    // The repository is built once, on the first call, at the worker's update path; every later
    // call returns the same pointer.
    std::call_once(made, [] { repository = std::make_unique<FSRepository>(GetDFUWorker().GetDFUPath().c_str()); });
    return repository.get();
}
