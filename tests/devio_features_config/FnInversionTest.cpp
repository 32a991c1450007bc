// Fn inversion: the settings feature 0x40A2 and the indexed 0x40A3 with its events.
#include "ConfigFixture.h"
#include "Feature40A2FnInversion.h"
#include "Feature40A3FnInversion.h"

namespace config_test {
namespace {

using devio::IFeature40A2FnInversion;
using devio::IFeature40A3FnInversion;
using sim::Fault;

// Records the sender's software id and the inverted flag of each setting change.
struct InversionSettings : Recording<IFeature40A2FnInversion::SettingChange> {
    void onSettingChange(unsigned swid, bool inverted) override { add("onSettingChange", swid, inverted); }
};

// Records index, inverted, second and fourth as passed, so the event rows can compare them as
// text.
struct FLock : Recording<IFeature40A3FnInversion::Report> {
    void onFLockChange(short index, bool inverted, bool second, int fourth) override
    {
        add("onFLockChange", index, inverted, second, fourth);
    }
};

TEST_F(ConfigFeatureTest, FnInversion40A2)
{
    auto f = open<IFeature40A2FnInversion>();
    ASSERT_TRUE(f);
    // Function 0 answers 01 00: the first byte sets inverted and the second clears second, as this
    // table's first check expects.
    table->reply(0, {0x01, 0x00});
    // Function 1 stores its byte in "inverted"; after the false setter it holds 0x00.
    table->write(1, "inverted");
    bool inverted = false, second = true;
    // The getter is not cached: each call sends function 0 again. The setter sends 0x01 for true
    // and 0x00 for false.
    runTable({
        {"GetGlobalFnInversion",
         [&] { return f->GetGlobalFnInversion(inverted, second); },
         {{0, {0x00}}},
         true,
         -1,
         [&] {
             EXPECT_TRUE(inverted);
             EXPECT_FALSE(second);
         }},
        {"GetGlobalFnInversion again: asks the device",
         [&] { return f->GetGlobalFnInversion(inverted, second); },
         {{0, {0x00}}}},
        {"SetGlobalFnInversion(true)", [&] { return f->SetGlobalFnInversion(true); }, {{1, {0x01}}}, true, 0},
        {"SetGlobalFnInversion(false)", [&] { return f->SetGlobalFnInversion(false); }, {{1, {0x00}}}, true, 0},
    });
    EXPECT_EQ(table->reg("inverted"), (Bytes{0x00}));

    InversionSettings rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // A foreign payload of 0x02 also reports true, so the flag is not read from bit 0 alone. An
    // empty payload, or a reply to function 0 or 2, gives no callback.
    runForeign(rec, {
                        {1, 3, {0x02}, {"onSettingChange(3,true)"}},
                        {1, 4, {0x00}, {"onSettingChange(4,false)"}},
                        {1, 3, {}, {}},
                        {0, 3, {0x01}, {}},
                        {2, 3, {0x01}, {}},
                    });
}

TEST_F(ConfigFeatureTest, FnInversion40A3)
{
    auto f = open<IFeature40A3FnInversion>();
    ASSERT_TRUE(f);
    // The reply carries index 1, inverted 1, second 0 and fourth 5, in that order, matching the
    // checks in the first row.
    table->reply(0, {0x01, 0x01, 0x00, 0x05});
    table->write(1, "state");
    Byte index = 1;
    bool inverted = false, second = true;
    int fourth = 0;
    runTable({
        {"GetGlobalFnInversion(1)",
         [&] { return f->GetGlobalFnInversion(index, inverted, second, &fourth); },
         {{0, {0x01}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(index, 1);
             EXPECT_TRUE(inverted);
             EXPECT_FALSE(second);
             EXPECT_EQ(fourth, 5);
         }},
        {"GetGlobalFnInversion(2) without the fourth value",
         [&] {
             index = 2;
             // A null fourth pointer is accepted, and index is overwritten by the index the device
             // echoes, which this table keeps at 1.
             return f->GetGlobalFnInversion(index, inverted, second, nullptr);
         },
         {{0, {0x02}}},
         true,
         -1,
         [&] { EXPECT_EQ(index, 1) << "the device's echo"; }},
        {"GetGlobalFnInversion on 3 bytes",
         [&] {
             // The truncating fault shortens the function 0 reply, so the getter fails with
             // CommandResponseTooShort and leaves index and inverted as set here.
             model->addFault(Fault::truncate(7).on(0x40A3, 0));
             index = 3;
             inverted = false;
             return f->GetGlobalFnInversion(index, inverted, second, &fourth);
         },
         {{0, {0x03}}},
         false,
         devio::CommandResponseTooShort,
         [&] {
             EXPECT_EQ(index, 3);
             EXPECT_FALSE(inverted);
         }},
        {"SetGlobalFnInversion(2, true): no claim",
         [&] { return f->SetGlobalFnInversion(2, true); },
         {{1, {0x02, 0x01}}},
         true,
         -1,
         [&] { EXPECT_FALSE(base()->configured()); }},
        {"SetGlobalFnInversion(2, false)", [&] { return f->SetGlobalFnInversion(2, false); }, {{1, {0x02, 0x00}}}},
    });
    EXPECT_TRUE(sentTo(0x0020).empty()) << "0x40A3 claims nothing";

    // A reply too short for the state record fails the setter with error 2.
    model->addFault(Fault::truncate(7).on(0x40A3, 1));
    // trace collects the log written during the call, so the failing send can be found by its
    // message.
    std::string trace;
    EXPECT_FALSE(traceCall(trace, [&] { return f->SetGlobalFnInversion(1, true); }));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    EXPECT_NE(trace.find("sendFeatureCommand failed, CommandResponseTooShort"), std::string::npos) << trace;

    // Sent once: on a disconnected device it fails and nothing is kept.
    reconnect([&] {
        // While disconnected, the setter fails with NotConnected and leaves no request pending.
        EXPECT_FALSE(traceCall(trace, [&] { return f->SetGlobalFnInversion(1, true); }));
        EXPECT_EQ(devio::errcode, devio::NotConnected);
        EXPECT_FALSE(device->pending());
    });
    EXPECT_NE(trace.find("sendFeatureCommand failed"), std::string::npos) << trace;
    // No "caching" line in the trace shows that the failed call kept no value.
    EXPECT_EQ(trace.find("caching"), std::string::npos) << trace;
    // The disconnected attempt adds nothing to function 1's call count.
    EXPECT_EQ(table->calls(1), 2u + 1u) << "two from the table, one with the short reply";

    FLock rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Events from function 0 and from function 7 both reach the listener. Fourth is read as an
    // unsigned byte (0xFF gives 255), 0x09 gives second true, and a three-byte payload gives no
    // callback.
    runEvents(rec, {
                       {0, {0x01, 0x01, 0x00, 0x05}, {"onFLockChange(1,true,false,5)"}},
                       {7, {0x02, 0x00, 0x09, 0xFF}, {"onFLockChange(2,false,true,255)"}},
                       {0, {0x01, 0x01, 0x00}, {}},
                   });
    expectThroughRunLoop<FLock>(f,
                                [&] {
                                    // A notification on function 1 reaches a run-loop subscriber
                                    // with the same fields as the function 0 event above.
                                    table->notify(1, {0x01, 0x01, 0x00, 0x05});
                                },
                                {"onFLockChange(1,true,false,5)"});
}

}  // namespace
}  // namespace config_test
