/*
 * Answers the three name features from state held in each handler: a fixed marketing name and type
 * byte, a friendly name edited in 15-byte chunks and resettable to its default, and a name buffer
 * filled piece by piece and then committed. Each call switches on the function number and returns
 * a reply or an HID++ 2.0 error. The friendly-name and configurable handlers lock their own mutex
 * in call and in every accessor, so test code can read state while requests run.
 */
#include "sim/features/NameFeatures.h"

#include <algorithm>

namespace sim {

namespace {
// Payload bytes per friendly-name chunk; with the leading index byte, a chunk reply is 16 bytes.
constexpr std::size_t kChunk = 15;
}

// ---- 0x0005 ----

DeviceNameTypeFeature::DeviceNameTypeFeature(std::string name, Byte type)
    : FeatureHandler(0x0005), name_(std::move(name)), type_(type)
{}

Answer DeviceNameTypeFeature::call(HidppDevice&, const Request& rq)
{
    switch (rq.function) {
        case 0:
            return Answer::reply({static_cast<Byte>(name_.size())});
        case 1: {
            const std::size_t offset = param(rq, 0);
            if (offset >= name_.size())
                return Answer::error(Hpp20Error::OutOfRange);
            // At most 16 name bytes go in each reply: for a 17-character name, offset 16 yields 1
            // byte and offset 17 is refused above.
            const std::size_t n = std::min<std::size_t>(16, name_.size() - offset);
            return Answer::reply(Bytes(name_.begin() + static_cast<std::ptrdiff_t>(offset),
                                       name_.begin() + static_cast<std::ptrdiff_t>(offset + n)));
        }
        case 2:
            return Answer::reply({type_});
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

// ---- 0x0007 ----

FriendlyNameFeature::FriendlyNameFeature(std::string defaultName, Byte maxLength)
    : FeatureHandler(0x0007), default_(std::move(defaultName)), maxLength_(maxLength), name_(default_)
{}

Bytes FriendlyNameFeature::chunk(const std::string& text, Byte index) const
{
    // The reply starts with the index echoed, then up to 15 characters from that index, and is
    // zero-padded to 16 bytes, so "Mouse" at index 2 gives 2, 'u', 's', 'e' and twelve zeros.
    Bytes out{index};
    for (std::size_t i = index; i < text.size() && out.size() < 1 + kChunk; ++i)
        out.push_back(static_cast<Byte>(text[i]));
    out.resize(1 + kChunk, 0);
    return out;
}

Answer FriendlyNameFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const Byte index = param(rq, 0);
    switch (rq.function) {
        case 0:
            // The current length, the maximum length and the default length, each cast to one
            // byte.
            return Answer::reply({static_cast<Byte>(name_.size()), maxLength_, static_cast<Byte>(default_.size())});
        case 1:
            return Answer::reply(chunk(name_, index));
        case 2:
            return Answer::reply(chunk(default_, index));
        case 3: {
            if (index >= maxLength_)
                return Answer::error(Hpp20Error::InvalidArgument);
            // The chunk replaces the name from its index on; a zero byte ends the name.
            std::string text = name_.substr(0, std::min<std::size_t>(index, name_.size()));
            // If the stored name is shorter than the index, the gap is filled with spaces: "Mouse"
            // written at index 7 becomes "Mouse  " before the new bytes are added.
            text.resize(index, ' ');
            // Params byte 0 is the index, so characters start at byte 1. Writing stops at the
            // first zero, at the end of the request or at maxLength_, and whatever followed the
            // chunk in the old name is dropped.
            for (std::size_t i = 1; i < rq.params.size() && rq.params[i] != 0 && text.size() < maxLength_; ++i)
                text.push_back(static_cast<char>(rq.params[i]));
            name_ = text;
            return Answer::reply({index});
        }
        case 4:
            name_ = default_;
            return Answer::reply();
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

std::string FriendlyNameFeature::name() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return name_;
}

void FriendlyNameFeature::setName(std::string name)
{
    std::lock_guard<std::mutex> guard(mutex_);
    name_ = std::move(name);
}

// ---- 0x1806 ----

ConfigurablePropertiesFeature::ConfigurablePropertiesFeature(Byte maxNameLength)
    : FeatureHandler(0x1806), maxNameLength_(maxNameLength)
{}

Answer ConfigurablePropertiesFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (rq.function) {
        case 0:
            return Answer::reply({maxNameLength_});
        case 1: {
            if (rq.params.empty())
                return Answer::error(Hpp20Error::InvalidArgument);
            const std::size_t offset = rq.params[0];
            // The request is padded to a report; only bytes up to the maximum length count.
            if (offset >= maxNameLength_)
                return Answer::error(Hpp20Error::OutOfRange);
            // Bytes past the maximum are dropped: with a maximum of 10, offset 8 and 15 data
            // bytes, n is 2. The buffer grows with zeros when needed, so any gaps stay zero.
            const std::size_t n = std::min<std::size_t>(rq.params.size() - 1, maxNameLength_ - offset);
            if (buffer_.size() < offset + n)
                buffer_.resize(offset + n, 0);
            std::copy_n(rq.params.begin() + 1, n, buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
            return Answer::reply();
        }
        case 2: {
            // Commits the first param(0) bytes, clamped to what has been written. The buffer is
            // kept, so a later commit also sees earlier pieces.
            const std::size_t length = std::min<std::size_t>(param(rq, 0), buffer_.size());
            committed_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
            return Answer::reply();
        }
        case 3:
            property_ = param(rq, 0);
            return Answer::reply();
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

std::string ConfigurablePropertiesFeature::committedName() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return committed_;
}

Byte ConfigurablePropertiesFeature::property() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return property_;
}

}  // namespace sim
