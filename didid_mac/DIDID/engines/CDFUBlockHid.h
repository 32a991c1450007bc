// The block-mode bootloader engines: one erase command, then the image in
// blocks of up to eight 16-byte lines, each block opened, filled line by line
// and committed at the address of its first line, the signature lines, and one
// closing command. CDFUWendleHid and CDFUMintraBrassel differ in their
// progress reports and in the firmware they report when the bootloader gives
// no version text.
#pragma once

#include "CDFUPureHid.h"

// What both block-mode engines share.
class CDFUBlockHid : public CDFUPureHid {
public:
    // Block-mode commands.
    static constexpr uint8_t kControl = 0xD0;  // data byte 0: one of the operations below
    static constexpr uint8_t kBlockLine = 0xC0;
    static constexpr uint8_t kSignatureLine = 0xE0;
    static constexpr uint8_t kEraseAll = 0;
    static constexpr uint8_t kCommitBlock = 1;
    static constexpr uint8_t kOpenBlock = 2;
    static constexpr uint8_t kClose = 3;
    static constexpr size_t kLinesPerBlock = 8;
    static constexpr size_t kLineBytes = 16;

    using CDFUPureHid::CDFUPureHid;

    // Intel HEX lines of up to 16 bytes, in blocks of eight at consecutive
    // addresses, each sent as 16 bytes (a short one only last).
    ImageRules LineRules() const override;
    DJ_STATUS EraseFlash() override;
    DJ_STATUS DFUDownloadProcedure(DataLines& lines, CHidDevice* device, DFUStats& stats) override;
    FirmwareVersion GetDUDFirmwareVersion() override;
    DJ_STATUS WriteDfuSignature(DataLines& lines, CHidDevice* device, DFUStats& stats) override;

protected:
    static HidDFUCommand ControlCommand(uint16_t address, uint8_t operation);

    // Progress hooks of the download.
    virtual void BeginDownload(size_t imageLines) = 0;
    virtual void LineWritten(DFUStats& stats, size_t index) = 0;
    virtual void EndDownload() = 0;
    // The firmware reported when the bootloader tells none.
    virtual FirmwareVersion FallbackVersion() const = 0;

private:
    bool eraseAnswered_ = false;  // the last erase was answered (not only taken as done)
};

class CDFUWendleHid : public CDFUBlockHid {
public:
    using CDFUBlockHid::CDFUBlockHid;

protected:
    void BeginDownload(size_t) override {}
    void LineWritten(DFUStats& stats, size_t) override { CountLine(stats); }
    void EndDownload() override {}
    FirmwareVersion FallbackVersion() const override;
};

class CDFUMintraBrassel : public CDFUBlockHid {
public:
    using CDFUBlockHid::CDFUBlockHid;

    DJ_STATUS WriteDfuSignature(DataLines& lines, CHidDevice* device, DFUStats& stats) override;
    // DFU PROGRESS with trunc(done / total × 100).
    virtual void SendProgressUpdate();

    uint32_t ProgressTotal() const { return total_; }
    uint32_t ProgressDone() const { return done_; }

protected:
    void BeginDownload(size_t imageLines) override;
    void LineWritten(DFUStats& stats, size_t index) override;
    void EndDownload() override;
    FirmwareVersion FallbackVersion() const override;

private:
    uint32_t total_ = 0;
    uint32_t done_ = 0;
};
