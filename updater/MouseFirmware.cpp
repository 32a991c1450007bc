// The update controller: the mouse's transfer (MouseTransfer) in the run: the
// bootloader entry, the two images sent packet by packet through feature
// 0x00D0, the statuses, the retries and the restart with the new firmware.
#include "Q620DFUDlg.h"

#include "AppText.h"
#include "ControllerTrace.h"

// --- transfer ---------------------------------------------------------------------

void CQ620DFUDlg::EnterDfuMode()
{
    if (!(device && dfuControl && !mouseTransfer.FirmwareDataNotFound())) {
        entryAnswered(false, 0);
        return;
    }
    request(device, [control = dfuControl, this]() -> Continuation {
        const auto answer = MouseTransfer::EnterBootloader(*control);
        return [answer, this] { entryAnswered(true, answer.failure); };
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
    mouseTransfer.BeginFile(type);
    SendNextPacket(0);
}

std::vector<devio::Byte> CQ620DFUDlg::packet(unsigned n) { return mouseTransfer.packet(n); }

bool CQ620DFUDlg::SendNextPacket(unsigned packetNumber)
{
    if (!dfuFeature)
        return false;
    auto next = mouseTransfer.NextPacket(packetNumber);
    if (!next)
        return false;
    // From the first packet on the mouse may hold its new firmware's
    // defaults: the flash does not begin before its kept copy is marked.
    if (next->first && mouseTransfer.CurrentFileType() == DFU_FILE_MAIN && !settingsBackup.flashBegins()) {
        DLG_TRACE(0, "CQ620DFUDlg::SendNextPacket the settings copy could not be marked: the flash does not begin");
        mouseTransfer.EndAttempt();
        ShowErrorAndExit(LoadText("IDS_SETTINGS_FLASH_NOT_BEGUN"));
        return false;
    }
    // The packet's statuses are held until its answer is in.
    request(device, [feature = dfuFeature, next = std::move(*next), this]() -> Continuation {
        const auto answer = MouseTransfer::Send(*feature, next);
        return [this, answer] { packetAnswered(answer); };
    });
    return true;
}

void CQ620DFUDlg::packetAnswered(const MouseTransfer::Answer& answer)
{
    if (!mouseTransfer.attemptRunning())
        return;  // the attempt ended meanwhile
    bool ok = answer.ok;
    if (!ok && DeviceRequests::Silent(answer.failure)) {
        // The bootloader answers nothing through every retry: no attempt more.
        mouseTransfer.EndAttempt();
        ShowErrorAndExit();
        return;
    }
    if (ok && settings.commandLine.failmouse > 0 && mouseTransfer.FaultDue()) {
        --settings.commandLine.failmouse;
        ok = false;
    }
    if (answer.refused)
        mouseTransfer.NoteRefusal(answer.refused);
    if (!ok) {
        mouseTransfer.EndAttempt();
        RetryDfuAfterDelay();
        return;
    }
    if (mouseTransfer.PacketAccepted())
        if (auto view = ui())
            view->setProgress(mouseTransfer.BytesSent());
    SetTimer(timerPacket, settings.packetMs);
}

void CQ620DFUDlg::onDfuStatus(unsigned int packetNumber, std::vector<devio::Byte> reply)
{
    if (holdWhileBusy([this, packetNumber, reply] { onDfuStatus(packetNumber, reply); }))
        return;
    switch (mouseTransfer.Status(packetNumber, reply)) {
        case MouseTransfer::Step::None:
            break;
        case MouseTransfer::Step::NextPacket:
            SendNextPacket(packetNumber);
            break;
        case MouseTransfer::Step::NextImage:
            KillTimer(timerPacket);
            SwitchToState(DFU_STATE_SEND_RADIO_IMAGE);
            break;
        case MouseTransfer::Step::ImagesDone:
            KillTimer(timerPacket);
            SwitchToState(DFU_STATE_WAIT_FOR_RESTART);
            mouseDfuActive = false;
            mouseRestarted = true;
            restartBootloader();
            break;
        case MouseTransfer::Step::Retry:
            RetryDfuAfterDelay();
            break;
        case MouseTransfer::Step::ImageShort: {
            // The file is at fault: another attempt would send the same
            // bytes. The run ends here, naming it.
            KillTimer(timerPacket);
            const std::string why = mouseTransfer.ImageFault(true);
            mouseImageAtFault_ = mouseTransfer.ImageFaultPath(true);
            ResetDfuProgress();
            ShowErrorAndExit(firmwareErrorText(why));
            break;
        }
    }
}

void CQ620DFUDlg::RetryDfu()
{
    if (mouseTransfer.RetryDfu()) {
        // The attempt starts again with the mouse held now: once it has left
        // meanwhile, its return decides (a late retry would take the
        // controller out of the device-lost state with nothing to send to).
        std::weak_ptr<devio::IDevice> mouse = device;
        post([mouse](CQ620DFUDlg& dlg) {
            if (dlg.device && dlg.device == mouse.lock())
                dlg.SwitchToState(DFU_STATE_SEND_MAIN_IMAGE);
        });
    } else {
        // An image the mouse refused again is named: no restart mends a file.
        const std::string refused = mouseTransfer.ImageFault();
        mouseImageAtFault_ = mouseTransfer.ImageFaultPath();
        ResetDfuProgress();
        ShowErrorAndExit(refused.empty() ? std::string() : firmwareErrorText(refused));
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
        const auto answer = MouseTransfer::Ping(*mouse);
        return [this, mouse, answer] { modeSwitchProbed(mouse, answer.ok, answer.failure); };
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
    if (!mouseTransfer.AskAgain()) {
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
        const auto answer = MouseTransfer::Restart(*feature);
        return [this, answer] {
            if (DeviceRequests::Silent(answer.failure)) {
                ShowErrorAndExit();
                return;
            }
            SetTimer(timerMouseGone, settings.mouseGoneMs);
        };
    });
}

void CQ620DFUDlg::ResetDfuProgress()
{
    mouseTransfer.ResetDfuProgress();
    KillTimer(timerRetry);
    KillTimer(timerPacket);
}
