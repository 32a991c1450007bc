/*
 * Simulates the firmware transfer feature. Function 4 starts an image with packet 0, later packets
 * use function k & 3 for packet k, and function 5 restarts the device. Each image is collected in
 * images_ up to a size taken from its header or from sizes_, and finishImage() decides whether it
 * is complete or dropped. One-shot settings make a chosen packet fail, report busy or lose its
 * reply. Breaches of the packet order are logged in violations_ instead of stopping the transfer.
 */
#include "sim/features/FirmwareTransferFeature.h"

#include <algorithm>

#include "sim/firmware/TestFirmware.h"

namespace sim {

FirmwareTransferFeature::FirmwareTransferFeature() : FeatureHandler(0x00D0) {}

Bytes FirmwareTransferFeature::statusPayload(unsigned packet, Byte status) const
{
    // The packet number goes high byte first: packet 260 gives 0, 0, 0x01, 0x04, status.
    return {0, 0, Byte(packet >> 8), Byte(packet), status};
}

Answer FirmwareTransferFeature::call(HidppDevice& device, const Request& rq)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (rq.function == 5) {
        ++restarts_;
        started_ = false;
        auto onRestart = onRestart_;
        // Unlocked before the reply and the callback, so that a callback calling back into this
        // feature does not block on the same mutex.
        lock.unlock();
        // The reply is on its way before the device starts to go away.
        device.sendInput(HidppDevice::makeReply(rq, {}));
        if (onRestart)
            onRestart();
        return Answer::none();
    }
    if (rq.function > 5)
        return Answer::error(Hpp20Error::InvalidFunctionId);

    // A refuseStarts_ of 0 turns refusing off; any other value is sent as the status of packet 0,
    // and images_ is left as it was.
    if (rq.function == 4 && refuseStarts_) {
        // The image is refused from its first packet: nothing is started.
        started_ = false;
        device.notify(id(), 0, statusPayload(0, refuseStarts_), eventDelay_);
        return Answer::reply(statusPayload(0, refuseStarts_));
    }
    if (rq.function == 4) {
        // A new image: packet 0.
        std::size_t size = images_.size() < sizes_.size() ? sizes_[images_.size()] : sizes_.back();
        if (const auto header = firmware::parseHeader(rq.params))
            size = firmware::kHeaderSize + header->length;
        currentSize_ = size;
        images_.emplace_back();
        images_.back().reserve(size);
        started_ = true;
        done_ = false;
        nextPacket_ = 1;
        lastParams_.clear();
        const std::size_t take = std::min(rq.params.size(), size);
        images_.back().insert(images_.back().end(), rq.params.begin(), rq.params.begin() + take);
        Byte status = Accepted;
        if (images_.back().size() >= size)
            status = finishImage();
        // One-shot: only the next start replaces its status event with this short report.
        if (shortEvent_) {
            shortEvent_ = false;
            device.sendInput({ShortReport, 0xFF, index(), 0x00, 0, 0, 0}, eventDelay_);
        } else {
            device.notify(id(), 0, statusPayload(0, status), eventDelay_);
        }
        return Answer::reply(statusPayload(0, status));
    }

    // A data packet: function k & 3 for packet k.
    const unsigned packet = nextPacket_;
    if (!started_) {
        violations_.push_back("packet " + std::to_string(packet) + ": no image started");
        return Answer::reply(statusPayload(packet, NotStarted));
    }
    // The packet > 1 test keeps a first data packet on function 0 with empty params from matching
    // the cleared lastParams_.
    if (packet > 1 && rq.function == ((packet - 1) & 3) && rq.params == lastParams_) {
        // The host did not get the answer to the last packet and sends it
        // again (also the one that completed the image): answer it again
        // without writing it twice.
        ++repeats_;
        return Answer::reply(statusPayload(packet - 1, lastStatus_));
    }
    if (done_) {
        violations_.push_back("packet " + std::to_string(packet) + ": after the complete image");
        return Answer::reply(statusPayload(packet, TooLong));
    }
    if (rq.function != (packet & 3)) {
        violations_.push_back("packet " + std::to_string(packet) + ": out of order");
        return Answer::reply(statusPayload(packet, OutOfOrder));
    }
    // The packet is neither stored nor counted, so the host's resend of it on the same function is
    // accepted.
    if (errorAt_ >= 0 && unsigned(errorAt_) == packet) {
        errorAt_ = -1;
        return Answer::reply(statusPayload(packet, errorStatus_));
    }
    Bytes& image = images_.back();
    const std::size_t size = currentSize_;
    // The last packet is cut to what the image still needs: with size 40 and 32 bytes stored, a
    // 16-byte packet stores 8 and completes the image.
    const std::size_t take = std::min(rq.params.size(), size - image.size());
    image.insert(image.end(), rq.params.begin(), rq.params.begin() + take);
    ++nextPacket_;
    Byte status = Accepted;
    if (image.size() >= size)
        status = finishImage();
    lastParams_ = rq.params;
    lastStatus_ = status;
    // The packet is already stored; only the reply says Busy, while the event carries its real
    // status.
    if (busyAt_ >= 0 && unsigned(busyAt_) == packet) {
        busyAt_ = -1;
        device.notify(id(), 0, statusPayload(packet, status), eventDelay_);
        return Answer::reply(statusPayload(packet, Busy));
    }
    // The packet is also stored and counted here, so a resend with the same params takes the
    // repeat path above.
    if (loseReplyAt_ >= 0 && unsigned(loseReplyAt_) == packet) {
        loseReplyAt_ = -1;
        return Answer::none();
    }
    return Answer::reply(statusPayload(packet, status));
}

Byte FirmwareTransferFeature::finishImage()
{
    const Bytes& image = images_.back();
    // A headerless image is always accepted; one with a header must also pass the payload check.
    if (firmware::parseHeader(image) && !firmware::payloadIntact(image)) {
        started_ = false;  // the bootloader drops the image
        // done_ stays false while started_ is false, so further packets get NotStarted.
        return CrcMismatch;
    }
    done_ = true;
    ++complete_;
    completed_.push_back(image);
    return ImageDone;
}

void FirmwareTransferFeature::setImageSizes(std::vector<std::size_t> sizes)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // An empty list is ignored, and the previous sizes are kept.
    if (!sizes.empty())
        sizes_ = std::move(sizes);
}

void FirmwareTransferFeature::setOnRestart(std::function<void()> onRestart)
{
    std::lock_guard<std::mutex> guard(mutex_);
    onRestart_ = std::move(onRestart);
}

void FirmwareTransferFeature::setEventDelay(Millis delay)
{
    std::lock_guard<std::mutex> guard(mutex_);
    eventDelay_ = delay;
}

void FirmwareTransferFeature::busyAt(unsigned packet)
{
    std::lock_guard<std::mutex> guard(mutex_);
    busyAt_ = int(packet);
}

void FirmwareTransferFeature::errorAt(unsigned packet, Byte status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    errorAt_ = int(packet);
    errorStatus_ = status;
}

void FirmwareTransferFeature::loseReplyAt(unsigned packet)
{
    std::lock_guard<std::mutex> guard(mutex_);
    loseReplyAt_ = int(packet);
}

std::size_t FirmwareTransferFeature::repeats() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return repeats_;
}

std::vector<std::string> FirmwareTransferFeature::violations() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return violations_;
}

void FirmwareTransferFeature::refuseStarts(Byte status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    refuseStarts_ = status;
}

void FirmwareTransferFeature::shortEventAfterStart()
{
    std::lock_guard<std::mutex> guard(mutex_);
    shortEvent_ = true;
}

std::vector<Bytes> FirmwareTransferFeature::images() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return images_;
}

std::size_t FirmwareTransferFeature::completeImages() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return complete_;
}

std::vector<Bytes> FirmwareTransferFeature::completedImages() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return completed_;
}

bool FirmwareTransferFeature::lastImageComplete() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return done_;
}

bool FirmwareTransferFeature::imageUnfinished() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // True from a start until an image completes, including after an image dropped on a CRC
    // mismatch.
    return !images_.empty() && !done_;
}

std::size_t FirmwareTransferFeature::restarts() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return restarts_;
}

}  // namespace sim
