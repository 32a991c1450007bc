// Touch pad features: raw XY data (0x6100) and the firmware gesture items
// (0x6010, 0x6012).
#include "ConfigFixture.h"
#include "Feature6010Gestures.h"
#include "Feature6012Gestures.h"
#include "Feature6100TouchPadRawXY.h"

namespace config_test {
namespace {

using devio::IFeature6010Gestures;
using devio::IFeature6012Gestures;
using devio::IFeature6100TouchPadRawXY;
using sim::Fault;

struct RawXY : Recording<IFeature6100TouchPadRawXY::Report> {
    // Flattens a point to one vector so a whole event prints as a single line.
    static std::vector<long long> point(const IFeature6100TouchPadRawXY::Point& p)
    {
        return {p.zeroA, p.zeroB, p.x, p.y, p.level1, p.level2, p.tag};
    }
    void onDualXYData(IFeature6100TouchPadRawXY::DualXYData d) override
    {
        // The four bits are kept as a bool vector so they print in order.
        add("onDualXYData", d.header, point(d.point1), point(d.point2),
            std::vector<bool>{d.bit0, d.bit1, d.bit2, d.bit3}, d.count);
    }
    // Only the software id is reported; no mode value comes with it.
    void onModeChanged(unsigned swid) override { add("onModeChanged", swid); }
};

TEST_F(ConfigFeatureTest, TouchPadRawXYRequests)
{
    auto f = open<IFeature6100TouchPadRawXY>();
    ASSERT_TRUE(f);
    // From this reply: 0x1234 and 0x5678 are big-endian words, 1 to 5 are bytes 4 to 8, and 0x03
    // sets flag9. 0xAA and 0xBB are not checked. 0x0C, then 0x0D0E, then 0x0F follow.
    table->reply(0, {0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 0x03, 0xAA, 0xBB, 0x0C, 0x0D, 0x0E, 0x0F});
    table->reply(1, {0x01});
    table->write(2, "state");
    IFeature6100TouchPadRawXY::touchPadInfo_s info;
    // Nine is not a register value, so the read must overwrite it.
    Byte state = 9;
    // The null-output row still sends function 0 each time, since this info is not cached. A reply
    // cut to seven bytes fails with CommandResponseTooShort.
    runTable({
        {"GetTouchPadInfo",
         [&] { return f->GetTouchPadInfo(&info); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(info.word0, 0x1234);
             EXPECT_EQ(info.word2, 0x5678);
             EXPECT_EQ((Bytes{info.byte4, info.byte5, info.byte6, info.byte7, info.byte8}), (Bytes{1, 2, 3, 4, 5}));
             EXPECT_TRUE(info.flag9);
             EXPECT_EQ(info.byte12, 0x0C);
             EXPECT_EQ(info.word13, 0x0D0E);
             EXPECT_EQ(info.byte15, 0x0F);
         }},
        {"GetTouchPadInfo again: not cached, output may be null",
         [&] { return f->GetTouchPadInfo(nullptr); },
         {{0, {}}}},
        {"GetTouchPadInfo on a short report",
         [&] {
             model->addFault(Fault::truncate(7).on(0x6100, 0));
             return f->GetTouchPadInfo(&info);
         },
         {{0, {}}},
         false,
         devio::CommandResponseTooShort},
        {"GetRawReportState",
         [&] { return f->GetRawReportState(&state); },
         {{1, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(state, 1); }},
        {"SetRawReportState",
         [&] { return f->SetRawReportState(0x02); },
         {{2, {0x02}}},
         true,
         -1,
         [&] { EXPECT_EQ(table->reg("state"), Bytes{0x02}); }},
    });
}

TEST_F(ConfigFeatureTest, TouchPadRawXYEvents)
{
    auto f = open<IFeature6100TouchPadRawXY>();
    ASSERT_TRUE(f);
    RawXY rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Header 0x0102 gives 258. Each point's x and y are 14-bit signed: 0x3FFF gives -1 and 0x2000
    // gives -8192, while 0xC005 loses its top bits and gives 5. The high nibble of 0x95 gives tag
    // 9, and its low nibble 0x5 gives the bits true,false,true,false. 0xA3 gives tag 10 and count
    // 3.
    const Bytes report{0x01, 0x02, 0x3F, 0xFF, 0x20, 0x00, 0x11, 0x22, 0x95, 0xC0, 0x05, 0x1F, 0xFF, 0x33, 0x44, 0xA3};
    // Function 5 decodes the same as function 0. One byte short, or empty, raises nothing.
    runEvents(
        rec,
        {
            {0, report, {"onDualXYData(258,[0,0,-1,-8192,17,34,9],[0,0,5,8191,51,68,10],[true,false,true,false],3)"}},
            {5, report, {"onDualXYData(258,[0,0,-1,-8192,17,34,9],[0,0,5,8191,51,68,10],[true,false,true,false],3)"}},
            {0, Bytes(report.begin(), report.end() - 1), {}},
            {0, {}, {}},
        });
    // A function 2 reply raises onModeChanged even with an empty payload; functions 0 and 1 raise
    // nothing.
    runForeign(rec, {
                        {2, 3, {0x01}, {"onModeChanged(3)"}},
                        {2, 5, {}, {"onModeChanged(5)"}},
                        {1, 3, {0x01}, {}},
                        {0, 3, {0x01}, {}},
                    });
    expectThroughRunLoop<RawXY>(f, [&] { sendForeignReply(2, {0x01}); }, {call("onModeChanged", otherSwid())});
}

// Nothing is kept for a disconnected device.
TEST_F(ConfigFeatureTest, TouchPadRawXYSetWhileAway)
{
    auto f = open<IFeature6100TouchPadRawXY>();
    ASSERT_TRUE(f);
    table->write(2, "state");
    reconnect([&] {
        // Unlike the 0x2005 swap setting, this set fails at once while the device is away, sets an
        // error and keeps nothing for the next connect.
        EXPECT_FALSE(f->SetRawReportState(0x01));
        EXPECT_NE(devio::errcode, 0u);
        EXPECT_FALSE(device->pending());
    });
    // After the connect, nothing was replayed to function 2.
    EXPECT_TRUE(table->received(2).empty());
    EXPECT_FALSE(base()->pending());
}

template <class Record>
std::string items(const Record& r)
{
    std::string out;
    // Records of eight bytes print eight items and any other size prints four, in item order as
    // '1' or '0'.
    if constexpr (sizeof(Record) == 8)
        for (bool b : {r.item0, r.item1, r.item2, r.item3, r.item4, r.item5, r.item6, r.item7})
            out += b ? '1' : '0';
    else
        for (bool b : {r.item0, r.item1, r.item2, r.item3})
            out += b ? '1' : '0';
    return out;
}

TEST_F(ConfigFeatureTest, TouchpadFWItems6010)
{
    auto f = open<IFeature6010Gestures>();
    ASSERT_TRUE(f);
    // Each reply byte holds one record, with item0 as bit 7: 0x81 gives "10000001" and 0x40 gives
    // "01000000".
    table->reply(0, {0x81, 0x00, 0xFF, 0x40});
    table->write(1, "items");
    IFeature6010Gestures::Gestures6010 a, b, c, d, one;
    one.item0 = true;
    IFeature6010Gestures::Gestures6010 last;
    last.item7 = true;
    last.item5 = true;
    // The get sends a single zero parameter. Setting item0 sends 0x80, and setting items 5 and 7
    // sends 0x04 | 0x01 = 0x05.
    runTable({
        {"get",
         [&] { return f->GetTouchpadFWItems(a, b, c, d); },
         {{0, {0x00}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(items(a), "10000001");
             EXPECT_EQ(items(b), "00000000");
             EXPECT_EQ(items(c), "11111111");
             EXPECT_EQ(items(d), "01000000");
         }},
        {"set item0", [&] { return f->SetTouchpadFWItems(one); }, {{1, {0x80}}}},
        {"set item5 and item7", [&] { return f->SetTouchpadFWItems(last); }, {{1, {0x05}}}},
        {"set on a short report",
         [&] {
             model->addFault(Fault::truncate(7).on(0x6010, 1));
             return f->SetTouchpadFWItems(one);
         },
         {{1, {0x80}}},
         false,
         devio::CommandResponseTooShort},
        {"get on a short report",
         [&] {
             // The refused get leaves a as the first get filled it.
             model->addFault(Fault::truncate(7).on(0x6010, 0));
             return f->GetTouchpadFWItems(a, b, c, d);
         },
         {{0, {0x00}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(items(a), "10000001"); }},
    });
}

TEST_F(ConfigFeatureTest, TouchpadFWItems6012)
{
    auto f = open<IFeature6012Gestures>();
    ASSERT_TRUE(f);
    // Only the low nibble counts, with item0 as bit 3: 0xF5 gives "0101" and 0x80 gives "0000".
    table->reply(0, {0xF5, 0x0F, 0x80, 0x01});
    table->write(1, "items");
    IFeature6012Gestures::Gestures6012 a, b, c, d, one, all;
    one.item0 = true;
    all = {true, true, true, true};
    // Setting item0 sends 0x08 and setting all four sends 0x0F, each in the low nibble.
    runTable({
        {"get: the high nibble is ignored",
         [&] { return f->GetTouchpadWin8FWItems(a, b, c, d); },
         {{0, {0x00}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(items(a), "0101");
             EXPECT_EQ(items(b), "1111");
             EXPECT_EQ(items(c), "0000");
             EXPECT_EQ(items(d), "0001");
         }},
        {"set item0", [&] { return f->SetTouchpadWin8FWItems(one); }, {{1, {0x08}}}},
        {"set every item", [&] { return f->SetTouchpadWin8FWItems(all); }, {{1, {0x0F}}}},
        {"set on a short report",
         [&] {
             model->addFault(Fault::truncate(7).on(0x6012, 1));
             return f->SetTouchpadWin8FWItems(one);
         },
         {{1, {0x08}}},
         false,
         devio::CommandResponseTooShort},
    });
}

}  // namespace
}  // namespace config_test
