/*
 * Updates a device paired to a receiver by writing its image, in fixed-size packages, to register
 * 0xE2 of the device through the receiver. InitializeDFU checks the battery, asks the device into
 * update mode and then puts the receiver into update mode. ExecuteDFU sends the image and logs a
 * summary line. SendImage repeats passes: SendFullPackages sends each full package, the padded
 * last package follows, and CheckImage polls until the device settles, with restarts counted in a
 * shared Transfer. SendPackage turns each write and the reply's status byte into one answer code,
 * waiting for the link where a write failed.
 */
#include "CDFULite1.h"

#include "CDevice.h"
#include "CReceiver.h"
#include "CWirelessDevice.h"
#include "DFUConfiguration.h"
#include "DFUSettings.h"
#include "DJLogger.h"
#include "DJTexts.h"
#include "pevents.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kLiteUpdateRegister = 0xF0;   // the receiver's update mode
constexpr uint8_t kLitePackageRegister = 0xE2;  // the device's packages
constexpr uint8_t kLiteAnyDevice = 0x75;        // update mode for the next device that comes up in it
constexpr uint8_t kLiteEnter[2] = {0x4C, 0x54};
constexpr uint8_t kLiteLeave[3] = {'X', 'I', 'T'};
// A reset is sent up to five times and stops at the first accepted send.
constexpr uint32_t kLiteResetSends = 5;
constexpr uint32_t kLiteProgressBytes = 1500;  // smaller images report no progress

using LiteClock = std::chrono::steady_clock;

}  // namespace

// What one transfer counts.
struct CDFULite1::Transfer {
    // Starts when the Transfer is built, so the logged elapsed time covers every pass and restart.
    LiteClock::time_point started = LiteClock::now();
    uint32_t accepted = 0;  // full packages taken, every pass
    uint32_t retries = 0;
    uint32_t reconnections = 0;
    uint32_t restarts = 0;      // counted restarts
    bool restartFlag = true;    // flipped at each restart request of the device
    uint32_t packages = 0;      // packages of one pass
    uint32_t passAccepted = 0;  // taken in this pass
    uint32_t progressSent = 0;  // last progress event's value
    bool progress = false;
    bool cancelled = false;
    uint8_t control = kControlStart;  // of the last package
};

CDFULite1::CDFULite1(uint32_t engineFlags, IDFUEngineHost* host) : DFUReceiverToDevice(engineFlags, host) {}

// ---- packages ----

int CDFULite1::SendPackage(CWirelessDevice* device, uint8_t& control, const uint8_t* data, uint8_t size, int noWait)
{
    // Only packages of exactly kPackageData bytes are sent.
    if (size != kPackageData || device == nullptr || data == nullptr)
        return kUnusable;
    uint8_t package[1 + kPackageData];
    package[0] = control;
    std::memcpy(package + 1, data, kPackageData);
    uint8_t reply[3] = {};
    int hppStatus = 0;
    // Read before the write, so a reconnection during the write can still be noticed below.
    const uint32_t connections = device->GetConnectionCount();
    const DJ_STATUS written =
        device->SetRegisterCommand(kLitePackageRegister, sizeof package, package, sizeof reply, reply, &hppStatus);
    // In no-wait mode, used for resets, a failed write returns at once as kLinkBack without
    // waiting for the link.
    if (noWait)
        return written == DJ_SUCCESS ? kAccepted : kLinkBack;
    if (written != DJ_SUCCESS) {
        // A lost link: its return counts, also when it came before this wait.
        const bool linkLost = host_->CheckOnEvents(0, {DFU_EVENT_LINK_LOST}) == 0 ||
                              neosmart::WaitForEvent(device->GetLinkLostEvent().get(), 0) == 0;
        if (linkLost || written == DJ_LINK_LOSS)
            return WaitForLink();
        // No answer with the link up: only a reconnection from now on counts,
        // or one since the package was written (its loss and return both
        // handled by now: the reset would erase that return).
        if (written == DJ_DEVICE_ERROR) {
            neosmart::ResetEvent(device->GetConnectedEvent().get());
            if (device->GetConnectionCount() != connections)
                return kLinkBack;
            return WaitForLink();
        }
        return kNotWritten;
    }
    // The reply's first byte becomes the control byte of the next send of the same package. Error
    // is checked before restart, and restart before busy, so a byte with both restart and busy set
    // means kRestart.
    control = reply[0];
    if (control & kStatusError)
        return kDeviceFailed;
    if (control & kStatusRestart)
        return kRestart;
    if (control & kStatusBusy)
        return kBusy;
    return kAccepted;
}

int CDFULite1::WaitForLink()
{
    // Event 0 means the device reconnected, event 1 means quit, and a timeout means the link is
    // gone; any other wake-up means the package was not written.
    const uint32_t woke = host_->CheckOnEvents(GetDFUSettings().DefaultTotalAcceptableDelayInMS,
                                               {DFU_EVENT_DEVICE_CONNECTED, DFU_EVENT_QUIT});
    switch (woke) {
        case 0:
            return kLinkBack;
        case 1:
            return kUnusable;
        case IDFUEngineHost::kTimedOut:
            return kLinkGone;
        default:
            return kNotWritten;
    }
}

DJ_STATUS CDFULite1::SendResetCommand(CWirelessDevice* device)
{
    // Resets carry zero data, and the result is success whatever the device answered.
    const uint8_t zeros[kPackageData] = {};
    for (uint32_t send = 0; send < kLiteResetSends; ++send) {
        uint8_t control = kControlReset;
        if (SendPackage(device, control, zeros, kPackageData, 1) == kAccepted)
            break;
    }
    return DJ_SUCCESS;
}

// ---- the receiver's update mode ----

DJ_STATUS CDFULite1::IsReceiverOnDFU(CReceiver* receiver)
{
    if (receiver == nullptr)
        return DJ_INVALID_HANDLE;
    uint8_t data[3] = {};
    int hppStatus = 0;
    if (receiver->GetRegister(kLiteUpdateRegister, sizeof data, data, &hppStatus) != DJ_SUCCESS)
        return DJ_DEVICE_ERROR;
    // Positive only when the register reads back the three bytes last written on entry, including
    // the target byte, so a receiver set for another target reads negative.
    return std::memcmp(data, enterBytes_, sizeof data) == 0 ? DJ_POSITIVE_ANSWER : DJ_NEGATIVE_ANSWER;
}

DJ_STATUS CDFULite1::ActivateDFUModeOnReceiver(CReceiver* receiver, CWirelessDevice* device)
{
    if (receiver == nullptr)
        return DJ_INVALID_HANDLE;
    // With a device, the receiver targets that device's index; without one, the receiver waits for
    // whichever device next comes up in update mode.
    if (device) {
        device->SetUpdateMode(1);
        enterBytes_[2] = device->GetDeviceIndex();
    } else {
        receiver->SetWaitForUpdateMode(true);
        enterBytes_[2] = kLiteAnyDevice;
    }
    enterBytes_[0] = kLiteEnter[0];
    enterBytes_[1] = kLiteEnter[1];
    int hppStatus = 0;
    // The write's status is ignored; the read-back below decides.
    receiver->SetRegister(kLiteUpdateRegister, sizeof enterBytes_, enterBytes_, &hppStatus);
    DJ_STATUS result = DJ_DEVICE_ERROR;
    if (IsReceiverOnDFU(receiver) == DJ_POSITIVE_ANSWER) {
        // Only event 0, the expected arrival, counts as success; quit or a timeout leaves
        // DJ_DEVICE_ERROR.
        const uint32_t arrived = device ? DFU_EVENT_DEVICE_CONNECTED : DFU_EVENT_UPDATE_MODE_DEVICE;
        if (host_->CheckOnEvents(GetDFUSettings().DefaultMaxDFUAckTimeInMS, {arrived, DFU_EVENT_QUIT}) == 0)
            result = DJ_SUCCESS;
    }
    // A receiver left waiting would take the next device that arrives for one in update mode.
    if (result != DJ_SUCCESS && !device)
        receiver->SetWaitForUpdateMode(false);
    return result;
}

DJ_STATUS CDFULite1::DeactivateDFUModeOnReceiver(CReceiver* receiver)
{
    if (receiver == nullptr)
        return DJ_INVALID_HANDLE;
    int hppStatus = 0;
    return receiver->SetRegister(kLiteUpdateRegister, sizeof kLiteLeave, kLiteLeave, &hppStatus);
}

DJ_STATUS CDFULite1::ReadDUDInfos(FirmwareVersion* version, uint64_t* handle)
{
    HeldDevice heldReceiver(host_, parentHandle);
    auto* receiver = dynamic_cast<CReceiver*>(heldReceiver.get());
    if (receiver == nullptr)
        return DJ_INVALID_HANDLE;
    // The device is optional here: an unknown or zero deviceHandle takes the path through the
    // device that arrives in update mode.
    HeldDevice heldDevice(host_, deviceHandle);
    auto* device = dynamic_cast<CWirelessDevice*>(heldDevice.get());
    DJ_STATUS result = ActivateDFUModeOnReceiver(receiver, device);
    if (result == DJ_SUCCESS) {
        uint64_t found = 0;
        FirmwareVersion read;
        // Without an arriving device, the caller's version stays in read and is what the major
        // check below tests.
        if (version)
            read = *version;
        if (device) {
            read = device->GetFirmwareVersion();
            found = device->GetHandle();
        } else {
            HeldDevice arrived(host_, receiver->GetUpdateModeHandle());
            if (arrived) {
                read = arrived->GetFirmwareVersion();
                found = arrived->GetHandle();
            }
        }
        // A major of 0 is treated as no firmware read, so the handle is cleared and the call
        // fails.
        if (read.major == 0) {
            found = 0;
            result = DJ_DEVICE_ERROR;
        }
        if (version)
            *version = read;
        if (handle)
            *handle = found;
    }
    // The receiver leaves update mode whether or not the reading succeeded.
    DeactivateDFUModeOnReceiver(receiver);
    return result;
}

// ---- the update ----

DJ_STATUS CDFULite1::InitializeDFU()
{
    Milestone(DFU_MILESTONE_WIRELESS_INIT);
    HeldDevice heldDevice(host_, deviceHandle);
    HeldDevice heldReceiver(host_, parentHandle);
    auto* device = dynamic_cast<CWirelessDevice*>(heldDevice.get());
    auto* receiver = dynamic_cast<CReceiver*>(heldReceiver.get());
    if (device == nullptr || receiver == nullptr)
        return DJ_INVALID_HANDLE;
    // With bit value 2 set in flags, the battery check and the device's activation are skipped,
    // and only the receiver is put into update mode.
    if ((flags & 2) == 0) {
        const uint32_t battery = device->RefreshBatteryStatus(nullptr, 0);
        // Battery values 4, 5 and 6 are signalled with parameter 2, and value 2 with parameter 1;
        // all of them stop the update with DJ_LOW_BATTERY.
        if (battery == 4 || battery == 5 || battery == 6) {
            Signal(DJ_EVENT_DFU_BATTERY_CHECK, targetHandle, 2);
            return DJ_LOW_BATTERY;
        }
        if (battery == 2) {
            Signal(DJ_EVENT_DFU_BATTERY_CHECK, targetHandle, 1);
            return DJ_LOW_BATTERY;
        }
        // Only a reconnection after the request shows the device in update mode.
        neosmart::ResetEvent(device->GetConnectedEvent().get());
        if (device->ActivateDFUModeOnDevice(device) != DJ_SUCCESS)
            return DJ_DEVICE_ERROR;
    }
    // The receiver's wait for DFU_EVENT_DEVICE_CONNECTED relies on the connected event having been
    // reset above.
    return ActivateDFUModeOnReceiver(receiver, device);
}

DJ_STATUS CDFULite1::ExecuteDFU()
{
    HeldDevice held(host_, deviceHandle);
    auto* device = dynamic_cast<CWirelessDevice*>(held.get());
    if (device == nullptr)
        return DJ_INVALID_HANDLE;
    const SFirmware* firmware = image_ ? &image_->firmware : nullptr;
    if (firmware == nullptr || !firmware->data || firmware->size == 0)
        return DJ_RESOURCE_ERROR;
    ApplyWirelessOverrides(*firmware);
    Transfer transfer;
    // Rounds up. Example: a size of 10 × kPackageData + 1 gives 11 packages, the last holding one
    // byte.
    transfer.packages = (firmware->size + kPackageData - 1) / kPackageData;
    transfer.progress = firmware->size >= kLiteProgressBytes;
    Milestone(DFU_MILESTONE_WIRELESS_TRANSFER);

    const DJ_STATUS result = SendImage(device, firmware->data.get(), firmware->size, transfer);

    if (result == DJ_SUCCESS)
        Milestone(DFU_MILESTONE_WIRELESS_SUCCESS);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(LiteClock::now() - transfer.started).count();
    const _DJ_DEVICEINFO info = device->GetDeviceInfo();
    char line[512];
    // The fields are separated by semicolons: engine, device name of up to 80 characters, attempt
    // number (the counter grows by one per log), outcome, elapsed ms, accepted packages, retries,
    // reconnections, restarts, and the status text on failure.
    std::snprintf(line, sizeof line, "%s;%.80s;%d;%s;%d;%d;%d;%d;%d;%s", "DFU Lite 1", info.Name,
                  int(CDFUConfiguration::g_DFUAttempt.fetch_add(1)), result == DJ_SUCCESS ? "SUCCESS" : "FAILURE",
                  int(elapsed), int(transfer.accepted), int(transfer.retries), int(transfer.reconnections),
                  int(transfer.restarts), result == DJ_SUCCESS ? "" : StatusText(result));
    DJLogger::Instance().DFULog(line);
    return result;
}

DJ_STATUS CDFULite1::SendImage(CWirelessDevice* device, const uint8_t* image, uint32_t size, Transfer& transfer)
{
    for (;;) {
        // progressSent is not reset, so after a restart no progress event goes out until the new
        // pass passes the highest percentage already sent.
        transfer.passAccepted = 0;
        DJ_STATUS result = SendFullPackages(device, image, size, transfer);
        if (result == DJ_NEGATIVE_ANSWER) {
            // The device asked for the image again: every second request counts.
            transfer.restartFlag = !transfer.restartFlag;
            if (const DJ_STATUS r = CountRestart(transfer, transfer.restartFlag ? 1 : 0))
                return r;
            continue;
        }
        if (result != DJ_SUCCESS)
            return result;

        // The last package: what is left, filled with 0xFF.
        const uint32_t offset = (transfer.packages - 1) * kPackageData;
        uint8_t last[kPackageData];
        std::memset(last, 0xFF, sizeof last);
        std::memcpy(last, image + offset, size - offset);
        if (QuitRequested())
            return DJ_GENERIC_DFU_ERROR;
        // This is the toggle left by the last full package, or kControlStart when the image fits
        // in one package.
        uint8_t control = transfer.control;
        const int answer = SendPackage(device, control, last, kPackageData, 0);
        if (answer == kRestart) {
            if (const DJ_STATUS r = CountRestart(transfer, 1))
                return r;
            continue;
        }
        // Any other answer, busy or a returned link included, ends the transfer.
        if (answer != kAccepted)
            return DJ_GENERIC_DFU_ERROR;
        ++transfer.passAccepted;
        Progress(transfer);
        Milestone(DFU_MILESTONE_DATA_SENT);

        result = CheckImage(device);
        if (result != DJ_NEGATIVE_ANSWER)
            return result;
        if (const DJ_STATUS r = CountRestart(transfer, 1))
            return r;
    }
}

// Every full package of one pass: 0 when the last package is due (its control
// byte in the transfer), 5 when the device asked for the image again, else
// the failure.
DJ_STATUS CDFULite1::SendFullPackages(CWirelessDevice* device, const uint8_t* image, uint32_t size, Transfer& transfer)
{
    const DFUSettings& settings = GetDFUSettings();
    uint8_t control = kControlStart;
    uint8_t toggle = 0;
    // The strict comparison leaves a package that ends exactly at size to the last-package step.
    for (uint32_t offset = 0; offset + kPackageData < size;) {
        // sends counts the resends of this package, and first marks its first send, for the time
        // limit below.
        uint32_t sends = 0;
        const auto first = LiteClock::now();
        for (;;) {
            const int answer = SendPackage(device, control, image + offset, kPackageData, 0);
            switch (answer) {
                case kDeviceFailed:
                    return DJ_CRITICAL_ERROR;
                case kUnusable:
                    return DJ_INVALID_HANDLE;
                case kLinkGone:
                    return DJ_DEVICE_ERROR;
                default:
                    break;
            }
            // Set when a cancel or quit arrived during a resend; this answer is then discarded and
            // the transfer ends.
            if (transfer.cancelled)
                return DJ_GENERIC_DFU_ERROR;  // the send after a cancel
            const bool accepted = answer == kAccepted;
            if (accepted) {
                ++transfer.accepted;
                ++transfer.passAccepted;
                Progress(transfer);
                // Each accepted package flips the toggle between 0 and kControlToggle, and that
                // value replaces the control byte the device returned.
                toggle ^= kControlToggle;
                control = toggle;
                offset += kPackageData;
            }
            // Events 0 and 1 are cancel and quit. After an accepted package the transfer stops at
            // once; otherwise one more send happens first.
            if (host_->CheckOnEvents(0, {DFU_EVENT_CANCEL, DFU_EVENT_QUIT}) < 2) {
                transfer.cancelled = true;
                if (accepted)
                    return DJ_GENERIC_DFU_ERROR;
            }
            if (accepted)
                break;
            if (answer == kRestart)
                return DJ_NEGATIVE_ANSWER;
            // The same package again, with the device's status as its control byte.
            const uint32_t limit = settings.DefaultMaxSinglePacketAttempts;
            // A nonzero limit caps the resends of one package; a zero limit uses
            // DefaultMaxDFUAckTimeInMS, counted from the first send, instead.
            if (limit != 0) {
                if (sends >= limit)
                    return DJ_GENERIC_DFU_ERROR;
                ++sends;
            } else if (LiteClock::now() - first >= std::chrono::milliseconds(settings.DefaultMaxDFUAckTimeInMS)) {
                return DJ_GENERIC_DFU_ERROR;
            }
            ++transfer.retries;
            // A returned link is resent without the ping pause.
            if (answer == kLinkBack)
                ++transfer.reconnections;
            else
                Pause(settings.DefaultPingDelayInMS);
        }
    }
    // Hands the control byte for the last package to SendImage.
    transfer.control = control;
    return DJ_SUCCESS;
}

// The device checks the image: 0 good, 5 to send it again, 12.
DJ_STATUS CDFULite1::CheckImage(CWirelessDevice* device)
{
    const DFUSettings& settings = GetDFUSettings();
    const uint8_t zeros[kPackageData] = {};
    uint32_t elapsed = 0;
    for (;;) {
        if (QuitRequested())
            return DJ_GENERIC_DFU_ERROR;
        uint8_t control = kControlCheck;
        const int answer = SendPackage(device, control, zeros, kPackageData, 0);
        const uint32_t ping = settings.DefaultPingDelayInMS;
        Pause(ping);
        // Each poll counts at least 1 ms, so a ping delay of 0 still reaches
        // DefaultMaxTimeRequiredForCRCInMS; the sends' own time is not counted.
        elapsed += std::max<uint32_t>(ping, 1);
        const bool late = elapsed >= settings.DefaultMaxTimeRequiredForCRCInMS;
        const bool restarts = settings.DefaultMaxRestarts != 0;
        // Busy ends the check as success unless the time is over and restarts are allowed. With
        // DefaultMaxRestarts at 0, busy is always success.
        if (answer == kBusy && !(late && restarts))
            return DJ_SUCCESS;
        if (answer == kBusy || (answer == kRestart && late && restarts)) {
            SendResetCommand(device);
            return DJ_NEGATIVE_ANSWER;
        }
        if (answer == kRestart)
            return DJ_NEGATIVE_ANSWER;
        // Other answers keep polling until the time is over; then the check fails when restarts
        // are off, or resets and asks for another pass.
        if (!late)
            continue;
        if (!restarts)
            return DJ_GENERIC_DFU_ERROR;
        SendResetCommand(device);
        return DJ_NEGATIVE_ANSWER;
    }
}

DJ_STATUS CDFULite1::CountRestart(Transfer& transfer, uint32_t added)
{
    transfer.restarts += added;
    // Once any restart has been counted, the milestone is sent again even when 0 is added.
    if (transfer.restarts != 0)
        Milestone(DFU_MILESTONE_WIRELESS_RESTART);
    // Fails once the count exceeds DefaultMaxRestarts. Example: with a maximum of 3, the fourth
    // counted restart ends the update.
    return transfer.restarts > GetDFUSettings().DefaultMaxRestarts ? DJ_GENERIC_DFU_ERROR : DJ_SUCCESS;
}

void CDFULite1::Progress(Transfer& transfer)
{
    if (!transfer.progress || transfer.packages == 0)
        return;
    const uint32_t percent =
        std::min<uint32_t>(100, uint32_t(uint64_t(transfer.passAccepted) * 100 / transfer.packages));
    // Only rising percentages are signalled. Example: 37 of 50 packages gives 74.
    if (percent > transfer.progressSent) {
        transfer.progressSent = percent;
        Signal(DJ_EVENT_DFU_PROGRESS, targetHandle, percent);
    }
}

// True when ms is 0 or the full pause ran; false when quit arrived during it.
bool CDFULite1::Pause(uint32_t ms) { return ms == 0 || host_->CheckOnEvents(ms, {DFU_EVENT_QUIT}) != 0; }

DJ_STATUS CDFULite1::UninitializeDFU()
{
    {
        // The inner scope releases the device before the receiver is taken.
        HeldDevice held(host_, deviceHandle);
        auto* device = dynamic_cast<CWirelessDevice*>(held.get());
        // A reset is sent when either of the two lowest flag bits is set.
        if ((flags & 3) != 0 && device)
            SendResetCommand(device);
    }
    HeldDevice heldReceiver(host_, parentHandle);
    return DeactivateDFUModeOnReceiver(dynamic_cast<CReceiver*>(heldReceiver.get()));
}

DJ_STATUS CDFULite1::ExecuteRecoveryProcedure(DJ_STATUS result)
{
    {
        // The reset goes to any device still found, the receiver leaves update mode, and the given
        // result comes back unchanged.
        HeldDevice held(host_, deviceHandle);
        if (auto* device = dynamic_cast<CWirelessDevice*>(held.get()))
            SendResetCommand(device);
    }
    HeldDevice heldReceiver(host_, parentHandle);
    if (auto* receiver = dynamic_cast<CReceiver*>(heldReceiver.get()))
        DeactivateDFUModeOnReceiver(receiver);
    return result;
}
