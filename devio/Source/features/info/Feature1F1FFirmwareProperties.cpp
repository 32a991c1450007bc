/*
 * Gives access to a device's firmware properties. The feature object sends each request for a
 * property and accepts the reply only when it names that property; each property object decodes
 * and encodes its own value bytes. GetAll reads the count, sizes the shared list, then creates
 * each property with a weak link back to the feature and fills in its name and info. A property's
 * set, subscribe and unsubscribe calls go back through that link. Change events are parsed record
 * by record into the listed properties, and each property then tells its own listeners.
 */
#include "Feature1F1FFirmwareProperties.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "ErrorCode.h"
#include "FeatureSettings.h"
#include "xlog.h"

namespace devio {

namespace {
constexpr std::size_t kReplySize = 16;
constexpr std::size_t kValueSize = 4;
constexpr Byte kListEnd = 0xFF;

std::uint32_t readLE32(const std::vector<Byte>& buffer, std::size_t at)
{
    // Reads little-endian: bytes 01 02 00 00 at the offset give 0x00000201, which is 513. Callers
    // check that four bytes exist from at.
    return std::uint32_t(buffer[at]) | (std::uint32_t(buffer[at + 1]) << 8) | (std::uint32_t(buffer[at + 2]) << 16) |
           (std::uint32_t(buffer[at + 3]) << 24);
}

void writeLE32(std::vector<Byte>& buffer, std::size_t at, std::uint32_t value)
{
    // Writes the lowest byte first, mirroring readLE32, so 513 becomes 01 02 00 00.
    for (std::size_t i = 0; i < kValueSize; ++i)
        buffer[at + i] = static_cast<Byte>(value >> (8 * i));
}

std::int32_t asInt32(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

float asFloat(std::uint32_t bits)
{
    float value;
    // memcpy reinterprets the 32 bits as a float without breaking strict aliasing. For example,
    // bits 0x3F800000 give 1.0f.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t floatBits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
}  // namespace

DEVIO_FEATURE(1F1F, Feature1F1FFirmwareProperties)

// ---- one property ----

Feature1F1FFirmwareProperty::Feature1F1FFirmwareProperty(std::weak_ptr<IFeature1F1FFirmwareProperties> owner,
                                                         unsigned int index)
    : owner_(std::move(owner)), index_(index)
{}

std::shared_ptr<IFeature1F1FFirmwareProperties> Feature1F1FFirmwareProperty::lockOwner() const
{
    std::shared_ptr<IFeature1F1FFirmwareProperties> owner = owner_.lock();
    // Sets ErrDeviceRemoved and returns empty when the feature has expired. The callers below then
    // return false without sending a request.
    if (!owner)
        setError(ErrDeviceRemoved);
    return owner;
}

void Feature1F1FFirmwareProperty::sendNotification()
{
    produce([](Notification* n) { n->onPropertyChanged(); },
            "IFeature1F1FFirmwareProperty::Notification::onPropertyChanged");
}

bool Feature1F1FFirmwareProperty::subscribe()
{
    auto owner = lockOwner();
    return owner && owner->Subscribe(this);
}

bool Feature1F1FFirmwareProperty::unsubscribe()
{
    auto owner = lockOwner();
    return owner && owner->Unsubscribe(this);
}

bool Feature1F1FFirmwareProperty::setValueInt32(int value)
{
    // The new value is stored before the request, so it stays in the property even if the owner is
    // gone or the request fails. On success, SetValue replaces it with the value the device
    // reports back.
    valueInt32_ = value;
    auto owner = lockOwner();
    return owner && owner->SetValue(this);
}

bool Feature1F1FFirmwareProperty::setValueFloat(float value)
{
    valueFloat_ = value;
    auto owner = lockOwner();
    return owner && owner->SetValue(this);
}

void Feature1F1FFirmwareProperty::setInfo(bool readOnly, bool canPersist, bool hasRange, Byte description)
{
    readOnly_ = readOnly;
    canPersist_ = canPersist;
    hasRange_ = hasRange;
    type_ = description;
    // The low nibble of the description is the size in bytes and bits 4 to 6 are the type; bit 7,
    // which GetInfo reads as can-persist, is masked off. Example: 0x14 gives size 4 and type 1, a
    // float, while 0x02 gives a two-byte int that is neither int32 nor float.
    m_dataSizeInBytes = description & 0x0F;
    const unsigned type = (description >> 4) & 0x07;
    // Values travel as exactly four bytes; another size cannot hold one.
    isInt32_ = type == 0 && m_dataSizeInBytes == kValueSize;
    isFloat_ = type == 1 && m_dataSizeInBytes == kValueSize;
}

void Feature1F1FFirmwareProperty::getCurrMinMaxFromBuffer(const std::vector<Byte>& buffer)
{
    // The layout is current, min, max, four bytes each: 12 bytes with a range, 4 without. A
    // property of any other type, or a buffer that is too short, keeps its old values.
    const std::size_t needed = hasRange_ ? 3 * kValueSize : kValueSize;
    if ((!isInt32_ && !isFloat_) || buffer.size() < needed)
        return;
    if (isInt32_) {
        valueInt32_ = asInt32(readLE32(buffer, 0));
        // Without a range, the limits span the whole type. For float the low limit is minus the
        // largest finite float, not the smallest positive one.
        minInt32_ = hasRange_ ? asInt32(readLE32(buffer, 4)) : std::numeric_limits<std::int32_t>::min();
        maxInt32_ = hasRange_ ? asInt32(readLE32(buffer, 8)) : std::numeric_limits<std::int32_t>::max();
        std::printf("cmm: %d %d %d\n", valueInt32_.load(), minInt32_, maxInt32_);
    } else {
        valueFloat_ = asFloat(readLE32(buffer, 0));
        minFloat_ = hasRange_ ? asFloat(readLE32(buffer, 4)) : -std::numeric_limits<float>::max();
        maxFloat_ = hasRange_ ? asFloat(readLE32(buffer, 8)) : std::numeric_limits<float>::max();
    }
}

void Feature1F1FFirmwareProperty::getCurrFromBuffer(const std::vector<Byte>& buffer, unsigned int offset)
{
    // Checking the size first keeps size minus four from wrapping around as an unsigned value.
    // With 16 bytes, offset 12 is read and offset 13 is ignored.
    if (buffer.size() < kValueSize || offset > buffer.size() - kValueSize)
        return;
    if (isInt32_)
        valueInt32_ = asInt32(readLE32(buffer, offset));
    else if (isFloat_)
        valueFloat_ = asFloat(readLE32(buffer, offset));
}

void Feature1F1FFirmwareProperty::setCurrToBuffer(std::vector<Byte>& buffer, unsigned int offset)
{
    // A property that is neither int32 nor float leaves the buffer untouched. SetValue then sends
    // the zeros it started with.
    if (buffer.size() < kValueSize || offset > buffer.size() - kValueSize)
        return;
    if (isInt32_)
        writeLE32(buffer, offset, static_cast<std::uint32_t>(valueInt32_));
    else if (isFloat_)
        writeLE32(buffer, offset, floatBits(valueFloat_));
}

// ---- the feature ----

bool Feature1F1FFirmwareProperties::GetCount(unsigned int* count)
{
    // Always asks the device (NoCache) through the shared byte-reading helper.
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature1F1FFirmwareProperties::GetCount(*count = %d)",
                             kGetCount, {}, count, NoCache);
}

bool Feature1F1FFirmwareProperties::propertyRequest(int fn, IFeature1F1FFirmwareProperty* property,
                                                    const std::vector<Byte>& params, std::vector<Byte>& reply)
{
    // Every reply is asked for at 16 bytes. A failed query returns false before the index echo in
    // reply[0] is compared.
    if (!query(fn, params, reply, kReplySize, NoCache))
        return false;
    // A reply about another property leaves this one untouched.
    return reply[0] == static_cast<Byte>(property->index());
}

namespace {
bool rejectNull(const IFeature1F1FFirmwareProperty* property)
{
    // Returns true to mean reject, with ErrInvalidArgument set, so callers read it as "if
    // rejected, return false".
    if (property)
        return false;
    setError(ErrInvalidArgument);
    return true;
}
// Only the low eight bits of the index go on the wire, so index 256 goes out as 0.
Byte indexByte(const IFeature1F1FFirmwareProperty* property) { return static_cast<Byte>(property->index()); }
}  // namespace

bool Feature1F1FFirmwareProperties::GetInfo(IFeature1F1FFirmwareProperty* property)
{
    if (rejectNull(property))
        return false;
    std::vector<Byte> reply;
    if (!propertyRequest(kGetInfo, property, {indexByte(property)}, reply))
        return false;
    // The reply is [index, description, flags, current, min, max]. Flags bit 1 means read-only and
    // bit 0 means has-range; description bit 7 means can-persist.
    const Byte description = reply[1], flags = reply[2];
    property->setInfo((flags & 0x02) != 0, (description & 0x80) != 0, (flags & 0x01) != 0, description);
    // The 13 bytes after the flags contain the 12 bytes of current, min and max.
    property->getCurrMinMaxFromBuffer(std::vector<Byte>(reply.begin() + 3, reply.end()));
    return true;
}

bool Feature1F1FFirmwareProperties::GetName(IFeature1F1FFirmwareProperty* property)
{
    if (rejectNull(property))
        return false;
    std::vector<Byte> reply;
    if (!propertyRequest(kGetName, property, {indexByte(property)}, reply))
        return false;
    // The name is every byte after the index, 15 bytes, including any trailing zero bytes.
    property->setName(std::string(reply.begin() + 1, reply.end()));
    return true;
}

bool Feature1F1FFirmwareProperties::GetValue(IFeature1F1FFirmwareProperty* property)
{
    if (rejectNull(property))
        return false;
    std::vector<Byte> reply;
    // Asks with a one-record list [index, end]. The reply record is [index, size, value], which
    // puts the value at offset 2.
    if (!propertyRequest(kGetValue, property, {indexByte(property), kListEnd}, reply))
        return false;
    property->getCurrFromBuffer(reply, 2);
    return true;
}

bool Feature1F1FFirmwareProperties::SetValue(IFeature1F1FFirmwareProperty* property)
{
    if (rejectNull(property))
        return false;
    // One value record [index, size, value] and the list end, in a long report.
    std::vector<Byte> params(kReplySize, 0);
    params[0] = indexByte(property);
    params[1] = static_cast<Byte>(kValueSize);
    // Example: int32 value 513 for index 3 gives params 03 04 01 02 00 00 FF followed by nine
    // zeros.
    property->setCurrToBuffer(params, 2);
    params[6] = kListEnd;
    std::vector<Byte> reply;
    if (!propertyRequest(kSetValue, property, params, reply))
        return false;
    // The value the device reports back replaces the local one.
    property->getCurrFromBuffer(reply, 2);
    return true;
}

bool Feature1F1FFirmwareProperties::Subscribe(IFeature1F1FFirmwareProperty* property)
{
    if (rejectNull(property))
        return false;
    std::vector<Byte> reply;
    // Only the index echo is checked; nothing here changes the property's subscribed flag.
    return propertyRequest(kSubscribe, property, {indexByte(property), kListEnd}, reply);
}

bool Feature1F1FFirmwareProperties::Unsubscribe(IFeature1F1FFirmwareProperty* property)
{
    if (rejectNull(property))
        return false;
    std::vector<Byte> reply;
    return propertyRequest(kUnsubscribe, property, {indexByte(property), kListEnd}, reply);
}

bool Feature1F1FFirmwareProperties::GetAll()
{
    unsigned int count = 0;
    if (!GetCount(&count))
        return false;
    std::printf("props: %d\n", count);
    {
        std::lock_guard<std::mutex> guard(properties_mutex_);
        // The list is resized before the properties exist. New slots stay empty until the loop
        // fills them, and they remain empty if an earlier property fails.
        properties_.resize(count);
    }
    if (count == 0)
        return true;

    std::weak_ptr<IFeature1F1FFirmwareProperties> self;
    // The aliasing constructor shares ownership with the Feature while pointing at this interface.
    // If no shared_ptr owns the feature, self stays empty and every request from these properties
    // fails with ErrDeviceRemoved.
    if (std::shared_ptr<Feature> owner = weak_from_this().lock())
        self = std::shared_ptr<IFeature1F1FFirmwareProperties>(owner, this);
    for (unsigned int i = 0; i < count; ++i) {
        auto property = std::make_shared<Feature1F1FFirmwareProperty>(self, i);
        {
            std::lock_guard<std::mutex> guard(properties_mutex_);
            // The lock was dropped after the resize, so the list may have changed size since then;
            // the index is checked again.
            if (i < properties_.size())
                properties_[i] = property;
        }
        // Each property is stored before its name and info are read. A failure leaves it
        // half-filled in the list and ends GetAll with false.
        if (!GetName(property.get()) || !GetInfo(property.get()))
            return false;
    }
    return true;
}

unsigned int Feature1F1FFirmwareProperties::GetPropertyCount()
{
    std::lock_guard<std::mutex> guard(properties_mutex_);
    return static_cast<unsigned int>(properties_.size());
}

std::shared_ptr<IFeature1F1FFirmwareProperty> Feature1F1FFirmwareProperties::propertyAt(std::size_t index)
{
    std::lock_guard<std::mutex> guard(properties_mutex_);
    // An index out of range gives an empty pointer, which the event parser treats as the end of
    // the walk.
    return index < properties_.size() ? properties_[index] : nullptr;
}

std::shared_ptr<IFeature1F1FFirmwareProperty> Feature1F1FFirmwareProperties::GetPropertyAt(unsigned int index)
{
    return propertyAt(index);
}

void Feature1F1FFirmwareProperties::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Only event 0 carries value records; other events are ignored.
    if (event != 0)
        return;
    // Value records [index, size, value...] up to the list end; the property's own
    // size decides the record length, and a record that does not fit ends the walk.
    std::size_t offset = 0;
    while (offset < data.size() && data[offset] != kListEnd) {
        // Example: data 03 04 01 02 00 00 FF, with property 3 of size 4, gives a record size of 6.
        // The value is read at offset 2, listeners are told, and offset 6 meets the list end.
        const std::shared_ptr<IFeature1F1FFirmwareProperty> property = propertyAt(data[offset]);
        // An unknown index ends the walk, because its record length cannot be known.
        if (!property)
            break;
        const std::size_t recordSize = 2 + property->dataSizeInBytes();
        if (recordSize > data.size() - offset)
            break;
        property->getCurrFromBuffer(data, static_cast<unsigned int>(offset + 2));
        property->sendNotification();
        offset += recordSize;
    }
}

}  // namespace devio
