/*
 * Every override of the receiver-to-device engine answers DJ_NOT_SUPPORTED (3) without reading its
 * arguments.
 */
#include "CDFULite1.h"

// The flags and host go unchanged to the DFUReceiverToDevice base.
CDFULite1::CDFULite1(uint32_t engineFlags, IDFUEngineHost* host) : DFUReceiverToDevice(engineFlags, host) {}

DJ_STATUS CDFULite1::InitializeDFU()
{
    return DJ_NOT_SUPPORTED;
}

DJ_STATUS CDFULite1::ExecuteDFU(SFirmware*, SFirmware*)
{
    return DJ_NOT_SUPPORTED;
}

DJ_STATUS CDFULite1::UninitializeDFU()
{
    return DJ_NOT_SUPPORTED;
}

DJ_STATUS CDFULite1::ExecuteRecoveryProcedure(DJ_STATUS)
{
    return DJ_NOT_SUPPORTED;
}

DJ_STATUS CDFULite1::ReadDUDInfos(FirmwareVersion*, uint64_t*)
{
    return DJ_NOT_SUPPORTED;
}
