/*
 * Reads and writes the keyboard backlight duration as single bytes without cache. Each device
 * report of three or more bytes is forwarded to Report listeners.
 */
#include "Feature1981KeyboardBacklight.h"

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(1981, Feature1981KeyboardBacklight)

bool Feature1981KeyboardBacklight::GetBacklightDuration(short* duration)
{
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag),
                             "Feature1981KeyboardBacklight::GetBacklightDuration(*duration = %d, )",
                             kGetBacklightDuration, {}, duration, NoCache);
}

// The trace shows what the device echoes.
bool Feature1981KeyboardBacklight::SetBacklightDuration(short duration)
{
    std::vector<Byte> reply;
    if (!sendFeatureCommand(kSetBacklightDuration, {static_cast<Byte>(duration)}, reply, NoCache))
        return false;
    // byteAt is used instead of reply[0] because the reply length is not checked here.
    xTrace2a(kTag, 2, __PRETTY_FUNCTION__, "Feature1981KeyboardBacklight::SetBacklightDuration(*duration = %d)",
             byteAt(reply, 0));
    return true;
}

// Every event number: three bytes, each widened without sign.
void Feature1981KeyboardBacklight::onFeatureReport(int, const std::vector<Byte>& data)
{
    // Shorter reports produce no event, and bytes past the third are ignored.
    if (data.size() < 3)
        return;
    const short byte0 = data[0], byte1 = data[1], byte2 = data[2];
    Producer<Report>::produce([byte0, byte1, byte2](Report* s) { s->onBacklightChangeEvent(byte0, byte1, byte2); },
                              "Feature1981KeyboardBacklight::Report::onBacklightChangeEvent");
}

}  // namespace devio
