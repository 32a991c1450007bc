// Settings that meet a disconnected device (stored, then replayed on the next
// connect in call order) and the configuration claim of the setters, for every
// feature given as a SettingCase. Each feature group instantiates these tests
// with its own cases (see the keyboard features at the end).
#include <atomic>
#include <future>
#include <thread>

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
        model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::InvalidArgument)
                            .on(GetParam().id, int(GetParam().function))
                            .skipping(1));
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
        // writes the stored settings under a new one.
        EXPECT_EQ(events, (Events{"disconnect", "config", "config", "connect0"}));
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

// --- on the device's input thread ---

namespace {

// What a setter called on the device's input thread answered.
struct InputThreadCall {
    bool onInputThread;
    bool ok;
    devio::ErrorCode error;
};

}  // namespace

// A device that is away asks for no reply: a setter called on its input
// thread (here when the link goes down) stores the value and answers true, as
// on any other thread, and the connect replays the values in call order.
TEST_P(PendingSettingTest, OnTheInputThreadAnAwayDeviceStoresTheValue)
{
    openSetting();
    devio_test::AtLinkEvent link;
    ASSERT_TRUE(link.subscribe(hw, devio::DeliveryImmediate));
    std::vector<InputThreadCall> calls;
    link.arm(false, [&] {
        for (int v : {0, 1}) {
            devio::setError(77);
            const bool onInputThread = device->on_input_thread();
            const bool ok = set(v);
            calls.push_back({onInputThread, ok, devio::errcode});
        }
    });
    const auto events = reconnect([&] {
        ASSERT_TRUE(runUntil([&] { return link.done(); }));
        EXPECT_TRUE(device->pending());
        EXPECT_TRUE(written().empty());
    });
    link.unsubscribe(hw);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_TRUE(call.onInputThread);
        EXPECT_TRUE(call.ok);
        EXPECT_EQ(call.error, 0u);
    }
    EXPECT_EQ(events, (Events{"disconnect", "config", "connect0"}));
    EXPECT_EQ(written(), expected({0, 1}));
    EXPECT_FALSE(device->pending());
    EXPECT_FALSE(base()->pending());
}

// Where the device is there (here when the link comes back, before the device
// object has heard of it), the setter's request would wait for a reply that
// only the input thread can deliver: it is refused (error 26) and nothing is
// claimed, sent or stored, also when the device object has yet to look its
// 0x0020 feature up (no configuration is claimed without a cookie).
TEST_P(PendingSettingTest, OnTheInputThreadWhatWouldWaitForAReplyIsRefused)
{
    for (const bool cookieLookedUp : {true, false}) {
        SCOPED_TRACE(cookieLookedUp ? "0x0020 looked up" : "0x0020 not looked up");
        if (cookieLookedUp) {
            openSetting();
        } else {
            buildWith(GetParam().id);
            table->write(GetParam().function, "setting");
            ASSERT_TRUE(base());
        }
        devio_test::AtLinkEvent link;
        ASSERT_TRUE(link.subscribe(hw, devio::DeliveryImmediate));
        InputThreadCall call{false, true, 0};
        ASSERT_TRUE(dropLink());
        link.arm(true, [&] {
            devio::setError(77);
            call.onInputThread = device->on_input_thread();
            call.ok = set(0);
            call.error = devio::errcode;
        });
        hw->setConnected(true);
        ASSERT_TRUE(runUntil([&] { return link.done(); }));
        ASSERT_TRUE(runConnect());
        link.unsubscribe(hw);
        EXPECT_TRUE(call.onInputThread);
        EXPECT_FALSE(call.ok);
        EXPECT_EQ(call.error, devio::ErrWriteOnReaderThread);
        EXPECT_EQ(log->lifecycle(), (Events{"disconnect", "connect0"}));
        EXPECT_TRUE(written().empty());
        EXPECT_FALSE(base()->configured());
        EXPECT_FALSE(device->configured());
        EXPECT_FALSE(device->pending());
        TearDown();
        SetUp();
    }
}

// --- no stored value is written over a newer one ---

// A value written at once while the connect that replays the stored ones
// waits in the run loop's queue: the stored value of the same setting gives
// way, the connect has nothing of it to write; a value of another setting
// (another control) leaves the stored one, which the connect writes.
TEST_P(PendingSettingTest, ValueWrittenWhileTheConnectIsQueuedIsNotOverwritten)
{
    const struct {
        int written;
        std::vector<int> after;  // what the device received, after the connect
    } cases[] = {
        {0, {0}},
        {2, GetParam().twoIsAnotherSetting ? std::vector<int>{2, 1} : std::vector<int>{2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        openSetting();
        ASSERT_TRUE(dropLink());
        ASSERT_TRUE(set(1));
        hw->setConnected(true);  // the connect waits in the queue
        ASSERT_TRUE(set(c.written));
        EXPECT_EQ(written(), expected({c.written}));
        ASSERT_TRUE(runConnect());
        EXPECT_EQ(written(), expected(c.after));
        EXPECT_FALSE(device->pending());
        TearDown();
        SetUp();
    }
}

bool PendingSettingTest::setDuringTheReplay(int value, bool otherThread, bool linkLost)
{
    // Called on the replaying thread when the replay's claim makes the new
    // configuration, before the stored value is written.
    struct AtTheClaim : devio::Subscriber<devio::IDevice::ConfigChange> {
        void onConfigChange() override
        {
            if (armed.exchange(false))
                action();
        }
        std::function<void()> action;
        std::atomic<bool> armed{false};
    } hook;
    std::promise<bool> result;
    std::future<bool> answered = result.get_future();
    std::thread other;
    std::atomic<bool> started{false};
    hook.action = [&] {
        if (linkLost)
            hw->setConnected(false);
        if (!otherThread) {
            result.set_value(set(value));
            return;
        }
        other = std::thread([&] {
            started = true;
            result.set_value(set(value));
        });
        while (!started)  // the replay goes on once the setter is on its way
            std::this_thread::yield();
    };
    EXPECT_TRUE(hook.subscribe(device, devio::DeliveryImmediate));
    EXPECT_TRUE(dropLink());
    EXPECT_TRUE(set(1));
    EXPECT_TRUE(written().empty());
    hook.armed = true;
    hw->setConnected(true);
    const bool answeredInTime =
        runUntil([&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                 std::chrono::seconds(30));
    EXPECT_TRUE(answeredInTime);
    devio_test::finishesWithin(
        std::chrono::seconds(30),
        [&] {
            if (other.joinable())
                other.join();
        },
        "the setter during the replay");
    EXPECT_TRUE(hw->waitIdle());
    drain();
    hook.unsubscribe(device);
    return answeredInTime && answered.get();
}

// A setter called while the connect replays the stored values: by a
// subscriber on the replaying thread (the value joins the replay), or on
// another thread (it waits for the replay); with the link lost meanwhile the
// value is stored after the replayed one. Either way it reaches the device
// last, and the caller is told it was accepted.
TEST_P(PendingSettingTest, SetterDuringTheReplayComesLast)
{
    struct Case {
        const char* what;
        bool otherThread;
        bool linkLost;
    };
    const Case cases[] = {
        {"from the replaying thread", false, false},
        {"from another thread", true, false},
        {"from the replaying thread, link lost", false, true},
        {"from another thread, link lost", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openSetting();
        EXPECT_TRUE(setDuringTheReplay(0, c.otherThread, c.linkLost));
        if (c.linkLost) {
            EXPECT_TRUE(written().empty()) << "the link went down before the replay wrote";
            EXPECT_TRUE(device->pending());
            log->clear();
            hw->setConnected(true);
            EXPECT_TRUE(runConnect());
        }
        EXPECT_EQ(written(), expected({1, 0}));
        EXPECT_FALSE(device->pending());
        EXPECT_FALSE(base()->pending());
        TearDown();
        SetUp();
    }
}

// --- a connect that finds the configuration lost ---

// It writes the stored values under a configuration claimed anew before the
// client hears connect(false); what the client then sets comes after them,
// and nothing stored is left for a later connect.
TEST_P(PendingSettingTest, LostConfigurationConnectWritesTheStoredValuesBeforeItIsReported)
{
    openSetting();
    ASSERT_TRUE(set(2));
    struct AtConnect : devio::Subscriber<devio::IDevice::Connect> {
        void onConnect(std::shared_ptr<devio::IDevice>, bool) override { action(); }
        std::function<void()> action;
    } atConnect;
    std::vector<Bytes> writtenAtConnect;
    atConnect.action = [&] { writtenAtConnect = written(); };
    ASSERT_TRUE(atConnect.subscribe(device, devio::DeliveryImmediate));
    const auto events = reconnect([&] {
        EXPECT_TRUE(set(0));
        core->cookie->setCookie(0x1234);  // another program configured the device meanwhile
    });
    atConnect.unsubscribe(device);
    EXPECT_EQ(events, (Events{"disconnect", "config", "config", "connect0"})) << "lost, then claimed anew";
    EXPECT_EQ(writtenAtConnect, expected({2, 0}));
    EXPECT_FALSE(device->pending());
    EXPECT_FALSE(base()->pending());
    EXPECT_TRUE(base()->configured());
    EXPECT_EQ(core->cookie->cookie(), rigged->configuration_cookie());
    EXPECT_NE(core->cookie->cookie(), 0x1234);

    ASSERT_TRUE(set(1));  // the client sets its value again
    EXPECT_EQ(reconnect(), (Events{"disconnect", "connect1"}));
    EXPECT_EQ(written(), expected({2, 0, 1}));
}

// The other order: the client's value reaches the device while the lost
// connect still waits in the queue; the connect has nothing of it to write.
TEST_P(PendingSettingTest, ValueWrittenBeforeTheLostConnectRunsIsNotOverwritten)
{
    openSetting();
    ASSERT_TRUE(set(2));
    ASSERT_TRUE(dropLink());
    ASSERT_TRUE(set(0));
    core->cookie->setCookie(0x1234);
    hw->setConnected(true);
    ASSERT_TRUE(set(1));
    ASSERT_TRUE(runConnect());
    EXPECT_EQ(log->lifecycle(), (Events{"disconnect", "config", "connect0"}));
    EXPECT_EQ(written(), expected({2, 1}));
    EXPECT_FALSE(device->pending());
    reconnect();
    EXPECT_EQ(written(), expected({2, 1}));
}

// A lost connect whose replay cannot claim a configuration drops the stored
// values: none of them comes back at a later connect.
TEST_P(PendingSettingTest, LostConnectThatCannotClaimDropsTheStoredValues)
{
    openSetting();
    ASSERT_TRUE(set(2));
    const auto events = reconnect([&] {
        EXPECT_TRUE(set(0));
        // The cookie cannot be read, at the connect's check and at the replay's claim.
        model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x0020, 0).count(2));
    });
    EXPECT_EQ(events, (Events{"disconnect", "config", "connect0"}));
    EXPECT_EQ(written(), expected({2}));
    EXPECT_FALSE(device->pending());
    EXPECT_FALSE(base()->pending());
    EXPECT_FALSE(base()->configured());
    reconnect();
    EXPECT_EQ(written(), expected({2})) << "nothing stored is left";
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
    // Values 0 and 1 are two reportings of control 0x50, value 2 one of control 0x52.
    {"SpecialKeys1B03",
     0x1B03,
     5,
     "Feature 0x1B03 caching pending change",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature1B03SpecialKeys>(d);
         return f && f->SetCtrlIdReporting(v == 2 ? 0x0052 : 0x0050, Byte(v + 1));
     },
     [](int v) {
         return Bytes{0x00, Byte(v == 2 ? 0x52 : 0x50), Byte(v + 1)};
     },
     {},
     true},
    // Values 0 and 1 remap control 0xC3, value 2 control 0xC5.
    {"SpecialKeys1B04",
     0x1B04,
     3,
     "Feature 0x1B04 caching pending change",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature1B04SpecialKeys>(d);
         return f && f->SetCtrlIdReporting(v == 2 ? 0x00C5 : 0x00C3, 0x01, 0x0100 + v);
     },
     [](int v) {
         return Bytes{0x00, Byte(v == 2 ? 0xC5 : 0xC3), 0x01, 0x01, Byte(v)};
     },
     {},
     true},
    {"DisableKeys4521", 0x4521, 2, "Feature 0x4521 caching pending change",
     [](devio::IDevice& d, int v) {
         auto f = of<devio::IFeature4521DisableKeys>(d);
         bool k4 = v == 0, k3 = false, k2 = v == 2, k1 = false, k0 = v != 0;
         return f && f->SetDisabledKeys(k4, k3, k2, k1, k0);
     },
     [](int v) {
         return Bytes{Byte(v == 0 ? 0x10 : v == 1 ? 0x01 : 0x05)};
     }},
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
