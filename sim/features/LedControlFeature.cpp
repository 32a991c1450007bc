/*
 * Keeps a list of LEDs and a software-control flag under one mutex, answers 0x1300 requests by
 * index into that list, and lets tests read, set or reset the LEDs. Requests that name an LED need
 * an index below the list's size. An LED's state can be written only while software control is on,
 * and function 3 switches that control.
 */
#include "sim/features/LedControlFeature.h"

namespace sim {

LedControlFeature::LedControlFeature() : FeatureHandler(0x1300)
{
    // The mouse: battery, DPI and profile LEDs.
    leds_ = {Led{1, 1, 0x0007, 0x0F, 2, 0x02}, Led{2, 5, 0x000F, 0x0F, 4, 0x02}, Led{3, 3, 0x0007, 0x0F, 1, 0x01}};
}

Answer LedControlFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // This is false on empty parameters, so the functions that need an LED refuse a missing index
    // as well as one past the list.
    const bool hasIndex = !rq.params.empty() && rq.params[0] < leds_.size();
    switch (rq.function) {
        case 0:
            return Answer::reply({Byte(leds_.size())});
        case 1: {
            if (!hasIndex)
                return Answer::error(Hpp20Error::InvalidArgument);
            const Led& l = leds_[rq.params[0]];
            return Answer::reply(
                {rq.params[0], l.type, l.physical, Byte(l.capabilities >> 8), Byte(l.capabilities), l.nvCapabilities});
        }
        case 2:
            return Answer::reply({Byte(swControl_ ? 1 : 0)});
        case 3:
            // Only 0 and 1 are taken; any other value leaves software control as it was.
            if (rq.params.empty() || rq.params[0] > 1)
                return Answer::error(Hpp20Error::InvalidArgument);
            swControl_ = rq.params[0] == 1;
            return Answer::reply();
        case 4:
            if (!hasIndex)
                return Answer::error(Hpp20Error::InvalidArgument);
            return Answer::reply({rq.params[0], leds_[rq.params[0]].state, 0, 0, 0, 0});
        case 5:
            if (!hasIndex || rq.params.size() < 3)
                return Answer::error(Hpp20Error::InvalidArgument);
            if (!swControl_)
                return Answer::error(Hpp20Error::Unsupported);
            // The state comes from the third parameter; the second is not read.
            leds_[rq.params[0]].state = rq.params[2];
            return Answer::reply();
        case 6:
            if (!hasIndex)
                return Answer::error(Hpp20Error::InvalidArgument);
            return Answer::reply({rq.params[0], leds_[rq.params[0]].nvConfig});
        case 7:
            // Settings outside 1 to 4 are refused.
            if (!hasIndex || rq.params.size() < 2 || rq.params[1] < 1 || rq.params[1] > 4)
                return Answer::error(Hpp20Error::InvalidArgument);
            leds_[rq.params[0]].nvConfig = rq.params[1];
            return Answer::reply();
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

void LedControlFeature::setLeds(std::vector<Led> leds)
{
    std::lock_guard<std::mutex> guard(mutex_);
    leds_ = std::move(leds);
}

std::vector<LedControlFeature::Led> LedControlFeature::leds() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return leds_;
}

Byte LedControlFeature::nvConfig(std::size_t led) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // An LED index past the list reads as 0 here, and setNvConfig below ignores it.
    return led < leds_.size() ? leds_[led].nvConfig : 0;
}

void LedControlFeature::setNvConfig(std::size_t led, Byte value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (led < leds_.size())
        leds_[led].nvConfig = value;
}

void LedControlFeature::factoryReset()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Only the non-volatile settings and software control go back; each LED's state stays as it
    // is.
    for (auto& led : leds_)
        led.nvConfig = 2;
    swControl_ = false;
}

bool LedControlFeature::swControl() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return swControl_;
}

}  // namespace sim
