// The receiver-to-device engine: a device paired behind a receiver is updated
// over the radio link. Declared here so that engine selection and the wireless
// preparation steps build; every operation answers 3 (Not Supported) until the
// engine is written.
#pragma once

#include "DFUProtocol.h"

class CDFULite1 : public DFUReceiverToDevice {
public:
    CDFULite1(uint32_t flags, IDFUEngineHost* host);

    DJ_STATUS InitializeDFU() override;
    DJ_STATUS ExecuteDFU(SFirmware* firmware, SFirmware* signature) override;
    DJ_STATUS UninitializeDFU() override;
    DJ_STATUS ExecuteRecoveryProcedure(DJ_STATUS result) override;
    DJ_STATUS ReadDUDInfos(FirmwareVersion* version, uint64_t* handle) override;
};
