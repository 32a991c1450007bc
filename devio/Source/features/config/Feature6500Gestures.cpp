/*
 * The feature 0x6500 commands go through the settings helpers, and three of them refuse null
 * outputs before sending. onFeatureReport splits each report into records and routes known gesture
 * IDs to one handler per gesture kind, each producing the matching Report event for every
 * subscriber. The swipe handler keeps the direction found at a start event, and zoom and rotate
 * keep a start value and running total, so later events of a gesture depend on its earlier events
 * arriving first.
 */
#include "Feature6500Gestures.h"

#include <cstdio>
#include <cstdlib>

namespace devio {

namespace {

// Big-endian 16-bit at `at`, sign-extended.
int signed16(const std::vector<Byte>& b, std::size_t at) { return static_cast<std::int16_t>(Feature::be16(b, at)); }

// Scroll and swipe values: zeros for an end event.
struct Motion {
    // extra is payload byte 4.
    int dx = 0, dy = 0, extra = 0;
};
// A start or progress record gives dx from payload bytes 0-1 and dy from bytes 2-3, both signed
// big-endian, plus extra from byte 4; type 3 gives all zeros. Example: FF FE 00 05 07 gives dx -2,
// dy 5, extra 7.
Motion motionOf(unsigned type, const std::vector<Byte>& payload)
{
    if (type == 3)
        return {};
    return {signed16(payload, 0), signed16(payload, 2), static_cast<int>(Feature::byteAt(payload, 4))};
}

// Writes the text and a newline to standard output; used for swipe starts and for reports holding
// more than one record.
void line(const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

// Null outputs are refused with error 46 before anything is sent.
bool outputsGiven(std::initializer_list<const void*> outputs)
{
    // The first null stops the check and sets the error.
    for (const void* p : outputs) {
        if (!p) {
            setError(ErrInvalidArgument);
            return false;
        }
    }
    return true;
}
}  // namespace

#define GTRACE(level, ...) xTrace2a(kTag, (level), __PRETTY_FUNCTION__, __VA_ARGS__)

DEVIO_FEATURE(6500, Feature6500Gestures)

bool Feature6500Gestures::GetGestureCount(int* count)
{
    if (!outputsGiven({count}))
        return false;
    // Uses the cache, so a repeated call may be answered without the device.
    return settings::getByte(*this, DEVIO_TRACE_SITE(kTag), "Feature6500Gestures::GetGestureCount(*gesture_count=%d",
                             kGetGestureCount, {}, count, UseCache);
}

bool Feature6500Gestures::GetGestureIDInfo(int gesture_index, int* gesture_id, int* task_id, int* flags)
{
    if (!outputsGiven({gesture_id, task_id, flags}))
        return false;
    std::vector<Byte> reply;
    // The index is sent as one byte, so 256 becomes 0; the second byte is always 0x00.
    if (!settings::get(*this, kGetGestureIDInfo, {static_cast<Byte>(gesture_index), 0x00}, reply, 5, UseCache))
        return false;
    *gesture_id = signed16(reply, 0);
    *task_id = signed16(reply, 2);
    *flags = reply[4];
    GTRACE(2, "Feature6500Gestures::GetGestureIDInfo(gesture_index=%d, *gesture_id=0x%04x, *task_id=%d, *flags=%d)",
           gesture_index, *gesture_id, *task_id, *flags);
    return true;
}

// Unlike the other readers, a null enabled is allowed: the request is still sent, and only the
// trace sees the state in reply byte 2.
bool Feature6500Gestures::IsEnabled(short gesture_id, short* enabled)
{
    std::vector<Byte> params, reply;
    put16(params, static_cast<std::uint16_t>(gesture_id));
    if (!settings::get(*this, kIsEnabled, params, reply, 3, NoCache))
        return false;
    if (enabled)
        *enabled = reply[2];
    GTRACE(2, "Feature6500Gestures::IsEnabled(gesture_id=0x%04x, enabled=%p *enabled=%d)",
           static_cast<unsigned>(static_cast<std::uint16_t>(gesture_id)), static_cast<void*>(enabled), reply[2]);
    return true;
}

bool Feature6500Gestures::Enable(short gesture_id, int enable)
{
    std::vector<Byte> params;
    put16(params, static_cast<std::uint16_t>(gesture_id));
    // enable is cut to one byte, so 256 is sent as 0.
    params.push_back(static_cast<Byte>(enable));
    if (!settings::send(*this, DEVIO_TRACE_SITE(kTag), kEnable, params))
        return false;
    GTRACE(2, "Feature6500Gestures::Enable(gesture_id=0x%04x, int enable=%d)",
           static_cast<unsigned>(static_cast<std::uint16_t>(gesture_id)), enable);
    return true;
}

bool Feature6500Gestures::GetGestureParam(int, int, int*)
{
    setError(ErrGeneric);
    return false;
}

bool Feature6500Gestures::GetGestureParam(int gesture_id, int param, std::vector<Byte>* value)
{
    if (!outputsGiven({value}))
        return false;
    std::vector<Byte> params, reply;
    // Both values are cut to 16 bits, so gesture_id -1 is sent as 0xFFFF.
    put16(params, static_cast<unsigned>(gesture_id) & 0xFFFF);
    put16(params, static_cast<unsigned>(param) & 0xFFFF);
    if (!settings::get(*this, kGetGestureParam, params, reply, 1, NoCache))
        return false;
    // A reply of 4 bytes or fewer gives an empty value; a 7-byte reply gives bytes 4 to 6.
    value->assign(reply.size() > 4 ? reply.begin() + 4 : reply.end(), reply.end());
    return true;
}

bool Feature6500Gestures::SetGestureParam(int, int, int)
{
    setError(ErrGeneric);
    return false;
}

// Records of [ID high, ID low, header (type << 4 | length), payload].
void Feature6500Gestures::onFeatureReport(int, const std::vector<Byte>& data)
{
    // Reports under 4 bytes are ignored whole.
    if (data.size() < 4)
        return;
    std::size_t o = 0;
    for (;;) {
        // Fewer than 3 bytes left cannot hold a record header, so decoding stops.
        if (data.size() - o < 3)
            return;
        // The length is the header's low nibble, 0 to 15. A record running past the data ends
        // decoding, but the records before it have already been delivered.
        const std::size_t length = data[o + 2] & 0x0F;
        if (o + 3 + length > data.size())
            return;
        // Example: 79 02 13 followed by three payload bytes gives ID 0x7902, type 1 (start) and
        // length 3, and o advances by 6.
        const auto id = static_cast<GestureId>(data[o] << 8 | data[o + 1]);
        const auto type = static_cast<EventType>(data[o + 2] >> 4);
        const auto begin = data.begin() + static_cast<std::ptrdiff_t>(o + 3);
        const std::vector<Byte> payload(begin, begin + static_cast<std::ptrdiff_t>(length));
        o += 3 + length;
        // Unknown IDs are skipped; o has already moved past them.
        switch (static_cast<unsigned>(id)) {
            case 0x7101:
                handleTapEvent(id, type, payload);
                break;
            case 0x7801:
            case 0x7802:
                handleScrollEvent(id, type, payload);
                break;
            case 0x7902:
            case 0x7903:
            case 0x7904:
            case 0x7A41:
                handleSwipeEvent(id, type, payload);
                break;
            case 0x7B02:
                handleZoomEvent(id, type, payload);
                break;
            case 0x7C02:
                handleRotateEvent(id, type, payload);
                break;
            default:
                break;
        }
        // Decoding ends once 16 bytes are used, when the data runs out, or when the next record's
        // ID high byte is 0.
        if (o >= 16 || o >= data.size() || data[o] == 0)
            return;
        // Printed once before each further record.
        line("additional uncompressed packet coming up!");
    }
}

void Feature6500Gestures::handleTapEvent(GestureId id, EventType type, const std::vector<Byte>&)
{
    // Taps carry no values, so the payload is ignored.
    Producer<Report>::produce([=](Report* s) { s->OnGestureTapEvent(id, type); },
                              "Feature6500Gestures::Report::OnGestureTapEvent");
}

void Feature6500Gestures::handleScrollEvent(GestureId id, EventType type, const std::vector<Byte>& payload)
{
    const Motion m = motionOf(type, payload);
    Producer<Report>::produce([=](Report* s) { s->OnGestureScrollEvent(id, type, m.dx, m.dy, m.extra); },
                              "Feature6500Gestures::Report::OnGestureScrollEvent");
}

void Feature6500Gestures::handleSwipeEvent(GestureId id, EventType type, const std::vector<Byte>& payload)
{
    const Motion m = motionOf(type, payload);
    // Only a start event picks the direction, from its first two signed values; progress and end
    // events reuse it. The larger magnitude wins and ties go horizontal: a -3, b 2 gives left; a
    // 0, b 0 gives right.
    if (type == 1) {
        const int a = signed16(payload, 0), b = signed16(payload, 2);
        if (std::abs(a) >= std::abs(b)) {
            swipeDirection_ = a < 0 ? Report::DirectionLeft : Report::DirectionRight;
            line(a < 0 ? "=> starting a left swipe" : "=> starting a right swipe");
        } else {
            swipeDirection_ = b < 0 ? Report::DirectionDown : Report::DirectionUp;
            line(b < 0 ? "=> starting a down swipe" : "=> starting an up swipe");
        }
    }
    // Before any start event this is 0, DirectionNone.
    const auto direction = static_cast<Direction>(swipeDirection_);
    Producer<Report>::produce([=](Report* s) { s->OnGestureSwipeEvent(id, type, m.dx, m.dy, m.extra, direction); },
                              "Feature6500Gestures::Report::OnGestureSwipeEvent");
}

namespace {
// Start and running total of a zoom or rotation.
void accumulate(unsigned type, const std::vector<Byte>& payload, int& start, int& total)
{
    // A start sets both start and total to its value, progress adds to total, and any other type
    // leaves both unchanged. Example: start 10, progress 5, progress -3 gives start 10 and total
    // 12.
    const int a = signed16(payload, 0);
    if (type == 1)
        start = total = a;
    else if (type == 2)
        total = static_cast<int>(static_cast<unsigned>(total) + static_cast<unsigned>(a));  // wraps, never overflows
}
}  // namespace

void Feature6500Gestures::handleZoomEvent(GestureId id, EventType type, const std::vector<Byte>& payload)
{
    accumulate(type, payload, zoomStart_, zoomTotal_);
    // Copied so that the produced call sees this event's values.
    const int start = zoomStart_, total = zoomTotal_;
    // The two middle arguments are always 0.
    Producer<Report>::produce([=](Report* s) { s->OnGestureZoomEvent(id, type, 0, 0, start, total); },
                              "Feature6500Gestures::Report::OnGestureZoomEvent");
}

void Feature6500Gestures::handleRotateEvent(GestureId id, EventType type, const std::vector<Byte>& payload)
{
    accumulate(type, payload, rotateStart_, rotateTotal_);
    const int start = rotateStart_, total = rotateTotal_;
    Producer<Report>::produce([=](Report* s) { s->OnGestureRotateEvent(id, type, 0, 0, start, total); },
                              "Feature6500Gestures::Report::OnGestureRotateEvent");
}

}  // namespace devio
