/*
 * Encodes 0x6501 gesture descriptors for the simulated device and opens the device over them.
 * Descriptor collects 16-bit fields and the spec, parameter and default values in call order.
 * storeIn hands them to a sim::GesturesFeature, which openGestures attaches to a fresh core before
 * the device object is built.
 */
#include "GesturesFixture.h"

namespace config_test {

Descriptor& Descriptor::spec(unsigned id, Bytes value)
{
    // The high byte is 0x40 plus the value's length and the low byte is the id, so spec(2, {8, 8})
    // gives 0x4202.
    fields_.push_back(static_cast<std::uint16_t>((0x40 | value.size()) << 8 | id));
    specs_.push_back(std::move(value));
    return *this;
}

Descriptor& Descriptor::param(unsigned id, Bytes value, Bytes defaultValue)
{
    // 0x20 marks a parameter, so param(7, {0x11, 0x22}) gives 0x2207; its default shares its
    // index.
    fields_.push_back(static_cast<std::uint16_t>((0x20 | value.size()) << 8 | id));
    params_.push_back(std::move(value));
    defaults_.push_back(std::move(defaultValue));
    return *this;
}

Descriptor& Descriptor::gesture(unsigned id, Byte flags)
{
    Fields prefixes;
    // Prefixes come most significant first: ID 0x123456 yields 0x0212, then 0x0234, then a gesture
    // field with low byte 0x56.
    for (unsigned high = id >> 8; high != 0; high >>= 8)
        prefixes.insert(prefixes.begin(), static_cast<std::uint16_t>(0x0200 | (high & 0xFF)));
    fields_.insert(fields_.end(), prefixes.begin(), prefixes.end());
    fields_.push_back(static_cast<std::uint16_t>((0x10 | flags) << 8 | (id & 0xFF)));
    return *this;
}

Descriptor& Descriptor::field(std::uint16_t raw)
{
    fields_.push_back(raw);
    return *this;
}

Fields Descriptor::fields() const
{
    Fields out = fields_;
    out.push_back(sim::GesturesFeature::End);
    return out;
}

void Descriptor::storeIn(sim::GesturesFeature& device) const
{
    device.setDescriptor(fields());
    for (unsigned i = 0; i < specs_.size(); ++i)
        device.setSpec(i, specs_[i]);
    for (unsigned i = 0; i < params_.size(); ++i) {
        device.setParam(i, params_[i]);
        device.setParamDefault(i, defaults_[i]);
    }
}

std::shared_ptr<Feature6501Gestures> GesturesTest::openGestures(const Descriptor& descriptor)
{
    core = std::make_shared<sim::CoreDevice>(false);
    featureId = sim::GesturesFeature::Id;
    gestures = sim::GesturesFeature::addTo(core);
    // Stored before buildOver, so the descriptor is in place when the device object is built over
    // the core.
    descriptor.storeIn(*gestures);
    buildOver(core);
    log->attach(device);
    EXPECT_TRUE(device->connected());
    auto made = std::dynamic_pointer_cast<Feature6501Gestures>(device->feature_by_id(featureId));
    EXPECT_TRUE(made) << "error " << devio::errcode;
    return made;
}

std::shared_ptr<Feature6501Gestures> GesturesTest::openGestures(const Fields& fields)
{
    auto made = openGestures(Descriptor{});
    // The object was built from the empty descriptor; only later reads see these fields.
    gestures->setDescriptor(fields);
    return made;
}

std::vector<Bytes> GesturesTest::sentFor(unsigned function) const
{
    std::vector<Bytes> out;
    for (const Bytes& r : sent())
        if ((r[3] >> 4) == function)
            out.emplace_back(r.begin() + 4, r.end());
    return out;
}

Descriptor fourteenGestures()
{
    Descriptor d;
    d.spec(1, {8}).spec(2, {8, 8}).param(7, {0x11, 0x22}, {0x01, 0x02}).param(8, {1, 2, 3, 4, 5}, {9, 9, 9, 9, 9});
    d.gesture(1, 0x03);
    for (unsigned i = 1; i < 14; ++i)
        d.gesture(0x41 + i, i == 2 || i == 5 ? 0x02 : i == 4 ? 0x01 : 0x03);
    return d;
}

}  // namespace config_test
