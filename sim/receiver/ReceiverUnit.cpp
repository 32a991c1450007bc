/*
 * Drives one simulated receiver through three modes: its receiver node plugged, its bootloader
 * node plugged, or neither. switchTo, under the unit's mutex, unplugs whichever node the world has
 * and plugs the one for the target mode, then wakes waitForMode. The receiver's bootloader request
 * and the bootloader's leave hook only post delayed switches on the unit's scheduler. A committed
 * image sets the receiver's register 0xF1, from the options or from the flash header, before the
 * receiver comes back.
 */
#include "sim/receiver/ReceiverUnit.h"

#include "sim/firmware/TestFirmware.h"

namespace sim {

ReceiverUnit::ReceiverUnit(std::shared_ptr<hid::SimHidBackend> world, std::shared_ptr<ReceiverModel> receiverModel,
                           Options options, std::shared_ptr<ReceiverBootloader> bootloaderModel)
    : receiver(std::move(receiverModel)),
      bootloader(bootloaderModel ? std::move(bootloaderModel) : std::make_shared<ReceiverBootloader>()),
      world_(std::move(world)),
      options_(std::move(options))
{
    // The hook runs with the receiver's lock held and must not call the receiver, so the switch is
    // posted for later instead of done here.
    receiver->setOnBootloaderRequest([this] {
        if (options_.bootloaderAppears)
            scheduler_.post(options_.switchDelay, [this] { reenterBootloader(); });
    });
    bootloader->setOnLeave([this](ReceiverBootloader::Image image) { onLeave(image); });
}

void ReceiverUnit::onLeave(ReceiverBootloader::Image image)
{
    if (!options_.backAfterLeave) {
        scheduler_.post(options_.switchDelay, [this] { switchTo(Mode::Away); });
        return;
    }
    // A broken image sends the unit back to the bootloader, through Away, instead of to the
    // receiver.
    if (image == ReceiverBootloader::Image::Broken) {
        scheduler_.post(options_.switchDelay, [this] { reenterBootloader(); });
        return;
    }
    const bool committed = image == ReceiverBootloader::Image::Committed;
    scheduler_.post(options_.switchDelay, [this, committed] {
        if (committed)
            runCommittedImage();
        switchTo(Mode::Receiver);
    });
}

void ReceiverUnit::runCommittedImage()
{
    if (options_.updatedFirmware) {
        receiver->setFirmware(*options_.updatedFirmware);
        return;
    }
    const auto header = firmware::parseHeader(bootloader->flash());
    // Only a header of type 3 changes the firmware: version 0x1204 gives major 0x12 and minor
    // 0x04, and the bootloader fields stay.
    if (header && header->type == 3) {
        FirmwareRegisters registers = receiver->firmware();
        registers.major = static_cast<Byte>(header->version >> 8);
        registers.minor = static_cast<Byte>(header->version);
        registers.build = header->build;
        receiver->setFirmware(registers);
    }
}

void ReceiverUnit::reenterBootloader()
{
    // With no gap the world sees the receiver leave and the bootloader arrive back to back.
    if (options_.bootloaderGap.count() == 0) {
        switchTo(Mode::Away);
        switchTo(Mode::Bootloader);
        return;
    }
    switchTo(Mode::Away);
    scheduler_.post(options_.bootloaderGap, [this] { switchTo(Mode::Bootloader); });
}

ReceiverUnit::~ReceiverUnit()
{
    // No hook runs after these return (the models call them under their locks).
    receiver->setOnBootloaderRequest(nullptr);
    bootloader->setOnLeave(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once closing_ is set, switchTo refuses every mode but Away, so a switch posted earlier
        // cannot plug a node again.
        closing_ = true;
    }
    unplug();
}

std::uint64_t ReceiverUnit::plug()
{
    if (bootloader->startCommitted())
        runCommittedImage();
    switchTo(Mode::Receiver);
    return receiverId();
}

void ReceiverUnit::unplug() { switchTo(Mode::Away); }

void ReceiverUnit::enterBootloader() { switchTo(Mode::Bootloader); }

void ReceiverUnit::leaveBootloader() { switchTo(Mode::Receiver); }

void ReceiverUnit::switchTo(Mode target)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Switching to the current mode does nothing, so the plugged node keeps its ID.
    if (mode_ == target || (closing_ && target != Mode::Away))
        return;
    if (receiverId_ != 0)
        world_->unplug(receiverId_);
    if (bootloaderId_ != 0)
        world_->unplug(bootloaderId_);
    receiverId_ = bootloaderId_ = 0;
    if (target == Mode::Receiver) {
        receiverId_ = world_->plug(options_.receiverSpec, receiver);
    } else if (target == Mode::Bootloader) {
        // The faults set for the next bootloader apply to this one plug only, and switches_ counts
        // only bootloader plugs.
        bootloaderId_ = world_->plug(options_.bootloaderSpec, bootloader, nextBootloaderFaults_);
        nextBootloaderFaults_ = {};
        ++switches_;
    }
    mode_ = target;
    changed_.notify_all();
}

void ReceiverUnit::setNextBootloaderFaults(hid::TransportFaults faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nextBootloaderFaults_ = faults;
}

ReceiverUnit::Mode ReceiverUnit::mode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

bool ReceiverUnit::waitForMode(Mode mode, Millis limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // False if the limit passes first; true at once if the unit is already in that mode.
    return changed_.wait_for(lock, limit, [&] { return mode_ == mode; });
}

std::uint64_t ReceiverUnit::receiverId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return receiverId_;
}

std::uint64_t ReceiverUnit::bootloaderId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bootloaderId_;
}

std::size_t ReceiverUnit::switches() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return switches_;
}

}  // namespace sim
