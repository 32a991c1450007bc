// Colour LED effects (0x8070): requests, the zone table read when the object
// is made, version gating, short replies and the synchronisation event.
#include <atomic>
#include <mutex>

#include "Feature8070ColorLEDEffects.h"
#include "ScriptedFixture.h"
#include "sim/features/ColorLedEffectsFeature.h"

namespace devio_test {
namespace {

using Effects = devio::IFeature8070ColorLEDEffects;
using Zone = sim::ColorLedEffectsFeature::Zone;

// Tests the colour LED effects feature 0x8070 against either the full simulated feature, built by
// real() from a zone list and a version, or a scripted handle whose replies each test sets. Making
// the object enumerates the zones: function 0, then function 1 per zone and function 2 per effect.
// Later calls use that table for range checks and location lookups. functions() takes the high
// nibble of byte 3 of each sent request so tests can compare request sequences, and rootRequests()
// counts requests whose byte 2 is 0, the root's index. Listeners collect events under a mutex.
class FwColorLedTest : public FwFeatureTest {
protected:
    std::shared_ptr<sim::ColorLedEffectsFeature> real(std::vector<Zone> zones, Byte version = 2)
    {
        auto h = std::make_shared<sim::ColorLedEffectsFeature>(version);
        h->setZones(std::move(zones));
        return with(h);
    }

    std::shared_ptr<Effects> feature()
    {
        auto f = device->feature<Effects>();
        EXPECT_TRUE(f) << devio::errcode;
        return f;
    }

    // The functions of the requests sent to the feature, in order.
    std::vector<unsigned> functions()
    {
        std::vector<unsigned> out;
        for (auto& r : sent())
            out.push_back(r[3] >> 4);
        return out;
    }

    std::size_t rootRequests()
    {
        std::size_t n = 0;
        for (auto& r : model->requests())
            n += r.size() > 3 && r[2] == 0;
        return n;
    }
};

// Each Zone is a location, effects as {ID, word1, word2}, an extra byte, the active effect index
// and ten active parameter bytes. Zone 0, at location 2, has three effects; zone 1, at location 1,
// has only 0x000B.
const std::vector<Zone> twoZones = {
    Zone{2, {{0x0000, 0, 0}, {0x0001, 0x10, 0}, {0x000A, 0x20, 0x0100}}, 0, 0, Bytes(10, 0)},
    Zone{1, {{0x000B, 0, 0}}, 0, 0, Bytes(10, 0)},
};

TEST_F(FwColorLedTest, MakingTheObjectReadsTheZoneTableOnce)
{
    real(twoZones);
    auto f = feature();
    ASSERT_TRUE(f);
    // Enumerating twoZones sends 0 for the count, then 1 and three 2s for zone 0, then 1 and one 2
    // for zone 1.
    EXPECT_EQ(functions(), (std::vector<unsigned>{0, 1, 2, 2, 2, 1, 2}));
    auto* impl = dynamic_cast<devio::Feature8070ColorLEDEffects*>(f.get());
    ASSERT_TRUE(impl);
    ASSERT_EQ(impl->zones().size(), 2u);
    EXPECT_EQ(impl->zones()[0].location, 2);
    ASSERT_EQ(impl->zones()[0].effects.size(), 3u);
    EXPECT_EQ(impl->zones()[0].effects[2].effectId, 0x000A);
    EXPECT_EQ(impl->zones()[0].effects[2].word2, 0x0100);
    EXPECT_EQ(impl->version(), 2u);

    model->clearRequests();
    int c1 = 0, c2 = 0, c3 = 0;
    EXPECT_TRUE(f->GetCurrentColor(1, c1, c2, c3));
    // Only function 12 is sent: the table from construction is reused.
    EXPECT_EQ(functions(), (std::vector<unsigned>{12}));  // no second enumeration
}

TEST_F(FwColorLedTest, Requests)
{
    real(twoZones);
    auto f = feature();
    ASSERT_TRUE(f);
    int zones = 0, first = 0, c1 = 0, c2 = 0, c3 = 0, effectIndex = 0;
    Effects::NvCapability nv{};
    Effects::ExtCapability ext{};
    Effects::ZoneInfo zone;
    Effects::EffectInfo effect;
    Effects::LedBinInfo bin;
    bool a = false, b = false;
    unsigned char x = 0, y = 0, z = 0;
    Bytes settings, params;
    const auto loc1 = Effects::ZoneLocation(1);
    const auto id11 = Effects::EffectId(0x000B);
    const auto boot = Effects::NvCapability(1);

    // GetZoneInfo(2) must fail without a request, because only zones 0 and 1 exist. SetZoneEffect
    // maps location 1 and ID 0x000B to zone 1, effect 0; ID 0x0001 is not in that zone, so that
    // call fails unsent. NV capability 1 goes as 0x00 0x01 and the sync value 0x1234 as 0x12 0x34.
    // LedBinIndex 0x103 sends only 0x03, and SetCyclingSense(0x105) sends 0x05 then 0x00.
    // GetZoneEffect sends its flag as byte 1 and refuses index -1.
    runTable({
        {"GetInfo", [&] { return f->GetInfo(zones, nv, ext); }, 0, {}},
        {"GetZoneInfo(1)", [&] { return f->GetZoneInfo(1, zone); }, 1, {0x01, 0x00}},
        {"GetZoneInfo(2) is out of range", [&] { return f->GetZoneInfo(2, zone); }, -1, {}, false, 0},
        {"GetZoneEffectInfo(1, 0)", [&] { return f->GetZoneEffectInfo(1, 0, effect); }, 2, {0x01, 0x00, 0x00, 0x00}},
        {"SetZoneEffectByIndex",
         [&] {
             return f->SetZoneEffectByIndex(0, 2, {0xAA, 0xBB, 0xCC});
         },
         3,
         {0x00, 0x02, 0xAA, 0xBB, 0xCC}},
        {"SetZoneEffect by location and ID",
         [&] { return f->SetZoneEffect(loc1, id11, {0x07}); },
         3,
         {0x01, 0x00, 0x07}},
        {"SetZoneEffect without a match",
         [&] { return f->SetZoneEffect(loc1, Effects::EffectId(0x0001), {}); },
         -1,
         {},
         false,
         0},
        {"GetNvConfig(1)", [&] { return f->GetNvConfig(boot, &x, &y, &z); }, 4, {0x00, 0x01}},
        {"SetNvConfig(1, 2, 0, 0)", [&] { return f->SetNvConfig(boot, 2, 0, 0); }, 5, {0x00, 0x01, 0x02, 0x00, 0x00}},
        {"GetLEDBinInfo", [&] { return f->GetLEDBinInfo(1, Effects::LedBinIndex(0x103), bin); }, 6, {0x01, 0x03}},
        {"GetSWControl", [&] { return f->GetSWControl(a, b); }, 7, {}},
        {"SetSWControl(true, false)", [&] { return f->SetSWControl(true, false); }, 8, {0x01, 0x00}},
        {"GetEffectSettings(0)", [&] { return f->GetEffectSettings(0, first, settings); }, 9, {0x00, 0x00}},
        {"ClearEffectSettings(1)", [&] { return f->ClearEffectSettings(1); }, 10, {0x01, 0x00}},
        {"SetCyclingSense(0x105)", [&] { return f->SetCyclingSense(0x105); }, 11, {0x05, 0x00}},
        {"GetCurrentColor(0)", [&] { return f->GetCurrentColor(0, c1, c2, c3); }, 12, {0x00, 0x00}},
        {"SynchronizeEffect(1, 0x1234)", [&] { return f->SynchronizeEffect(1, 0x1234); }, 13, {0x01, 0x12, 0x34}},
        {"GetZoneEffect(0, true)", [&] { return f->GetZoneEffect(0, effectIndex, params, true); }, 14, {0x00, 0x01}},
        {"GetZoneEffect(-1)", [&] { return f->GetZoneEffect(-1, effectIndex, params, false); }, -1, {}, false, 0},
    });
}

TEST_F(FwColorLedTest, SharedLocationPicksTheZoneThatHasTheEffect)
{
    // Both zones share location 5, and only the second has effect 3.
    real(
        {Zone{5, {{0x0001, 0, 0}, {0x0002, 0, 0}}, 0, 0, Bytes(10, 0)}, Zone{5, {{0x0003, 0, 0}}, 0, 0, Bytes(10, 0)}});
    auto f = feature();
    ASSERT_TRUE(f);
    model->clearRequests();
    ASSERT_TRUE(f->SetZoneEffect(Effects::ZoneLocation(5), Effects::EffectId(3), {}));
    ASSERT_EQ(sent().size(), 1u);
    // The request names zone 1 and effect index 0.
    EXPECT_EQ(sent()[0], request(model->indexOf(0x8070), 3, {0x01, 0x00}));
}

TEST_F(FwColorLedTest, NoZonesMeansEveryZoneCheckAsksAgain)
{
    real({});
    auto f = feature();
    ASSERT_TRUE(f);
    // With an empty table, enumeration stops after function 0.
    EXPECT_EQ(functions(), (std::vector<unsigned>{0}));
    model->clearRequests();
    int first = 0;
    Bytes settings;
    EXPECT_FALSE(f->GetEffectSettings(0, first, settings));
    // With no zones, the zone check in GetEffectSettings asks function 0 again before failing.
    EXPECT_EQ(functions(), (std::vector<unsigned>{0}));
}

TEST_F(FwColorLedTest, FailedEnumerationLeavesNoTableAndStartsOver)
{
    auto h = std::make_shared<sim::ColorLedEffectsFeature>();
    h->setZones(twoZones);
    build();
    model->addFeature(h);
    featureId = 0x8070;
    // The first two function-2 requests pass and the third, zone 0's last effect, fails.
    model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x8070, 2).skipping(2));
    auto f = feature();
    ASSERT_TRUE(f);
    EXPECT_EQ(functions(), (std::vector<unsigned>{0, 1, 2, 2, 2}));
    auto* impl = dynamic_cast<devio::Feature8070ColorLEDEffects*>(f.get());
    // The failed pass keeps no partial table.
    EXPECT_TRUE(impl->zones().empty());

    model->clearRequests();
    int c1 = 0, c2 = 0, c3 = 0;
    EXPECT_TRUE(f->GetCurrentColor(1, c1, c2, c3));
    // The next call runs the whole enumeration again before function 12; this time it completes,
    // since the fault fires only once.
    EXPECT_EQ(functions(), (std::vector<unsigned>{0, 1, 2, 2, 2, 1, 2, 12}));
}

TEST_F(FwColorLedTest, ZoneInfoMustEchoTheZone)
{
    auto h = scripted(0x8070, 1);
    // Enumeration replies: one zone, and zone 0 echoed in byte 0.
    h->reply(0, {0x01, 0x00, 0x00, 0x00, 0x00});
    h->reply(1, {0x00, 0x00, 0x07, 0x00, 0x00});
    auto f = feature();
    ASSERT_TRUE(f);
    // This reply's byte 0 names zone 1 while zone 0 is asked for.
    h->reply(1, {0x01, 0x00, 0x07, 0x00, 0x00});
    Effects::ZoneInfo info;
    info.extra = 42;
    EXPECT_FALSE(f->GetZoneInfo(0, info));
    EXPECT_EQ(devio::errcode, devio::ErrEchoMismatch);
    // On a mismatch, index and location are reset to 0 while extra keeps 42.
    EXPECT_EQ(info.index, 0);
    EXPECT_EQ(info.location, 0);
    EXPECT_EQ(info.extra, 42);
}

TEST_F(FwColorLedTest, VersionZeroRefusesTheNewerFunctions)
{
    auto h = scripted(0x8070, 0);
    h->reply(0, {0x01, 0x00, 0x00, 0x00, 0x00});
    h->reply(1, {0x00, 0x00, 0x07, 0x00, 0x00});
    auto f = feature();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->isVersion1OrLater());
    model->clearRequests();
    unsigned char a = 9;
    // At version 0 the NV config calls fail locally, nothing is sent and a stays 9; GetZoneEffect
    // (function 14) still goes out.
    EXPECT_FALSE(f->GetNvConfig(Effects::NvCapability(1), &a, nullptr, nullptr));
    EXPECT_FALSE(f->SetNvConfig(Effects::NvCapability(1), 1, 0, 0));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(a, 9);
    int index = 0;
    Bytes params;
    EXPECT_TRUE(f->GetZoneEffect(0, index, params, false));
    EXPECT_EQ(functions(), (std::vector<unsigned>{14}));
}

TEST_F(FwColorLedTest, RepliesAreReadOnlyAsFarAsTheyGo)
{
    auto h = real(twoZones);
    auto f = feature();
    ASSERT_TRUE(f);

    // Capability 1 holds 1, 0, 2. Each non-null pointer gets one byte and null ones are skipped.
    h->setNvConfig(1, {0x01, 0x00, 0x02});
    unsigned char a = 0, b = 0, c = 0;
    ASSERT_TRUE(f->GetNvConfig(Effects::NvCapability(1), &a, &b, &c));
    EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{1, 0, 2}));
    ASSERT_TRUE(f->GetNvConfig(Effects::NvCapability(1), nullptr, nullptr, &c));

    // GetEffectSettings appends the reply from byte 1 to what the vector holds.
    Bytes settings = {0xEE, 0xEE};
    int first = -1;
    ASSERT_TRUE(f->GetEffectSettings(0, first, settings));
    // Two old bytes plus fifteen reply bytes, taken from byte 1 of the sixteen.
    EXPECT_EQ(settings.size(), 17u);

    struct Short {
        const char* what;
        unsigned fn;
        std::size_t bytes;  // parameter bytes left in the reply
        std::function<bool()> call;
    };
    Effects::EffectInfo effect;
    int c1 = -1, c2 = -1, c3 = -1;
    bool s1 = false, s2 = false;
    Effects::LedBinInfo bin;
    int zoneCount = -1;
    Effects::NvCapability nv{};
    Effects::ExtCapability ext{};
    Effects::ZoneInfo zone;
    // Each case truncates the reply to 4 header bytes plus the given count, too few for that
    // decoder, so each call must fail with CommandResponseTooShort.
    const std::vector<Short> cases = {
        {"GetInfo", 0, 4, [&] { return f->GetInfo(zoneCount, nv, ext); }},
        {"GetZoneInfo", 1, 4, [&] { return f->GetZoneInfo(0, zone); }},
        {"GetZoneEffectInfo", 2, 5, [&] { return f->GetZoneEffectInfo(0, 0, effect); }},
        {"GetNvConfig", 4, 4, [&] { return f->GetNvConfig(Effects::NvCapability(1), &a, &b, &c); }},
        {"GetLEDBinInfo", 6, 9, [&] { return f->GetLEDBinInfo(0, Effects::LedBinIndex(0), bin); }},
        {"GetCurrentColor", 12, 3, [&] { return f->GetCurrentColor(0, c1, c2, c3); }},
    };
    for (const auto& s : cases) {
        SCOPED_TRACE(s.what);
        model->addFault(sim::Fault::truncate(4 + s.bytes).on(0x8070, int(s.fn)));
        // Clearing first makes errcode reflect only this call.
        devio::clearError();
        EXPECT_FALSE(s.call());
        EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    }
    // Some outputs are reset before the length check: zoneCount and zone.location read 0 and the
    // effect ID reads EffectNotRead, while GetCurrentColor leaves c1 at -1.
    EXPECT_EQ(zoneCount, 0);
    EXPECT_EQ(zone.location, 0);
    EXPECT_EQ(effect.effectId, Effects::EffectNotRead);
    EXPECT_EQ(c1, -1);
    (void)s1;
    (void)s2;
}

TEST_F(FwColorLedTest, RepliesDecodeIntoTheirFields)
{
    Bytes active(10);
    for (std::size_t i = 0; i < active.size(); ++i)
        active[i] = Byte(0xA1 + i);
    // Zone 0: location 0x0102, effect 0x000B with words 0x1234 and 0x5678, extra 0x5A, active
    // index 3 and bytes 0xA1 through 0xAA.
    real({Zone{0x0102, {{0x000B, 0x1234, 0x5678}}, 0x5A, 3, active}, Zone{0x0007, {}, 0x00, 0, Bytes(10, 0)}});
    auto f = feature();
    ASSERT_TRUE(f);

    int zoneCount = -1;
    Effects::NvCapability nv{};
    Effects::ExtCapability ext = Effects::ExtCapability(9);
    ASSERT_TRUE(f->GetInfo(zoneCount, nv, ext));
    EXPECT_EQ(zoneCount, 2);
    EXPECT_EQ(nv, 0x0003);
    // nv reads 0x0003, and ext is overwritten from 9 to 0.
    EXPECT_EQ(ext, 0);

    Effects::ZoneInfo zone;
    ASSERT_TRUE(f->GetZoneInfo(0, zone));
    EXPECT_EQ(zone.index, 0);
    EXPECT_EQ(zone.location, 0x0102);
    EXPECT_EQ(zone.effectCount, 1);
    EXPECT_EQ(zone.extra, 0x5A);

    Effects::EffectInfo effect;
    ASSERT_TRUE(f->GetZoneEffectInfo(0, 0, effect));
    EXPECT_EQ(effect.effectId, 0x000B);
    EXPECT_EQ(effect.word1, 0x1234);
    EXPECT_EQ(effect.word2, 0x5678);

    // The active effect: its index from byte 1 and at most ten parameter bytes
    // of the sixteen the long report carries; params is emptied first.
    int effectIndex = -1;
    Bytes params = {0xEE};
    ASSERT_TRUE(f->GetZoneEffect(0, effectIndex, params, false));
    EXPECT_EQ(effectIndex, 3);
    EXPECT_EQ(params, active);
    // A shorter reply gives only the parameter bytes it holds.
    model->addFault(sim::Fault::truncate(4 + 5).on(0x8070, 14));
    ASSERT_TRUE(f->GetZoneEffect(0, effectIndex, params, true));
    EXPECT_EQ(params, Bytes(active.begin(), active.begin() + 3));

    Effects::LedBinInfo bin;
    ASSERT_TRUE(f->GetLEDBinInfo(0, Effects::LedBinIndex(1), bin));
    EXPECT_EQ((std::vector<int>{bin.value0, bin.value1, bin.value2, bin.value3}),
              (std::vector<int>{0x0102, 0x0304, 0x0506, 0x0708}));

    ASSERT_TRUE(f->SetSWControl(false, true));
    bool first = true, second = false;
    ASSERT_TRUE(f->GetSWControl(first, second));
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);

    int settingsFirst = -1;
    Bytes settings;
    ASSERT_TRUE(f->GetEffectSettings(0, settingsFirst, settings));
    EXPECT_EQ(settingsFirst, 3);
    // first gets the active index 3, and the settings begin with the ten active bytes.
    EXPECT_EQ(Bytes(settings.begin(), settings.begin() + 10), active);

    int c1 = -1, c2 = -1, c3 = -1;
    ASSERT_TRUE(f->GetCurrentColor(0, c1, c2, c3));
    // The three colour values are the first three active bytes.
    EXPECT_EQ((std::vector<int>{c1, c2, c3}), (std::vector<int>{0xA1, 0xA2, 0xA3}));
}

struct SyncListener : devio::Subscriber<Effects::Report> {
    // Stores a copy of each sync report under the lock.
    void onSyncReport(const std::vector<Byte>& data) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        reports.push_back(data);
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return reports.size();
    }
    std::mutex mutex;
    std::vector<Bytes> reports;
};

TEST_F(FwColorLedTest, SyncEvent)
{
    real(twoZones);
    auto f = feature();
    ASSERT_TRUE(f);
    SyncListener listener;
    ASSERT_TRUE(listener.subscribe(f, devio::DeliveryImmediate));
    inject(0, 0, {0x01, 0x02, 0x03, 0x04});
    inject(0, 0, {0x01, 0x02, 0x03}, 0x10);  // 3 bytes
    inject(1, 0, {0x01, 0x02, 0x03, 0x04});  // another event
    // Only the function-0 event with at least four bytes is delivered; the three-byte report and
    // the function-1 event are dropped.
    EXPECT_EQ(listener.count(), 1u);
}

TEST_F(FwColorLedTest, EventWhileTheVersionIsUnknownIsDroppedWithoutARequest)
{
    auto h = std::make_shared<sim::ColorLedEffectsFeature>();
    build();
    model->addFeature(h);
    featureId = 0x8070;
    // Looking up 0x0003 first makes the root lookup and the firmware check happen before the fault
    // is added.
    ASSERT_TRUE(device->feature_by_id(0x0003));  // the root and the firmware check are done
    // The root answers the lookup of the feature but not the version query
    // that the new object makes.
    model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x0000, 0).skipping(1));
    auto f = feature();
    ASSERT_TRUE(f);
    SyncListener listener;
    ASSERT_TRUE(listener.subscribe(f, devio::DeliveryImmediate));

    const std::size_t before = rootRequests();
    // While the version is unknown, the event is dropped, and the input thread sends no request to
    // learn it.
    inject(0, 0, {0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(listener.count(), 0u);
    EXPECT_EQ(rootRequests(), before);  // nothing asked from the input thread

    // isVersion1OrLater fetches the version on the test thread; after that, the same event is
    // delivered.
    EXPECT_TRUE(f->isVersion1OrLater());  // learned on the caller's thread
    inject(0, 0, {0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(listener.count(), 1u);
}

}  // namespace
}  // namespace devio_test
