// Firmware properties 0x1F1F and ADC measurement 0x1F20.
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <limits>
#include <mutex>

#include "Feature1F1FFirmwareProperties.h"
#include "Feature1F20ADCMeasurement.h"
#include "InfoFixture.h"
#include "sim/features/PropertyFeatures.h"

namespace info_test {
namespace {

using devio::IFeature1F1FFirmwareProperties;
using devio::IFeature1F1FFirmwareProperty;
using devio::IFeature1F20ADCMeasurement;

// The callback reads index and value back from the property when it runs, not when the event
// arrived. property must be set before subscribing, because the callback dereferences it.
struct PropertyWatcher : devio::Subscriber<IFeature1F1FFirmwareProperty::Notification> {
    std::mutex mutex;
    std::vector<std::string> seen;  // "name=value" at each notification
    std::shared_ptr<IFeature1F1FFirmwareProperty> property;
    void onPropertyChanged() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back(std::to_string(property->index()) + "=" + std::to_string(property->valueInt32()));
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }
};

// Least significant byte first: le32(0x40000000) is {0, 0, 0, 0x40}.
Bytes le32(std::uint32_t v) { return {Byte(v), Byte(v >> 8), Byte(v >> 16), Byte(v >> 24)}; }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 16 bytes: the index, then the name, with zeros filling the rest. Names here are at most 15
// bytes.
Bytes nameReply(Byte index, const std::string& name)
{
    Bytes out(16, 0);
    out[0] = index;
    std::copy(name.begin(), name.end(), out.begin() + 1);
    return out;
}

// The index, description and flags take 3 bytes, and value, min and max take 4 little-endian bytes
// each. That makes 15 bytes, padded to 16.
Bytes infoReply(Byte index, Byte description, Byte flags, std::uint32_t value, std::uint32_t min, std::uint32_t max)
{
    Bytes out = cat({{index, description, flags}, le32(value), le32(min), le32(max)});
    out.resize(16, 0);
    return out;
}

// ---- 0x1F1F ----

class FirmwarePropertiesTest : public InfoFixture {
protected:
    // A scripted feature with `count` int32 properties named P0, P1 ...
    std::shared_ptr<IFeature1F1FFirmwareProperties> loaded(Byte count)
    {
        auto props = scripted<IFeature1F1FFirmwareProperties>();
        handler->queueReply({count});
        // GetAll reads the count and then, for each property in order, its name and its info. The
        // replies are queued in that same order.
        for (Byte i = 0; i < count; ++i) {
            handler->queueReply(nameReply(i, "P" + std::to_string(i)));
            handler->queueReply(infoReply(i, 0x04, 0x00, 0, 0, 0));
        }
        EXPECT_TRUE(props && props->GetAll());
        // Tests then see only their own requests.
        clearSent();
        return props;
    }
};

TEST_F(FirmwarePropertiesTest, GetAllWithNoPropertiesEmptiesTheList)
{
    auto props = loaded(2);
    ASSERT_EQ(props->GetPropertyCount(), 2u);
    handler->queueReply({0});
    ::testing::internal::CaptureStdout();
    // An empty list is printed as "props: 0". GetPropertyAt(0) then returns null.
    ASSERT_TRUE(props->GetAll());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "props: 0\n");
    EXPECT_EQ(props->GetPropertyCount(), 0u);
    EXPECT_FALSE(props->GetPropertyAt(0));
}

TEST_F(FirmwarePropertiesTest, InfoDecodesFlagsRangeAndLittleEndianValues)
{
    auto props = loaded(3);
    auto p = props->GetPropertyAt(2);
    ASSERT_TRUE(p);
    // The name keeps all 15 bytes after the index, zeros included: "P2" plus 13 zero bytes.
    EXPECT_EQ(p->name(), std::string("P2") + std::string(13, '\0'));

    handler->queueReply(infoReply(2, 0x84, 0x03, 16, 0, 32));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(props->GetInfo(p.get()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "cmm: 16 0 32\n");
    EXPECT_TRUE(p->canPersist());
    EXPECT_TRUE(p->isInt32());
    EXPECT_FALSE(p->isFloat());
    EXPECT_EQ(p->dataSizeInBytes(), 4u);
    EXPECT_TRUE(p->isReadOnly());
    EXPECT_EQ(p->valueInt32(), 16);
    EXPECT_EQ(p->minValueInt32(), 0);
    EXPECT_EQ(p->maxValueInt32(), 32);

    // Compared with the reply above, only the flags (0x00 instead of 0x03) and the numbers differ.
    // Read as int32, 0xFFFFFFFE gives -2. The reply's min and max (5, 6) are expected to be
    // replaced by the full int32 range.
    handler->queueReply(infoReply(2, 0x84, 0x00, 0xFFFFFFFE, 5, 6));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(props->GetInfo(p.get()));
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(p->isReadOnly());
    EXPECT_EQ(p->valueInt32(), -2);
    EXPECT_EQ(p->minValueInt32(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(p->maxValueInt32(), std::numeric_limits<std::int32_t>::max());

    const auto sent = sentTo(0x1F1F);
    ASSERT_EQ(sent.size(), 2u);
    // GetInfo sends function 1 with the property index.
    EXPECT_TRUE(IsRequest(sent[0], 1, {2}));
}

TEST_F(FirmwarePropertiesTest, NameKeepsTheZeroBytesOfItsReply)
{
    auto props = loaded(1);
    auto p = props->GetPropertyAt(0);
    handler->queueReply(nameReply(0, "TEMP"));
    ASSERT_TRUE(props->GetName(p.get()));
    EXPECT_EQ(p->name().size(), 15u);
    EXPECT_EQ(p->name(), std::string("TEMP") + std::string(11, '\0'));
}

TEST_F(FirmwarePropertiesTest, SizeOtherThanFourHoldsNoValue)
{
    auto props = loaded(1);
    auto p = props->GetPropertyAt(0);
    // With description 0x02 the property is 2 bytes wide, so it is neither int32 nor float. The
    // value 0x01020304 is not stored, and setCurrToBuffer writes nothing.
    handler->queueReply(infoReply(0, 0x02, 0x01, 0x01020304, 1, 2));
    ASSERT_TRUE(props->GetInfo(p.get()));
    EXPECT_FALSE(p->isInt32());
    EXPECT_FALSE(p->isFloat());
    EXPECT_EQ(p->dataSizeInBytes(), 2u);
    EXPECT_EQ(p->valueInt32(), 0);
    std::vector<Byte> buffer(16, 0xAA);
    p->setCurrToBuffer(buffer, 2);
    EXPECT_EQ(buffer, std::vector<Byte>(16, 0xAA));
}

TEST_F(FirmwarePropertiesTest, FloatValueTravelsLittleEndian)
{
    auto props = loaded(2);
    auto p = props->GetPropertyAt(1);
    handler->queueReply(infoReply(1, 0x14, 0x00, 0, 0, 0));
    ASSERT_TRUE(props->GetInfo(p.get()));
    ASSERT_TRUE(p->isFloat());
    EXPECT_EQ(p->minValueFloat(), -std::numeric_limits<float>::max());
    EXPECT_EQ(p->maxValueFloat(), std::numeric_limits<float>::max());

    // The device confirms another value: that one is kept.
    handler->queueReply(cat({{1, 4}, le32(0x40000000), {0xFF}}));
    ASSERT_TRUE(p->setValueFloat(1.0f));
    EXPECT_EQ(p->valueFloat(), 2.0f);
    const auto sent = sentTo(0x1F1F);
    ASSERT_EQ(sent.size(), 2u);
    // The write is function 4: index 1, size 4, then 1.0f as little-endian bytes 00 00 80 3F, then
    // 0xFF, zero-padded to 16 bytes.
    EXPECT_TRUE(IsRequest(sent[1], 4, {1, 4, 0x00, 0x00, 0x80, 0x3F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(FirmwarePropertiesTest, RepliesAboutAnotherPropertyOrTooShortFail)
{
    auto props = loaded(2);
    auto p = props->GetPropertyAt(1);
    devio::setError(77);
    // The reply names property 0 while property 1 was asked for. The value stays 0 and errcode
    // keeps the 77 set above.
    handler->queueReply(cat({{0, 4}, le32(9), {0xFF}}));
    EXPECT_FALSE(props->GetValue(p.get()));
    EXPECT_EQ(devio::errcode, 77u);  // not set by a mismatch
    EXPECT_EQ(p->valueInt32(), 0);

    handler->queueReply(cat({{1, 4}, le32(9), {0xFF}}));
    model->addFault(sim::Fault::truncate(19).on(0x1F1F, 3));
    EXPECT_FALSE(props->GetValue(p.get()));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    EXPECT_EQ(p->valueInt32(), 0);

    // Subscribe (function 5) succeeds on a reply of 1. Unsubscribe (function 6) fails on a reply
    // of 0.
    handler->queueReply({1});
    EXPECT_TRUE(props->Subscribe(p.get()));
    handler->queueReply({0});
    EXPECT_FALSE(props->Unsubscribe(p.get()));
    EXPECT_FALSE(props->SetValue(nullptr));
    EXPECT_EQ(devio::errcode, devio::ErrInvalidArgument);

    const auto sent = sentTo(0x1F1F);
    // Four requests in all: two GetValue calls (function 3 with {1, 0xFF}), Subscribe and
    // Unsubscribe. The SetValue(nullptr) call sent nothing.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(IsRequest(sent[0], 3, {1, 0xFF}));
    EXPECT_TRUE(IsRequest(sent[2], 5, {1, 0xFF}));
    EXPECT_TRUE(IsRequest(sent[3], 6, {1, 0xFF}));
}

TEST_F(FirmwarePropertiesTest, EventRecordsUpdateAndNotifyTheirProperties)
{
    auto props = loaded(2);
    PropertyWatcher w0, w1;
    w0.property = props->GetPropertyAt(0);
    w1.property = props->GetPropertyAt(1);
    ASSERT_TRUE(w0.subscribe(w0.property, devio::DeliveryQueued));
    ASSERT_TRUE(w1.subscribe(w1.property, devio::DeliveryQueued));

    // Each event is drained before the next, so the watcher reads the value it announced.
    auto deliver = [&](unsigned event, const Bytes& records, std::size_t n0, std::size_t n1) {
        model->notify(0x1F1F, event, records);
        return runUntil([&] { return w0.events().size() == n0 && w1.events().size() == n1; });
    };
    // A record is an index, a size of 4 and a little-endian value. 0xFF where the next index would
    // be ends the walk.
    ASSERT_TRUE(deliver(0, cat({{1, 4}, le32(5), {0xFF}}), 0, 1));
    ASSERT_TRUE(deliver(0, cat({{0, 4}, le32(7), {1, 4}, le32(8)}), 1, 2));
    // The third record's value would end past the event: the walk stops before it.
    ASSERT_TRUE(deliver(0, cat({{0, 4}, le32(1), {0, 4}, le32(2), {1, 4, 0x33, 0x33}}), 3, 2));
    // Another event number, and a record of a property that does not exist: nothing.
    model->notify(0x1F1F, 1, cat({{1, 4}, le32(99), {0xFF}}));
    model->notify(0x1F1F, 0, cat({{5, 4}, le32(1)}));
    // The waits use equality, so a stray announcement from either ignored event would keep the
    // counts from matching and fail this wait.
    ASSERT_TRUE(deliver(0, cat({{1, 4}, le32(8), {0xFF}}), 3, 3));
    // Two records of one event are both announced; the queued calls run after
    // the whole event, so both read its last value.
    EXPECT_EQ(w0.events(), (std::vector<std::string>{"0=7", "0=2", "0=2"}));
    EXPECT_EQ(w1.events(), (std::vector<std::string>{"1=5", "1=8", "1=8"}));
    EXPECT_EQ(w1.property->valueInt32(), 8);
}

// GetAll on this thread replaces the property list while change events walk it
// on the reader thread: the list is guarded, so neither sees the other's half-done work.
TEST_F(FirmwarePropertiesTest, GetAllWhileChangeEventsArrive)
{
    auto props = scripted<IFeature1F1FFirmwareProperties>();
    ASSERT_TRUE(props);
    // The events come during each round, at most 8 ahead of the rounds done:
    // a slow caller meets as many as a fast one, not a flood that grows with
    // its delay (they go through the input thread that delivers its replies).
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<int> rounds{0};
    // Keeps the events at most 8 ahead of the finished rounds. It sleeps 200 µs between checks.
    std::thread events([&] {
        while (!stop) {
            if (sent < 8 * (rounds + 1)) {
                // Property 6 exists only in the rounds that load 8 properties, so the record for
                // index 6 finds no property in the other rounds.
                model->notify(0x1F1F, 0, cat({{0, 4}, le32(1), {6, 4}, le32(2), {0xFF}}));
                ++sent;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 12; ++round, ++rounds) {
        // Odd rounds load 1 property and even rounds load 8.
        const Byte count = round % 2 ? 1 : 8;  // the list shrinks and grows
        handler->queueReply({count});
        for (Byte i = 0; i < count; ++i) {
            handler->queueReply(nameReply(i, "P" + std::to_string(i)));
            handler->queueReply(infoReply(i, 0x04, 0x00, 0, 0, 0));
        }
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(props->GetAll());
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(props->GetPropertyCount(), count);
    }
    stop = true;
    events.join();
    // Waits for the notifications still in flight to be handled before the fixture tears down.
    // sent > 0 confirms the events actually ran alongside GetAll.
    EXPECT_TRUE(hw->waitIdle());
    EXPECT_GT(sent.load(), 0);
}

TEST_F(FirmwarePropertiesTest, EventsBeforeGetAllNotifyNobody)
{
    script(0x1F1F);
    auto props = feature<IFeature1F1FFirmwareProperties>();
    auto concrete = std::dynamic_pointer_cast<devio::Feature1F1FFirmwareProperties>(props);
    ASSERT_TRUE(concrete);
    // Called directly before any GetAll. The list is empty, so the record finds no property, and
    // the list stays empty.
    concrete->onFeatureReport(0, cat({{1, 4}, le32(5), {0xFF}}));
    EXPECT_EQ(props->GetPropertyCount(), 0u);
}

TEST_F(FirmwarePropertiesTest, PropertyKeptAfterItsFeatureIsGoneFailsCleanly)
{
    auto props = loaded(1);
    auto p = props->GetPropertyAt(0);
    props.reset();
    std::weak_ptr<devio::IDevice> gone = device;
    disconnect();
    // Confirms the device object itself was freed, not just released by this test.
    ASSERT_TRUE(gone.expired());
    devio::clearError();
    // The write fails with ErrDeviceRemoved, yet the property's local value is expected to hold 3
    // afterwards.
    EXPECT_FALSE(p->setValueInt32(3));
    EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
    EXPECT_EQ(p->valueInt32(), 3);
    EXPECT_FALSE(p->subscribe());
    EXPECT_FALSE(p->unsubscribe());
}

TEST_F(FirmwarePropertiesTest, EndToEndWithTheSimulatedProperties)
{
    std::uint32_t gainBits;
    const float gain = 0.75f;
    // Copies the float's bit pattern into the 32-bit value field of the simulated property.
    std::memcpy(&gainBits, &gain, 4);
    auto sim =
        add(std::make_shared<sim::FirmwarePropertiesFeature>(std::vector<sim::FirmwarePropertiesFeature::Property>{
            {"TEMP", 0x04, 0x01, 21, 0, 100},
            {"GAIN", 0x94, 0x00, gainBits, 0, 0},
        }));
    auto props = feature<IFeature1F1FFirmwareProperties>();
    ASSERT_TRUE(props);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(props->GetAll());
    // Only TEMP produces a "cmm" line in the expected output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "props: 2\ncmm: 21 0 100\n");
    auto temp = props->GetPropertyAt(0), gainProperty = props->GetPropertyAt(1);
    ASSERT_TRUE(temp && gainProperty);
    EXPECT_EQ(temp->name().substr(0, 4), "TEMP");
    EXPECT_EQ(temp->valueInt32(), 21);
    EXPECT_TRUE(gainProperty->isFloat());
    EXPECT_TRUE(gainProperty->canPersist());
    EXPECT_EQ(gainProperty->valueFloat(), 0.75f);

    PropertyWatcher watcher;
    watcher.property = temp;
    ASSERT_TRUE(watcher.subscribe(temp, devio::DeliveryQueued));
    ASSERT_TRUE(temp->subscribe());
    // The simulated feature sends the change as an event. It reaches the watcher only after
    // temp->subscribe() has gone to the device.
    sim->changeValue(*model, 0, 42);
    ASSERT_TRUE(runUntil([&] { return watcher.events().size() == 1; }));
    EXPECT_EQ(watcher.events()[0], "0=42");

    ASSERT_TRUE(gainProperty->setValueFloat(1.5f));
    // Reads back the raw 32 bits the simulated feature stored and reinterprets them as a float.
    std::uint32_t stored = sim->property(1).value;
    float storedValue;
    std::memcpy(&storedValue, &stored, 4);
    EXPECT_EQ(storedValue, 1.5f);
    ASSERT_TRUE(props->GetValue(temp.get()));
    EXPECT_EQ(temp->valueInt32(), 42);
}

// ---- 0x1F20 ----

struct StateWatcher : devio::Subscriber<IFeature1F20ADCMeasurement::Report> {
    // Guards states. count() is polled by runUntil while callbacks append.
    std::mutex mutex;
    std::vector<IFeature1F20ADCMeasurement::DeviceState> states;
    void onStatusChange(const IFeature1F20ADCMeasurement::DeviceState& s) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        states.push_back(s);
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return states.size();
    }
};

class AdcMeasurementTest : public InfoFixture {
protected:
    // Scripts 0x1F20 with the given feature version, which decides whether the extended settings
    // are used.
    std::shared_ptr<IFeature1F20ADCMeasurement> scripted(Byte version)
    {
        return InfoFixture::scripted<IFeature1F20ADCMeasurement>(version);
    }
};

TEST_F(AdcMeasurementTest, DeviceStateDecodesValueAndStatusBits)
{
    auto adc = scripted(4);
    // The first two bytes form the value big-endian: 0x0CE4 is 3300. Status 0x05 sets bits 0 and
    // 2.
    handler->queueReply({0x0C, 0xE4, 0x05});
    IFeature1F20ADCMeasurement::DeviceState state;
    // Only the low byte of channel 256, 0x00, is sent as the parameter.
    ASSERT_TRUE(adc->GetDeviceState(state, 256));
    EXPECT_EQ(state.value, 3300);
    EXPECT_TRUE(state.statusBit0);
    EXPECT_FALSE(state.statusBit1);
    EXPECT_TRUE(state.statusBit2);
    EXPECT_FALSE(state.statusBit3);
    const auto sent = sentTo(0x1F20);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(IsRequest(sent[0], 0, {0x00}));

    // A channel of 16 or more (low byte) is refused before any request.
    devio::clearError();
    EXPECT_FALSE(adc->GetDeviceState(state, 16));
    EXPECT_EQ(devio::errcode, devio::ErrInvalidArgument);
    EXPECT_EQ(sentCount(0x1F20), 1u);
}

TEST_F(AdcMeasurementTest, SleepTimeoutAndExtendedSettings)
{
    auto adc = scripted(4);
    handler->queueReply({0x2D});
    unsigned char timeout = 0;
    ASSERT_TRUE(adc->GetNvSleepTimeout(timeout));
    EXPECT_EQ(timeout, 0x2D);
    ASSERT_TRUE(adc->SetNvSleepTimeout(0x3C));

    // With flags 0 the value is left at 9. For the reply {0x01, 0x03}, flags become 1 and the
    // value 1.
    handler->queueReply({0x00, 0x01});
    auto flags = IFeature1F20ADCMeasurement::SettingsFlags(7);
    unsigned char value = 9;
    ASSERT_TRUE(adc->GetExtendedSettings(flags, value));
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(value, 9);
    handler->queueReply({0x01, 0x03});
    ASSERT_TRUE(adc->GetExtendedSettings(flags, value));
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(value, 1);

    ASSERT_TRUE(adc->SetExtendedSetting(IFeature1F20ADCMeasurement::SettingsFlags(1), 1));
    devio::clearError();
    EXPECT_FALSE(adc->SetExtendedSetting(IFeature1F20ADCMeasurement::SettingsFlags(2), 1));
    EXPECT_EQ(devio::errcode, devio::ErrInvalidArgument);

    const auto sent = sentTo(0x1F20);
    // sent[3] is the second extended-settings read. A refused SetExtendedSetting sends nothing.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(IsRequest(sent[0], 1, {}));
    EXPECT_TRUE(IsRequest(sent[1], 2, {0x3C}));
    EXPECT_TRUE(IsRequest(sent[2], 3, {}));
    EXPECT_TRUE(IsRequest(sent[4], 4, {0x01, 0x01}));
}

TEST_F(AdcMeasurementTest, ExtendedFunctionsFollowTheVersionAsItStands)
{
    auto adc = scripted(3);
    IFeature1F20ADCMeasurement::SettingsFlags flags{};
    unsigned char value = 0;
    // Never read: the requests go out.
    handler->queueReply({0x01, 0x00});
    // The version has not been read yet, so the request goes out and succeeds.
    EXPECT_TRUE(adc->GetExtendedSettings(flags, value));
    EXPECT_EQ(sentCount(0x1F20), 1u);

    auto concrete = std::dynamic_pointer_cast<devio::Feature1F20ADCMeasurement>(adc);
    ASSERT_TRUE(concrete);
    // While the root does not answer the version stays unread, and the next call asks again.
    model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x0000, 0));
    // While the root feature fails, version() returns 255. The next call succeeds and returns 3,
    // and with version 3 the extended calls fail without sending anything.
    EXPECT_EQ(concrete->version(), 255u);
    EXPECT_EQ(concrete->version(), 3u);
    EXPECT_FALSE(concrete->hasExtendedSettings());
    EXPECT_FALSE(adc->GetExtendedSettings(flags, value));
    EXPECT_FALSE(adc->SetExtendedSetting(IFeature1F20ADCMeasurement::SettingsFlags(1), 1));
    EXPECT_EQ(sentCount(0x1F20), 1u);
}

TEST_F(AdcMeasurementTest, StatusEventNeedsFourBytes)
{
    auto adc = scripted(4);
    StateWatcher watcher;
    ASSERT_TRUE(watcher.subscribe(adc, devio::DeliveryQueued));
    const Byte index = model->indexOf(0x1F20);
    // The raw short report carries only three data bytes and is expected to be dropped. The
    // four-byte notification is the one delivered.
    model->sendInput({sim::ShortReport, 0xFF, index, 0x00, 0x0C, 0xE4, 0x05});
    model->notify(0x1F20, 0, {0x0C, 0xE4, 0x05, 0x00});
    ASSERT_TRUE(runUntil([&] { return watcher.count() == 1; }));
    // Lets any late delivery land, so the size check would catch a second state.
    drain();
    std::lock_guard<std::mutex> guard(watcher.mutex);
    ASSERT_EQ(watcher.states.size(), 1u);
    EXPECT_EQ(watcher.states[0].value, 3300);
    EXPECT_TRUE(watcher.states[0].statusBit2);
}

TEST_F(AdcMeasurementTest, EndToEndWithTheSimulatedMeasurement)
{
    auto sim = add(std::make_shared<sim::AdcMeasurementFeature>(4));
    sim->setState(3950, 0x01);
    auto adc = feature<IFeature1F20ADCMeasurement>();
    ASSERT_TRUE(adc);
    StateWatcher watcher;
    ASSERT_TRUE(watcher.subscribe(adc, devio::DeliveryQueued));

    IFeature1F20ADCMeasurement::DeviceState state;
    ASSERT_TRUE(adc->GetDeviceState(state, 2));
    EXPECT_EQ(state.value, 3950);
    EXPECT_TRUE(state.statusBit0);
    EXPECT_EQ(sim->lastChannel(), 2);
    ASSERT_TRUE(adc->SetNvSleepTimeout(90));
    EXPECT_EQ(sim->sleepTimeout(), 90);
    auto concrete = std::dynamic_pointer_cast<devio::Feature1F20ADCMeasurement>(adc);
    EXPECT_EQ(concrete->version(), 4u);
    ASSERT_TRUE(adc->SetExtendedSetting(IFeature1F20ADCMeasurement::SettingsFlags(1), 1));
    EXPECT_EQ(sim->extendedValue(), 1);

    // Status 0x08 is expected to set statusBit3.
    sim->changeState(*model, 3700, 0x08);
    ASSERT_TRUE(runUntil([&] { return watcher.count() == 1; }));
    std::lock_guard<std::mutex> guard(watcher.mutex);
    EXPECT_EQ(watcher.states[0].value, 3700);
    EXPECT_TRUE(watcher.states[0].statusBit3);
}

}  // namespace
}  // namespace info_test
