#pragma once
// The mouse's transfer: its two firmware images, loaded at start-up, and how
// far they have been sent to its bootloader in 16-byte packets through
// feature 0x00D0, with the attempts and their retries.
//
// What talks to the mouse runs on the controller's request thread: those
// steps are static, take the feature and the packet by value and return the
// mouse's answer. The rest runs on the main thread, on the transfer's own
// fields; the controller starts and stops the timers and changes the states.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ErrorCode.h"
#include "Feature00c2DFUControl.h"
#include "Feature00d0DFU.h"
#include "IDevice.h"
#include "ImageFiles.h"
#include "platform/io/Files.h"

enum DFUMouseFileType : std::int32_t { DFU_FILE_NONE = 0, DFU_FILE_MAIN = 1, DFU_FILE_RADIO = 2 };

// One mouse image and how far it has been sent.
struct DFUWriter {
    std::uint32_t size = 0;  // 0: not loaded
    std::vector<std::uint8_t> data;
    std::uint32_t packets = 0;  // size / 16, rounded up
    std::uint32_t offset = 0;   // of the next packet to send
    std::string path;           // the file it was read from
};

// The start of a test image (docs/test-firmware.md): never sent to a real mouse.
constexpr char kTestFirmwareMarker[4] = {'Q', 'T', 'S', 'T'};

template <bool Const>
struct ControllerView;

class MouseTransfer {
public:
    // `acceptTestImages`: test images are loaded (the demo, tests).
    explicit MouseTransfer(bool acceptTestImages = false);

    // --- the images, loaded at start-up ---
    // Empty writers for both images; the restore's share of the bar (4096
    // bytes) counts in totalBytes.
    void PrepareWriters();
    void extractResourcesFromDir(const std::string& folder);
    void ExtractAllFirmwareFiles();
    bool ExtractFirmware(const std::string& path, DFUMouseFileType type);
    bool extractResource(const std::string& path, std::vector<std::uint8_t>& data, std::uint32_t& size);
    // Reads a whole image file: a regular file of at most 16 MiB.
    static platform::io::ReadStatus extractResourceFromFile(const std::string& path, std::vector<std::uint8_t>& data);
    // The bytes start with the test image marker.
    static bool IsTestImage(const std::vector<std::uint8_t>& bytes);
    // The folder given with -forcedir= holds what the run takes from it: the
    // mouse's two images when `needImages` (for each, one file that matches
    // its pattern, or the image of this update among several), a receiver
    // image when `needReceiverImage`. Otherwise `why` says what is missing,
    // naming the folder and what was found in it, or which files leave the
    // choice open.
    static bool ForcedFolderUsable(const std::string& folder, bool needImages, bool needReceiverImage,
                                   std::string& why);
    bool FirmwareDataNotFound() const { return writers.empty() || totalPackets == 0; }
    // Both images are there to be sent.
    bool ImagesLoaded() const;
    // Why an image is missing or refused.
    const FileProblems& problems() const { return problems_; }

    // --- the transfer ---
    // The next packet of the image being sent (n: its number, from 1): its
    // 16 bytes, none at the end (a remainder shorter than 16 bytes is never sent).
    std::vector<devio::Byte> packet(unsigned n) const;
    // One packet as it is sent: the first of an image starts the image's transfer.
    struct Packet {
        std::vector<devio::Byte> data;
        bool first = false;
        unsigned number = 0;  // of the packet before (the status names the packet after it)
    };
    // An attempt begins to send the image `type` from where its writer stands.
    void BeginFile(DFUMouseFileType type);
    // The packet after `packetNumber`, noted as the one whose status is
    // awaited; none when nothing is left to send.
    std::optional<Packet> NextPacket(unsigned packetNumber);
    // An attempt runs and waits for the answers to its packets.
    bool attemptRunning() const { return attemptRunning_ && currentWriter; }
    void EndAttempt() { attemptRunning_ = false; }
    // The injected failure of -failmouse= is due with the packet answered
    // now (the bytes sent before it reach the fail point): it is noted, and
    // the attempt fails.
    bool FaultDue();
    // The packet was accepted: the transfer moves on by it. True when the bar
    // is to show bytesSent (every 10th packet).
    bool PacketAccepted();
    // What the status of a packet leads to.
    enum class Step : std::uint8_t {
        None,        // a repeated, late or busy status, or the injected failure's: nothing
        NextPacket,  // accepted: the next packet
        NextImage,   // the main image is in: the radio image
        ImagesDone,  // both images are in: the mouse restarts with them
        Retry,       // refused: the attempt fails and is tried again
        ImageShort,  // accepted, but the image has no whole packet left for the mouse
    };
    // One status per packet, for the packet sent last, while an attempt runs.
    Step Status(unsigned packetNumber, const std::vector<devio::Byte>& reply);
    // An attempt failed: the transfer starts again from the main image's
    // first packet. False once five attempts have failed.
    bool RetryDfu();
    void ResetDfuProgress();
    // Attempts of the transfer in one run.
    static constexpr std::uint32_t kAttempts = 5;
    bool RetryLimitReached() const { return mouseAttempts >= kAttempts; }
    // A transfer status that is an error (above 3: 1 accepted, 2 complete, 3 busy).
    static bool IsDfuError(devio::DfuStatus status) { return status > 3; }
    // The injected failure comes at `percent` of the bytes an attempt sends
    // (the whole packets of both images), so that it always falls within it.
    void SetFailPoint(unsigned percent);
    // The mouse refused a packet of the image being sent with this status (above 3).
    void NoteRefusal(devio::DfuStatus status);
    // Why the image being sent cannot be used, naming its file: the mouse
    // refused it in the attempt that failed last, or (`cutShort`) took every
    // whole packet of it and waited for more. Empty when it did neither.
    std::string ImageFault(bool cutShort = false) const;
    // ... and the file itself; empty when the mouse did neither.
    std::string ImageFaultPath(bool cutShort = false) const;
    // The mouse is asked again to enter its bootloader or to restart: false
    // after four times.
    bool AskAgain() { return ++modeSwitchAsks <= 4; }

    DFUMouseFileType CurrentFileType() const { return currentFileType; }
    // The bar's length: both images and the restore's share.
    std::uint32_t TotalBytes() const { return totalBytes; }
    std::uint32_t BytesSent() const { return bytesSent; }

    // --- the request thread's steps: they use only what they are given ---
    // The mouse's answer to a request: accepted, or the error it left.
    struct Answer {
        bool ok = false;
        devio::ErrorCode failure = 0;
        devio::DfuStatus refused = 0;  // the status of an image's first packet the mouse refused
    };
    // The application firmware is asked to restart into its bootloader.
    static Answer EnterBootloader(devio::IFeature00c2DFUControl& control);
    // One packet: the first of an image starts its transfer.
    static Answer Send(devio::IFeature00d0DFU& feature, const Packet& packet);
    // The bootloader is asked to restart with its new firmware.
    static Answer Restart(devio::IFeature00d0DFU& feature);
    // The mouse answers a request as before (it did not leave its mode).
    static Answer Ping(devio::IDevice& mouse);

private:
    template <bool>
    friend struct ControllerView;

    bool acceptTestImages_;
    std::map<DFUMouseFileType, std::shared_ptr<DFUWriter>> writers;
    DFUMouseFileType currentFileType = DFU_FILE_NONE;
    std::shared_ptr<DFUWriter> currentWriter;
    std::uint32_t totalPackets = 0;
    std::uint32_t totalBytes = 0;
    std::uint32_t bytesSent = 0;
    std::uint32_t mouseAttempts = 0;
    std::uint32_t mouseFailPoint = 0;  // the injected failure comes at this byte
    bool faultInjected = false;
    devio::DfuStatus refusal = 0;                  // the mouse refused an image of this attempt with this status
    DFUMouseFileType refusedType = DFU_FILE_NONE;  // ... this one
    bool attemptRunning_ = false;                  // a transfer attempt runs and waits for a status
    unsigned lastSentPacket = 0;                   // the number of the packet sent last
    bool lastStatusHandled = false;                // the status of that packet was acted on
    unsigned acceptedPackets = 0;                  // accepted packets since the bar last moved (0..9)
    unsigned modeSwitchAsks = 0;                   // the mouse was asked again to enter its bootloader or to restart
    FileProblems problems_;
};
