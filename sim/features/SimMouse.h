#pragma once
// The mouse as the updater meets it: one USB device that is either the
// application device (product ID pids::MouseApplication: bootloader entry
// 0x00C2, onboard profiles 0x8100, LED control 0x1300, colour LED effects
// 0x8070) or the bootloader device (pids::MouseBootloader: firmware transfer
// 0x00D0 with its flash model). It is presented as a hardware bus with one
// device: entering the bootloader unplugs the application device and plugs
// in a new hardware device for the bootloader; a restart goes the other way
// (when a complete image was written, the application then reports the new
// firmware version and its stored settings are back at their defaults),
// unless an image was begun and not completed: then no application firmware
// is left to start, and the bootloader comes back. From the answer to an
// entry or restart request on, the device resets: it answers nothing until
// it is back in the other mode. The models, and so what they store, live across the
// switches; each arrival is a new SimHardwareDevice, as a real re-enumeration is.
//
// The application firmware reports two entities the updater reads: the main
// firmware (type 0, "MPM") and the radio firmware (type 6, "RQI"). Complete
// test images (sim/firmware/TestFirmware.h) bring the versions of their
// headers (type 1 the main, type 2 the radio firmware); complete images
// without a header bring newVersion/newBuild to the main firmware.
//
// On the simulated HID stack (Options::hid set) the mouse is a HID node of
// that backend instead: "Q620 Vorth Lumisk" (pids::MouseApplication, short
// and long HID++ collections) or its bootloader (pids::MouseBootloader), at
// one USB location; a mode switch unplugs one node and plugs the other, and
// the mouse is then no bus of its own (devices() is empty). There a node can
// be given transport faults (for instance an unplug after a number of
// writes: the cable pulled in the middle of a transfer); a node lost that way
// can come back in the same mode, as a cable plugged in again.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "IHardwareBus.h"
#include "Producer.h"
#include "sim/adapters/SimHardwareDevice.h"
#include "sim/features/BootloaderControlFeatures.h"
#include "sim/features/ColorLedEffectsFeature.h"
#include "sim/features/FirmwareTransferFeature.h"
#include "sim/features/LedControlFeature.h"
#include "sim/features/OnboardProfilesFeature.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/models/CoreFeatures.h"

namespace sim {

class SimMouse : public devio::IHardwareBus,
                 public devio::Producer<devio::IHardwareBus::PlugUnplug>,
                 public std::enable_shared_from_this<SimMouse> {
public:
    enum class Mode { Application, Bootloader, Away };

    struct Options {
        SimHardwareDevice::Options application;  // pid defaults to pids::MouseApplication
        SimHardwareDevice::Options bootloader;   // pid defaults to pids::MouseBootloader
        Millis switchDelay{5};                   // from the request to the unplug, and to the plug
        std::optional<Millis> leaveDelay;        // from the request to the unplug, when not switchDelay
        std::uint16_t newVersion = 0x0200;       // application firmware after a complete image (BCD)
        std::uint16_t newBuild = 0x0002;
        std::uint16_t radioVersion = 0x0104;  // entity type 6 at start (BCD)
        std::uint16_t radioBuild = 0x0019;
        // The simulated HID stack to plug the mouse into (null: adapters).
        std::shared_ptr<hid::SimHidBackend> hid;
        std::uint32_t hidLocation = 0x14100000;  // the USB location of both nodes
        std::string serialNumber = "5A20C0FFEE";
        Millis hidLatency{0};          // of every node's answers
        bool veryLongReports = false;  // the application node also has the 64-byte collection
        Options();
    };

    static std::shared_ptr<SimMouse> create(Options options = Options());
    explicit SimMouse(Options options);
    ~SimMouse() override;  // stops the switching thread and every adapter

    // --- IHardwareBus ---
    std::vector<std::shared_ptr<devio::IHardwareDevice>> devices() override;

    Mode mode() const;
    std::shared_ptr<SimHardwareDevice> current() const;  // null while away (and on the HID stack)
    std::uint64_t node() const;                          // the HID node of the moment, 0 while away
    // Waits (up to `limit`) until the mouse is present in `mode`. The bound
    // is generous: a loaded machine may take seconds over a switch, and a
    // mouse that arrives ends the wait at once.
    bool waitForMode(Mode mode, Millis limit = Millis(10000)) const;
    std::size_t switches() const;  // arrivals so far (the first one counts)
    // Waits (up to `limit`) until every switch asked for has been done as far
    // as it goes: the mouse's own thread waits for the next request.
    bool waitUntilSettled(Millis limit = Millis(10000)) const;

    // Switches by hand (the features do it on request).
    void enterBootloader();
    void restart();
    // The cable pulled: the mouse leaves the bus in whatever mode it runs
    // and stays away (its models keep what they store) ...
    void pullOut();
    // ... until it is plugged in again, in the mode it left (nothing when it
    // was not pulled out).
    void plugBackIn();
    // The versions the application firmware reports (BCD, as 0x0003 gives them).
    void setVersions(std::uint16_t mainVersion, std::uint16_t mainBuild, std::uint16_t radioVersion,
                     std::uint16_t radioBuild);
    // Fault: the bootloader device never appears after entry.
    void setBootloaderNeverAppears(bool never);
    // While held, a mode switch the firmware took stays on its way: the
    // device resets (answers nothing) and leaves the bus only once released,
    // however long after its delay. Lets a test act while the mouse leaves.
    void holdLeave(bool held);
    // While held, a mode switch whose device has left stays away: the next
    // mode arrives only once released. Lets a test act while the mouse is away.
    void holdArrival(bool held);
    // How long the mouse stays away in the next switches, from its leaving
    // to its arrival (none: the switch delay), finer than a millisecond: lets
    // a test move the arrival over what the host does meanwhile.
    void setAwayTime(std::optional<std::chrono::microseconds> away);
    // On the HID stack: transport faults of the next node plugged in `mode`
    // (its latency, when 0, is Options::hidLatency).
    void setNextNodeFaults(Mode mode, hid::TransportFaults faults);
    // On the HID stack: a node that leaves by itself (not by a mode switch)
    // comes back in the same mode after the switch delay.
    void setReplugWhenLost(bool replug);
    // Nodes that left by themselves so far.
    std::size_t losses() const;

    // The two models and their features.
    std::shared_ptr<CoreDevice> applicationModel;
    std::shared_ptr<CoreDevice> bootloaderModel;
    std::shared_ptr<BootloaderControlFeature> bootloaderControl;  // 0x00C2
    std::shared_ptr<OnboardProfilesFeature> profiles;             // 0x8100
    std::shared_ptr<LedControlFeature> leds;                      // 0x1300
    std::shared_ptr<ColorLedEffectsFeature> lighting;             // 0x8070
    std::shared_ptr<FirmwareTransferFeature> flash;               // 0x00D0

private:
    void schedule(Mode target);
    void run();
    void arrive(Mode target);
    void installImages();
    void nodeRemoved(std::uint64_t id);

    const Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::deque<Mode> requests_;
    Mode mode_ = Mode::Away;
    std::shared_ptr<SimHardwareDevice> current_;
    std::uint64_t node_ = 0;
    std::vector<std::shared_ptr<SimHardwareDevice>> retired_;
    std::size_t switches_ = 0;
    std::size_t installed_ = 0;  // complete images already taken into use
    bool bootloaderNeverAppears_ = false;
    bool waiting_ = false;  // the thread waits for a request
    bool leaveHeld_ = false;
    bool arrivalHeld_ = false;
    std::optional<std::chrono::microseconds> awayTime_;
    std::optional<hid::TransportFaults> nextFaults_[2];  // application, bootloader
    bool replugWhenLost_ = false;
    Mode pulledFrom_ = Mode::Away;  // the mode the mouse left when pulled out (Away: not pulled out)
    std::size_t losses_ = 0;
    std::uint64_t hotplugToken_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace sim
