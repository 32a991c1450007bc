/*
 * Builds and sends force-feedback requests. Every effect download shares one layout: a 6-byte
 * header from packEffectHeader, then a body written by the local Body helper, whose writers
 * convert values through S16, P16, L8 and W16. Each download first rejects a null effectId or a
 * NaN float, then passes the request and effectId to settings::getByte, so the pointer serves as
 * both the header's ID and the output. Gains are encoded through G16 and decoded by dividing by
 * 65535. Events deliver lists of effect IDs to ForceNotification listeners.
 */
#include "Feature8123ForceFeedback.h"

#include <cmath>
#include <initializer_list>

#include "FeatureSettings.h"

namespace devio {

DEVIO_FEATURE(8123, Feature8123ForceFeedback)

namespace {

// value x scale in single precision, truncated toward zero, limited to
// low..high; NaN gives 0.
long scaled(float value, float scale, long low, long high)
{
    // The product is computed in float, and truncation toward zero means 0.5 × 32767 = 16383.5
    // gives 16383.
    const float product = value * scale;
    if (std::isnan(product))
        return 0;
    // Clamping happens before the cast, so out-of-range products become the limits instead of
    // overflowing long.
    if (product <= static_cast<float>(low))
        return low;
    if (product >= static_cast<float>(high))
        return high;
    return static_cast<long>(product);
}

// Writes the body fields of an effect request from byte 6 on.
class Body {
public:
    explicit Body(std::vector<Byte>& request) : request_(request) {}
    Body& w16(unsigned int v) { return put16(Feature8123ForceFeedback::W16(v)); }
    Body& s16(float v) { return put16(Feature8123ForceFeedback::S16(v)); }
    Body& p16(float v) { return put16(Feature8123ForceFeedback::P16(v)); }
    Body& l8(float v)
    {
        // at() throws std::out_of_range if a body runs past the request, instead of writing beyond
        // it.
        request_.at(at_++) = Feature8123ForceFeedback::L8(v);
        return *this;
    }

private:
    Body& put16(std::uint16_t v)
    {
        // Big-endian: the high byte goes first.
        request_.at(at_++) = static_cast<Byte>(v >> 8);
        request_.at(at_++) = static_cast<Byte>(v);
        return *this;
    }
    std::vector<Byte>& request_;
    // The body starts right after the 6 header bytes. Request sizes leave room for each body, and
    // any unwritten tail stays zero.
    std::size_t at_ = 6;
};

// What every download checks before it builds anything: an effect ID to read
// and write, and no NaN (which has no wire value). Error 46 otherwise.
bool acceptable(const unsigned int* effectId, std::initializer_list<float> values)
{
    // Only float arguments are checked for NaN; the unsigned fields pass through W16 unchecked.
    bool ok = effectId != nullptr;
    for (float v : values)
        ok = ok && !std::isnan(v);
    if (!ok)
        setError(ErrInvalidArgument);
    return ok;
}

}  // namespace

std::uint16_t Feature8123ForceFeedback::W16(unsigned int value) { return static_cast<std::uint16_t>(value & 0xFFFF); }

std::uint16_t Feature8123ForceFeedback::S16(float value)
{
    // A signed 16-bit value is stored as two's complement. 1.0 gives 0x7FFF, -1.0 gives -32767 =
    // 0x8001, and -2.0 clamps to -32768 = 0x8000.
    return static_cast<std::uint16_t>(scaled(value, 32767.0f, -32768, 32767) & 0xFFFF);
}

std::uint16_t Feature8123ForceFeedback::P16(float value)
{
    // A positive value scaled like S16 but on 0 to 65535: negatives give 0, 2.0 gives 65534, and
    // anything larger is capped at 65535.
    return static_cast<std::uint16_t>(scaled(value, 32767.0f, 0, 65535));
}

std::uint8_t Feature8123ForceFeedback::L8(float value)
{
    // 0.5 × 255 = 127.5 gives 127, and values of 1.0 or more give 255.
    return static_cast<std::uint8_t>(scaled(value, 255.0f, 0, 255));
}

std::uint16_t Feature8123ForceFeedback::G16(float value)
{
    // 1.0 gives 65535, and 0.5 gives 32767.
    return static_cast<std::uint16_t>(scaled(value, 65535.0f, 0, 65535));
}

void Feature8123ForceFeedback::packEffectHeader(std::vector<Byte>& request, unsigned int effectId, EffectType type,
                                                ForceAxis axis, bool flag, unsigned int headerWord1,
                                                unsigned int headerWord2)
{
    // The request only grows when it is short; bytes after the header are kept.
    if (request.size() < 6)
        request.resize(6, 0);
    request[0] = static_cast<Byte>(effectId);
    // The type fills bits 0-3, the axis bits 4-6 and the flag bit 7. Type 3, axis 2 with the flag
    // set gives 0x03 | 0x20 | 0x80 = 0xA3.
    request[1] = static_cast<Byte>((type & 0x0F) | (axis & 0x07) << 4 | (flag ? 0x80 : 0));
    request[2] = static_cast<Byte>(W16(headerWord1) >> 8);
    request[3] = static_cast<Byte>(W16(headerWord1));
    request[4] = static_cast<Byte>(W16(headerWord2) >> 8);
    request[5] = static_cast<Byte>(W16(headerWord2));
}

bool Feature8123ForceFeedback::downloadEffect(unsigned int* effectId, const std::vector<Byte>& request)
{
    return settings::getByte(*this, kDownloadEffect, request, effectId, NoCache);
}

bool Feature8123ForceFeedback::downloadEffectConstant(unsigned int* effectId, EffectType type, ForceAxis axis,
                                                      bool flag, unsigned int headerWord1, unsigned int headerWord2,
                                                      float c1, float c2, unsigned int c3, float c4, unsigned int c5)
{
    if (!acceptable(effectId, {c1, c2, c4}))
        return false;
    // The body fills bytes 6-13 (s16, l8, w16, l8, w16), and bytes 14-15 stay zero.
    std::vector<Byte> request(16, 0);
    packEffectHeader(request, *effectId, type, axis, flag, headerWord1, headerWord2);
    Body(request).s16(c1).l8(c2).w16(c3).l8(c4).w16(c5);
    return downloadEffect(effectId, request);
}

bool Feature8123ForceFeedback::downloadEffectPeriodic(unsigned int* effectId, EffectType type, ForceAxis axis,
                                                      bool flag, unsigned int headerWord1, unsigned int headerWord2,
                                                      float p1, float p2, unsigned int p3, float p4, float p5,
                                                      unsigned int p6, float p7, unsigned int p8)
{
    if (!acceptable(effectId, {p1, p2, p4, p5, p7}))
        return false;
    // The body fills bytes 6-19, and bytes 20-21 stay zero.
    std::vector<Byte> request(22, 0);
    packEffectHeader(request, *effectId, type, axis, flag, headerWord1, headerWord2);
    Body(request).s16(p1).s16(p2).w16(p3).s16(p4).l8(p5).w16(p6).l8(p7).w16(p8);
    return downloadEffect(effectId, request);
}

bool Feature8123ForceFeedback::downloadEffectCondition(unsigned int* effectId, EffectType type, ForceAxis axis,
                                                       bool flag, unsigned int headerWord1, unsigned int headerWord2,
                                                       float k1, float k2, float k3, float k4, float k5, float k6)
{
    if (!acceptable(effectId, {k1, k2, k3, k4, k5, k6}))
        return false;
    // Six 16-bit fields fill bytes 6-17 exactly.
    std::vector<Byte> request(18, 0);
    packEffectHeader(request, *effectId, type, axis, flag, headerWord1, headerWord2);
    Body(request).p16(k1).s16(k2).s16(k3).s16(k4).s16(k5).p16(k6);
    return downloadEffect(effectId, request);
}

bool Feature8123ForceFeedback::downloadEffectRamp(unsigned int* effectId, EffectType type, ForceAxis axis, bool flag,
                                                  unsigned int headerWord1, unsigned int headerWord2, float r1,
                                                  float r2, float r3, unsigned int r4, float r5, unsigned int r6)
{
    if (!acceptable(effectId, {r1, r2, r3, r5}))
        return false;
    // The body fills bytes 6-15, and bytes 16-17 stay zero.
    std::vector<Byte> request(18, 0);
    packEffectHeader(request, *effectId, type, axis, flag, headerWord1, headerWord2);
    Body(request).s16(r1).s16(r2).l8(r3).w16(r4).l8(r5).w16(r6);
    return downloadEffect(effectId, request);
}

bool Feature8123ForceFeedback::getInfo(unsigned int* info0, unsigned int* info1)
{
    std::vector<Byte> reply;
    // Two reply bytes are required; null output pointers are simply skipped.
    if (!settings::get(*this, kGetInfo, {}, reply, 2, NoCache))
        return false;
    if (info0)
        *info0 = reply[0];
    if (info1)
        *info1 = reply[1];
    return true;
}

bool Feature8123ForceFeedback::resetAll()
{
    std::vector<Byte> reply;
    return settings::get(*this, kResetAll, {}, reply, 1, NoCache);
}

bool Feature8123ForceFeedback::setEffectState(unsigned int effectId, EffectState state)
{
    std::vector<Byte> reply;
    // The request is the effect ID byte and the state byte, and a 16-byte reply is required.
    return settings::get(*this, kSetEffectState, {static_cast<Byte>(effectId), static_cast<Byte>(state)}, reply, 16,
                         NoCache);
}

bool Feature8123ForceFeedback::destroyEffect(unsigned int effectId)
{
    std::vector<Byte> reply;
    return settings::get(*this, kDestroyEffect, {static_cast<Byte>(effectId)}, reply, 16, NoCache);
}

bool Feature8123ForceFeedback::getAperture(unsigned int* aperture)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetAperture, {}, reply, 2, NoCache))
        return false;
    if (aperture)
        *aperture = be16(reply, 0);
    return true;
}

bool Feature8123ForceFeedback::setAperture(unsigned int aperture)
{
    std::vector<Byte> params;
    // Only the low 16 bits of the aperture are sent.
    put16(params, W16(aperture));
    return command(kSetAperture, params);
}

bool Feature8123ForceFeedback::getGlobalGains(float* gain1, float* gain2)
{
    std::vector<Byte> reply;
    if (!settings::get(*this, kGetGlobalGains, {}, reply, 4, NoCache))
        return false;
    // For example, a raw value of 0x8000 decodes to 32768 / 65535 ≈ 0.50001, so encoding and
    // decoding do not exactly round-trip.
    if (gain1)
        *gain1 = static_cast<float>(be16(reply, 0)) / 65535.0f;
    if (gain2)
        *gain2 = static_cast<float>(be16(reply, 2)) / 65535.0f;
    return true;
}

bool Feature8123ForceFeedback::setGlobalGains(float gain1, float gain2)
{
    // NaN has no encoding and is rejected; other values are clamped by G16 to 0 to 65535.
    if (std::isnan(gain1) || std::isnan(gain2)) {
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> params;
    put16(params, G16(gain1));
    put16(params, G16(gain2));
    return command(kSetGlobalGains, params);
}

// Every event number: a count, then that many effect IDs. An event without
// its count, or whose count runs past its bytes, is malformed and dropped.
void Feature8123ForceFeedback::onFeatureReport(int, const std::vector<Byte>& data)
{
    if (data.empty() || data[0] > data.size() - 1)
        return;
    // {2, 7, 9} gives {7, 9}, while {0} still produces an empty list.
    const std::vector<unsigned int> effectIds(data.begin() + 1, data.begin() + 1 + data[0]);
    Producer<ForceNotification>::produce([effectIds](ForceNotification* s) { s->onExpiredForces(effectIds); },
                                         "Feature8123ForceFeedback::ForceNotification::onExpiredForces");
}

}  // namespace devio
