/*
 * Feature 0x6010 hands both calls to the shared TouchpadFWItems helper, passing the eight bool
 * members in order from item0 to item7; the helper does all the device reading and writing and
 * gives the result.
 */
#include "Feature6010Gestures.h"

#include "TouchpadFWItems.h"

namespace devio {

namespace {
using Items = TouchpadFWItems<IFeature6010Gestures::Gestures6010, 8>;
using G = IFeature6010Gestures::Gestures6010;
constexpr Items::Members kItems = {&G::item0, &G::item1, &G::item2, &G::item3,
                                   &G::item4, &G::item5, &G::item6, &G::item7};
}  // namespace

DEVIO_FEATURE(6010, Feature6010Gestures)

bool Feature6010Gestures::GetTouchpadFWItems(Gestures6010& a, Gestures6010& b, Gestures6010& c, Gestures6010& d)
{
    return Items::get(*this, kItems, a, b, c, d);
}

bool Feature6010Gestures::SetTouchpadFWItems(Gestures6010 items) { return Items::set(*this, kItems, items); }

}  // namespace devio
