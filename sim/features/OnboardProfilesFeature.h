#pragma once
// Simulated onboard profiles feature 0x8100: a profile memory of 16 sectors of
// 256 bytes that reads and writes really use, onboard mode, the active profile
// and its active resolution step.
//
// Writes: BeginWrite(sector, address, count) opens a write of `count` bytes;
// WriteData takes 16 bytes at a time (the last block may carry padding) and
// answers 1 while more bytes are expected and 2 once `count` bytes arrived;
// EndWrite stores what was written into the memory. A write that does not
// fit its sector, data without BeginWrite and EndWrite before all bytes
// arrived are refused with HID++ error 2 (invalid argument) and change nothing.
#include <array>
#include <mutex>

#include "sim/models/HidppDevice.h"

namespace sim {

class OnboardProfilesFeature : public FeatureHandler {
public:
    static constexpr std::size_t Sectors = 16;
    static constexpr std::size_t SectorSize = 256;

    OnboardProfilesFeature();
    Answer call(HidppDevice& device, const Request& request) override;

    Bytes memory() const;  // Sectors * SectorSize bytes
    void setMemory(const Bytes& memory);
    void fillPattern(Byte seed);  // a recognisable, non-repeating content
    std::uint16_t activeProfile() const;
    void setActiveProfile(std::uint16_t profile);
    Byte activeResolution() const;
    void setActiveResolution(Byte step);
    bool onboardMode() const;
    std::size_t endWrites() const;  // successful EndWrite calls
    // ReadData answers in very long reports: the 16 bytes asked for, then the
    // memory that follows them (zeros past the end), 60 bytes in all.
    void setVeryLongReplies(bool veryLong);
    // New firmware: the memory is erased (0xFF), profile 1, step 0.
    void factoryReset();

private:
    mutable std::mutex mutex_;
    std::array<Byte, Sectors * SectorSize> memory_{};
    std::uint16_t activeProfile_ = 1;
    Byte resolution_ = 0;
    bool onboard_ = true;
    // The open write.
    bool writing_ = false;
    std::size_t writeStart_ = 0;  // offset in memory_
    std::size_t writeCount_ = 0;
    Bytes writeBuffer_;
    std::size_t endWrites_ = 0;
    bool veryLong_ = false;
};

}  // namespace sim
