// The update controller: construction, the states with their entry actions,
// deferred state changes, timers, closing and start-up.
#include "Q620DFUDlg.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "AppText.h"
#include "CDevio.h"
#include "CommandLine.h"
#include "ControllerTrace.h"
#include "platform/AppKit/AppKit.h"
#include "ProductIds.h"
#include "platform/dispatch/dispatch.h"
#include "xlog.h"

// A deferred state change: the controller (through its liveness token), the
// state and the run-loop source that carries it.
struct CQ620DFUDlg::AsyncRecord {
    std::weak_ptr<Alive> alive;
    DFU_STATE state;
    CFRunLoopSourceRef source = nullptr;
};

CQ620DFUDlg::CQ620DFUDlg(std::weak_ptr<UpdateView> owner_)
    : CQ620DFUDlg(std::move(owner_), Settings(), std::make_unique<cReceiverDFU>())
{}

CQ620DFUDlg::CQ620DFUDlg(std::weak_ptr<UpdateView> owner_, Settings settings_, std::unique_ptr<cReceiverDFU> receiver)
    : owner(std::move(owner_)),
      settings(std::move(settings_)),
      mouseTransfer(settings.acceptTestFirmware),
      receiverUpdate(std::move(receiver), settings.acceptTestFirmware),
      alive_(std::make_shared<Alive>())
{
    alive_->dlg = this;
    if (!settings.random)
        settings.random = [] { return std::rand(); };
    exitCountdown = settings.exitTicks;
    settings.commandLine = g_cmdLineParams;
    force = settings.commandLine.force;
    skipMouse = settings.commandLine.skipmouse;
    skipDongle = settings.commandLine.skipdongle;
    repairMouse = settings.commandLine.forcerepairing;
    devio::cdevio.config_set(devio::ConfigUsbDevices, true);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

CQ620DFUDlg::~CQ620DFUDlg()
{
    // The requests end first: those to the mouse fail at once, the receiver
    // library's calls still run (the pairing lock opened at the end).
    requests_->stop();
    // No receiver library callback outlives the controller.
    receiverUpdate.Deinitialize();
    // The run-loop signal comes on other threads.
    Subscriber<devio::IDeviceManager::RunLoopEvent>::unsubscribe(devio::cdevio);
    std::set<void*> pending;
    {
        std::lock_guard<std::mutex> lock(alive_->mutex);
        alive_->dlg = nullptr;
        pending.swap(alive_->pending);
    }
    for (void* p : pending) {
        auto* record = static_cast<AsyncRecord*>(p);
        CFRunLoopSourceInvalidate(record->source);
        CFRelease(record->source);
        delete record;
    }
    for (CFRunLoopTimerRef* timer : {&timerRetry, &timerPacket, &timerExit, &timerReceiverWait, &timerReceiverGone,
                                     &timerMouseGone, &timerReceiverReturn})
        KillTimer(*timer);
    releaseDfuFeature();
    dfuControl.reset();
    device.reset();
}

// --- window helpers ------------------------------------------------------------

void CQ620DFUDlg::showTextLine(const std::string& text)
{
    shownText_ = text;
    if (auto view = ui())
        // While a remembered close waits, the window says when it comes.
        view->setInstruction(closeRemembered_ && (pairingRanOut_ || !CloseDue()) ? text + "\n" + closeNote() : text);
}

std::string CQ620DFUDlg::currentText() const { return ui() ? shownText_ : std::string(); }

void CQ620DFUDlg::showText(const char* key) { showTextLine(LoadText(key)); }

void CQ620DFUDlg::showNoDevice()
{
    if (!firstLookDone)
        firstLookDone = enumerationAnswered && !receiverCheckPending && !timerReceiverWait && requestsInFlight_ == 0;
    showText(firstLookDone ? "IDS_NO_DEVICE_FOUND" : "IDS_LOOKING_FOR_DEVICES");
}

void CQ620DFUDlg::refreshUndecidedText()
{
    // Only the looking text gives way: an explanation shown meanwhile stays.
    if (state == DFU_STATE_DECIDE && !(receiverVersionKnown && mouseVersionKnown) &&
        currentText() == LoadText("IDS_LOOKING_FOR_DEVICES"))
        showNoDevice();
}

void CQ620DFUDlg::showProgress(bool show)
{
    if (auto view = ui())
        view->showProgress(show);
}

double CQ620DFUDlg::progressValue() const
{
    auto view = ui();
    return view ? view->progress() : 0;
}

void CQ620DFUDlg::enableCloseButton(bool enable)
{
    if (auto view = ui())
        view->enableCloseBox(enable);
}

// --- states ----------------------------------------------------------------------

// Every state in one row: what it shows as it is entered, then what it does
// (its entry). A column left at Keep is the entry's to decide, or stays: an
// entry changes the window only where that depends on what it finds.
const CQ620DFUDlg::StateRow* CQ620DFUDlg::Row(DFU_STATE state)
{
    using D = CQ620DFUDlg;
    using S = Shown;
    using V = BarValue;
    using C = CloseBox;
    // clang-format off
    static constexpr StateRow kStates[] = {
        // state                                entry                              text                      bar      bar      start    Close    close box
        //                                                                                                            value             button
        {DFU_STATE_DECIDE,                      &D::stateDecide,                   nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_DEVICE_LOST,                 &D::stateDeviceLost,               "IDS_NO_DEVICE_FOUND",    S::Hide, V::Keep, S::Hide, S::Keep, C::GiveBack},
        {DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER, &D::stateBackupAndEnterBootloader, nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_ASK_TO_START,                &D::stateAskToStart,               nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::GiveBack},
        {DFU_STATE_SEND_MAIN_IMAGE,             &D::stateSendMainImage,            nullptr,                  S::Show, V::Zero, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_SEND_RADIO_IMAGE,            &D::stateSendRadioImage,           nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_WAIT_FOR_RESTART,            nullptr,                           nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_RESTORE,                     &D::stateRestore,                  nullptr,                  S::Show, V::Full, S::Hide, S::Keep, C::Keep},
        {DFU_STATE_PAIR,                        &D::statePair,                     nullptr,                  S::Hide, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_CHECK_RECEIVER,              &D::stateCheckReceiver,            nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_RECEIVER_IN_BOOTLOADER,      &D::stateReceiverInBootloader,     nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_RECEIVER_PROGRESS,           &D::stateReceiverProgress,         nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_START_RECEIVER_UPDATE,       &D::stateStartReceiverUpdate,      "IDS_RECEIVER_DFU_START", S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_RECEIVER_UPDATE_RUNNING,     &D::stateReceiverUpdateRunning,    nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_ERROR,                       &D::stateError,                    nullptr,                  S::Hide, V::Keep, S::Keep, S::Keep, C::GiveBack},
        {DFU_STATE_FINISHED,                    &D::stateFinished,                 nullptr,                  S::Keep, V::Keep, S::Keep, S::Show, C::Open},
        {DFU_STATE_RECEIVER_UPDATED,            &D::stateReceiverUpdated,          nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_NEXT_STEP,                   &D::stateNextStep,                 nullptr,                  S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
        {DFU_STATE_POWER_CYCLE_MOUSE,           nullptr,                           "IDS_TURN_DEVICE_OFF_ON", S::Keep, V::Keep, S::Keep, S::Keep, C::Keep},
    };
    // clang-format on
    static_assert(
        [] {
            for (std::size_t i = 0; i < std::size(kStates); ++i)
                if (kStates[i].state != static_cast<DFU_STATE>(i))
                    return false;
            return true;
        }(),
        "a state's row is at the state's value");
    if (state < 0 || static_cast<std::size_t>(state) >= std::size(kStates))
        return nullptr;
    return &kStates[state];
}

void CQ620DFUDlg::SwitchToState(const DFU_STATE& next)
{
    if (state == DFU_STATE_ERROR && next != DFU_STATE_ERROR) {
        // The error state is an end: only the countdown leaves it.
        DLG_TRACE(2, "CQ620DFUDlg::SwitchToState(%d) ignored in the error state", int(next));
        return;
    }
    if (next == DFU_STATE_ASK_TO_START && startPressedSinceDecision) {
        // The offer of a decision made before Start was pressed: the run has
        // gone on since (a second press would ask for a second update).
        DLG_TRACE(2, "CQ620DFUDlg::SwitchToState(%d) ignored: Start was pressed since the decision", int(next));
        return;
    }
    DLG_TRACE(2, "CQ620DFUDlg::SwitchToState(%d) from %d", int(next), int(state));
    state = next;
    stateHistory.push_back(next);
    if (settings.entering)
        settings.entering(*this, next);
    const StateRow* row = Row(next);
    if (!row)
        return;
    applyView(*row);
    if (row->entry)
        (this->*row->entry)();
}

void CQ620DFUDlg::applyView(const StateRow& row)
{
    auto view = ui();
    if (row.closeBox == CloseBox::Open)
        enableCloseButton(true);
    else if (row.closeBox == CloseBox::GiveBack)
        unlockCloseAfterStart();
    if (row.bar != Shown::Keep)
        showProgress(row.bar == Shown::Show);
    if (row.start != Shown::Keep && view)
        view->showStart(row.start == Shown::Show);
    if (row.closeButton != Shown::Keep && view)
        view->showCloseButton(row.closeButton == Shown::Show);
    if (row.text)
        showText(row.text);
    if (row.value != BarValue::Keep && view)
        view->setProgress(row.value == BarValue::Full ? mouseTransfer.TotalBytes() : 0);
}

// --- the states' entries ------------------------------------------------------------

void CQ620DFUDlg::stateDecide()
{
    startPressedSinceDecision = false;
    // The run decides again: a mouse update under way was given up (its
    // bootloader never came, or left), and a new one starts with Start.
    mouseUpdateRunning = false;
    if (mouseDfuActive) {
        releaseDfuFeature();
        ResetDfuProgress();
        mouseInBootloader = true;
        mouseDfuActive = false;
    }
    if (receiverVersionKnown && mouseVersionKnown) {
        firstLookDone = true;  // the devices were found and judged
        SwitchToStateAsync(mouseUpToDate && receiverUpToDate ? DFU_STATE_PAIR : DFU_STATE_ASK_TO_START);
        return;
    }
    showProgress(false);
    if (auto view = ui())
        view->showStart(false);
    showNoDevice();
    unlockCloseAfterStart();
}

void CQ620DFUDlg::stateDeviceLost()
{
    // Lost during its update: the devices were found long ago (the row says
    // that none is found now).
    firstLookDone = true;
}

void CQ620DFUDlg::stateBackupAndEnterBootloader()
{
    if (settingsBackup.BackupAtHand(device.get())) {
        EnterDfuMode();
        return;
    }
    ClearNonVolatileSettings();
    backUpThenEnterBootloader();
}

void CQ620DFUDlg::stateAskToStart()
{
    // Offered once: a Start shown already stays as it is.
    auto view = ui();
    if (!view || !view->startHidden())
        return;
    showText("IDS_DFU_PUSH_START");
    view->showStart(true);
    showProgress(false);
}

void CQ620DFUDlg::stateSendMainImage()
{
    ResetDfuProgress();
    if (settings.commandLine.failmouse > 0)
        mouseTransfer.SetFailPoint(static_cast<unsigned>(settings.random()) % 100);
    StartNewUpdate(DFU_FILE_MAIN);
}

void CQ620DFUDlg::stateSendRadioImage() { StartNewUpdate(DFU_FILE_RADIO); }

void CQ620DFUDlg::stateRestore()
{
    mouseUpdateRunning = false;
    restoreSettings(settingsBackup.CopyToRestore(device.get()), true,
                    [this](const SettingsBackup::RestoreOutcome& outcome) { restoreDone(outcome); });
}

void CQ620DFUDlg::statePair()
{
    if (receiverUpdate.PairedMouseHandle()) {
        SwitchToStateAsync(DFU_STATE_FINISHED);
    } else if (receiverUpdate.ReceiverHandle()) {
        openPairingLock();
        repairMouse = false;
        pairingLockOpen = true;
        showText("IDS_PAIR_TAMBER");
        unlockCloseAfterStart();  // the user's turn: the window may close
    }
}

void CQ620DFUDlg::stateCheckReceiver()
{
    receiverCheckPending = false;
    CheckReceiverVersion();
    SwitchToStateAsync(DFU_STATE_DECIDE);
}

void CQ620DFUDlg::stateReceiverInBootloader()
{
    // Back in its bootloader after an update this run made for it (whatever
    // run unpaired the mouse): the run ends saying so, never with a silent
    // offer of Start that would send the same files again. Once the run has
    // finished (the receiver back with its new firmware, the mouse paired),
    // that update is over: the receiver in its bootloader is news after the
    // end, and needs its firmware as any receiver found so.
    if (receiverUpdate.UpdatedThisRun() && !finishedSinceStart_) {
        receiverUpdate.MarkInBootloader();
        receiverUpdateFailed();
        return;
    }
    // A receiver that runs its bootloader needs its firmware, also after
    // an update that was reported done.
    receiverVersionKnown = true;
    receiverUpToDate = false;
    SwitchToStateAsync(DFU_STATE_DECIDE);
}

void CQ620DFUDlg::stateReceiverProgress()
{
    // The bar follows the library's share of the image: it never goes
    // back and is full only once the whole image is written. The injected
    // failure comes with the step that would carry the bar to its point.
    const double shown = progressValue();
    const double reached = std::max<double>(shown, receiverUpdate.Percent());
    if (settings.commandLine.faildongle > 0 && receiverUpdate.FailureDue(shown, reached)) {
        --settings.commandLine.faildongle;
        SwitchToStateAsync(DFU_STATE_START_RECEIVER_UPDATE);
        return;
    }
    showProgress(true);
    if (auto view = ui())
        view->setProgress(reached);
    showText("IDS_RECEIVER_DFU_PROGRESS");
}

void CQ620DFUDlg::stateStartReceiverUpdate()
{
    if (!receiverUpdate.CountAttempt()) {
        ShowErrorAndExit();
        return;
    }
    if (auto view = ui()) {
        view->setProgressRange(0, 100);
        view->setProgress(0);
        view->showProgress(true);
    }
    receiverUpdate.BeginAttempt();
    if (settings.commandLine.faildongle > 0)
        receiverUpdate.SetFailPercent(static_cast<int>(static_cast<unsigned>(settings.random()) % 100));
    // The files were checked before the mouse was unpaired (state 17): they
    // are read again only when they changed since.
    if (!receiverUpdate.ReceiverFirmwareUsable()) {
        ShowErrorAndExit(firmwareErrorText(receiverUpdate.problems().reason()));
        return;
    }
    if (!receiverUpdate.StartUpdate())
        receiverUpdateFailed();
}

void CQ620DFUDlg::stateReceiverUpdateRunning() { KillTimer(timerReceiverGone); }

void CQ620DFUDlg::stateReceiverUpdated()
{
    force = false;
    receiverUpdated = true;
    receiverUpToDate = true;
    writtenReceiverAwaited_ = true;
    // The receiver restarts with its new firmware; it may be back already
    // (waiting for a mouse paired behind it). It is waited for a bounded
    // time from the library's end, as in the error state; back and gone
    // again before its pairing lock opened, from its departure.
    showText(timerReceiverWait           ? "IDS_RECEIVER_BACK"
             : writtenReceiverGoneAgain_ ? "IDS_RECEIVER_GONE_AGAIN"
                                         : "IDS_RECEIVER_RESTARTING");
    if (!receiverUpdate.RunsItsFirmware())
        SetTimer(timerReceiverReturn, settings.receiverReturnMs);
}

void CQ620DFUDlg::stateNextStep()
{
    // After the mouse's update: the receiver facts may have changed while
    // it ran; decide again without a receiver, read its version again when
    // it is not known.
    if (mouseUpToDate && !receiverUpdate.ReceiverHandle()) {
        SwitchToStateAsync(DFU_STATE_DECIDE);
        return;
    }
    if (mouseUpToDate && !receiverVersionKnown) {
        SwitchToState(DFU_STATE_CHECK_RECEIVER);
        return;
    }
    if (!receiverUpToDate) {
        // The receiver's files are chosen and checked before the mouse is
        // unpaired: files that cannot be used leave the mouse paired. An
        // outdated mouse is updated first; the refusal comes after it. A
        // folder that leaves the receiver's image to choose among several
        // is refused before any device is touched.
        if (!ChooseReceiverFiles()) {
            ShowErrorAndExit(firmwareErrorText(receiverUpdate.problems().reason()));
            return;
        }
        if (receiverUpdate.ReceiverFirmwareUsable()) {
            repairMouse = true;
            unPairMouse();
        } else if (mouseUpToDate) {
            ShowErrorAndExit(firmwareErrorText(receiverUpdate.problems().reason()));
            return;
        }
    } else if (repairMouse) {
        unPairMouse();
    }
    if (!mouseUpToDate) {
        if (auto view = ui())
            view->setProgressRange(0, mouseTransfer.TotalBytes());
        mouseDfuActive = true;
        mouseUpdateRunning = true;
        SwitchToStateAsync(mouseInBootloader ? DFU_STATE_SEND_MAIN_IMAGE : DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER);
        return;
    }
    SwitchToStateAsync(receiverUpToDate ? DFU_STATE_PAIR : DFU_STATE_START_RECEIVER_UPDATE);
}

void CQ620DFUDlg::SwitchToStateAsync(const DFU_STATE& next)
{
    auto* record = new AsyncRecord{alive_, next, nullptr};
    CFRunLoopSourceContext context{};
    context.info = record;
    context.perform = &CQ620DFUDlg::OnSwitchToState;
    record->source = CFRunLoopSourceCreate(nullptr, 0, &context);
    {
        std::lock_guard<std::mutex> lock(alive_->mutex);
        if (!alive_->dlg) {
            CFRelease(record->source);
            delete record;
            return;
        }
        alive_->pending.insert(record);
    }
    CFRunLoopRef main = CFRunLoopGetMain();
    CFRunLoopAddSource(main, record->source, kCFRunLoopCommonModes);
    CFRunLoopSourceSignal(record->source);
    CFRunLoopWakeUp(main);
}

void CQ620DFUDlg::OnSwitchToState(void* info)
{
    // A record runs only while its controller lives: the controller's
    // destructor invalidates and frees every record still pending.
    auto* record = static_cast<AsyncRecord*>(info);
    CQ620DFUDlg* dlg = nullptr;
    {
        auto alive = record->alive.lock();
        if (!alive)
            return;
        std::lock_guard<std::mutex> lock(alive->mutex);
        if (alive->pending.erase(record) == 0)
            return;
        dlg = alive->dlg;
    }
    const DFU_STATE next = record->state;
    CFRunLoopSourceInvalidate(record->source);
    CFRelease(record->source);
    delete record;
    if (dlg && !dlg->holdWhileBusy([dlg, next] { dlg->SwitchToState(next); }))
        dlg->SwitchToState(next);
}

CQ620DFUDlg* CQ620DFUDlg::Living(const std::weak_ptr<Alive>& weak)
{
    auto alive = weak.lock();
    if (!alive)
        return nullptr;
    std::lock_guard<std::mutex> lock(alive->mutex);
    return alive->dlg;
}

void CQ620DFUDlg::post(std::function<void(CQ620DFUDlg&)> work, bool hold)
{
    std::weak_ptr<Alive> weak = alive_;
    dispatch_async(dispatch_get_main_queue(), [weak, work = std::move(work), hold] {
        CQ620DFUDlg* dlg = Living(weak);
        if (dlg && !(hold && dlg->holdWhileBusy([dlg, work] { work(*dlg); })))
            work(*dlg);
    });
}

// --- requests off the main thread -------------------------------------------

void CQ620DFUDlg::request(std::shared_ptr<devio::IDevice> target, std::function<Continuation()> work)
{
    ++requestsInFlight_;
    std::weak_ptr<Alive> weak = alive_;
    requests_->submit(std::move(target), [weak, work = std::move(work)] {
        Continuation then = work();
        dispatch_async(dispatch_get_main_queue(), [weak, then = std::move(then)] {
            if (CQ620DFUDlg* dlg = Living(weak))
                dlg->requestDone(then);
        });
    });
}

void CQ620DFUDlg::requestDone(const Continuation& then)
{
    --requestsInFlight_;
    if (then)
        then();
    // The events that came meanwhile, in their order, until one of them
    // waits for the devices again.
    replaying_ = true;
    while (requestsInFlight_ == 0 && !held_.empty()) {
        auto event = std::move(held_.front());
        held_.pop_front();
        event();
    }
    replaying_ = false;
}

bool CQ620DFUDlg::holdWhileBusy(std::function<void()> event)
{
    // An event the replayed one causes belongs to it and runs at once.
    if (requestsInFlight_ == 0 && (held_.empty() || replaying_))
        return false;
    held_.push_back(std::move(event));
    return true;
}

// --- timers ------------------------------------------------------------------------

void CQ620DFUDlg::SetTimer(CFRunLoopTimerRef& timer, int milliseconds)
{
    KillTimer(timer);
    const double period = milliseconds / 1000.0;
    CFRunLoopTimerContext context{0, this, nullptr, nullptr, nullptr};
    timer = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + period, period, 0, 0,
                                 &CQ620DFUDlg::TimerCallBack, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
}

void CQ620DFUDlg::KillTimer(CFRunLoopTimerRef& timer)
{
    if (!timer)
        return;
    if (CFRunLoopTimerIsValid(timer))
        CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    timer = nullptr;
}

void CQ620DFUDlg::TimerCallBack(CFRunLoopTimerRef timer, void* info)
{
    if (info)
        static_cast<CQ620DFUDlg*>(info)->onTimerCallBack(timer);
}

void CQ620DFUDlg::onTimerCallBack(CFRunLoopTimerRef timer)
{
    if (!timer)
        return;
    // The countdown runs on; the others wait for the requests under way (the
    // timer is kept, so that one stopped meanwhile is told apart, and let go
    // with the held event also when the controller goes before it runs).
    if (timer != timerExit) {
        CFRetain(timer);
        const std::shared_ptr<__CFRunLoopTimer> kept(timer, [](CFRunLoopTimerRef t) { CFRelease(t); });
        if (holdWhileBusy([this, kept] { onTimerCallBack(kept.get()); }))
            return;
    }
    if (timer == timerRetry) {
        KillTimer(timerRetry);
        if (settingsBackup.restorePending()) {
            if (state == DFU_STATE_RESTORE && device)
                SwitchToState(DFU_STATE_RESTORE);
            return;
        }
        RetryDfu();
    } else if (timer == timerPacket) {
        KillTimer(timerPacket);
        RetryDfu();
    } else if (timer == timerExit) {
        // The countdown always ends in terminate, but never while the
        // receiver is being flashed: it waits at its last tick for the end.
        if (exitCountdown <= 1 && receiverUpdate.UpdateRunning())
            return;
        // Written, the receiver restarts: the countdown waits at its last
        // tick for it to come back and open its lock for the mouse (its
        // return starts the countdown again), for a bounded time.
        if (exitCountdown <= 1 && WaitingForWrittenReceiver()) {
            if (std::chrono::steady_clock::now() - receiverWrittenAt_ <
                std::chrono::milliseconds(settings.receiverReturnMs))
                return;
            writtenReceiverNotBack();
            return;
        }
        if (exitCountdown-- <= 1) {
            KillTimer(timerExit);
            qworksWasRunning = true;
            countdownEnded = true;
            NSApplication::sharedApplication().terminate(nullptr);
        }
    } else if (timer == timerReceiverWait) {
        if (receiverTimerFired(timerReceiverWait))
            SwitchToState(DFU_STATE_CHECK_RECEIVER);
    } else if (timer == timerReceiverGone) {
        if (receiverTimerFired(timerReceiverGone))
            SwitchToState(DFU_STATE_CHECK_RECEIVER);
    } else if (timer == timerReceiverReturn) {
        KillTimer(timerReceiverReturn);
        if (state == DFU_STATE_RECEIVER_UPDATED)
            updatedReceiverNotBack();
    } else if (timer == timerMouseGone) {
        KillTimer(timerMouseGone);
        if (!device && state == DFU_STATE_WAIT_FOR_RESTART) {
            // The flashed mouse did not come back with its new firmware: the
            // user is asked to connect it (its return restores the settings).
            SwitchToState(DFU_STATE_DEVICE_LOST);
        } else if (!device) {
            mouseVersionKnown = false;
            SwitchToState(DFU_STATE_DECIDE);
        } else {
            ModeSwitchNotTaken();
        }
    }
}

// A receiver timer fired: true when the receiver should be checked now. While
// the mouse's or the receiver's update runs the timer starts again instead.
bool CQ620DFUDlg::receiverTimerFired(CFRunLoopTimerRef& timer)
{
    const bool wait = timer == timerReceiverWait;
    KillTimer(timer);
    if (receiverUpdate.PairedMouseHandle())
        return false;
    if (mouseUpdateRunning || receiverUpdate.UpdateRunning()) {
        SetTimer(timer, wait ? settings.receiverWaitMs : settings.receiverGoneMs);
        return false;
    }
    return true;
}

// --- closing and the error end ------------------------------------------------

bool CQ620DFUDlg::AllowClose() const
{
    // The receiver's flash is never left half written.
    if (receiverUpdate.UpdateRunning())
        return false;
    // From Start until the run rests, also while the mouse is away between
    // its modes (its bootloader coming, its restart with the new firmware).
    if (startPressed_ && !RunRests())
        return false;
    if (!device)
        return true;
    // After the end, until Start is pressed again, the states that a
    // device's late news leads to without writing to a device (the receiver
    // read again, the mouse back after the pairing lock was open) hold no
    // close.
    if (finishedSinceStart_ && (state == DFU_STATE_CHECK_RECEIVER || state == DFU_STATE_RECEIVER_IN_BOOTLOADER ||
                                state == DFU_STATE_POWER_CYCLE_MOUSE))
        return true;
    if (state < 0 || state > 15)
        return false;
    return ((0xC109u >> state) & 1u) != 0;
}

bool CQ620DFUDlg::RunRests() const
{
    // The run's ends rest whatever a device reports late (the mouse paired
    // again, the receiver enumerated again, the mouse back): what that news
    // asks for is refused there or comes after the end, so only the
    // receiver's flash holds them.
    if (RunEnded())
        return !receiverUpdate.UpdateRunning();
    // The wait for the mouse this run unpaired belongs to the update.
    return NothingUnderWay() && WaitingState(state) && !AwaitingPairing();
}

bool CQ620DFUDlg::RunEnded() const { return state == DFU_STATE_ERROR || state == DFU_STATE_FINISHED; }

bool CQ620DFUDlg::NothingUnderWay() const
{
    return !requestsPending() && !receiverUpdate.UpdateRunning() && !receiverCheckPending && !switchesPending();
}

bool CQ620DFUDlg::WaitingState(DFU_STATE state)
{
    switch (state) {
        case DFU_STATE_DECIDE:
        case DFU_STATE_DEVICE_LOST:
        case DFU_STATE_ASK_TO_START:
        case DFU_STATE_PAIR:
        case DFU_STATE_ERROR:
        case DFU_STATE_FINISHED:
        case DFU_STATE_POWER_CYCLE_MOUSE:
            return true;
        default:
            return false;
    }
}

bool CQ620DFUDlg::AwaitingPairing() const
{
    if (!pairingLockOpen || !receiverUpdate.WaitingForMouse())
        return false;
    // In the error state, while the lock it opened is for a mouse that can pair.
    if (state == DFU_STATE_ERROR)
        return errorPairs_ && MouseAndReceiverCanPair();
    return state == DFU_STATE_PAIR || state == DFU_STATE_POWER_CYCLE_MOUSE;
}

bool CQ620DFUDlg::PairingToCome() const { return AwaitingPairing() || WaitingForWrittenReceiver(); }

bool CQ620DFUDlg::WaitingForWrittenReceiver() const
{
    // The receiver's firmware was written in the error state and the
    // receiver restarts: its lock opens for the mouse once it is back.
    return state == DFU_STATE_ERROR && errorReceiverEnd_ == ReceiverEnd::Written && !receiverBackInError_ &&
           !receiverBootloaderBackInError_ && !receiverNotBackInError_ && !errorPairs_ &&
           receiverUpdate.MouseWasUnpaired() && !mouseLastSeenInBootloader_;
}

bool CQ620DFUDlg::ErrorAsksTheUserToAct() const
{
    return mouseLastSeenInBootloader_ || receiverUpdate.LeftInBootloader() || receiverUpdate.MouseWasUnpaired() ||
           !settingsEndText().empty();
}

bool CQ620DFUDlg::ErrorWaitsToBeRead() const
{
    if (state != DFU_STATE_ERROR || countdownEnded)
        return false;
    auto view = ui();
    return view && !view->textOutlivesTheProgram() && ErrorAsksTheUserToAct();
}

bool CQ620DFUDlg::RequestClose()
{
    // The countdown always ends the program.
    if (countdownEnded)
        return true;
    if (closeRemembered_) {
        // A new request in the error state, or while the mouse waits to pair:
        // at once (the lock stays open for it, or opens once the receiver is
        // back); never while the receiver is flashed.
        if ((state == DFU_STATE_ERROR || PairingToCome()) && !receiverUpdate.UpdateRunning()) {
            DLG_TRACE(2, "CQ620DFUDlg::RequestClose asked again in state %d: closing", int(state));
            return true;
        }
        return CloseDue();
    }
    if (AllowClose())
        return true;
    DLG_TRACE(2, "CQ620DFUDlg::RequestClose refused in state %d: remembered", int(state));
    closeRemembered_ = true;
    showTextLine(shownText_);  // with the note
    return false;
}

bool CQ620DFUDlg::CloseDue() const
{
    if (!closeRemembered_ || receiverUpdate.UpdateRunning())
        return false;
    // The error state rests, but the mouse this run unpaired may still pair
    // there, and what it asks of the user is read before the window goes:
    // until then the countdown's end closes.
    if (state == DFU_STATE_ERROR)
        return !PairingToCome() && !ErrorWaitsToBeRead();
    if (AllowClose() && !PairingToCome())
        return true;
    // The mouse waits to pair: until the pairing lock's time has run out
    // (its closing told, or not told within the grace after its time).
    const auto lockTime =
        std::chrono::seconds(settings.pairingSeconds) + std::chrono::milliseconds(settings.pairingGraceMs);
    const bool ranOut =
        pairingRanOut_ || (AwaitingPairing() && std::chrono::steady_clock::now() - pairingLockOpenedAt_ > lockTime);
    return ranOut && !requestsPending();
}

void CQ620DFUDlg::CloseNow()
{
    if (!closeRemembered_ || pairingRanOut_ || !AwaitingPairing())
        return;
    pairingRanOut_ = true;
    showTextLine(shownText_);
}

std::string CQ620DFUDlg::closeNote() const
{
    if (pairingRanOut_)
        return LoadText("IDS_CLOSE_PAIRING_RAN_OUT");
    // In the error state the countdown ends the wait (once the receiver's
    // flash has ended).
    if (state == DFU_STATE_ERROR && !receiverUpdate.UpdateRunning())
        return LoadText(PairingToCome() ? "IDS_CLOSE_AFTER_PAIRING_IN_ERROR" : "IDS_CLOSE_AFTER_COUNTDOWN");
    return LoadText(PairingToCome() ? "IDS_CLOSE_AFTER_PAIRING" : "IDS_CLOSE_AFTER_UPDATE");
}

void CQ620DFUDlg::ShowErrorAndExit() { ShowErrorAndExit(std::string()); }

void CQ620DFUDlg::ShowErrorAndExit(const std::string& text)
{
    if (errorShown)
        return;
    errorShown = true;
    errorText_ = text;
    errorWhileReceiverFlashed_ = receiverUpdate.UpdateRunning();
    // The mouse's update, if one ran, ends here.
    mouseUpdateRunning = false;
    ExitDfuMode();
    // A run never ends with the mouse unpaired from a receiver that can pair
    // it: when both can pair, the pairing lock opens first, and the error
    // says so.
    errorPairs_ = MouseAndReceiverCanPair();
    if (errorPairs_)
        SwitchToState(DFU_STATE_PAIR);
    SwitchToState(DFU_STATE_ERROR);
    SetTimer(timerExit, settings.exitMs);
}

void CQ620DFUDlg::stateError()
{
    // A check of the receiver asked for before the error never comes: the
    // error state refuses it.
    receiverCheckPending = false;
    showErrorText();
}

std::string CQ620DFUDlg::errorHeadText() const
{
    // A failed receiver update says what became of the receiver, by the
    // rule that opens its lock; back with its firmware, that it runs it.
    if (errorReceiverEnd_ != ReceiverEnd::None && receiverBackInError_ && receiverUpdate.RunsItsFirmware())
        return LoadText("IDS_RECEIVER_RUNS_AGAIN");
    switch (errorReceiverEnd_) {
        case ReceiverEnd::StillRunning:
            return LoadText("IDS_RECEIVER_UPDATE_STILL_RUNNING");
        case ReceiverEnd::NotUpdated:
            return receiverNotUpdatedText();
        case ReceiverEnd::Written:
            // Back in its bootloader, it cannot pair the mouse.
            if (receiverBootloaderBackInError_ && receiverUpdate.InBootloader())
                return receiverInBootloaderText();
            // Not back in time, the receiver leaves the mouse unpaired: how it pairs later.
            if (receiverNotBackInError_)
                return LoadText("IDS_RECEIVER_NOT_BACK_MOUSE_UNPAIRED");
            return LoadText(WaitingForWrittenReceiver() ? "IDS_RECEIVER_WRITTEN_WAITING"
                                                        : "IDS_RECEIVER_WRITTEN_RESTARTS");
        case ReceiverEnd::None:
            break;
    }
    if (!errorText_.empty())
        return errorText_;
    // The mouse in its bootloader comes with its own instruction: the
    // general one would be a second.
    return LoadText(mouseLastSeenInBootloader_ ? "IDS_UPDATE_NOT_COMPLETED" : "IDS_WTF_REBOOT");
}

void CQ620DFUDlg::showErrorText()
{
    std::string text = errorHeadText();
    // Where the mouse is: its bootloader cannot pair, a new run finishes its
    // update; with the image that it refused or found short, only once that
    // file is replaced.
    if (mouseLastSeenInBootloader_) {
        const bool unpaired = receiverUpdate.MouseWasUnpaired();
        if (mouseImageAtFault_.empty()) {
            text += "\n" + LoadText(unpaired ? "IDS_MOUSE_LEFT_IN_BOOTLOADER" : "IDS_MOUSE_IN_BOOTLOADER");
        } else {
            text += "\n" +
                    LoadText(unpaired ? "IDS_MOUSE_LEFT_IN_BOOTLOADER_BAD_IMAGE" : "IDS_MOUSE_IN_BOOTLOADER_BAD_IMAGE",
                             "%%FILE%%", mouseImageAtFault_);
        }
    }
    // How the mouse pairs, while the lock opened for it and both can.
    if (errorPairs_ && MouseAndReceiverCanPair())
        text += "\n" + LoadText("IDS_PAIR_TAMBER");
    // The settings' fate, as at the finished end.
    settingsBackup.RunEnds();
    text += settingsEndText();
    if (text != currentText())
        showTextLine(text);
    settingsBackup.EndSaid();
}

void CQ620DFUDlg::stateFinished()
{
    // The run has ended: what Start held back (closing until the run rests)
    // is over; a device's news after the end holds no close.
    startPressed_ = false;
    finishedSinceStart_ = true;
    // The settings' fate: what did not go back, and what waits for a later run.
    settingsBackup.RunEnds();
    showTextLine(upToDateText() + settingsEndText());
    settingsBackup.EndSaid();
}

std::string CQ620DFUDlg::upToDateText() const
{
    // "Up to date" only of what the devices said; a device left as it was
    // by its option is named with the firmware it runs.
    const bool mouseLeft = !mouseLeftVersion_.empty(), receiverLeft = !receiverLeftVersion_.empty();
    if (!mouseLeft && !receiverLeft)
        return LoadText("IDS_UP_TO_DATE");
    if (!mouseLeft)
        return LoadText("IDS_MOUSE_UP_TO_DATE") + "\n" +
               LoadText("IDS_RECEIVER_LEFT_AS_IT_WAS", "%%VERSION%%", receiverLeftVersion_);
    const std::string mouseText = LoadText("IDS_MOUSE_LEFT_AS_IT_WAS", "%%VERSION%%", mouseLeftVersion_);
    if (!receiverLeft)
        return LoadText("IDS_RECEIVER_UP_TO_DATE") + "\n" + mouseText;
    return mouseText + "\n" + LoadText("IDS_RECEIVER_LEFT_AS_IT_WAS", "%%VERSION%%", receiverLeftVersion_);
}

std::string CQ620DFUDlg::LastWords() const { return state == DFU_STATE_ERROR ? shownText_ : std::string(); }

int CQ620DFUDlg::ExitStatus() const
{
    if (state == DFU_STATE_FINISHED)
        return 0;
    // Closed during the error countdown, the run ended in its error too.
    return countdownEnded || errorShown ? 1 : 2;
}

bool CQ620DFUDlg::RunAtRest() const { return NothingUnderWay() && !mouseUpdateRunning && WaitingState(state); }

bool CQ620DFUDlg::switchesPending() const
{
    std::lock_guard<std::mutex> lock(alive_->mutex);
    return !alive_->pending.empty();
}

void CQ620DFUDlg::unlockCloseAfterStart()
{
    if (!closeLockedByStart)
        return;
    closeLockedByStart = false;
    enableCloseButton(true);
}

void CQ620DFUDlg::OnBnClickedStart()
{
    // Held while requests are out; replayed only while Start is still on
    // offer (a second click held with the first asks for no second update).
    if (holdWhileBusy([this] {
            if (auto view = ui(); view && !view->startHidden())
                OnBnClickedStart();
        }))
        return;
    startPressed_ = true;
    finishedSinceStart_ = false;
    firstLookDone = true;
    enableCloseButton(false);
    closeLockedByStart = true;
    startPressedSinceDecision = true;
    if (auto view = ui())
        view->showStart(false);
    showText("IDS_DFU_PLS_WAIT");
    showProgress(true);
    SwitchToState(DFU_STATE_NEXT_STEP);
}

void CQ620DFUDlg::OnBnClickedClose() { NSApplication::sharedApplication().terminate(nullptr); }

// --- devio's run-loop queue -----------------------------------------------------

void CQ620DFUDlg::onRunLoopEvent()
{
    // Any thread: one queued event is run on the main queue per signal.
    dispatch_async(dispatch_get_main_queue(), [] { devio::cdevio.call_event_from_runloop(); });
}

void CQ620DFUDlg::onUnreportedError(const char* where, devio::ErrorCode code, const char*, unsigned long)
{
    // A device that this user may not open: say how to allow it.
    if (!where || std::string(where).find("MacOSDevice::open") == std::string::npos)
        return;
    DLG_TRACE(1, "CQ620DFUDlg::onUnreportedError %s (%u)", where, unsigned(code));
    if (state != DFU_STATE_ERROR)
        showText("IDS_NO_DEVICE_ACCESS");
}

// --- predicates -------------------------------------------------------------------

bool CQ620DFUDlg::IsBootloaderRunning() { return device && device->pid() == devio::pids::MouseBootloader; }

void CQ620DFUDlg::RetryDfuAfterDelay() { SetTimer(timerRetry, settings.retryMs); }

void CQ620DFUDlg::ExitDfuMode()
{
    if (!dfuFeature)
        return;
    request(device, [feature = dfuFeature]() -> Continuation {
        feature->Restart(0);
        return nullptr;
    });
}

void CQ620DFUDlg::RestartSelfIfNeeded()
{
    qworksWasRunning = true;
    NSApplication::sharedApplication().terminate(nullptr);
}

// --- start-up -----------------------------------------------------------------------

void CQ620DFUDlg::MapStringsToCtrls()
{
    if (auto view = ui())
        view->setFixedTexts({LoadText("IDS_APP_TITLE"), LoadText("IDS_DFU_MESSAGE"), LoadText("IDS_DFU_WAIT"),
                             LoadText("IDS_RELEASE_NOTES_TITLE"), LoadText("IDS_CLOSE"), LoadText("IDS_START")});
}

void CQ620DFUDlg::InitReleaseNotes()
{
    std::vector<std::string> lines;
    for (const auto& key : g_releaseNotes) {
        const std::string text = LoadText(key);
        if (text != key)
            lines.push_back("* " + text);
    }
    if (auto view = ui())
        view->setReleaseNotes(std::move(lines));
}

bool CQ620DFUDlg::OnInitDialog()
{
    auto view = ui();
    if (view)
        view->beginProcessActivity("Initializing DFU");
    std::shared_ptr<devio::IDeviceManager> manager = devio::cdevio;
    Subscriber<devio::IDeviceManager::RunLoopEvent>::subscribe(manager, devio::DeliveryImmediate,
                                                               "CQ620DFUDlg::RunLoopEvent");
    // Before the buses start, so that a device that cannot be opened at
    // start-up is heard of.
    Subscriber<devio::IDeviceManager::UnreportedError>::subscribe(manager, devio::DeliveryQueued, "");
    Subscriber<devio::IDeviceManager::ArrivalRemoval>::subscribe(manager, devio::DeliveryQueued, "");
    // A library that does not start reports no enumeration.
    if (!receiverUpdate.Initialize(&CQ620DFUDlg::EventCallback, this))
        enumerationAnswered = true;
    MapStringsToCtrls();
    InitReleaseNotes();

    mouseTransfer.PrepareWriters();
    // The images come from the folder given with -forcedir= when it holds
    // them all; never from elsewhere when it does not.
    std::string forcedFolderProblem;
    const bool forced = !settings.commandLine.forcedir.empty();
    if (forced && !MouseTransfer::ForcedFolderUsable(settings.commandLine.forcedir, !skipMouse, !skipDongle,
                                                     forcedFolderProblem)) {
        ShowErrorAndExit(firmwareErrorText(forcedFolderProblem));
    } else {
        if (forced)
            mouseTransfer.extractResourcesFromDir(settings.commandLine.forcedir);
        // The bundle's images without a folder, or for a skipped mouse (never sent).
        if (!forced || skipMouse)
            mouseTransfer.ExtractAllFirmwareFiles();
        if (!mouseTransfer.ImagesLoaded())
            ShowErrorAndExit(firmwareErrorText(mouseTransfer.problems().reason()));
    }
    // A copy of which every part went back has done its work.
    SettingsBackup::DropFinishedCopy();

    if (view)
        view->showDeviceImage("q620-vorth-lumisk.png");
    if (state != DFU_STATE_ERROR)
        showText("IDS_CHECK_FW_VERSION");
    ShutdownQworks();
    RefreshDeviceAttachedState();
    enableCloseButton(false);
    return true;
}

// The backup is held in memory only: the update goes on (the restore after
// it still has the copy), but an interrupted run leaves nothing for the next.
void CQ620DFUDlg::settingsCopyNotKept()
{
    DLG_TRACE(0, "CQ620DFUDlg::settingsCopyNotKept the settings copy could not be saved in the user defaults");
    const std::string now = currentText();
    showTextLine((now.empty() ? "" : now + "\n") + LoadText("IDS_SETTINGS_NOT_KEPT"));
}

std::string CQ620DFUDlg::firmwareErrorText(const std::string& reason) const
{
    // Files are at fault (nothing to restart): the reason below.
    return LoadText("IDS_FIRMWARE_ERROR") + "\n" + reason;
}

void CQ620DFUDlg::OnClose()
{
    // Closed before the written receiver came back: the mouse stays
    // unpaired, and the error's last words say how it pairs later.
    if (WaitingForWrittenReceiver())
        writtenReceiverNotBack();
    // The mouse this run unpaired can still pair once the program has ended:
    // the receiver keeps its lock open for its time.
    if (MouseAndReceiverCanPair())
        openPairingLock();
    RestartQworksIfNeeded();
    // A settings copy that did not get back onto its mouse stays for a later
    // run, which restores it once the mouse's update is done; nothing else
    // is kept.
    SettingsBackup::KeepOnlyUnfinishedCopy();
}
