#include "ReceiverUpdate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <sys/stat.h>

#include "ProductIds.h"
#include "platform/Foundation/NSBundle.h"

ReceiverUpdate::ReceiverUpdate(std::unique_ptr<cReceiverDFU> library, bool acceptTestImages)
    : receiverDFU(library ? std::move(library) : std::make_unique<cReceiverDFU>()), acceptTestImages_(acceptTestImages)
{}

bool ReceiverUpdate::Initialize(DJ_CALLBACK callback, void* context)
{
    return receiverDFU->Initialize(callback, context);
}

void ReceiverUpdate::Deinitialize() { receiverDFU->Deinitialize(); }

// --- the library's messages ---------------------------------------------------------

ReceiverUpdate::Arrival ReceiverUpdate::Arrived(std::uint64_t handle, bool updateState, bool updatedState)
{
    Arrival arrival;
    _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
    receiverDFU->getDeviceInfo(handle, info);
    if (receiverDFU->isBootloaderReceiver(handle, devio::pids::ReceiverQ620Bootloader)) {
        if (receiverHandle) {
            if (handle == receiverHandle)
                return arrival;
            // The receiver restarted into its bootloader during its update,
            // or, when it already ran its bootloader, came back in it after
            // the flash (its bootloader refused the image): that arrival
            // may come before the update's end or before the removal of
            // the bootloader that took the image.
            const bool running = updateState || receiverUpdateRunning;
            const bool back = receiverInBootloader && (running || updatedState);
            // Our update failed (its end came before this news): the
            // receiver known to run its firmware went to its bootloader for
            // it and is there now.
            const bool leftThere = !receiverInBootloader && !running && !updatedState && endedFailed_;
            if (running || back || leftThere) {
                receiverHandle = handle;
                receiverInBootloader = true;
                backWithFirmware_ = false;
            }
            if (back && receiverUpdateRunning)
                receiverBackInBootloader = true;  // state 10 once the update has ended
            else if (back || leftThere)
                arrival.bootloaderAgain = true;
        } else {
            // The bootloader that took the image gone and back before the end.
            if (receiverUpdateRunning && receiverInBootloader)
                receiverBackInBootloader = true;
            receiverHandle = handle;
            receiverInBootloader = true;
            backWithFirmware_ = false;
            arrival.bootloaderTaken = true;
        }
        return arrival;
    }
    if (handle == receiverHandle)
        return arrival;
    // The updated receiver back with a new handle, before or after the
    // old one's removal: it replaces the one known.
    const bool replaces = updatedState || receiverUpdateRunning;
    if ((!receiverHandle || replaces) && receiverDFU->isReceiver(handle, devio::pids::ReceiverQ620)) {
        receiverHandle = handle;
        receiverInBootloader = false;
        flashTaken_ = false;  // seen running its firmware
        // Back during or after our update: the library's progress news still
        // on its way tells of the flash that is over.
        backWithFirmware_ = receiverUpdateRunning || updatedState;
        pairedMouseHandle = 0;
        arrival.receiverTaken = true;
    } else if (receiverHandle && receiverDFU->isChild(handle, receiverHandle)) {
        arrival.childSeen = true;
        if (receiverDFU->isDevice(handle, "620")) {
            pairedMouseHandle = handle;
            mouseUnpaired = false;
        } else {
            // Another device behind this receiver: it is not the mouse's.
            receiverHandle = 0;
            arrival.otherDevice = true;
        }
    }
    arrival.bothKnown = receiverHandle && pairedMouseHandle;
    return arrival;
}

bool ReceiverUpdate::Removed(std::uint64_t handle)
{
    if (handle != receiverHandle) {
        if (pairedMouseHandle == handle)
            pairedMouseHandle = 0;
        return !receiverHandle;
    }
    receiverHandle = 0;
    return true;
}

bool ReceiverUpdate::Progress(std::uint64_t param)
{
    if (!receiverUpdateRunning)
        return false;
    receiverPercent = static_cast<std::uint32_t>(std::min<std::uint64_t>(param, 100));
    // A share its bootloader took; not once the receiver was seen back with
    // its firmware (this news was on its way from the flash before that).
    if (receiverPercent > 0 && !backWithFirmware_)
        flashTaken_ = true;
    return true;
}

bool ReceiverUpdate::UpdateEnded(bool succeeded)
{
    receiverUpdateRunning = false;
    endedFailed_ = !succeeded;
    // Refused only on the library's word: its bootloader refused the image
    // after answering every part of it as taken. Its share of the image
    // says nothing of that (the block engines report all of it at the end
    // of every download, also one cut short).
    DJ_DFUEND end{};
    imageRefused_ = !succeeded && receiverDFU->updateEnd(end) && end.handle == updateHandle_ && end.imageRefused;
    return std::exchange(receiverBackInBootloader, false);
}

// --- the firmware files ---------------------------------------------------------------

bool ReceiverUpdate::checkIfSecureDongle()
{
    _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
    if (!receiverDFU->getDeviceInfo(receiverHandle, info))
        return false;
    secureReceiver = info.VersionNumber == 0x0302 || info.VersionNumber == 0x3904;
    return true;
}

bool ReceiverUpdate::ChooseReceiverFiles(const std::string& forcedir)
{
    // A receiver whose kind cannot be read now is not checked now either:
    // the choice among several waits for its kind.
    const bool kindKnown = checkIfSecureDongle();
    receiverFirmwarePath.clear();
    receiverSignaturePath.clear();
    problems_.clear();
    // The bundle's files for the receiver's kind.
    char pid[8];
    std::snprintf(pid, sizeof pid, "%04X", unsigned(devio::pids::ReceiverQ620Bootloader));
    const std::string stem = secureReceiver ? std::string("RQR3904_B0036_BOT03.02_B0009_PID") + pid + "_Pebbrin"
                                            : std::string("RQR3903_B0035_BOT03.01_B0008_PID") + pid + "_Pebbrin";
    if (forcedir.empty()) {
        const std::string base = NSBundle::mainBundle().resourcePath() + "/firmware/";
        receiverFirmwarePath = base + stem + ".hex";
        if (secureReceiver)
            receiverSignaturePath = base + stem + ".pkcs1";
        return true;
    }
    // The folder given is the only place: none there is named as missing.
    // Of several files, the one named as the bundle's for the receiver's
    // kind; none of them so named leaves the choice open.
    const std::string folder = EscapeGlob(forcedir);
    const std::vector<std::string> images = FindFiles(folder + "/*.hex");
    receiverFirmwarePath = PickImage(images, stem + ".hex");
    if (images.empty())
        receiverFirmwarePath = forcedir + "/*.hex";
    else if (receiverFirmwarePath.empty() && !kindKnown)
        receiverFirmwarePath = images.front();
    else if (receiverFirmwarePath.empty())
        problems_.several.push_back({forcedir, images, stem + ".hex"});
    // A receiver that takes signed firmware only needs its signature: none
    // there is named as missing. Of several, the one of the image taken.
    if (secureReceiver) {
        const std::string image = receiverFirmwarePath.empty() ? stem + ".hex" : FileName(receiverFirmwarePath);
        const std::string signature = image.substr(0, image.rfind('.')) + ".pkcs1";
        const std::vector<std::string> signatures = FindFiles(folder + "/*.pkcs1");
        receiverSignaturePath = PickImage(signatures, signature);
        if (signatures.empty())
            receiverSignaturePath = forcedir + "/*.pkcs1";
        else if (receiverSignaturePath.empty() && !kindKnown)
            receiverSignaturePath = signatures.front();
        else if (receiverSignaturePath.empty())
            problems_.several.push_back({forcedir, signatures, signature});
    }
    return problems_.several.empty();
}

ReceiverUpdate::FileStamp ReceiverUpdate::Stamp(const std::string& path)
{
    FileStamp stamp;
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return stamp;
    stamp.present = true;
    stamp.size = static_cast<long long>(info.st_size);
    stamp.seconds = static_cast<long long>(info.st_mtim.tv_sec);
    stamp.nanoseconds = info.st_mtim.tv_nsec;
    return stamp;
}

ReceiverUpdate::CheckedFiles ReceiverUpdate::FilesNow() const
{
    // A receiver that takes signed firmware only is checked with its signature.
    CheckedFiles files;
    files.handle = receiverHandle;
    files.firmware = receiverFirmwarePath;
    files.firmwareStamp = Stamp(receiverFirmwarePath);
    if (secureReceiver) {
        files.signature = receiverSignaturePath;
        files.signatureStamp = Stamp(receiverSignaturePath);
    }
    return files;
}

bool ReceiverUpdate::ReceiverFirmwareUsable()
{
    problems_.clear();
    // Taken before the check reads the files: a file changed while it reads
    // differs from it afterwards.
    const CheckedFiles now = FilesNow();
    if (checked_ && *checked_ == now && now.firmwareStamp.present)
        return true;  // unchanged since they passed the check
    checked_.reset();
    const bool withSignature = secureReceiver;
    // Read as the update reads it, by the engine that would write it; a test
    // image never reaches a real receiver.
    DJ_FILECHECK check{};
    check.acceptTestImage = acceptTestImages_ ? 1 : 0;
    const std::string& firmware = receiverFirmwarePath;
    const std::string& signature = receiverSignaturePath;
    const DJ_STATUS checkedByLibrary = receiverDFU->checkFirmwareFiles(
        receiverHandle, firmware.c_str(), withSignature ? signature.c_str() : nullptr, check);
    // A signature the library read (or refused for want of a whole line)
    // that is shorter than the receiver checks its image by.
    const bool signatureShort = withSignature &&
                                (check.signature == DJ_FILE_READ || check.signature == DJ_FILE_REFUSED) &&
                                now.signatureStamp.size < static_cast<long long>(kReceiverSignatureBytes);
    if (checkedByLibrary == DJ_SUCCESS && !signatureShort) {
        checked_ = now;
        return true;
    }
    const std::pair<const std::string*, std::uint32_t> files[] = {
        {&firmware, check.firmware}, {withSignature ? &signature : nullptr, check.signature}};
    for (const auto& [path, state] : files) {
        if (path == &signature && signatureShort)
            problems_.unusable.emplace_back("IDS_SIGNATURE_TOO_SHORT",
                                            *path + " (" + std::to_string(now.signatureStamp.size) + " of " +
                                                std::to_string(kReceiverSignatureBytes) + " bytes)");
        else if (path == &signature && state == DJ_FILE_MISSING)
            problems_.unusable.emplace_back("IDS_SIGNATURE_MISSING", *path);
        else if (path && state == DJ_FILE_MISSING)
            problems_.tried.push_back(*path);
        else if (path && state == DJ_FILE_UNREADABLE)
            problems_.unusable.emplace_back("IDS_FIRMWARE_UNREADABLE", *path);
        else if (path && state == DJ_FILE_REFUSED)
            problems_.unusable.emplace_back("IDS_RECEIVER_FIRMWARE_REFUSED", *path);
    }
    if (!problems_.tried.empty() || !problems_.unusable.empty())
        return false;
    if (check.firmware == DJ_FILE_TEST_IMAGE)
        problems_.refused.push_back(firmware);
    else
        problems_.unusable.emplace_back("IDS_RECEIVER_FIRMWARE_REFUSED",
                                        firmware + (withSignature ? ", " + signature : ""));
    return false;
}

// --- the update ---------------------------------------------------------------------

bool ReceiverUpdate::StartUpdate()
{
    receiverFirmwareBefore.clear();
    _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
    if (receiverDFU->getDeviceInfo(receiverHandle, info))
        receiverFirmwareBefore.assign(info.FW, strnlen(info.FW, sizeof info.FW));
    // A start refused (the library busy with an update of ours) leaves that
    // update running.
    if (!receiverDFU->doDFU(receiverHandle, receiverFirmwarePath.c_str(),
                            secureReceiver ? receiverSignaturePath.c_str() : nullptr))
        return false;
    receiverUpdateRunning = true;
    backWithFirmware_ = false;
    updateHandle_ = receiverHandle;
    imageRefused_ = false;
    return true;
}

// --- the version ----------------------------------------------------------------------

ReceiverUpdate::Version ReceiverUpdate::ReadVersion()
{
    Version version;
    int a = 0, b = 0, c = 0;
    if (!receiverDFU->getFWVersion(receiverHandle, a, b, c))
        return version;
    version.read = true;
    if (!checkIfSecureDongle())
        return version;
    version.kindKnown = true;
    const std::uint32_t value = (static_cast<std::uint32_t>(b) << 16) | static_cast<std::uint32_t>(c);
    version.current = secureReceiver ? value > 0x40023 : value > 0x30022;
    return version;
}

bool ReceiverUpdate::FirstCheckAfterUpdate() { return !std::exchange(checkedAfterUpdate, true); }

std::string ReceiverUpdate::FirmwareText()
{
    _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
    receiverDFU->getDeviceInfo(receiverHandle, info);
    return std::string(info.FW, strnlen(info.FW, sizeof info.FW));
}

// --- the pairing ----------------------------------------------------------------------

void ReceiverUpdate::MouseUnpaired()
{
    // No longer paired behind the receiver, whenever the library's news of
    // it comes: the pairing that follows opens the lock.
    pairedMouseHandle = 0;
    mouseUnpaired = true;
}
