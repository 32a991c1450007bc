// The update controller: the receiver library's events, the recognition of
// the receiver and the mouse paired behind it, and the receiver's version.
#include "AppDelegate.h"
#include "CommandLine.h"
#include "ProductIds.h"
#include "Q620DFUDlg.h"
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
        post([](CQ620DFUDlg& dlg) { dlg.enableCloseButton(true); });
        break;
    case DJ_EVENT_WIRELESS_STATUS:
        if (param == ReceiverLockClosed)
            post([handle](CQ620DFUDlg& dlg) { dlg.OnDIDidMessage(handle, 22); });
        break;
    case DJ_EVENT_DFU_PROGRESS:
        SwitchToStateAsync(DFU_STATE_RECEIVER_PROGRESS);
        break;
    case DJ_EVENT_DFU_STATUS_CHANGED:
        if (param == DJ_DFU_SUCCEEDED)
            SwitchToStateAsync(DFU_STATE_RECEIVER_UPDATED);
        else if (param == DJ_DFU_FAILED)
            SwitchToStateAsync(DFU_STATE_DECIDE);
        else if (param == DJ_DFU_INITIATED)
            SwitchToStateAsync(DFU_STATE_RECEIVER_UPDATE_RUNNING);
        break;
    default:
        break;
    }
}

void CQ620DFUDlg::OnDIDidMessage(std::uint64_t handle, int message)
{
    // While the mouse's update runs, receiver news only updates what is known
    // of the receiver: the restore after the update must not be skipped.
    const bool factsOnly = mouseUpdateRunning;
    switch (message) {
    case 19: {
        _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
        receiverDFU->getDeviceInfo(handle, info);
        if (receiverDFU->isBootloaderReceiver(handle, devio::pids::ReceiverQ620Bootloader)) {
            if (receiverHandle) {
                if (state == DFU_STATE_RECEIVER_UPDATE_RUNNING)
                    receiverHandle = handle;
            } else {
                receiverHandle = handle;
                KillTimer(timerReceiverGone);
                if (factsOnly)
                    receiverVersionKnown = true;
                else
                    SwitchToStateAsync(DFU_STATE_RECEIVER_IN_BOOTLOADER);
            }
            break;
        }
        if (handle == receiverHandle)
            break;
        if (!receiverHandle && receiverDFU->isReceiver(handle, devio::pids::ReceiverQ620)) {
            receiverHandle = handle;
            pairedMouseHandle = 0;
            SetTimer(timerReceiverWait, settings.receiverWaitMs);
        } else if (receiverHandle && receiverDFU->isChild(handle, receiverHandle)) {
            KillTimer(timerReceiverWait);
            if (receiverDFU->isDevice(handle, "620")) {
                pairedMouseHandle = handle;
            } else {
                // Another device behind this receiver: it is not the mouse's.
                receiverHandle = 0;
                if (!factsOnly)
                    SwitchToStateAsync(DFU_STATE_DECIDE);
            }
        }
        if (receiverHandle && pairedMouseHandle) {
            KillTimer(timerReceiverWait);
            if (!factsOnly)
                SwitchToStateAsync(DFU_STATE_CHECK_RECEIVER);
        }
        break;
    }
    case 20:
        if (handle != receiverHandle) {
            if (pairedMouseHandle == handle)
                pairedMouseHandle = 0;
            if (receiverHandle)
                break;
        } else {
            receiverHandle = 0;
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
        if (handle != receiverHandle || factsOnly)
            break;
        SwitchToStateAsync(pairedMouseHandle ? DFU_STATE_FINISHED : DFU_STATE_PAIR);
        break;
    default:
        break;
    }
}

bool CQ620DFUDlg::checkIfSecureDongle()
{
    _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
    if (!receiverDFU->getDeviceInfo(receiverHandle, info))
        return false;
    secureReceiver = info.VersionNumber == 0x0302 || info.VersionNumber == 0x3904;
    return true;
}

void CQ620DFUDlg::CheckReceiverVersion()
{
    int a = 0, b = 0, c = 0;
    if (!receiverDFU->getFWVersion(receiverHandle, a, b, c))
        return;
    const std::uint32_t value = (static_cast<std::uint32_t>(b) << 16) | static_cast<std::uint32_t>(c);
    if (!pairedMouseHandle)
        repairMouse = true;
    if (!checkIfSecureDongle())
        return;
    receiverUpToDate = skipDongle || receiverUpdated || (!force && (secureReceiver ? value > 0x40023 : value > 0x30022));
    receiverVersionKnown = true;
}

void CQ620DFUDlg::ChooseReceiverFiles()
{
    checkIfSecureDongle();
    receiverFirmwarePath.clear();
    receiverSignaturePath.clear();
    if (!g_cmdLineParams.forcedir.empty()) {
        const std::string folder = EscapeGlob(g_cmdLineParams.forcedir);
        FindFirstFile(folder + "/*.hex", receiverFirmwarePath);
        if (secureReceiver)
            FindFirstFile(folder + "/*.pkcs1", receiverSignaturePath);
    }
    if (receiverFirmwarePath.empty()) {
        char pid[8];
        std::snprintf(pid, sizeof pid, "%04X", unsigned(devio::pids::ReceiverQ620Bootloader));
        const std::string base = NSBundle::mainBundle().resourcePath() + "/firmware/";
        if (secureReceiver) {
            const std::string stem = base + "RQR3904_B0036_BOT03.02_B0009_PID" + pid + "_Pebbrin";
            receiverFirmwarePath = stem + ".hex";
            receiverSignaturePath = stem + ".pkcs1";
        } else {
            receiverFirmwarePath = base + "RQR3903_B0035_BOT03.01_B0008_PID" + pid + "_Pebbrin.hex";
        }
    }
}
