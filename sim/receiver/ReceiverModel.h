#pragma once
// A HID++ 1.0 receiver: registers, pairing slots with the devices paired
// behind it, notifications and a pairing lock. Plugged into the simulated HID
// stack like any report model:
//
//     auto receiver = std::make_shared<sim::ReceiverModel>();      // a gaming receiver (type 9)
//     receiver->pair(1, sim::PairedDevice::hidpp20(std::make_shared<sim::CoreDevice>(true)));
//     world->plug(sim::ReceiverModel::spec(devio::pids::ReceiverQ620), receiver);
//
// Families by receiver type: 4 and 9 (registers 0xB2, lock notification 0x4A,
// disconnection 0x40, serial in 0xB5), 2, 3 and 10 (0xB2, 0x4A, battery
// notifications), 0 (short collection only, lock register 0x70 and lock
// notification 0x46). A GET is answered in its sub-ID's size (0x81 short,
// 0x83 long) whatever report carried it; a SET is acknowledged with a short
// report; anything the receiver does not know gets a 0x8F error reply.
// Requests to a paired HID++ 2.0 device are forwarded to its model by device
// index; its notifications come back with the slot's index.
//
// A paired device with an update model (sim::DeviceUpdate) has a wireless
// update mode. Its request (feature 0x00C0 "DFU", or "OTA" on its register
// 0xF0) takes its link down; it then comes up in update mode, with its own
// wireless product ID, as soon as the receiver is in update mode for it:
// register 0xF0 [0x4C, 0x54, index], or [0x4C, 0x54, 0x75] for the next
// device that comes up in update mode ("XIT" leaves; a GET reads the bytes
// back). In update mode the receiver answers for the device from its update
// model: register 0xF1 (its version) and the packages on 0xE2; a package for
// a device that is not linked in update mode gets a HID++ 1.0 error.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ProductIds.h"
#include "sim/hid/SimHidBackend.h"
#include "sim/models/HidppDevice.h"
#include "sim/receiver/Scheduler.h"

namespace sim {

class DeviceUpdate;

enum class ReceiverFamily { Ambrel, Vaskin, Orrindel };
// 4, 9: Ambrel; 2, 3, 10: Vaskin; 0: Orrindel (the receiver library's type numbers).
ReceiverFamily familyOfType(std::uint32_t type);

// The receiver's HID++ collections in report-descriptor order.
enum class CollectionOrder { ShortLong, LongShort, LongOnly, ShortOnly };

// What register 0xF1 answers (parameters 1 to 4).
struct FirmwareRegisters {
    Byte major = 0x12;
    Byte minor = 0x03;
    std::uint16_t build = 0x0045;
    std::uint16_t further = 0x0000;
    Byte blVersion = 0x02;
    Byte blBuild = 0x10;
};

// The registers of a HID++ 1.0 device paired behind the receiver.
struct Hpp10Registers {
    FirmwareRegisters firmware{0x05, 0x01, 0x0020, 0x0000, 0x01, 0x04};
    std::optional<std::array<Byte, 3>> battery0D = std::array<Byte, 3>{50, 0, 0};  // absent: error
    std::optional<std::array<Byte, 3>> battery07 = std::array<Byte, 3>{3, 0, 0};
};

// One pairing slot.
struct PairedDevice {
    Byte protocol = 4;  // byte 0 of the connection notification
    Byte kind = 2;      // low nibble of its byte 1
    std::uint16_t wirelessPid = 0;
    bool linked = true;  // bit 6 of byte 1 is set while not linked
    std::string name = "Paired device";
    std::array<Byte, 4> serial{0x11, 0x22, 0x33, 0x44};  // pairing information bytes 1-4
    Byte pairingByte9 = 0x00;                            // pairing information byte 9
    Byte activity = 0;                                   // its byte of register 0xB3
    // The device itself: a HID++ 2.0 model, or (null) HID++ 1.0 registers.
    std::shared_ptr<HidppDevice> hidpp20;
    Hpp10Registers hidpp10;
    // Its update mode (null: none), and whether it is in it. A device paired
    // in update mode but not linked comes up when the receiver lets it.
    std::shared_ptr<DeviceUpdate> update;
    bool inUpdateMode = false;

    // The mouse's wireless product ID unless another is given.
    static PairedDevice hidpp10Device(std::uint16_t wirelessPid = devio::pids::MouseWireless);
    static PairedDevice hidpp20Device(std::shared_ptr<HidppDevice> model,
                                      std::uint16_t wirelessPid = devio::pids::MouseWireless);
};

// One request the receiver received.
struct RegisterAccess {
    Byte deviceIndex = 0;
    Byte subId = 0;
    Byte address = 0;
    Bytes params;
};

// A fault applied to the answers of the next matching request(s) that the
// receiver (or a HID++ 1.0 paired device) answers itself.
struct RegisterFault {
    enum class Kind {
        Silence,   // no answer at all
        Truncate,  // the reply cut to `length` bytes
        Error,     // a 0x8F error reply with `code` instead (a refused switch to the bootloader does not happen)
        Before,    // `report` comes before the answer
        Delay,     // the answers come `delay` later
        Call,      // `action` runs (with the model's lock held: it must not call the model); the answers stay
    };
    Kind kind = Kind::Silence;
    int deviceIndex = -1;  // -1: any
    int subId = -1;
    int address = -1;
    std::size_t length = 0;
    Byte code = 0;
    Bytes report;
    Millis delay{0};
    std::function<void()> action;
    int skip = 0;
    int times = 1;  // -1: all

    static RegisterFault silence();
    static RegisterFault truncate(std::size_t length);
    static RegisterFault error(Byte code);
    static RegisterFault before(Bytes report);
    static RegisterFault delayBy(Millis delay);
    static RegisterFault call(std::function<void()> action);
    RegisterFault& on(int address, int subId = -1);
    RegisterFault& at(int deviceIndex);
    RegisterFault& count(int n);
    RegisterFault& always();
    RegisterFault& skipping(int n);
};

class ReceiverModel : public ReportModel {
public:
    struct Options {
        std::uint32_t type = 9;
        unsigned slots = 6;  // pairing slots 1..slots (up to 7)
        FirmwareRegisters firmware;
        std::array<Byte, 4> serial{0x5B, 0x07, 0xC0, 0xDE};  // register 0xB5 parameter 3
        Millis lockSecond{1000};                             // one second of the pairing lock's time-out
        unsigned orrindelLockSeconds = 30;                   // how long the 0x70 lock stays open
        Byte lockError = 0;                                  // error byte of the lock notifications of open and close
        Byte lockTimeoutError = 1;                           // ... and of the close at the time-out
        unsigned defaultLockSeconds = 30;                    // how long 0xB2 [1, 0, 0] (no time given) opens the lock
    };

    ReceiverModel();
    explicit ReceiverModel(Options options);
    ~ReceiverModel() override;

    // A receiver node with the collections in the given order (by default
    // short and long; the Orrindel family short only).
    static hid::SimDeviceSpec spec(std::uint32_t productId, std::optional<CollectionOrder> order = std::nullopt,
                                   std::uint32_t type = 9, std::uint16_t release = 0x1201);

    const Options& options() const { return options_; }
    ReceiverFamily family() const;

    // --- report model ---
    std::vector<InputReport> handleOutputReport(const Bytes& report) override;
    // The receiver's own answers go to `send` with the receiver's lock held, so
    // that a report it makes afterwards (a device leaving, an announcement)
    // never passes them; a paired HID++ 2.0 device's answers after it.
    void answerOutputReport(const Bytes& report, const std::function<void(std::vector<InputReport>)>& send) override;
    void setSink(std::function<void(InputReport)> sink) override;

    // --- slots ---
    // Puts a device in a slot as if it had always been paired (no notification).
    void pair(unsigned index, PairedDevice device);
    // Pairs while the lock is open: the connection notification, then the
    // lock closes (lock notification, error 0). False while the lock is closed.
    bool pairWhileOpen(unsigned index, PairedDevice device);
    void removeSlot(unsigned index);
    bool isPaired(unsigned index) const;
    std::optional<PairedDevice> slot(unsigned index) const;
    unsigned pairedCount() const;
    // Changes the link and sends the connection notification.
    void setLink(unsigned index, bool up);
    // Changes what a slot reports and sends its connection notification.
    void replaceDevice(unsigned index, PairedDevice device);
    // The slot's connection notification as it stands.
    void announce(unsigned index, Millis delay = Millis(0));
    void setHidpp10Registers(unsigned index, Hpp10Registers registers);
    // Notifications of a HID++ 1.0 paired device: battery (0x07 or 0x0D form) and power-up (0x4B).
    void sendBattery(unsigned index, Byte subId, std::array<Byte, 3> data);
    void sendPowerUp(unsigned index);
    void bumpActivity(unsigned index, Byte by = 1);
    // Any input report, or `count` copies of it.
    void send(Bytes report, Millis delay = Millis(0));
    void burst(std::size_t count, const Bytes& report);

    // --- state ---
    std::array<Byte, 3> flagsRegister() const;  // register 0x00
    void setFlagsRegister(std::array<Byte, 3> value);
    bool lockOpen() const;
    // How many of its seconds the pairing lock was opened for (0 while it is closed).
    unsigned lockSeconds() const;
    std::vector<RegisterAccess> accesses() const;
    // Requests with this sub-ID and address (any index, or one).
    std::size_t accessCount(Byte subId, Byte address, int deviceIndex = -1) const;
    void clearAccesses();
    std::size_t bootloaderRequests() const;
    // What register 0xF1 answers from now on (as after a firmware update).
    void setFirmware(FirmwareRegisters firmware);
    FirmwareRegisters firmware() const;

    // --- registers a host's receiver bus uses ---
    std::array<Byte, 3> pendingRegister() const;  // register 0x03 (one bit per slot in its first byte)
    void setPendingRegister(std::array<Byte, 3> value);
    // Byte 6 of the answer to GET register 0x02 (byte 5 is the number of paired devices).
    void setConnectionStateSecond(Byte value);
    // Another program writes register 0x00: the value changes and the
    // receiver sends the SET's echo, as it does for every writer.
    void overwriteFlags(std::array<Byte, 3> value);
    // The slot's device leaves by itself: the slot empties and the
    // disconnection notification (0x40) is sent.
    void unpairWithNotification(unsigned index);
    // The announcements of every later scan (SET 0x02 [2, 0, 0]) come before
    // the SET's acknowledgement (`beforeAck`) or after it, each `copies` times.
    void shapeAnnouncements(bool beforeAck, unsigned copies = 1);

    // --- faults ---
    void addFault(RegisterFault fault);
    void clearFaults();
    void setSilent(bool silent);
    // The next scans (SET 0x02 [2, 0, 0]) lose their first `count`
    // announcements (-1: all) and send the others `delay` late.
    void faultAnnouncements(int count, Millis delay = Millis(0), int scans = 1);
    // Called (with the receiver's lock held; it must not call the receiver)
    // when 0xF0 is written with 0x76 0x80 0x39, after the write is acknowledged.
    void setOnBootloaderRequest(std::function<void()> onRequest);
    // Called (with the receiver's lock held; it must not call the receiver)
    // each time the pairing lock opens.
    void setOnLockOpened(std::function<void()> onOpened);

    // --- the wireless update mode ---
    // The bytes last written to register 0xF0.
    std::array<Byte, 3> updateRegister() const;
    // Packages (register 0xE2) that reached no device in update mode.
    std::size_t refusedPackages() const;

    // Reports as the receiver sends them.
    static Bytes connectionReport(unsigned index, const PairedDevice& device);
    static Bytes lockReport(Byte subId, bool open, Byte error);
    static Bytes shortReport(Byte index, Byte subId, Byte address, std::array<Byte, 3> params);
    static Bytes getReply(Byte index, Byte subId, Byte address, const Bytes& data);
    static Bytes errorReply(Byte index, Byte subId, Byte address, Byte code);

private:
    struct Outlet;
    std::vector<InputReport> answerReceiver(Byte subId, Byte address, const Bytes& params, bool& bootloader);
    std::vector<InputReport> answerHpp10Device(unsigned index, Byte subId, Byte address, const Bytes& params);
    std::vector<InputReport> answerUpdateMode(unsigned index, Byte subId, Byte address, const Bytes& params);
    // The device at the index asked for its update mode.
    void requestUpdateModeLocked(unsigned index);
    // Links the devices waiting in update mode that the receiver now lets in
    // (their notifications go to `answers`, else out at once).
    void linkUpdateModeLocked(std::vector<InputReport>* answers);
    // A link change of a slot made later, unless another change came first.
    void scheduleLink(unsigned index, Millis delay, std::function<void(PairedDevice&)> change);
    std::vector<InputReport> lockAnswer(Byte subId, Byte address, const Bytes& params);
    std::vector<InputReport> announcements();
    // True when the request was refused with an error reply instead.
    bool applyFault(const Bytes& request, std::vector<InputReport>& answers);
    void openLockLocked(unsigned seconds);
    void closeLockLocked(Byte error, std::vector<InputReport>* answers);
    void attachLocked(unsigned index);
    void emit(Bytes report, Millis delay = Millis(0));

    const Options options_;
    std::shared_ptr<Outlet> outlet_;
    mutable std::mutex mutex_;
    FirmwareRegisters firmware_;  // register 0xF1
    std::map<unsigned, PairedDevice> slots_;
    std::array<Byte, 3> flags_{};
    std::array<Byte, 3> pending_{};
    Byte connectionSecond_ = 0;
    bool announceBeforeAck_ = false;
    unsigned announceCopies_ = 1;
    bool lockOpen_ = false;
    unsigned lockSeconds_ = 0;
    std::uint64_t lockGeneration_ = 0;
    std::vector<RegisterAccess> accesses_;
    std::vector<RegisterFault> faults_;
    bool silent_ = false;
    int lostAnnouncements_ = 0;
    Millis announcementDelay_{0};
    int faultedScans_ = 0;
    std::function<void()> onBootloader_;
    std::function<void()> onLockOpened_;
    std::size_t bootloaderRequests_ = 0;
    std::array<Byte, 3> updateRegister_{};
    Byte updateTarget_ = 0;                          // 0: not in update mode
    bool linkNext_ = false;                          // 0x75: one device may still come up
    std::set<unsigned> awaitingLink_;                // in update mode, waiting for the receiver
    std::map<unsigned, std::uint64_t> linkChanges_;  // per slot, for scheduled changes
    std::size_t refusedPackages_ = 0;
    Scheduler scheduler_;  // last: its jobs stop before the rest goes
};

}  // namespace sim
