// The update controller: the receiver library's events, the recognition of
// the receiver and the mouse paired behind it, and the receiver's version.
#include <algorithm>
#include <cstring>

#include "AppText.h"
#include "ProductIds.h"
#include "Q620DFUDlg.h"
#include "ControllerTrace.h"
#include "platform/Foundation/NSBundle.h"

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
            post([handle](CQ620DFUDlg& dlg) { dlg.OnDIDidMessage(handle, 19); });
            break;
        case DJ_EVENT_DEVICE_REMOVAL:
            post([handle](CQ620DFUDlg& dlg) { dlg.OnDIDidMessage(handle, 20); });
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
                post([handle](CQ620DFUDlg& dlg) { dlg.OnDIDidMessage(handle, 22); });
            break;
        case DJ_EVENT_DFU_PROGRESS:
            // Only while our update runs, which the main thread knows. The
            // parameter is the library's share of the image done, in hundredths.
            post([param](CQ620DFUDlg& dlg) {
                if (!dlg.receiverUpdateRunning)
                    return;
                dlg.receiverUpdate.receiverPercent = static_cast<std::uint32_t>(std::min<std::uint64_t>(param, 100));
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
        if (receiverUpdateRunning)
            SwitchToState(DFU_STATE_RECEIVER_UPDATE_RUNNING);
        return;
    }
    if (status != DJ_DFU_SUCCEEDED && status != DJ_DFU_FAILED)
        return;
    // The end, whatever state it finds; the error state stays (its countdown
    // may have waited for this end).
    receiverUpdateRunning = false;
    const bool backInBootloader = receiverUpdate.receiverBackInBootloader;
    receiverUpdate.receiverBackInBootloader = false;
    if (state == DFU_STATE_ERROR)
        return;
    if (status == DJ_DFU_SUCCEEDED)
        SwitchToState(DFU_STATE_RECEIVER_UPDATED);
    // The update failed, or the receiver's bootloader, back before this end,
    // refused the image. After the mouse was unpaired for it, the run ends
    // in its error state saying what became of the receiver, never with a
    // silent offer of Start (the pairing lock opens first when it can).
    const bool failed = backInBootloader || status != DJ_DFU_SUCCEEDED;
    if (failed && mouseUnpaired) {
        if (backInBootloader)
            receiverUpdate.receiverInBootloader = true;
        receiverUpdateFailed();
        return;
    }
    // Its bootloader refused the image: state 10 decides again (once).
    if (backInBootloader)
        SwitchToStateAsync(DFU_STATE_RECEIVER_IN_BOOTLOADER);
    else if (status != DJ_DFU_SUCCEEDED)
        SwitchToState(DFU_STATE_DECIDE);
}

void CQ620DFUDlg::OnDIDidMessage(std::uint64_t handle, int message)
{
    // While the mouse's or the receiver's update runs, receiver news only
    // updates what is known of the receiver: the restore after the mouse's
    // update is not skipped, and the receiver's flash is not derailed.
    const bool factsOnly = mouseUpdateRunning || receiverUpdateRunning;
    switch (message) {
        case 19: {
            _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
            receiverDFU->getDeviceInfo(handle, info);
            if (receiverDFU->isBootloaderReceiver(handle, devio::pids::ReceiverQ620Bootloader)) {
                if (receiverUpdate.receiverHandle) {
                    if (handle == receiverUpdate.receiverHandle)
                        break;
                    // The receiver restarted into its bootloader during its update,
                    // or, when it already ran its bootloader, came back in it after
                    // the flash (its bootloader refused the image): that arrival
                    // may come before the update's end or before the removal of
                    // the bootloader that took the image.
                    const bool running = state == DFU_STATE_RECEIVER_UPDATE_RUNNING || receiverUpdateRunning;
                    const bool back =
                        receiverUpdate.receiverInBootloader && (running || state == DFU_STATE_RECEIVER_UPDATED);
                    if (running || back) {
                        receiverUpdate.receiverHandle = handle;
                        receiverUpdate.receiverInBootloader = true;
                    }
                    if (back && receiverUpdateRunning)
                        receiverUpdate.receiverBackInBootloader = true;  // state 10 once the update has ended
                    else if (back)
                        SwitchToStateAsync(DFU_STATE_RECEIVER_IN_BOOTLOADER);
                } else {
                    // The bootloader that took the image gone and back before the end.
                    if (receiverUpdateRunning && receiverUpdate.receiverInBootloader)
                        receiverUpdate.receiverBackInBootloader = true;
                    receiverUpdate.receiverHandle = handle;
                    receiverUpdate.receiverInBootloader = true;
                    KillTimer(timerReceiverGone);
                    if (factsOnly)
                        receiverVersionKnown = true;
                    else
                        SwitchToStateAsync(DFU_STATE_RECEIVER_IN_BOOTLOADER);
                }
                break;
            }
            if (handle == receiverUpdate.receiverHandle)
                break;
            // The updated receiver back with a new handle, before or after the
            // old one's removal: it replaces the one known.
            const bool replaces = state == DFU_STATE_RECEIVER_UPDATED || receiverUpdateRunning;
            if ((!receiverUpdate.receiverHandle || replaces) &&
                receiverDFU->isReceiver(handle, devio::pids::ReceiverQ620)) {
                receiverUpdate.receiverHandle = handle;
                receiverUpdate.receiverInBootloader = false;
                receiverUpdate.pairedMouseHandle = 0;
                SetTimer(timerReceiverWait, settings.receiverWaitMs);
                if (state == DFU_STATE_RECEIVER_UPDATED)
                    showText("IDS_RECEIVER_BACK");  // checked once its paired devices had time to report
            } else if (receiverUpdate.receiverHandle && receiverDFU->isChild(handle, receiverUpdate.receiverHandle)) {
                KillTimer(timerReceiverWait);
                if (receiverDFU->isDevice(handle, "620")) {
                    receiverUpdate.pairedMouseHandle = handle;
                    mouseUnpaired = false;
                } else {
                    // Another device behind this receiver: it is not the mouse's.
                    receiverUpdate.receiverHandle = 0;
                    if (!factsOnly)
                        SwitchToStateAsync(DFU_STATE_DECIDE);
                }
            }
            if (receiverUpdate.receiverHandle && receiverUpdate.pairedMouseHandle) {
                KillTimer(timerReceiverWait);
                if (!factsOnly) {
                    receiverCheckPending = true;
                    SwitchToStateAsync(DFU_STATE_CHECK_RECEIVER);
                }
            }
            break;
        }
        case 20:
            if (handle != receiverUpdate.receiverHandle) {
                if (receiverUpdate.pairedMouseHandle == handle)
                    receiverUpdate.pairedMouseHandle = 0;
                if (receiverUpdate.receiverHandle)
                    break;
            } else {
                receiverUpdate.receiverHandle = 0;
            }
            if (factsOnly) {
                receiverVersionKnown = false;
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
        case 21:
            enableCloseButton(true);
            break;
        case 22:
            // Only while the controller waits for the pairing.
            if (handle != receiverUpdate.receiverHandle ||
                (state != DFU_STATE_PAIR && state != DFU_STATE_POWER_CYCLE_MOUSE))
                break;
            // The mouse that just paired is being recognised (9, 0, 8): that leads
            // to the end by itself, in the run's order.
            if (receiverUpdate.pairedMouseHandle && receiverCheckPending)
                break;
            if (!receiverUpdate.pairedMouseHandle && closeRemembered_ && AwaitingPairing()) {
                // A close waits for the pairing, whose time ran out: the
                // updater closes now and says how to pair later.
                pairingRanOut_ = true;
                showTextLine(shownText_);
                break;
            }
            SwitchToStateAsync(receiverUpdate.pairedMouseHandle ? DFU_STATE_FINISHED : DFU_STATE_PAIR);
            break;
        default:
            break;
    }
}

bool CQ620DFUDlg::checkIfSecureDongle()
{
    _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
    if (!receiverDFU->getDeviceInfo(receiverUpdate.receiverHandle, info))
        return false;
    receiverUpdate.secureReceiver = info.VersionNumber == 0x0302 || info.VersionNumber == 0x3904;
    return true;
}

void CQ620DFUDlg::CheckReceiverVersion()
{
    int a = 0, b = 0, c = 0;
    if (!receiverDFU->getFWVersion(receiverUpdate.receiverHandle, a, b, c))
        return;
    const std::uint32_t value = (static_cast<std::uint32_t>(b) << 16) | static_cast<std::uint32_t>(c);
    if (!receiverUpdate.pairedMouseHandle)
        repairMouse = true;
    if (!checkIfSecureDongle())
        return;
    const bool current = receiverUpdate.secureReceiver ? value > 0x40023 : value > 0x30022;
    receiverUpToDate = skipDongle || receiverUpdated || (!force && current);
    receiverVersionKnown = true;
    if (receiverUpdated && !receiverCheckedAfterUpdate_) {
        // Back from its flash: it must report the firmware the update was for.
        receiverCheckedAfterUpdate_ = true;
        if (!current) {
            _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
            receiverDFU->getDeviceInfo(receiverUpdate.receiverHandle, info);
            const std::string reported(info.FW, strnlen(info.FW, sizeof info.FW));
            DLG_TRACE(0, "CQ620DFUDlg::CheckReceiverVersion after its update the receiver reports %s (before: %s)",
                      reported.c_str(), receiverFirmwareBefore.c_str());
            ShowErrorAndExit(LoadText("IDS_RECEIVER_WRONG_FIRMWARE") + " " + reported + "\n" +
                             LoadText("IDS_CHECK_THE_FILES"));
        }
    }
}

void CQ620DFUDlg::ChooseReceiverFiles()
{
    checkIfSecureDongle();
    receiverUpdate.receiverFirmwarePath.clear();
    receiverUpdate.receiverSignaturePath.clear();
    if (!settings.commandLine.forcedir.empty()) {
        // The folder given is the only place: none there is named as missing.
        const std::string folder = EscapeGlob(settings.commandLine.forcedir);
        if (!FindFirstFile(folder + "/*.hex", receiverUpdate.receiverFirmwarePath))
            receiverUpdate.receiverFirmwarePath = settings.commandLine.forcedir + "/*.hex";
        // A receiver that takes signed firmware only needs its signature:
        // none there is named as missing.
        if (receiverUpdate.secureReceiver && !FindFirstFile(folder + "/*.pkcs1", receiverUpdate.receiverSignaturePath))
            receiverUpdate.receiverSignaturePath = settings.commandLine.forcedir + "/*.pkcs1";
    } else {
        char pid[8];
        std::snprintf(pid, sizeof pid, "%04X", unsigned(devio::pids::ReceiverQ620Bootloader));
        const std::string base = NSBundle::mainBundle().resourcePath() + "/firmware/";
        if (receiverUpdate.secureReceiver) {
            const std::string stem = base + "RQR3904_B0036_BOT03.02_B0009_PID" + pid + "_Pebbrin";
            receiverUpdate.receiverFirmwarePath = stem + ".hex";
            receiverUpdate.receiverSignaturePath = stem + ".pkcs1";
        } else {
            receiverUpdate.receiverFirmwarePath = base + "RQR3903_B0035_BOT03.01_B0008_PID" + pid + "_Pebbrin.hex";
        }
    }
}

void CQ620DFUDlg::unPairMouse()
{
    if (!receiverUpdate.pairedMouseHandle)
        return;
    request(nullptr, [library = receiverDFU.get(), handle = receiverUpdate.pairedMouseHandle]() -> Continuation {
        library->unPairDevice(handle);
        return nullptr;
    });
    // No longer paired behind the receiver, whenever the library's news of
    // it comes: the pairing that follows opens the lock.
    receiverUpdate.pairedMouseHandle = 0;
    mouseUnpaired = true;
}

bool CQ620DFUDlg::ReceiverFirmwareUsable()
{
    firmwareTried.clear();
    firmwareRefused.clear();
    firmwareUnusable.clear();
    // A receiver that takes signed firmware only is checked with its signature.
    const bool withSignature = receiverUpdate.secureReceiver;
    // Read as the update reads it, by the engine that would write it; a test
    // image never reaches a real receiver.
    DJ_FILECHECK check{};
    check.acceptTestImage = settings.acceptTestFirmware ? 1 : 0;
    const std::string& firmware = receiverUpdate.receiverFirmwarePath;
    const std::string& signature = receiverUpdate.receiverSignaturePath;
    if (receiverDFU->checkFirmwareFiles(receiverUpdate.receiverHandle, firmware.c_str(),
                                        withSignature ? signature.c_str() : nullptr, check) == DJ_SUCCESS)
        return true;
    const std::pair<const std::string*, std::uint32_t> files[] = {
        {&firmware, check.firmware}, {withSignature ? &signature : nullptr, check.signature}};
    for (const auto& [path, state] : files) {
        if (path == &signature && state == DJ_FILE_MISSING)
            firmwareUnusable.emplace_back("IDS_SIGNATURE_MISSING", *path);
        else if (path && state == DJ_FILE_MISSING)
            firmwareTried.push_back(*path);
        else if (path && state == DJ_FILE_UNREADABLE)
            firmwareUnusable.emplace_back("IDS_FIRMWARE_UNREADABLE", *path);
    }
    // Every reason of a refusal is named.
    if (!firmwareUnusable.empty())
        for (const auto& missing : firmwareTried)
            firmwareUnusable.emplace_back("IDS_FIRMWARE_MISSING", missing);
    if (!firmwareTried.empty() || !firmwareUnusable.empty())
        return false;
    if (check.firmware == DJ_FILE_TEST_IMAGE)
        firmwareRefused.push_back(firmware);
    else
        firmwareUnusable.emplace_back("IDS_RECEIVER_FIRMWARE_REFUSED",
                                      firmware + (withSignature ? ", " + signature : ""));
    return false;
}
