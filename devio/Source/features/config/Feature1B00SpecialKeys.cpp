/*
 * Gives the 0x1B00 special-keys feature its queries and key events by handing each to the shared
 * special_keys helpers, so the listing and held-control parsing match those of 0x1B03 and 0x1B04.
 */
#include "Feature1B00SpecialKeys.h"

#include "SpecialKeys.h"

namespace devio {

DEVIO_FEATURE(1B00, Feature1B00SpecialKeys)

bool Feature1B00SpecialKeys::GetCount(unsigned* count) { return special_keys::getCount(*this, count); }

bool Feature1B00SpecialKeys::GetCtrlIdInfo(unsigned index, unsigned* controlId, unsigned* taskId, Byte* flags)
{
    // A scratch reply buffer for the helper; this feature reads none of its extra bytes.
    std::vector<Byte> info;
    return special_keys::getCtrlIdInfo(*this, index, info, controlId, taskId, flags);
}

// Every event number is a key event.
void Feature1B00SpecialKeys::onFeatureReport(int, const std::vector<Byte>& data)
{
    std::vector<unsigned> controls;
    if (!special_keys::heldControls(data, controls))
        return;
    Producer<KeyReport>::produce([controls](KeyReport* s) { s->onKeyChange(controls); },
                                 "Feature1B00SpecialKeys::KeyReport::onKeyChange");
}

}  // namespace devio
