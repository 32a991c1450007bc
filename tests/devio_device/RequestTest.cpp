// Requests, reply matching, error replies, retries and the silent device,
// driven from the HID report up through the simulator.
#include <future>

#include "DeviceFixture.h"

namespace devio_test {
namespace {

using devio::IDevice;
using sim::Fault;

TEST_F(DeviceTest, FramesRequestsByteForByte)
{
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    const Byte swid = static_cast<Byte>(device->swid());
    ASSERT_GE(swid, 10);
    ASSERT_LE(swid, 14);

    Bytes rsp;
    ASSERT_TRUE(f->sendFeatureCommand(2, {1, 2, 3}, rsp, devio::NoCache));
    EXPECT_EQ(hw->written().back(), (Bytes{0x10, 0xFF, echoIndex, static_cast<Byte>(0x20 | swid), 1, 2, 3}));
    ASSERT_EQ(rsp.size(), 16u) << "the reply payload is the long report from byte 4 on";
    EXPECT_EQ(Bytes(rsp.begin(), rsp.begin() + 3), (Bytes{1, 2, 3}));

    ASSERT_TRUE(f->sendFeatureCommand(3, {1, 2, 3, 4}, rsp, devio::NoCache));
    EXPECT_EQ(hw->written().back(), (Bytes{0x11, 0xFF, echoIndex, static_cast<Byte>(0x30 | swid), 1, 2, 3, 4}));

    ASSERT_TRUE(f->sendFeatureCommand(4, {9}));
    EXPECT_EQ(hw->written().back(), (Bytes{0x10, 0xFF, echoIndex, static_cast<Byte>(0x40 | swid), 9}));

    // The root's first request: the protocol version with ping byte 0.
    EXPECT_EQ(hw->written().front(), (Bytes{0x10, 0xFF, 0x00, static_cast<Byte>(0x10 | swid), 0, 0, 0}));
}

TEST_F(DeviceTest, ClassifiesReportsThatArriveWhileACommandWaits)
{
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    ASSERT_TRUE(hw->waitIdle());
    log->attach(device);
    const Byte swid = static_cast<Byte>(device->swid());
    const Byte other = swid == 11 ? 12 : 11;
    auto pad = longReport;

    struct Case {
        const char* what;
        Bytes before;
        IDevice::ReportType type;
    };
    const Case cases[] = {
        {"notification of the feature (swid 0)", pad({0x11, 0xFF, echoIndex, 0x20, 7}), IDevice::ReportEvent},
        {"another program's reply", pad({0x11, 0xFF, echoIndex, static_cast<Byte>(0x20 | other), 5}),
         IDevice::ReportForeign},
        {"another device index", pad({0x11, 0x02, echoIndex, static_cast<Byte>(0x20 | swid), 5}),
         IDevice::ReportNotForUs},
        {"short report", {0x10, 0xFF, echoIndex, static_cast<Byte>(0x20 | swid), 5, 6}, IDevice::ReportNotForUs},
        {"HID++ 1.0 notification", pad({0x10, 0x01, 0x41, 0x04, 0x01, 0x20, 0x5A}), IDevice::ReportEvent},
        {"other program's protocol check", pad({0x11, 0xFF, 0x00, static_cast<Byte>(0x10 | other), 4, 2, 0}),
         IDevice::ReportForeign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        model->addFault(Fault::before(c.before).on(EchoFeature::Id));
        Bytes rsp;
        ASSERT_TRUE(f->sendFeatureCommand(2, {0x55}, rsp, devio::NoCache));
        EXPECT_EQ(rsp[0], 0x55) << "our own reply completes the command";
        ASSERT_TRUE(hw->waitIdle());
        const auto reports = log->of("report");
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].value, static_cast<unsigned>(c.type));
        EXPECT_EQ(reports[0].data, c.before) << "the event carries the report as received";
        EXPECT_EQ(reports[1].value, static_cast<unsigned>(IDevice::ReportReply));
        EXPECT_EQ(device->swid(), swid);
    }
}

TEST_F(DeviceTest, NormalisedIndexAndHidpp10ErrorWithIndexZero)
{
    options.normaliseIndex = true;
    auto f = ready();
    ASSERT_TRUE(f);
    Bytes rsp;
    ASSERT_TRUE(hw->waitIdle());
    log->attach(device);
    const Byte swid = static_cast<Byte>(device->swid());
    // With the flag, device index 2 reads as 0xFF: this reply is ours.
    const Bytes other = longReport({0x11, 0x02, echoIndex, static_cast<Byte>(0x20 | swid), 0x66});
    model->addFault(Fault::replace(other).on(EchoFeature::Id));
    ASSERT_TRUE(f->sendFeatureCommand(2, {0x66}, rsp, devio::NoCache));
    ASSERT_TRUE(hw->waitIdle());
    EXPECT_EQ(log->of("report").front().value, static_cast<unsigned>(IDevice::ReportReply));
    EXPECT_EQ(log->of("report").front().data[1], 0x02) << "the event carries the report as received";

    // A HID++ 1.0 error reply with device index 0 completes a command sent to 0xFF.
    const Bytes err = {0x10, 0x00, 0x8F, echoIndex, static_cast<Byte>(0x20 | swid), 0x03, 0x00};
    model->addFault(Fault::replace(err).on(EchoFeature::Id));
    EXPECT_FALSE(f->sendFeatureCommand(2, {0x01}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, 11u);
    EXPECT_EQ(devio::errcode_sys, 3u);
}

TEST_F(DeviceTest, ReportFromAnotherDeviceIndexCompletesNothing)
{
    auto f = ready();
    ASSERT_TRUE(f);
    Bytes rsp;
    const Byte swid = static_cast<Byte>(device->swid());
    const Bytes other = longReport({0x11, 0x02, echoIndex, static_cast<Byte>(0x20 | swid), 0x66});
    model->clearRequests();
    model->addFault(Fault::replace(other).on(EchoFeature::Id));
    ASSERT_TRUE(f->sendFeatureCommand(2, {0x66}, rsp, devio::NoCache));
    EXPECT_EQ(model->requestCount(EchoFeature::Id), 2u) << "timed out once, then retried";
}

TEST_F(DeviceTest, DecodesErrorReplies)
{
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    log->attach(device);
    struct Case {
        bool hpp20;
        Byte code;
        bool retried;  // soft: the retry succeeds
        devio::ErrorCode error;
    };
    const Case cases[] = {
        {true, 0, false, 44},   {true, 2, false, 46},  {true, 7, false, 51},    {true, 8, true, 0},
        {true, 9, false, 53},   {true, 10, false, 54}, {true, 0xFF, false, 54}, {false, 0, false, 8},
        {false, 1, false, 9},   {false, 7, true, 0},   {false, 9, true, 0},     {false, 12, false, 20},
        {false, 13, false, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hpp20 ? "HID++ 2.0 code " : "HID++ 1.0 code ") + std::to_string(c.code));
        log->clear();
        model->clearRequests();
        model->addFault((c.hpp20 ? Fault::hpp20Error(c.code) : Fault::hpp10Error(c.code)).on(EchoFeature::Id));
        Bytes rsp;
        const bool ok = f->sendFeatureCommand(1, {0x42}, rsp, devio::NoCache);
        if (c.retried) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(model->requestCount(EchoFeature::Id), 2u);
            EXPECT_EQ(model->requestCount(0x0000, 1), 1u) << "a ping before the retry";
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(devio::errcode, c.error);
            EXPECT_EQ(devio::errcode_sys, c.code);
            EXPECT_EQ(model->requestCount(EchoFeature::Id), 1u) << "hard errors are not retried";
            const auto writes = log->of("write");
            ASSERT_FALSE(writes.empty());
            EXPECT_TRUE(writes.back().data.empty());
            EXPECT_EQ(writes.back().value, c.error);
        }
    }
}

TEST_F(DeviceTest, MatchesHeaderAndPayloadWithBytesBeyondTheEndAsZero)
{
    using devio::Device;
    EXPECT_FALSE(Device::matchCmdHeader({}, {0x11, 0xFF, 1, 0x1A}));
    EXPECT_FALSE(Device::matchCmdHeader({0x10, 0xFF, 1, 0x1A}, {}));
    EXPECT_TRUE(Device::matchCmdHeader({0x10, 0xFF, 1, 0x1A}, {0x11, 0xFF, 1, 0x1A, 9, 9}));
    EXPECT_FALSE(Device::matchCmdHeader({0x10, 0xFF, 1, 0x1A}, {0x11, 0xFF, 1, 0x1B}));
    EXPECT_TRUE(Device::matchCmdHeader({0x10, 0xFF}, {0x11, 0xFF, 0, 0}));
    EXPECT_TRUE(Device::matchCmdPayload({0x10, 0xFF, 0, 0x1A}, {0x11, 0xFF, 0, 0x1A, 5}, {}));
    EXPECT_TRUE(Device::matchCmdPayload({0x10, 0xFF, 0, 0x1A, 0, 0, 7}, {0x11, 0xFF, 0, 0x1A, 0, 0, 7}, {2}));
    EXPECT_FALSE(Device::matchCmdPayload({0x10, 0xFF, 0, 0x1A, 0, 0, 7}, {0x11, 0xFF, 0, 0x1A, 0, 0, 8}, {2}));
    // The command is shorter than the position: its byte counts as 0.
    EXPECT_TRUE(Device::matchCmdPayload({0x10, 0xFF, 0, 0x1A}, {0x11, 0xFF, 0, 0x1A, 0, 0, 0}, {2}));
    EXPECT_FALSE(Device::matchCmdPayload({0x10, 0xFF, 0, 0x1A}, {0x11, 0xFF, 0, 0x1A, 0, 0, 3}, {2}));
    EXPECT_TRUE(Device::matchCmdPayload({0x10, 0xFF, 0, 0x1A, 0, 0, 0}, {0x11, 0xFF, 0, 0x1A}, {2, 40}));
}

TEST_F(DeviceTest, RetriesAfterNoResponseWithPingsAndRaisesTheTimeoutOnce)
{
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    EXPECT_EQ(device->command_timeout_ms(), 200);
    model->clearRequests();
    model->addFault(Fault::drop().on(EchoFeature::Id).count(2));
    Bytes rsp;
    ASSERT_TRUE(f->sendFeatureCommand(2, {0x33}, rsp, devio::NoCache));
    EXPECT_EQ(device->command_timeout_ms(), 300);

    const auto reqs = model->requests();
    // command, ping, command, ping, command (the firmware check runs before the
    // retry after a no-response, reading 0x0003 without the cache)
    std::vector<std::string> kinds;
    for (const auto& r : reqs) {
        if (r[2] == echoIndex)
            kinds.push_back("cmd");
        else if (r[2] == 0 && (r[3] >> 4) == 1 && r.size() == 7 && r[6] != 0)
            kinds.push_back("ping");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"cmd", "ping", "cmd", "ping", "cmd"}));
    for (const auto& r : reqs) {
        if (r[2] == 0 && (r[3] >> 4) == 1 && r.size() == 7 && r[6] != 0) {
            EXPECT_EQ(r[0], 0x10);
            EXPECT_EQ(r[1], 0xFF);
            EXPECT_EQ(r[4], 0);
            EXPECT_EQ(r[5], 0);
            EXPECT_GE(r[6], 16);
        }
    }
    EXPECT_GE(model->requestCount(0x0003, 1), 1u) << "a no-response arms the firmware check";
}

TEST_F(DeviceTest, SoftPingFailureUsesAnAttemptAndHardPingFailureEndsTheCommand)
{
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    Bytes rsp;
    ASSERT_TRUE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));  // the ping after loading is done

    model->clearRequests();
    model->addFault(Fault::hpp20Error(sim::Hpp20Error::Busy).on(EchoFeature::Id));
    model->addFault(Fault::drop().on(0x0000, 1));
    ASSERT_TRUE(f->sendFeatureCommand(2, {2}, rsp, devio::NoCache));
    EXPECT_EQ(model->requestCount(0x0000, 1), 2u) << "the dropped ping is followed by another ping";
    EXPECT_EQ(model->requestCount(EchoFeature::Id), 2u);

    // HID++ 1.0 busy (error 15) is retried for a command but final for a ping.
    model->clearRequests();
    model->addFault(Fault::hpp20Error(sim::Hpp20Error::Busy).on(EchoFeature::Id));
    model->addFault(Fault::hpp10Error(sim::Hpp10Error::Busy).on(0x0000, 1));
    EXPECT_FALSE(f->sendFeatureCommand(2, {3}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, 15u);
    EXPECT_EQ(model->requestCount(EchoFeature::Id), 1u);
}

TEST_F(DeviceTest, SilentUsbDeviceUsesEveryAttemptAndEndsWithNoResponse)
{
    auto s = fastSettings();
    s.commandTimeoutMs = 15;
    s.raisedCommandTimeoutMs = 20;
    s.pingBackoffBaseMs = 0;
    devio::Device::set_default_settings(s);
    options.commandTimeoutMs = 5000;  // roomy until the device is silent, as below
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    hw->setCommandTimeoutMs(10);
    log->attach(device);
    model->setSilent(true);
    model->clearRequests();
    Bytes rsp;
    EXPECT_FALSE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::NoResponse);
    // 11 attempts: the first sends the command, each later one starts with a ping that times out.
    EXPECT_EQ(model->requestCount(EchoFeature::Id), 1u);
    EXPECT_EQ(model->requestCount(0x0000, 1), 10u);
    EXPECT_TRUE(log->of("disconnect").empty());
    EXPECT_EQ(device->configuration_cookie(), 0);
}

TEST_F(DeviceTest, SilentWirelessDeviceIsDeclaredDisconnected)
{
    options.busType = devio::BusTypeBluetooth;
    auto s = fastSettings();
    s.commandTimeoutMs = 15;
    s.raisedCommandTimeoutMs = 20;
    devio::Device::set_default_settings(s);
    // Short timeouts for the silent device only: until then the hardware's
    // roomy one holds (the longer of the two counts), so that the feature
    // lookup is answered in time however loaded the machine is.
    options.commandTimeoutMs = 5000;
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    hw->setCommandTimeoutMs(10);
    log->attach(device, devio::DeliveryImmediate);
    model->setSilent(true);
    model->clearRequests();
    Bytes rsp;
    EXPECT_FALSE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    // Attempts 0 to 4 run; attempt 5 gives up before sending.
    EXPECT_EQ(model->requestCount(EchoFeature::Id) + model->requestCount(0x0000, 1), 5u);
    EXPECT_EQ(log->lifecycle(), (std::vector<std::string>{"disconnect"}));
}

TEST_F(DeviceTest, WaitsForTheLongerOfItsOwnAndTheHardwareTimeout)
{
    auto settings = fastSettings();
    settings.commandTimeoutMs = 40;
    devio::Device::set_default_settings(settings);
    // The hardware's timeout is the longer one from the start: a loaded
    // machine's slow reply to a set-up request must not raise the device's own.
    options.commandTimeoutMs = 400;
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    model->clearRequests();
    model->addFault(Fault::delayBy(150ms).on(EchoFeature::Id));
    Bytes rsp;
    ASSERT_TRUE(f->sendFeatureCommand(2, {7}, rsp, devio::NoCache));
    EXPECT_EQ(model->requestCount(EchoFeature::Id), 1u) << "no retry: the reply came within the hardware's timeout";
    EXPECT_EQ(device->command_timeout_ms(), 40);
}

TEST_F(DeviceTest, SoftwareIdClashSwitchesToTheLeastRecentlySeenId)
{
    auto f = ready();
    ASSERT_TRUE(f);
    Bytes rsp;
    const Byte old = static_cast<Byte>(device->swid());
    // Another program answers with our software ID (and later with 15).
    const Bytes theirs = longReport({0x11, 0xFF, echoIndex, static_cast<Byte>(0x50 | old)});
    hw->inject(theirs);
    Bytes fifteen = theirs;
    fifteen[3] = 0x5F;
    hw->inject(fifteen);
    ASSERT_TRUE(hw->waitIdle());

    model->clearRequests();
    ASSERT_TRUE(f->sendFeatureCommand(2, {2}, rsp, devio::NoCache));
    const Byte now = static_cast<Byte>(device->swid());
    EXPECT_NE(now, old);
    EXPECT_EQ(now, 14 == old ? 13 : 14) << "the highest ID never seen";
    const auto reqs = model->requests();
    ASSERT_EQ(reqs.size(), 2u) << "a ping with the new ID, then the command";
    EXPECT_EQ(reqs[0][2], 0);
    EXPECT_EQ(reqs[0][3], 0x10 | now);
    EXPECT_EQ(reqs[1][3], 0x20 | now);
}

TEST_F(DeviceTest, ReplyWithWrongEchoDoesNotCompleteAPingAndForcesANewSoftwareId)
{
    build();
    auto root = device->feature<devio::IFeature0000Root>();
    ASSERT_TRUE(root);
    auto f = echo();
    Bytes rsp;
    ASSERT_TRUE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
    const Byte old = static_cast<Byte>(device->swid());
    const Bytes wrong = longReport({0x11, 0xFF, 0x00, static_cast<Byte>(0x10 | old), 4, 2, 0x41});
    model->addFault(Fault::before(wrong).on(0x0000, 1));
    ASSERT_TRUE(root->Ping(0x42)) << devio::errcode;
    ASSERT_TRUE(f->sendFeatureCommand(2, {2}, rsp, devio::NoCache));
    EXPECT_NE(device->swid(), old);
}

TEST_F(DeviceTest, ReplyWithAnotherSoftwareIdIsAnotherProgramsAndTheRetrySucceeds)
{
    auto f = ready();
    ASSERT_TRUE(f);
    Bytes rsp;
    // The reply's swid nibble is changed: it is another program's reply, so our
    // command gets none and times out, then the retry succeeds.
    model->clearRequests();
    model->addFault(Fault::foreignSwid(3).on(EchoFeature::Id));
    ASSERT_TRUE(f->sendFeatureCommand(2, {2}, rsp, devio::NoCache));
    EXPECT_EQ(model->requestCount(EchoFeature::Id), 2u);
}

// A reply that comes after its request was given up (its wait ended, the
// request went out again) names only the feature and the function, as a
// read's reply names no address: it must never be taken for the answer to a
// later request of the same feature and function, whether it comes while the
// request's own retry waits or while the next request does.
TEST_F(DeviceTest, LateReplyToAGivenUpRequestIsNeverTakenForALaterOnesAnswer)
{
    auto s = fastSettings();
    s.commandTimeoutMs = 20;
    s.raisedCommandTimeoutMs = 20;
    devio::Device::set_default_settings(s);
    for (const int releasedWith : {1, 2}) {
        SCOPED_TRACE("released with the " + std::to_string(releasedWith) + ". request after it");
        options.commandTimeoutMs = 5000;  // the hardware's, the longer: every answer comes within it
        build();
        auto f = echo();
        ASSERT_TRUE(f);
        log->attach(device, devio::DeliveryImmediate);
        Bytes rsp;
        ASSERT_TRUE(f->sendFeatureCommand(2, {0x01}, rsp, devio::NoCache));

        // The first read's answer is held back past its wait, and comes just
        // before the answer to a later request of the same function.
        model->addFault(Fault::heldUntil(releasedWith).on(EchoFeature::Id, 2));
        hw->setCommandTimeoutMs(100);
        ASSERT_TRUE(f->sendFeatureCommand(2, {0x11}, rsp, devio::NoCache)) << devio::errcode;
        EXPECT_EQ(rsp.at(0), 0x11);
        hw->setCommandTimeoutMs(5000);
        model->clearRequests();
        for (const Byte param : {Byte(0x22), Byte(0x33)}) {
            ASSERT_TRUE(f->sendFeatureCommand(2, {param}, rsp, devio::NoCache)) << devio::errcode;
            EXPECT_EQ(rsp.at(0), param) << "a later request took the given-up request's reply";
        }
        ASSERT_TRUE(hw->waitIdle());
        // Known as stale, not as another program's reply with our software ID:
        // no new software ID, no ping; each request went out once.
        std::vector<Byte> sent;
        for (const auto& r : model->requests())
            sent.push_back(r.at(2) == echoIndex ? r.at(4) : 0);
        EXPECT_EQ(sent, (std::vector<Byte>{0x22, 0x33}));
        bool stale = false;
        for (const auto& e : log->of("report"))
            if (e.data.size() > 4 && e.data[2] == echoIndex && e.data[4] == 0x11 && e.value == IDevice::ReportForeign)
                stale = true;
        EXPECT_TRUE(stale) << "the late reply is passed on as not ours";
        TearDown();
        SetUp();
        devio::Device::set_default_settings(s);
    }
}

// A device whose software ID changes once a request has been answered, as when
// another request on the device picks a new one meanwhile.
class SwidChangingDevice : public devio::Device {
public:
    using Device::Device;
    unsigned swid() override { return changed ? (Device::swid() % 15) + 1 : Device::swid(); }
    bool sendSynchronousCommand(const Bytes& request, Bytes& reply, devio::Cached cached,
                                const std::vector<unsigned>& match) override
    {
        const bool ok = Device::sendSynchronousCommand(request, reply, cached, match);
        changed = changeAfter && ok;
        return ok;
    }
    std::atomic<bool> changed{false};
    std::atomic<bool> changeAfter{false};
};

TEST_F(DeviceTest, ReplyWithAnotherSoftwareIdFailsTheFeatureCheck)
{
    core = std::make_shared<sim::CoreDevice>(false);
    core->addFeature(std::make_shared<EchoFeature>());
    model = core;
    hw = sim::SimHardwareDevice::create(model, options);
    manager = devio::cdevio.getimpl();
    auto changing = devio::Device::make<SwidChangingDevice>(manager, hw);
    device = changing;
    device->initDevice(manager);
    log = std::make_unique<EventLog>();
    auto f = echo();
    ASSERT_TRUE(f);
    changing->changeAfter = true;
    Bytes rsp{0xAA};
    EXPECT_FALSE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::ErrGeneric);
    ASSERT_NE(devio::errcode_str, nullptr);
    EXPECT_STREQ(devio::errcode_str, "response does not match command");
    EXPECT_EQ(rsp, Bytes{0xAA}) << "the reply is not handed out";
}

TEST_F(DeviceTest, WriteReportSubscriberMaySendACommandToTheSameDevice)
{
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    struct Resender : devio::Subscriber<IDevice::WriteReport> {
        std::shared_ptr<devio::IFeature> feature;
        std::atomic<int> nested{0};
        std::atomic<bool> ok{false};
        void onWriteReport(const Bytes& data, devio::ErrorCode, unsigned) override
        {
            if (data.size() > 4 && data[4] == 0x77 && nested++ == 0) {
                Bytes rsp;
                ok = feature->sendFeatureCommand(2, {0x78}, rsp, devio::NoCache);
            }
        }
    } resender;
    resender.feature = f;
    ASSERT_TRUE(resender.subscribe(device, devio::DeliveryImmediate));
    auto done = std::async(std::launch::async, [&] {
        Bytes rsp;
        return f->sendFeatureCommand(2, {0x77}, rsp, devio::NoCache);
    });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "deadlock";
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(resender.ok);
    resender.unsubscribe(device);
}

// A subscriber of the device's reports asks the device from the input thread
// while another thread's command waits for a late reply, which only that
// thread can deliver: refused at once with error 26, before any lock, so the
// waiting command gets its reply without a retry and the configuration stays.
TEST_F(DeviceTest, CommandOnTheInputThreadIsRefusedAtOnce)
{
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    auto asFeature = std::dynamic_pointer_cast<devio::Feature>(f);
    ASSERT_TRUE(asFeature && asFeature->set_configured()) << "error " << devio::errcode;
    const auto cookie = rigged->configuration_cookie();
    ASSERT_NE(cookie, 0);
    struct Asker : devio::Subscriber<IDevice::Report> {
        void onReport(const Bytes&, unsigned, unsigned, IDevice::ReportType) override
        {
            Bytes rsp;
            const bool ok = feature->sendFeatureCommand(3, {0x66}, rsp, devio::NoCache);
            std::lock_guard<std::mutex> guard(mutex);
            errors.push_back(ok ? 0 : devio::errcode);
        }
        std::vector<devio::ErrorCode> got()
        {
            std::lock_guard<std::mutex> guard(mutex);
            return errors;
        }
        std::shared_ptr<devio::IFeature> feature;
        std::mutex mutex;
        std::vector<devio::ErrorCode> errors;
    } asker;
    asker.feature = f;
    ASSERT_TRUE(asker.subscribe(device, devio::DeliveryImmediate));
    model->clearRequests();
    model->addFault(Fault::delayBy(150ms).on(EchoFeature::Id));
    auto waiting = std::async(std::launch::async, [&] {
        Bytes rsp;
        return f->sendFeatureCommand(2, {0x55}, rsp, devio::NoCache);
    });
    ASSERT_TRUE(runUntil([&] { return model->requestCount(EchoFeature::Id) > 0; }, 30000ms));
    model->sendInput(longReport({0x11, 0xFF, 0x00, 0x00}));  // any report (an event of the root)
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiting.get()) << "error " << devio::errcode;
    ASSERT_TRUE(hw->waitIdle());
    asker.unsubscribe(device);
    const auto errors = asker.got();
    ASSERT_FALSE(errors.empty());
    for (auto error : errors)
        EXPECT_EQ(error, devio::ErrWriteOnReaderThread);
    EXPECT_EQ(model->requestCount(EchoFeature::Id), 1u) << "only the waiting command reached the device";
    EXPECT_EQ(model->requestCount(0x0000), 0u) << "no ping: the late reply was not given up";
    EXPECT_EQ(rigged->configuration_cookie(), cookie);
}

TEST_F(DeviceTest, FailedWritesAbandonAndRemoval)
{
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    log->attach(device);
    Bytes rsp;

    hw->setWriteError(devio::ErrWriteFailed, 0xE0001234);
    EXPECT_FALSE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::ErrWriteFailed);
    EXPECT_EQ(devio::errcode_sys, 0xE0001234u);

    hw->setWriteError(0);
    hw->setConnected(false);
    log->clear();
    EXPECT_FALSE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    ASSERT_FALSE(log->of("write").empty());
    EXPECT_EQ(log->of("write").back().value, devio::NotConnected);
    hw->setConnected(true);

    model->setSilent(true);
    auto waiting = std::async(std::launch::async, [&] {
        Bytes r;
        const bool ok = f->sendFeatureCommand(2, {1}, r, devio::NoCache);
        return std::make_pair(ok, devio::errcode);
    });
    std::this_thread::sleep_for(10ms);
    device->abandon();
    const auto result = waiting.get();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, devio::ErrAbandoned);
    EXPECT_FALSE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::ErrAbandoned);

    device->uninitDevice();
    EXPECT_TRUE(device->isRemoved());
    EXPECT_FALSE(hw->isOpen());
}

TEST_F(DeviceTest, RemovedDeviceRefusesCommands)
{
    build();
    auto f = echo();
    ASSERT_TRUE(f);
    device->uninitDevice();
    Bytes rsp;
    EXPECT_FALSE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
    EXPECT_FALSE(f->sendFeatureCommand(2, {1}));
    EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
}

// The hardware device's subscriptions of the device object.
std::uint32_t readSubscriptions(sim::SimHardwareDevice& hw)
{
    return static_cast<devio::Producer<devio::IHardwareDevice::Read>&>(hw).subscriptions_total();
}
std::uint32_t connectSubscriptions(sim::SimHardwareDevice& hw)
{
    return static_cast<devio::Producer<devio::IHardwareDevice::Connect>&>(hw).subscriptions_total();
}

// A removed or abandoned device never subscribes to its hardware device again:
// it would re-open it and read beside its successor.
TEST_F(DeviceTest, GoneDeviceDoesNotSubscribeAgain)
{
    struct Case {
        const char* what;
        bool startFirst;  // requests went through before the device went
        std::function<void(devio::Device&)> gone;
        std::function<bool(DeviceTest&)> use;
        devio::ErrorCode error;  // 0: no error expected
    };
    auto sendRequest = [](DeviceTest& t) {
        Bytes reply;
        return t.device->sendSynchronousCommand(t.request(t.echoIndex, 2, {1}), reply, devio::NoCache);
    };
    auto askConnected = [](DeviceTest& t) { return t.device->connected(); };
    const Case cases[] = {
        {"removed, then a request", true, [](devio::Device& d) { d.uninitDevice(); }, sendRequest,
         devio::ErrDeviceRemoved},
        {"removed, then connected()", true, [](devio::Device& d) { d.uninitDevice(); }, askConnected, 0},
        {"removed before any request", false, [](devio::Device& d) { d.uninitDevice(); }, sendRequest,
         devio::ErrDeviceRemoved},
        {"abandoned before any request", false, [](devio::Device& d) { d.abandon(); }, sendRequest,
         devio::ErrAbandoned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.startFirst)
            ready();
        else
            build();
        c.gone(*device);
        const auto opened = hw->isOpen();
        devio::clearError();
        const bool result = c.use(*this);
        if (c.error != 0) {
            EXPECT_FALSE(result);
            EXPECT_EQ(devio::errcode, c.error);
        }
        EXPECT_EQ(readSubscriptions(*hw), 0u);
        EXPECT_EQ(connectSubscriptions(*hw), 0u);
        EXPECT_EQ(hw->isOpen(), opened);
        TearDown();
        SetUp();
    }
}

// Unplugging while a handler on the reader thread asks connected(): ending
// the subscriptions waits for that handler, so it must not wait for a lock
// that the unplugging thread holds.
TEST_F(DeviceTest, UnplugWhileAReaderThreadHandlerAsksConnected)
{
    ready();
    struct Asker : devio::Subscriber<IDevice::Report> {
        std::shared_ptr<devio::IDevice> device;
        std::atomic<bool> entered{false};
        std::atomic<bool> answered{false};
        void onReport(const Bytes&, unsigned, unsigned, IDevice::ReportType) override
        {
            if (entered.exchange(true))
                return;
            // The unplug sets the removed flag first, then ends the subscriptions.
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (!device->isRemoved() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
            device->connected();
            answered = true;
        }
    };
    Asker asker;
    asker.device = device;
    ASSERT_TRUE(asker.subscribe(device, devio::DeliveryImmediate));
    hw->inject(longReport({0x11, 0xFF, 0x7E, 0x00}));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!asker.entered && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(asker.entered);
    finishesWithin(
        30000ms, [&] { device->uninitDevice(); }, "uninitDevice");
    EXPECT_TRUE(asker.answered);
    EXPECT_EQ(readSubscriptions(*hw), 0u);
    EXPECT_EQ(connectSubscriptions(*hw), 0u);
    asker.device.reset();
}

// The first subscription to the device's write reports subscribes it to the
// hardware device's writes, which waits for a write handler running on the
// writing thread; that handler may ask connected(), so the subscription hook
// must not hold a lock that connected() takes.
TEST_F(DeviceTest, WriteReportSubscriptionWhileAWriteHandlerAsksConnected)
{
    ready();
    struct Asker : devio::Subscriber<devio::IHardwareDevice::Write> {
        std::shared_ptr<devio::IDevice> device;
        std::atomic<bool> entered{false};
        std::atomic<bool> answered{false};
        void onWrite(Bytes, devio::ErrorCode, unsigned) override
        {
            if (entered.exchange(true))
                return;
            std::this_thread::sleep_for(50ms);  // the other thread subscribes meanwhile
            device->connected();
            answered = true;
        }
    };
    Asker asker;
    asker.device = device;
    ASSERT_TRUE(asker.subscribe(hw, devio::DeliveryImmediate));
    std::thread writer([&] { hw->write(request(echoIndex, 2, {1}), false); });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!asker.entered && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(asker.entered);
    finishesWithin(
        30000ms,
        [&] { EXPECT_TRUE(log->devio::Subscriber<IDevice::WriteReport>::subscribe(device, devio::DeliveryImmediate)); },
        "subscribing to write reports");
    writer.join();
    EXPECT_TRUE(asker.answered);
    asker.unsubscribe(hw);
    asker.device.reset();
}

TEST_F(DeviceTest, LateRepliesBehindAReceiverArmTheWorkaround)
{
    // A reply late only because a loaded machine ran the device late must not
    // arm the workaround here: the exchanges wait long.
    auto settings = fastSettings();
    settings.commandTimeoutMs = 2000;
    settings.raisedCommandTimeoutMs = 3000;
    devio::Device::set_default_settings(settings);
    options.busType = devio::BusTypeReceiver;
    options.path = "USB Receiver@14200000/IOUSBHostInterface@2/dev1";
    build();
    EXPECT_EQ(device->lock_name(), "USB_Receiver@14200000");
    auto f = echo();
    ASSERT_TRUE(f);
    Bytes rsp;
    ASSERT_TRUE(f->sendFeatureCommand(2, {1}, rsp, devio::NoCache));
    EXPECT_FALSE(device->brb_active());
    const Byte swid = static_cast<Byte>(device->swid());

    // The receiver holds the reply back and delivers it with the next request.
    const Bytes late = longReport({0x11, 0xFF, echoIndex, static_cast<Byte>(0x20 | swid), 9});
    model->addFault(Fault::drop().on(EchoFeature::Id));
    model->addFault(Fault::before(late).on(0x0000, 1));
    ASSERT_TRUE(f->sendFeatureCommand(2, {9}, rsp, devio::NoCache)) << devio::errcode;
    EXPECT_TRUE(device->brb_active());

    // From now on every command is followed by a flushing protocol request.
    ASSERT_TRUE(hw->waitIdle());
    model->clearRequests();
    ASSERT_TRUE(f->sendFeatureCommand(2, {3}, rsp, devio::NoCache));
    ASSERT_TRUE(hw->waitIdle());
    const auto reqs = model->requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs.back(), (Bytes{0x00, 0x00, 0x00, static_cast<Byte>(0x10 | device->swid()), 0, 0, 0}));
}

}  // namespace
}  // namespace devio_test

namespace devio_test {
namespace {

TEST_F(DeviceTest, DestroyedDeviceLeavesNothingBehindThatHoldsIt)
{
    build(true);
    auto f = echo();
    ASSERT_TRUE(f);
    ASSERT_TRUE(device->connected());
    // A timer running, queued events waiting, reports still arriving.
    Bytes rsp;
    ASSERT_TRUE(f->sendFeatureCommand(2, {1}, rsp, devio::UseCache));
    hw->setConnected(false);
    hw->setConnected(true);
    ASSERT_TRUE(hw->waitIdle());
    // The reports arrive before, during and after the destruction, at most 50
    // in each of the two steps: a late thread meets as many as a prompt one,
    // not a backlog that grows with its delay.
    std::atomic<bool> stop{false};
    std::atomic<int> step{0};
    std::thread noise([&] {
        Bytes note(20, 0);
        note[0] = 0x11, note[1] = 0xFF, note[2] = echoIndex, note[3] = 0x00;
        int sent = 0;
        while (!stop) {
            if (sent < 50 * (step + 1)) {
                hw->inject(note);
                ++sent;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::this_thread::sleep_for(5ms);
    std::weak_ptr<devio::Device> weak = device;
    log.reset();
    rigged.reset();
    device.reset();
    f.reset();
    EXPECT_TRUE(weak.expired());
    ++step;
    std::this_thread::sleep_for(5ms);
    stop = true;
    noise.join();
    drain();  // nothing queued for the device may run now
    EXPECT_EQ(manager->runloop_events_pending(), 0u);
}

// The simulated link: a report sent before the link drops arrives ahead of
// the drop however late the adapter's thread runs (a reply on its way when a
// device restarts is not lost); one due after the drop does not arrive.
TEST_F(DeviceTest, SimulatedLinkDeliversWhatWasSentBeforeItDropped)
{
    struct Seen : devio::Subscriber<devio::IHardwareDevice::Read>, devio::Subscriber<devio::IHardwareDevice::Connect> {
        std::mutex mutex;
        std::vector<std::string> events;
        Bytes watched;  // the report this test sends; the device's own traffic is not noted
        void note(std::string what)
        {
            std::lock_guard<std::mutex> guard(mutex);
            events.push_back(std::move(what));
        }
        void onRead(Bytes report, bool, unsigned, unsigned) override
        {
            if (report == watched)
                note("read");
        }
        void onDisconnect(std::shared_ptr<devio::IHardwareDevice>) override { note("drop"); }
    };
    struct Case {
        std::chrono::milliseconds injectDelay;
        std::vector<std::string> expected;
    };
    build();
    Seen seen;
    seen.watched = Bytes(20, 0);
    seen.watched[0] = 0x11, seen.watched[1] = 0xFF, seen.watched[2] = echoIndex, seen.watched[4] = 0x5A;
    ASSERT_TRUE(seen.devio::Subscriber<devio::IHardwareDevice::Read>::subscribe(hw, devio::DeliveryImmediate));
    ASSERT_TRUE(seen.devio::Subscriber<devio::IHardwareDevice::Connect>::subscribe(hw, devio::DeliveryImmediate));
    hw->setLatency(200ms);  // the adapter's thread is late
    for (const Case& c : {Case{0ms, {"read", "drop"}}, Case{400ms, {"drop"}}}) {
        SCOPED_TRACE(c.injectDelay.count());
        hw->inject(seen.watched, c.injectDelay);
        hw->setConnected(false);
        ASSERT_TRUE(hw->waitIdle(10s));
        {
            std::lock_guard<std::mutex> guard(seen.mutex);
            EXPECT_EQ(seen.events, c.expected);
            seen.events.clear();
        }
        hw->setConnected(true);
        ASSERT_TRUE(hw->waitIdle(10s));
        std::lock_guard<std::mutex> guard(seen.mutex);
        seen.events.clear();
    }
    seen.devio::Subscriber<devio::IHardwareDevice::Read>::unsubscribe(hw);
    seen.devio::Subscriber<devio::IHardwareDevice::Connect>::unsubscribe(hw);
}

}  // namespace
}  // namespace devio_test
