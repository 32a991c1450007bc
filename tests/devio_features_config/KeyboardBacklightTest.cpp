// Keyboard backlight (0x1981): the backlight duration and backlight events.
#include "ConfigFixture.h"
#include "Feature1981KeyboardBacklight.h"

namespace config_test {
namespace {

using devio::IFeature1981KeyboardBacklight;

struct Backlight : Recording<IFeature1981KeyboardBacklight::Report> {
    void onBacklightChangeEvent(short byte0, short byte1, short byte2) override
    {
        // Bytes arrive as shorts, so 0x80 is recorded as 128, not -128.
        add("onBacklightChangeEvent", byte0, byte1, byte2);
    }
};

TEST_F(ConfigFeatureTest, KeyboardBacklight1981)
{
    auto f = open<IFeature1981KeyboardBacklight>();
    ASSERT_TRUE(f);
    // Function 1 writes the register "duration" and function 0 reads it back.
    table->write(1, "duration").read(0, "duration");
    short duration = 0;
    std::string trace;
    // 300 sends its low byte 0x2C (44). The -1 write leaves 0xFF, which the nullptr get still asks
    // for and traces as 255. A refused set traces no echo.
    runTable({
        {"SetBacklightDuration(300): the low 8 bits, the echo traced",
         [&] { return traceCall(trace, [&] { return f->SetBacklightDuration(300); }); },
         {{1, {0x2C}}},
         true,
         -1,
         [&] { EXPECT_NE(trace.find("(*duration = 44)"), std::string::npos) << trace; }},
        {"GetBacklightDuration",
         [&] { return traceCall(trace, [&] { return f->GetBacklightDuration(&duration); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(duration, 44);
             EXPECT_NE(trace.find("(*duration = 44, )"), std::string::npos) << trace;
         }},
        {"SetBacklightDuration(-1)", [&] { return f->SetBacklightDuration(-1); }, {{1, {0xFF}}}},
        {"GetBacklightDuration(nullptr): asked and traced",
         [&] { return traceCall(trace, [&] { return f->GetBacklightDuration(nullptr); }); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_NE(trace.find("(*duration = 255, )"), std::string::npos) << trace; }},
        {"a refused SetBacklightDuration traces nothing",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             return traceCall(trace, [&] { return f->SetBacklightDuration(5); });
         },
         {{1, {0x05}}},
         false,
         devio::ErrHpp20Base + sim::Hpp20Error::HardwareError,
         [&] { EXPECT_EQ(trace.find("SetBacklightDuration(*duration"), std::string::npos) << trace; }},
    });

    Backlight rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // A report yields one callback with its first three bytes, whatever its first column (0 or 5)
    // and any extra bytes; a two-byte report yields none.
    runEvents(rec, {
                       {0, {0x01, 0x80, 0xFF}, {"onBacklightChangeEvent(1,128,255)"}},
                       {5, {0x02, 0x00, 0x03, 0x04}, {"onBacklightChangeEvent(2,0,3)"}},
                       {0, {0x01, 0x80}, {}},
                   });
    // The same event, this time delivered through the run loop instead of immediately.
    expectThroughRunLoop<Backlight>(f,
                                    [&] {
                                        table->notify(1, {0x07, 0x08, 0x09});
                                    },
                                    {"onBacklightChangeEvent(7,8,9)"});
}

}  // namespace
}  // namespace config_test
