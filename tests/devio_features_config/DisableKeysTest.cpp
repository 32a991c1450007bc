// Disable keys (0x4521, by bit) and disable keys by usage (0x4522).
#include "ConfigFixture.h"
#include "Feature4521DisableKeys.h"
#include "Feature4522DisableKeysByUsage.h"

namespace config_test {
namespace {

using devio::IFeature4521DisableKeys;
using devio::IFeature4522DKU;
using sim::Fault;

// Records each callback with its arguments in parameter order, key 4 first, so the expected
// strings below read from key 4 down to key 0.
struct KeySettings : Recording<IFeature4521DisableKeys::SettingChange> {
    void onSettingChange(unsigned swid, bool k4, bool k3, bool k2, bool k1, bool k0) override
    {
        add("onSettingChange", swid, k4, k3, k2, k1, k0);
    }
};

TEST_F(ConfigFeatureTest, DisableKeys4521)
{
    auto f = open<IFeature4521DisableKeys>();
    ASSERT_TRUE(f);
    // Capability mask 0x15 is binary 10101, so keys 0, 2 and 4 are present, as the check in this
    // row expects in k[0] to k[4].
    table->reply(0, {0x15, 0x00});
    // 0xEA is 11101010; its low five bits 01010 mark keys 1 and 3, and bits 5 to 7 are dropped.
    table->reply(1, {0xEA, 0x00});  // bits above 4 are not keys
    // Function 2 stores its payload in the register "keys", which is read back after the table.
    table->write(2, "keys");
    bool k[5] = {};
    auto keys = [&] { return std::vector<bool>(k, k + 5); };
    bool on = true, off = false;
    // Each row runs one call and lists the requests it must send as function and payload. An empty
    // list means the call was answered without the device, as the second GetCapabilities is, while
    // GetDisabledKeys asks every time.
    runTable({
        {"GetCapabilities",
         [&] { return f->GetCapabilities(k[0], k[1], k[2], k[3], k[4]); },
         {{0, {0x00}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(keys(), (std::vector<bool>{true, false, true, false, true}));
         }},
        {"GetCapabilities again: from the cache", [&] { return f->GetCapabilities(k[0], k[1], k[2], k[3], k[4]); }, {}},
        {"GetDisabledKeys",
         [&] { return f->GetDisabledKeys(k[0], k[1], k[2], k[3], k[4]); },
         {{1, {0x00}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(keys(), (std::vector<bool>{false, true, false, true, false}));
         }},
        {"GetDisabledKeys again: asks the device",
         [&] { return f->GetDisabledKeys(k[0], k[1], k[2], k[3], k[4]); },
         {{1, {0x00}}}},
        {"SetDisabledKeys(true, false, false, false, true)",
         [&] { return f->SetDisabledKeys(on, off, off, off, on); },
         {{2, {0x11}}},
         true,
         0},
        {"SetDisabledKeys(none)", [&] { return f->SetDisabledKeys(off, off, off, off, off); }, {{2, {0x00}}}, true, 0},
        {"SetDisabledKeys(all)", [&] { return f->SetDisabledKeys(on, on, on, on, on); }, {{2, {0x1F}}}, true, 0},
    });
    // Each setter packs key 0 into bit 0 up to key 4 into bit 4, so (on, off, off, off, on) sends
    // 0x11, and the last row, all keys, leaves 0x1F.
    EXPECT_EQ(table->reg("keys"), (Bytes{0x1F}));

    KeySettings rec;
    // Immediate delivery runs callbacks inside runForeign, so each row's expected calls can be
    // checked right after it.
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Rows give function, software id, payload and expected calls. 0x05 sets keys 0 and 2, shown
    // key 4 first as false,false,true,false,true; 0xF0 keeps only bit 4 after the five-bit mask.
    // An empty payload, or a reply to function 1 or 0, gives no callback.
    runForeign(rec, {
                        {2, 5, {0x05}, {"onSettingChange(5,false,false,true,false,true)"}},
                        {2, 3, {0xF0}, {"onSettingChange(3,true,false,false,false,false)"}},
                        {2, 5, {}, {}},
                        {1, 5, {0x05}, {}},
                        {0, 5, {0x05}, {}},
                    });
    // A plain event on function 0 with the same payload gives this listener no callback.
    runEvents(rec, {{0, {0x05}, {}}});

    // Another program's change as the device sees it, to a run-loop subscriber.
    expectThroughRunLoop<KeySettings>(f, [&] { sendForeignReply(2, {0x05}); },
                                      {call("onSettingChange", otherSwid(), false, false, true, false, true)});
}

TEST_F(ConfigFeatureTest, DisableKeysByUsage4522)
{
    auto f = open<IFeature4522DKU>();
    ASSERT_TRUE(f);
    // Capability reply 0x06 becomes maxCount 6, the limit that EnableKeys applies below.
    table->reply(0, {0x06});
    table->reply(1, {});
    table->reply(2, {});
    table->reply(3, {});
    // Builds 40 usages, 0x04 to 0x2B, and splits them into the 15, 15 and 10 expected per
    // DisableKeys request, each closed by the 0 end mark added below.
    std::vector<int> forty, twenty;
    Bytes first15, second15, last10;
    for (int i = 0; i < 40; ++i) {
        forty.push_back(0x04 + i);
        (i < 15 ? first15 : i < 30 ? second15 : last10).push_back(Byte(0x04 + i));
    }
    for (int i = 0; i < 20; ++i)
        twenty.push_back(0x10 + i);
    first15.push_back(0);
    second15.push_back(0);
    last10.push_back(0);
    int maxCount = 0;
    // Unlike 0x4521, a second GetCapabilities sends function 0 again, so the count is not cached.
    // DisableKeys sends at most 15 usages per request plus the 0 mark; exactly 15 fits one
    // request, and an empty list still sends the mark alone.
    runTable({
        {"GetCapabilities",
         [&] { return f->GetCapabilities(maxCount); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(maxCount, 6); }},
        {"GetCapabilities again: asks the device", [&] { return f->GetCapabilities(maxCount); }, {{0, {}}}},
        {"DisableKeys(40 usages): 15, 15 and 10",
         [&] { return f->DisableKeys(forty); },
         {{1, first15}, {1, second15}, {1, last10}}},
        {"DisableKeys(none): the end mark alone", [&] { return f->DisableKeys({}); }, {{1, {0x00}}}},
        {"DisableKeys sends low bytes",
         [&] {
             // Only each usage's low byte goes on the wire: 0x1E1 is sent as 0xE1.
             return f->DisableKeys({0x1E1, 0x04});
         },
         {{1, {0xE1, 0x04, 0x00}}}},
        {"DisableKeys(15 usages): one long request",
         [&] { return f->DisableKeys(std::vector<int>(forty.begin(), forty.begin() + 15)); },
         {{1, first15}}},
        {"EnableKeys(3 usages)",
         [&] {
             // EnableKeys first asks function 0 for the limit, then sends 0x04, 0x05 and 0x106 cut
             // to 0x06, followed by the 0 mark.
             return f->EnableKeys({0x04, 0x05, 0x106});
         },
         {{0, {}}, {2, {0x04, 0x05, 0x06, 0x00}}}},
        {"EnableKeys(20 usages): the first 6, then false",
         [&] { return f->EnableKeys(twenty); },
         {{0, {}}, {2, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x00}}},
         false,
         devio::ErrInvalidArgument},
        {"EnableKeys fails with the capability request",
         [&] {
             // The queued error refuses the capability request, so function 2 is never sent and
             // the device's code comes back added to ErrHpp20Base.
             table->queueError(sim::Hpp20Error::HardwareError);
             return f->EnableKeys({0x04, 0x05});
         },
         {{0, {}}},
         false,
         devio::ErrHpp20Base + sim::Hpp20Error::HardwareError},
        {"EnableAllKeys", [&] { return f->EnableAllKeys(); }, {{3, {}}}},
        {"DisableKeys stops at the first refused request",
         [&] {
             // The fault lets one function 1 request pass and refuses the next, so the first chunk
             // goes through, the second fails and the third is never sent.
             model->addFault(Fault::hpp20Error(sim::Hpp20Error::InvalidArgument).on(0x4522, 1).skipping(1));
             return f->DisableKeys(forty);
         },
         {{1, first15}, {1, second15}},
         false,
         devio::ErrHpp20Base + sim::Hpp20Error::InvalidArgument},
    });
}

}  // namespace
}  // namespace config_test
