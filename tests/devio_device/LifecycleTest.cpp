// Connection lifecycle: the configuration cookie, pending settings and their
// replay, deactivation, wireless status, firmware change and shutdown.
#include "DeviceFixture.h"
#include "Feature1D4BWirelessStatus.h"
#include "Hex.h"

#include <future>

namespace devio_test {
namespace {

using sim::Fault;
using Events = std::vector<std::string>;

// The device side of a setting: 0x1235 keeps one byte.
class SettingHandler : public sim::FeatureHandler {
public:
    // The id under which the simulated device offers this handler; SettingFeature reuses it as its
    // FeatureId, so the factory builds a SettingFeature for the same feature.
    static constexpr std::uint16_t Id = 0x1235;
    SettingHandler() : FeatureHandler(Id) {}
    // Only function 1 with at least one parameter stores the first byte and counts a write. Every
    // call, including function 0 and a bare function 1, replies with the current value as one
    // byte.
    sim::Answer call(sim::HidppDevice&, const sim::Request& rq) override
    {
        if (rq.function == 1 && !rq.params.empty()) {
            value = rq.params[0];
            ++writes;
        }
        return sim::Answer::reply({static_cast<Byte>(value.load())});
    }
    // Atomic because call() updates it while the test reads it through EXPECT_EQ.
    std::atomic<int> value{0};
    // Counts only the stored writes, so a test can show that a later reconnect sent nothing more.
    std::atomic<int> writes{0};
};

// The program side: a setter that survives a disconnection.
class SettingFeature : public devio::Feature {
public:
    static constexpr int FeatureId = SettingHandler::Id;
    SettingFeature(Byte index, std::weak_ptr<devio::IDevice> d) : Feature(FeatureId, index, std::move(d)) {}
    // The factory callback registered below; it builds the feature for a given table index and
    // device.
    static std::shared_ptr<Feature> create_feature(Byte index, std::weak_ptr<devio::IDevice> d)
    {
        return std::make_shared<SettingFeature>(index, std::move(d));
    }

    // Stores the value before anything else, so a later process_pending_changes replays the latest
    // one. It claims the configuration with set_configured before sending function 1, and never
    // sends if the claim fails. On failure the error is saved, and only NotConnected marks the
    // setting pending. The saved code is set again afterwards, so the caller reads the send's
    // failure whatever set_pending leaves in errcode.
    bool SetValue(Byte v)
    {
        value = v;
        // Away: keep the value for the next connect without asking the device.
        auto dev = device();
        // An expired device skips this shortcut and falls through to the send.
        if (askFirst && dev && !dev->connected()) {
            set_pending();
            devio::setError(devio::NotConnected);
            return false;
        }
        Bytes rsp;
        if (set_configured() && sendFeatureCommand(1, {v}, rsp, devio::NoCache))
            return true;
        const auto error = devio::errcode;
        if (error == devio::NotConnected)
            set_pending();
        devio::setError(error);
        return false;
    }

    // Called to replay a pending setting on connect. configuredByUs is recorded so the tests can
    // tell a surviving configuration (true) from a lost one (false).
    bool process_pending_changes(bool configuredByUs) override
    {
        replays.push_back(configuredByUs);
        if (failWith != 0) {
            devio::setError(failWith);
            return false;
        }
        Bytes rsp;
        // The replay claims the configuration again before resending the stored value; when the
        // configuration was lost, this claim is what adds the extra "config" event the tests
        // expect.
        return set_configured() && sendFeatureCommand(1, {value.load()}, rsp, devio::NoCache);
    }

    // Set by SetValue on the test thread and read by the replay on the run-loop thread.
    std::atomic<Byte> value{0};
    // false: store, send, and on error 5 set_pending, as the feature base
    // describes for a setter that must survive a disconnection.
    bool askFirst = true;
    std::vector<bool> replays;  // used on the run-loop thread only
    // Any nonzero code makes the next replay fail with that code; NotConnected is used to act as a
    // device that went away during the replay.
    devio::ErrorCode failWith = 0;
};

}  // namespace
}  // namespace devio_test

namespace devio_test {
namespace {

// Registered at static initialisation, so device->feature_by_id(0x1235) returns a SettingFeature;
// the bool exists only to run the call from a namespace-scope initializer.
const bool settingRegistered = devio::Feature::FeatureFactory::instance().register_feature(
    SettingFeature::FeatureId, &SettingFeature::create_feature);

class LifecycleTest : public DeviceTest {
public:
    // Builds a simulated device, optionally without the cookie feature 0x0020, and adds the
    // setting handler before buildOver so the device's feature table includes it. The log is
    // attached only after the device is built.
    void start(bool wireless = false, bool paired = false, bool withCookie = true)
    {
        core = std::make_shared<sim::CoreDevice>(wireless);
        if (!withCookie)
            core->removeFeature(0x0020);
        setting = std::make_shared<SettingHandler>();
        core->addFeature(setting);
        buildOver(core, paired);
        // A null result here means the factory registration above did not produce a
        // SettingFeature.
        feature = std::dynamic_pointer_cast<SettingFeature>(device->feature_by_id(SettingHandler::Id));
        ASSERT_TRUE(feature);
        log->attach(device);
        ASSERT_TRUE(device->connected());
    }

    // Configures the device with `first`, lets the link go down and sets
    // `pending` while it is away.
    void configureThenSetWhileAway(Byte first, Byte pending)
    {
        // Afterwards the feature is pending with `pending` stored. The log starts at the
        // disconnect because it is cleared before the link goes down.
        ASSERT_TRUE(feature->SetValue(first));
        log->clear();
        hw->setConnected(false);
        ASSERT_TRUE(runUntil([&] { return !log->of("disconnect").empty(); }));
        EXPECT_FALSE(feature->SetValue(pending));
        EXPECT_EQ(devio::errcode, devio::NotConnected);
    }

    std::shared_ptr<SettingHandler> setting;
    std::shared_ptr<SettingFeature> feature;
};

TEST_F(LifecycleTest, FirstSettingWritesANewCookie)
{
    start();
    core->cookie->setCookie(0x0777);  // left by another program
    // Only the call for the range 1..65534 returns 0x0777, the cookie already on the device; the
    // device must then pick 0x0778, one above, rather than reuse the foreign value.
    rigged->hook = [](int low, int high) { return low == 1 && high == 65534 ? 0x0777 : low; };
    ASSERT_TRUE(feature->SetValue(5));
    EXPECT_EQ(setting->value, 5);
    EXPECT_TRUE(feature->configured());
    EXPECT_TRUE(device->configured());
    EXPECT_EQ(device->foreign_cookie(), 0x0777);
    EXPECT_EQ(device->configuration_cookie(), 0x0778) << "never the foreign cookie";
    EXPECT_EQ(core->cookie->cookie(), 0x0778);
    // One write resets the device to 0, then one writes the new cookie.
    EXPECT_EQ(core->cookie->writes(), 2u) << "0 to reset the device, then ours";
    EXPECT_EQ(log->lifecycle(), (Events{"config"}));

    // Already configured: no device call.
    model->clearRequests();
    // A second claim on a configured device costs no request.
    EXPECT_TRUE(feature->set_configured());
    EXPECT_EQ(model->requestCount(), 0u);
}

TEST_F(LifecycleTest, CookieIsNeverOneWhileNoForeignCookieIsKnown)
{
    start();
    // The hook returns the low bound 1 for every range, yet the cookie comes out as 2.
    rigged->hook = [](int low, int) { return low; };
    ASSERT_TRUE(feature->SetValue(5));
    EXPECT_EQ(device->configuration_cookie(), 2);
    // With 0 already on the device there is no reset write, only the cookie itself.
    EXPECT_EQ(core->cookie->writes(), 1u) << "a cookie of 0 on the device is not reset";
}

TEST_F(LifecycleTest, CookieRuleOnReconnect)
{
    // Each case changes the device while it is away and gives the expected events. connect1 goes
    // with a configuration that survived and connect0 with a lost one, matching stillConfigured.
    // foreign is the cookie seen from another program, and dirty is the unowned_but_dirty flag.
    struct Case {
        const char* what;
        bool withCookie;
        std::function<void(LifecycleTest&)> change;
        Events events;
        bool stillConfigured;
        std::uint16_t foreign;
        bool dirty;
    };
    const Case cases[] = {
        {"cookie matches", true, nullptr, {"disconnect", "connect1"}, true, 0, false},
        {"another program's cookie",
         true,
         [](LifecycleTest& t) { t.core->cookie->setCookie(0x1234); },
         {"disconnect", "config", "connect0"},
         false,
         0x1234,
         false},
        {"device reset to cookie 0",
         true,
         [](LifecycleTest& t) { t.model->reset(); },
         {"disconnect", "config", "connect0"},
         false,
         0,
         false},
        {"cookie unreadable",
         true,
         [](LifecycleTest& t) { t.model->addFault(Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x0020, 0)); },
         {"disconnect", "config", "connect0"},
         false,
         0,
         true},
        {"no cookie feature", false, nullptr, {"disconnect", "config", "connect0"}, false, 0, true},
        {"disconnected during the check",
         true,
         [](LifecycleTest& t) { t.hw->setWriteError(devio::NotConnected); },
         {"disconnect"},
         true,
         0,
         false},
    };
    // Each case starts from a freshly built fixture. The feature and handler pointers are released
    // before TearDown so they do not outlive their device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(false, false, c.withCookie);
        ASSERT_TRUE(feature->SetValue(3));
        // Without the cookie feature the setting still succeeds, but no cookie is kept.
        EXPECT_EQ(device->configuration_cookie() != 0, c.withCookie);
        const auto events = reconnect([&] {
            if (c.change)
                c.change(*this);
        });
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(device->configured(), c.stillConfigured);
        EXPECT_EQ(feature->configured(), c.stillConfigured);
        EXPECT_EQ(device->foreign_cookie(), c.foreign);
        EXPECT_EQ(device->unowned_but_dirty(), c.dirty);
        if (!c.withCookie) {
            hw->setWriteError(0);
            model->clearRequests();
            // With no cookie to give back, shutdown clears the dirty flag.
            EXPECT_TRUE(device->shutdown());
            EXPECT_FALSE(device->unowned_but_dirty());
        }
        feature.reset();
        setting.reset();
        TearDown();
        SetUp();
    }
}

TEST_F(LifecycleTest, PendingSettingIsReplayedOnConnect)
{
    start();
    ASSERT_TRUE(feature->SetValue(1));
    const auto cookie = device->configuration_cookie();
    log->clear();
    hw->setConnected(false);
    ASSERT_TRUE(runUntil([&] { return !log->of("disconnect").empty(); }));

    EXPECT_FALSE(feature->SetValue(7));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    EXPECT_TRUE(feature->pending());
    EXPECT_TRUE(device->pending());

    const auto writesBefore = core->cookie->writes();
    hw->setConnected(true);
    ASSERT_TRUE(runUntil([&] { return !log->of("connect").empty(); }));
    EXPECT_EQ(log->lifecycle(), (Events{"disconnect", "connect1"}));
    EXPECT_EQ(setting->value, 7);
    EXPECT_EQ(feature->replays, (std::vector<bool>{true}));
    EXPECT_FALSE(feature->pending());
    EXPECT_FALSE(device->pending());
    // Exactly one more cookie write: the configuration-complete write after the replay, with the
    // same cookie as before.
    EXPECT_EQ(core->cookie->writes(), writesBefore + 1) << "config complete after the replay";
    EXPECT_EQ(core->cookie->cookie(), cookie);
}

// A request refused as not connected before anything went out leaves the
// configuration cookie, so the setting made while away is replayed.
TEST_F(LifecycleTest, SettingMadeWhileAwayThroughTheDeviceReachesItOnReconnect)
{
    start();
    // Goes straight to the send, which is refused as not connected before any request leaves; the
    // cookie is kept and the setting is marked pending.
    feature->askFirst = false;
    ASSERT_TRUE(feature->SetValue(3));
    const auto cookie = device->configuration_cookie();
    ASSERT_NE(cookie, 0);
    const auto events = reconnect([&] {
        model->clearRequests();
        EXPECT_FALSE(feature->SetValue(9));
        EXPECT_EQ(devio::errcode, devio::NotConnected);
        EXPECT_TRUE(feature->pending());
        EXPECT_EQ(model->requestCount(), 0u) << "nothing reached the device";
        EXPECT_EQ(device->configuration_cookie(), cookie);
    });
    EXPECT_EQ(events, (Events{"disconnect", "connect1"}));
    EXPECT_EQ(setting->value, 9);
    EXPECT_FALSE(feature->pending());
    EXPECT_TRUE(device->configured());
    EXPECT_EQ(device->configuration_cookie(), cookie);
}

// A request that went out and then lost the device gives the cookie up: the
// device may have taken it half-way.
TEST_F(LifecycleTest, RequestLostAfterItsWriteGivesUpTheCookie)
{
    auto settings = fastSettings();
    // A short timeout lets the unanswered request fail quickly once the device is silent.
    settings.commandTimeoutMs = 50;
    devio::Device::set_default_settings(settings);
    start();
    ASSERT_TRUE(feature->SetValue(3));
    ASSERT_NE(device->configuration_cookie(), 0);
    model->clearRequests();
    model->setSilent(true);
    auto sending = std::async(std::launch::async, [&] {
        Bytes rsp;
        const bool ok = feature->sendFeatureCommand(1, {4}, rsp, devio::NoCache);
        return std::make_pair(ok, devio::errcode);
    });
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Waits, for at most 30 s, until the request has reached the model, so the disconnect below
    // comes after the write.
    while (model->requestCount() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    hw->setConnected(false);  // the request is out, and the device goes before it answers
    const auto result = sending.get();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, devio::NotConnected);
    EXPECT_EQ(device->configuration_cookie(), 0);
    model->setSilent(false);
}

TEST_F(LifecycleTest, FailedReplayStaysPendingForTheNextConnect)
{
    start();
    configureThenSetWhileAway(1, 9);

    // Any nonzero code will do; the replay fails, so the value stays pending and the device keeps
    // the first value 1.
    feature->failWith = 46;
    hw->setConnected(true);
    ASSERT_TRUE(runUntil([&] { return !log->of("connect").empty(); }));
    EXPECT_EQ(log->lifecycle(), (Events{"disconnect", "config", "connect0"}));
    EXPECT_TRUE(feature->pending()) << "a failed replay is kept";
    EXPECT_TRUE(device->pending());
    EXPECT_EQ(setting->value, 1);

    // Lost configuration: the next connect replays it as not configured by us.
    feature->failWith = 0;
    // This connect finds the configuration lost, so the replay runs with configuredByUs false.
    const auto events = reconnect();
    EXPECT_EQ(events, (Events{"disconnect", "config", "connect0"})) << "the replay makes a new configuration";
    EXPECT_EQ(setting->value, 9);
    EXPECT_FALSE(device->pending());
    EXPECT_TRUE(device->configured()) << "the replay configured the device again";
    ASSERT_EQ(feature->replays.size(), 2u);
    EXPECT_FALSE(feature->replays[1]);
    EXPECT_EQ(core->cookie->cookie(), device->configuration_cookie()) << "written after the replay";
}

// A connect that finds the configuration lost leaves no stored setting for a
// later connect: before it reports the connect (configured by us false) it
// writes the setting under a configuration claimed anew, or drops the setting
// when it cannot claim one.
TEST_F(LifecycleTest, LostConfigurationConnectLeavesNoStoredSetting)
{
    struct Case {
        const char* what;
        bool withCookie;
        std::function<void(LifecycleTest&)> change;
        Events events;
        int value;  // on the device after the connect
        bool configured;
        bool dirty;
    };
    // Two config events: one for the lost configuration and one for the configuration the replay
    // claims anew.
    const Events anew = {"disconnect", "config", "config", "connect0"};
    const Case cases[] = {
        {"another program's cookie", true, [](LifecycleTest& t) { t.core->cookie->setCookie(0x1234); }, anew, 9, true,
         false},
        {"device reset to cookie 0", true, [](LifecycleTest& t) { t.model->reset(); }, anew, 9, true, false},
        {"no cookie feature", false, nullptr, anew, 9, true, false},
        {"cookie unreadable, at the check and at the claim",
         true,
         [](LifecycleTest& t) {
             // count(2) makes both the check and the claim fail, so no configuration is claimed:
             // the stored 9 is dropped, the device keeps 1, and it is left unowned but dirty.
             t.model->addFault(Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x0020, 0).count(2));
         },
         {"disconnect", "config", "connect0"},
         1,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(false, false, c.withCookie);
        configureThenSetWhileAway(1, 9);
        if (c.change)
            c.change(*this);
        hw->setConnected(true);
        ASSERT_TRUE(runUntil([&] { return !log->of("connect").empty(); }));
        EXPECT_EQ(log->lifecycle(), c.events);
        EXPECT_EQ(setting->value, c.value);
        EXPECT_EQ(feature->replays, (std::vector<bool>{false})) << "replayed once, not configured by us";
        EXPECT_FALSE(feature->pending());
        EXPECT_FALSE(device->pending());
        EXPECT_EQ(device->configured(), c.configured);
        EXPECT_EQ(device->unowned_but_dirty(), c.dirty);
        // Snapshot of stored writes; a further reconnect must not add any, since nothing stays
        // pending.
        const int writes = setting->writes;
        reconnect();
        EXPECT_EQ(setting->writes, writes) << "nothing stored is left";
        feature.reset();
        setting.reset();
        TearDown();
        SetUp();
    }
}

TEST_F(LifecycleTest, CookiePickedDuringAReplayIsWrittenByTheConfigComplete)
{
    start();
    log->clear();
    hw->setConnected(false);
    ASSERT_TRUE(runUntil([&] { return !log->of("disconnect").empty(); }));
    // The device was never configured before the link went down, so this pending setting is the
    // first one.
    EXPECT_FALSE(feature->SetValue(9));
    EXPECT_TRUE(feature->pending());
    EXPECT_FALSE(device->configured());

    model->clearRequests();
    hw->setConnected(true);
    ASSERT_TRUE(runUntil([&] { return !log->of("connect").empty(); }));
    EXPECT_EQ(log->lifecycle(), (Events{"disconnect", "config", "connect0"}));
    EXPECT_EQ(setting->value, 9);
    EXPECT_TRUE(device->configured()) << "the replay made the first setting";
    const auto cookie = device->configuration_cookie();
    ASSERT_NE(cookie, 0);
    EXPECT_EQ(core->cookie->cookie(), cookie);

    // The new cookie is written once, after the replayed setting.
    const Byte cookieIndex = model->indexOf(0x0020), settingIndex = model->indexOf(SettingHandler::Id);
    std::vector<std::string> writes;
    for (const auto& r : model->requests()) {
        // Byte 2 of a recorded request is the feature index and the high nibble of byte 3 is the
        // function. Bytes 4 and 5 form the cookie high byte first, so 0x12 and 0x34 would give
        // 4660.
        if (r.size() >= 6 && r[2] == cookieIndex && (r[3] >> 4) == 1)
            writes.push_back("cookie " + std::to_string(r[4] << 8 | r[5]));
        else if (r.size() >= 4 && r[2] == settingIndex && (r[3] >> 4) == 1)
            writes.push_back("setting");
    }
    EXPECT_EQ(writes, (Events{"setting", "cookie " + std::to_string(cookie)}));
}

TEST_F(LifecycleTest, ReplayThatFindsTheDeviceGoneReportsNothing)
{
    start();
    configureThenSetWhileAway(1, 9);
    // The replay sees the device gone and must report nothing, keeping the setting pending.
    feature->failWith = devio::NotConnected;
    hw->setConnected(true);
    // The connect is delivered and queued; its handling (the replay) runs here.
    ASSERT_TRUE(hw->waitIdle());
    drain();
    EXPECT_EQ(log->lifecycle(), (Events{"disconnect"}));
    EXPECT_TRUE(device->pending());
    EXPECT_TRUE(device->configured());
}

TEST_F(LifecycleTest, ReceiverIsToldOnceAndFlagsFollowItsAnswers)
{
    options.path = "USB Receiver@14300000/IOUSBHostInterface@2/dev2";
    start(true, true);
    ASSERT_TRUE(pairedHw);
    // The three answers match the checks below: set-configured, set-pending and shutdown. Here the
    // receiver refuses the pending mark.
    pairedHw->setResults(true, false, true);
    log->clear();
    hw->setConnected(false);
    ASSERT_TRUE(runUntil([&] { return !log->of("disconnect").empty(); }));
    EXPECT_FALSE(feature->SetValue(4));
    EXPECT_EQ(pairedHw->setConfiguredCalls(), 1);
    EXPECT_EQ(pairedHw->setPendingCalls(), 1);
    EXPECT_FALSE(feature->pending()) << "the receiver refused: the setting is not pending";
    EXPECT_FALSE(device->pending());

    pairedHw->setResults(true, true, false);
    EXPECT_FALSE(feature->SetValue(4));
    EXPECT_TRUE(feature->pending());
    // The receiver is told about the configuration only once, while each pending setting asks it
    // again.
    EXPECT_EQ(pairedHw->setConfiguredCalls(), 1) << "told once";
    EXPECT_EQ(pairedHw->setPendingCalls(), 2);
    hw->setConnected(true);
    ASSERT_TRUE(runUntil([&] { return !log->of("connect").empty(); }));
    EXPECT_FALSE(device->pending());
    EXPECT_TRUE(device->configured());

    // shutdown returns the receiver's refusal, yet still clears the cookie and the configuration.
    EXPECT_FALSE(device->shutdown()) << "the receiver's answer";
    EXPECT_EQ(pairedHw->shutdownCalls(), 1);
    EXPECT_EQ(core->cookie->cookie(), 0) << "the configuration is given back";
    EXPECT_FALSE(device->configured());
    // After shutdown a setting is sent without claiming a configuration.
    EXPECT_TRUE(feature->SetValue(6)) << "after shutdown nothing is recorded";
    EXPECT_FALSE(device->configured());
}

TEST_F(LifecycleTest, WirelessStatusReportsLostSettings)
{
    options.path = "USB Receiver@14400000/IOUSBHostInterface@2/dev1";
    start(true, true);
    ASSERT_TRUE(feature->SetValue(2));
    EXPECT_EQ(reconnect(), (Events{"disconnect", "connect1"}));

    log->clear();
    // The status is delivered and queued as it comes in; the queued events,
    // the cookie's read and what it causes included, run here.
    core->wireless->sendStatus(*core, 1, 0, 0);
    ASSERT_TRUE(hw->waitIdle());
    drain();
    EXPECT_TRUE(log->lifecycle().empty()) << "no configuration needed";

    // Here the device reads the cookie; it still matches, so no event follows.
    core->wireless->sendStatus(*core, 1, 1, 0);
    ASSERT_TRUE(hw->waitIdle());
    drain();
    EXPECT_TRUE(log->lifecycle().empty()) << "cookie still ours";

    core->cookie->setCookie(0x2222);
    // The same status now finds a foreign cookie and reports the lost configuration as a
    // disconnect followed by connect0.
    core->wireless->sendStatus(*core, 1, 1, 0);
    ASSERT_TRUE(runUntil([&] { return !log->of("connect").empty(); }));
    EXPECT_EQ(log->lifecycle(), (Events{"disconnect", "connect0"}));
}

TEST_F(LifecycleTest, DeactivationGivesTheConfigurationBack)
{
    start();
    ASSERT_TRUE(feature->SetValue(2));
    ASSERT_NE(core->cookie->cookie(), 0);
    log->clear();
    // Going inactive disconnects and gives the configuration back, writing cookie 0 on the device.
    manager->set_active(false);
    ASSERT_TRUE(runUntil([&] { return core->cookie->cookie() == 0 && !device->configured(); }));
    EXPECT_EQ(log->lifecycle(), (Events{"disconnect", "config"}));
    EXPECT_FALSE(feature->configured());

    log->clear();
    manager->set_active(true);
    ASSERT_TRUE(runUntil([&] { return !log->of("connect").empty(); }));
    // Reactivating reports connect0, since the configuration was given back.
    EXPECT_EQ(log->lifecycle(), (Events{"connect0"}));
}

TEST_F(LifecycleTest, ConnectDuringAnInactiveSession)
{
    // The link is down when the session goes inactive, and comes back during it.
    auto awayThenInactive = [&] {
        log->clear();
        hw->setConnected(false);
        ASSERT_TRUE(runUntil([&] { return !log->of("disconnect").empty(); }));
        manager->set_active(false);
        drain();
        log->clear();
        model->clearRequests();
        hw->setConnected(true);
    };

    // Not configured: the connect is ignored and no deactivation follows.
    start();
    awayThenInactive();
    ASSERT_TRUE(hw->waitIdle());  // the connect was delivered ...
    drain();                      // ... and handled
    // A deactivation would only start its timer (deactivationDelayMs): no
    // event shows that none was started, so its time and more is let pass.
    runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(log->lifecycle().empty());
    EXPECT_EQ(model->requestCount(), 0u) << "nothing asked of the device";
    feature.reset();
    setting.reset();
    TearDown();
    SetUp();

    // Configured: the connect reports nothing but starts the deactivation,
    // which gives the configuration back.
    start();
    ASSERT_TRUE(feature->SetValue(2));
    ASSERT_NE(core->cookie->cookie(), 0);
    awayThenInactive();
    ASSERT_TRUE(runUntil([&] { return core->cookie->cookie() == 0 && !device->configured(); }));
    // The connect itself is not reported; only the deactivation's config event is.
    EXPECT_EQ(log->lifecycle(), (Events{"config"}));
    EXPECT_FALSE(feature->configured());
}

TEST_F(LifecycleTest, FirmwareChangeForgetsTheDevice)
{
    start();
    ASSERT_TRUE(feature->SetValue(2));
    auto entities = core->firmware->entities();
    // Changing the build of the first firmware entity makes the reconnect treat the device as new.
    entities[0].build = 0x0002;
    const auto events = reconnect([&] { core->firmware->setEntities(entities); });
    EXPECT_EQ(events, (Events{"disconnect", "config", "firmware", "connect0"}));
    EXPECT_FALSE(device->configured());
    model->clearRequests();
    ASSERT_TRUE(device->feature_by_id(SettingHandler::Id));
    bool asked = false;
    for (const auto& r : model->requests())
        asked = asked || (r.size() >= 6 && r[2] == 0 && (r[3] >> 4) == 0 && r[4] == 0x12 && r[5] == 0x35);
    EXPECT_TRUE(asked) << "the table was emptied but for the root";
    // The changed build shows in the firmware text.
    EXPECT_EQ(device->firmware_text(), "0MPM01000002" + devio::to_hex(0x12345678));
}

TEST_F(LifecycleTest, ConnectSoonAfterInputIsPostponed)
{
    auto s = fastSettings();
    // Input within 100 ms postpones the connect report; the 90 ms bound below allows for timer
    // slack.
    s.reconnectSettleMs = 100;
    devio::Device::set_default_settings(s);
    start();
    ASSERT_TRUE(reconnect() == (Events{"disconnect", "connect0"}));
    log->clear();
    Bytes rsp;
    // Function 0 only reads the value, but counts as recent traffic for the settle time.
    ASSERT_TRUE(feature->sendFeatureCommand(0, {}, rsp, devio::NoCache));
    const auto start = std::chrono::steady_clock::now();
    device->confirm_configuration();
    EXPECT_TRUE(log->lifecycle().empty()) << "within the settle time nothing is reported";
    ASSERT_TRUE(runUntil([&] { return !log->of("connect").empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

TEST(ConfigCookieFeature, ReportsCookiesOtherProgramsWrite)
{
    auto model = std::make_shared<sim::CoreDevice>();
    sim::SimHardwareDevice::Options options;
    options.pid = 0x6FFF;
    auto hw = sim::SimHardwareDevice::create(model, options);
    devio::Device::set_default_settings(fastSettings());
    auto manager = devio::cdevio.getimpl();
    auto device = devio::Device::CreateDevice(manager, hw);
    device->initDevice(manager);
    auto cc = device->feature<devio::IFeature0020ConfigChange>();
    ASSERT_TRUE(cc);

    struct Listener : devio::Subscriber<devio::IFeature0020ConfigChange::ConfigReport> {
        std::mutex m;
        std::vector<std::pair<unsigned, unsigned>> seen;
        void onCookieSet(unsigned swid, unsigned short cookie) override
        {
            std::lock_guard<std::mutex> g(m);
            seen.emplace_back(swid, cookie);
        }
    } listener;
    ASSERT_TRUE(listener.subscribe(cc, devio::DeliveryImmediate));
    // Another program writes cookie 0x4242 with software id 3, and the listener must see exactly
    // that pair.
    model->cookie->otherProgramWrites(*model, 0x4242, 3);
    Bytes read(20, 0);
    read[0] = 0x11, read[1] = 0xFF, read[2] = model->indexOf(0x0020), read[3] = 0x03, read[4] = 0x12;
    // A read of the cookie by another program raises no event; only the write above does.
    hw->inject(read);  // another program's cookie read: no event
    ASSERT_TRUE(hw->waitIdle());
    {
        std::lock_guard<std::mutex> g(listener.m);
        EXPECT_EQ(listener.seen, (std::vector<std::pair<unsigned, unsigned>>{{3u, 0x4242u}}));
    }
    unsigned short cookie = 0;
    ASSERT_TRUE(cc->GetConfigurationCookie(&cookie));
    EXPECT_EQ(cookie, 0x4242);
    ASSERT_TRUE(cc->SetConfigurationComplete(0xABCD));
    const Bytes last = hw->written().back();
    // The cookie is written high byte first, from byte 4 of the report.
    EXPECT_EQ(Bytes(last.begin() + 4, last.end()), (Bytes{0xAB, 0xCD}));
    listener.unsubscribe(cc);
    device.reset();
    // Teardown order: the subscription, then the device, the hardware, the manager and the global
    // defaults, so later tests start from default settings.
    hw->stop();
    manager.reset();
    devio::cdevio.reset();
    devio::Device::set_default_settings(devio::DeviceSettings{});
}

TEST(WirelessStatusFeature, DecodesItsNotification)
{
    auto f = std::dynamic_pointer_cast<devio::Feature1D4BWirelessStatus>(
        devio::Feature::create_feature(0x1D4B, 4, std::weak_ptr<devio::IDevice>()));
    ASSERT_TRUE(f);
    struct Listener : devio::Subscriber<devio::IFeature1D4BWirelessStatus::Report> {
        std::vector<std::array<bool, 3>> seen;
        void onWirelessStatusEvent(bool a, bool b, bool c) override { seen.push_back({a, b, c}); }
    } listener;
    ASSERT_TRUE(listener.subscribe(f, devio::DeliveryImmediate));
    // The flags are decoded from the first three bytes; the expected results show that a byte of 2
    // reads as false.
    f->processFeatureReport(0, {1, 2, 1});
    // A report under another function number is still decoded, and its fourth byte is ignored.
    f->processFeatureReport(5, {0, 1, 0, 9});
    devio::clearError();
    // Two bytes are too short: the error is set and no event is delivered.
    f->processFeatureReport(0, {1, 1});
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    EXPECT_EQ(listener.seen, (std::vector<std::array<bool, 3>>{{true, false, true}, {false, true, false}}));
    listener.unsubscribe(f);
}

}  // namespace
}  // namespace devio_test
