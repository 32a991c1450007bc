/*
 * Drives block-mode bootloaders over HID. EraseFlash sends one erase control command and records
 * whether it was answered. DFUDownloadProcedure then sends the image in blocks of up to eight
 * lines, each opened, filled and committed, followed by the signature lines and a closing command.
 * Progress goes through the BeginDownload, LineWritten and EndDownload hooks, which CDFUWendleHid
 * and CDFUMintraBrassel fill in differently. The close's answer, the erase flag and the download's
 * outcome together decide whether transfer_ becomes Taken or Refused.
 */
#include "CDFUBlockHid.h"

#include "CHidDevice.h"
#include "DFUSettings.h"
#include "DJLogger.h"

#include <cstring>

namespace {

// Builds the fixed versions that the FallbackVersion overrides return.
FirmwareVersion Version(const char* prefix, uint8_t major, uint8_t minor, uint16_t build)
{
    FirmwareVersion version;
    version.SetPrefix(prefix);
    version.major = major;
    version.minor = minor;
    version.build = build;
    return version;
}

}  // namespace

// ---- CDFUBlockHid ----

HidDFUCommand CDFUBlockHid::ControlCommand(uint16_t address, uint8_t operation)
{
    // A kControl command carries exactly one data byte, the operation, and the address is used
    // only by the block commit.
    HidDFUCommand command(kControl, address, 1);
    command.data[0] = operation;
    return command;
}

DJ_STATUS CDFUBlockHid::EraseFlash()
{
    // The bootloader stays held until the erase returns; a missing device, or one that is not a
    // CHidDevice, gives DJ_INVALID_HANDLE.
    HeldDevice bootloader = TakeBootloader();
    auto* device = dynamic_cast<CHidDevice*>(bootloader.get());
    if (!device)
        return DJ_INVALID_HANDLE;
    HidDFUCommand erase = ControlCommand(0, kEraseAll), reply;
    // Cleared before sending, so an erase that fails or gets no reply never leaves the previous
    // erase's true in place.
    eraseAnswered_ = false;
    if (!SendDFUCommand(device, &erase, &reply, GetDFUSettings().blockEraseTimeoutMs))
        return DJ_SUCCESS;  // no reply: taken as done (but not confirmed)
    // Any answer other than kControl counts as a failed erase, and the flag stays false.
    if (reply.command != kControl) {
        EngineLog("Reply %s to %s", reply.ToString().c_str(), erase.ToString().c_str());
        return DJ_GENERIC_DFU_ERROR;
    }
    eraseAnswered_ = true;
    return DJ_SUCCESS;
}

ImageRules CDFUBlockHid::LineRules() const
{
    ImageRules rules;
    rules.form = ImageRules::Form::HexBlocks;
    rules.lineCapacity = kLineBytes;
    rules.sentSize = kLineBytes;  // a short line with zeros after its data
    rules.blockLines = kLinesPerBlock;
    return rules;
}

DJ_STATUS CDFUBlockHid::DFUDownloadProcedure(DataLines& lines, CHidDevice* device, DFUStats& stats)
{
    const DFUSettings& settings = GetDFUSettings();
    // Only the image's line count is passed here; CDFUMintraBrassel adds the signature lines to
    // its own total.
    BeginDownload(lines.size());
    DJ_STATUS failure = DJ_SUCCESS;
    // i only advances in the inner loop, so each outer pass handles one block. Example: 20 lines
    // give blocks of 8, 8 and 4, with three open and commit pairs.
    for (size_t i = 0; i < lines.size() && failure == DJ_SUCCESS;) {
        if (QuitRequested()) {
            failure = DJ_GENERIC_DFU_ERROR;
            break;
        }
        HidDFUCommand open = ControlCommand(0, kOpenBlock);
        if (Exchange(device, open, settings.openBlockTimeoutMs, DJ_GENERIC_DFU_ERROR, DJ_GENERIC_DFU_ERROR)) {
            failure = DJ_GENERIC_DFU_ERROR;
            break;
        }
        // The commit uses the address of the block's first line, while each line command carries
        // only its offset within the block.
        const uint16_t blockAddress = lines[i].address;
        bool unanswered = false;
        for (size_t k = 0; k < kLinesPerBlock && i < lines.size(); ++k, ++i) {
            if (QuitRequested()) {
                failure = DJ_GENERIC_DFU_ERROR;
                break;
            }
            // The offset is kLineBytes × k, so the eight lines of a block go to 0, 16, …, 112.
            HidDFUCommand line(kBlockLine, uint16_t(kLineBytes * k), uint8_t(kLineBytes)), reply;
            std::memcpy(line.data, lines[i].data, kLineBytes);
            if (!SendDFUCommand(device, &line, &reply, settings.commandTimeoutMs)) {
                EngineLog("No reply to %s", line.ToString().c_str());
                unanswered = true;  // the rest of the block still goes
                continue;
            }
            if (reply.command != kBlockLine) {
                EngineLog("Reply %s to %s", reply.ToString().c_str(), line.ToString().c_str());
                failure = DJ_GENERIC_DFU_ERROR;
                break;
            }
            // i is the image index of this line, because the loop's ++i runs after this call.
            LineWritten(stats, i);
        }
        if (failure != DJ_SUCCESS)
            break;
        // A line without a reply fails the download only after the rest of the block was sent, and
        // the block is then not committed.
        if (unanswered) {
            failure = DJ_GENERIC_DFU_ERROR;
            break;
        }
        HidDFUCommand commit = ControlCommand(blockAddress, kCommitBlock);
        if (Exchange(device, commit, settings.commandTimeoutMs, DJ_GENERIC_DFU_ERROR, DJ_GENERIC_DFU_ERROR))
            failure = DJ_GENERIC_DFU_ERROR;
    }

    // The signature and the closing command go also after a failed download.
    DJ_STATUS answer = failure;
    if (!signatureLines_.empty()) {
        DFUStats signatureStats;
        // Signature progress is counted every lines.size()/100 lines. Example: 850 image lines
        // give a step of 8; fewer than 100 lines give 0.
        signatureStats.step = uint32_t(lines.size() / 100);
        signatureStats.countdown = signatureStats.step;
        const DJ_STATUS signed_ = WriteDfuSignature(signatureLines_, device, signatureStats);
        // The signature's result replaces answer only when the image part succeeded, so the first
        // failure is the one reported.
        if (failure == DJ_SUCCESS)
            answer = signed_;
    }
    Milestone(DFU_MILESTONE_DATA_SENT);
    HidDFUCommand close = ControlCommand(0, kClose);
    // A signed image gets closeSignedTimeoutMs for its close.
    const uint32_t timeout = signatureLines_.empty() ? settings.closeTimeoutMs : settings.closeSignedTimeoutMs;
    // Unanswered and refused apart (both fail the download): after an image
    // whose every command was answered as taken (the erase, each block, the
    // signature), the close's answer tells whether the bootloader took it.
    constexpr DJ_STATUS kCloseRefused = DJ_NEGATIVE_ANSWER;
    const DJ_STATUS closed = Exchange(device, close, timeout, DJ_GENERIC_DFU_ERROR, kCloseRefused);
    // transfer_ is set only when the erase was answered, every earlier step succeeded and the
    // close got a reply; otherwise it keeps its earlier value.
    if (eraseAnswered_ && answer == DJ_SUCCESS && closed != DJ_GENERIC_DFU_ERROR)
        transfer_ = closed == DJ_SUCCESS ? Transfer::Taken : Transfer::Refused;
    EndDownload();
    // A refused or unanswered close becomes DJ_GENERIC_DFU_ERROR; otherwise the download's own
    // result is returned.
    return closed != DJ_SUCCESS ? DJ_GENERIC_DFU_ERROR : answer;
}

DJ_STATUS CDFUBlockHid::WriteDfuSignature(DataLines& lines, CHidDevice* device, DFUStats& stats)
{
    return WriteLines(lines, device, kSignatureLine, [&] { CountLine(stats); });
}

FirmwareVersion CDFUBlockHid::GetDUDFirmwareVersion()
{
    // A major of 0 is taken to mean the bootloader gave no version text.
    const FirmwareVersion version = CDFUPureHid::GetDUDFirmwareVersion();
    return version.major != 0 ? version : FallbackVersion();
}

// ---- CDFUWendleHid ----

FirmwareVersion CDFUWendleHid::FallbackVersion() const { return Version("RQR", 0x13, 0, 1); }

// ---- CDFUMintraBrassel ----

FirmwareVersion CDFUMintraBrassel::FallbackVersion() const { return Version("RQR", 0x24, 1, 1); }

void CDFUMintraBrassel::BeginDownload(size_t imageLines)
{
    done_ = 0;
    // total_ is the image lines plus the signature lines plus 5%. Example: 980 + 20 = 1000 gives
    // 1050, so the percentage stays near 95 until EndDownload.
    const uint32_t n = uint32_t(imageLines + signatureLines_.size());
    total_ = n + uint32_t(float(n) * 0.05f);
}

void CDFUMintraBrassel::LineWritten(DFUStats& stats, size_t index)
{
    stats.linesWritten += 1;
    // A step of 0 turns off per-line reports; otherwise a report goes out every step lines.
    if (stats.step == 0 || --stats.countdown != 0)
        return;
    stats.progress += 1;
    // done_ takes the index of the line just written, not a running count.
    done_ = uint32_t(index);
    SendProgressUpdate();
    stats.countdown = stats.step;
}

void CDFUMintraBrassel::EndDownload()
{
    // Setting done_ to total_ makes the last report 100.
    done_ = total_;
    SendProgressUpdate();
}

DJ_STATUS CDFUMintraBrassel::WriteDfuSignature(DataLines& lines, CHidDevice* device, DFUStats& stats)
{
    const DJ_STATUS r = WriteLines(lines, device, kSignatureLine, [&] { stats.linesWritten += 1; });
    // The whole signature is added at once after WriteLines, whatever its result.
    done_ += uint32_t(signatureLines_.size());
    SendProgressUpdate();
    return r;
}

void CDFUMintraBrassel::SendProgressUpdate()
{
    // Guards the division when BeginDownload has not set a total.
    if (total_ == 0)
        return;
    // Example: done_ 525 of total_ 1050 gives 50.
    const float share = float(done_) / float(total_) * 100.0f;
    Signal(DJ_EVENT_DFU_PROGRESS, ProgressHandle(), uint64_t(share));
}
