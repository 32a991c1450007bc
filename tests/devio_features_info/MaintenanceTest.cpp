// Maintenance features: 0x1802 reset, 0x1805 out-of-box state, 0x1E00 hidden features, 0x1800 generic test.
#include <mutex>

#include "Feature1800GenericTest.h"
#include "Feature1802DeviceReset.h"
#include "Feature1805OOBState.h"
#include "Feature1E00EnableHiddenFeatures.h"
#include "InfoFixture.h"
#include "sim/features/MaintenanceFeatures.h"

namespace info_test {
namespace {

using devio::IFeature1800GenericTest;
using devio::IFeature1802DeviceReset;
using devio::IFeature1805OOBState;
using devio::IFeature1E00EnableHiddenFeatures;

class MaintenanceTest : public InfoFixture {};

TEST_F(MaintenanceTest, ResetAndOutOfBoxTellWhetherTheDeviceTookThem)
{
    // The first reset and out-of-box calls below have no answer queued and are still expected to
    // succeed, so an unscripted request on these handlers gets a successful reply.
    auto resetHandler = script(0x1802);
    auto oobHandler = script(0x1805);
    auto reset = feature<IFeature1802DeviceReset>();
    auto oob = feature<IFeature1805OOBState>();
    ASSERT_TRUE(reset && oob);

    EXPECT_TRUE(reset->forceDeviceReset());
    EXPECT_TRUE(oob->SetOobState());
    // Each queued error answers only the next request of its feature. Each failing call returns
    // false and leaves a code in devio::errcode: 48 after the HardwareError and 53 after
    // Unsupported, as the checks below expect.
    resetHandler->queue(sim::Answer::error(sim::Hpp20Error::HardwareError));
    oobHandler->queue(sim::Answer::error(sim::Hpp20Error::Unsupported));
    EXPECT_FALSE(reset->forceDeviceReset());
    EXPECT_EQ(devio::errcode, 48u);
    EXPECT_FALSE(oob->SetOobState());
    EXPECT_EQ(devio::errcode, 53u);

    // Each feature got exactly two requests, one from the successful call and one from the failed
    // call. Both calls send function 0 with no parameters, so checking the first is enough.
    for (std::uint16_t id : {0x1802, 0x1805}) {
        const auto sent = sentTo(id);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_TRUE(IsRequest(sent[0], 0, {}));
    }
}

TEST_F(MaintenanceTest, HiddenFeaturesSwitch)
{
    auto handler = script(0x1E00);
    auto hidden = feature<IFeature1E00EnableHiddenFeatures>();
    ASSERT_TRUE(hidden);
    // The set calls only need a successful answer. SetEnableHiddenFeatures(true) sends function 1
    // with {0x01}, and false sends {0x00}, as sent[0] and sent[1] confirm.
    handler->queueReply({0x01});
    ASSERT_TRUE(hidden->SetEnableHiddenFeatures(true));
    ASSERT_TRUE(hidden->SetEnableHiddenFeatures(false));

    // Only 1 means enabled.
    bool enabled = true;
    handler->queueReply({0x02});
    ASSERT_TRUE(hidden->GetEnableHiddenFeatures(enabled));
    EXPECT_FALSE(enabled);
    handler->queueReply({0x01});
    ASSERT_TRUE(hidden->GetEnableHiddenFeatures(enabled));
    EXPECT_TRUE(enabled);

    // A failed read leaves the out-parameter as it was. Here that is true, from the 0x01 read just
    // before.
    handler->queue(sim::Answer::error(sim::Hpp20Error::InvalidArgument));
    EXPECT_FALSE(hidden->GetEnableHiddenFeatures(enabled));
    EXPECT_TRUE(enabled);

    const auto sent = sentTo(0x1E00);
    // The five requests are two sets and three gets. The get goes out as function 0 with no
    // parameters.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(IsRequest(sent[0], 1, {0x01}));
    EXPECT_TRUE(IsRequest(sent[1], 1, {0x00}));
    EXPECT_TRUE(IsRequest(sent[2], 0, {}));
}

TEST_F(MaintenanceTest, EndToEndResetForgetsTheHiddenFeaturesSwitch)
{
    // add() registers stateful simulated features with the model. Unlike script(), the replies
    // come from their state, and the test can inspect that state through resetSim, oobSim and
    // hiddenSim.
    auto resetSim = add(std::make_shared<sim::DeviceResetFeature>());
    auto oobSim = add(std::make_shared<sim::OobStateFeature>());
    auto hiddenSim = add(std::make_shared<sim::HiddenFeaturesFeature>());
    auto hidden = feature<IFeature1E00EnableHiddenFeatures>();
    auto reset = feature<IFeature1802DeviceReset>();
    auto oob = feature<IFeature1805OOBState>();
    ASSERT_TRUE(hidden && reset && oob);

    ASSERT_TRUE(hidden->SetEnableHiddenFeatures(true));
    EXPECT_TRUE(hiddenSim->enabled());
    bool enabled = false;
    ASSERT_TRUE(hidden->GetEnableHiddenFeatures(enabled));
    EXPECT_TRUE(enabled);

    ASSERT_TRUE(reset->forceDeviceReset());
    EXPECT_EQ(resetSim->resets(), 1u);
    // The simulated reset clears the hidden-features switch. The same get that returned true
    // before the reset now returns false.
    ASSERT_TRUE(hidden->GetEnableHiddenFeatures(enabled));
    EXPECT_FALSE(enabled);

    ASSERT_TRUE(oob->SetOobState());
    EXPECT_TRUE(oobSim->outOfBox());
}

// Collects each generic-test notification as its event number and raw data. Both the callback and
// count() take the mutex, so runUntil can poll count() while deliveries are still being appended.
struct TestResponses : devio::Subscriber<IFeature1800GenericTest::GenericResponse> {
    std::mutex mutex;
    std::vector<std::pair<int, Bytes>> seen;
    void onTestResponse(int event, const std::vector<Byte>& data) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen.emplace_back(event, data);
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return seen.size();
    }
};

// sendCommand compares the reply's first byte with the command it sent. The reply 0x20 to command
// 0x21 fails with ErrEchoMismatch and leaves the caller's buffer at {7}. A null reply pointer is
// accepted when only the echo matters.
TEST_F(MaintenanceTest, GenericCommandNeedsItsEcho)
{
    auto handler = script(0x1800);
    auto test = feature<IFeature1800GenericTest>();
    ASSERT_TRUE(test);

    handler->queueReply({0x21, 0xAA, 0xBB});
    Bytes reply;
    ASSERT_TRUE(test->sendCommand(0x21, {0x01, 0x02}, &reply));
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 3), (Bytes{0x21, 0xAA, 0xBB}));

    handler->queueReply({0x20, 0xAA});
    reply = {7};
    EXPECT_FALSE(test->sendCommand(0x21, {0x01, 0x02}, &reply));
    EXPECT_EQ(devio::errcode, devio::ErrEchoMismatch);
    EXPECT_EQ(reply, Bytes{7});

    handler->queueReply({0x05});
    EXPECT_TRUE(test->sendCommand(0x05, {}, nullptr));

    const auto sent = sentTo(0x1800);
    // Each request carries the command byte first and the data after it, all under function 0.
    // sent[1] comes from the mismatched call and is not checked.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(IsRequest(sent[0], 0, {0x21, 0x01, 0x02}));
    EXPECT_TRUE(IsRequest(sent[2], 0, {0x05}));
}

TEST_F(MaintenanceTest, EndToEndGenericTestEchoAndEventsUnparsed)
{
    // The simulated feature echoes the command and the data, so the first four reply bytes are
    // 0x42 0x10 0x20 0x30.
    auto sim = add(std::make_shared<sim::GenericTestFeature>());
    auto test = feature<IFeature1800GenericTest>();
    ASSERT_TRUE(test);
    Bytes reply;
    ASSERT_TRUE(test->sendCommand(0x42, {0x10, 0x20, 0x30}, &reply));
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x42, 0x10, 0x20, 0x30}));

    TestResponses responses;
    ASSERT_TRUE(responses.subscribe(test, devio::DeliveryQueued));
    // A short notification carries three bytes; every event number goes through.
    model->sendInput({sim::ShortReport, 0xFF, model->indexOf(0x1800), 0x30, 0x00, 0x00, 0x00});
    sim->sendEvent(*model, 9, {0xDE, 0xAD});
    // The raw report is expected to arrive as event 3 (0x30 with its high nibble taken) carrying
    // its three zero bytes. Simulated event 9 is expected to arrive as 16 bytes with its payload
    // at the start, as seen[1] checks.
    ASSERT_TRUE(runUntil([&] { return responses.count() == 2; }));
    std::lock_guard<std::mutex> guard(responses.mutex);
    EXPECT_EQ(responses.seen[0].first, 3);
    EXPECT_EQ(responses.seen[0].second, (Bytes{0, 0, 0}));
    EXPECT_EQ(responses.seen[1].first, 9);
    ASSERT_EQ(responses.seen[1].second.size(), 16u);
    EXPECT_EQ(responses.seen[1].second[1], 0xAD);
}

}  // namespace
}  // namespace info_test
