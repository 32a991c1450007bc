// Battery features 0x1000 and 0x1001.
#include <atomic>
#include <mutex>

#include "Feature1000BatteryUnifiedLeveStatus.h"
#include "Feature1001BatteryVoltage.h"
#include "InfoFixture.h"
#include "sim/features/BatteryFeatures.h"

namespace info_test {
namespace {

using devio::IFeature1000BatteryUnifiedLevelStatus;
using devio::IFeature1001BatteryVoltage;

// Keeps each level event's three values in arrival order; the mutex is held while appending, and
// the test takes it before reading events, as the runUntil predicates below do.
struct LevelRecorder : devio::Subscriber<IFeature1000BatteryUnifiedLevelStatus::Report> {
    std::mutex mutex;
    std::vector<std::array<short, 3>> events;
    void onBatteryLevelStatus(short a, short b, short c) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back({a, b, c});
    }
};

// Keeps each voltage event's BatteryInfo whole, under the same locking rule as LevelRecorder, so
// eventFlag and the decoded bits can be checked after delivery.
struct VoltageRecorder : devio::Subscriber<IFeature1001BatteryVoltage::Report> {
    std::mutex mutex;
    std::vector<IFeature1001BatteryVoltage::BatteryInfo> events;
    void OnBatteryInfoChange(const IFeature1001BatteryVoltage::BatteryInfo& info) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(info);
    }
};

class BatteryTest : public InfoFixture {};

TEST_F(BatteryTest, LevelStatusAndCapabilityDecodeTheirReplies)
{
    // Queued replies are used in request order: the first answers GetBatteryLevelStatus, the
    // second GetBatteryCapability.
    auto handler = script(0x1000);
    handler->queueReply({0x50, 0x40, 0x01});
    // Capability bytes decode as levels 0x04 = 4, flags 0x00, life from the big-endian pair 0x01
    // 0x2C = 300, and critical 0x05 = 5.
    handler->queueReply({0x04, 0x00, 0x01, 0x2C, 0x05});
    auto battery = feature<IFeature1000BatteryUnifiedLevelStatus>();
    ASSERT_TRUE(battery);

    short level = -1, next = -1, status = -1;
    // Each level byte maps to one output: 0x50 = 80, 0x40 = 64, 0x01 = 1.
    ASSERT_TRUE(battery->GetBatteryLevelStatus(&level, &next, &status));
    EXPECT_EQ(level, 80);
    EXPECT_EQ(next, 64);
    EXPECT_EQ(status, 1);

    short levels = -1, flags = -1;
    unsigned life = 0, critical = 0;
    ASSERT_TRUE(battery->GetBatteryCapability(&levels, &flags, &life, &critical));
    EXPECT_EQ(levels, 4);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(life, 300u);
    EXPECT_EQ(critical, 5u);

    const auto sent = sentTo(0x1000);
    ASSERT_EQ(sent.size(), 2u);
    // Level status is function 0 and capability function 1, both sent without parameters.
    EXPECT_TRUE(IsRequest(sent[0], 0, {}));
    EXPECT_TRUE(IsRequest(sent[1], 1, {}));

    // The capability comes from the reply cache the second time; the level never does.
    handler->setStanding(sim::Answer::reply({0x10, 0x20, 0x00}));
    // Null pointers are allowed for outputs the caller does not want.
    ASSERT_TRUE(battery->GetBatteryCapability(&levels, nullptr, &life, nullptr));
    EXPECT_EQ(life, 300u);
    ASSERT_TRUE(battery->GetBatteryLevelStatus(&level, nullptr, nullptr));
    // The level is fetched again, so it now shows the standing reply's 0x10 = 16.
    EXPECT_EQ(level, 16);
    // Two earlier requests plus the one new level request; the cached capability sent nothing.
    EXPECT_EQ(sentCount(0x1000), 3u);
}

TEST_F(BatteryTest, ShortOrFailedRepliesLeaveTheValuesAlone)
{
    // The comma operator runs script(0x1000) only to add the handler; battery takes the feature
    // object.
    auto battery = (script(0x1000), feature<IFeature1000BatteryUnifiedLevelStatus>());
    ASSERT_TRUE(battery);
    // Capability needs five payload bytes; a report cut to eight bytes carries four.
    model->addFault(sim::Fault::truncate(8).on(0x1000, 1));
    short levels = -1;
    unsigned life = 7;
    // The failed decode writes no output, so levels and life keep their sentinel values -1 and 7.
    EXPECT_FALSE(battery->GetBatteryCapability(&levels, nullptr, &life, nullptr));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    EXPECT_EQ(levels, -1);
    EXPECT_EQ(life, 7u);

    // A HardwareError reply to function 0 fails the call; errcode then holds 48 and level is left
    // untouched.
    model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x1000, 0));
    short level = -1;
    EXPECT_FALSE(battery->GetBatteryLevelStatus(&level, nullptr, nullptr));
    EXPECT_EQ(devio::errcode, 48u);
    EXPECT_EQ(level, -1);
}

TEST_F(BatteryTest, VoltageInfoDecodesVoltageAndFlags)
{
    auto handler = script(0x1001);
    // Voltage is the first two bytes big-endian, 0x0E10 = 3600 and then 0x0FA0 = 4000; the third
    // byte holds the flags.
    handler->queueReply({0x0E, 0x10, 0x00});
    handler->queueReply({0x0F, 0xA0, 0x8B});
    auto battery = feature<IFeature1001BatteryVoltage>();
    ASSERT_TRUE(battery);

    IFeature1001BatteryVoltage::BatteryInfo info;
    info.eventFlag = true;  // left as the caller set it
    ASSERT_TRUE(battery->getBatteryInfo(info));
    EXPECT_EQ(info.voltage, 3600);
    EXPECT_FALSE(info.bit7);
    EXPECT_FALSE(info.bit3);
    EXPECT_EQ(info.low3, 0u);
    EXPECT_TRUE(info.eventFlag);

    // Flag byte 0x8B is binary 1000 1011: bits 7 and 3 set and low three bits 011 = 3, where 0x00
    // left all of them clear.
    ASSERT_TRUE(battery->getBatteryInfo(info));
    EXPECT_EQ(info.voltage, 4000);
    EXPECT_TRUE(info.bit7);
    EXPECT_TRUE(info.bit3);
    EXPECT_EQ(info.low3, 3u);

    EXPECT_TRUE(battery->showBatteryStatus());
    const auto sent = sentTo(0x1001);
    ASSERT_EQ(sent.size(), 3u);
    // The two getBatteryInfo calls come first; showBatteryStatus is the third request, function 1
    // without parameters.
    EXPECT_TRUE(IsRequest(sent[2], 1, {}));
}

TEST_F(BatteryTest, LevelEventsOfAnyNumberAreProducedThroughTheQueue)
{
    script(0x1000);
    auto battery = feature<IFeature1000BatteryUnifiedLevelStatus>();
    ASSERT_TRUE(battery);
    LevelRecorder recorder;
    // Queued delivery holds events until the test pumps them with runUntil or drain.
    ASSERT_TRUE(recorder.subscribe(battery, devio::DeliveryQueued));

    // Event numbers 0 and 1 with the same payload both produce an event decoded as 80, 64, 1.
    model->notify(0x1000, 0, {0x50, 0x40, 0x01});
    model->notify(0x1000, 1, {0x50, 0x40, 0x01});
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard<std::mutex> guard(recorder.mutex);
        return recorder.events.size() == 2;
    }));
    for (const auto& e : recorder.events)
        EXPECT_EQ(e, (std::array<short, 3>{80, 64, 1}));

    // Fewer than three bytes: nothing produced, error 2 on the delivering thread.
    auto concrete = std::dynamic_pointer_cast<devio::Feature1000BatteryUnifiedLeveStatus>(battery);
    ASSERT_TRUE(concrete);
    devio::clearError();
    // clearError first, so the check sees only the error this two-byte report sets.
    concrete->onFeatureReport(0, {0x50, 0x40});
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    // drain runs anything queued, so a count still at 2 shows nothing was produced rather than not
    // yet delivered.
    drain();
    std::lock_guard<std::mutex> guard(recorder.mutex);
    EXPECT_EQ(recorder.events.size(), 2u);
}

TEST_F(BatteryTest, VoltageEventNeedsEventZeroAndFourBytes)
{
    script(0x1001);
    auto battery = feature<IFeature1001BatteryVoltage>();
    ASSERT_TRUE(battery);
    VoltageRecorder recorder;
    ASSERT_TRUE(recorder.subscribe(battery, devio::DeliveryQueued));

    // The feature index is byte 2 of every report for this feature and is needed to build the
    // short report by hand.
    const Byte index = model->indexOf(0x1001);
    // A short report carries only three bytes: ignored.
    model->sendInput({sim::ShortReport, 0xFF, index, 0x00, 0x0F, 0xA0, 0x8B});
    // Another event number: ignored.
    model->notify(0x1001, 1, {0x0F, 0xA0, 0x8B, 0x00});
    // Only this report, event 0 with four payload bytes, should reach the recorder.
    model->notify(0x1001, 0, {0x0F, 0xA0, 0x8B, 0x00});
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard<std::mutex> guard(recorder.mutex);
        return !recorder.events.empty();
    }));
    // runUntil stops at the first event; drain flushes the rest, so a count of 1 proves the two
    // earlier reports were dropped, not still queued.
    drain();
    std::lock_guard<std::mutex> guard(recorder.mutex);
    ASSERT_EQ(recorder.events.size(), 1u);
    const auto& info = recorder.events[0];
    // Info built from an event carries eventFlag set.
    EXPECT_TRUE(info.eventFlag);
    EXPECT_EQ(info.voltage, 4000);
    EXPECT_TRUE(info.bit7);
    EXPECT_TRUE(info.bit3);
    EXPECT_EQ(info.low3, 3u);
}

TEST_F(BatteryTest, EndToEndWithTheSimulatedBattery)
{
    auto levels = add(std::make_shared<sim::BatteryLevelStatusFeature>());
    auto voltage = add(std::make_shared<sim::BatteryVoltageFeature>());
    // Flag argument 0x02 gives low three bits 2, checked through getBatteryInfo below.
    voltage->setVoltage(3850, 0x02);
    auto battery = feature<IFeature1000BatteryUnifiedLevelStatus>();
    auto volts = feature<IFeature1001BatteryVoltage>();
    ASSERT_TRUE(battery && volts);

    LevelRecorder levelEvents;
    VoltageRecorder voltageEvents;
    ASSERT_TRUE(levelEvents.subscribe(battery, devio::DeliveryQueued));
    ASSERT_TRUE(voltageEvents.subscribe(volts, devio::DeliveryQueued));

    short level = 0, next = 0, status = 0;
    ASSERT_TRUE(battery->GetBatteryLevelStatus(&level, &next, &status));
    EXPECT_EQ(level, 100);
    EXPECT_EQ(next, 50);
    IFeature1001BatteryVoltage::BatteryInfo info;
    ASSERT_TRUE(volts->getBatteryInfo(info));
    EXPECT_EQ(info.voltage, 3850);
    EXPECT_EQ(info.low3, 2u);
    ASSERT_TRUE(volts->showBatteryStatus());
    // The simulated feature counts the showBatteryStatus requests it received: one.
    EXPECT_EQ(voltage->statusShown(), 1u);

    levels->changeLevel(*model, {25, 10, 1});
    // Each change makes the simulated feature send one event: level 25, 10, 1, and voltage 3500
    // with flag 0x80, that is bit 7.
    voltage->changeVoltage(*model, 3500, 0x80);
    ASSERT_TRUE(runUntil([&] {
        // scoped_lock takes both recorder mutexes together, so the predicate reads both lists at
        // one moment.
        std::scoped_lock guard(levelEvents.mutex, voltageEvents.mutex);
        return levelEvents.events.size() == 1 && voltageEvents.events.size() == 1;
    }));
    EXPECT_EQ(levelEvents.events[0], (std::array<short, 3>{25, 10, 1}));
    EXPECT_EQ(voltageEvents.events[0].voltage, 3500);
    EXPECT_TRUE(voltageEvents.events[0].bit7);
    EXPECT_TRUE(voltageEvents.events[0].eventFlag);
}

}  // namespace
}  // namespace info_test
