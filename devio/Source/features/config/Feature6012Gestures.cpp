/*
 * Feature 0x6012 hands both calls to the shared TouchpadFWItems helper with a table of four bool
 * members, item0 to item3 in order; the helper does all the reading and writing and gives the
 * result.
 */
#include "Feature6012Gestures.h"

#include "TouchpadFWItems.h"

namespace devio {

namespace {
using Items = TouchpadFWItems<IFeature6012Gestures::Gestures6012, 4>;
using G = IFeature6012Gestures::Gestures6012;
constexpr Items::Members kItems = {&G::item0, &G::item1, &G::item2, &G::item3};
}  // namespace

DEVIO_FEATURE(6012, Feature6012Gestures)

bool Feature6012Gestures::GetTouchpadWin8FWItems(Gestures6012& a, Gestures6012& b, Gestures6012& c, Gestures6012& d)
{
    return Items::get(*this, kItems, a, b, c, d);
}

bool Feature6012Gestures::SetTouchpadWin8FWItems(Gestures6012 items) { return Items::set(*this, kItems, items); }

}  // namespace devio
