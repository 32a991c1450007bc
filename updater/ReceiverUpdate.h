#pragma once
// The receiver's update: the devices behind the receiver library (the
// receiver, in application or bootloader mode, and the mouse paired behind
// it), the library's messages about them, the choice and the check of the
// receiver's firmware files, and how the update goes.
//
// It holds the library's wrapper. The library's calls that may wait (the
// unpairing, the pairing lock) run on the controller's request thread with
// the library and the handle as values; the rest runs on the main thread, on
// the update's own fields. The controller starts and stops the timers and
// changes the states after what the messages found.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ImageFiles.h"
#include "ReceiverDFU.h"

template <bool Const>
struct ControllerView;

// The receivers this updater updates check a signed image by a signature of
// this many bytes, the first of its signature file: a shorter file leaves
// their bootloader refusing the image at the end of its update, with the
// receiver left in it. The receiver library writes whatever whole lines a
// file holds; the updater holds its files to this length.
inline constexpr std::size_t kReceiverSignatureBytes = 256;

class ReceiverUpdate {
public:
    // The library's messages to the controller (OnDIDidMessage), as its
    // events are handed to the main thread.
    enum Message : int {
        MessageArrival = 19,              // DEVICE ARRIVAL
        MessageRemoval = 20,              // DEVICE REMOVAL
        MessageEnumerationComplete = 21,  // ENUMERATION COMPLETE
        MessageLockClosed = 22,           // WIRELESS STATUS: the pairing lock closed
    };

    // `library`: the library's wrapper (none: the library itself);
    // `acceptTestImages`: test images pass the file check (the demo, tests).
    ReceiverUpdate(std::unique_ptr<cReceiverDFU> library, bool acceptTestImages);

    // Starts the library with the controller's callback; true when it answered Success.
    bool Initialize(DJ_CALLBACK callback, void* context);
    // Stops the library: no callback runs after it returns.
    void Deinitialize();
    // The library, for the request thread's calls (it lives as long as the update).
    cReceiverDFU& library() { return *receiverDFU; }

    std::uint64_t ReceiverHandle() const { return receiverHandle; }
    std::uint64_t PairedMouseHandle() const { return pairedMouseHandle; }

    // --- the library's messages ---
    // What an arrival made known; the controller's timers and states follow.
    struct Arrival {
        bool bootloaderTaken = false;  // the receiver's bootloader became the receiver known
        bool bootloaderAgain = false;  // the receiver came back in its bootloader (state 10)
        bool receiverTaken = false;    // a receiver in application mode became the receiver known
        bool childSeen = false;        // a device paired behind the receiver arrived
        bool otherDevice = false;      // ... that is not the mouse: the receiver is not the mouse's
        bool bothKnown = false;        // the receiver and the mouse paired behind it are known
    };
    // A device arrived. `updateState`: the controller is in the state of a
    // running receiver update (13); `updatedState`: in the state after it (16).
    Arrival Arrived(std::uint64_t handle, bool updateState, bool updatedState);
    // A device left; true when the receiver is gone (or none was known): the
    // controller decides by its state.
    bool Removed(std::uint64_t handle);
    // The handle is the receiver's.
    bool IsReceiver(std::uint64_t handle) const { return handle == receiverHandle; }
    // A DFU PROGRESS (the library's share of the image done, in hundredths):
    // false unless our update runs.
    bool Progress(std::uint64_t param);
    // The end of our update (`succeeded`: SUCCEEDED, else FAILED): true when
    // the receiver came back in its bootloader before it (its bootloader
    // refused the image).
    bool UpdateEnded(bool succeeded);

    // --- the firmware files ---
    // Reads whether the receiver takes signed firmware only; false when its
    // information cannot be read.
    bool checkIfSecureDongle();
    // The firmware (and signature) files for the receiver: the bundle's for
    // the receiver's kind, or, when `forcedir` is given, the one file there
    // that matches "*.hex" ("*.pkcs1"), or among several the one named as
    // the bundle's (the signature of the image taken). False when the folder
    // holds several and none is named so: problems() names them.
    bool ChooseReceiverFiles(const std::string& forcedir);
    // The chosen receiver files can be given to the library: they are there,
    // regular files of a plausible size, the image is a test image only where
    // test images are accepted, the library's update engine for the receiver
    // reads them as an image it can write, and a signature holds
    // kReceiverSignatureBytes. A refusal leaves its reason in problems().
    // The library reads and checks the files once: files that passed the
    // check for this receiver and are unchanged since (each file's size and
    // modification time) are not read again; a file changed since is checked
    // again in full.
    bool ReceiverFirmwareUsable();
    const FileProblems& problems() const { return problems_; }

    // --- the update ---
    // One more start of the update: false after four.
    bool CountAttempt() { return ++receiverAttempts <= 4; }
    // A start: the library's share of the image from 0.
    void BeginAttempt() { receiverPercent = 0; }
    // Where the injected failure of -faildongle= comes, in percent of the image.
    void SetFailPercent(int percent) { receiverFailPercent = percent; }
    // The library is asked to update the receiver with the chosen files;
    // true when it accepted: the update runs until its end (a refusal leaves
    // an update of ours that runs as it is).
    bool StartUpdate();
    bool UpdateRunning() const { return receiverUpdateRunning; }
    // The library's share of the image done, 0 to 100.
    std::uint32_t Percent() const { return receiverPercent; }
    // The injected failure comes with the step from `shown` to `reached`
    // that carries the bar to its point; a point of 0, where the bar starts,
    // with the first step.
    bool FailureDue(double shown, double reached) const
    {
        return shown <= receiverFailPercent && receiverFailPercent <= reached;
    }
    // The receiver runs its bootloader: known so, or its bootloader took a
    // part of our image and the receiver has not been seen running its
    // firmware since (whatever news of its removal or its bootloader is
    // still on its way; the library's progress news that comes after it was
    // seen back tells of the flash that is over).
    bool LeftInBootloader() const { return receiverInBootloader || flashTaken_; }
    void MarkInBootloader() { receiverInBootloader = true; }
    // The receiver known last is its bootloader.
    bool InBootloader() const { return receiverInBootloader; }
    // This run started an update of the receiver.
    bool UpdatedThisRun() const { return receiverAttempts > 0; }
    // The receiver's bootloader refused the image at the end of our update,
    // as the library's end of it tells (DJ_DFUEND): it answered every part
    // of the image as taken and refused its end, or was left and came back
    // rather than the receiver with its firmware. The receiver known last is
    // its bootloader. Sent again, the same files are refused again; a
    // transfer cut short (a command unanswered, the receiver pulled out) is
    // not this.
    bool ImageRefused() const { return imageRefused_ && !receiverUpdateRunning && receiverInBootloader; }
    // The receiver's files of the update, as the error names them: the
    // image, and its signature for a receiver that takes signed firmware only.
    const std::string& FirmwarePath() const { return receiverFirmwarePath; }
    std::string SignaturePath() const { return secureReceiver ? receiverSignaturePath : std::string(); }

    // --- the version ---
    struct Version {
        bool read = false;       // the FW text was read and parsed
        bool kindKnown = false;  // ... and whether the receiver takes signed firmware only
        bool current = false;    // ... and it is the firmware of this update or later
    };
    Version ReadVersion();
    // The first check of the version after the update: true once.
    bool FirstCheckAfterUpdate();
    // The FW text the receiver reports now, and the one before the update.
    std::string FirmwareText();
    const std::string& FirmwareBefore() const { return receiverFirmwareBefore; }

    // --- the pairing ---
    // The mouse was unpaired from the receiver (by the request thread).
    void MouseUnpaired();
    // This run unpaired the mouse, and it has not paired again since.
    bool MouseWasUnpaired() const { return mouseUnpaired; }
    // The mouse this run unpaired is not paired again and the receiver known
    // is there.
    bool WaitingForMouse() const { return mouseUnpaired && receiverHandle && !pairedMouseHandle; }
    // The one rule of what the receiver can do for the mouse: the receiver
    // known runs its firmware (not LeftInBootloader) and is not being
    // flashed. The error's text says of the receiver what it says, and its
    // lock opens only then.
    bool RunsItsFirmware() const { return receiverHandle && !LeftInBootloader() && !receiverUpdateRunning; }
    // The mouse this run unpaired waits to pair, and the receiver can pair
    // it (RunsItsFirmware): opening its lock lets a mouse that runs its own
    // firmware pair.
    bool CanPairTheMouse() const { return WaitingForMouse() && RunsItsFirmware(); }

private:
    template <bool>
    friend struct ControllerView;

    std::unique_ptr<cReceiverDFU> receiverDFU;
    bool acceptTestImages_;
    std::uint64_t receiverHandle = 0;
    std::uint64_t pairedMouseHandle = 0;
    std::string receiverFirmwarePath;
    std::string receiverSignaturePath;
    std::int32_t receiverAttempts = 0;
    std::int32_t receiverFailPercent = 0;
    std::uint32_t receiverPercent = 0;  // the library's latest progress of the receiver's update, 0 to 100
    bool secureReceiver = false;
    bool receiverInBootloader = false;      // the receiver known last (receiverHandle) is its bootloader
    bool receiverBackInBootloader = false;  // during our update the receiver restarted into its bootloader again
    bool receiverUpdateRunning = false;     // the library accepted our update; its end has not come
    bool flashTaken_ = false;               // ... its bootloader took a part of the image; not seen back since
    bool backWithFirmware_ = false;         // ... the receiver was seen back running its firmware since the flash
    bool endedFailed_ = false;              // our update's last end was FAILED
    std::uint64_t updateHandle_ = 0;        // the device our update was asked for
    bool imageRefused_ = false;             // ... and its end, by the library's word, was a refusal (ImageRefused)
    bool mouseUnpaired = false;             // this run unpaired the mouse; it has not paired again since
    std::string receiverFirmwareBefore;     // the receiver's firmware text before its update
    bool checkedAfterUpdate = false;        // the receiver's version was checked after its flash
    FileProblems problems_;
    // A file as the check found it: its size and modification time.
    struct FileStamp {
        bool present = false;
        long long size = 0;
        long long seconds = 0;
        long nanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp Stamp(const std::string& path);
    // What the last check that passed was made on: the receiver, the files
    // (no signature: checked without) and how the files were then.
    struct CheckedFiles {
        std::uint64_t handle = 0;
        std::string firmware;
        std::string signature;
        FileStamp firmwareStamp;
        FileStamp signatureStamp;
        bool operator==(const CheckedFiles&) const = default;
    };
    // The files the check would be made on now, and how they are now.
    CheckedFiles FilesNow() const;
    std::optional<CheckedFiles> checked_;
};
