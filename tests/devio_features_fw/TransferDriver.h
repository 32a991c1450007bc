#pragma once
// Sends one firmware image to the mouse's bootloader the way the updater
// does: the first 16 bytes with DfuStart, every later packet when a status
// event (queued delivery, run from the test's run-loop pump) says 1.
#include <mutex>

#include "Feature00d0DFU.h"
#include "Producer.h"

namespace devio_test {

class TransferDriver : public devio::Subscriber<devio::IFeature00d0DFU::Report> {
public:
    TransferDriver(std::shared_ptr<devio::IFeature00d0DFU> dfu, std::vector<devio::Byte> image)
        : dfu_(std::move(dfu)), image_(std::move(image))
    {
        subscribe(dfu_, devio::DeliveryQueued);
    }

    // Sends the first packet; false when the device refused it.
    bool start()
    {
        devio::DfuStatus status = 0;
        if (!dfu_->DfuStart(packet(0), status, nullptr) || status > 3)
            return false;
        if (status == 2)
            finished_ = true;
        return true;
    }

    void onDfuStatus(unsigned packetNumber, std::vector<devio::Byte> data) override
    {
        const unsigned status = data.size() > 4 ? data[4] : 0;
        statuses_.push_back(status);
        if (status == 1) {
            const auto next = packet(packetNumber + 1);
            if (next.empty()) {
                failed_ = true;  // the device wants more than the image holds
                return;
            }
            if (!dfu_->DFUSendPacket(packetNumber, next))
                failed_ = true;
        } else if (status == 2) {
            finished_ = true;
        } else if (status != 3) {
            failed_ = true;
            failedAt_ = packetNumber;
        }
        if (finished_ || failed_)
            unsubscribe(dfu_);  // the next image has a driver of its own
    }

    bool finished() const { return finished_; }
    bool failed() const { return failed_; }
    unsigned failedAt() const { return failedAt_; }
    const std::vector<unsigned>& statuses() const { return statuses_; }

private:
    std::vector<devio::Byte> packet(unsigned n) const
    {
        const std::size_t at = std::size_t(n) * 16;
        if (at + 16 > image_.size())
            return {};
        return std::vector<devio::Byte>(image_.begin() + at, image_.begin() + at + 16);
    }

    std::shared_ptr<devio::IFeature00d0DFU> dfu_;
    std::vector<devio::Byte> image_;
    std::vector<unsigned> statuses_;
    bool finished_ = false;
    bool failed_ = false;
    unsigned failedAt_ = 0;
};

}  // namespace devio_test
