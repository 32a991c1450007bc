// Every pointer, wheel and button feature is registered under its ID and made
// as its own class, with its interface.
#include <gtest/gtest.h>

#include "Feature1A00PresenterControl.h"
#include "Feature1A013DSensor.h"
#include "Feature2005ButtonSwapCancel.h"
#include "Feature2110Tolvane.h"
#include "Feature2121HiResWheel.h"
#include "Feature2130RatchetWheel.h"
#include "Feature2201AdjustableDPI.h"
#include "Feature2205PointerMotionScaling.h"
#include "Feature2230AngleSnapping.h"
#include "Feature2240SurfaceTuning.h"
#include "Feature2400HybridTracking.h"
#include "Feature4600Crown.h"

namespace config_test {
namespace {

// Pairs a feature ID with a check that the object made for that ID has the expected concrete class
// and interface.
struct Made {
    int id;
    // A plain function pointer is enough here, because the lambda made in made() captures nothing
    // and converts to one.
    bool (*isTheClass)(const std::shared_ptr<devio::Feature>&);
};

template <class Class, class Interface>
Made made()
{
    return {Interface::FeatureId, [](const std::shared_ptr<devio::Feature>& f) {
                // Both casts must succeed: the concrete class proves which class the factory
                // built, and the interface proves it can be reached through that interface.
                return std::dynamic_pointer_cast<Class>(f) && std::dynamic_pointer_cast<Interface>(f);
            }};
}

TEST(PointerFeatureRegistration, EachFeatureIsMadeByItsId)
{
    using namespace devio;
    const Made features[] = {
        made<Feature1A00PresenterControl, IFeature1A00PresenterControl>(),
        made<Feature1A013DSensor, IFeature1A013DSensor>(),
        made<Feature2005ButtonSwapCancel, IFeature2005ButtonSwapCancel>(),
        made<Feature2110Tolvane, IFeature2110Tolvane>(),
        made<Feature2121HiResWheel, IFeature2121HiResWheel>(),
        made<Feature2130RatchetWheel, IFeature2130RatchetWheel>(),
        made<Feature2201AdjustableDPI, IFeature2201AdjustableDPI>(),
        made<Feature2205PointerMotionScaling, IFeature2205PointerMotionScaling>(),
        made<Feature2230AngleSnapping, IFeature2230AngleSnapping>(),
        made<Feature2240SurfaceTuning, IFeature2240SurfaceTuning>(),
        made<Feature2400HybridTracking, IFeature2400HybridTracking>(),
        made<Feature4600Crown, IFeature4600Crown>(),
    };
    for (const auto& feature : features) {
        // SCOPED_TRACE puts the feature ID into any failure message from this loop body.
        SCOPED_TRACE(feature.id);
        // Index 9 is passed so the check below can confirm the factory stores it. The empty weak
        // pointer means no device is behind the feature.
        auto object = Feature::create_feature(feature.id, 9, std::weak_ptr<IDevice>());
        // ASSERT_TRUE returns from the whole test, so the first ID that makes nothing ends the
        // loop.
        ASSERT_TRUE(object);
        EXPECT_TRUE(feature.isTheClass(object));
        EXPECT_EQ(object->id(), feature.id);
        EXPECT_EQ(object->feature_index(), 9u);
    }
}

}  // namespace
}  // namespace config_test
