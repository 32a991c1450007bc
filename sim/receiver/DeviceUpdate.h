#pragma once
// The update mode of a device paired behind a receiver. The host streams the
// image to it as packages written to its register 0xE2 through the receiver:
// byte 0 control, bytes 1-15 data. Control 0x02 starts the image, 0x01 is the
// sequence toggle of the packages after it, 0x08 asks for the image check and
// 0x04 resets the device. The device answers each package with one status
// byte: 0 taken, 0x04 busy (for an image check: the image is good), 0x02 send
// the image again, 0x08 error.
//
// A package that repeats the last one taken (same control and data, as after
// a lost reply) is a resend: answered again, not stored twice. After a busy
// answer the host sends the package again with the busy status as its control
// byte: a package with the busy package's data is taken as that package.
//
// The receiver (sim::ReceiverModel) owns the link: it asks this model what to
// answer and whether the link drops. Faults hit the package at a position of
// the image (0 the first), or the image check.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/receiver/ReceiverModel.h"

namespace sim {

struct UpdateFault {
    enum class Kind {
        Busy,          // status 0x04 instead of taking the package
        Restart,       // status 0x02: the image again from its start
        Error,         // status 0x08
        LostReply,     // taken, but the reply is lost
        LinkLoss,      // no reply, the link drops; back in update mode after `reconnect`, or never
        CheckRestart,  // the image check answers 0x02
    };
    Kind kind = Kind::Busy;
    std::size_t package = 0;          // the package's position in the image (not for CheckRestart)
    int times = 1;                    // matching packages it hits (-1: all)
    std::optional<Millis> reconnect;  // LinkLoss only

    static UpdateFault at(Kind kind, std::size_t package, int times = 1);
    static UpdateFault linkLoss(std::size_t package, std::optional<Millis> reconnect);
    static UpdateFault checkRestart(int times = 1);
};

class DeviceUpdate {
public:
    static constexpr std::size_t kPackageData = 15;
    // Control bits of a package.
    static constexpr Byte kToggle = 0x01, kStart = 0x02, kReset = 0x04, kCheck = 0x08;
    // Status bits of an answer.
    static constexpr Byte kRestart = 0x02, kBusy = 0x04, kGood = 0x04, kError = 0x08;

    struct Options {
        std::uint16_t wirelessPid = devio::pids::MouseWirelessUpdate;  // while linked in update mode
        Millis dropAfter{2};                                           // from the update request to the link going down
        Millis upAfter{5};                                             // from then to coming up in update mode
        Millis backAfter{20};  // from a reset (the link drops at once) to coming back
        bool dropsOnRequest = true;
        bool checkNeverGood = false;
        FirmwareRegisters firmware{0x41, 0x02, 0x0010, 0x0000, 0x01, 0x04};         // register 0xF1 in update mode
        FirmwareRegisters updatedFirmware{0x41, 0x03, 0x0020, 0x0000, 0x01, 0x04};  // after a good image
    };

    // One package as it came in.
    struct Package {
        Byte control = 0;
        Bytes data;
        std::optional<Byte> status;  // none: not answered
        bool resend = false;
    };

    // What the receiver does with the answer to a package.
    struct Reaction {
        enum class Link { Stays, Drops, Resets };
        std::optional<Byte> status;  // none: no reply
        Link link = Link::Stays;
        std::optional<Millis> reconnect;  // Drops: back after this long (none: never)
    };

    DeviceUpdate();
    explicit DeviceUpdate(Options options);

    Options options() const;
    void setOptions(Options options);
    // The image the device takes as good (packages fill its last one with 0xFF).
    void setExpected(Bytes image);
    void addFault(UpdateFault fault);
    void clearFaults();

    // One package (control, then the data bytes).
    Reaction take(Byte control, const Bytes& data);
    // The version register 0xF1 reports in update mode.
    FirmwareRegisters firmware() const;
    // After a good image and a reset: the device runs the updated firmware.
    void install();

    // --- what the device received ---
    Bytes received() const;
    // The received image is the expected one ...
    bool imageGood() const;
    // ... and the device takes it (its image check passes, a reset runs it).
    bool passesCheck() const;
    std::vector<Package> packages() const;
    std::size_t resends() const;
    std::size_t restarts() const;  // starts of the image after the first
    std::size_t checks() const;
    std::size_t resets() const;
    void clearRecord();

private:
    Reaction takeData(Byte control, const Bytes& data);
    std::optional<UpdateFault> takeFault(UpdateFault::Kind kind, std::size_t package);
    bool imageGoodLocked() const;
    bool passesCheckLocked() const;

    mutable std::mutex mutex_;
    Options options_;
    Bytes expected_;
    std::vector<UpdateFault> faults_;
    Bytes received_;
    bool lastTaken_ = false;
    Byte lastControl_ = 0;
    Bytes lastData_;
    Byte lastStatus_ = 0;
    bool awaitingResend_ = false;  // the last answer was busy
    Byte busyControl_ = 0;
    Bytes busyData_;
    std::vector<Package> packages_;
    std::size_t resends_ = 0, restarts_ = 0, checks_ = 0, resets_ = 0;
};

}  // namespace sim
