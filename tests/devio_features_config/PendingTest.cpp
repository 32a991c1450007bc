// Settings that meet a disconnected device (stored, then replayed on the next
// connect in call order) and the configuration claim of the setters, for every
// feature given as a SettingCase. Each feature group instantiates these tests
// with its own cases (see the keyboard features at the end).
#include "ConfigFixture.h"
#include "Feature1B03SpecialKeys.h"
#include "Feature1B04SpecialKeys.h"
#include "Feature40A2FnInversion.h"
#include "Feature4521DisableKeys.h"

namespace config_test {

using Events = std::vector<std::string>;

TEST_P(PendingSettingTest, StoredWhileAwayAndReplayedInCallOrder)
{
    openSetting();
    std::string trace;
    const auto events = reconnect([&] {
        trace = traceOf([&] {
            for (int v : {0, 1}) {
                devio::setError(77);
                EXPECT_TRUE(set(v)) << "value " << v;
                EXPECT_EQ(devio::errcode, 0u) << "value " << v;
            }
        });
        EXPECT_TRUE(device->pending());
        EXPECT_TRUE(written().empty());
    });
    EXPECT_EQ(occurrences(trace, GetParam().caching), 2u) << trace;
    EXPECT_EQ(events, (Events{"disconnect", "config", "connect0"})) << "the replay makes the first configuration";
    EXPECT_EQ(written(), expected({0, 1}));
    EXPECT_FALSE(device->pending());
    EXPECT_FALSE(base()->pending());
    EXPECT_TRUE(base()->configured());
    EXPECT_EQ(core->cookie->cookie(), rigged->configuration_cookie()) << "config complete after the replay";

    // The list is empty: the next connect replays nothing.
    reconnect();
    EXPECT_EQ(written(), expected({0, 1}));
}

TEST_P(PendingSettingTest, ReplayFailingPartWayKeepsEveryRecord)
{
    openSetting();
    reconnect([&] {
        EXPECT_TRUE(set(0));
        EXPECT_TRUE(set(1));
        // The first record is written, the second refused.
        model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::InvalidArgument).on(GetParam().id,
                                                                                     int(GetParam().function)).skipping(1));
    });
    EXPECT_EQ(written(), expected({0})) << "the refused request never reaches the table";
    EXPECT_TRUE(device->pending());
    EXPECT_TRUE(base()->pending());

    reconnect();
    EXPECT_EQ(written(), expected({0, 0, 1})) << "the whole list again, from its first record";
    EXPECT_FALSE(device->pending());
    EXPECT_FALSE(base()->pending());
}

// The replay applies each record as it is, without storing it again: a replay
// that meets the device still away fails and leaves the list as it was.
TEST_P(PendingSettingTest, ReplayMeetingTheDeviceAwayStoresNothingTwice)
{
    openSetting();
    reconnect([&] {
        EXPECT_TRUE(set(0));
        EXPECT_TRUE(set(1));
        EXPECT_FALSE(base()->process_pending_changes_base(true));
        EXPECT_EQ(devio::errcode, devio::NotConnected);
        EXPECT_TRUE(base()->pending());
    });
    EXPECT_EQ(written(), expected({0, 1})) << "each stored setting once";
    EXPECT_FALSE(device->pending());
}

TEST_P(PendingSettingTest, DeviceConfiguredBeforeItWentAway)
{
    openSetting();
    ASSERT_TRUE(set(2));
    ASSERT_TRUE(base()->configured());
    bool cookieKept = false;
    auto events = reconnect([&] {
        EXPECT_TRUE(set(0));
        EXPECT_TRUE(set(1));
        EXPECT_EQ(devio::errcode, 0u);
        cookieKept = rigged->configuration_cookie() != 0;
    });
    if (!cookieKept) {
        // The device object gave its cookie up when the request met the
        // disconnected device: the connect finds the configuration lost and
        // keeps the stored settings for the connect after it.
        EXPECT_EQ(events, (Events{"disconnect", "config", "connect0"}));
        EXPECT_EQ(written(), expected({2}));
        EXPECT_TRUE(base()->pending());
        events = reconnect();
        EXPECT_EQ(events, (Events{"disconnect", "config", "connect0"}));
    } else {
        EXPECT_EQ(events, (Events{"disconnect", "connect1"})) << "configured by us";
    }
    EXPECT_EQ(written(), expected({2, 0, 1}));
    EXPECT_FALSE(device->pending());
    EXPECT_FALSE(base()->pending());
    EXPECT_EQ(core->cookie->cookie(), rigged->configuration_cookie());
}

TEST_P(PendingSettingTest, ReceiverRefusingPendingDropsTheSetting)
{
    openSetting(true);
    ASSERT_TRUE(pairedHw);
    pairedHw->setResults(true, false, true);
    std::string trace;
    reconnect([&] {
        EXPECT_FALSE(traceCall(trace, [&] { return set(0); }));
        EXPECT_EQ(pairedHw->setPendingCalls(), 1);
        EXPECT_FALSE(device->pending());
        EXPECT_FALSE(base()->pending());
        // Once the receiver takes it, the next setting is stored alone.
        pairedHw->setResults(true, true, true);
        EXPECT_TRUE(set(1));
    });
    EXPECT_NE(trace.find(GetParam().caching), std::string::npos) << trace;
    EXPECT_NE(trace.find("set_pending failed"), std::string::npos) << trace;
    EXPECT_EQ(written(), expected({1})) << "the refused setting was dropped";
    EXPECT_FALSE(device->pending());
}

// A setting made while the device is away, before the device object has
// looked up its 0x0020 feature: the claim cannot ask the device, so the
// setting is stored; the connect replays it (the claim made then picks the
// cookie) and the device ends with both values in order.
TEST_P(PendingSettingTest, StoredBeforeTheCookieFeatureWasLookedUp)
{
    buildWith(GetParam().id);
    table->write(GetParam().function, "setting");
    ASSERT_TRUE(base());
    const auto events = reconnect([&] {
        EXPECT_TRUE(set(0));
        EXPECT_TRUE(set(1));
    });
    EXPECT_EQ(events, (Events{"disconnect", "config", "connect0"}));
    EXPECT_EQ(written(), expected({0, 1}));
}

TEST_P(ClaimingSetterTest, OnlyTheFirstSetterClaims)
{
    openSetting();
    model->clearRequests();
    ASSERT_TRUE(set(0));
    EXPECT_GE(sentTo(0x0020).size(), 2u) << "cookie read, then ours written";
    EXPECT_NE(core->cookie->cookie(), 0);
    EXPECT_TRUE(base()->configured());

    model->clearRequests();
    ASSERT_TRUE(set(1));
    EXPECT_TRUE(sentTo(0x0020).empty());
    EXPECT_EQ(written(), expected({0, 1}));
}

TEST_P(ClaimingSetterTest, RefusedClaimSendsNothing)
{
    openSetting();
    model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x0020, 0));
    std::string trace;
    EXPECT_FALSE(traceCall(trace, [&] { return set(0); }));
    EXPECT_EQ(devio::errcode, devio::ErrHpp20Base + sim::Hpp20Error::HardwareError) << "the claim's error";
    EXPECT_NE(trace.find("set_configured failed"), std::string::npos) << trace;
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(base()->configured()) << "a refused claim is not a configuration";
    EXPECT_FALSE(device->pending());

    // The next setter claims again.
    ASSERT_TRUE(set(1));
    EXPECT_TRUE(base()->configured());
    EXPECT_EQ(written(), expected({1}));
}

// --- the keyboard features ---

namespace {

const SettingCase keyboardCases[] = {
    {"SpecialKeys1B03", 0x1B03, 5, "Feature 0x1B03 caching pending change",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature1B03SpecialKeys>(d);
         return f && f->SetCtrlIdReporting(0x0050 + v, Byte(v + 1));
     },
     [](int v) { return Bytes{0x00, Byte(0x50 + v), Byte(v + 1)}; }},
    {"SpecialKeys1B04", 0x1B04, 3, "Feature 0x1B04 caching pending change",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature1B04SpecialKeys>(d);
         return f && f->SetCtrlIdReporting(0x00C3 + v, 0x01, 0x0100 + v);
     },
     [](int v) { return Bytes{0x00, Byte(0xC3 + v), 0x01, 0x01, Byte(v)}; }},
    {"DisableKeys4521", 0x4521, 2, "Feature 0x4521 caching pending change",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature4521DisableKeys>(d);
         bool k4 = v == 0, k3 = false, k2 = v == 2, k1 = false, k0 = v != 0;
         return f && f->SetDisabledKeys(k4, k3, k2, k1, k0);
     },
     [](int v) { return Bytes{Byte(v == 0 ? 0x10 : v == 1 ? 0x01 : 0x05)}; }},
    {"FnInversion40A2", 0x40A2, 1, "Feature 0x40A2 caching pending change",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature40A2FnInversion>(d);
         return f && f->SetGlobalFnInversion(v != 1);
     },
     [](int v) { return Bytes{Byte(v != 1 ? 1 : 0)}; }},
};

INSTANTIATE_TEST_SUITE_P(Keyboard, PendingSettingTest, ::testing::ValuesIn(keyboardCases), SettingCaseName());
INSTANTIATE_TEST_SUITE_P(Keyboard, ClaimingSetterTest, ::testing::ValuesIn(keyboardCases), SettingCaseName());

}  // namespace
}  // namespace config_test
