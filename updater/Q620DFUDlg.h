#pragma once
// The update controller: one state machine over DFU_STATE that leads the
// update of the mouse and its receiver.
//
// The controller keeps the states (one row each, Row), their entries, the
// timers, closing, and the way requests and events are ordered. Three parts
// own the rest, each with its fields and its work, and the controller calls
// them: MouseTransfer (the mouse's images, packets and attempts),
// ReceiverUpdate (the receiver library's devices and messages, the
// receiver's files and update) and SettingsBackup (the mouse's settings
// copied before its update and written back after it).
//
// What runs where: the controller's state, its fields, its timers and the
// window run on the main thread only; device events come through the devio
// run-loop queue, receiver library events through the main dispatch queue or
// a deferred state change. Requests that wait for a device's answer run on
// the request thread (DeviceRequests): such a job takes what it needs by
// value (the device, its features, a copy of the settings) and returns its
// results by value in a continuation, which runs on the main thread. A job
// reads or writes no field of the controller or its parts: the parts' steps
// that run there are static and take and return values.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "Feature0003FirmwareInfo.h"
#include "Feature00c2DFUControl.h"
#include "Feature00d0DFU.h"
#include "IDevice.h"
#include "IDeviceManager.h"
#include "CommandLine.h"
#include "DeviceRequests.h"
#include "ErrorCode.h"
#include "Producer.h"
#include "MouseTransfer.h"
#include "ReceiverDFU.h"
#include "ReceiverUpdate.h"
#include "SettingsBackup.h"
#include "UpdateView.h"
#include "platform/CoreFoundation/CFRunLoop.h"

enum DFU_STATE : std::int32_t {
    DFU_STATE_DECIDE = 0,
    DFU_STATE_DEVICE_LOST = 1,
    DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER = 2,
    DFU_STATE_ASK_TO_START = 3,
    DFU_STATE_SEND_MAIN_IMAGE = 4,
    DFU_STATE_SEND_RADIO_IMAGE = 5,
    DFU_STATE_WAIT_FOR_RESTART = 6,
    DFU_STATE_RESTORE = 7,
    DFU_STATE_PAIR = 8,
    DFU_STATE_CHECK_RECEIVER = 9,
    DFU_STATE_RECEIVER_IN_BOOTLOADER = 10,
    DFU_STATE_RECEIVER_PROGRESS = 11,
    DFU_STATE_START_RECEIVER_UPDATE = 12,
    DFU_STATE_RECEIVER_UPDATE_RUNNING = 13,
    DFU_STATE_ERROR = 14,
    DFU_STATE_FINISHED = 15,
    DFU_STATE_RECEIVER_UPDATED = 16,
    DFU_STATE_NEXT_STEP = 17,
    DFU_STATE_POWER_CYCLE_MOUSE = 18,
};

template <bool Const>
struct ControllerView;

class CQ620DFUDlg : public devio::Subscriber<devio::IDeviceManager::RunLoopEvent>,
                    public devio::Subscriber<devio::IDeviceManager::ArrivalRemoval>,
                    public devio::Subscriber<devio::IFeature00d0DFU::Report>,
                    public devio::Subscriber<devio::IDeviceManager::UnreportedError> {
public:
    // Periods and counts of the controller; tests shorten them.
    struct Settings {
        int retryMs = 2000;          // timerRetry
        int restoreRetryMs = 2000;   // timerRetry while the settings are tried again
        int packetMs = 10000;        // timerPacket
        int exitMs = 1000;           // timerExit
        int receiverWaitMs = 5000;   // timerReceiverWait
        int receiverGoneMs = 10000;  // timerReceiverGone
        int mouseGoneMs = 10000;     // timerMouseGone
        int exitTicks = 10;          // ticks of the error countdown
        int pairingSeconds = 30;     // how long the pairing lock opens
        // How long after the lock's time its closing is waited for before the
        // lock counts as closed (its news may be lost with the receiver's link).
        int pairingGraceMs = 2000;
        // How long after its update's end the written receiver is waited
        // for, so that its pairing lock opens for the mouse this run
        // unpaired: after the library's end (state 16, timerReceiverReturn;
        // from its departure when it came back and left again before its
        // lock opened), and in the error state (the countdown holds at its
        // last tick).
        // Not back by then, the run ends in its error state saying how the
        // mouse pairs later.
        int receiverReturnMs = 30000;
        // The random numbers of the fault injection (default: rand()).
        std::function<int()> random;
        // Test images (docs/test-firmware.md) are sent only when this is set.
        bool acceptTestFirmware = false;
        // Told of every state as it is entered, before its entry actions
        // (the demo's account of the run).
        std::function<void(const CQ620DFUDlg&, DFU_STATE)> entering;
        // The command line's options: a copy of g_cmdLineParams, taken as the
        // controller is made (the injected failures count down here).
        cDFUCommandLineParams commandLine;
    };

    // `owner`: the window the controller shows the run in.
    CQ620DFUDlg(std::weak_ptr<UpdateView> owner);
    CQ620DFUDlg(std::weak_ptr<UpdateView> owner, Settings settings, std::unique_ptr<cReceiverDFU> receiver);
    // Stops the receiver library's events first, then withdraws everything
    // that refers to the controller.
    ~CQ620DFUDlg() override;
    CQ620DFUDlg(const CQ620DFUDlg&) = delete;
    CQ620DFUDlg& operator=(const CQ620DFUDlg&) = delete;

    // --- devio events ---
    void onRunLoopEvent() override;
    void onDeviceArrival(std::shared_ptr<devio::IDevice> dev) override;
    void onDeviceRemoval(std::shared_ptr<devio::IDevice> dev) override;
    void onDfuStatus(unsigned int packet, std::vector<devio::Byte> reply) override;
    void onUnreportedError(const char* where, devio::ErrorCode code, const char* text, unsigned long sys) override;

    virtual bool OnInitDialog();
    virtual void OnClose();

    // --- states and timers ---
    void SwitchToState(const DFU_STATE& next);
    // A state change on a later pass of the main run loop; any thread.
    void SwitchToStateAsync(const DFU_STATE& next);
    void SetTimer(CFRunLoopTimerRef& timer, int milliseconds);
    void KillTimer(CFRunLoopTimerRef& timer);
    static void TimerCallBack(CFRunLoopTimerRef timer, void* info);
    void onTimerCallBack(CFRunLoopTimerRef timer);
    // Whether the window may close now: never while the receiver is flashed,
    // nor from Start until the run rests; otherwise when no mouse is held, or
    // in the states where the update waits (0, 3, 8, 14, 15), and once
    // finished also where a device's late news leads (9, 10, 18).
    bool AllowClose() const;
    // A request to close the window or end the program (the close box, the
    // quit action, a termination signal). True: close now. Otherwise it is
    // refused and remembered: the window's text says when the updater will
    // close, and the remembered close is due (CloseDue) once the run rests,
    // or, while the mouse this run unpaired waits to pair, once it has paired
    // or the pairing lock's time has run out. In the error state it waits
    // for the mouse this run unpaired to pair (PairingToCome), and, in a
    // window, for the error to be read when it asks the user to act
    // (ErrorWaitsToBeRead); the countdown's end bounds both. A new request
    // in the error state or during the wait for the pairing closes at once,
    // and so does the error countdown's end.
    bool RequestClose();
    // A close was asked for and refused: it is done once CloseDue.
    bool closeRemembered() const { return closeRemembered_; }
    bool CloseDue() const;
    // The remembered close is done now: a wait for the pairing that ran out
    // says how to pair later.
    void CloseNow();
    // What the window and the terminal say of a remembered close.
    std::string closeNote() const;
    // The run rests: nothing is asked of a device or about to happen, the
    // receiver is not flashed, and the run waits for the user (0, 1, 3, 18;
    // 8 unless the mouse this run unpaired waits to pair). Its ends (14, 15)
    // rest unless the receiver is flashed, whatever news is on its way.
    bool RunRests() const;
    // The run is in one of its ends: the error state or finished.
    bool RunEnded() const;
    // The mouse this run unpaired waits to pair behind the receiver's open
    // lock: in the pairing states, and in the error state once it opened the
    // lock for it (both can pair).
    bool AwaitingPairing() const;
    // ... or, in the error state, its lock opens for it once the receiver,
    // written, is back (WaitingForWrittenReceiver): a remembered close waits
    // for this pairing.
    bool PairingToCome() const;
    // In the error state the receiver's firmware was written, the receiver
    // has not come back yet, and the mouse this run unpaired can pair with
    // it once it has: the countdown holds at its last tick for it, no longer
    // than Settings::receiverReturnMs after the update's end.
    bool WaitingForWrittenReceiver() const;
    // What the error state says asks the user to act: the mouse or the
    // receiver left in its bootloader, the mouse this run unpaired not
    // paired again, the settings kept for later or not back.
    bool ErrorAsksTheUserToAct() const;
    // In the error state, a remembered close waits for the countdown's end
    // so that the error can be read: it asks the user to act, and the
    // window's text goes with the program (the terminal's lines stay).
    bool ErrorWaitsToBeRead() const;
    // The text the run ended with in its error state (without the note of a
    // remembered close); empty when it did not end there.
    std::string LastWords() const;
    void ShowErrorAndExit();
    // The error state with this text instead of the general one (a
    // refused file, a failed receiver update, a device that reports the
    // wrong firmware after its update).
    void ShowErrorAndExit(const std::string& text);
    void OnBnClickedStart();
    void OnBnClickedClose();
    // The exit status of the program: 0 finished, 1 after the error state, 2 otherwise.
    int ExitStatus() const;
    // Nothing of the update is under way or about to happen: no request to a
    // device, no deferred state change, neither update running, and the run
    // waits in a state where it waits for the user or a device (0, 1, 3, 8,
    // 14, 15, 18).
    bool RunAtRest() const;
    // State changes were deferred to the main run loop and have not run yet.
    bool switchesPending() const;
    // The library flashes the receiver for this run: nothing may end the program.
    bool receiverUpdateRunning() const { return receiverUpdate.UpdateRunning(); }

    // --- requests to the devices, off the main thread ---
    // Requests to the devices are under way, or events wait for them: the
    // controller holds every event (device news, transfer statuses, timers
    // but the exit countdown, deferred state changes, library news, Start)
    // until the answers are in, then runs them in their order.
    bool requestsPending() const { return requestsInFlight_ > 0 || !held_.empty(); }

    // --- predicates ---
    static bool IsDfuError(devio::DfuStatus status) { return MouseTransfer::IsDfuError(status); }
    bool RetryLimitReached() const { return mouseTransfer.RetryLimitReached(); }
    bool FirmwareDataNotFound() const { return mouseTransfer.FirmwareDataNotFound(); }
    bool IsBootloaderRunning();
    void RetryDfuAfterDelay();
    void ExitDfuMode();
    void RestartSelfIfNeeded();
    void enableCloseButton(bool enable);
    void ClearNonVolatileSettings();

    // --- start-up ---
    void MapStringsToCtrls();
    void InitReleaseNotes();

    // --- the mouse ---
    void onTamberAttached();
    void onTamberBootLoaderAttached();
    void onTamberDetached();
    void onTamberBootLoaderDetached();
    void ClearDevice();
    void RefreshDeviceAttachedState();
    // The version rule on the main firmware's (major, minor, build) and the
    // radio firmware's build.
    static bool MouseFirmwareCurrent(unsigned major, unsigned minor, unsigned build, unsigned short build6);
    // The parse of a version text "major.minor.build"; false when unusable.
    static bool ParseMouseVersion(const std::string& text, unsigned& major, unsigned& minor, unsigned& build);

    // --- mouse images and transfer ---
    void EnterDfuMode();
    void StartNewUpdate(DFUMouseFileType type);
    void StartFirmwareFileUpdate(DFUMouseFileType type);
    bool SendNextPacket(unsigned packetNumber);
    std::vector<devio::Byte> packet(unsigned n);
    void RetryDfu();
    void ResetDfuProgress();

    // --- settings backup (SettingsBackup), on the mouse held ---
    bool getBootUpEnabled();
    bool setBootUpEnabled();
    bool BackupFeature1300();
    bool BackupFeature8100();
    bool SaveBackupToRegistry();
    bool RestoreBackupFromRegistryIfNeeded();
    bool RestoreFeature1300();
    bool RestoreFeature8100();
    void RemoveBackupFromRegistry();

    // --- the receiver ---
    // The library's callback (DJ_CALLBACK), on the library's threads.
    static std::uint32_t EventCallback(void* context, std::uint64_t handle, DJ_EVENTTYPE event, std::uint64_t param);
    void callbackImpl(std::uint64_t handle, DJ_EVENTTYPE event, std::uint64_t param);
    void OnDIDidMessage(std::uint64_t handle, int message);
    bool checkIfSecureDongle();
    // False when the folder given holds several files for the receiver, none of them its own.
    bool ChooseReceiverFiles();
    // Opens the receiver's pairing lock for the pairing time (request thread).
    void openPairingLock();

    // --- the companion application ---
    void ShutdownQworks();
    void RestartQworksIfNeeded();

    // The one way from outside to the data of the controller and its parts:
    // what tests, the fault-matrix rig, the benchmark and the demo's account
    // read, and what a test sets to put the controller into a situation.
    using View = ControllerView<false>;
    using ConstView = ControllerView<true>;
    View view();
    ConstView view() const;

private:
    // Nothing is asked of a device or about to happen, and the receiver is not flashed.
    bool NothingUnderWay() const;
    // A state in which the run waits for the user or a device (0, 1, 3, 8, 14, 15, 18).
    static bool WaitingState(DFU_STATE state);
    template <bool>
    friend struct ControllerView;

    // ------------------------------------------------------------------
    // The controller's data, and its three parts.
    std::weak_ptr<UpdateView> owner;
    Settings settings;

    CFRunLoopTimerRef timerRetry = nullptr;
    CFRunLoopTimerRef timerPacket = nullptr;
    CFRunLoopTimerRef timerExit = nullptr;
    CFRunLoopTimerRef timerReceiverWait = nullptr;
    CFRunLoopTimerRef timerReceiverGone = nullptr;
    CFRunLoopTimerRef timerMouseGone = nullptr;
    // The written receiver's return after its update's end (state 16).
    CFRunLoopTimerRef timerReceiverReturn = nullptr;

    std::shared_ptr<devio::IDevice> device;
    std::shared_ptr<devio::IFeature00c2DFUControl> dfuControl;
    std::shared_ptr<devio::IFeature00d0DFU> dfuFeature;

    DFU_STATE state = DFU_STATE_DECIDE;
    bool qworksWasRunning = false;
    std::string qworksURL;
    std::int32_t exitCountdown = 10;

    MouseTransfer mouseTransfer;

    SettingsBackup settingsBackup;
    ReceiverUpdate receiverUpdate;

    bool mouseVersionKnown = false;
    bool mouseUpToDate = false;
    bool mouseDfuActive = false;
    bool receiverVersionKnown = false;
    bool receiverUpToDate = false;
    bool pairingLockOpen = false;
    bool mouseRestarted = false;
    bool mouseInBootloader = false;
    bool force = false;
    bool receiverUpdated = false;
    bool skipMouse = false;
    bool skipDongle = false;
    bool repairMouse = false;

    // The run's own bookkeeping (which steps ran, which are pending):
    bool errorShown = false;                 // ShowErrorAndExit ran (once per controller)
    bool countdownEnded = false;             // the error countdown reached its end
    bool mouseUpdateRunning = false;         // state 17 chose the mouse update; state 7 has not run yet
    bool receiverCheckPending = false;       // the recognition asked for state 9, which has not run yet
    bool startPressedSinceDecision = false;  // an offer of Start queued before the press is stale
    bool closeLockedByStart = false;         // Start took the close box; a run that stops to wait gives it back
    bool enumerationAnswered = false;        // the receiver library's first enumeration has come, with its devices
    bool firstLookDone = false;              // ... and what it and the mouse's first reading found was judged
    std::vector<DFU_STATE> stateHistory;     // every state entered, oldest first

    // The run stopped to wait (for a device, or for Start): the close box
    // that Start took comes back.
    void unlockCloseAfterStart();
    // The mouse stayed after it was asked to enter its bootloader or to
    // restart: asked again only when it answers a request as before.
    void ModeSwitchNotTaken();
    // State 9: the receiver's version, judged.
    void CheckReceiverVersion();
    // A DFU STATUS CHANGED of the library, on the main thread.
    void OnReceiverDfuStatus(std::uint64_t status);
    // Unpairs the mouse paired behind the receiver, when one is.
    void unPairMouse();
    // What blocks and deferred records reach the controller through; they
    // find it gone once the controller is destroyed.
    struct Alive {
        std::mutex mutex;
        CQ620DFUDlg* dlg = nullptr;
        std::set<void*> pending;  // deferred-change records not yet run
    };
    struct AsyncRecord;
    static void OnSwitchToState(void* info);
    // The controller behind the token, or null once it is being destroyed.
    static CQ620DFUDlg* Living(const std::weak_ptr<Alive>& weak);
    // Runs `work` on the controller on a later pass of the main queue (as an
    // event: held while requests are under way, unless `hold` is false).
    void post(std::function<void(CQ620DFUDlg&)> work, bool hold = true);

    using Continuation = std::function<void()>;
    // Runs `work` on the request thread (`target`: the device it talks to);
    // what it returns runs on the main thread once it is done, in the order
    // of the requests, before the events held meanwhile.
    void request(std::shared_ptr<devio::IDevice> target, std::function<Continuation()> work);
    void requestDone(const Continuation& then);
    // True when `event` was held for later (requests are under way); else
    // the caller handles it now.
    bool holdWhileBusy(std::function<void()> event);

    // The steps of the mouse's road that wait for its answers.
    struct MouseFacts;
    static MouseFacts ReadMouseFacts(devio::IDevice& mouse);
    void mouseRead(const std::shared_ptr<devio::IDevice>& mouse, const MouseFacts& facts);
    void backUpThenEnterBootloader();
    void backupDone(const SettingsBackup::BackupRead& read);
    void entryAnswered(bool sent, devio::ErrorCode failure);
    // The mouse was asked to enter its bootloader (or to restart from it)
    // and is still held in the mode it was asked to leave.
    bool modeSwitchAwaited();
    void modeSwitchProbed(const std::shared_ptr<devio::IDevice>& mouse, bool answers, devio::ErrorCode failure);
    void restartBootloader();
    void transferFeatureFound(const std::shared_ptr<devio::IDevice>& mouse,
                              std::shared_ptr<devio::IFeature00d0DFU> feature, DFUMouseFileType type);
    void packetAnswered(const MouseTransfer::Answer& answer);
    using RestoreThen = std::function<void(const SettingsBackup::RestoreOutcome&)>;
    // What the mouse holds of the parts of `copy` still left, read part by
    // part: a part read whole after the flash is recorded as soon as it is
    // read. `then` gets the copy with what was recorded, and the reads.
    using HeldThen = std::function<void(const SettingsBackup::SettingsCopy&, const SettingsBackup::HeldState&)>;
    void readHeld(const std::shared_ptr<devio::IDevice>& mouse, const SettingsBackup::SettingsCopy& copy,
                  HeldThen then);
    void restoreSettings(const SettingsBackup::SettingsCopy& copy, bool flashedThisRun, RestoreThen then);
    void restoreProgress(const SettingsBackup::RestoreOutcome& outcome);
    void restoreDone(const SettingsBackup::RestoreOutcome& outcome);
    // The settings an unfinished earlier run saved, back onto the up-to-date mouse.
    void RestoreSavedCopyIfUpToDate();
    // Says a part of the settings that was given up.
    void showGivenUp(const std::vector<std::string>& texts);
    std::shared_ptr<UpdateView> ui() const { return owner.lock(); }
    void showText(const char* key);
    void showTextLine(const std::string& text);
    void showProgress(bool show);
    double progressValue() const;
    void releaseDfuFeature();
    // The mouse came back from its flash: its versions must be the ones the
    // update was for; else the run ends (settingsReadThenError).
    bool MouseTookItsFirmware(const MouseFacts& facts);
    // The mouse's application firmware seen in the error state: which mouse
    // it is is read, and what it holds of its settings copy when that is due.
    void settingsReadInError(const std::shared_ptr<devio::IDevice>& mouse);
    // The mouse seen after its flash with firmware that is not this
    // update's: what it holds of the settings copy is read and recorded with
    // the copy, then the run ends in its error state with `text`.
    void settingsReadThenError(const std::string& text);
    // What `mouse` holds of the settings copy's parts whose first read after
    // the flash is due is read and recorded with the copy; then `then`.
    void recordSettingsAfterFlash(const std::shared_ptr<devio::IDevice>& mouse, std::function<void()> then);
    // The lines that say the settings' fate at the run's end.
    std::string settingsEndText() const;
    // The finished run's first words: up to date, or which device was left
    // as it was (-skipmouse, -skipdongle) and what it runs.
    std::string upToDateText() const;
    // The text of a file problem in the error state.
    std::string firmwareErrorText(const std::string& reason) const;
    // The text shown without the note of a remembered close.
    std::string currentText() const;
    // The receiver's update failed or was refused after the mouse was
    // unpaired, or left the receiver in its bootloader.
    void receiverUpdateFailed();
    // The text of a receiver update that failed: left in its bootloader, or not changed.
    std::string receiverNotUpdatedText() const;
    // ... left in its bootloader: with the files to replace when its
    // bootloader refused the whole image (ReceiverUpdate::ImageRefused).
    std::string receiverInBootloaderText() const;
    // The library's end of our update came in the error state: written, or
    // not (its bootloader came back before the end).
    void receiverUpdateEndedInError(bool written, bool backInBootloader);
    // In the error state, the receiver came back in application mode.
    void receiverBackInError();
    // In the error state, after the library's end said written, the
    // receiver came back in its bootloader.
    void receiverBootloaderBackInError();
    // The written receiver did not come back in time (or the program
    // closes first): the mouse stays unpaired, and the error says how it
    // pairs later.
    void writtenReceiverNotBack();
    // After the library's end said written (state 16), the receiver did not
    // come back within Settings::receiverReturnMs: the run ends in its error
    // state as the error state's wait ends (the mouse stays unpaired, and
    // the error says how it pairs later).
    void updatedReceiverNotBack();
    // In the error state, the mouse arrived (its product ID: application
    // firmware or bootloader).
    void mouseSeenInError(const std::shared_ptr<devio::IDevice>& mouse);
    // The mouse this run unpaired can pair now: the receiver runs its
    // firmware (ReceiverUpdate::CanPairTheMouse) and the mouse was last seen
    // running its own, not its bootloader.
    bool MouseAndReceiverCanPair() const;
    // In the error state: the pairing lock opens for the mouse this run
    // unpaired once both can pair (and it was not open yet).
    bool pairAfterError();
    // The error state's text: what went wrong (for a receiver update, what
    // became of the receiver), where the mouse is when it runs its
    // bootloader, and how the mouse pairs, while the lock opened for it and
    // both can pair. Shown when it changed.
    std::string errorHeadText() const;
    void showErrorText();
    bool receiverTimerFired(CFRunLoopTimerRef& timer);
    // The receiver known left: it is this run's written receiver, back after
    // its update and gone again before its pairing lock opened for the mouse
    // this run unpaired (its wait from the update's end is over).
    bool WrittenReceiverLeftAgain() const;
    // ... it is waited for again, as after its restart (state 16): a bounded
    // time from its departure.
    void awaitWrittenReceiverAgain();
    // No decision can be made: until the devices present at the start have
    // all been heard of, the run says it is looking for them; afterwards,
    // that none was found.
    void showNoDevice();
    // The same, when the run waits in state 0 for lack of a device.
    void refreshUndecidedText();
    void settingsCopyNotKept();

    // --- the states ---
    // What a state does to the window as it is entered: a control is shown,
    // hidden or left as it is (the state's entry decides then).
    enum class Shown : std::uint8_t { Keep, Show, Hide };
    // ... to the progress bar's value: left as it is, 0, or full (the
    // mouse's images and the restore).
    enum class BarValue : std::uint8_t { Keep, Zero, Full };
    // ... and to the window's close box: left as it is, opened, or given
    // back when Start took it (unlockCloseAfterStart).
    enum class CloseBox : std::uint8_t { Keep, Open, GiveBack };
    using Entry = void (CQ620DFUDlg::*)();
    // One state: its window part, applied first, then its entry.
    struct StateRow {
        DFU_STATE state;
        Entry entry;        // null: the window part is all
        const char* text;   // the instruction shown; null: the entry chooses it, or the one shown stays
        Shown bar;          // the progress bar
        BarValue value;     // ... its value
        Shown start;        // the Start button
        Shown closeButton;  // the Close button
        CloseBox closeBox;  // the window's close box
    };
    // The row of a state; null for a value that is no state.
    static const StateRow* Row(DFU_STATE state);
    void applyView(const StateRow& row);
    // The states' entries, one each, after the states they belong to.
    void stateDecide();
    void stateDeviceLost();
    void stateBackupAndEnterBootloader();
    void stateAskToStart();
    void stateSendMainImage();
    void stateSendRadioImage();
    void stateRestore();
    void statePair();
    void stateCheckReceiver();
    void stateReceiverInBootloader();
    void stateReceiverProgress();
    void stateStartReceiverUpdate();
    void stateReceiverUpdateRunning();
    void stateReceiverUpdated();
    void stateNextStep();
    void stateError();
    void stateFinished();

    std::shared_ptr<Alive> alive_;
    std::unique_ptr<DeviceRequests> requests_ = std::make_unique<DeviceRequests>();
    int requestsInFlight_ = 0;
    std::deque<std::function<void()>> held_;  // events that came while requests were under way
    bool replaying_ = false;                  // the held events run
    bool startPressed_ = false;               // Start was pressed in this run
    bool finishedSinceStart_ = false;         // the run finished (15), and Start was not pressed since
    bool writtenReceiverAwaited_ = false;     // the receiver was written (16); its pairing lock has not opened since
    bool writtenReceiverGoneAgain_ = false;   // ... it came back, and is gone again
    bool closeRemembered_ = false;            // a close was refused; it is done once due
    bool pairingRanOut_ = false;              // ... and the pairing lock's time ran out without the mouse
    std::chrono::steady_clock::time_point pairingLockOpenedAt_;  // the pairing lock was last opened then
    std::string shownText_;                   // the instruction, without the note of a remembered close
    std::string errorText_;                   // the error state's text; empty: the general one
    bool errorPairs_ = false;                 // the error state opened the pairing lock (first, or once it could)
    bool errorWhileReceiverFlashed_ = false;  // the error came while our receiver update ran; its end is unsaid
    bool receiverWrittenInError_ = false;     // ... which then ended with the receiver's firmware written
    bool receiverBackInError_ = false;        // in the error state the receiver came back in application mode
    bool receiverNotBackInError_ = false;     // ... the written receiver was not back in time: the mouse stays unpaired
    // ... the written receiver came back in its bootloader.
    bool receiverBootloaderBackInError_ = false;
    // The library's end said written then.
    std::chrono::steady_clock::time_point receiverWrittenAt_;
    // The mouse's image that the mouse refused or found short: the error's cause.
    std::string mouseImageAtFault_;
    // What the error says of the receiver's update that failed: nothing (the
    // error is another one), that it still runs, that it did not write the
    // receiver's firmware (left in its bootloader, or not changed), or that
    // it did.
    enum class ReceiverEnd : std::uint8_t { None, StillRunning, NotUpdated, Written };
    ReceiverEnd errorReceiverEnd_ = ReceiverEnd::None;
    bool mouseLastSeenInBootloader_ = false;  // the mouse was last seen running its bootloader
    bool restoreStopped_ = false;             // the mouse stopped answering during a restore of this run
    // The firmware of a device that its option left as it was although it
    // is older than this update's; empty: none such.
    std::string mouseLeftVersion_;
    std::string receiverLeftVersion_;
};

// The data of the controller and its parts that tests, the fault-matrix rig,
// the benchmark and the demo reach (CQ620DFUDlg::view()): references into
// the controller, read-only through a const controller.
template <bool Const>
struct ControllerView {
    template <class T>
    using Ref = std::conditional_t<Const, const T&, T&>;
    using Controller = std::conditional_t<Const, const CQ620DFUDlg, CQ620DFUDlg>;

    // The controller.
    Ref<std::weak_ptr<UpdateView>> owner;
    Ref<CQ620DFUDlg::Settings> settings;
    Ref<DFU_STATE> state;
    Ref<std::vector<DFU_STATE>> stateHistory;
    Ref<std::shared_ptr<devio::IDevice>> device;
    Ref<std::shared_ptr<devio::IFeature00d0DFU>> dfuFeature;
    Ref<CFRunLoopTimerRef> timerRetry;
    Ref<CFRunLoopTimerRef> timerExit;
    Ref<CFRunLoopTimerRef> timerReceiverWait;
    Ref<CFRunLoopTimerRef> timerReceiverGone;
    Ref<CFRunLoopTimerRef> timerReceiverReturn;
    Ref<std::int32_t> exitCountdown;
    Ref<bool> countdownEnded;
    Ref<bool> qworksWasRunning;
    Ref<bool> mouseVersionKnown;
    Ref<bool> mouseUpToDate;
    Ref<bool> mouseInBootloader;
    Ref<bool> mouseUpdateRunning;
    Ref<bool> receiverVersionKnown;
    Ref<bool> receiverUpToDate;
    Ref<bool> receiverUpdated;
    Ref<bool> pairingLockOpen;
    Ref<bool> repairMouse;
    Ref<bool> force;
    Ref<bool> enumerationAnswered;
    // The mouse's transfer.
    Ref<std::map<DFUMouseFileType, std::shared_ptr<DFUWriter>>> writers;
    Ref<std::uint32_t> totalPackets;
    Ref<std::uint32_t> totalBytes;
    Ref<std::uint32_t> bytesSent;
    Ref<std::uint32_t> mouseAttempts;
    Ref<std::uint32_t> mouseFailPoint;
    Ref<std::vector<std::string>> firmwareRefused;
    // The receiver's update.
    Ref<std::uint64_t> receiverHandle;
    Ref<std::uint64_t> pairedMouseHandle;
    Ref<std::int32_t> receiverAttempts;
    Ref<bool> secureReceiver;
    Ref<bool> receiverInBootloader;
    Ref<bool> receiverUpdateRunning;
    Ref<bool> mouseUnpaired;
    // The settings backup.
    Ref<std::int32_t> backupSectors;
    Ref<std::int32_t> backupProfileId;
    Ref<std::int32_t> backupResIndex;
    Ref<std::int32_t> backupDpiLighting;
    Ref<std::int32_t> backupBatteryLighting;
    Ref<std::int32_t> backupProfileLighting;
    Ref<std::unique_ptr<std::uint8_t[]>> profileData;
    Ref<bool> bootUpEnabled;
    Ref<std::string> mouseIdentity;

    static ControllerView Of(Controller& dlg)
    {
        return {
            .owner = dlg.owner,
            .settings = dlg.settings,
            .state = dlg.state,
            .stateHistory = dlg.stateHistory,
            .device = dlg.device,
            .dfuFeature = dlg.dfuFeature,
            .timerRetry = dlg.timerRetry,
            .timerExit = dlg.timerExit,
            .timerReceiverWait = dlg.timerReceiverWait,
            .timerReceiverGone = dlg.timerReceiverGone,
            .timerReceiverReturn = dlg.timerReceiverReturn,
            .exitCountdown = dlg.exitCountdown,
            .countdownEnded = dlg.countdownEnded,
            .qworksWasRunning = dlg.qworksWasRunning,
            .mouseVersionKnown = dlg.mouseVersionKnown,
            .mouseUpToDate = dlg.mouseUpToDate,
            .mouseInBootloader = dlg.mouseInBootloader,
            .mouseUpdateRunning = dlg.mouseUpdateRunning,
            .receiverVersionKnown = dlg.receiverVersionKnown,
            .receiverUpToDate = dlg.receiverUpToDate,
            .receiverUpdated = dlg.receiverUpdated,
            .pairingLockOpen = dlg.pairingLockOpen,
            .repairMouse = dlg.repairMouse,
            .force = dlg.force,
            .enumerationAnswered = dlg.enumerationAnswered,
            .writers = dlg.mouseTransfer.writers,
            .totalPackets = dlg.mouseTransfer.totalPackets,
            .totalBytes = dlg.mouseTransfer.totalBytes,
            .bytesSent = dlg.mouseTransfer.bytesSent,
            .mouseAttempts = dlg.mouseTransfer.mouseAttempts,
            .mouseFailPoint = dlg.mouseTransfer.mouseFailPoint,
            .firmwareRefused = dlg.mouseTransfer.problems_.refused,
            .receiverHandle = dlg.receiverUpdate.receiverHandle,
            .pairedMouseHandle = dlg.receiverUpdate.pairedMouseHandle,
            .receiverAttempts = dlg.receiverUpdate.receiverAttempts,
            .secureReceiver = dlg.receiverUpdate.secureReceiver,
            .receiverInBootloader = dlg.receiverUpdate.receiverInBootloader,
            .receiverUpdateRunning = dlg.receiverUpdate.receiverUpdateRunning,
            .mouseUnpaired = dlg.receiverUpdate.mouseUnpaired,
            .backupSectors = dlg.settingsBackup.backupSectors,
            .backupProfileId = dlg.settingsBackup.backupProfileId,
            .backupResIndex = dlg.settingsBackup.backupResIndex,
            .backupDpiLighting = dlg.settingsBackup.backupDpiLighting,
            .backupBatteryLighting = dlg.settingsBackup.backupBatteryLighting,
            .backupProfileLighting = dlg.settingsBackup.backupProfileLighting,
            .profileData = dlg.settingsBackup.profileData,
            .bootUpEnabled = dlg.settingsBackup.bootUpEnabled,
            .mouseIdentity = dlg.settingsBackup.mouseIdentity,
        };
    }
};

inline CQ620DFUDlg::View CQ620DFUDlg::view() { return View::Of(*this); }
inline CQ620DFUDlg::ConstView CQ620DFUDlg::view() const { return ConstView::Of(*this); }
