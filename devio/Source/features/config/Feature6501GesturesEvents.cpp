// 0x6501 Gestures 2: the event records of diverted gestures, and other
// programs' enable, divert and parameter changes. Runs on the input thread:
// what it needs of the object's state is copied under the state mutex, and
// events are produced after it is released.
#include <array>
#include <utility>

#include "Feature6501Gestures.h"

namespace devio {

namespace {
// Gesture ID -> report type; the first matching row counts.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 42> report_types = {{
    {1, 2},  {4, 2},  {10, 2}, {20, 4}, {30, 4}, {31, 4}, {32, 4},    {40, 4},    {41, 4},    {42, 4}, {43, 4},
    {44, 4}, {50, 4}, {51, 4}, {52, 4}, {53, 4}, {54, 4}, {60, 4},    {61, 4},    {62, 4},    {63, 4}, {70, 4},
    {71, 4}, {72, 4}, {73, 4}, {80, 5}, {83, 5}, {87, 6}, {90, 3},    {91, 3},    {92, 3},    {93, 3}, {94, 3},
    {95, 3}, {96, 3}, {97, 3}, {98, 3}, {99, 3}, {46, 4}, {10082, 4}, {10195, 4}, {10196, 4},
}};

// Bit 0 is the most significant bit of byte 0, so position 10 reads byte 1 shifted right by 5. A
// position past the record's end reads 0, so a short record decodes as if zero-padded instead of
// reading out of range.
unsigned bitAt(const std::vector<Byte>& record, unsigned position)
{
    const std::size_t byte = position / 8;
    return byte < record.size() ? (record[byte] >> (7 - position % 8)) & 1u : 0u;
}
}  // namespace

#define GTRACE(level, ...) xTrace2a(kTag, (level), __PRETTY_FUNCTION__, __VA_ARGS__)

// Linear scan over the table's 42 rows. An ID listed twice would only ever get its first row. An
// unlisted ID gets 7, which SendReport turns into OnGestureUnknown carrying the raw record.
std::uint32_t Feature6501Gestures::report_type_of(std::uint32_t id)
{
    for (const auto& row : report_types)
        if (row.first == id)
            return row.second;
    return 7;
}

// With widths {4, 6}: i = 0 gives 4, i = 1 gives 6, and i = 5 or a negative i gives 6. A gesture
// with no widths gives 0, which decode_field reads as a variable-length value.
unsigned int Feature6501Gestures::width_of_field(const GestureInfo* info, int i)
{
    if (!info || info->fieldWidths.empty())
        return 0;
    if (i >= 0 && static_cast<std::size_t>(i) < info->fieldWidths.size())
        return info->fieldWidths[static_cast<std::size_t>(i)];
    return info->fieldWidths.back();
}

unsigned int Feature6501Gestures::decode_field(const std::vector<Byte>& record, unsigned int& bit_position,
                                               unsigned int width, bool is_signed)
{
    std::uint32_t value = 0;
    if (width > 0) {
        // Shifting by one keeps the low 32 bits of a wider field.
        for (unsigned n = 0; n < width; ++n)
            value = value << 1 | bitAt(record, bit_position + n);
        bit_position += width;
        // Sign extension. Width 4 with bits 1110 (14) has its top bit set, so the OR gives
        // 0xFFFFFFFE, which is -2 as an int. The width < 32 test also keeps the shift below 32.
        if (is_signed && width < 32 && (value >> (width - 1)) & 1u)
            value |= ~std::uint32_t(0) << width;
        return value;
    }
    // 4-bit groups: a continuation flag and three payload bits, least
    // significant group first; groups beyond bit 31 are read but add nothing.
    for (unsigned group = 0;; ++group) {
        // Bits 1 011 0 010 decode as group 0 (more = 1, payload 3) and group 1 (more = 0, payload
        // 2), giving 3 | 2 << 3 = 19 and advancing the position by 8.
        const unsigned more = bitAt(record, bit_position);
        const std::uint32_t payload = bitAt(record, bit_position + 1) << 2 | bitAt(record, bit_position + 2) << 1 |
                                      bitAt(record, bit_position + 3);
        bit_position += 4;
        // Group 10 shifts by 30, so only the payload's low two bits survive. From group 11 the
        // shift would reach 33, so those groups are skipped but their bits are still consumed.
        if (3 * group < 32)
            value |= payload << (3 * group);
        if (!more)
            break;
    }
    // Zigzag decoding: 0, 1, 2, 3 become 0, -1, 1, -2, and 19 becomes -10.
    if (is_signed)
        value = (value >> 1) ^ (0u - (value & 1u));
    return value;
}

// Each record is a header byte followed by 1 to 15 data bytes. The header's high nibble is the
// event type and its low nibble the length. For {0x23, a, b, c, 0x11, d, 0}, this yields a type-2
// record {a, b, c}, then a type-1 record {d}, and the zero header ends the walk. A bad length
// drops the rest of the report.
void Feature6501Gestures::onFeatureReport(int, const std::vector<Byte>& data)
{
    std::size_t offset = 0;
    while (offset < data.size()) {
        const Byte header = data[offset];
        if (header == 0)
            return;
        const std::size_t length = header & 0x0F;
        const std::size_t left = data.size() - offset - 1;
        if (length == 0 || length > left) {
            GTRACE(1, "device sent 6501 packet with bad length %d (%d bytes left in report)", static_cast<int>(length),
                   static_cast<int>(left));
            return;
        }
        const auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset + 1);
        SendReport(static_cast<EventType>(header >> 4),
                   std::vector<Byte>(begin, begin + static_cast<std::ptrdiff_t>(length)));
        offset += 1 + length;
    }
}

// The record starts with the diverted index, read at the loaded width (0 means variable-length)
// and signed. That index selects an entry of divertList_, which gives the gesture index i. Only
// the copied fields are used once the state mutex is released. Records arriving before
// GetDivertFieldWidths has loaded that width are dropped without a trace.
void Feature6501Gestures::SendReport(EventType type, std::vector<Byte> record)
{
    std::uint32_t dviWidth = 0;
    unsigned position = 0, dvi = 0, i = 0;
    std::size_t divertCount = 0;
    GestureInfo g;
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        if (!divertedIndexWidthLoaded_)
            return;
        dviWidth = divertedIndexWidth_;
        dvi = decode_field(record, position, dviWidth, true);
        divertCount = divertList_.size();
        // A negative index decodes as a large unsigned value, so it fails this test along with any
        // index past the divert list.
        if (dvi < divertCount) {
            i = divertList_[dvi];
            const GestureInfo& shared = gestures_[i];
            g.id = shared.id;
            g.reportType = shared.reportType;
            g.fieldWidths = shared.fieldWidths;
            g.fingerFieldSpec = shared.fingerFieldSpec;
        }
    }
    GTRACE(4, "decoding dvi_width %d val=%d", dviWidth, record.empty() ? 0 : record[0]);
    if (dvi >= divertCount) {
        GTRACE(1, "device sent dvi %d which doesn't exist in a descriptor having %d items", static_cast<int>(dvi),
               static_cast<int>(divertCount));
        return;
    }
    auto field = [&](int w, bool is_signed) {
        return static_cast<int>(decode_field(record, position, width_of_field(&g, w), is_signed));
    };
    const GestureId id = g.id;
    // A subscriber calling back into this object from the callbacks below gets error 26 from enter
    // instead of waiting on the operation mutex.
    const Producing producing(this);
    // Report type 2 passes two unsigned fields. Type 3 passes four signed fields, plus a finger
    // count outside event type 1. Types 4 to 6 place their second value in the third, fourth or
    // fifth int slot of OnGestureDxDy. Type 7 passes the record as it came, diverted index
    // included. Any other type produces nothing.
    switch (g.reportType) {
        case 2: {
            const int x = field(0, false);
            const int y = field(1, false);
            Producer<GestureReport>::produce([=](GestureReport* s) { s->OnGestureTriggerXY(i, id, type, x, y); },
                                             "Feature6501Gestures::GestureReport::OnGestureTriggerXY");
            break;
        }
        case 3: {
            if (type == 1) {
                const int a = field(0, true), b = field(1, true), c = field(2, true), d = field(3, true);
                Producer<GestureReport>::produce(
                    [=](GestureReport* s) { s->OnGestureFingerStart(i, id, EventType(1), a, b, c, d); },
                    "Feature6501Gestures::GestureReport::OnGestureFingerStart");
                break;
            }
            // When the gesture's specification 3 is 0, no finger field is read and the count is
            // reported as 1.
            const int f = g.fingerFieldSpec != 0 ? field(0, false) : 1;
            const int a = field(0, true), b = field(1, true), c = field(2, true), d = field(3, true);
            Producer<GestureReport>::produce(
                [=](GestureReport* s) { s->OnGestureFingerProgress(i, id, type, f, a, b, c, d); },
                "Feature6501Gestures::GestureReport::OnGestureFingerProgress");
            break;
        }
        case 4:
        case 5:
        case 6: {
            // A leading finger field moves the two value fields to widths 1 and 2 instead of 0 and
            // 1.
            const int k = g.fingerFieldSpec != 0 ? 1 : 0;
            const int f = k ? field(0, false) : 1;
            const int a = field(k, true);
            const int b = field(k + 1, true);
            const std::uint32_t kind = g.reportType;
            Producer<GestureReport>::produce(
                [=](GestureReport* s) {
                    if (kind == 4)
                        s->OnGestureDxDy(i, id, type, f, a, b, 0, 0);
                    else if (kind == 5)
                        s->OnGestureDxDy(i, id, type, f, a, 0, b, 0);
                    else
                        s->OnGestureDxDy(i, id, type, f, a, 0, 0, b);
                },
                "Feature6501Gestures::GestureReport::OnGestureDxDy");
            break;
        }
        case 7:
            Producer<GestureReport>::produce([=](GestureReport* s) { s->OnGestureUnknown(i, id, type, record); },
                                             "Feature6501Gestures::GestureReport::OnGestureUnknown");
            break;
        default:
            break;
    }
}

// A response to function 2, 4 or 8 that no request of ours is waiting for reports another
// program's change; swid is that program's software ID. For functions 2 and 4, bit b of pair j
// stands for list position (first + j) * 8 + b. For example, first = 1 with mask 0x04 and values
// 0x04 reports list entry 10 as on.
void Feature6501Gestures::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    GTRACE(2, "Feature6501Gestures::onUnexpectedResponse(func=%d, swid=0x%x)", fn, swid);
    if (fn == kEnable || fn == kDivert) {
        // A slice with count 0, or one too short to hold its count, produces nothing.
        if (data.size() < 2 || data[1] == 0)
            return;
        std::vector<unsigned> list;
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            list = fn == kEnable ? enableList_ : divertList_;
        }
        const Producing producing(this);
        const unsigned first = data[0], pairs = data[1];
        // The loop is bounded by the count and by the pairs actually present: 5 bytes of data
        // allow one pair, whatever the count says.
        for (unsigned j = 0; j < pairs && j < (data.size() - 2) / 2; ++j) {
            const unsigned mask = data[2 + 2 * j], values = data[3 + 2 * j];
            for (unsigned b = 0; b < 8; ++b) {
                if (!((mask >> b) & 1))
                    continue;
                const unsigned p = (first + j) * 8 + b;
                const bool state = (values >> b) & 1;
                // A position past the copied list (the descriptor not read that far) is skipped
                // with a trace.
                if (p >= list.size()) {
                    GTRACE(2, "offset exceeds list size (%d < %d fail)", p, static_cast<int>(list.size()));
                    continue;
                }
                const unsigned index = list[p];
                if (fn == kEnable) {
                    GTRACE(2, "sending OnGestureEnabled(swid=0x%x, index=%d, enabled=%d)", swid, index, state);
                    Producer<GestureReport>::produce([=](GestureReport* s) { s->OnGestureEnabled(swid, index, state); },
                                                     "Feature6501Gestures::GestureReport::OnGestureEnabled");
                } else {
                    GTRACE(2, "sending OnGestureDiverted(swid=0x%x index=%d, enabled=%d)", swid, index, state);
                    Producer<GestureReport>::produce(
                        [=](GestureReport* s) { s->OnGestureDiverted(swid, index, state); },
                        "Feature6501Gestures::GestureReport::OnGestureDiverted");
                }
            }
        }
        return;
    }
    // Function 8 carries [index, value..., 0xFF], possibly repeated, each value as wide as that
    // index's entry in the param-width list. With widths {2}, the data {0, a, b, 0xFF} yields
    // OnParamChange(swid, 0, {a, b}). An unknown index or a truncated value ends the walk.
    if (fn == kSetParam) {
        std::vector<unsigned> widths;
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            widths = paramWidths_;
        }
        const Producing producing(this);
        std::size_t offset = 0;
        while (offset < data.size()) {
            const unsigned x = data[offset];
            if (x == 0xFF || x >= widths.size())
                return;
            const std::size_t end = offset + 1 + widths[x];
            if (end > data.size())
                return;
            std::vector<Byte> value(data.begin() + static_cast<std::ptrdiff_t>(offset + 1),
                                    data.begin() + static_cast<std::ptrdiff_t>(end));
            Producer<GestureReport>::produce([=](GestureReport* s) { s->OnParamChange(swid, x, value); },
                                             "Feature6501Gestures::GestureReport::OnParamChange");
            offset = end;
        }
    }
}

}  // namespace devio
