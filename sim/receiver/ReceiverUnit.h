#pragma once
// A receiver as a USB device that can turn into its bootloader: writing 0xF0
// with 0x76 0x80 0x39 (or enterBootloader) unplugs the receiver node and plugs
// the bootloader node in (bootloaderGap later); the bootloader's 0x70 (or
// leaveBootloader) goes back to the receiver, with the updated firmware when
// the image was committed, unless the image is broken: then the bootloader
// comes back (or, when asked, nothing does). Without a set updated firmware, a committed test image of the
// receiver (docs/test-firmware.md, type 3) gives the firmware it installs. The two models keep their state across the switches; each
// arrival is a new node, as a real re-enumeration is.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "sim/hid/SimHidBackend.h"
#include "sim/receiver/ReceiverBootloader.h"
#include "sim/receiver/ReceiverModel.h"
#include "sim/receiver/Scheduler.h"

namespace sim {

class ReceiverUnit {
public:
    enum class Mode { Away, Receiver, Bootloader };

    struct Options {
        hid::SimDeviceSpec receiverSpec;
        hid::SimDeviceSpec bootloaderSpec;
        Millis switchDelay{20};                            // from the request to the switch
        Millis bootloaderGap{0};                           // from the node leaving to the bootloader's arrival
        bool bootloaderAppears = true;                     // false: the receiver ignores the request
        bool backAfterLeave = true;                        // false: after the bootloader's 0x70 nothing comes back
        std::optional<FirmwareRegisters> updatedFirmware;  // the receiver's after a committed image
    };

    ReceiverUnit(std::shared_ptr<hid::SimHidBackend> world, std::shared_ptr<ReceiverModel> receiver, Options options,
                 std::shared_ptr<ReceiverBootloader> bootloader = nullptr);
    ~ReceiverUnit();  // unplugs whichever node is in
    ReceiverUnit(const ReceiverUnit&) = delete;
    ReceiverUnit& operator=(const ReceiverUnit&) = delete;

    // Plugs the receiver node in; its node ID (0 when it could not be plugged).
    // A whole image the bootloader took and never left for runs from then on.
    std::uint64_t plug();
    void unplug();
    // Switch at once, on the calling thread.
    void enterBootloader();
    void leaveBootloader();

    // Transport faults of the next bootloader node, from its first report
    // (e.g. pulled out after so many commands).
    void setNextBootloaderFaults(hid::TransportFaults faults);

    Mode mode() const;
    // Waits (up to `limit`, generous: a switch ends the wait at once) until
    // the unit is present in `mode`.
    bool waitForMode(Mode mode, Millis limit = Millis(10000)) const;
    std::uint64_t receiverId() const;
    std::uint64_t bootloaderId() const;
    std::size_t switches() const;  // arrivals of the bootloader so far

    const std::shared_ptr<ReceiverModel> receiver;
    const std::shared_ptr<ReceiverBootloader> bootloader;

private:
    void switchTo(Mode target);
    // Whichever node is in leaves; the bootloader arrives bootloaderGap later.
    void reenterBootloader();
    void onLeave(ReceiverBootloader::Image image);
    // The receiver's registers after it starts the bootloader's committed image.
    void runCommittedImage();

    const std::shared_ptr<hid::SimHidBackend> world_;
    const Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Mode mode_ = Mode::Away;
    std::uint64_t receiverId_ = 0;
    std::uint64_t bootloaderId_ = 0;
    std::size_t switches_ = 0;
    bool closing_ = false;
    hid::TransportFaults nextBootloaderFaults_;
    Scheduler scheduler_;  // last: stops first
};

}  // namespace sim
