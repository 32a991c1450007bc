// The host-to-receiver engine of the HID bootloader: the receiver is switched
// into its bootloader (register 0xF0 "KWX"), which enumerates as a HID device
// of its own; the engine reads its address window, erases the flash page by
// page and writes the Intel HEX image line by line, the line at address 0 last
// (its first byte last of all), with the signature in between when one is given.
#pragma once

#include "DFUProtocol.h"

#include <functional>

class CHidDevice;

class CDFUPureHid : public DFUHostToReceiver {
public:
    // Bootloader commands.
    static constexpr uint8_t kReadFlash = 0x10;
    static constexpr uint8_t kWrite = 0x20;
    static constexpr uint8_t kErasePage = 0x30;
    static constexpr uint8_t kVersionText = 0x50;
    static constexpr uint8_t kLeave = 0x70;
    static constexpr uint8_t kDeviceInfo = 0x80;
    static constexpr uint8_t kBootloaderVersionText = 0xA0;
    static constexpr uint8_t kWriteSignature = 0xC0;

    CDFUPureHid(uint32_t flags, IDFUEngineHost* host);
    ~CDFUPureHid() override;

    // Once the bootloader told its window, the lines of the image handed to
    // the engine are checked against it before anything is erased.
    DJ_STATUS InitializeDFU() override;
    // The lines of the image handed to the engine, inside the bootloader's
    // window, and its signature lines.
    DJ_STATUS ExecuteDFU() override;
    DJ_STATUS UninitializeDFU() override;
    DJ_STATUS ExecuteRecoveryProcedure(DJ_STATUS result) override;
    DJ_STATUS ReadDUDInfos(FirmwareVersion* version, uint64_t* handle) override;
    // Intel HEX lines of up to 28 bytes, the line at address 0 held back.
    ImageRules LineRules() const override;

    virtual DJ_STATUS DFUDownloadProcedure(DataLines& lines, CHidDevice* device, DFUStats& stats);
    virtual DJ_STATUS ActivateDFUModeOnReceiver();
    virtual DJ_STATUS DeactivateDFUModeOnReceiver();
    virtual FirmwareVersion GetDUDFirmwareVersion();
    // Prefix (characters 0-2), major (3-4), minor (6-7) and build (10-13),
    // hexadecimal, from a text of `length` bytes; false when one is missing.
    virtual bool ParseFWString(const char* text, size_t length, FirmwareVersion* version);
    // 1 when a reply came (a report echoing the command, else the first other
    // report that came during the wait), 0 when there is no device, sending
    // failed or nothing came.
    virtual int SendDFUCommand(CHidDevice* device, HidDFUCommand* command, HidDFUCommand* reply, uint32_t timeoutMs);
    // The lines of an Intel HEX text inside the address window, by the
    // engine's rules: 0, or 11 when the text is not a sound Intel HEX image
    // or no line is left.
    virtual DJ_STATUS FilterHexData(const unsigned char* text, unsigned size, DataLines& lines);
    // The signature (binary) as lines of 16 bytes at 0, 16, ... 256: 0, or 11 for none.
    virtual DJ_STATUS FilterSignedHexData(const unsigned char* bytes, unsigned size, DataLines& lines);
    virtual DJ_STATUS EraseFlash();
    virtual DJ_STATUS ReadFlash();
    virtual DJ_STATUS WriteDfuSignature(DataLines& lines, CHidDevice* device, DFUStats& stats);

    // The bootloader's address window and erase step (read by InitializeDFU).
    void SetAddressWindow(uint16_t start, uint16_t end, uint16_t eraseStep)
    {
        startAddress_ = start;
        endAddress_ = end;
        eraseStep_ = eraseStep;
    }
    uint16_t StartAddress() const { return startAddress_; }
    uint16_t EndAddress() const { return endAddress_; }
    uint16_t EraseStep() const { return eraseStep_; }
    const DataLines& SignatureLines() const { return signatureLines_; }

protected:
    // The lines of the image handed to the engine inside the bootloader's
    // window, in the layout the engine writes: 0, or 11 with the reason in
    // the engine log (also without an image).
    DJ_STATUS LinesInWindow(DataLines& lines);
    // The bootloader device (parent handle) with one more use.
    HeldDevice TakeBootloader() { return HeldDevice(host_, parentHandle); }
    // The handle progress events carry.
    uint64_t ProgressHandle() const { return deviceHandle ? deviceHandle : parentHandle; }
    // Counts one written line of the image or signature; reports the
    // percentage of all lines when it has grown.
    void CountLine(DFUStats& stats);
    // The progress part of it alone.
    void CountProgress(DFUStats& stats);
    // Writes each line with the command (no reply 12, another reply 8, the
    // quit event 12), calling `written` after each.
    DJ_STATUS WriteLines(const DataLines& lines, CHidDevice* device, uint8_t command,
                         const std::function<void()>& written);
    // Command with the line's address, count and data.
    static HidDFUCommand LineCommand(uint8_t command, const DataLine& line);
    // Sends the command and checks the echo: 0, `noReply` or `wrongEcho`.
    DJ_STATUS Exchange(CHidDevice* device, HidDFUCommand& command, uint32_t timeoutMs, DJ_STATUS noReply,
                       DJ_STATUS wrongEcho, HidDFUCommand* reply = nullptr);

    uint16_t startAddress_ = 0;
    uint16_t endAddress_ = 0;
    uint16_t eraseStep_ = 0;
    DataLines signatureLines_;       // the image's, from ExecuteDFU on
    uint32_t progressTotal_ = 0;     // image and signature lines of the running download
    uint32_t progressCount_ = 0;     // of them written
    uint32_t progressReported_ = 0;  // the last percentage reported
};
