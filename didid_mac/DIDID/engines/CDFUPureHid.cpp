/*
 * Takes a receiver through its HID bootloader update. InitializeDFU switches the receiver into the
 * bootloader unless a parent handle is already known, waits for it to arrive, reads its address
 * window and erase step, refuses an image that LinesInWindow rejects, and erases the flash page by
 * page. ExecuteDFU then writes the image lines through DFUDownloadProcedure, holding back the line
 * at address 0 until everything else and the signature are written, and logs one summary record.
 * Every command goes through SendDFUCommand, and Exchange adds the echo check; each step takes the
 * bootloader device afresh through TakeBootloader. UninitializeDFU and ExecuteRecoveryProcedure
 * both send the leave command.
 */
#include "CDFUPureHid.h"

#include "CDevice.h"
#include "CHidDevice.h"
#include "DFUConfiguration.h"
#include "DFUSettings.h"
#include "DJLogger.h"
#include "DJTexts.h"
#include "IntelHex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// HID++ 1.0 register of the receiver that switches it into its bootloader, and the bytes that do.
constexpr uint8_t kModeRegister = 0xF0;
constexpr uint8_t kEnterBootloader[3] = {0x76, 0x80, 0x39};  // "KWX"

constexpr size_t kVersionTextLength = 24;  // version texts, from reply byte 4
constexpr uint8_t kReadSize = 16;

// The hexadecimal number of `digits` characters at the text's start; false when one is not a digit.
bool ParseHexField(const char* text, size_t digits, uint32_t& value)
{
    // Reads exactly `digits` characters, so the caller must guarantee the text is that long. For
    // "1F" the value goes 0x1, then 0x1 << 4 | 0xF = 31.
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int digit = IntelHex::HexDigit(static_cast<unsigned char>(text[i]));
        if (digit < 0)
            return false;
        value = value << 4 | uint32_t(digit);
    }
    return true;
}

// Gives null both when no device is held and when the held device is not a CHidDevice, and every
// caller turns that into DJ_INVALID_HANDLE.
CHidDevice* AsBootloader(const HeldDevice& held) { return dynamic_cast<CHidDevice*>(held.get()); }

}  // namespace

CDFUPureHid::CDFUPureHid(uint32_t engineFlags, IDFUEngineHost* host) : DFUHostToReceiver(engineFlags, host) {}

CDFUPureHid::~CDFUPureHid() = default;

// ---- commands ----

int CDFUPureHid::SendDFUCommand(CHidDevice* device, HidDFUCommand* command, HidDFUCommand* reply, uint32_t timeoutMs)
{
    if (device == nullptr || command == nullptr || reply == nullptr)
        return 0;
    *reply = HidDFUCommand();
    std::vector<uint8_t> other;
    auto* bytes = reinterpret_cast<uint8_t*>(reply);
    if (device->SendCommand(0, reinterpret_cast<const uint8_t*>(command), sizeof *command, sizeof *reply, bytes,
                            timeoutMs, &other))
        return 1;
    // When SendCommand fails but another report arrived during the wait, that report counts as the
    // reply; whether it echoes the command is left to the callers.
    if (other.empty())
        return 0;
    // Copies at most one reply's worth, so a longer report cannot overrun `reply`.
    std::copy_n(other.begin(), std::min(other.size(), sizeof *reply), bytes);
    return 1;
}

DJ_STATUS CDFUPureHid::Exchange(CHidDevice* device, HidDFUCommand& command, uint32_t timeoutMs, DJ_STATUS noReply,
                                DJ_STATUS wrongEcho, HidDFUCommand* reply)
{
    HidDFUCommand local;
    // Callers that only need the echo check pass no reply, and a local one takes the answer.
    HidDFUCommand* answer = reply ? reply : &local;
    if (!SendDFUCommand(device, &command, answer, timeoutMs)) {
        EngineLog("No reply to %s", command.ToString().c_str());
        return noReply;
    }
    // The bootloader answers by echoing the command byte. Any other byte, including one from an
    // unrelated report picked up by SendDFUCommand, yields `wrongEcho`.
    if (answer->command != command.command) {
        EngineLog("Reply %s to %s", answer->ToString().c_str(), command.ToString().c_str());
        return wrongEcho;
    }
    return DJ_SUCCESS;
}

HidDFUCommand CDFUPureHid::LineCommand(uint8_t commandByte, const DataLine& line)
{
    HidDFUCommand command(commandByte, line.address, line.count);
    // Copies no more than the command's data field can hold, whatever the line's count says.
    std::memcpy(command.data, line.data, std::min<size_t>(line.count, sizeof command.data));
    return command;
}

// ---- receiver and bootloader ----

DJ_STATUS CDFUPureHid::ActivateDFUModeOnReceiver()
{
    // A non-zero parent handle means the bootloader is already known, so the receiver is not
    // switched again.
    if (parentHandle != 0)
        return DJ_SUCCESS;
    HeldDevice receiver(host_, deviceHandle);
    if (!receiver)
        return DJ_INVALID_HANDLE;
    int status = 0;
    // The write's status is not checked; whether the bootloader really came up is judged by the
    // wait in InitializeDFU.
    receiver->SetRegister(kModeRegister, sizeof kEnterBootloader, kEnterBootloader, &status);
    return DJ_SUCCESS;
}

DJ_STATUS CDFUPureHid::DeactivateDFUModeOnReceiver()
{
    HeldDevice bootloader = TakeBootloader();
    CHidDevice* device = AsBootloader(bootloader);
    if (!device)
        return DJ_INVALID_HANDLE;
    HidDFUCommand leave(kLeave, 0, 0), reply;
    // The leave command's reply is ignored, so the call succeeds whenever a bootloader device is
    // held.
    SendDFUCommand(device, &leave, &reply, GetDFUSettings().leaveTimeoutMs);
    return DJ_SUCCESS;
}

bool CDFUPureHid::ParseFWString(const char* text, size_t length, FirmwareVersion* version)
{
    constexpr size_t kNeeded = 14;
    if (text == nullptr || version == nullptr || length < kNeeded)
        return false;
    uint32_t major = 0, minor = 0, build = 0;
    if (!ParseHexField(text + 3, 2, major) || !ParseHexField(text + 6, 2, minor) || !ParseHexField(text + 10, 4, build))
        return false;
    char prefix[4] = {text[0], text[1], text[2], '\0'};
    *version = FirmwareVersion();
    version->SetPrefix(prefix);
    version->major = uint8_t(major);
    version->minor = uint8_t(minor);
    version->build = uint16_t(build);
    version->reserved = 0;
    return true;
}

FirmwareVersion CDFUPureHid::GetDUDFirmwareVersion()
{
    FirmwareVersion version;
    // The "UNK" prefix remains when no bootloader is held or no reply parses.
    version.SetPrefix("UNK");
    HeldDevice bootloader = TakeBootloader();
    CHidDevice* device = AsBootloader(bootloader);
    if (!device)
        return version;
    // The version text is tried first, then the bootloader's. Each parsed reply replaces the
    // previous result, and the loop stops at the first with a non-zero major, so when both parse
    // with major 0 the second one wins.
    for (uint8_t commandByte : {kVersionText, kBootloaderVersionText}) {
        HidDFUCommand command(commandByte, 0, 0), reply;
        FirmwareVersion parsed;
        if (SendDFUCommand(device, &command, &reply, GetDFUSettings().commandTimeoutMs) &&
            reply.command == commandByte &&
            ParseFWString(reinterpret_cast<const char*>(reply.data), kVersionTextLength, &parsed)) {
            version = parsed;
            if (parsed.major != 0)
                break;
        }
    }
    return version;
}

DJ_STATUS CDFUPureHid::ReadDUDInfos(FirmwareVersion* version, uint64_t* handle)
{
    if (version)
        *version = GetDUDFirmwareVersion();
    if (handle)
        *handle = parentHandle;
    return DJ_SUCCESS;
}

// ---- initialisation ----

DJ_STATUS CDFUPureHid::InitializeDFU()
{
    Milestone(DFU_MILESTONE_BOOTLOADER_INIT);
    // The wait happens only when this call had to switch the receiver, that is, when no parent
    // handle was known beforehand.
    if (ActivateDFUModeOnReceiver() == DJ_SUCCESS && parentHandle == 0) {
        const uint32_t woke = host_->CheckOnEvents(GetDFUSettings().DefaultMaxUSBEnumerationTimeInMS,
                                                   {DFU_EVENT_BOOTLOADER_ARRIVED, DFU_EVENT_QUIT});
        // Only a result of 0 lets the update go on; any other result from the wait, quit included,
        // fails it.
        if (woke != 0) {
            EngineLog("The bootloader did not appear (%u)", unsigned(woke));
            return DJ_DEVICE_ERROR;
        }
        parentHandle = host_->GetBootloaderHandle();
        // Without a device handle, the bootloader itself becomes the target.
        if (deviceHandle == 0)
            targetHandle = parentHandle;
    }
    HeldDevice bootloader = TakeBootloader();
    CHidDevice* device = AsBootloader(bootloader);
    if (!device)
        return DJ_INVALID_HANDLE;
    HidDFUCommand info(kDeviceInfo, 0, 0), reply;
    if (SendDFUCommand(device, &info, &reply, GetDFUSettings().commandTimeoutMs) && reply.command == kDeviceInfo) {
        // Big-endian fields. For data 00 00 6F FF 02 00, the window is 0x0000-0x6FFF and the erase
        // step is 0x0200. With no answer, or with start above end, the previous window and step
        // are kept.
        const uint16_t start = uint16_t(reply.data[0] << 8 | reply.data[1]);
        const uint16_t end = uint16_t(reply.data[2] << 8 | reply.data[3]);
        if (start <= end) {
            startAddress_ = start;
            endAddress_ = end;
            eraseStep_ = uint16_t(reply.data[4] << 8 | reply.data[5]);
        } else {
            EngineLog("Bootloader window %04x-%04x refused", start, end);
        }
    } else {
        EngineLog("No bootloader information");
    }
    // An image the engine cannot write inside this window is refused before
    // anything is erased.
    if (image_ && !image_->lines.empty()) {
        DataLines lines;
        // The lines themselves are discarded; only a refusal matters here, and it stops the update
        // before the erase.
        if (LinesInWindow(lines))
            return DJ_RESOURCE_ERROR;
    }
    Milestone(DFU_MILESTONE_BOOTLOADER_ERASE);
    return EraseFlash();
}

DJ_STATUS CDFUPureHid::EraseFlash()
{
    HeldDevice bootloader = TakeBootloader();
    CHidDevice* device = AsBootloader(bootloader);
    if (!device)
        return DJ_INVALID_HANDLE;
    // A zero step would never advance the address; with an end address of 0 the loop below still
    // erases address 0 once.
    if (eraseStep_ == 0 && endAddress_ > 0) {
        EngineLog("Erase step 0 with the end address %04x", endAddress_);
        return DJ_DEVICE_ERROR;
    }
    uint32_t address = 0;
    // With step 0x200 and end 0x6FFF, the pages erased are 0, 0x200, …, 0x6E00, which is 56 pages.
    // Quit is checked before each page, and a missing reply fails the same way as a wrong echo.
    do {
        if (QuitRequested())
            return DJ_GENERIC_DFU_ERROR;
        HidDFUCommand erase(kErasePage, uint16_t(address), 1);
        if (Exchange(device, erase, GetDFUSettings().pageEraseTimeoutMs, DJ_DEVICE_ERROR, DJ_DEVICE_ERROR))
            return DJ_DEVICE_ERROR;
        address += eraseStep_;
    } while (address < endAddress_);
    return DJ_SUCCESS;
}

DJ_STATUS CDFUPureHid::ReadFlash()
{
    HeldDevice bootloader = TakeBootloader();
    CHidDevice* device = AsBootloader(bootloader);
    if (!device)
        return DJ_INVALID_HANDLE;
    uint32_t address = 0;
    do {
        HidDFUCommand read(kReadFlash, uint16_t(address), kReadSize), reply;
        if (Exchange(device, read, GetDFUSettings().commandTimeoutMs, DJ_DEVICE_ERROR, DJ_DEVICE_ERROR, &reply))
            return DJ_DEVICE_ERROR;
        char text[sizeof reply.data * 4 + 3];
        DJLogger::OutputToBuffer(reply.data, std::min<size_t>(reply.size, kReadSize), text, sizeof text);
        address += kReadSize;
    } while ((address & 0xFFFF) < endAddress_ && address <= 0xFFFF);
    return DJ_SUCCESS;
}

// ---- files ----

ImageRules CDFUPureHid::LineRules() const
{
    ImageRules rules;
    // FilterHexData and LinesInWindow both use these rules, so parsing and the window check agree
    // on line form and capacity.
    rules.form = ImageRules::Form::HexLines;
    rules.lineCapacity = DataLine::kCapacity;
    return rules;
}

DJ_STATUS CDFUPureHid::FilterHexData(const unsigned char* text, unsigned size, DataLines& lines)
{
    return LineRules().ReadLines(text, size, startAddress_, endAddress_, lines);
}

DJ_STATUS CDFUPureHid::FilterSignedHexData(const unsigned char* bytes, unsigned size, DataLines& lines)
{
    return ReadSignatureLines(bytes, size, lines);
}

DJ_STATUS CDFUPureHid::LinesInWindow(DataLines& lines)
{
    // Cleared first, so a refusal leaves no lines behind.
    lines.clear();
    if (!image_) {
        EngineLog("Firmware file refused: no image");
        return DJ_RESOURCE_ERROR;
    }
    return LineRules().LinesInWindow(image_->lines, startAddress_, endAddress_, lines);
}

// ---- download ----

void CDFUPureHid::CountLine(DFUStats& stats)
{
    stats.linesWritten += 1;
    CountProgress(stats);
}

void CDFUPureHid::CountProgress(DFUStats& stats)
{
    // A step of 0 means fewer than 100 image lines (ExecuteDFU sets the step to lines / 100), so
    // such downloads report no progress.
    if (stats.step == 0 || progressTotal_ == 0)
        return;
    ++progressCount_;
    // The 64-bit product avoids overflow; 37 of 250 lines gives 3700 / 250 = 14. A percentage is
    // signalled only when it exceeds the last one reported, so each value is sent at most once,
    // and never above 100.
    const uint32_t percent = std::min<uint32_t>(100, uint32_t(uint64_t(progressCount_) * 100 / progressTotal_));
    if (percent > progressReported_) {
        progressReported_ = percent;
        stats.progress = percent;
        Signal(DJ_EVENT_DFU_PROGRESS, ProgressHandle(), percent);
    }
}

DJ_STATUS CDFUPureHid::ExecuteDFU()
{
    const auto started = std::chrono::steady_clock::now();
    // The override goes into the settings GetDFUSettings returns, so it also affects waits that
    // follow this download.
    if (image_ && image_->firmware.usbEnumerationTimeMs != 0)
        GetDFUSettings().DefaultMaxUSBEnumerationTimeInMS = image_->firmware.usbEnumerationTimeMs;
    Milestone(DFU_MILESTONE_BOOTLOADER_TRANSFER);
    // The state starts unconfirmed on each run; only an answer to the final first-byte write sets
    // it to taken or refused.
    transfer_ = Transfer::Unconfirmed;
    // The lines the image was parsed into, inside the bootloader's window.
    DataLines lines;
    if (const DJ_STATUS r = LinesInWindow(lines))
        return r;
    // `image_` is known to be present here, because LinesInWindow fails without it.
    signatureLines_ = image_->signatureLines;
    HeldDevice bootloader = TakeBootloader();
    CHidDevice* device = AsBootloader(bootloader);
    if (!device)
        return DJ_INVALID_HANDLE;

    DFUStats stats;
    // For 1234 lines the step is 12.
    stats.step = uint32_t(lines.size() / 100);
    stats.countdown = stats.step;
    // The line at address 0 is part of `lines`, and signature lines are added, so all three kinds
    // of line share one total.
    progressTotal_ = uint32_t(lines.size() + signatureLines_.size());
    progressCount_ = 0;
    progressReported_ = 0;
    const DJ_STATUS r = DFUDownloadProcedure(lines, device, stats);

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const _DJ_DEVICEINFO info = device->GetDeviceInfo();
    char line[512];
    // Semicolon-separated record: the engine, the device name (at most 80 characters), the attempt
    // number from the shared counter (incremented on every download), the outcome, the elapsed
    // milliseconds, the lines written, two counters, an empty field and, on failure, the status
    // text. Signature lines are counted in separate stats, so they do not appear in the written
    // count.
    std::snprintf(line, sizeof line, "%s;%.80s;%d;%s;%d;%d;%d;;%d;%s", "DFU Receiver", info.Name,
                  int(CDFUConfiguration::g_DFUAttempt.fetch_add(1)), r == DJ_SUCCESS ? "SUCCESS" : "FAILURE",
                  int(elapsed), int(stats.linesWritten), int(stats.fifth), int(stats.sixth),
                  r == DJ_SUCCESS ? "" : StatusText(r));
    DJLogger::Instance().DFULog(line);
    return r;
}

DJ_STATUS CDFUPureHid::DFUDownloadProcedure(DataLines& lines, CHidDevice* device, DFUStats& stats)
{
    const DFUSettings& settings = GetDFUSettings();
    const DataLine* held = nullptr;
    for (const DataLine& line : lines) {
        // Only the last line at address 0 is kept back; any earlier line at address 0 is skipped
        // and never written.
        if (line.address == 0) {
            held = &line;
            continue;
        }
        if (QuitRequested())
            return DJ_GENERIC_DFU_ERROR;
        HidDFUCommand write = LineCommand(kWrite, line);
        if (const DJ_STATUS r =
                Exchange(device, write, settings.commandTimeoutMs, DJ_GENERIC_DFU_ERROR, DJ_DEVICE_ERROR))
            return r;
        CountLine(stats);
    }
    if (held == nullptr) {
        EngineLog("Firmware file refused: no data at address 0");
        return DJ_RESOURCE_ERROR;
    }
    // This check runs after all the other lines have already been written.
    if (held == &lines.back()) {
        EngineLog("The line at address 0 is the image's last");
        return DJ_DEVICE_ERROR;
    }
    if (QuitRequested())
        return DJ_GENERIC_DFU_ERROR;
    Milestone(DFU_MILESTONE_DATA_SENT);
    // The line at address 0 without its first byte ...
    HidDFUCommand body(kWrite, 0x0001, uint8_t(held->count - 1));
    std::memcpy(body.data, held->data + 1, held->count - 1u);
    if (const DJ_STATUS r = Exchange(device, body, settings.heldLineTimeoutMs, DJ_GENERIC_DFU_ERROR, DJ_DEVICE_ERROR))
        return r;
    // The held line advances progress but is not added to the lines written.
    CountProgress(stats);  // a line held back: not among the lines written
    // ... the signature ...
    if (!signatureLines_.empty()) {
        // The signature gets its own stats, so its lines add to the shared progress but not to
        // `stats.linesWritten`.
        DFUStats signatureStats;
        signatureStats.step = stats.step;
        signatureStats.countdown = stats.step;
        if (const DJ_STATUS r = WriteDfuSignature(signatureLines_, device, signatureStats))
            return r;
    }
    if (QuitRequested())
        return DJ_GENERIC_DFU_ERROR;
    // ... and the first byte last: the image is whole from then on.
    HidDFUCommand first(kWrite, 0x0000, 1), reply;
    first.data[0] = held->data[0];
    const uint32_t timeout = signatureLines_.empty() ? settings.firstByteTimeoutMs : settings.firstByteSignedTimeoutMs;
    // Every command before it was answered as taken: its answer tells
    // whether the bootloader took the image or refused it. Unanswered, it
    // is taken as done (the bootloader may start the image at once), but
    // nothing confirms it.
    if (!SendDFUCommand(device, &first, &reply, timeout))
        return DJ_SUCCESS;
    // A reply with another command byte means the bootloader refused the image.
    if (reply.command != kWrite) {
        EngineLog("Reply %s to %s", reply.ToString().c_str(), first.ToString().c_str());
        transfer_ = Transfer::Refused;
        return DJ_GENERIC_DFU_ERROR;
    }
    transfer_ = Transfer::Taken;
    return DJ_SUCCESS;
}

DJ_STATUS CDFUPureHid::WriteLines(const DataLines& lines, CHidDevice* device, uint8_t command,
                                  const std::function<void()>& written)
{
    for (const DataLine& line : lines) {
        // Quit is checked before each line. The first failed exchange stops the loop, so `written`
        // runs only for echoed lines.
        if (QuitRequested())
            return DJ_GENERIC_DFU_ERROR;
        HidDFUCommand write = LineCommand(command, line);
        if (const DJ_STATUS r =
                Exchange(device, write, GetDFUSettings().commandTimeoutMs, DJ_GENERIC_DFU_ERROR, DJ_DEVICE_ERROR))
            return r;
        written();
    }
    return DJ_SUCCESS;
}

DJ_STATUS CDFUPureHid::WriteDfuSignature(DataLines& lines, CHidDevice* device, DFUStats& stats)
{
    // Signature lines use the signature command, and each one is counted through CountLine on the
    // stats passed in.
    return WriteLines(lines, device, kWriteSignature, [&] { CountLine(stats); });
}

// ---- end ----

DJ_STATUS CDFUPureHid::UninitializeDFU()
{
    Milestone(DFU_MILESTONE_BOOTLOADER_LEFT);
    return DeactivateDFUModeOnReceiver();
}

DJ_STATUS CDFUPureHid::ExecuteRecoveryProcedure(DJ_STATUS result)
{
    // The leave command's outcome is ignored, and the original failure is passed through
    // unchanged.
    DeactivateDFUModeOnReceiver();
    return result;
}
