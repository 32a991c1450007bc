#pragma once
// A receiver in its bootloader: a plain HID device (usage page 0xFFB0, usage
// 1) with 32-byte reports whose byte 0 is the command; a reply echoes the
// command's bytes 0-3 (command, address, size) unless it carries data; the
// bootloader sends nothing by itself. Commands it does not know go unanswered.
//
// It holds a 64 KiB flash, erased at the start, and notes a violation for a
// write to a byte written since its last erase or outside the window
// [start, end]. It speaks one of two command sets:
// - Hid: 0x20 write (address, size, data), 0x30 erase a page, 0xC0 a signature line;
// - Block: 0xD0 with data byte 0 = 0 erase, 2 open a block, 1 commit the block
//   at the address, 3 close; 0xC0 a line of the open block (address: its
//   offset); 0xE0 a signature line.
// Both: 0x10 read 16 bytes, 0x50 firmware text, 0x70 leave (no answer), 0x80
// window and erase step, 0x90 version text, 0xA0 bootloader text.
//
// The image is committed by the first byte written last at address 0 (Hid) or
// by the close after every opened block was committed (Block), with no
// violation, the expected image in the flash (when one is set) and, for a
// bootloader that wants signed images, a whole signature received. Leaving
// tells the hook whether the image is the one it came with, a committed one
// or a broken one.
//
// A test image in the flash (docs/test-firmware.md) is checked at that end as
// a signed bootloader checks its image before it runs one: its check value
// (the payload's CRC-32) and, for a bootloader that wants signed images, its
// signature (the first 256 bytes received since the erase must be
// firmware::signatureOf the image). An image that fails is refused: it is
// broken, as one that is not whole, and refusal() tells why.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/hid/SimHidBackend.h"
#include "sim/models/ReportModel.h"

namespace sim {

class ReceiverBootloader : public ReportModel {
public:
    static constexpr std::size_t kReportSize = 32;
    static constexpr std::uint32_t kUsagePage = 0xFFB0;
    static constexpr std::size_t kFlashSize = 0x10000;
    static constexpr Byte kErased = 0xFF;

    enum class Protocol { Hid, Block };
    // What the flash holds.
    enum class Image { Original, Broken, Committed };

    struct Options {
        Protocol protocol = Protocol::Hid;
        std::uint16_t start = 0x0000;  // the window writes must stay in
        std::uint16_t end = 0xFFFF;
        std::uint16_t eraseStep = 0x0800;  // a page (Hid)
        bool signedImages = false;         // a commit needs a signature ...
        std::size_t signatureSize = 256;   // ... of at least this many bytes
        // The image the bootloader checks before it runs one (from address 0);
        // none: any committed image runs.
        std::optional<Bytes> expectedImage;
        std::string firmwareText;    // 0x50's answer; empty: none
        std::string bootloaderText;  // 0xA0's answer; empty: none
    };

    // One write into the flash (a committed block is one write).
    struct Write {
        std::uint32_t address;
        std::size_t size;
    };

    // A fault on the k-th (0-based) command that matches; the command is still carried out.
    struct Fault {
        enum class Kind {
            Silence,    // no answer
            WrongEcho,  // the answer starts with 0xEE instead of the command
            Late,       // the answer comes just before the next command's answer
            Delay,      // the answer comes `delay` later (a slow bootloader, a busy machine)
            Call,       // `action` runs (with the model's lock held: it must not call the model)
        };
        Byte command = 0;
        Kind kind = Kind::Silence;
        int occurrence = 0;
        int address = -1;    // -1: any
        int operation = -1;  // data byte 0 (0xD0's operation); -1: any
        int times = 1;       // this many matches from the k-th on (-1: all)
        Millis delay{0};     // Delay's
        std::function<void()> action;

        // A fault of `kind` on the `occurrence`-th command that matches
        // `command`, and the address and operation unless -1.
        static Fault On(Byte command, Kind kind, int occurrence = 0, int address = -1, int operation = -1)
        {
            Fault fault;
            fault.command = command;
            fault.kind = kind;
            fault.occurrence = occurrence;
            fault.address = address;
            fault.operation = operation;
            return fault;
        }
    };

    ReceiverBootloader();
    explicit ReceiverBootloader(Options options);

    // The bootloader's node: product ID, usage page 0xFFB0 usage 1, 32-byte reports.
    static hid::SimDeviceSpec spec(std::uint32_t productId);

    std::vector<InputReport> handleOutputReport(const Bytes& report) override;
    void setSink(std::function<void(InputReport)> sink) override;

    // The version text of 0x90; its length goes to byte 3 (at most 28 bytes of text fit).
    void setVersionText(const std::string& text);
    // Fault: exactly these bytes answer 0x90 (padded to 32).
    void setVersionReply(Bytes reply);
    void setSilent(bool silent);
    void setOptions(Options options);
    Options options() const;
    void addFault(Fault fault);
    void clearFaults();
    // Called (with the model's lock held; it must not call the model) on 0x70,
    // with what the flash holds.
    void setOnLeave(std::function<void(Image)> onLeave);

    // --- what it received ---
    std::vector<Bytes> commands() const;
    Bytes flash() const;
    Image image() const;
    // A committed image starts without a leave (the unit plugged in again):
    // it is what the receiver runs from now on. False: none was committed.
    bool startCommitted();
    std::vector<Write> writes() const;
    std::vector<std::string> violations() const;
    // Whether every byte of [from, to) was erased since the record was cleared.
    bool erased(std::uint32_t from, std::uint32_t to) const;
    Bytes signature() const;  // signature lines by their addresses
    // Why the last image was refused at its end ("check value", "signature");
    // empty when none was since the last erase.
    std::string refusal() const;
    // Forgets the commands, writes, violations, erasures and signature (not the flash).
    void clearRecord();

private:
    std::vector<InputReport> answerLocked(const Bytes& report);
    std::vector<InputReport> answerBlockLocked(const Bytes& report, Bytes& echo);
    void writeLocked(std::uint32_t address, const Byte* data, std::size_t size);
    void eraseLocked(std::uint32_t from, std::uint32_t to);
    void setVersionTextLocked(const std::string& text);
    void signatureLineLocked(std::uint32_t address, const Byte* data, std::size_t count);
    bool acceptedLocked() const;
    // The end of an image: whether a test image fails its check (the reason
    // kept in refusal_).
    bool refusedLocked();
    std::optional<Fault> faultLocked(const Bytes& report);

    mutable std::mutex mutex_;
    Options options_;
    Bytes versionReply_;
    bool silent_ = false;
    std::function<void(Image)> onLeave_;
    std::vector<Bytes> commands_;
    std::vector<Fault> faults_;
    std::vector<int> faultMatches_;
    Bytes late_;  // an answer held back for the next command

    Bytes flash_ = Bytes(kFlashSize, kErased);
    std::vector<bool> written_ = std::vector<bool>(kFlashSize, false);  // since the byte's last erase
    std::vector<bool> erased_ = std::vector<bool>(kFlashSize, false);   // since the record was cleared
    std::vector<Write> writes_;
    std::vector<std::string> violations_;
    Bytes signature_;
    std::size_t signatureBytes_ = 0;  // received since the last erase
    Bytes erasedSignature_;           // the signature lines received since the last erase, by their addresses
    std::string refusal_;
    Image image_ = Image::Original;
    // Block mode: the open block's lines by offset, and whether one was committed since the erase.
    std::optional<std::vector<std::optional<Bytes>>> block_;
    bool committedBlock_ = false;
};

}  // namespace sim
