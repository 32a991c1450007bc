/*
 * Simulates 0x8100 onboard profiles around a fixed 4096-byte memory array guarded by one mutex.
 * Function 6 opens a write, function 7 appends 16-byte blocks to a buffer and function 8 copies
 * the buffer into memory, so memory changes only when a complete write is ended. Function 5 reads
 * blocks and function 10 returns a sector checksum. The other functions and the public accessors
 * read or set the mode, the active profile and the resolution step. factoryReset returns these to
 * erased defaults and drops any open write.
 */
#include "sim/features/OnboardProfilesFeature.h"

#include <algorithm>

namespace sim {

OnboardProfilesFeature::OnboardProfilesFeature() : FeatureHandler(0x8100) {}

Answer OnboardProfilesFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (rq.function) {
        case 0:  // info: memory model, formats, 5 profiles, 0 OOB profiles, 8 buttons, sectors, sector size, flags
            return Answer::reply(
                {1, 1, 1, 5, 0, 8, Byte(Sectors), Byte(SectorSize >> 8), Byte(SectorSize & 0xFF), 0x0A});
        case 1:
            if (rq.params.empty() || (rq.params[0] != 1 && rq.params[0] != 2))
                return Answer::error(Hpp20Error::InvalidArgument);
            // Mode 1 means onboard and 2 means host mode; any other value is refused before the
            // mode changes.
            onboard_ = rq.params[0] == 1;
            return Answer::reply();
        case 2:
            return Answer::reply({Byte(onboard_ ? 1 : 2)});
        case 3: {
            // Profiles are numbered 1 to 5, matching the five profiles that function 0 reports.
            const unsigned profile = be16(rq.params, 0);
            if (profile == 0 || profile > 5)
                return Answer::error(Hpp20Error::InvalidArgument);
            activeProfile_ = std::uint16_t(profile);
            return Answer::reply();
        }
        case 4:
            return Answer::reply({Byte(activeProfile_ >> 8), Byte(activeProfile_)});
        case 5: {
            const unsigned sector = be16(rq.params, 0);
            const unsigned address = be16(rq.params, 2);
            // The 16-byte bound keeps a normal read inside its sector: address 240 is the last one
            // accepted and 241 is refused.
            if (rq.params.size() < 4 || sector >= Sectors || address + 16 > SectorSize)
                return Answer::error(Hpp20Error::InvalidArgument);
            const std::size_t at = sector * SectorSize + address;
            // A very long reply still starts at the requested address but carries 60 bytes, which
            // run past the sector into the next one. Bytes beyond the end of memory stay zero:
            // sector 15, address 240 gives 16 real bytes and 44 zeros.
            const std::size_t length = veryLong_ ? 60 : 16;
            Bytes block(length, 0);
            for (std::size_t i = 0; i < length && at + i < memory_.size(); ++i)
                block[i] = memory_[at + i];
            return Answer::reply(block);
        }
        case 6: {
            const unsigned sector = be16(rq.params, 0);
            const unsigned address = be16(rq.params, 2);
            const unsigned count = be16(rq.params, 4);
            if (rq.params.size() < 6 || sector >= Sectors || count == 0 || address + count > SectorSize)
                return Answer::error(Hpp20Error::InvalidArgument);
            // Opening a write discards any earlier unfinished buffer. The count bound keeps
            // writeStart_ + count within memory, which function 8 relies on when it copies.
            writing_ = true;
            writeStart_ = sector * SectorSize + address;
            writeCount_ = count;
            writeBuffer_.clear();
            return Answer::reply();
        }
        case 7: {
            if (!writing_ || writeBuffer_.size() >= writeCount_)
                return Answer::error(Hpp20Error::InvalidArgument);
            // Only the bytes still missing are taken from a block, and a short request is padded
            // with zeros. For example, count 20 needs two blocks: the second takes 4 bytes and
            // answers 2.
            const std::size_t take = std::min<std::size_t>(16, writeCount_ - writeBuffer_.size());
            const std::size_t have = std::min(take, rq.params.size());
            writeBuffer_.insert(writeBuffer_.end(), rq.params.begin(), rq.params.begin() + have);
            writeBuffer_.resize(writeBuffer_.size() + (take - have), 0);
            const Byte result = writeBuffer_.size() >= writeCount_ ? 2 : 1;
            return Answer::reply({0, result});
        }
        case 8:
            if (!writing_ || writeBuffer_.size() != writeCount_)
                return Answer::error(Hpp20Error::InvalidArgument);
            // The buffer holds exactly writeCount_ bytes here, and the check in function 6 keeps
            // that range within the sector.
            std::copy(writeBuffer_.begin(), writeBuffer_.end(), memory_.begin() + writeStart_);
            writing_ = false;
            writeBuffer_.clear();
            ++endWrites_;
            return Answer::reply();
        case 9:
            return Answer::reply();
        case 10: {
            const unsigned sector = be16(rq.params, 0);
            if (sector >= Sectors)
                return Answer::error(Hpp20Error::InvalidArgument);
            // This is a CRC-16 over the whole sector, most significant bit first, with polynomial
            // 0x1021 and start value 0xFFFF. The reply gives the high byte, then the low byte.
            std::uint16_t crc = 0xFFFF;
            for (std::size_t i = 0; i < SectorSize; ++i) {
                crc ^= std::uint16_t(memory_[sector * SectorSize + i] << 8);
                for (int b = 0; b < 8; ++b)
                    crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
            }
            return Answer::reply({Byte(crc >> 8), Byte(crc)});
        }
        case 11:
            return Answer::reply({resolution_});
        case 12:
            // Only resolution steps 0 to 4 are accepted.
            if (rq.params.empty() || rq.params[0] > 4)
                return Answer::error(Hpp20Error::InvalidArgument);
            resolution_ = rq.params[0];
            return Answer::reply();
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

Bytes OnboardProfilesFeature::memory() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return Bytes(memory_.begin(), memory_.end());
}

void OnboardProfilesFeature::setMemory(const Bytes& memory)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Memory not covered by the argument is left zero, and longer input is cut to the memory size.
    memory_.fill(0);
    std::copy_n(memory.begin(), std::min(memory.size(), memory_.size()), memory_.begin());
}

void OnboardProfilesFeature::fillPattern(Byte seed)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The seed changes the start state. Each byte is the top 8 bits of the next linear
    // congruential state, so equal seeds always give equal content.
    std::uint32_t x = 0x9E3779B9u ^ seed;
    for (auto& b : memory_) {
        x = x * 1664525u + 1013904223u;
        b = Byte(x >> 24);
    }
}

std::uint16_t OnboardProfilesFeature::activeProfile() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return activeProfile_;
}

void OnboardProfilesFeature::setActiveProfile(std::uint16_t profile)
{
    std::lock_guard<std::mutex> guard(mutex_);
    activeProfile_ = profile;
}

Byte OnboardProfilesFeature::activeResolution() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return resolution_;
}

void OnboardProfilesFeature::setActiveResolution(Byte step)
{
    std::lock_guard<std::mutex> guard(mutex_);
    resolution_ = step;
}

bool OnboardProfilesFeature::onboardMode() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return onboard_;
}

void OnboardProfilesFeature::factoryReset()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Erased memory reads as 0xFF. endWrites_ and veryLong_ are kept.
    memory_.fill(0xFF);
    activeProfile_ = 1;
    resolution_ = 0;
    onboard_ = true;
    writing_ = false;
}

std::size_t OnboardProfilesFeature::endWrites() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return endWrites_;
}

}  // namespace sim

namespace sim {

void OnboardProfilesFeature::setVeryLongReplies(bool veryLong)
{
    std::lock_guard<std::mutex> guard(mutex_);
    veryLong_ = veryLong;
}

}  // namespace sim
