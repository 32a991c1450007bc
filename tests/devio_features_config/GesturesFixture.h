#pragma once
// The 0x6501 tests' fixture: the device over a sim::CoreDevice with the
// simulated gestures feature (sim::GesturesFeature) instead of a table, a
// builder for descriptors, and a recorder of every gesture callback.
#include <cstdint>
#include <memory>
#include <vector>

#include "ConfigFixture.h"
#include "Feature6501Gestures.h"
#include "sim/features/GesturesFeature.h"

namespace config_test {

using devio::Feature6501Gestures;
using devio::IFeature6501Gestures;
using Fields = std::vector<std::uint16_t>;

// Builds a descriptor field by field and the values the device keeps for its
// specifications and parameters (their indexes count in descriptor order).
class Descriptor {
public:
    // Modifiers of the next gesture; the width is the value's length.
    Descriptor& spec(unsigned id, Bytes value);
    Descriptor& param(unsigned id, Bytes value, Bytes defaultValue = {});
    // A gesture field 0x10 | flags (bit 0 canEnable, bit 1 canDivert); an ID
    // above 0xFF is given with prefix fields.
    Descriptor& gesture(unsigned id, Byte flags);
    Descriptor& field(std::uint16_t raw);
    // The fields with the end marker.
    Fields fields() const;
    // Puts the fields and values into the simulated device.
    void storeIn(sim::GesturesFeature& device) const;

private:
    Fields fields_;
    std::vector<Bytes> specs_;
    std::vector<Bytes> params_;
    std::vector<Bytes> defaults_;
};

// One line per gesture callback; IDs and event types as numbers.
struct GestureEvents : Recording<IFeature6501Gestures::GestureReport> {
    using Id = IFeature6501Gestures::GestureId;
    using Type = IFeature6501Gestures::EventType;
    void OnGesture(unsigned i, Id id, Type t) override { add("OnGesture", i, unsigned(id), unsigned(t)); }
    void OnGestureTriggerXY(unsigned i, Id id, Type t, int x, int y) override
    {
        add("OnGestureTriggerXY", i, unsigned(id), unsigned(t), x, y);
    }
    void OnGestureDxDy(unsigned i, Id id, Type t, int f, int a, int b, int c, int d) override
    {
        add("OnGestureDxDy", i, unsigned(id), unsigned(t), f, a, b, c, d);
    }
    void OnGestureFingerStart(unsigned i, Id id, Type t, int a, int b, int c, int d) override
    {
        add("OnGestureFingerStart", i, unsigned(id), unsigned(t), a, b, c, d);
    }
    void OnGestureFingerProgress(unsigned i, Id id, Type t, int f, int a, int b, int c, int d) override
    {
        add("OnGestureFingerProgress", i, unsigned(id), unsigned(t), f, a, b, c, d);
    }
    void OnGestureUnknown(unsigned i, Id id, Type t, std::vector<Byte> record) override
    {
        add("OnGestureUnknown", i, unsigned(id), unsigned(t), record);
    }
    void OnGestureEnabled(unsigned swid, unsigned i, bool on) override { add("OnGestureEnabled", swid, i, on); }
    void OnGestureDiverted(unsigned swid, unsigned i, bool on) override { add("OnGestureDiverted", swid, i, on); }
    void OnParamChange(unsigned swid, unsigned i, std::vector<Byte> value) override
    {
        add("OnParamChange", swid, i, value);
    }
};

class GesturesTest : public ConfigFeatureTest {
protected:
    // The device with the simulated feature serving `descriptor`, and its object.
    std::shared_ptr<Feature6501Gestures> openGestures(const Descriptor& descriptor);
    std::shared_ptr<Feature6501Gestures> openGestures(const Fields& fields);

    // The requests written to the feature for one function, as parameters.
    std::vector<Bytes> sentFor(unsigned function) const;

    std::shared_ptr<sim::GesturesFeature> gestures;
};

// Fourteen gestures, all able to be enabled and diverted but gestures 2 and 5
// (divert only) and 4 (enable only): enable positions 0 to 11 belong to
// gestures 0, 1, 3, 4, 6, ..., 13; divert positions 0 to 12 to 0, 1, 2, 3, 5,
// ..., 13. Gesture 0 (ID 1) carries the specifications 1 (diverted-index
// width 8, spec 0) and 2 (field widths [8, 8], spec 1) and the parameters 0
// (width 2) and 1 (width 5); the others have IDs 0x41 + index.
Descriptor fourteenGestures();

}  // namespace config_test
