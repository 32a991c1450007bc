#pragma once
// Simulated firmware transfer feature 0x00D0 of a device in bootloader mode,
// with a flash model.
//
// The protocol as the model checks it: an image starts with function 4 (the
// image's first packet, packet 0); packet k (k = 1, 2, ...) follows with
// function k & 3. Every reply and status event carries the packet number in
// bytes 2-3 and the status in byte 4. After the start packet, the device sends
// a status event for packet 0, which lets the host go on. A packet that the
// device is still busy with is answered with status 3 and followed, later, by
// the status event of that packet. The last packet sent again (its answer was
// lost) is answered again and not written twice. Function 5 restarts the device.
//
// A test image (sim/firmware/TestFirmware.h) gives its own length: the flash
// takes header and payload, and at the last packet checks the payload's
// CRC-32; a mismatch answers status 0x13 and the image is not complete.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/models/HidppDevice.h"

namespace sim {

class FirmwareTransferFeature : public FeatureHandler {
public:
    enum Status : Byte {
        Accepted = 1,        // packet taken, send the next one
        ImageDone = 2,       // the image is complete
        Busy = 3,            // wait for the status event
        NotStarted = 0x10,   // a data packet without a start
        OutOfOrder = 0x11,   // the function does not fit the packet number
        TooLong = 0x12,      // a packet after the image was complete
        CrcMismatch = 0x13,  // a test image whose payload does not match its CRC
    };

    FirmwareTransferFeature();
    Answer call(HidppDevice& device, const Request& request) override;

    // Length of each image, in the order they are started (the last length
    // also serves every further image). Default: 256 bytes.
    void setImageSizes(std::vector<std::size_t> sizes);
    // Called (with the device's lock held) on a restart request.
    void setOnRestart(std::function<void()> onRestart);
    // Status event delay after the start packet and after a busy answer.
    void setEventDelay(Millis delay);

    // --- faults (each applies once) ---
    void busyAt(unsigned packet);                // answer status 3, then the event
    void errorAt(unsigned packet, Byte status);  // answer this status instead
    void loseReplyAt(unsigned packet);           // take the packet, answer nothing
    void shortEventAfterStart();                 // the start's event comes as a 3-byte short report
    // Every start of an image is refused with `status` (above 3), until set to 0.
    void refuseStarts(Byte status);

    // --- what was written ---
    std::vector<Bytes> images() const;  // every image started, as received
    std::size_t completeImages() const;
    std::vector<Bytes> completedImages() const;  // the complete images, oldest first
    bool lastImageComplete() const;
    // An image was begun and is not complete: the application firmware it
    // was to replace is gone, so a restart comes back in the bootloader.
    bool imageUnfinished() const;
    std::size_t restarts() const;
    std::size_t repeats() const;  // packets sent again and answered again
    // Packets the flash refused as out of their place: a data packet without
    // a start, after the image was complete, or whose function does not fit
    // its number ("packet 5: out of order").
    std::vector<std::string> violations() const;

private:
    Bytes statusPayload(unsigned packet, Byte status) const;
    // The image reached its length: ImageDone, or CrcMismatch for a test
    // image whose payload is damaged.
    Byte finishImage();

    mutable std::mutex mutex_;
    std::vector<std::size_t> sizes_{256};
    std::vector<Bytes> images_;
    std::vector<Bytes> completed_;
    std::size_t currentSize_ = 0;
    std::size_t complete_ = 0;
    bool started_ = false;
    bool done_ = false;
    unsigned nextPacket_ = 0;
    std::size_t restarts_ = 0;
    Millis eventDelay_{1};
    std::function<void()> onRestart_;
    int busyAt_ = -1;
    int errorAt_ = -1;
    Byte errorStatus_ = 0;
    int loseReplyAt_ = -1;
    bool shortEvent_ = false;
    Byte refuseStarts_ = 0;
    Bytes lastParams_;
    Byte lastStatus_ = 0;
    std::size_t repeats_ = 0;
    std::vector<std::string> violations_;
};

}  // namespace sim
