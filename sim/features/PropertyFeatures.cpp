/*
 * Serves firmware properties and ADC measurements from state kept in each handler under its own
 * mutex. Host requests arrive through call. Test code changes values with changeValue or
 * changeState, which then push event 0 through the device. Property values travel as little-endian
 * 32-bit patterns, and the measurement as a big-endian 16-bit value.
 */
#include "sim/features/PropertyFeatures.h"

namespace sim {

namespace {
void appendLE32(Bytes& out, std::uint32_t v)
{
    // Least significant byte first.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<Byte>(v >> (8 * i)));
}
std::uint32_t readLE32(const Bytes& in, std::size_t at)
{
    std::uint32_t v = 0;
    // Bytes past the end of the input read as zero, so a short request yields a value built only
    // from the bytes present.
    for (std::size_t i = 0; i < 4 && at + i < in.size(); ++i)
        v |= std::uint32_t(in[at + i]) << (8 * i);
    return v;
}
constexpr Byte kListEnd = 0xFF;
}  // namespace

// ---- 0x1F1F ----

FirmwarePropertiesFeature::FirmwarePropertiesFeature(std::vector<Property> properties)
    : FeatureHandler(0x1F1F), properties_(std::move(properties))
{}

Answer FirmwarePropertiesFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (rq.function == 0)
        return Answer::reply({static_cast<Byte>(properties_.size())});
    if (rq.function > 6)
        return Answer::error(Hpp20Error::InvalidFunctionId);
    // A missing index is mapped to the property count, which the range check then refuses as out
    // of range.
    const std::size_t i = rq.params.empty() ? properties_.size() : rq.params[0];
    if (i >= properties_.size())
        return Answer::error(Hpp20Error::OutOfRange);
    Property& p = properties_[i];
    Bytes out{static_cast<Byte>(i)};
    switch (rq.function) {
        case 1:
            // The reply is the index, description and flags, then the value, minimum and maximum:
            // 15 bytes in all.
            out.push_back(p.description);
            out.push_back(p.flags);
            appendLE32(out, p.value);
            appendLE32(out, p.minimum);
            appendLE32(out, p.maximum);
            return Answer::reply(out);
        case 2:
            for (char c : p.name)
                out.push_back(static_cast<Byte>(c));
            return Answer::reply(out);
        case 3:
            // A value record is the index, size 4, the value and the 0xFF list end. Function 4's
            // reply and the event from changeValue use the same layout.
            out.push_back(4);
            appendLE32(out, p.value);
            out.push_back(kListEnd);
            return Answer::reply(out);
        case 4:
            // Bit 1 marks a read-only property.
            if (p.flags & 0x02)
                return Answer::error(Hpp20Error::Unsupported);
            // The new value starts at param 2, after the index and one more byte.
            p.value = readLE32(rq.params, 2);
            out.push_back(4);
            appendLE32(out, p.value);
            out.push_back(kListEnd);
            return Answer::reply(out);
        default:  // 5 subscribe, 6 unsubscribe
            p.subscribed = rq.function == 5;
            return Answer::reply(out);
    }
}

FirmwarePropertiesFeature::Property FirmwarePropertiesFeature::property(std::size_t index) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return properties_.at(index);
}

void FirmwarePropertiesFeature::changeValue(HidppDevice& device, std::size_t index, std::uint32_t value)
{
    // The lock is released before notify, so the mutex is not held while the device sends the
    // event. at throws std::out_of_range for a bad index.
    bool subscribed;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        properties_.at(index).value = value;
        subscribed = properties_[index].subscribed;
    }
    if (!subscribed)
        return;
    Bytes record{static_cast<Byte>(index), 4};
    appendLE32(record, value);
    record.push_back(kListEnd);
    device.notify(id(), 0, record);
}

// ---- 0x1F20 ----

AdcMeasurementFeature::AdcMeasurementFeature(Byte version) : FeatureHandler(0x1F20, version) {}

Answer AdcMeasurementFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const Byte param0 = param(rq, 0);
    switch (rq.function) {
        case 0:
            // Channels 0 to 15 are accepted; the last accepted channel is recorded for
            // lastChannel.
            if (param0 >= 16)
                return Answer::error(Hpp20Error::InvalidArgument);
            lastChannel_ = param0;
            return Answer::reply({hi(value_), lo(value_), status_});
        case 1:
            return Answer::reply({sleepTimeout_});
        case 2:
            sleepTimeout_ = param0;
            return Answer::reply();
        case 3:
        case 4:
            // Functions 3 and 4 exist only from version 4 on.
            if (version() < 4)
                return Answer::error(Hpp20Error::InvalidFunctionId);
            if (rq.function == 3)
                return Answer::reply({0x01, extendedValue_});
            // Setting 1 is the only one accepted, and only bit 0 of its value is kept.
            if (param0 != 1 || rq.params.size() < 2)
                return Answer::error(Hpp20Error::InvalidArgument);
            extendedValue_ = rq.params[1] & 0x01;
            return Answer::reply();
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

void AdcMeasurementFeature::setState(std::uint16_t value, Byte status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    value_ = value;
    status_ = status;
}

void AdcMeasurementFeature::changeState(HidppDevice& device, std::uint16_t value, Byte status)
{
    setState(value, status);
    // The event carries the value high byte first, then the status and a zero byte.
    device.notify(id(), 0, {hi(value), lo(value), status, 0});
}

Byte AdcMeasurementFeature::sleepTimeout() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return sleepTimeout_;
}

Byte AdcMeasurementFeature::extendedValue() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return extendedValue_;
}

Byte AdcMeasurementFeature::lastChannel() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return lastChannel_;
}

}  // namespace sim
