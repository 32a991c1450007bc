/*
 * Serves the gestures requests of a simulated device from state kept under one mutex: descriptor
 * fields paged out eight at a time, enable and divert bitmaps addressed by bit position, and three
 * byte stores keyed by index. call() records each request's parameters by function, then
 * dispatches; the test-side setters and getters take the same mutex. Only addTo() stores the
 * device, and it stores it weakly; notify() needs that device.
 */
#include "sim/features/GesturesFeature.h"

namespace sim {

namespace {
// A high byte of 0x00 or 0x01 marks Continuation, End and any other 0x00xx or 0x01xx value;
// markers are served in pages but are not counted as indices.
bool isMarker(std::uint16_t field) { return (field >> 8) <= 0x01; }
}  // namespace

GesturesFeature::GesturesFeature() : FeatureHandler(Id) {}

std::shared_ptr<GesturesFeature> GesturesFeature::addTo(const std::shared_ptr<HidppDevice>& device)
{
    auto feature = std::make_shared<GesturesFeature>();
    device->addFeature(feature);
    std::lock_guard<std::mutex> guard(feature->mutex_);
    // Held weakly, so notify() returns false once the device is destroyed.
    feature->device_ = device;
    return feature;
}

Answer GesturesFeature::call(HidppDevice& device, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Recorded before dispatch, so requests for unknown functions and cut replies also show up in
    // received().
    received_[rq.function].push_back(rq.params);
    switch (rq.function) {
        case 0: {
            const unsigned index = be16(rq.params, 0);
            Bytes page = descriptorPage(index);
            // The cut reply goes out through the device as an input report, and call() answers
            // nothing; its bytes come from descriptorPage(), so an index that is also set empty
            // sends zeros.
            if (cutAt_.count(index)) {
                // A short report: three payload bytes.
                Bytes report{
                    ShortReport, rq.deviceIndex, rq.featureIndex, static_cast<Byte>(rq.function << 4 | rq.swid),
                    page[0],     page[1],        page[2]};
                device.sendInput(std::move(report));
                return Answer::none();
            }
            return Answer::reply(std::move(page));
        }
        case 1:
            return readSlice(enabled_, rq);
        case 2:
            return writeSlice(enabled_, rq);
        case 3:
            return readSlice(diverted_, rq);
        case 4:
            return writeSlice(diverted_, rq);
        case 5:
            return readStore(specs_, rq);
        case 6:
            return readStore(paramDefaults_, rq);
        case 7:
            return readStore(params_, rq);
        case 8:
            return writeParams(rq);
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

Bytes GesturesFeature::descriptorPage(unsigned index) const
{
    Bytes page(16, 0);
    if (emptyAt_.count(index))
        return page;
    // The position of field `index` (markers not counted), continuations in front of it skipped.
    std::size_t at = 0;
    // With fields {0x1302, 0x4101, 0x0000, 0x1303, 0x0100} and index 2, two fields are counted and
    // at stops on the continuation, which is skipped below; the page is then 0x1303, 0x0100 and
    // zeros.
    for (unsigned seen = 0; at < fields_.size() && seen < index; ++at)
        if (!isMarker(fields_[at]))
            ++seen;
    while (at < fields_.size() && fields_[at] == Continuation)
        ++at;
    std::size_t extra = 0;  // endless fields served past the list
    // With the three fields counted above, index 4 gives extra 1, so an endless page starts at
    // 0x0501; index 3 stays inside the list, so it serves 0x0100 and then 0x0500 onward.
    if (at >= fields_.size()) {
        unsigned listed = 0;
        for (auto f : fields_)
            listed += isMarker(f) ? 0 : 1;
        extra = index > listed ? index - listed : 0;
    }
    for (std::size_t n = 0; n < 8; ++n) {
        std::uint16_t field = 0;
        if (at < fields_.size())
            field = fields_[at++];
        else if (endless_)
            field = static_cast<std::uint16_t>(0x0500 | (extra++ & 0xFF));
        else
            break;
        page[2 * n] = static_cast<Byte>(field >> 8);
        page[2 * n + 1] = static_cast<Byte>(field);
    }
    return page;
}

bool GesturesFeature::bit(const Bitmap& bitmap, unsigned position)
{
    // Bits past the bitmap's end read as off.
    const unsigned byte = position >> 3;
    return byte < bitmap.size() && (bitmap[byte] >> (position & 7)) & 1;
}

void GesturesFeature::setBit(Bitmap& bitmap, unsigned position, bool on)
{
    const unsigned byte = position >> 3;
    // Position 19 is byte 2 with mask 0x08; a one-byte bitmap grows to three bytes, filled with
    // zeros.
    if (bitmap.size() <= byte)
        bitmap.resize(byte + 1, 0);
    const Byte mask = static_cast<Byte>(1u << (position & 7));
    bitmap[byte] = static_cast<Byte>(on ? bitmap[byte] | mask : bitmap[byte] & ~mask);
}

Answer GesturesFeature::readSlice(const Bitmap& bitmap, const Request& rq)
{
    // At most 16 bytes are answered, and bytes past the bitmap read as zero. A bitmap {0x00, 0xAB}
    // with request [1, 2, 0xFF, 0x0F] answers 0xAB, 0x00.
    const unsigned first = param(rq, 0), count = param(rq, 1);
    Bytes values;
    for (unsigned j = 0; j < count && j < 16; ++j) {
        const unsigned byte = first + j;
        const Byte current = byte < bitmap.size() ? bitmap[byte] : 0;
        values.push_back(static_cast<Byte>(current & param(rq, 2 + j)));
    }
    return Answer::reply(values);
}

Answer GesturesFeature::writeSlice(Bitmap& bitmap, const Request& rq)
{
    const unsigned first = param(rq, 0), count = param(rq, 1);
    // Pairs stop at the count or at a pair without its value byte; [0, 1, 0x03, 0x01] sets bit 0,
    // clears bit 1 and leaves the other bits as they are.
    for (unsigned j = 0; j < count && 3 + 2 * j < rq.params.size(); ++j) {
        const Byte mask = param(rq, 2 + 2 * j), value = param(rq, 3 + 2 * j);
        for (unsigned b = 0; b < 8; ++b)
            if ((mask >> b) & 1)
                setBit(bitmap, (first + j) * 8 + b, (value >> b) & 1);
    }
    return Answer::reply(rq.params);
}

Answer GesturesFeature::readStore(const std::map<unsigned, Bytes>& store, const Request& rq)
{
    // Only the first parameter is looked up; the 0xFF after it is not checked.
    auto it = store.find(param(rq, 0));
    if (it == store.end())
        return Answer::error(Hpp20Error::InvalidArgument);
    return Answer::reply(it->second);
}

Answer GesturesFeature::writeParams(const Request& rq)
{
    std::size_t at = 0;
    // Each entry is an index followed by a value as long as the stored one, until 0xFF or the end
    // of the parameters. With params_[2] two bytes long, [2, 0x10, 0x20, 0xFF] stores {0x10,
    // 0x20}. An unknown index or a value cut short answers invalid argument, and entries written
    // before it are kept.
    while (at < rq.params.size() && rq.params[at] != 0xFF) {
        auto it = params_.find(rq.params[at]);
        if (it == params_.end() || at + 1 + it->second.size() > rq.params.size())
            return Answer::error(Hpp20Error::InvalidArgument);
        std::copy(rq.params.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  rq.params.begin() + static_cast<std::ptrdiff_t>(at + 1 + it->second.size()), it->second.begin());
        at += 1 + it->second.size();
    }
    return Answer::reply(rq.params);
}

void GesturesFeature::setDescriptor(std::vector<std::uint16_t> fields)
{
    std::lock_guard<std::mutex> guard(mutex_);
    fields_ = std::move(fields);
}

void GesturesFeature::cutReplyAt(unsigned index)
{
    std::lock_guard<std::mutex> guard(mutex_);
    cutAt_.insert(index);
}

void GesturesFeature::emptyReplyAt(unsigned index)
{
    std::lock_guard<std::mutex> guard(mutex_);
    emptyAt_.insert(index);
}

void GesturesFeature::setEndless(bool endless)
{
    std::lock_guard<std::mutex> guard(mutex_);
    endless_ = endless;
}

bool GesturesFeature::enabled(unsigned position) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return bit(enabled_, position);
}

bool GesturesFeature::diverted(unsigned position) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return bit(diverted_, position);
}

void GesturesFeature::setEnabled(unsigned position, bool on)
{
    std::lock_guard<std::mutex> guard(mutex_);
    setBit(enabled_, position, on);
}

void GesturesFeature::setDiverted(unsigned position, bool on)
{
    std::lock_guard<std::mutex> guard(mutex_);
    setBit(diverted_, position, on);
}

void GesturesFeature::setSpec(unsigned index, Bytes value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    specs_[index] = std::move(value);
}

void GesturesFeature::setParamDefault(unsigned index, Bytes value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    paramDefaults_[index] = std::move(value);
}

void GesturesFeature::setParam(unsigned index, Bytes value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    params_[index] = std::move(value);
}

Bytes GesturesFeature::paramValue(unsigned index) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = params_.find(index);
    return it == params_.end() ? Bytes{} : it->second;
}

std::vector<Bytes> GesturesFeature::received(unsigned function) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = received_.find(function);
    return it == received_.end() ? std::vector<Bytes>{} : it->second;
}

void GesturesFeature::clearReceived()
{
    std::lock_guard<std::mutex> guard(mutex_);
    received_.clear();
}

bool GesturesFeature::notify(const Bytes& records)
{
    std::shared_ptr<HidppDevice> device;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The lock is released before device->notify() runs; an expired device sends nothing.
        device = device_.lock();
    }
    if (!device)
        return false;
    device->notify(id(), 0, records);
    return true;
}

}  // namespace sim
