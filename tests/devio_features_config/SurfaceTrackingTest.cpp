// Surface tuning (0x2240: calibration record, calibration run and its events)
// and hybrid tracking (0x2400: engine, reporting mode, raw data and speed record).
#include "ConfigFixture.h"
#include "Feature2240SurfaceTuning.h"
#include "Feature2400HybridTracking.h"

namespace config_test {
namespace {

using devio::CalibrationData;
using devio::IFeature2240SurfaceTuning;
using devio::IFeature2400HybridTracking;
using sim::Fault;
namespace Hybrid = devio::HybridReporting;

// Records both calibration results so event rows can compare them as call strings.
struct Calibration : Recording<IFeature2240SurfaceTuning::Report> {
    void onShutterCalibrationDone(bool success, Byte value) override
    {
        add("onShutterCalibrationDone", success, value);
    }
    void onSqualCalibrationDone(bool success, Byte value1, Byte value2) override
    {
        add("onSqualCalibrationDone", success, value1, value2);
    }
};

// Records raw data and all eight speed fields, so each decoding rule is checked in one string.
struct HybridEvents : Recording<IFeature2400HybridTracking::Report> {
    void onHybridRawData(const std::vector<Byte>& data) override { add("onHybridRawData", data); }
    void onHybridStateChange(const Hybrid::SpeedInfo& i) override
    {
        add("onHybridStateChange", i.field1, i.field2, i.field3, i.field4, i.field5, i.field6, i.field7, i.field8);
    }
};

// Copies the record's bytes into a plain vector so whole records compare in one expectation.
Bytes recordBytes(const CalibrationData& d) { return Bytes(d.bytes.begin(), d.bytes.end()); }

TEST_F(ConfigFeatureTest, SurfaceTuning2240)
{
    auto f = open<IFeature2240SurfaceTuning>();
    ASSERT_TRUE(f);
    // Ten bytes are sent; only the first nine make up the record, and 0xAA is never read.
    table->reply(0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xAA});
    table->write(1, "calibration");
    // Functions 2 to 6 are the five calibration steps; each succeeds with an empty reply.
    for (unsigned fn = 2; fn <= 6; ++fn)
        table->reply(fn, {});
    const Bytes untouched = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    CalibrationData data;
    // Fills the record with 9s so that a failed read that leaves it alone is visible.
    auto preset = [&] { std::copy(untouched.begin(), untouched.end(), data.bytes.begin()); };
    runTable({
        {"GetCalibrationData: nine bytes",
         [&] {
             preset();
             return f->GetCalibrationData(&data);
         },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(recordBytes(data), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
         }},
        {"GetCalibrationData on a short report: error 2, untouched",
         [&] {
             // A 3-byte payload fails with error 2, and the preset 9s remain.
             model->addFault(Fault::truncate(7).on(0x2240, 0));
             preset();
             return f->GetCalibrationData(&data);
         },
         {{0, {}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(recordBytes(data), untouched); }},
        {"GetCalibrationData on 8 bytes: error 2, untouched",
         [&] {
             // Eight payload bytes are one short of the record; the call still fails and no byte
             // is copied.
             model->addFault(Fault::truncate(4 + 8).on(0x2240, 0));
             preset();
             return f->GetCalibrationData(&data);
         },
         {{0, {}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(recordBytes(data), untouched); }},
        {"GetCalibrationData(null): nothing sent",
         [&] { return f->GetCalibrationData(nullptr); },
         {},
         false,
         devio::ErrInvalidArgument},
        {"SetCalibrationData: three bytes and 01",
         [&] {
             // Only the first three bytes are sent, followed by 01; 0x44 onwards never leaves the
             // host.
             data.bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
             return f->SetCalibrationData(&data);
         },
         {{1, {0x11, 0x22, 0x33, 0x01}}},
         true,
         -1,
         [&] { EXPECT_TRUE(sentTo(0x0020).empty()); }},
        {"SetCalibrationData of a record filled like an array",
         [&] {
             // The record can be brace-initialised and indexed like an array, and both forms send
             // the same bytes.
             CalibrationData given{0x11, 0x22};
             given[2] = 0x33;
             return f->SetCalibrationData(&given);
         },
         {{1, {0x11, 0x22, 0x33, 0x01}}},
         true},
        {"SetCalibrationData(null): nothing sent",
         [&] { return f->SetCalibrationData(nullptr); },
         {},
         false,
         devio::ErrInvalidArgument},
        {"the calibration run",
         [&] {
             // The && chain runs a step only after the one before it succeeds, so the five sends
             // arrive in the order 2 to 6.
             return f->InitializeCalibration() && f->CalibrateShutter() && f->CalibrateSqual() &&
                    f->StopCalibration() && f->ExitCalibrationMode();
         },
         {{2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}}},
        {"a step refused",
         [&] {
             // A device HardwareError surfaces as kHardwareError, and only function 3 is sent.
             table->queueError(sim::Hpp20Error::HardwareError);
             return f->CalibrateShutter();
         },
         {{3, {}}},
         false,
         kHardwareError},
    });
    // Both setters sent the same four bytes, which are what the register keeps.
    EXPECT_EQ(table->reg("calibration"), (Bytes{0x11, 0x22, 0x33, 0x01}));

    Calibration rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Event 0 is status then value; event 1 is status then two values, and a fourth byte is
    // ignored. Status 00 means success. Two-byte payloads and event 2 give nothing.
    runEvents(rec, {
                       {0, {0x00, 0x7F, 0x00}, {"onShutterCalibrationDone(true,127)"}},
                       {0, {0x01, 0xFF, 0x00}, {"onShutterCalibrationDone(false,255)"}},
                       {1, {0x01, 0x05, 0x06}, {"onSqualCalibrationDone(false,5,6)"}},
                       {1, {0x00, 0x05, 0x06, 0x07}, {"onSqualCalibrationDone(true,5,6)"}},
                       {0, {0x00, 0x7F}, {}},
                       {1, {0x00, 0x05}, {}},
                       {2, {0x00, 0x05, 0x06}, {}},
                   });
    expectThroughRunLoop<Calibration>(f,
                                      [&] {
                                          table->notify(1, {0x01, 0x05, 0x06});
                                      },
                                      {"onSqualCalibrationDone(false,5,6)"});
}

TEST_F(ConfigFeatureTest, HybridTracking2400Requests)
{
    auto f = open<IFeature2400HybridTracking>();
    ASSERT_TRUE(f);
    table->reply(0, {0x01});
    table->write(1, "engine");
    // The mode register starts at FF; function 2 reads it and function 3 writes it, so a set is
    // seen by the next get.
    table->setRegister("mode", {0xFF});
    table->read(2, "mode").write(3, "mode");
    bool enabled = false;
    Hybrid::Mode mode = Hybrid::Mode1;
    std::string trace;
    runTable({
        {"IsHybridEngineEnabled",
         [&] { return traceCall(trace, [&] { return f->IsHybridEngineEnabled(enabled); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_TRUE(enabled);
             EXPECT_NE(trace.find("IsHybridEngineEnabled returned 1"), std::string::npos) << trace;
         }},
        {"IsHybridEngineEnabled on 02: only 1 is on",
         [&] {
             // Only a reply byte of exactly 1 counts as enabled, so 02 gives false.
             table->queueReply({0x02});
             return f->IsHybridEngineEnabled(enabled);
         },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_FALSE(enabled); }},
        {"EnableHybridEngine(true): no claim",
         [&] { return f->EnableHybridEngine(true); },
         {{1, {0x01}}},
         true,
         -1,
         [&] { EXPECT_TRUE(sentTo(0x0020).empty()); }},
        {"GetHybridReportingMode FF",
         [&] { return f->GetHybridReportingMode(mode); },
         {{2, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(mode, 255); }},
        {"SetHybridReportingMode(0), read back",
         [&] { return f->SetHybridReportingMode(Hybrid::Mode0) && f->GetHybridReportingMode(mode); },
         {{3, {0x00}}, {2, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(mode, Hybrid::Mode0); }},
        {"SetHybridReportingMode(1), read back",
         [&] { return f->SetHybridReportingMode(Hybrid::Mode1) && f->GetHybridReportingMode(mode); },
         {{3, {0x01}}, {2, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(mode, Hybrid::Mode1); }},
        {"GetHybridReportingMode 02: unknown, error 46, unchanged",
         [&] {
             // 02 is not a known mode, while FF was accepted earlier. The call fails with
             // ErrInvalidArgument and leaves mode at Mode1 from the row before, after tracing the
             // raw value.
             table->queueReply({0x02});
             return traceCall(trace, [&] { return f->GetHybridReportingMode(mode); });
         },
         {{2, {}}},
         false,
         devio::ErrInvalidArgument,
         [&] {
             EXPECT_EQ(mode, Hybrid::Mode1);
             EXPECT_NE(trace.find("GetHybridReportingMode returned 2"), std::string::npos) << trace;
             EXPECT_NE(trace.find("GetHybridReportingMode UnknownMode"), std::string::npos) << trace;
         }},
    });

    // Every refused request traces "<operation> failed" and keeps the device's error.
    const std::vector<std::pair<std::string, std::function<bool()>>> refused = {
        {"IsHybridEngineEnabled", [&] { return f->IsHybridEngineEnabled(enabled); }},
        {"EnableHybridEngine", [&] { return f->EnableHybridEngine(false); }},
        {"GetHybridReportingMode", [&] { return f->GetHybridReportingMode(mode); }},
        {"SetHybridReportingMode", [&] { return f->SetHybridReportingMode(Hybrid::Mode255); }},
    };
    // Each operation meets a queued HardwareError, keeps kHardwareError as its errcode and traces
    // "<name> failed".
    for (const auto& [name, op] : refused) {
        SCOPED_TRACE(name);
        table->queueError(sim::Hpp20Error::HardwareError);
        EXPECT_FALSE(traceCall(trace, op));
        EXPECT_EQ(devio::errcode, static_cast<devio::ErrorCode>(kHardwareError));
        EXPECT_NE(trace.find(name + " failed"), std::string::npos) << trace;
    }
    // The failed GetHybridReportingMode above did not touch mode.
    EXPECT_EQ(mode, Hybrid::Mode1);
}

TEST_F(ConfigFeatureTest, HybridTracking2400Events)
{
    auto f = open<IFeature2400HybridTracking>();
    ASSERT_TRUE(f);
    HybridEvents rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Speed layout: byte 0 gives 7; then big-endian pairs FF FE = -2, 00 03 = 3, 80 00 = -32768
    // and 7F FF = 32767 are signed, while FF FF = 65535 and 12 34 = 4660 are unsigned. Byte 13 is
    // skipped, and 01 02 gives 258.
    const Bytes speed = {0x07, 0xFF, 0xFE, 0x00, 0x03, 0x80, 0x00, 0x7F,
                         0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x00, 0x01, 0x02};
    Bytes speedByte13 = speed;
    // Changing byte 13 leaves the decoding the same, which shows that byte is never read.
    speedByte13[13] = 0x99;
    const std::string decoded = "onHybridStateChange(7,-2,3,-32768,32767,65535,4660,258)";
    // A 16-byte payload A0 to AF passes whole to onHybridRawData on event 15; three bytes give
    // nothing with immediate delivery.
    Bytes raw(16);
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = Byte(0xA0 + i);
    runEvents(rec, {
                       {1, speed, {decoded}},
                       {1, speedByte13, {decoded}},
                       {1, Bytes(speed.begin(), speed.end() - 1), {}},
                       {15, raw, {call("onHybridRawData", raw)}},
                       {15, {0x01, 0x02, 0x03}, {}},
                       {2, speed, {}},
                       {0, raw, {}},
                   });
    // Through the run loop, 16 bytes give the same decoded speed.
    expectThroughRunLoop<HybridEvents>(f, [&] { table->notify(1, speed); }, {decoded});
    expectThroughRunLoop<HybridEvents>(
        f,
        [&] {
            // notify pads three bytes with zeros to 16, so unlike the immediate row this raw data
            // does arrive.
            table->notify(15, {0x01, 0x02, 0x03});
        },
        {call("onHybridRawData", Bytes{0x01, 0x02, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
}

}  // namespace
}  // namespace config_test
