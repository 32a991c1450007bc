// The update controller: the mouse's arrival and removal, in application
// and in bootloader mode, and the version rule.
#include <cstdlib>
#include <tuple>

#include "CDevio.h"
#include "ProductIds.h"
#include "Q620DFUDlg.h"

void CQ620DFUDlg::onDeviceArrival(std::shared_ptr<devio::IDevice> dev)
{
    // After five failed transfers, and in the error state, nothing changes any more.
    if (RetryLimitReached() || state == DFU_STATE_ERROR)
        return;
    if (!dev || device)
        return;
    const int pid = dev->pid();
    if (pid == devio::pids::MouseBootloader) {
        device = dev;
        onTamberBootLoaderAttached();
    } else if (pid == devio::pids::MouseApplication) {
        device = dev;
        onTamberAttached();
    }
}

void CQ620DFUDlg::onDeviceRemoval(std::shared_ptr<devio::IDevice> dev)
{
    // Only the device held: another mouse of the same kind leaving changes nothing.
    if (!dev || !device || dev != device)
        return;
    const int pid = dev->pid();
    if (pid == devio::pids::MouseBootloader)
        onTamberBootLoaderDetached();
    else if (pid == devio::pids::MouseApplication)
        onTamberDetached();
}

bool CQ620DFUDlg::ParseMouseVersion(const std::string& text, unsigned& major, unsigned& minor, unsigned& build)
{
    const std::size_t first = text.find('.');
    if (first == std::string::npos)
        return false;
    const std::size_t second = text.find('.', first + 1);
    if (second == std::string::npos || second == first)
        return false;
    major = static_cast<unsigned>(std::atoi(text.c_str()));
    minor = static_cast<unsigned>(std::atoi(text.c_str() + first + 1));
    const std::string part = text.substr(second + 1);
    if (part.size() == 4 && part.compare(0, 2, "99") == 0)
        build = static_cast<unsigned>(std::atoi(part.c_str() + 2));
    else
        build = static_cast<unsigned>(std::atoi(part.c_str()));
    return true;
}

bool CQ620DFUDlg::MouseFirmwareCurrent(unsigned major, unsigned minor, unsigned build, unsigned short build6)
{
    return std::tie(major, minor, build) >= std::make_tuple(1u, 5u, 23u) && build6 > 24;
}

void CQ620DFUDlg::onTamberAttached()
{
    // The application firmware runs: the mouse is not in its bootloader.
    mouseInBootloader = false;
    dfuControl = device->feature<devio::IFeature00c2DFUControl>();
    if (!dfuControl)
        return;
    auto info = device->feature<devio::IFeature0003FirmwareInfo>();
    if (!info)
        return;
    std::string text;
    if (!info->GetFwFormattedVersion(&text))
        return;
    unsigned major = 0, minor = 0, build = 0;
    if (!ParseMouseVersion(text, major, minor, build))
        return;
    std::string prefix;
    unsigned short version = 0, build6 = 0;
    unsigned rdnf = 0;
    std::vector<devio::Byte> extra;
    if (!info->GetFwVersionInfo(6, &prefix, &version, &build6, &rdnf, &extra))
        return;
    ResetDfuProgress();
    if (restorePending && state != DFU_STATE_ERROR) {
        // Back after it left during the restore: the restore again.
        mouseVersionKnown = true;
        SwitchToState(DFU_STATE_RESTORE);
        return;
    }
    switch (state) {
    case DFU_STATE_WAIT_FOR_RESTART:
    case DFU_STATE_RESTORE:
        SwitchToState(DFU_STATE_RESTORE);
        break;
    case DFU_STATE_DEVICE_LOST:  // the mouse came back without its bootloader: enter it again
    case DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER:
        SwitchToState(DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER);
        break;
    case DFU_STATE_DECIDE:
        mouseVersionKnown = true;
        mouseUpToDate = skipMouse || receiverUpdated || (!force && MouseFirmwareCurrent(major, minor, build, build6));
        RestoreSavedCopyIfUpToDate();
        SwitchToState(DFU_STATE_DECIDE);
        break;
    default:
        break;
    }
}

void CQ620DFUDlg::onTamberBootLoaderAttached()
{
    KillTimer(timerMouseGone);
    if (state != DFU_STATE_DECIDE) {
        SwitchToState(DFU_STATE_SEND_MAIN_IMAGE);
        return;
    }
    mouseVersionKnown = true;
    repairMouse = true;
    mouseInBootloader = true;
    SwitchToState(DFU_STATE_DECIDE);
}

void CQ620DFUDlg::onTamberDetached()
{
    ClearDevice();
    ResetDfuProgress();
    if (pairingLockOpen) {
        // The device is released first, so that the window may close in 18.
        SwitchToState(DFU_STATE_POWER_CYCLE_MOUSE);
        return;
    }
    switch (state) {
    case DFU_STATE_DEVICE_LOST:
    case DFU_STATE_RECEIVER_PROGRESS:
    case DFU_STATE_START_RECEIVER_UPDATE:
        break;
    case DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER:
        SetTimer(timerMouseGone, settings.mouseGoneMs);
        break;
    default:
        mouseVersionKnown = false;
        SwitchToState(DFU_STATE_DECIDE);
        break;
    }
}

void CQ620DFUDlg::onTamberBootLoaderDetached()
{
    ClearDevice();
    ResetDfuProgress();
    switch (state) {
    case DFU_STATE_DEVICE_LOST:
    case DFU_STATE_WAIT_FOR_RESTART:
        KillTimer(timerMouseGone);  // the restart was taken
        if (!mouseRestarted)
            SwitchToState(DFU_STATE_DEVICE_LOST);
        break;
    case DFU_STATE_SEND_MAIN_IMAGE:
    case DFU_STATE_SEND_RADIO_IMAGE:
        SwitchToState(DFU_STATE_DEVICE_LOST);
        break;
    case DFU_STATE_ERROR:
        break;
    default:
        mouseVersionKnown = false;
        SwitchToState(DFU_STATE_DECIDE);
        break;
    }
}

void CQ620DFUDlg::ClearDevice()
{
    releaseDfuFeature();
    dfuControl.reset();
    device.reset();
}

void CQ620DFUDlg::releaseDfuFeature()
{
    if (!dfuFeature)
        return;
    Subscriber<devio::IFeature00d0DFU::Report>::unsubscribe(dfuFeature);
    dfuFeature.reset();
}

void CQ620DFUDlg::RefreshDeviceAttachedState()
{
    for (const auto& dev : devio::cdevio.devices())
        onDeviceArrival(dev);
    if (!device)
        SwitchToState(DFU_STATE_DECIDE);
}
