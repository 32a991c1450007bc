// Pointer resolution (0x2201: the resolution list walk, clamping, current and
// default resolution), pointer motion scaling (0x2205) and angle snapping (0x2230).
#include "ConfigFixture.h"
#include "Feature2201AdjustableDPI.h"
#include "Feature2205PointerMotionScaling.h"
#include "Feature2230AngleSnapping.h"

namespace config_test {
namespace {

using devio::IFeature2201AdjustableDPI;
using devio::IFeature2205PointerMotionScaling;
using devio::IFeature2230AngleSnapping;
using sim::Fault;
using DpiList = std::vector<unsigned short>;

// One reply to function 1 and what the walk makes of it. Each row asks for a
// sensor of its own: lists come through the reply cache.
struct ListRow {
    std::string what;
    // Only the low 8 bits go on the wire, as the 0x140 row shows.
    unsigned index;
    Byte echo;                  // reply byte 0
    Bytes entries;              // the reply after byte 0
    // Zero leaves the reply untruncated. Any other value cuts it to that many bytes, the echo byte
    // included.
    std::size_t dataBytes = 0;  // the reply cut to this many bytes (0: a whole long report)
    bool ok = true;
    // The expected error code, used together with ok.
    long error = -1;
    // The list expected after the call. An empty list on failure means the call cleared the preset
    // values.
    DpiList list = {};
    // Stays 0 unless the list contained a step entry.
    unsigned step = 0;
};

TEST_F(ConfigFeatureTest, AdjustableDPI2201ListWalk)
{
    auto f = open<IFeature2201AdjustableDPI>();
    ASSERT_TRUE(f);
    // The 0xE0 high byte marks a step entry. The step is 0x32 (50), and the range 400 to 4000 is
    // given by its two ends.
    const Bytes range = {0x01, 0x90, 0xE0, 0x32, 0x0F, 0xA0, 0x00, 0x00};  // 400, step 50, 4000, end
    // Seven two-byte values from 100 to 700, then a lone 0x03 with no partner byte.
    const Bytes sevenValues = {0x00, 0x64, 0x00, 0xC8, 0x01, 0x2C, 0x01, 0x90,
                               0x01, 0xF4, 0x02, 0x58, 0x02, 0xBC, 0x03};
    // A range comes back as its two ends plus the step; it is not expanded. A wrong echo fails
    // with the list cleared. A half entry fails with the values read so far kept. Replies of 3 or
    // 4 bytes are too short, while 5 bytes (the echo and two entries) succeed.
    const std::vector<ListRow> rows = {
        {"a range: its ends and the step", 0, 0x00, range, 0, true, 0, {400, 4000}, 50},
        {"the echo of another sensor", 1, 0x02, range, 0, false, devio::ErrEchoMismatch, {}, 0},
        {"first entry 0: an empty list", 2, 0x02, {0x00, 0x00}, 0, true, 0, {}, 0},
        {"seven entries, no end: the last is cut in half",
         3,
         0x03,
         sevenValues,
         0,
         false,
         devio::ErrEchoMismatch,
         {100, 200, 300, 400, 500, 600, 700},
         0},
        {"high byte 0xE1 is a value", 4, 0x04, {0xE1, 0x00, 0x00, 0x00}, 0, true, 0, {57600}, 0},
        {"single values without a step",
         5,
         0x05,
         {0x03, 0x20, 0x06, 0x40, 0x0C, 0x80, 0x00, 0x00},
         0,
         true,
         0,
         {800, 1600, 3200},
         0},
        {"odd length: the entry cut in half fails, values read stay",
         6,
         0x06,
         {0x01, 0x90, 0x03, 0x20, 0x06, 0x40},
         6,
         false,
         devio::ErrEchoMismatch,
         {400, 800},
         0},
        {"even length without an end entry", 7, 0x07, {0x01, 0x90, 0x03, 0x20, 0x06, 0x40}, 5, true, 0, {400, 800}, 0},
        {"a short report", 8, 0x08, range, 3, false, devio::CommandResponseTooShort, {}, 0},
        {"4 bytes", 9, 0x09, range, 4, false, devio::CommandResponseTooShort, {}, 0},
        {"index above 255: its low 8 bits", 0x140, 0x40, {0x01, 0x90, 0x00, 0x00}, 0, true, 0, {400}, 0},
        {"refused", 10, 0x0A, range, 0, false, kHardwareError, {}, 0},
    };
    DpiList list;
    unsigned step = 0;
    std::vector<WireRow> wire;
    for (const auto& row : rows) {
        // Each lambda holds its own copy of the row, because runTable calls these closures only
        // after the loop has finished.
        wire.push_back({row.what,
                        [&, row] {
                            // The refused row queues an error in place of a reply. That is why its
                            // echo and entries are never used.
                            if (row.error == kHardwareError) {
                                table->queueError(sim::Hpp20Error::HardwareError);
                            } else {
                                // The reply is the echo byte followed by the row's entries.
                                Bytes reply{row.echo};
                                reply.insert(reply.end(), row.entries.begin(), row.entries.end());
                                table->queueReply(reply);
                            }
                            if (row.dataBytes)
                                model->addFault(Fault::truncate(4 + row.dataBytes).on(0x2201, 1));
                            // Presetting both outputs shows whether each row clears them, keeps
                            // the values read so far, or overwrites them.
                            list = {1, 2};
                            step = 9;
                            return f->GetSensorDPIList(list, step, row.index);
                        },
                        {{1, {Byte(row.index)}}},
                        row.ok,
                        row.error,
                        [&, row] {
                            EXPECT_EQ(list, row.list);
                            EXPECT_EQ(step, row.step);
                        }});
    }
    // Index 0 was read successfully in the first row, so this call sends nothing and returns the
    // same list and step.
    wire.push_back({"again: from the cache",
                    [&] { return f->GetSensorDPIList(list, step, 0); },
                    {},
                    true,
                    0,
                    [&] {
                        EXPECT_EQ(list, (DpiList{400, 4000}));
                        EXPECT_EQ(step, 50u);
                    }});
    runTable(wire);

    // Index 11 is sent as 0x0B. The echo matches and the range is the same as before, this time
    // read with tracing on.
    table->queueReply({0x0B, 0x01, 0x90, 0xE0, 0x32, 0x0F, 0xA0, 0x00, 0x00});
    std::string trace;
    EXPECT_TRUE(traceCall(trace, [&] { return f->GetSensorDPIList(list, step, 11); }));
    for (const char* line : {"(index=11)", ": step=50", ": value=400", ": value=4000"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

TEST_F(ConfigFeatureTest, AdjustableDPI2201Clamping)
{
    auto f = open<IFeature2201AdjustableDPI>();
    ASSERT_TRUE(f);
    // Function 1 always answers index 0 with the 400 to 4000 range in steps of 50.
    table->reply(1, {0x00, 0x01, 0x90, 0xE0, 0x32, 0x0F, 0xA0, 0x00, 0x00});
    // The register holds the index byte and then two 16-bit values, 800 and 800.
    table->setRegister("dpi", {0x00, 0x03, 0x20, 0x03, 0x20});
    table->write(3, "dpi");
    // Only the first row reads the list. Later calls for index 0 reuse the cached list and send
    // only function 3. Values off the step, such as 1234 (0x04D2), are sent unchanged.
    runTable({
        {"100: the first entry",
         [&] { return f->SetSensorDPIwithClamping(100, 0); },
         {{1, {0x00}}, {3, {0x00, 0x01, 0x90}}}},
        {"5000: the last entry", [&] { return f->SetSensorDPIwithClamping(5000, 0); }, {{3, {0x00, 0x0F, 0xA0}}}},
        {"1234: unchanged, off the step",
         [&] { return f->SetSensorDPIwithClamping(1234, 0); },
         {{3, {0x00, 0x04, 0xD2}}}},
        {"the ends themselves",
         [&] { return f->SetSensorDPIwithClamping(400, 0) && f->SetSensorDPIwithClamping(4000, 0); },
         {{3, {0x00, 0x01, 0x90}}, {3, {0x00, 0x0F, 0xA0}}}},
        {"one value: both ends",
         [&] {
             table->queueReply({0x03, 0x03, 0x20, 0x00, 0x00});
             // With a single-value list {800}, both ends are 800, so 100 is raised to 800.
             return f->SetSensorDPIwithClamping(100, 3);
         },
         {{1, {0x03}}, {3, {0x03, 0x03, 0x20}}}},
        {"empty list: nothing to clamp to, nothing set",
         [&] {
             table->queueReply({0x01, 0x00, 0x00});
             // An empty list gives nothing to clamp to. The call fails with ErrInvalidArgument and
             // no function 3 request is made.
             return f->SetSensorDPIwithClamping(800, 1);
         },
         {{1, {0x01}}},
         false,
         devio::ErrInvalidArgument},
        {"list refused: nothing set",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             return f->SetSensorDPIwithClamping(800, 2);
         },
         {{1, {0x02}}},
         false,
         kHardwareError},
        {"list malformed: nothing set",
         [&] {
             table->queueReply({0x05, 0x01, 0x90, 0x00, 0x00});
             // The echo 0x05 does not match index 4. The list read fails with ErrEchoMismatch and
             // nothing is written.
             return f->SetSensorDPIwithClamping(800, 4);
         },
         {{1, {0x04}}},
         false,
         devio::ErrEchoMismatch},
    });
    // Only the first three bytes are overwritten by each write. The last successful write (index
    // 3, 800) left 03 03 20, and the trailing 03 20 stays as it was.
    EXPECT_EQ(table->reg("dpi"), (Bytes{0x03, 0x03, 0x20, 0x03, 0x20}));
}

// Clamping reads the list and sets the value through the interface.
class DpiSpy : public devio::Feature2201AdjustableDPI {
public:
    using Feature2201AdjustableDPI::Feature2201AdjustableDPI;
    // Returns a fixed list with no step, so the clamp result follows from these two values alone.
    bool GetSensorDPIList(DpiList& out, unsigned& outStep, unsigned index) override
    {
        calls.push_back(call("GetSensorDPIList", index));
        out = {200, 300};
        outStep = 0;
        return true;
    }
    bool SetSensorDPI(unsigned short dpi, unsigned index) override
    {
        calls.push_back(call("SetSensorDPI", dpi, index));
        return true;
    }
    // Each overridden call is recorded by name and arguments, in call order.
    Lines calls;
};

TEST(AdjustableDPI2201Clamping, GoesThroughTheInterface)
{
    // No device is behind the spy. Both calls are overridden, so nothing needs to reach a device.
    auto spy = std::make_shared<DpiSpy>(2, std::weak_ptr<devio::IDevice>());
    IFeature2201AdjustableDPI& dpi = *spy;
    // 1000 is above the list's last value, so it is clamped to 300. Both calls go through the
    // overridden virtual functions, not the base class ones.
    EXPECT_TRUE(dpi.SetSensorDPIwithClamping(1000, 4));
    EXPECT_EQ(spy->calls, (Lines{"GetSensorDPIList(4)", "SetSensorDPI(300,4)"}));
}

TEST_F(ConfigFeatureTest, AdjustableDPI2201Resolution)
{
    auto f = open<IFeature2201AdjustableDPI>();
    ASSERT_TRUE(f);
    // Function 0 answers with a sensor count of 2. Functions 2 and 3 read and write the "dpi"
    // register.
    table->reply(0, {0x02});
    table->setRegister("dpi", {0x00, 0x03, 0x20, 0x06, 0x40});  // sensor 0: 800, default 1600
    table->read(2, "dpi").write(3, "dpi");
    unsigned count = 0;
    // 77 is a sentinel: failed reads are expected to overwrite it with 0, not leave it alone.
    unsigned short dpi = 77;
    std::string trace;
    runTable({
        {"GetSensorCount",
         [&] { return traceCall(trace, [&] { return f->GetSensorCount(count); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(count, 2u);
             EXPECT_NE(trace.find("Feature2201AdjustableDPI::GetSensorCount"), std::string::npos) << trace;
         }},
        {"GetSensorCount again: from the cache", [&] { return f->GetSensorCount(count); }, {}},
        {"GetSensorDPI",
         [&] { return traceCall(trace, [&] { return f->GetSensorDPI(dpi, 0); }); },
         {{2, {0x00}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(dpi, 800);
             EXPECT_NE(trace.find("GetSensorDPI (index=0)"), std::string::npos) << trace;
         }},
        {"GetDefaultDPI",
         [&] { return traceCall(trace, [&] { return f->GetDefaultDPI(dpi, 0); }); },
         {{2, {0x00}}},
         true,
         -1,
         [&] {
             // The default resolution is read from the bytes after the current one: 0x0640 is
             // 1600.
             EXPECT_EQ(dpi, 1600);
             EXPECT_NE(trace.find("GetDefaultDPI (index=0)"), std::string::npos) << trace;
         }},
        {"GetDefaultDPI again: from the cache",
         [&] { return f->GetDefaultDPI(dpi, 0); },
         {},
         true,
         -1,
         [&] { EXPECT_EQ(dpi, 1600); }},
        {"SetSensorDPI(3200, 0): no claim",
         [&] { return traceCall(trace, [&] { return f->SetSensorDPI(3200, 0); }); },
         {{3, {0x00, 0x0C, 0x80}}},
         true,
         -1,
         [&] {
             EXPECT_NE(trace.find("SetSensorDPI (index=0) (dpi=3200)"), std::string::npos) << trace;
             // Nothing is sent to feature 0x0020 while setting the resolution.
             EXPECT_TRUE(sentTo(0x0020).empty());
         }},
        {"GetSensorDPI reads back what was set",
         [&] { return f->GetSensorDPI(dpi, 0); },
         {{2, {0x00}}},
         true,
         -1,
         [&] { EXPECT_EQ(dpi, 3200); }},
        {"GetDefaultDPI on 3 bytes: success and 0",
         [&] {
             // Cutting the reply to 3 bytes leaves the index and the current resolution. The
             // missing default still gives success with 0. Index 1 is used so the cached default
             // for index 0 cannot answer.
             model->addFault(Fault::truncate(7).on(0x2201, 2));
             dpi = 77;
             return f->GetDefaultDPI(dpi, 1);
         },
         {{2, {0x01}}},
         true,
         -1,
         [&] { EXPECT_EQ(dpi, 0); }},
        {"GetSensorDPI refused: 0",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             dpi = 77;
             // A refused read zeroes the output instead of keeping 77.
             return f->GetSensorDPI(dpi, 0);
         },
         {{2, {0x00}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(dpi, 0); }},
        {"GetDefaultDPI refused: 0",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             dpi = 77;
             return f->GetDefaultDPI(dpi, 2);
         },
         {{2, {0x02}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(dpi, 0); }},
        {"SetSensorDPI refused",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             // A refused set does not log the generic "sendFeatureCommand failed" message.
             return traceCall(trace, [&] { return f->SetSensorDPI(400, 0); });
         },
         {{3, {0x00, 0x01, 0x90}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(trace.find("sendFeatureCommand failed"), std::string::npos) << trace; }},
    });
}

TEST_F(ConfigFeatureTest, PointerMotionScaling2205)
{
    auto f = open<IFeature2205PointerMotionScaling>();
    ASSERT_TRUE(f);
    // The two register bytes, high byte first, make 0x0100, which is 256.
    table->setRegister("scaling", {0x01, 0x00});
    table->read(0, "scaling").write(1, "scaling");
    int value = 0;
    std::string trace;
    runTable({
        {"GetPointerScalingValue",
         [&] { return traceCall(trace, [&] { return f->GetPointerScalingValue(&value); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(value, 256);
             EXPECT_NE(trace.find("( *currentScalingValue = 256, )"), std::string::npos) << trace;
         }},
        {"SetPointerScalingValue(0x12345): the low 16 bits, the echo traced",
         [&] { return traceCall(trace, [&] { return f->SetPointerScalingValue(0x12345); }); },
         {{1, {0x23, 0x45}}},
         true,
         -1,
         [&] { EXPECT_NE(trace.find("(currentScalingValue = 9029)"), std::string::npos) << trace; }},
        {"GetPointerScalingValue(null): traced only",
         [&] { return traceCall(trace, [&] { return f->GetPointerScalingValue(nullptr); }); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_NE(trace.find("( *currentScalingValue = 9029, )"), std::string::npos) << trace; }},
        {"SetPointerScalingValue(-1)", [&] { return f->SetPointerScalingValue(-1); }, {{1, {0xFF, 0xFF}}}},
        {"GetPointerScalingValue: unsigned",
         [&] { return f->GetPointerScalingValue(&value); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(value, 65535); }},
        {"GetPointerScalingValue refused: untouched",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             // Unlike the resolution reads, a refused scaling read leaves its output as it was.
             value = 5;
             return f->GetPointerScalingValue(&value);
         },
         {{0, {}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(value, 5); }},
        {"SetPointerScalingValue refused: no trace of the send",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             return traceCall(trace, [&] { return f->SetPointerScalingValue(1); });
         },
         {{1, {0x00, 0x01}}},
         false,
         kHardwareError,
         [&] {
             EXPECT_EQ(trace.find("sendFeatureCommand failed"), std::string::npos) << trace;
             // A refused set logs neither the generic failure message nor a value line.
             EXPECT_EQ(trace.find("currentScalingValue ="), std::string::npos) << trace;
         }},
    });
}

TEST_F(ConfigFeatureTest, AngleSnapping2230)
{
    auto f = open<IFeature2230AngleSnapping>();
    ASSERT_TRUE(f);
    // Function 0 answers 0x02 by default. The value starts as true so that a result of false
    // proves it was written.
    table->reply(0, {0x02});
    table->write(1, "snapping");
    bool enabled = true;
    std::string trace;
    runTable({
        {"GetAngleSnapping on 02: only 1 is on",
         [&] { return f->GetAngleSnapping(enabled); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_FALSE(enabled); }},
        {"GetAngleSnapping on 01",
         [&] {
             // The queued reply overrides the fixed 0x02 for one request only.
             table->queueReply({0x01});
             return f->GetAngleSnapping(enabled);
         },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_TRUE(enabled); }},
        {"SetAngleSnapping(true): no claim",
         [&] { return f->SetAngleSnapping(true); },
         {{1, {0x01}}},
         true,
         -1,
         [&] { EXPECT_TRUE(sentTo(0x0020).empty()); }},
        {"SetAngleSnapping(false)", [&] { return f->SetAngleSnapping(false); }, {{1, {0x00}}}},
        {"GetAngleSnapping refused: traced, untouched",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             enabled = true;
             return traceCall(trace, [&] { return f->GetAngleSnapping(enabled); });
         },
         {{0, {}}},
         false,
         kHardwareError,
         [&] {
             // A refused read leaves the value untouched but logs "GetAngleSnapping failed".
             EXPECT_TRUE(enabled);
             EXPECT_NE(trace.find("GetAngleSnapping failed"), std::string::npos) << trace;
         }},
        {"SetAngleSnapping refused",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             return f->SetAngleSnapping(true);
         },
         {{1, {0x01}}},
         false,
         kHardwareError},
    });
    // The register holds the last successful write, false. The refused write of true was never
    // applied.
    EXPECT_EQ(table->reg("snapping"), (Bytes{0x00}));
}

}  // namespace
}  // namespace config_test
