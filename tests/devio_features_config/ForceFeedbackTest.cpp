// Force feedback (0x8123): the wire encodings, the four effect downloads, the
// other functions, and expired-forces events.
#include <cmath>
#include <limits>

#include "ConfigFixture.h"
#include "Feature8123ForceFeedback.h"

namespace config_test {
namespace {

using devio::IFeature8123ForceFeedback;
using FF = devio::Feature8123ForceFeedback;
using Type = IFeature8123ForceFeedback::EffectType;
using Axis = IFeature8123ForceFeedback::ForceAxis;
using State = IFeature8123ForceFeedback::EffectState;

// Infinities and NaN test each encoder's saturation and its NaN result.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// Records the id list of each expired-forces event.
struct Expired : Recording<IFeature8123ForceFeedback::ForceNotification> {
    void onExpiredForces(const std::vector<unsigned int>& ids) override { add("onExpiredForces", ids); }
};

// One encoder case: the name for the trace, the encoder, the input and the expected wire value.
struct EncodingRow {
    const char* encoding;
    unsigned (*encode)(float);
    float value;
    unsigned expected;
};

// The wrappers give every encoder the same unsigned(float) signature, so each fits the one
// EncodingRow field.
unsigned s16(float v) { return FF::S16(v); }
unsigned p16(float v) { return FF::P16(v); }
unsigned l8(float v) { return FF::L8(v); }
unsigned g16(float v) { return FF::G16(v); }

TEST(ForceFeedbackEncoding, ProductsTruncateAndSaturate)
{
    // S16 scales by 32767 and truncates: 0.5 gives 16383 (0x3FFF), -0.5 gives 0xC001, -1.0 gives
    // 0x8001, and anything below -1 saturates to 0x8000. L8 scales by 255 and clamps to 0..255
    // (0.1 gives 25). P16 scales by 32767 up to 0xFFFF (2.0 gives 0xFFFE). G16 scales by 65535
    // (0.5 gives 0x7FFF, 1e-5 gives 0). Every NaN row expects 0.
    const EncodingRow rows[] = {
        {"S16", s16, 1.0f, 0x7FFF},  {"S16", s16, -1.0f, 0x8001},  {"S16", s16, -2.0f, 0x8000},
        {"S16", s16, 0.5f, 0x3FFF},  {"S16", s16, -0.5f, 0xC001},  {"S16", s16, 0.0f, 0x0000},
        {"S16", s16, 1e30f, 0x7FFF}, {"S16", s16, -1e30f, 0x8000}, {"S16", s16, kInf, 0x7FFF},
        {"S16", s16, -kInf, 0x8000}, {"S16", s16, kNaN, 0x0000},   {"L8", l8, 0.5f, 127},
        {"L8", l8, 0.1f, 25},        {"L8", l8, -0.1f, 0},         {"L8", l8, 1.5f, 255},
        {"L8", l8, 1.0f, 255},       {"L8", l8, kInf, 255},        {"L8", l8, -kInf, 0},
        {"L8", l8, kNaN, 0},         {"P16", p16, 1.0f, 0x7FFF},   {"P16", p16, 2.0f, 0xFFFE},
        {"P16", p16, 3.0f, 0xFFFF},  {"P16", p16, -1.0f, 0x0000},  {"P16", p16, 1e30f, 0xFFFF},
        {"P16", p16, -kInf, 0x0000}, {"P16", p16, kNaN, 0x0000},   {"G16", g16, 1.0f, 0xFFFF},
        {"G16", g16, 0.5f, 0x7FFF},  {"G16", g16, 1e-5f, 0x0000},  {"G16", g16, 2.0f, 0xFFFF},
        {"G16", g16, -0.5f, 0x0000}, {"G16", g16, kInf, 0xFFFF},   {"G16", g16, kNaN, 0x0000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.encoding) + "(" + std::to_string(row.value) + ")");
        EXPECT_EQ(row.encode(row.value), row.expected);
    }
    // W16 keeps the low 16 bits of its argument.
    EXPECT_EQ(FF::W16(0x12345u), 0x2345u);
    EXPECT_EQ(FF::W16(0xFFFFFFFFu), 0xFFFFu);
}

TEST(ForceFeedbackEncoding, HeaderPacksIdTypeAxisFlagAndWords)
{
    // The 0xEE filler shows that bytes past the six-byte header are left as they were.
    std::vector<devio::Byte> request(8, 0xEE);
    // Byte 0 is the id's low byte (0x34). Byte 1 holds the flag in bit 7, the axis's low three
    // bits in bits 4 to 6 and the type's low four bits below them, so true, axis 9 and type 0x13
    // give 0x93. The two words follow high byte first, cut to 16 bits.
    FF::packEffectHeader(request, 0x1234, Type(0x13), Axis(9), true, 0x12345, 0xBEEF);
    EXPECT_EQ(request, (Bytes{0x34, 0x93, 0x23, 0x45, 0xBE, 0xEF, 0xEE, 0xEE}));
    std::vector<devio::Byte> shorter{0x01};
    // A vector shorter than the header is grown to exactly six bytes.
    FF::packEffectHeader(shorter, 1, Type(2), Axis(0), false, 0, 1);
    EXPECT_EQ(shorter, (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x01}));
}

TEST_F(ConfigFeatureTest, ForceFeedback8123Downloads)
{
    auto f = open<IFeature8123ForceFeedback>();
    ASSERT_TRUE(f);
    // Function 2 answers 0x07, which each successful download writes back into the effect id.
    table->reply(2, {0x07});
    unsigned id = 0x1234;
    // Constant download with header words 1000 and 0, with the two leading floats varied per row.
    auto constant = [&](float c1, float c2) {
        return f->downloadEffectConstant(&id, Type(3), Axis(1), true, 1000, 0, c1, c2, 0x10, 0.0f, 0x20);
    };
    runTable({
        {"Constant",
         [&] { return constant(1.0f, 0.5f); },
         {{2, {0x34, 0x93, 0x03, 0xE8, 0x00, 0x00, 0x7F, 0xFF, 0x7F, 0x00, 0x10, 0x00, 0x00, 0x20, 0x00, 0x00}}},
         true,
         -1,
         [&] { EXPECT_EQ(id, 7u); }},
        {"type 0x13, axis 9, header word 0x12345: their low bits",
         [&] {
             // id 0x105 is sent as 05, and the words 0x12345 and 0x10002 as 23 45 and 00 02. Type
             // 0x13 and axis 9 without the flag pack to 0x13.
             id = 0x105;
             return f->downloadEffectConstant(&id, Type(0x13), Axis(9), false, 0x12345, 0x10002, 0, 0, 0, 0, 0);
         },
         {{2, {0x05, 0x13, 0x23, 0x45, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
        {"Periodic: 22 bytes",
         [&] {
             // The floats go out as: 1.0 and -1.0 as S16 7F FF and 80 01; 0.5 as S16 3F FF; the
             // next 0.5 as L8 7F; and 1.5 as L8 saturating to FF. Two zero bytes close the 22.
             id = 1;
             return f->downloadEffectPeriodic(&id, Type(1), Axis(2), false, 0x0102, 0x0304, 1.0f, -1.0f, 0x1234, 0.5f,
                                              0.5f, 0xABCD, 1.5f, 0x0102);
         },
         {{2, {0x01, 0x21, 0x01, 0x02, 0x03, 0x04, 0x7F, 0xFF, 0x80, 0x01, 0x12,
               0x34, 0x3F, 0xFF, 0x7F, 0xAB, 0xCD, 0xFF, 0x01, 0x02, 0x00, 0x00}}},
         true,
         -1,
         [&] { EXPECT_EQ(id, 7u); }},
        {"Condition: P16 at both ends",
         [&] {
             // 2.0 is P16 FF FE, -2.0 saturates S16 to 80 00, ±0.5 are S16 3F FF and C0 01, and
             // 3.0 saturates P16 to FF FF.
             id = 2;
             return f->downloadEffectCondition(&id, Type(4), Axis(3), true, 0, 0, 2.0f, -2.0f, 0.5f, -0.5f, 0.0f, 3.0f);
         },
         {{2, {0x02, 0xB4, 0, 0, 0, 0, 0xFF, 0xFE, 0x80, 0x00, 0x3F, 0xFF, 0xC0, 0x01, 0x00, 0x00, 0xFF, 0xFF}}}},
        {"Ramp",
         [&] {
             id = 3;
             // 0.1 becomes L8 0x19 (25) and -0.1 clamps to 0x00.
             return f->downloadEffectRamp(&id, Type(5), Axis(0), false, 0, 0, 1.0f, -1.0f, 0.1f, 0x0304, -0.1f, 0x0506);
         },
         {{2, {0x03, 0x05, 0, 0, 0, 0, 0x7F, 0xFF, 0x80, 0x01, 0x19, 0x03, 0x04, 0x00, 0x05, 0x06, 0x00, 0x00}}}},
        {"a finished request without an effect ID to fill",
         [&] {
             // The generic downloadEffect sends the bytes as given and still succeeds when given a
             // null id pointer.
             return std::static_pointer_cast<FF>(base())->downloadEffect(nullptr, {0x09, 0x01});
         },
         {{2, {0x09, 0x01}}}},
        {"a refused download leaves the effect ID",
         [&] {
             id = 0x42;
             // The request carried id 0x42, and after the refusal the id keeps 0x42 instead of the
             // 7 a success would write.
             table->queueError(sim::Hpp20Error::HardwareError);
             return constant(0.0f, 0.0f);
         },
         {{2, {0x42, 0x93, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0x20, 0, 0}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(id, 0x42u); }},
    });

    // Refused before anything is built: a null effect ID or a NaN (no wire
    // value); error 46 even over an older error.
    const std::vector<std::pair<std::string, std::function<bool(unsigned*, float)>>> downloads = {
        {"Constant",
         [&](unsigned* e, float v) {
             // Each lambda puts v in the last float argument of its download, the one the NaN rows
             // test.
             return f->downloadEffectConstant(e, Type(1), Axis(1), false, 0, 0, 0, 0, 0, v, 0);
         }},
        {"Periodic",
         [&](unsigned* e, float v) {
             return f->downloadEffectPeriodic(e, Type(1), Axis(1), false, 0, 0, 0, 0, 0, 0, 0, 0, v, 0);
         }},
        {"Condition",
         [&](unsigned* e, float v) {
             return f->downloadEffectCondition(e, Type(1), Axis(1), false, 0, 0, 0, 0, 0, 0, 0, v);
         }},
        {"Ramp", [&](unsigned* e,
                     float v) { return f->downloadEffectRamp(e, Type(1), Axis(1), false, 0, 0, 0, 0, 0, 0, v, 0); }},
    };
    // Collects one null-id row and one NaN row per download kind, each expecting no request at
    // all.
    std::vector<WireRow> refused;
    for (const auto& [kind, download] : downloads) {
        // The init-capture copies the std::function into the lambda, because a structured binding
        // cannot be captured by name before C++20.
        refused.push_back({kind + " with a null effect ID",
                           [download = download] {
                               // Setting 99 first proves that the rejection writes
                               // ErrInvalidArgument instead of leaving the older error.
                               devio::setError(99);
                               return download(nullptr, 0.5f);
                           },
                           {},
                           false,
                           devio::ErrInvalidArgument});
        refused.push_back({kind + " with NaN in its last float",
                           [&id, download = download] {
                               devio::setError(99);
                               // id is set to 0x11 so the check afterwards shows that a NaN
                               // rejection leaves it untouched.
                               id = 0x11;
                               return download(&id, kNaN);
                           },
                           {},
                           false,
                           devio::ErrInvalidArgument,
                           [&] { EXPECT_EQ(id, 0x11u); }});
    }
    runTable(refused);
}

TEST_F(ConfigFeatureTest, ForceFeedback8123Functions)
{
    auto f = open<IFeature8123ForceFeedback>();
    ASSERT_TRUE(f);
    // Function 0 answers 05 06, read as info0 5 and info1 6; functions 1, 3 and 4 answer with no
    // payload.
    table->reply(0, {0x05, 0x06}).reply(1, {}).reply(3, {}).reply(4, {});
    // Functions 6 and 8 store into registers that functions 5 and 7 read back, so each set and get
    // round-trips through the model.
    table->write(6, "aperture").read(5, "aperture").write(8, "gains").read(7, "gains");
    unsigned info0 = 0, info1 = 0, aperture = 0;
    float gain1 = 0, gain2 = 0;
    // Adds a truncating fault on one function so that its reply comes back short.
    const auto shortReply = [&](int fn) { model->addFault(sim::Fault::truncate(7).on(0x8123, fn)); };
    runTable({
        {"getInfo",
         [&] { return f->getInfo(&info0, &info1) && f->getInfo(nullptr, nullptr); },
         {{0, {}}, {0, {}}},
         true,
         -1,
         [&] {
             // The null-pointer call still sends function 0; only the first call fills the
             // outputs.
             EXPECT_EQ(info0, 5u);
             EXPECT_EQ(info1, 6u);
         }},
        {"resetAll", [&] { return f->resetAll(); }, {{1, {}}}},
        {"setEffectState: low bytes", [&] { return f->setEffectState(0x107, State(0x1FF)); }, {{3, {0x07, 0xFF}}}},
        {"setEffectState answered by a short report",
         [&] {
             // setEffectState sends only low bytes (0x107 as 07, 0x1FF as FF). Here the short
             // report fails it with CommandResponseTooShort even though the request went out.
             shortReply(3);
             return f->setEffectState(1, State(2));
         },
         {{3, {0x01, 0x02}}},
         false,
         devio::CommandResponseTooShort},
        {"destroyEffect", [&] { return f->destroyEffect(0x105); }, {{4, {0x05}}}},
        {"destroyEffect answered by a short report",
         [&] {
             // The same happens for destroyEffect, whose id 0x105 in the row above went out as 05.
             shortReply(4);
             return f->destroyEffect(5);
         },
         {{4, {0x05}}},
         false,
         devio::CommandResponseTooShort},
        {"setAperture: W16, read back",
         [&] { return f->setAperture(0x12345) && f->getAperture(&aperture); },
         {{6, {0x23, 0x45}}, {5, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(aperture, 0x2345u); }},
        {"getAperture into nothing", [&] { return f->getAperture(nullptr); }, {{5, {}}}},
        {"setGlobalGains(1.0, 0.5)", [&] { return f->setGlobalGains(1.0f, 0.5f); }, {{8, {0xFF, 0xFF, 0x7F, 0xFF}}}},
        {"getGlobalGains",
         [&] { return f->getGlobalGains(&gain1, &gain2) && f->getGlobalGains(nullptr, nullptr); },
         {{7, {}}, {7, {}}},
         true,
         -1,
         [&] {
             // Gains decode as word / 65535: FF FF gives 1.0 and 7F FF gives 32767/65535.
             EXPECT_FLOAT_EQ(gain1, 1.0f);
             EXPECT_FLOAT_EQ(gain2, 32767.0f / 65535.0f);
         }},
        {"getGlobalGains on 80 00 FF FF",
         [&] {
             // The queued reply's 80 00 gives 32768/65535, about 0.50000763, and FF FF gives 1.0.
             table->queueReply({0x80, 0x00, 0xFF, 0xFF});
             return f->getGlobalGains(&gain1, &gain2);
         },
         {{7, {}}},
         true,
         -1,
         [&] {
             EXPECT_FLOAT_EQ(gain1, 0.50000763f);
             EXPECT_FLOAT_EQ(gain2, 1.0f);
         }},
        {"setGlobalGains saturates", [&] { return f->setGlobalGains(kInf, -kInf); }, {{8, {0xFF, 0xFF, 0x00, 0x00}}}},
        {"setGlobalGains with NaN: nothing sent",
         [&] {
             // A NaN gain is refused before any request is sent, and ErrInvalidArgument replaces
             // the older error 99.
             devio::setError(99);
             return f->setGlobalGains(0.5f, kNaN);
         },
         {},
         false,
         devio::ErrInvalidArgument},
        {"a refused getInfo writes nothing",
         [&] {
             // A refused getInfo leaves 77 in info0.
             info0 = 77;
             table->queueError(sim::Hpp20Error::HardwareError);
             return f->getInfo(&info0, nullptr);
         },
         {{0, {}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(info0, 77u); }},
    });
}

TEST_F(ConfigFeatureTest, ForceFeedback8123ExpiredForces)
{
    auto f = open<IFeature8123ForceFeedback>();
    ASSERT_TRUE(f);
    Expired rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // The payload is a count byte and then that many ids: 02 05 09 gives [5,9], and a trailing
    // byte is ignored. Count 0 gives an empty list, and events on functions 1 and 7 are delivered
    // too. An empty payload, or a count of 3 with only two ids, gives no callback.
    runEvents(rec, {
                       {0, {0x02, 0x05, 0x09}, {"onExpiredForces([5,9])"}},
                       {7, {0x02, 0x05, 0x09, 0x00}, {"onExpiredForces([5,9])"}},
                       {0, {0x00}, {"onExpiredForces([])"}},
                       {1, {0x01, 0xFF}, {"onExpiredForces([255])"}},
                       {0, {}, {}},
                       {0, {0x03, 0x05, 0x09}, {}},
                   });
    // The same payload sent as a notification reaches a run-loop subscriber.
    expectThroughRunLoop<Expired>(f, [&] { table->notify(2, {0x02, 0x05, 0x09}); }, {"onExpiredForces([5,9])"});
}

// Without very long reports the 26-byte Periodic request cannot be written;
// the 20-byte Constant one still can.
TEST_F(ConfigFeatureTest, ForceFeedback8123WithoutVeryLongReports)
{
    // With output reports capped at 20 bytes, Periodic fails with ErrGeneric before sending and
    // keeps id 1. Constant is sent and sets id to 7.
    options.maxOutputReport = 20;
    auto f = open<IFeature8123ForceFeedback>();
    ASSERT_TRUE(f);
    table->reply(2, {0x07});
    unsigned id = 1;
    runTable({
        {"Periodic",
         [&] { return f->downloadEffectPeriodic(&id, Type(1), Axis(1), false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); },
         {},
         false,
         devio::ErrGeneric,
         [&] { EXPECT_EQ(id, 1u); }},
        {"Constant",
         [&] { return f->downloadEffectConstant(&id, Type(1), Axis(1), false, 0, 0, 0, 0, 0, 0, 0); },
         {{2, {0x01, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
         true,
         -1,
         [&] { EXPECT_EQ(id, 7u); }},
    });
}

}  // namespace
}  // namespace config_test
