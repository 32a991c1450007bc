// 0x6501 across threads: the input thread decodes events and other programs'
// changes while the caller reads further descriptor pages and loads field
// widths; a subscriber on the input thread never waits for an operation.
#include <atomic>
#include <future>
#include <thread>

#include "GesturesFixture.h"

namespace config_test {
namespace {

constexpr unsigned kGestures = 60;

// Gesture 0 (ID 1) can be enabled and diverted and carries the widths its
// events need; the others each carry field widths of their own and spread
// the descriptor over many pages.
Descriptor manyGestures()
{
    Descriptor d;
    d.spec(1, {8}).spec(2, {8, 8}).gesture(1, 0x03);
    for (unsigned i = 1; i < kGestures; ++i)
        d.spec(2, {8}).gesture(30, 0x03);
    return d;
}

struct Counting : GestureEvents {
    void OnGestureTriggerXY(unsigned i, Id id, Type t, int x, int y) override
    {
        if (call("", i, unsigned(id), unsigned(t), x, y) == "(0,1,2,5,251)")
            ++events;
        else
            GestureEvents::OnGestureTriggerXY(i, id, t, x, y);
    }
    void OnGestureEnabled(unsigned swid, unsigned i, bool on) override
    {
        if (i == 0 && on)
            ++enabled;
        else
            GestureEvents::OnGestureEnabled(swid, i, on);
    }
    std::atomic<int> events{0};
    std::atomic<int> enabled{0};
};

TEST_F(GesturesTest, EventsWhileTheDescriptorGrows)
{
    auto f = openGestures(manyGestures());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->IsDiverted(0, nullptr, 0));
    Counting rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));

    // The device sends while the caller reads, paced on the caller's
    // progress: a few events during each gesture's read, at most kPerRead
    // ahead of it. A caller slowed down by a loaded machine then meets as many
    // events as on an idle one, not a flood that grows with its delay (each
    // event goes through the input thread that also delivers the replies).
    constexpr int kPerRead = 3;
    std::atomic<int> read{0};
    std::atomic<bool> reading{true};
    int sent = 0;
    std::thread device([&] {
        while (reading || sent < 20) {
            if (reading && sent >= kPerRead * (read + 1)) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            gestures->notify({0x23, 0x00, 0x05, 0xFB});
            if (sent++ % 3 == 0)
                sendForeignReply(2, {0x00, 0x01, 0x01, 0x01});
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    for (unsigned i = 1; i < kGestures; ++i, ++read) {
        if (!f->IsDiverted(i, nullptr, 0)) {
            ADD_FAILURE() << i << " error " << devio::errcode;
            break;
        }
    }
    reading = false;
    device.join();
    ASSERT_TRUE(hw->waitIdle());

    EXPECT_EQ(rec.events.load(), sent);
    EXPECT_EQ(rec.enabled.load(), (sent + 2) / 3);
    EXPECT_TRUE(rec.got().empty()) << ::testing::PrintToString(rec.got());
    IFeature6501Gestures::GestureInfo last;
    ASSERT_TRUE(f->GetGestureInfo(kGestures - 1, &last));
    EXPECT_TRUE(last.widthsLoaded);
    EXPECT_EQ(last.fieldWidths, Bytes{8});
    rec.Subscriber<IFeature6501Gestures::GestureReport>::unsubscribe(f);
}

// An operation called by a subscriber on the input thread, while this
// object produces, fails at once with error 26 instead of waiting.
struct CallingBack : GestureEvents {
    void OnGestureTriggerXY(unsigned, Id, Type, int, int) override
    {
        IFeature6501Gestures::GestureInfo info;
        const bool ok = feature->GetGestureInfo(0, &info);
        add("GetGestureInfo", ok, devio::errcode);
        add("GroupOpen", feature->GroupOpen());
    }
    std::shared_ptr<Feature6501Gestures> feature;
};

TEST_F(GesturesTest, SubscriberOnTheInputThreadIsRefused)
{
    auto f = openGestures(manyGestures());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->IsDiverted(0, nullptr, 0));
    CallingBack rec;
    rec.feature = f;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    gestures->notify({0x23, 0x00, 0x05, 0xFB});
    ASSERT_TRUE(hw->waitIdle());
    EXPECT_EQ(rec.got(), (Lines{"GetGestureInfo(false,26)", "GroupOpen(0)"}));
    // The same call outside the event works.
    EXPECT_TRUE(f->GetGestureInfo(0, nullptr));
    EXPECT_EQ(f->GroupOpen(), 1u);
    rec.Subscriber<IFeature6501Gestures::GestureReport>::unsubscribe(f);
}

// Any subscriber on the device's input thread, not only one of this object's
// events: a Report subscriber calls an operation while another thread's
// operation holds the feature and waits for a late reply, which the input
// thread must deliver. The call is refused at once and the other operation
// gets its reply without a retry.
TEST_F(GesturesTest, OperationOnTheInputThreadIsRefusedWhileAnotherWaits)
{
    auto f = openGestures(manyGestures());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->IsDiverted(0, nullptr, 0));
    struct Asker : devio::Subscriber<devio::IDevice::Report> {
        void onReport(const Bytes&, unsigned, unsigned, devio::IDevice::ReportType) override
        {
            IFeature6501Gestures::GestureInfo info;
            const bool ok = feature->GetGestureInfo(0, &info);
            std::lock_guard<std::mutex> guard(mutex);
            results.push_back(call("GetGestureInfo", ok, devio::errcode));
        }
        Lines got()
        {
            std::lock_guard<std::mutex> guard(mutex);
            return results;
        }
        std::shared_ptr<Feature6501Gestures> feature;
        std::mutex mutex;
        Lines results;
    } asker;
    asker.feature = f;
    ASSERT_TRUE(asker.subscribe(device, devio::DeliveryImmediate));
    model->clearRequests();
    model->addFault(sim::Fault::delayBy(std::chrono::milliseconds(150)).on(0x6501));
    auto reading = std::async(std::launch::async, [&] { return f->IsDiverted(kGestures - 1, nullptr, 0); });
    ASSERT_TRUE(runUntil([&] { return model->requestCount(0x6501) > 0; }, std::chrono::seconds(30)));
    model->sendInput(longReport({0x11, 0xFF, 0x00, 0x00}));  // any report (an event of the root)
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the input thread waited";
    EXPECT_TRUE(reading.get()) << "error " << devio::errcode;
    EXPECT_EQ(model->requestCount(0x0000), 0u) << "no ping: the late reply was not given up";
    ASSERT_TRUE(hw->waitIdle());
    const Lines results = asker.got();
    ASSERT_FALSE(results.empty());
    for (const auto& line : results)
        EXPECT_EQ(line, "GetGestureInfo(false,26)");
    asker.unsubscribe(device);
    // Off the input thread the same call works.
    EXPECT_TRUE(f->GetGestureInfo(0, nullptr));
}

}  // namespace
}  // namespace config_test
