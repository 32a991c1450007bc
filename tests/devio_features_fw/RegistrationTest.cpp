// Every feature class of this group is registered under its ID and made as
// its own class, even for a device that is already gone.
#include <gtest/gtest.h>

#include "Feature00c0DFUControl.h"
#include "Feature00c1DFUControl.h"
#include "Feature00c2DFUControl.h"
#include "Feature00d0DFU.h"
#include "Feature1300LEDControl.h"
#include "Feature8070ColorLEDEffects.h"
#include "Feature8100OnboardProfiles.h"

namespace {

template <class Class>
void expectMade(int id)
{
    SCOPED_TRACE(id);
    auto made = devio::Feature::create_feature(id, 7, std::weak_ptr<devio::IDevice>());
    ASSERT_TRUE(made);
    EXPECT_TRUE(std::dynamic_pointer_cast<Class>(made));
    EXPECT_EQ(made->id(), id);
    EXPECT_EQ(made->feature_index(), 7u);
}

TEST(FwFeatureRegistration, EachFeatureIsMadeByItsId)
{
    expectMade<devio::Feature00c0DFUControl>(0x00C0);
    expectMade<devio::Feature00c1DFUControl>(0x00C1);
    expectMade<devio::Feature00c2DFUControl>(0x00C2);
    expectMade<devio::Feature00d0DFU>(0x00D0);
    expectMade<devio::Feature1300LEDControl>(0x1300);
    expectMade<devio::Feature8070ColorLEDEffects>(0x8070);
    expectMade<devio::Feature8100OnboardProfiles>(0x8100);
}

}  // namespace
