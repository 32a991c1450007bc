// Button swap cancel (0x2005, a setting kept for a disconnected device and
// re-broadcast) and the crown (0x4600: capabilities, mode, events and other
// programs' mode changes).
#include "ConfigFixture.h"
#include "Feature0020ConfigChange.h"
#include "Feature2005ButtonSwapCancel.h"
#include "Feature4600Crown.h"

namespace config_test {
namespace {

using devio::IFeature2005ButtonSwapCancel;
using devio::IFeature4600Crown;
using sim::Fault;
using CrownMode = IFeature4600Crown::CrownMode;

// Records each setting change as one named line holding the software id and the decoded mode, so
// foreign replies and run-loop deliveries can be checked against expected text.
struct SwapSettings : Recording<IFeature2005ButtonSwapCancel::SettingChange> {
    void onSettingChange(unsigned swid, bool mode) override { add("onSettingChange", swid, mode); }
};

// Lists the five mode fields in order, so a whole CrownMode compares and prints as one vector,
// both in Crown's record and in the mode checks below.
std::vector<unsigned> fields(const CrownMode& m) { return {m.field1, m.field2, m.field3, m.field4, m.field5}; }

// Records both callbacks of the crown: device events with all eight decoded fields, and mode
// changes that another program's set reply reports.
struct Crown : Recording<IFeature4600Crown::CrownEvent> {
    void onCrownEvent(IFeature4600Crown::CrownEventData e) override
    {
        // From the events below, field2 and field3 are signed bytes (0xFF gives -1, 0x80 gives
        // -128), while field8 is the last two bytes read big-endian and unsigned (0x12 0x34 gives
        // 4660).
        add("onCrownEvent", e.field1, e.field2, e.field3, e.field4, e.field5, e.field6, e.field7, e.field8);
    }
    // The software id is recorded beside the mode, so a check can tell which program changed it.
    void onModeChanged(unsigned swid, CrownMode mode) override { add("onModeChanged", swid, fields(mode)); }
};

TEST_F(ConfigFeatureTest, ButtonSwapCancel2005)
{
    auto f = open<IFeature2005ButtonSwapCancel>();
    ASSERT_TRUE(f);
    // The register starts at 0x02 and not 0x01, so the first read shows that any nonzero byte
    // decodes as true.
    table->setRegister("swap", {0x02});
    // Function 0 reads and function 1 writes the same register, so a set followed by a get
    // round-trips through the simulator.
    table->read(0, "swap").write(1, "swap");
    bool mode = false;
    std::string trace;
    // Each row gives a label, the call, and the requests it must send as (function, parameters).
    // The optional fields after that give the expected result, an error code and a last check.
    // GetSwapMode(null) still sends function 0; a null output only skips the store.
    runTable({
        {"GetSwapMode on 02: any other value than 0",
         [&] { return f->GetSwapMode(&mode); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_TRUE(mode); }},
        {"GetSwapMode(null)", [&] { return f->GetSwapMode(nullptr); }, {{0, {}}}},
        {"SetSwapMode(false), read back",
         [&] { return f->SetSwapMode(false) && f->GetSwapMode(&mode); },
         {{1, {0x00}}, {0, {}}},
         true,
         0,
         [&] {
             // The read back sees the 0x00 that the set just wrote.
             EXPECT_FALSE(mode);
             // After a successful set, the base reports itself configured.
             EXPECT_TRUE(base()->configured());
         }},
        {"SetSwapMode refused while present: nothing kept",
         [&] {
             // The queued error answers the next request whatever its function, so the write of
             // function 1 is refused with a hardware error.
             table->queueError(sim::Hpp20Error::HardwareError);
             return traceCall(trace, [&] { return f->SetSwapMode(true); });
         },
         {{1, {0x01}}},
         false,
         kHardwareError,
         [&] {
             // The failed send shows up in the trace, but nothing is cached: while the device is
             // present, a refusal is reported to the caller and not kept for a later replay.
             EXPECT_NE(trace.find("sendFeatureCommand failed"), std::string::npos) << trace;
             EXPECT_EQ(trace.find("caching"), std::string::npos) << trace;
             // Nothing is left pending, so the next connect has nothing to replay.
             EXPECT_FALSE(device->pending());
         }},
        {"GetSwapMode refused: untouched",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             // Set beforehand to the opposite of the register, so the check proves that a refused
             // get leaves the output unwritten.
             mode = true;
             return f->GetSwapMode(&mode);
         },
         {{0, {}}},
         false,
         kHardwareError,
         [&] { EXPECT_TRUE(mode); }},
    });

    // Immediate delivery runs the callbacks synchronously inside the helpers, so the record can be
    // checked straight after each row.
    SwapSettings rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Rows are function, software id, payload and the expected calls. Only replies to function 1
    // that carry a byte raise onSettingChange; 0x02 decodes as true. An empty payload, function 0
    // and function 2 raise nothing.
    runForeign(rec, {
                        {1, 3, {0x00}, {"onSettingChange(3,false)"}},
                        {1, 4, {0x02}, {"onSettingChange(4,true)"}},
                        {1, 3, {}, {}},
                        {0, 3, {0x01}, {}},
                        {2, 3, {0x01}, {}},
                    });
    // A device event on function 0 raises no setting change; this setting is reported only through
    // other programs' set replies.
    runEvents(rec, {{0, {0x01}, {}}});
    // The same foreign set reply, this time delivered through the run loop rather than
    // immediately, and tagged with the other program's software id.
    expectThroughRunLoop<SwapSettings>(f, [&] { sendForeignReply(1, {0x01}); },
                                       {call("onSettingChange", otherSwid(), true)});
}

// Both settings made while the device was away wait for it; a replay whose
// first write is refused keeps both for the connect after.
TEST_F(ConfigFeatureTest, ButtonSwapCancel2005FirstReplayRefused)
{
    auto f = open<IFeature2005ButtonSwapCancel>();
    ASSERT_TRUE(f);
    // Recording what function 1 receives lets the test see whether each kept setting reached the
    // device, and in what order.
    table->write(1, "swap");
    // The test needs the device to expose feature 0x0020 before it goes on.
    ASSERT_TRUE(device->feature<devio::IFeature0020ConfigChange>());
    // While the device is away, both sets succeed with no error and are kept. The fault is armed
    // so that the next write of feature 0x2005, function 1, is refused.
    reconnect([&] {
        EXPECT_TRUE(f->SetSwapMode(true));
        EXPECT_TRUE(f->SetSwapMode(false));
        EXPECT_EQ(devio::errcode, 0u);
        model->addFault(Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x2005, 1));
    });
    // After this connect neither value has reached the table, and both device and base still
    // report work pending, so the refused replay dropped neither setting.
    EXPECT_TRUE(table->received(1).empty());
    EXPECT_TRUE(device->pending());
    EXPECT_TRUE(base()->pending());

    // The next connect sends both kept values in the order they were set, true then false, and
    // then nothing stays pending.
    reconnect();
    EXPECT_EQ(table->received(1), (std::vector<Bytes>{{0x01}, {0x00}}));
    EXPECT_FALSE(device->pending());
    EXPECT_FALSE(base()->pending());
}

// GetInfo: one reply, what it decodes to (through the cache, so a device each).
struct InfoCase {
    // Used as the test-name suffix by the name generator and by PrintTo.
    std::string name;
    Bytes reply;
    std::size_t dataBytes;  // 0: a whole long report
    // The ten expected flags in order: bits 0 to 5 of reply byte 0, then bits 0 to 3 of byte 1.
    std::vector<bool> flags;
    // Expected values: bytes 2 and 3, then bytes 4 and 5 of the reply, each read big-endian.
    unsigned value1, value2;
};
// Makes gtest print a failing case by its name rather than by its bytes.
void PrintTo(const InfoCase& c, std::ostream* out) { *out << c.name; }

// Each parameter gets a fresh fixture, and so a fresh device and cache; the cache would otherwise
// answer the second case.
class CrownInfoTest : public ConfigFeatureTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(CrownInfoTest, Decodes)
{
    auto f = open<IFeature4600Crown>();
    ASSERT_TRUE(f);
    // The same reply serves every call to function 0; the fault below can shorten it.
    table->reply(0, GetParam().reply);
    if (GetParam().dataBytes)
        model->addFault(Fault::truncate(4 + GetParam().dataBytes).on(0x4600, 0));
    IFeature4600Crown::CrownInfo info;
    ASSERT_TRUE(f->GetInfo(&info));
    // Ten flags, then the two values.
    const auto& [f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, value1, value2] = info;
    // For the second case, 0xD5 gives bits 0 to 5 as T,F,T,F,T,F and 0xFA gives bits 0 to 3 as
    // F,T,F,T; bits above them are ignored.
    EXPECT_EQ((std::vector<bool>{f1, f2, f3, f4, f5, f6, f7, f8, f9, f10}), GetParam().flags);
    EXPECT_EQ(value1, GetParam().value1);
    EXPECT_EQ(value2, GetParam().value2);

    // Asked once: the capabilities come from the cache afterwards.
    IFeature4600Crown::CrownInfo again;
    // Answered from the cache, so the table still counts just one call to function 0.
    ASSERT_TRUE(f->GetInfo(&again));
    EXPECT_EQ(table->calls(0), 1u);
    EXPECT_EQ(again.value1, info.value1);
}

// One-letter names keep each row of ten flags on one readable line.
const bool T = true, F = false;
INSTANTIATE_TEST_SUITE_P(
    Crown4600, CrownInfoTest,
    ::testing::Values(
        InfoCase{"AllFlags", {0x3F, 0x0F, 0x01, 0x00, 0x00, 0x18}, 0, {T, T, T, T, T, T, T, T, T, T}, 256, 24},
        InfoCase{"BitsAboveTheFlagsIgnored",
                 {0xD5, 0xFA, 0x12, 0x34, 0xAB, 0xCD},
                 0,
                 {T, F, T, F, T, F, F, T, F, T},
                 0x1234,
                 0xABCD},
        InfoCase{
            "ShortReplyReadsZeros", {0x3F, 0x0F, 0x01, 0x00, 0x00, 0x18}, 3, {T, T, T, T, T, T, T, T, T, T}, 256, 0}),
    [](const ::testing::TestParamInfo<InfoCase>& info) { return info.param.name; });

TEST_F(ConfigFeatureTest, Crown4600Mode)
{
    auto f = open<IFeature4600Crown>();
    ASSERT_TRUE(f);
    // Only three bytes are stored, so a reply shorter than the five fields is available to test.
    table->setRegister("mode", {0x01, 0x02, 0x03});
    table->read(1, "mode").write(2, "mode");
    // Every field is nine, so any field the code writes shows up in a check.
    const CrownMode untouched{9, 9, 9, 9, 9};
    CrownMode m = untouched;
    std::string trace;
    // The null-output rows expect ErrInvalidArgument and no request at all; SetMode(null) also
    // sends nothing to feature 0x0020.
    runTable({
        {"GetMode on 01 02 03: the rest zeros",
         [&] {
             // Seven bytes keep the four header bytes and the three register bytes; the missing
             // fields decode as zero.
             model->addFault(Fault::truncate(7).on(0x4600, 1));
             return f->GetMode(&m);
         },
         {{1, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(fields(m), (std::vector<unsigned>{1, 2, 3, 0, 0}));
         }},
        {"SetMode(1, 2, 0x1FF, 4, 5): low 8 bits, the echo kept",
         [&] {
             // 0x1FF goes out as its low byte 0xFF, and m is overwritten with the device's echo,
             // so field3 reads back as 255.
             m = CrownMode{1, 2, 0x1FF, 4, 5};
             return f->SetMode(&m);
         },
         {{2, {0x01, 0x02, 0xFF, 0x04, 0x05}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(fields(m), (std::vector<unsigned>{1, 2, 255, 4, 5}));
             // As with the 0x2005 set, a successful SetMode leaves the base reporting configured.
             EXPECT_TRUE(base()->configured());
         }},
        {"GetMode reads back",
         [&] {
             // Reset to nines first, so the check proves the read wrote every field.
             m = untouched;
             return f->GetMode(&m);
         },
         {{1, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(fields(m), (std::vector<unsigned>{1, 2, 255, 4, 5}));
         }},
        {"GetInfo(null): nothing sent", [&] { return f->GetInfo(nullptr); }, {}, false, devio::ErrInvalidArgument},
        {"GetMode(null): nothing sent", [&] { return f->GetMode(nullptr); }, {}, false, devio::ErrInvalidArgument},
        {"SetMode(null): nothing sent, nothing claimed",
         [&] { return f->SetMode(nullptr); },
         {},
         false,
         devio::ErrInvalidArgument,
         [&] { EXPECT_TRUE(sentTo(0x0020).empty()); }},
        {"GetMode refused: untouched",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             // Nines beforehand, so the check shows the refused read stored nothing.
             m = untouched;
             return f->GetMode(&m);
         },
         {{1, {}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(fields(m), fields(untouched)); }},
        {"SetMode refused: untouched, no trace of the send",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             m = untouched;
             // The refused set still sends m's nines, and m keeps them. Unlike the 0x2005 set,
             // this failure leaves no "sendFeatureCommand failed" line in the trace.
             return traceCall(trace, [&] { return f->SetMode(&m); });
         },
         {{2, {0x09, 0x09, 0x09, 0x09, 0x09}}},
         false,
         kHardwareError,
         [&] {
             EXPECT_EQ(fields(m), fields(untouched));
             EXPECT_EQ(trace.find("sendFeatureCommand failed"), std::string::npos) << trace;
         }},
    });
    // The register holds the last accepted write; the refused write of nines left it unchanged.
    EXPECT_EQ(table->reg("mode"), (Bytes{0x01, 0x02, 0xFF, 0x04, 0x05}));
}

TEST_F(ConfigFeatureTest, Crown4600Events)
{
    auto f = open<IFeature4600Crown>();
    ASSERT_TRUE(f);
    Crown rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Sixteen bytes: seven decoded bytes, seven 0xEE bytes that are skipped, and 0x12 0x34 as
    // field8.
    Bytes event = {0x01, 0xFF, 0x05, 0x03, 0x04, 0x05, 0x06, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x12, 0x34};
    const std::string decoded = "onCrownEvent(1,-1,5,3,4,5,6,4660)";
    // Rows are function, payload and expected calls. Function 1 and a payload one byte short of
    // sixteen raise nothing. The second row shows the range: 0x80 gives -128, 0x7F gives 127 and
    // 0xFFFF gives 65535.
    runEvents(rec, {
                       {0, event, {decoded}},
                       {0,
                        {0x00, 0x80, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
                        {"onCrownEvent(0,-128,127,0,0,0,0,65535)"}},
                       {1, event, {}},
                       {0, Bytes(event.begin(), event.end() - 1), {}},
                   });
    // Only a function 2 reply with all five mode bytes raises onModeChanged. Function 1, and a
    // function 2 reply of four bytes, raise nothing.
    runForeign(rec, {
                        {2, 3, {0x01, 0x02, 0x03, 0x04, 0x05}, {"onModeChanged(3,[1,2,3,4,5])"}, "(func=2, swid=0x3)"},
                        {1, 3, {0x01, 0x02, 0x03, 0x04, 0x05}, {}, "(func=1, swid=0x3)"},
                        {2, 4, {0x01, 0x02, 0x03, 0x04}, {}, "(func=2, swid=0x4)"},
                    });
    // A device event delivered through the run loop decodes the same as with immediate delivery.
    expectThroughRunLoop<Crown>(f, [&] { table->notify(0, event); }, {decoded});
    // A foreign mode reply through the run loop carries the other program's software id.
    expectThroughRunLoop<Crown>(f,
                                [&] {
                                    sendForeignReply(2, {0x01, 0x02, 0x03, 0x04, 0x05});
                                },
                                {call("onModeChanged", otherSwid(), std::vector<unsigned>{1, 2, 3, 4, 5})});
}

}  // namespace
}  // namespace config_test
