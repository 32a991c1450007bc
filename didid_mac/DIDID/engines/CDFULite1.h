// The receiver-to-device engine: a device paired behind a receiver is updated
// over the radio link. The receiver is put into update mode for the device
// (register 0xF0), the device reconnects in its update mode, and the image
// goes to it as 15-byte packages on its register 0xE2, each answered with a
// status byte; then the device checks the image.
//
// Events: milestones 0 (initialisation), 2 (transfer start), 3 (all packages
// sent), 4 (success) and 10 (a counted restart of the image), progress in
// hundredths of the image, and DFU BATTERY CHECK before an update refused for
// the device's battery. It waits through the worker's events 1 (cancel), 2
// (quit), 3 (the device connected), 5 (a device in update mode arrived behind
// the receiver) and 7 (the device's link lost).
#pragma once

#include "DFUProtocol.h"

#include <cstdint>

class CReceiver;
class CWirelessDevice;

class CDFULite1 : public DFUReceiverToDevice {
public:
    // Package control bits.
    static constexpr uint8_t kControlToggle = 0x01, kControlStart = 0x02, kControlReset = 0x04, kControlCheck = 0x08;
    // Status bits of a package's answer (busy, during the image check: the image is good).
    static constexpr uint8_t kStatusRestart = 0x02, kStatusBusy = 0x04, kStatusError = 0x08;
    static constexpr uint8_t kPackageData = 15;

    // What SendPackage answers.
    enum PackageResult : int {
        kAccepted = 0,
        kBusy = 1,          // the status's busy bit (image check: good)
        kRestart = 2,       // the device wants the image again from its start
        kDeviceFailed = 4,  // the status's error bit
        kUnusable = 5,      // a wrong size, no device, or quit while waiting for the link
        kNotWritten = 6,    // the write failed otherwise
        kLinkBack = 7,      // the link was lost and came back: send the package again
        kLinkGone = 8,      // the link did not come back in time
    };

    CDFULite1(uint32_t flags, IDFUEngineHost* host);

    DJ_STATUS InitializeDFU() override;
    // Sends the bytes of the image handed to the engine.
    DJ_STATUS ExecuteDFU() override;
    DJ_STATUS UninitializeDFU() override;
    DJ_STATUS ExecuteRecoveryProcedure(DJ_STATUS result) override;
    // The version of the device in update mode (the device of the device
    // handle, or the one the receiver finds when there is none) and its handle.
    DJ_STATUS ReadDUDInfos(FirmwareVersion* version, uint64_t* handle) override;

    // One package {control, data[0..14]} to the device's register 0xE2; the
    // answer's status byte replaces `control`. With noWait only whether it
    // was written counts (0, or 7).
    int SendPackage(CWirelessDevice* device, uint8_t& control, const uint8_t* data, uint8_t size, int noWait);
    // The reset package, up to 5 times until one is written; 0.
    DJ_STATUS SendResetCommand(CWirelessDevice* device);
    // 6 when register 0xF0 reads back the last enter bytes, 5 when not, 8
    // when it cannot be read, 2 without a receiver.
    DJ_STATUS IsReceiverOnDFU(CReceiver* receiver);
    // Puts the receiver into update mode for the device (none: for the next
    // device that comes up in update mode) and waits for the device: 0, 8, 2.
    DJ_STATUS ActivateDFUModeOnReceiver(CReceiver* receiver, CWirelessDevice* device);
    // "XIT" to register 0xF0: the write's answer (2 without a receiver).
    DJ_STATUS DeactivateDFUModeOnReceiver(CReceiver* receiver);

private:
    struct Transfer;
    DJ_STATUS SendImage(CWirelessDevice* device, const uint8_t* image, uint32_t size, Transfer& transfer);
    DJ_STATUS SendFullPackages(CWirelessDevice* device, const uint8_t* image, uint32_t size, Transfer& transfer);
    DJ_STATUS CheckImage(CWirelessDevice* device);
    // One more restart of the image (counted, milestone 10): 12 past the limit.
    DJ_STATUS CountRestart(Transfer& transfer, uint32_t added);
    void Progress(Transfer& transfer);
    // Waits up to the time for quit; false when quit came.
    bool Pause(uint32_t ms);
    // The link's return after a package failed: 7, 8, 5 or 6.
    int WaitForLink();

    uint8_t enterBytes_[3] = {};
};
