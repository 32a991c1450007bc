// The update controller: the receiver library's events, what the receiver's
// update (ReceiverUpdate) makes of them, the receiver's version, its update
// and the pairing that follows.
#include <utility>

#include "AppText.h"
#include "ControllerTrace.h"
#include "ProductIds.h"
#include "Q620DFUDlg.h"

std::uint32_t CQ620DFUDlg::EventCallback(void* context, std::uint64_t handle, DJ_EVENTTYPE event, std::uint64_t param)
{
    if (context)
        static_cast<CQ620DFUDlg*>(context)->callbackImpl(handle, event, param);
    return 1;
}

// On the library's threads: only hands the event on to the main thread.
void CQ620DFUDlg::callbackImpl(std::uint64_t handle, DJ_EVENTTYPE event, std::uint64_t param)
{
    switch (event) {
        case DJ_EVENT_DEVICE_ARRIVAL:
            post([handle](CQ620DFUDlg& dlg) { dlg.OnDIDidMessage(handle, ReceiverUpdate::MessageArrival); });
            break;
        case DJ_EVENT_DEVICE_REMOVAL:
            post([handle](CQ620DFUDlg& dlg) { dlg.OnDIDidMessage(handle, ReceiverUpdate::MessageRemoval); });
            break;
        case DJ_EVENT_ENUMERATION_COMPLETE:
            // The window only: never held behind requests to the devices.
            post([](CQ620DFUDlg& dlg) { dlg.enableCloseButton(true); }, false);
            // The devices it found came before it: once they have been taken in
            // (in their order), the run knows what is there.
            post([](CQ620DFUDlg& dlg) {
                dlg.enumerationAnswered = true;
                dlg.refreshUndecidedText();
            });
            break;
        case DJ_EVENT_WIRELESS_STATUS:
            if (param == ReceiverLockClosed)
                post([handle](CQ620DFUDlg& dlg) { dlg.OnDIDidMessage(handle, ReceiverUpdate::MessageLockClosed); });
            break;
        case DJ_EVENT_DFU_PROGRESS:
            // Only while our update runs, which the main thread knows. The
            // parameter is the library's share of the image done, in hundredths.
            post([param](CQ620DFUDlg& dlg) {
                if (dlg.receiverUpdate.Progress(param))
                    dlg.SwitchToState(DFU_STATE_RECEIVER_PROGRESS);
            });
            break;
        case DJ_EVENT_DFU_STATUS_CHANGED:
            post([param](CQ620DFUDlg& dlg) { dlg.OnReceiverDfuStatus(param); });
            break;
        default:
            break;
    }
}

void CQ620DFUDlg::OnReceiverDfuStatus(std::uint64_t status)
{
    if (status == DJ_DFU_INITIATED) {
        if (receiverUpdate.UpdateRunning())
            SwitchToState(DFU_STATE_RECEIVER_UPDATE_RUNNING);
        return;
    }
    if (status != DJ_DFU_SUCCEEDED && status != DJ_DFU_FAILED)
        return;
    // The end, whatever state it finds; the error state stays (its countdown
    // may have waited for this end).
    const bool backInBootloader = receiverUpdate.UpdateEnded(status == DJ_DFU_SUCCEEDED);
    if (state == DFU_STATE_ERROR) {
        receiverUpdateEndedInError(status == DJ_DFU_SUCCEEDED && !backInBootloader, backInBootloader);
        return;
    }
    if (status == DJ_DFU_SUCCEEDED)
        SwitchToState(DFU_STATE_RECEIVER_UPDATED);
    // The update failed, or the receiver's bootloader, back before this end,
    // refused the image. After the mouse was unpaired for it, or with the
    // receiver left in its bootloader (whichever run unpaired the mouse), the
    // run ends in its error state saying what became of the receiver, never
    // with a silent offer of Start (the pairing lock opens first when it can).
    const bool failed = backInBootloader || status != DJ_DFU_SUCCEEDED;
    if (!failed)
        return;
    if (backInBootloader)
        receiverUpdate.MarkInBootloader();
    if (receiverUpdate.MouseWasUnpaired() || receiverUpdate.LeftInBootloader()) {
        receiverUpdateFailed();
        return;
    }
    // The receiver still runs the firmware it ran: Start again can differ.
    SwitchToState(DFU_STATE_DECIDE);
}

void CQ620DFUDlg::OnDIDidMessage(std::uint64_t handle, int message)
{
    // While the mouse's or the receiver's update runs, receiver news only
    // updates what is known of the receiver: the restore after the mouse's
    // update is not skipped, and the receiver's flash is not derailed. In
    // the error state, an end, it asks for nothing either.
    const bool factsOnly = mouseUpdateRunning || receiverUpdate.UpdateRunning() || state == DFU_STATE_ERROR;
    switch (message) {
        case ReceiverUpdate::MessageArrival: {
            // The receiver written during the error state comes back like
            // one written before it (16), in either order with its bootloader's removal.
            const auto arrival = receiverUpdate.Arrived(
                handle, state == DFU_STATE_RECEIVER_UPDATE_RUNNING,
                state == DFU_STATE_RECEIVER_UPDATED || (state == DFU_STATE_ERROR && receiverWrittenInError_));
            // Written in the error state, the receiver is back in its
            // bootloader (for good, unless it runs its firmware next).
            if (state == DFU_STATE_ERROR && receiverWrittenInError_ &&
                (arrival.bootloaderAgain || arrival.bootloaderTaken))
                receiverBootloaderBackInError();
            if (arrival.bootloaderAgain)
                SwitchToStateAsync(DFU_STATE_RECEIVER_IN_BOOTLOADER);
            if (arrival.bootloaderTaken) {
                KillTimer(timerReceiverGone);
                if (factsOnly) {
                    // What state 10 makes of it: known, and it needs its firmware.
                    receiverVersionKnown = true;
                    receiverUpToDate = false;
                } else
                    SwitchToStateAsync(DFU_STATE_RECEIVER_IN_BOOTLOADER);
            }
            // Back in either mode: the wait for its return after its update is over.
            if (arrival.receiverTaken || arrival.bootloaderAgain || arrival.bootloaderTaken)
                KillTimer(timerReceiverReturn);
            if (arrival.receiverTaken && state == DFU_STATE_ERROR)
                receiverBackInError();
            if (arrival.receiverTaken) {
                SetTimer(timerReceiverWait, settings.receiverWaitMs);
                if (state == DFU_STATE_RECEIVER_UPDATED)
                    showText("IDS_RECEIVER_BACK");  // checked once its paired devices had time to report
            }
            if (arrival.childSeen)
                KillTimer(timerReceiverWait);
            if (arrival.otherDevice && !factsOnly)
                SwitchToStateAsync(DFU_STATE_DECIDE);
            if (arrival.bothKnown) {
                KillTimer(timerReceiverWait);
                if (!factsOnly) {
                    receiverCheckPending = true;
                    SwitchToStateAsync(DFU_STATE_CHECK_RECEIVER);
                }
            }
            break;
        }
        case ReceiverUpdate::MessageRemoval: {
            const bool receiverLeft = receiverUpdate.IsReceiver(handle);
            if (!receiverUpdate.Removed(handle))
                break;
            if (factsOnly) {
                receiverVersionKnown = false;
                break;
            }
            // Gone again on its way from its restart to its lock: the mouse
            // this run unpaired needs it back, never a decision without it.
            if (receiverLeft && WrittenReceiverLeftAgain()) {
                awaitWrittenReceiverAgain();
                break;
            }
            switch (state) {
                case DFU_STATE_DECIDE:
                    receiverVersionKnown = false;
                    SetTimer(timerReceiverGone, settings.receiverGoneMs);
                    break;
                case DFU_STATE_RECEIVER_UPDATE_RUNNING:
                    SetTimer(timerReceiverGone, settings.receiverGoneMs);
                    break;
                case DFU_STATE_RECEIVER_UPDATED:
                    break;
                default:
                    receiverVersionKnown = false;
                    SwitchToStateAsync(DFU_STATE_DECIDE);
                    break;
            }
            break;
        }
        case ReceiverUpdate::MessageEnumerationComplete:
            enableCloseButton(true);
            break;
        case ReceiverUpdate::MessageLockClosed: {
            // Only while the controller waits for the pairing.
            if (!receiverUpdate.IsReceiver(handle) || (state != DFU_STATE_PAIR && state != DFU_STATE_POWER_CYCLE_MOUSE))
                break;
            const bool paired = receiverUpdate.PairedMouseHandle() != 0;
            // The mouse that just paired is being recognised (9, 0, 8): that leads
            // to the end by itself, in the run's order.
            if (paired && receiverCheckPending)
                break;
            if (!paired && closeRemembered_ && AwaitingPairing()) {
                // A close waits for the pairing, whose time ran out: the
                // updater closes now and says how to pair later.
                pairingRanOut_ = true;
                showTextLine(shownText_);
                break;
            }
            SwitchToStateAsync(paired ? DFU_STATE_FINISHED : DFU_STATE_PAIR);
            break;
        }
        default:
            break;
    }
    // In the error state the news changes what it says of the receiver and
    // of the pairing (never what it asks for).
    if (state == DFU_STATE_ERROR)
        showErrorText();
}

bool CQ620DFUDlg::checkIfSecureDongle() { return receiverUpdate.checkIfSecureDongle(); }

void CQ620DFUDlg::CheckReceiverVersion()
{
    const auto version = receiverUpdate.ReadVersion();
    if (!version.read)
        return;
    if (!receiverUpdate.PairedMouseHandle())
        repairMouse = true;
    if (!version.kindKnown)
        return;
    receiverUpToDate = skipDongle || receiverUpdated || (!force && version.current);
    receiverVersionKnown = true;
    // Up to date only by -skipdongle: the end says what it runs.
    receiverLeftVersion_ = skipDongle && !receiverUpdated && !version.current ? receiverUpdate.FirmwareText() : "";
    // Back from its flash: it must report the firmware the update was for.
    if (receiverUpdated && receiverUpdate.FirstCheckAfterUpdate() && !version.current) {
        const std::string reported = receiverUpdate.FirmwareText();
        DLG_TRACE(0, "CQ620DFUDlg::CheckReceiverVersion after its update the receiver reports %s (before: %s)",
                  reported.c_str(), receiverUpdate.FirmwareBefore().c_str());
        ShowErrorAndExit(LoadText("IDS_RECEIVER_WRONG_FIRMWARE") + " " + reported + "\n" +
                         LoadText("IDS_CHECK_THE_FILES"));
    }
}

bool CQ620DFUDlg::ChooseReceiverFiles() { return receiverUpdate.ChooseReceiverFiles(settings.commandLine.forcedir); }

void CQ620DFUDlg::unPairMouse()
{
    const std::uint64_t mouse = receiverUpdate.PairedMouseHandle();
    if (!mouse)
        return;
    request(nullptr, [library = &receiverUpdate.library(), mouse]() -> Continuation {
        library->unPairDevice(mouse);
        return nullptr;
    });
    receiverUpdate.MouseUnpaired();
}

bool CQ620DFUDlg::WrittenReceiverLeftAgain() const
{
    // While its first wait runs (state 16, from the update's end), a
    // departure is its restart.
    return writtenReceiverAwaited_ && receiverUpdate.MouseWasUnpaired() && !timerReceiverReturn;
}

void CQ620DFUDlg::awaitWrittenReceiverAgain()
{
    DLG_TRACE(1,
              "CQ620DFUDlg::awaitWrittenReceiverAgain the written receiver left again in state %d before its "
              "pairing lock opened: waited for again",
              int(state));
    // Its check (state 9) waits for it to come back, which starts it again.
    KillTimer(timerReceiverWait);
    receiverVersionKnown = false;
    writtenReceiverGoneAgain_ = true;
    // The changes asked for on its way (to 0, to 8) come first and find no
    // receiver; then the wait.
    if (state == DFU_STATE_RECEIVER_UPDATED)
        SwitchToState(DFU_STATE_RECEIVER_UPDATED);
    else
        SwitchToStateAsync(DFU_STATE_RECEIVER_UPDATED);
}

void CQ620DFUDlg::openPairingLock()
{
    // The written receiver's road has reached its lock.
    writtenReceiverAwaited_ = false;
    pairingLockOpenedAt_ = std::chrono::steady_clock::now();
    request(nullptr,
            [library = &receiverUpdate.library(), handle = receiverUpdate.ReceiverHandle(),
             seconds = settings.pairingSeconds]() -> Continuation {
                library->openReceiver(handle, seconds);
                return nullptr;
            });
}

void CQ620DFUDlg::receiverUpdateFailed()
{
    if (errorShown)
        return;
    // A new start refused while our update still runs (the injected failure
    // starts it again): how that update ends is not known yet, and is said
    // when it comes.
    errorReceiverEnd_ = receiverUpdate.UpdateRunning() ? ReceiverEnd::StillRunning : ReceiverEnd::NotUpdated;
    ShowErrorAndExit();
}

std::string CQ620DFUDlg::receiverNotUpdatedText() const
{
    // What happened to the receiver, by the rule that also decides whether
    // its lock opens: it runs its bootloader (its bootloader took a part of
    // the image, or is known to be there), or it never got so far.
    if (!receiverUpdate.LeftInBootloader())
        return LoadText("IDS_RECEIVER_NOT_CHANGED");
    return receiverInBootloaderText();
}

std::string CQ620DFUDlg::receiverInBootloaderText() const
{
    // Its bootloader took the whole image and refused it: the same files
    // would be refused again, so the error names them.
    if (!receiverUpdate.ImageRefused())
        return LoadText("IDS_RECEIVER_LEFT_IN_BOOTLOADER");
    std::string files = receiverUpdate.FirmwarePath();
    if (const std::string signature = receiverUpdate.SignaturePath(); !signature.empty())
        files += " " + LoadText("IDS_AND_ITS_SIGNATURE") + " " + signature;
    return LoadText("IDS_RECEIVER_IMAGE_REFUSED", "%%FILES%%", files);
}

void CQ620DFUDlg::receiverUpdateEndedInError(bool written, bool backInBootloader)
{
    // Only an error that came while the receiver was flashed left its end
    // unsaid: it is said now, and the countdown starts again so that it can
    // be read (and the receiver come back).
    if (!errorWhileReceiverFlashed_)
        return;
    errorWhileReceiverFlashed_ = false;
    if (backInBootloader)
        receiverUpdate.MarkInBootloader();
    receiverWrittenInError_ = written;
    receiverWrittenAt_ = std::chrono::steady_clock::now();
    errorReceiverEnd_ = written ? ReceiverEnd::Written : ReceiverEnd::NotUpdated;
    exitCountdown = settings.exitTicks;
    // Written, the receiver restarts: its lock opens once it is back, which
    // may have been before the library's end.
    if (!written || receiverBackInError_)
        pairAfterError();
    showErrorText();
}

void CQ620DFUDlg::receiverBackInError()
{
    receiverBackInError_ = true;
    pairAfterError();
    showErrorText();
}

void CQ620DFUDlg::receiverBootloaderBackInError()
{
    // The wait for its return is over; the error says where it is, and its
    // firmware coming next still opens the lock.
    if (std::exchange(receiverBootloaderBackInError_, true))
        return;
    DLG_TRACE(1, "CQ620DFUDlg::receiverBootloaderBackInError the written receiver came back in its bootloader");
    // What the error now says (where the receiver is) can be read: the
    // countdown starts again (once).
    exitCountdown = settings.exitTicks;
}

void CQ620DFUDlg::writtenReceiverNotBack()
{
    DLG_TRACE(1, "CQ620DFUDlg::writtenReceiverNotBack the written receiver is not back: the mouse stays unpaired");
    receiverNotBackInError_ = true;
    // What the error now says (how the mouse pairs later) can be read.
    exitCountdown = settings.exitTicks;
    showErrorText();
}

void CQ620DFUDlg::updatedReceiverNotBack()
{
    DLG_TRACE(1, "CQ620DFUDlg::updatedReceiverNotBack the updated receiver is not back: the run ends");
    // The error state as its own wait for the written receiver ends: a
    // receiver back with its firmware later in the countdown still opens
    // its lock for the mouse.
    errorReceiverEnd_ = ReceiverEnd::Written;
    receiverWrittenInError_ = true;
    receiverNotBackInError_ = true;
    ShowErrorAndExit();
}

void CQ620DFUDlg::mouseSeenInError(const std::shared_ptr<devio::IDevice>& mouse)
{
    const int pid = mouse->pid();
    // Nothing of the update is asked of the mouse any more (only what it
    // holds of the settings copy is read); where it is decides what the
    // error says of it and whether the pairing lock opens for it.
    if (pid == devio::pids::MouseBootloader) {
        mouseLastSeenInBootloader_ = true;
    } else if (pid == devio::pids::MouseApplication) {
        mouseLastSeenInBootloader_ = false;
        // Back after this run began writing its flash: what it holds of the
        // settings copy is recorded, nothing written.
        settingsReadInError(mouse);
        pairAfterError();
    } else {
        return;
    }
    showErrorText();
}

bool CQ620DFUDlg::MouseAndReceiverCanPair() const
{
    return receiverUpdate.CanPairTheMouse() && !mouseLastSeenInBootloader_;
}

bool CQ620DFUDlg::pairAfterError()
{
    // The mouse this run unpaired and the receiver can pair now (the
    // receiver runs its firmware, the mouse its own): the lock opens once,
    // and the error's text says how the mouse pairs.
    if (errorPairs_ || !MouseAndReceiverCanPair())
        return false;
    openPairingLock();
    pairingLockOpen = true;
    errorPairs_ = true;
    // The countdown starts again, so that how the mouse pairs can be read
    // and done (once: the lock opens once).
    exitCountdown = settings.exitTicks;
    return true;
}
