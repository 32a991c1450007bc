// The update controller: the mouse's arrival and removal, in application
// and in bootloader mode, and the version rule.
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "AppText.h"
#include "CDevio.h"
#include "Feature1300LEDControl.h"
#include "Feature8070ColorLEDEffects.h"
#include "Feature8100OnboardProfiles.h"
#include "ProductIds.h"
#include "Q620DFUDlg.h"

namespace {

// States that only look at the receiver and then decide, by themselves: a
// mouse met there is judged for that decision, as in the decision itself.
// A run meets them at its start, when the receiver's news comes while the
// mouse arrives.
bool OnTheWayToDecide(DFU_STATE state)
{
    return state == DFU_STATE_CHECK_RECEIVER || state == DFU_STATE_RECEIVER_IN_BOOTLOADER;
}

}  // namespace

void CQ620DFUDlg::onDeviceArrival(std::shared_ptr<devio::IDevice> dev)
{
    if (holdWhileBusy([this, dev] { onDeviceArrival(dev); }))
        return;
    if (!dev)
        return;
    const int pid = dev->pid();
    // After five failed transfers, and in the error state, nothing is asked
    // of the mouse any more: only where it is counts.
    if (RetryLimitReached() || state == DFU_STATE_ERROR) {
        mouseSeenInError(dev);
        return;
    }
    if (device)
        return;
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
    if (holdWhileBusy([this, dev] { onDeviceRemoval(dev); }))
        return;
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

// What the application firmware tells when it attaches.
struct CQ620DFUDlg::MouseFacts {
    std::shared_ptr<devio::IFeature00c2DFUControl> control;
    bool judged = false;  // both versions read and parsed
    unsigned major = 0, minor = 0, build = 0;
    unsigned short build6 = 0;
    std::string identity;  // its unit ID, else its model and product ID
    // The firmware it runs, as its settings copy names it.
    std::string firmware() const
    {
        return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + " radio " +
               std::to_string(build6);
    }
    // ... as the window names it.
    std::string shown() const
    {
        return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + ", radio build " +
               std::to_string(build6);
    }
    // Why it is not judged: the mouse stopped answering, rather than lacked a
    // feature or told a version that cannot be read.
    bool stoppedAnswering = false;
};

// On the request thread: the bootloader control feature, the main
// firmware's version and the radio firmware's build, until one is missing.
CQ620DFUDlg::MouseFacts CQ620DFUDlg::ReadMouseFacts(devio::IDevice& mouse)
{
    MouseFacts facts;
    devio::clearError();
    const auto stopped = [&facts] {
        facts.stoppedAnswering = DeviceRequests::StoppedAnswering(devio::errcode);
        return facts;
    };
    auto info = mouse.feature<devio::IFeature0003FirmwareInfo>();
    if (!info)
        return stopped();
    {
        // Which mouse this is, for the settings copy, whatever firmware it
        // runs: its unit ID, else (it has none) its model and product; not
        // known when the mouse does not say.
        unsigned count = 0, unit = 0, transport = 0, model = 0, pid2 = 0, pid3 = 0, extended = 0;
        char name[64];
        if (info->GetEntityCount(&count, &unit, &transport, &model, &pid2, &pid3, &extended, devio::UseCache)) {
            if (unit != 0)
                std::snprintf(name, sizeof name, "unit %08X", unit);
            else
                std::snprintf(name, sizeof name, "model %04X product %04X", model & 0xFFFF,
                              unsigned(mouse.pid()) & 0xFFFF);
            facts.identity = name;
        }
    }
    facts.control = mouse.feature<devio::IFeature00c2DFUControl>();
    if (!facts.control)
        return stopped();
    std::string text;
    if (!info->GetFwFormattedVersion(&text))
        return stopped();
    if (!ParseMouseVersion(text, facts.major, facts.minor, facts.build))
        return facts;
    std::string prefix;
    unsigned short version = 0;
    unsigned rdnf = 0;
    std::vector<devio::Byte> extra;
    facts.judged = info->GetFwVersionInfo(6, &prefix, &version, &facts.build6, &rdnf, &extra);
    if (!facts.judged)
        return stopped();
    if (facts.judged) {
        // The objects of the features the backup and the restore use are
        // made now, while the mouse answers: making one takes requests of its
        // own, each with every retry when the mouse is silent.
        mouse.feature<devio::IFeature8070ColorLEDEffects>();
        mouse.feature<devio::IFeature1300LEDControl>();
        mouse.feature<devio::IFeature8100OnboardProfiles>();
    }
    return facts;
}

void CQ620DFUDlg::onTamberAttached()
{
    // The application firmware runs: the mouse is not in its bootloader.
    mouseInBootloader = false;
    mouseLastSeenInBootloader_ = false;
    // Which mouse this is is known once its firmware says (mouseRead).
    settingsBackup.mouseArrives();
    auto mouse = device;
    request(mouse, [mouse, this]() -> Continuation {
        auto facts = std::make_shared<MouseFacts>(ReadMouseFacts(*mouse));
        return [this, mouse, facts] { mouseRead(mouse, *facts); };
    });
}

void CQ620DFUDlg::mouseRead(const std::shared_ptr<devio::IDevice>& mouse, const MouseFacts& facts)
{
    if (device != mouse)
        return;
    dfuControl = facts.control;
    // Back from the flash this run wrote: it must run what the update was for.
    const bool backFromFlash =
        mouseRestarted && state != DFU_STATE_ERROR &&
        (state == DFU_STATE_WAIT_FOR_RESTART || state == DFU_STATE_RESTORE || state == DFU_STATE_DEVICE_LOST);
    // Which mouse it is and what it runs, also when that is not this
    // update's firmware (its settings copy is looked at then too). Seen
    // after this run began writing its flash, whatever firmware it runs: the
    // state of the settings it holds is read before the run can end.
    if (!facts.identity.empty())
        settingsBackup.mouseIdentified(facts.identity, facts.judged ? facts.firmware() : std::string(), mouseRestarted);
    if (backFromFlash && !MouseTookItsFirmware(facts))
        return;
    if (!dfuControl || !facts.judged) {
        refreshUndecidedText();  // this mouse cannot be judged
        return;
    }
    ResetDfuProgress();
    if (settingsBackup.restorePending() && state != DFU_STATE_ERROR) {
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
        case DFU_STATE_DEVICE_LOST:
            if (mouseRestarted) {  // back late with its new firmware
                SwitchToState(DFU_STATE_RESTORE);
                break;
            }
            // the mouse came back without its bootloader: enter it again
            [[fallthrough]];
        case DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER:
            SwitchToState(DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER);
            break;
        case DFU_STATE_DECIDE:
        case DFU_STATE_CHECK_RECEIVER:
        case DFU_STATE_RECEIVER_IN_BOOTLOADER:
            mouseVersionKnown = true;
            {
                const bool current = MouseFirmwareCurrent(facts.major, facts.minor, facts.build, facts.build6);
                mouseUpToDate = skipMouse || receiverUpdated || (!force && current);
                // Up to date only by -skipmouse: the end says what it runs.
                mouseLeftVersion_ = skipMouse && !current ? facts.shown() : std::string();
            }
            RestoreSavedCopyIfUpToDate();
            if (!OnTheWayToDecide(state))  // else the decision on its way takes it
                SwitchToState(DFU_STATE_DECIDE);
            break;
        default:
            break;
    }
}

void CQ620DFUDlg::settingsReadInError(const std::shared_ptr<devio::IDevice>& mouse)
{
    // Which mouse it is decides whose settings copy it holds.
    request(mouse, [mouse, this]() -> Continuation {
        auto facts = std::make_shared<MouseFacts>(ReadMouseFacts(*mouse));
        return [this, mouse, facts] {
            if (facts->identity.empty())
                return;
            if (settingsBackup.mouseIdentified(facts->identity, facts->judged ? facts->firmware() : std::string(),
                                               mouseRestarted))
                recordSettingsAfterFlash(mouse, [this] { showErrorText(); });
        };
    });
}

bool CQ620DFUDlg::MouseTookItsFirmware(const MouseFacts& facts)
{
    // The version rule that decided the update, whatever forced it. A mouse
    // that stopped answering is judged when it answers again.
    if (facts.stoppedAnswering ||
        (facts.control && facts.judged && MouseFirmwareCurrent(facts.major, facts.minor, facts.build, facts.build6)))
        return true;
    const std::string reported = facts.judged ? facts.shown() : LoadText("IDS_VERSION_UNREADABLE");
    settingsReadThenError(LoadText("IDS_MOUSE_WRONG_FIRMWARE") + " " + reported + "\n" +
                          LoadText("IDS_CHECK_THE_FILES"));
    return false;
}

void CQ620DFUDlg::onTamberBootLoaderAttached()
{
    KillTimer(timerMouseGone);
    // A mouse that runs its bootloader is never up to date, whatever was
    // judged before (of this mouse before it went there, or of another),
    // and cannot pair with the receiver.
    mouseUpToDate = false;
    mouseLastSeenInBootloader_ = true;
    // The bootloader this run sent the mouse into is still that mouse; one
    // met otherwise is not known before its firmware answers.
    settingsBackup.mouseArrives(state == DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER);
    if (state != DFU_STATE_DECIDE && !OnTheWayToDecide(state)) {
        SwitchToState(DFU_STATE_SEND_MAIN_IMAGE);
        return;
    }
    mouseVersionKnown = true;
    repairMouse = true;
    mouseInBootloader = true;
    if (!OnTheWayToDecide(state))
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
            if (!mouseRestarted) {
                KillTimer(timerMouseGone);
                SwitchToState(DFU_STATE_DEVICE_LOST);
            } else {
                // The restart was taken: the new firmware is waited for, not for ever.
                SetTimer(timerMouseGone, settings.mouseGoneMs);
            }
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
