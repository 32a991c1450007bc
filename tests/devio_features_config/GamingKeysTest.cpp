// Gaming keys and button spy: G-keys (0x8010), M-keys (0x8020), the MR key
// (0x8030) and the mouse button spy (0x8110).
#include "ConfigFixture.h"
#include "Feature8010Gkey.h"
#include "Feature8020Mkeys.h"
#include "Feature8030MR.h"
#include "Feature8110MouseButtonSpy.h"

namespace config_test {
namespace {

using devio::IFeature8010Gkey;
using devio::IFeature8020Mkeys;
using devio::IFeature8030MR;
using devio::IFeature8110MouseButtonSpy;

// Each recorder stores its feature's button report as passed, for comparison as text.
struct Gkeys : Recording<IFeature8010Gkey::Report> {
    void onButtonReport(const std::vector<Byte>& data) override { add("onButtonReport", data); }
};
struct Mkeys : Recording<IFeature8020Mkeys::Report> {
    void onButtonReport(const Byte& keys) override { add("onButtonReport", keys); }
};
struct MRKey : Recording<IFeature8030MR::Report> {
    void onButtonReport(const bool& pressed) override { add("onButtonReport", pressed); }
};
struct Spy : Recording<IFeature8110MouseButtonSpy::Report> {
    void onButtonReport(unsigned short buttons) override { add("onButtonReport", buttons); }
};

// Returns n consecutive byte values starting at from.
Bytes counting(std::size_t n, Byte from = 1)
{
    Bytes out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(Byte(from + i));
    return out;
}

TEST_F(ConfigFeatureTest, Gkeys8010)
{
    auto f = open<IFeature8010Gkey>();
    ASSERT_TRUE(f);
    // The count reply is 06. The layout reply 01 02 is read high byte first as 0x0102. Function 2
    // stores into "software".
    table->reply(0, {0x06}).reply(1, {0x01, 0x02}).write(2, "software");
    int count = 0;
    IFeature8010Gkey::GkeyLayout layout{};
    std::string trace;
    runTable({
        {"GetCount twice: asked once",
         [&] { return traceCall(trace, [&] { return f->GetCount(count) && f->GetCount(count); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             // Both GetCount calls log count 6, yet only one function 0 request went out, so the
             // count is cached; the same holds for the layout.
             EXPECT_EQ(count, 6);
             EXPECT_EQ(occurrences(trace, "(count = 6)"), 2u) << trace;
         }},
        {"GetPhysicalLayout twice: asked once",
         [&] { return f->GetPhysicalLayout(layout) && f->GetPhysicalLayout(layout); },
         {{1, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(static_cast<unsigned>(layout), 0x0102u); }},
        {"EnableSoftwareControl",
         [&] { return f->EnableSoftwareControl(true) && f->EnableSoftwareControl(false); },
         {{2, {0x01}}, {2, {0x00}}},
         true,
         -1,
         [&] { EXPECT_EQ(table->reg("software"), Bytes{0x00}); }},
    });

    Gkeys rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Payloads shorter than four bytes, and events on function 1, give no callback. Four- and
    // sixteen-byte payloads are delivered as they arrive.
    runEvents(rec, {
                       {0, {0x01, 0x02, 0x03}, {}},
                       {0, counting(4), {"onButtonReport([1,2,3,4])"}},
                       {0, counting(16), {"onButtonReport([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16])"}},
                       {1, counting(16), {}},
                   });
    expectThroughRunLoop<Gkeys>(f,
                                [&] {
                                    // The four-byte notification reaches the run-loop subscriber
                                    // as 16 bytes: the four sent, then zeros.
                                    table->notify(0, {0x80, 0x00, 0x00, 0x01});
                                },
                                {"onButtonReport([128,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0])"});
}

TEST_F(ConfigFeatureTest, Mkeys8020)
{
    auto f = open<IFeature8020Mkeys>();
    ASSERT_TRUE(f);
    // The count reply is 03. Function 1 stores the LED byte in "led".
    table->reply(0, {0x03}).write(1, "led");
    int count = 0;
    std::string trace;
    // Casts the int straight to Mkey so that out-of-range keys can be tried.
    const auto led = [&](int key) { return f->SetMkeyLED(static_cast<IFeature8020Mkeys::Mkey>(key)); };
    runTable({
        {"GetCount twice: asked once",
         [&] { return traceCall(trace, [&] { return f->GetCount(count) && f->GetCount(count); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(count, 3);
             EXPECT_EQ(occurrences(trace, "(count = 3"), 2u) << trace;
         }},
        {"SetMkeyLED 1, 2, 3: one bit each",
         [&] { return led(1) && led(2) && led(3); },
         {{1, {0x01}}, {1, {0x02}}, {1, {0x04}}},
         true,
         -1,
         [&] { EXPECT_EQ(table->reg("led"), Bytes{0x04}); }},
        {"SetMkeyLED(4): nothing sent",
         [&] {
             // M-key n lights bit n-1, so 1, 2 and 3 send 01, 02 and 04. Keys 4 and 0 are refused
             // with nothing sent, and ErrInvalidArgument replaces 99.
             devio::setError(99);
             return led(4);
         },
         {},
         false,
         devio::ErrInvalidArgument},
        {"SetMkeyLED(0): nothing sent", [&] { return led(0); }, {}, false, devio::ErrInvalidArgument},
    });

    Mkeys rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Only the first payload byte is reported. An event on function 1 or an empty payload gives
    // nothing.
    runEvents(rec, {
                       {0, {0x05}, {"onButtonReport(5)"}},
                       {0, {0x02, 0xFF}, {"onButtonReport(2)"}},
                       {1, {0x05}, {}},
                       {0, {}, {}},
                   });
    expectThroughRunLoop<Mkeys>(f, [&] { table->notify(0, {0x04}); }, {"onButtonReport(4)"});
}

TEST_F(ConfigFeatureTest, MR8030)
{
    auto f = open<IFeature8030MR>();
    ASSERT_TRUE(f);
    // Function 0 stores the LED byte: 01 for true, 00 for false.
    table->write(0, "led");
    runTable({
        {"SetLED", [&] { return f->SetLED(true) && f->SetLED(false); }, {{0, {0x01}}, {0, {0x00}}}},
        {"a refused SetLED",
         [&] {
             // The refusal is reported as ErrHpp20Base plus the device's code.
             table->queueError(sim::Hpp20Error::HardwareError);
             return f->SetLED(true);
         },
         {{0, {0x01}}},
         false,
         devio::ErrHpp20Base + sim::Hpp20Error::HardwareError},
    });

    MRKey rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // The pressed flag is bit 0 of the first byte: 03 gives true and 02 false.
    runEvents(rec, {
                       {0, {0x03}, {"onButtonReport(true)"}},
                       {0, {0x02}, {"onButtonReport(false)"}},
                       {1, {0x03}, {}},
                       {0, {}, {}},
                   });
    expectThroughRunLoop<MRKey>(f, [&] { table->notify(0, {0x01}); }, {"onButtonReport(true)"});
}

TEST_F(ConfigFeatureTest, MouseButtonSpy8110)
{
    auto f = open<IFeature8110MouseButtonSpy>();
    ASSERT_TRUE(f);
    // The count reply is 05. Function 4 stores the map in "map", which function 3 reads back.
    table->reply(0, {0x05}).reply(1, {}).reply(2, {}).write(4, "map").read(3, "map");
    int count = 0;
    // 40 entries of 0xEE show that GetButtonMap replaces the whole vector with the device's 16.
    std::vector<Byte> map(40, 0xEE);
    // identity holds 0 to 15; fiveSix changes only its first two entries.
    Bytes identity = counting(16, 0);
    Bytes fiveSix = identity;
    fiveSix[0] = 5;
    fiveSix[1] = 6;
    runTable({
        {"GetButtonCount(nullptr): nothing sent",
         [&] {
             // A null count pointer is refused before any request, and ErrInvalidArgument replaces
             // 99.
             devio::setError(99);
             return f->GetButtonCount(nullptr);
         },
         {},
         false,
         devio::ErrInvalidArgument},
        {"GetButtonCount twice: asked twice",
         [&] { return f->GetButtonCount(&count) && f->GetButtonCount(&count); },
         {{0, {}}, {0, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(count, 5); }},
        {"StartSpy, StopSpy", [&] { return f->StartSpy() && f->StopSpy(); }, {{1, {}}, {2, {}}}},
        {"SetButtonMap({5, 6}): the rest is the identity",
         [&] {
             // Unlike 0x8010, the count is asked on every call. A map shorter than 16 is filled
             // from the identity, so {5, 6} keeps entries 2 to 15 as 2 to 15; a longer one is cut
             // to 16, and an empty one sends the identity.
             return f->SetButtonMap({5, 6});
         },
         {{4, fiveSix}}},
        {"GetButtonMap into 40 entries leaves 16",
         [&] { return f->GetButtonMap(map); },
         {{3, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(map, fiveSix); }},
        {"SetButtonMap of 20 entries: the first 16",
         [&] { return f->SetButtonMap(counting(20, 0x20)); },
         {{4, counting(16, 0x20)}}},
        {"SetButtonMap({}): the identity", [&] { return f->SetButtonMap({}); }, {{4, identity}}},
        {"SetButtonMap answered by a short report",
         [&] {
             // The request goes out, but the short report fails the setter.
             model->addFault(sim::Fault::truncate(7).on(0x8110, 4));
             return f->SetButtonMap({});
         },
         {{4, identity}},
         false,
         devio::CommandResponseTooShort},
        {"GetButtonMap answered by a short report: the map stays",
         [&] {
             // A short reply fails the getter and leaves map as the previous read filled it.
             model->addFault(sim::Fault::truncate(7).on(0x8110, 3));
             return f->GetButtonMap(map);
         },
         {{3, {}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(map, fiveSix); }},
    });

    Spy rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // The first two bytes form the button mask, high byte first: 01 02 gives 258 and, through the
    // run loop, 80 01 gives 32769. A seven-byte payload or an event on function 1 gives nothing.
    runEvents(rec, {
                       {0, {0x01, 0x02, 0, 0, 0, 0, 0, 0}, {"onButtonReport(258)"}},
                       {0, {0x01, 0x02, 0, 0, 0, 0, 0}, {}},
                       {1, {0x01, 0x02, 0, 0, 0, 0, 0, 0}, {}},
                   });
    expectThroughRunLoop<Spy>(f, [&] { table->notify(0, {0x80, 0x01}); }, {"onButtonReport(32769)"});
}

}  // namespace
}  // namespace config_test
