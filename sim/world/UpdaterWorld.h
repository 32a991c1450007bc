#pragma once
// The world the updater meets, simulated: the mouse on the simulated HID stack
// (its application and bootloader nodes swapped per mode) and its USB receiver
// (0x5B07, firmware "RQR_039_004_00035": one build behind, release 0x3904)
// that turns into its block-mode bootloader (0x5D07, release 0x0302: it takes
// signed images), with the mouse paired behind it as "Q620 Vorth Lumisk". The
// mouse pairs again shortly after the receiver's pairing lock opens, when it
// runs its application firmware (its bootloader cannot pair). A
// committed test image of the receiver (docs/test-firmware.md) installs the
// firmware its header names.
// While the world lives its backend is the platform's HID backend, so the
// HID bus of the device I/O library and the receiver library's enumeration
// both see it, as they see real devices:
//
//     sim::UpdaterWorld world;                 // the mouse current, the receiver outdated
//     sim::UpdaterWorld::Options o;
//     o.mainBuild = 0x0022;                    // the mouse 1.5.22: outdated
//     o.receiverFirmware.build = 0x0036;       // "RQR_039_004_00036": current
//     o.pairAgainAfter = std::nullopt;         // an unpaired mouse never pairs again
//     sim::UpdaterWorld current(o);
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/features/SimMouse.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/receiver/ReceiverModel.h"
#include "sim/receiver/ReceiverUnit.h"
#include "sim/receiver/Scheduler.h"

namespace sim {

class UpdaterWorld {
public:
    struct Options {
        // The mouse's firmware as its firmware information reports it (BCD):
        // main 1.5.23 and radio build 0x19 are current.
        std::uint16_t mainVersion = 0x0105;
        std::uint16_t mainBuild = 0x0023;
        std::uint16_t radioVersion = 0x0104;
        std::uint16_t radioBuild = 0x0019;
        Millis mouseLatency{0};                    // of every answer of the mouse's nodes
        Millis switchDelay{5};                     // each half of the mouse's mode switch
        bool veryLongReplies = false;              // onboard-profile reads answered in 64-byte reports
        std::uint32_t mouseLocation = 0x14100000;  // the USB location (it names the device's lock)
        // The receiver. Its FW text is "RQR_" and these three numbers in
        // hexadecimal digits (major, minor, build): "RQR_039_004_00036".
        FirmwareRegisters receiverFirmware{0x39, 0x04, 0x0035, 0x0000, 0x03, 0x02};
        std::uint16_t receiverRelease = 0x3904;  // the USB release number (VersionNumber)
        // The bootloader takes signed images only (its release is then 0x0302, else 0x0301).
        bool receiverSignedImages = true;
        Millis receiverSwitchDelay{20};      // the receiver's switch to and from its bootloader
        std::uint32_t receiverLocation = 0;  // the USB location (0: the first free root port)
        bool receiverPlugged = true;         // at the start
        bool mousePaired = true;             // in slot 1 at the start
        // Each time the receiver's pairing lock opens while the mouse is not
        // paired, the mouse pairs again this much later (none: it never
        // does), once it runs its application firmware while the lock is open.
        std::optional<Millis> pairAgainAfter = Millis(500);
        Millis lockSecond{1000};  // one second of the pairing lock's time-out
    };

    // The settings the updater backs up and restores.
    struct MouseSettings {
        Bytes profiles;  // onboard-profile memory
        std::uint16_t activeProfile = 0;
        Byte activeResolution = 0;
        std::vector<Byte> ledSettings;          // non-volatile setting per LED of type 1, 2 or 3
        std::array<Byte, 3> startUpLighting{};  // colour LED effects capability 1
        bool operator==(const MouseSettings&) const = default;
    };

    static constexpr unsigned kMouseSlot = 1;
    static constexpr const char* kPairedName = "Q620 Vorth Lumisk";

    UpdaterWorld();
    explicit UpdaterWorld(Options options);
    // Unplugs everything and gives the platform its empty backend back.
    ~UpdaterWorld();
    UpdaterWorld(const UpdaterWorld&) = delete;
    UpdaterWorld& operator=(const UpdaterWorld&) = delete;

    const Options& options() const { return options_; }

    // --- the mouse ---
    void setMouseVersions(std::uint16_t mainVersion, std::uint16_t mainBuild, std::uint16_t radioVersion,
                          std::uint16_t radioBuild);
    // The cable is pulled after `packets` more packets reach the bootloader
    // (the next time it runs); the mouse comes back in its bootloader when `back`.
    void unplugMouseMidTransfer(int packets, bool back = true);
    // Settings that differ from the firmware's defaults in every value the
    // updater keeps.
    void setNonDefaultSettings();
    MouseSettings settings() const;
    // The mouse's flash holds exactly these complete images, oldest first.
    bool flashHolds(const std::vector<Bytes>& images) const;
    // The mouse runs these test images now: for each, the last complete
    // image of its kind (main, radio) is this one, whatever was sent before.
    bool mouseRuns(const std::vector<Bytes>& images) const;

    // --- the receiver ---
    // The receiver is pulled out / plugged in again: in its receiver mode, or
    // in its bootloader when its flash holds a broken image.
    void unplugReceiver();
    void plugReceiver();
    bool mousePaired() const;
    // The receiver is pulled out after `commands` more commands reach its
    // bootloader (the next time it runs).
    void unplugReceiverMidFlash(int commands);
    // The bootloader refuses to run any image it is given (it comes back instead).
    void rejectReceiverImages();
    // The receiver's firmware text as its registers give it ("RQR_039_004_00036").
    std::string receiverFirmwareText() const;
    // The receiver's flash starts with these bytes.
    bool receiverFlashHolds(const Bytes& image) const;

    const std::shared_ptr<hid::SimHidBackend> backend;
    const std::shared_ptr<SimMouse> mouse;
    // The mouse as the receiver reaches it over the air.
    const std::shared_ptr<CoreDevice> pairedMouse;
    std::unique_ptr<ReceiverUnit> receiver;

private:
    PairedDevice pairedDevice() const;
    // The mouse pairs while the lock is open and it runs its application
    // firmware; until then it is looked at again `every` so often.
    void pairWhenItCan(Millis every);

    const Options options_;
    std::unique_ptr<Scheduler> scheduler_;  // pairing again; stopped first
};

}  // namespace sim
