// The update controller: the mouse's two firmware images, loading them and
// sending them in 16-byte packets through feature 0x00D0.
#include <glob.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "AppText.h"
#include "Feature0000Root.h"
#include "Q620DFUDlg.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/io/Files.h"

namespace {

constexpr std::uint32_t kPacketSize = 16;
// An image file larger than this is not a mouse image.
constexpr std::size_t kMaxImageSize = std::size_t{16} << 20;

struct ImageFile {
    DFUMouseFileType type;
    const char* resource;  // in the bundle's resource folder
    const char* pattern;   // in the -forcedir= folder
};
constexpr ImageFile kImages[] = {
    {DFU_FILE_MAIN, "firmware/MPM01_B0023.dfu", "/MPM*.dfu"},
    {DFU_FILE_RADIO, "firmware/RQI0104_B0019_gaming_cc2543.dfu", "/RQI*.dfu"},
};

}  // namespace

// --- loading --------------------------------------------------------------------

std::string CQ620DFUDlg::EscapeGlob(const std::string& folder)
{
    std::string out;
    for (char c : folder) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

bool CQ620DFUDlg::FindFirstFile(const std::string& pattern, std::string& out)
{
    glob_t found{};
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
    const bool ok = rc == 0 && found.gl_pathc > 0;
    if (ok)
        out = found.gl_pathv[0];
    ::globfree(&found);
    return ok;
}

void CQ620DFUDlg::extractResourcesFromDir(const std::string& folder)
{
    for (const auto& image : kImages) {
        const std::string pattern = EscapeGlob(folder) + image.pattern;
        std::string path;
        if (FindFirstFile(pattern, path))
            ExtractFirmware(path, image.type);
        else
            firmwareTried.push_back(folder + image.pattern);
    }
}

bool CQ620DFUDlg::ForcedFolderUsable(std::string& why) const
{
    const std::string& folder = settings.commandLine.forcedir;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        why = LoadText("IDS_FORCEDIR_NOT_FOUND") + " " + folder;
        return false;
    }
    std::vector<std::string> needed;
    std::string path;
    if (!skipMouse)
        for (const auto& image : kImages)
            if (!FindFirstFile(EscapeGlob(folder) + image.pattern, path))
                needed.push_back(image.pattern + 1);
    if (!skipDongle && !FindFirstFile(EscapeGlob(folder) + "/*.hex", path))
        needed.push_back("*.hex");
    if (needed.empty())
        return true;
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    auto list = [](const std::vector<std::string>& names) {
        std::string text;
        for (const auto& name : names)
            text += (text.empty() ? "" : ", ") + name;
        return text;
    };
    why = LoadText("IDS_FORCEDIR_INCOMPLETE") + " " + folder + "\n" + LoadText("IDS_FORCEDIR_NEEDED") + " " +
          list(needed) + "\n" + LoadText("IDS_FORCEDIR_FOUND") + " " +
          (found.empty() ? LoadText("IDS_FORCEDIR_NOTHING") : list(found));
    return false;
}

void CQ620DFUDlg::ExtractAllFirmwareFiles()
{
    const std::string resources = NSBundle::mainBundle().resourcePath();
    for (const auto& image : kImages) {
        auto writer = mouseTransfer.writers[image.type];
        if (writer && writer->size == 0)
            ExtractFirmware(resources + "/" + image.resource, image.type);
    }
}

bool CQ620DFUDlg::ExtractFirmware(const std::string& path, DFUMouseFileType type)
{
    auto found = mouseTransfer.writers.find(type);
    if (found == mouseTransfer.writers.end() || !found->second)
        return false;
    std::vector<std::uint8_t> data;
    std::uint32_t size = 0;
    if (!extractResource(path, data, size))
        return false;
    auto& writer = *found->second;
    writer.data = std::move(data);
    writer.size = size;
    writer.packets = size / kPacketSize + (size % kPacketSize ? 1 : 0);
    writer.offset = 0;
    mouseTransfer.totalBytes += writer.size;
    mouseTransfer.totalPackets += writer.packets;
    return true;
}

bool CQ620DFUDlg::extractResource(const std::string& path, std::vector<std::uint8_t>& data, std::uint32_t& size)
{
    std::vector<std::uint8_t> bytes;
    if (!extractResourceFromFile(path, bytes) || bytes.empty()) {
        firmwareTried.push_back(path);
        return false;
    }
    // A test image never reaches a real mouse.
    if (!settings.acceptTestFirmware && IsTestImage(bytes)) {
        firmwareRefused.push_back(path);
        return false;
    }
    size = static_cast<std::uint32_t>(bytes.size());
    data = std::move(bytes);
    return true;
}

bool CQ620DFUDlg::IsTestImage(const std::vector<std::uint8_t>& bytes)
{
    return bytes.size() >= sizeof kTestFirmwareMarker &&
           std::memcmp(bytes.data(), kTestFirmwareMarker, sizeof kTestFirmwareMarker) == 0;
}

bool CQ620DFUDlg::extractResourceFromFile(const std::string& path, std::vector<std::uint8_t>& data)
{
    // Only regular files of a plausible size are read whole.
    std::string text;
    if (platform::io::ReadRegularFile(path, kMaxImageSize, text) != platform::io::ReadStatus::Ok)
        return false;
    data.assign(text.begin(), text.end());
    return true;
}

// --- transfer ---------------------------------------------------------------------

void CQ620DFUDlg::EnterDfuMode()
{
    if (!(device && dfuControl && !mouseTransfer.writers.empty() && mouseTransfer.totalPackets > 0)) {
        entryAnswered(false, 0);
        return;
    }
    request(device, [control = dfuControl, this]() -> Continuation {
        devio::clearError();
        const bool accepted = control->startDFU(true, 0);
        const devio::ErrorCode failure = accepted ? 0 : devio::errcode;
        return [failure, this] { entryAnswered(true, failure); };
    });
}

// The answer to the request to enter the bootloader (`sent`: one was made).
void CQ620DFUDlg::entryAnswered(bool sent, devio::ErrorCode failure)
{
    if (sent && DeviceRequests::Silent(failure)) {
        // The mouse answers nothing: the run ends here rather than ask again.
        ShowErrorAndExit();
        return;
    }
    // The mouse leaves for its bootloader; if it stays, it is asked again.
    SetTimer(timerMouseGone, settings.mouseGoneMs);
}

void CQ620DFUDlg::StartNewUpdate(DFUMouseFileType type)
{
    if (!dfuFeature) {
        if (!device)
            return;  // the bootloader's arrival starts the transfer
        auto mouse = device;
        request(mouse, [mouse, type, this]() -> Continuation {
            auto feature = mouse->feature<devio::IFeature00d0DFU>();
            return [this, mouse, feature, type] { transferFeatureFound(mouse, feature, type); };
        });
        return;
    }
    showText("IDS_DFU_UPDATING");
    showProgress(true);
    StartFirmwareFileUpdate(type);
}

void CQ620DFUDlg::transferFeatureFound(const std::shared_ptr<devio::IDevice>& mouse,
                                       std::shared_ptr<devio::IFeature00d0DFU> feature, DFUMouseFileType type)
{
    if (device != mouse || dfuFeature)
        return;
    if (!feature) {
        // A bootloader without the transfer feature: try again later
        // rather than wait for nothing.
        RetryDfuAfterDelay();
        return;
    }
    dfuFeature = std::move(feature);
    Subscriber<devio::IFeature00d0DFU::Report>::subscribe(dfuFeature, devio::DeliveryQueued, "");
    StartNewUpdate(type);
}

void CQ620DFUDlg::StartFirmwareFileUpdate(DFUMouseFileType type)
{
    mouseTransfer.currentFileType = type;
    auto found = mouseTransfer.writers.find(type);
    mouseTransfer.currentWriter = found == mouseTransfer.writers.end() ? nullptr : found->second;
    mouseTransfer.attemptRunning = true;
    SendNextPacket(0);
}

std::vector<devio::Byte> CQ620DFUDlg::packet(unsigned n)
{
    // Only whole packets: a remainder shorter than 16 bytes is never sent.
    if (mouseTransfer.writers.empty() || mouseTransfer.totalPackets == 0 || !mouseTransfer.currentWriter)
        return {};
    if (std::uint64_t(mouseTransfer.currentWriter->offset) + kPacketSize > mouseTransfer.currentWriter->size ||
        n > mouseTransfer.totalPackets)
        return {};
    const auto begin = mouseTransfer.currentWriter->data.begin() + mouseTransfer.currentWriter->offset;
    return std::vector<devio::Byte>(begin, begin + kPacketSize);
}

bool CQ620DFUDlg::SendNextPacket(unsigned packetNumber)
{
    if (!dfuFeature)
        return false;
    std::vector<devio::Byte> data = packet(packetNumber + 1);
    if (data.empty())
        return false;
    const bool first = mouseTransfer.currentWriter->offset == 0;
    if (first && mouseTransfer.currentFileType == DFU_FILE_MAIN)
        settingsBackup.MarkSavedCopyFlashed();  // from here on the mouse may hold its new firmware's defaults
    mouseTransfer.lastSentPacket = first ? 0 : packetNumber + 1;
    mouseTransfer.lastStatusHandled = false;
    // The packet's statuses are held until its answer is in.
    request(device, [feature = dfuFeature, first, packetNumber, data = std::move(data), this]() -> Continuation {
        devio::clearError();
        bool ok;
        if (first) {
            devio::DfuStatus status = 0;
            std::vector<devio::Byte> reply;
            ok = feature->DfuStart(data, status, &reply) && !IsDfuError(status);
        } else {
            ok = feature->DFUSendPacket(packetNumber, data);
        }
        const devio::ErrorCode failure = ok ? 0 : devio::errcode;
        return [this, ok, failure] { packetAnswered(ok, failure); };
    });
    return true;
}

void CQ620DFUDlg::packetAnswered(bool ok, devio::ErrorCode failure)
{
    if (!mouseTransfer.attemptRunning || !mouseTransfer.currentWriter)
        return;  // the attempt ended meanwhile
    if (!ok && DeviceRequests::Silent(failure)) {
        // The bootloader answers nothing through every retry: no attempt more.
        mouseTransfer.attemptRunning = false;
        ShowErrorAndExit();
        return;
    }
    if (ok && settings.commandLine.failmouse > 0 && progressValue() + kPacketSize >= mouseTransfer.mouseFailPoint) {
        --settings.commandLine.failmouse;
        mouseTransfer.faultInjected = true;
        ok = false;
    }
    if (!ok) {
        mouseTransfer.attemptRunning = false;
        RetryDfuAfterDelay();
        return;
    }
    mouseTransfer.currentWriter->offset += kPacketSize;
    mouseTransfer.bytesSent += kPacketSize;
    if (++mouseTransfer.acceptedPackets >= 10) {
        mouseTransfer.acceptedPackets = 0;
        if (auto view = ui())
            view->setProgress(mouseTransfer.bytesSent);
    }
    SetTimer(timerPacket, settings.packetMs);
}

void CQ620DFUDlg::onDfuStatus(unsigned int packetNumber, std::vector<devio::Byte> reply)
{
    if (holdWhileBusy([this, packetNumber, reply] { onDfuStatus(packetNumber, reply); }))
        return;
    // One status per packet, for the packet sent last, while an attempt runs:
    // a repeated or late status (the reply and the device's own event) is
    // not acted on twice.
    if (reply.size() < 5 || !mouseTransfer.attemptRunning || packetNumber != mouseTransfer.lastSentPacket ||
        mouseTransfer.lastStatusHandled)
        return;
    const devio::DfuStatus status = reply[4];
    if (status == 3)
        return;  // busy: the next status event continues
    mouseTransfer.lastStatusHandled = true;
    if (status == 1) {
        if (!mouseTransfer.faultInjected)
            SendNextPacket(packetNumber);
    } else if (status == 2) {
        KillTimer(timerPacket);
        if (mouseTransfer.currentFileType != DFU_FILE_RADIO) {
            SwitchToState(DFU_STATE_SEND_RADIO_IMAGE);
        } else {
            mouseTransfer.attemptRunning = false;
            SwitchToState(DFU_STATE_WAIT_FOR_RESTART);
            mouseDfuActive = false;
            mouseRestarted = true;
            restartBootloader();
        }
    } else {
        mouseTransfer.attemptRunning = false;
        RetryDfuAfterDelay();
    }
}

void CQ620DFUDlg::RetryDfu()
{
    mouseTransfer.faultInjected = false;
    mouseTransfer.attemptRunning = false;
    ++mouseTransfer.mouseAttempts;
    mouseTransfer.currentFileType = DFU_FILE_NONE;
    for (auto type : {DFU_FILE_MAIN, DFU_FILE_RADIO})
        if (auto found = mouseTransfer.writers.find(type); found != mouseTransfer.writers.end() && found->second)
            found->second->offset = 0;
    if (mouseTransfer.mouseAttempts < 5) {
        // The attempt starts again with the mouse held now: once it has left
        // meanwhile, its return decides (a late retry would take the
        // controller out of the device-lost state with nothing to send to).
        std::weak_ptr<devio::IDevice> mouse = device;
        post([mouse](CQ620DFUDlg& dlg) {
            if (dlg.device && dlg.device == mouse.lock())
                dlg.SwitchToState(DFU_STATE_SEND_MAIN_IMAGE);
        });
    } else {
        ResetDfuProgress();
        ShowErrorAndExit();
    }
}

void CQ620DFUDlg::ModeSwitchNotTaken()
{
    if (!modeSwitchAwaited())
        return;
    // The mouse is asked again only when it demonstrably still runs the
    // firmware it was asked to leave: it answers a request as it did before.
    // One on its way out (it took the request and resets) answers nothing,
    // and its removal decides.
    auto mouse = device;
    request(mouse, [mouse, this]() -> Continuation {
        devio::clearError();
        auto root = mouse->feature<devio::IFeature0000Root>();
        const bool answers = root && root->Ping(0x5A);
        const devio::ErrorCode failure = answers ? 0 : devio::errcode;
        return [this, mouse, answers, failure] { modeSwitchProbed(mouse, answers, failure); };
    });
}

bool CQ620DFUDlg::modeSwitchAwaited()
{
    const bool entering = state == DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER && !IsBootloaderRunning();
    const bool restarting = state == DFU_STATE_WAIT_FOR_RESTART && IsBootloaderRunning();
    return entering || restarting;
}

void CQ620DFUDlg::modeSwitchProbed(const std::shared_ptr<devio::IDevice>& mouse, bool answers, devio::ErrorCode failure)
{
    if (device != mouse || !modeSwitchAwaited())
        return;  // it left (or the run went on) meanwhile
    if (!answers) {
        if (DeviceRequests::Silent(failure)) {
            // There, but silent through every retry: the run ends here.
            ShowErrorAndExit();
            return;
        }
        // Its removal may be under way: it is looked at again later.
        SetTimer(timerMouseGone, settings.mouseGoneMs);
        return;
    }
    // The request was lost or refused: ask again, four times, then give up
    // in the error state (the window may close there; the next run starts
    // afresh).
    if (++modeSwitchAsks > 4) {
        ShowErrorAndExit();
        return;
    }
    if (state == DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER)
        EnterDfuMode();
    else
        restartBootloader();
}

// The bootloader is told to restart with its new firmware; if it stays, it
// is asked again.
void CQ620DFUDlg::restartBootloader()
{
    if (!dfuFeature) {
        SetTimer(timerMouseGone, settings.mouseGoneMs);
        return;
    }
    request(device, [feature = dfuFeature, this]() -> Continuation {
        devio::clearError();
        const bool ok = feature->Restart(0);
        const devio::ErrorCode failure = ok ? 0 : devio::errcode;
        return [this, failure] {
            if (DeviceRequests::Silent(failure)) {
                ShowErrorAndExit();
                return;
            }
            SetTimer(timerMouseGone, settings.mouseGoneMs);
        };
    });
}

void CQ620DFUDlg::ResetDfuProgress()
{
    for (auto& [type, writer] : mouseTransfer.writers)
        if (writer)
            writer->offset = 0;
    mouseTransfer.bytesSent = 0;
    mouseTransfer.currentFileType = DFU_FILE_NONE;
    mouseTransfer.attemptRunning = false;
    KillTimer(timerRetry);
    KillTimer(timerPacket);
}
