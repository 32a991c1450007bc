// The combiner filter over a fake bus whose devices are HID collections
// ("pieces") of one physical device: joining, reporting once, removal,
// writes routed by size, reads and writes passed on, and failures.
#include "CombinerBus.h"
#include "FilterFixture.h"

namespace filtertest {
namespace {

using devio::CombinerBus;
using devio::CombinerDevice;
using sim::FakeBus;
using sim::FakeDeviceInfo;
using sim::FakeHardwareDevice;

// Two collections of one mouse (short reports on bit 1, long on bit 2) and a
// keyboard whose only collection is complete by itself.
FakeDeviceInfo shortPiece() { return {"mouse@1/col1", 0x4082, devio::BusTypeUsb, "Mouse", 0, "mouse@1", 1, 3, 7}; }
// Shares the ancestor "mouse@1" with shortPiece but has bit 2 and report size 20, so the two
// together make the whole mouse.
FakeDeviceInfo longPiece() { return {"mouse@1/col2", 0x4082, devio::BusTypeUsb, "Mouse", 0, "mouse@1", 2, 3, 20}; }
// Has a path of its own but the same ancestor and bit as shortPiece, so the tests use it as a
// duplicate piece.
FakeDeviceInfo otherShortPiece() { return {"mouse@1/col3", 0x4082, devio::BusTypeUsb, "Mouse", 0, "mouse@1", 1, 3, 7}; }
// Has an empty ancestor; the table expects it to pass through under its own path as its own
// object.
FakeDeviceInfo singlePiece() { return {"kbd@2", 0x4083, devio::BusTypeUsb, "Keyboard", 0, "", 2, 2, 20}; }

class CombinerTest : public mgrtest::ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        inner = std::make_shared<FakeBus>();
        combiner = std::make_shared<CombinerBus>(manager, inner);
    }
    void TearDown() override
    {
        // The combiner is released before the inner bus it wraps, and both before the manager they
        // were built with.
        combiner.reset();
        inner.reset();
        ManagerTest::TearDown();
    }

    std::vector<std::string> paths(const std::vector<std::shared_ptr<devio::IHardwareDevice>>& devices)
    {
        std::vector<std::string> result;
        for (const auto& d : devices)
            result.push_back(d->path());
        return result;
    }

    // The joined device of the two mouse pieces, whole, with writes that succeed.
    std::shared_ptr<devio::IHardwareDevice> wholeMouse()
    {
        shortHw = FakeHardwareDevice::create(shortPiece());
        longHw = FakeHardwareDevice::create(longPiece());
        shortHw->set_writes_succeed(true);
        longHw->set_writes_succeed(true);
        // Pieces are plugged with false and nothing is subscribed yet, so the joined device is
        // taken from devices() rather than from a plug event.
        inner->plug(shortHw, false);
        inner->plug(longHw, false);
        // Returns null unless exactly one device is listed, so the callers' ASSERT_TRUE stops a
        // test whose pieces did not join.
        const auto listed = combiner->devices();
        return listed.size() == 1 ? listed.front() : nullptr;
    }

    std::shared_ptr<FakeBus> inner;
    std::shared_ptr<CombinerBus> combiner;
    std::shared_ptr<FakeHardwareDevice> shortHw, longHw;
};

TEST_F(CombinerTest, PieceEventsTable)
{
    // Sleep and Wake steps carry a null piece and only drive the inner bus's power change.
    enum Action { Plug, Unplug, Sleep, Wake };
    struct Step {
        Action action;
        FakeDeviceInfo (*piece)();
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> events;
        std::vector<std::string> listed;  // devices() afterwards
    } cases[] = {
        {"a piece complete by itself passes through", {{Plug, singlePiece}}, {"+kbd@2"}, {"kbd@2"}},
        {"the first piece alone is not reported", {{Plug, shortPiece}}, {}, {}},
        {"two pieces make one device, reported once",
         {{Plug, shortPiece}, {Plug, longPiece}},
         {"+mouse@1"},
         {"mouse@1"}},
        {"the pieces may come in either order", {{Plug, longPiece}, {Plug, shortPiece}}, {"+mouse@1"}, {"mouse@1"}},
        {"a second piece with the same bit changes nothing",
         {{Plug, shortPiece}, {Plug, otherShortPiece}, {Plug, longPiece}},
         {"+mouse@1"},
         {"mouse@1"}},
        {"removing a piece of a whole device removes the piece, then the device",
         {{Plug, shortPiece}, {Plug, longPiece}, {Unplug, shortPiece}},
         {"+mouse@1", "-mouse@1/col1", "-mouse@1"},
         {}},
        {"removing the last piece forgets the device; it can be made again",
         {{Plug, shortPiece},
          {Plug, longPiece},
          {Unplug, shortPiece},
          {Unplug, longPiece},
          {Plug, longPiece},
          {Plug, shortPiece}},
         {"+mouse@1", "-mouse@1/col1", "-mouse@1", "-mouse@1/col2", "+mouse@1"},
         {"mouse@1"}},
        {"a piece never seen is passed on when unplugged", {{Unplug, singlePiece}}, {"-kbd@2"}, {}},
        {"sleep and wake both reach subscribers as a wake",
         {{Sleep, nullptr}, {Wake, nullptr}},
         {"power:0", "power:0"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own inner bus and combiner, so pieces joined in one row never carry
        // into the next.
        inner = std::make_shared<FakeBus>();
        combiner = std::make_shared<CombinerBus>(manager, inner);
        PlugRecorder recorder;
        ASSERT_TRUE(recorder.subscribe(combiner, devio::DeliveryImmediate));
        // Keyed by path, so an Unplug step, or a later Plug of the same piece, uses the very
        // object plugged before; the last removal row relies on this to re-make mouse@1.
        std::map<std::string, std::shared_ptr<FakeHardwareDevice>> made;
        for (const auto& step : c.steps) {
            if (step.action == Sleep || step.action == Wake) {
                // Sleep passes true and Wake false, yet both rows expect "power:0", so the
                // combiner hands subscribers false either way.
                inner->power_change(step.action == Sleep);
                continue;
            }
            const FakeDeviceInfo info = step.piece();
            auto& hw = made[info.path];
            if (!hw)
                hw = FakeHardwareDevice::create(info);
            if (step.action == Plug)
                inner->plug(hw);
            else
                inner->unplug(hw);
            // Draining after each step delivers that step's events before the next one runs, so
            // the recorded order follows the steps.
            drain();
        }
        drain();
        EXPECT_EQ(recorder.events(), c.events);
        // A piece complete by itself is the piece's own object; anything else is joined.
        for (const auto& device : recorder.plugged.values()) {
            auto it = made.find(device->path());
            if (it != made.end())
                EXPECT_EQ(device.get(), it->second.get());
            else
                EXPECT_TRUE(std::dynamic_pointer_cast<CombinerDevice>(device));
        }
        // After clearing, devices() must report nothing: every joined device here was already
        // reported when its last piece was plugged.
        recorder.clear();
        EXPECT_EQ(paths(combiner->devices()), c.listed);
        EXPECT_TRUE(recorder.events().empty());  // nothing completed a second time
    }
}

TEST_F(CombinerTest, DevicesJoinsListedPiecesOnceAndOpensNothing)
{
    // All three pieces are on the inner bus before anything subscribes, so only the first
    // devices() call can join them.
    auto shortHw = inner->plug(shortPiece(), false);
    auto longHw = inner->plug(longPiece(), false);
    auto single = inner->plug(singlePiece(), false);
    PlugRecorder recorder;
    ASSERT_TRUE(recorder.subscribe(combiner, devio::DeliveryImmediate));
    const auto first = combiner->devices();
    ASSERT_EQ(paths(first), (std::vector<std::string>{"mouse@1", "kbd@2"}));
    EXPECT_EQ(first[1].get(), single.get());
    // Only the joined mouse is announced by devices(); the keyboard, passed through, raises no
    // event.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"+mouse@1"}));
    const auto second = combiner->devices();
    ASSERT_EQ(paths(second), (std::vector<std::string>{"mouse@1", "kbd@2"}));
    EXPECT_EQ(second[0].get(), first[0].get());  // the same joined object
    EXPECT_EQ(recorder.events().size(), 1u);
    // Listing and joining read the pieces' descriptions only; none of them is opened.
    EXPECT_EQ(shortHw->opens() + longHw->opens() + single->opens(), 0);

    auto joined = first[0];
    EXPECT_EQ(joined->pid(), 0x4082);
    EXPECT_EQ(joined->name(), "Mouse");
    EXPECT_EQ(joined->bus_type(), devio::BusTypeUsb);
    EXPECT_EQ(joined->bus_port(), 0);
    EXPECT_EQ(joined->activity(), 0u);
    EXPECT_TRUE(joined->connected());
    // The joined device names the combiner as its bus, not the inner bus its pieces came from.
    EXPECT_EQ(joined->bus().lock().get(), static_cast<devio::IHardwareBus*>(combiner.get()));
}

TEST_F(CombinerTest, PlugOfAPieceThatCannotOpenIsIgnored)
{
    PlugRecorder recorder;
    ASSERT_TRUE(recorder.subscribe(combiner, devio::DeliveryImmediate));
    auto single = FakeHardwareDevice::create(singlePiece());
    // Even a piece complete by itself is dropped when it cannot be opened, so no "+kbd@2" appears.
    single->set_open_fails(true);
    inner->plug(single);
    drain();
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(CombinerTest, WritesGoToTheFirstPieceLargeEnough)
{
    auto joined = wholeMouse();
    ASSERT_TRUE(joined);
    const struct {
        std::size_t length;
        bool ok;
        int shortWrites, longWrites;
    } cases[] = {
        {7, true, 1, 0}, {3, true, 1, 0}, {8, true, 0, 1}, {20, true, 0, 1}, {21, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto shortBefore = shortHw->written().size();
        const auto longBefore = longHw->written().size();
        devio::clearError();
        EXPECT_EQ(joined->write(report(c.length), false), c.ok);
        if (!c.ok) {
            EXPECT_EQ(devio::errcode, devio::WriteExceedsCollectionSize);
            EXPECT_EQ(devio::errcode_sys, 0u);
        }
        EXPECT_EQ(shortHw->written().size() - shortBefore, static_cast<std::size_t>(c.shortWrites));
        EXPECT_EQ(longHw->written().size() - longBefore, static_cast<std::size_t>(c.longWrites));
    }
    // The long piece now holds two writes, of 8 and 20 bytes, the last being the 20-byte report.
    EXPECT_EQ(longHw->written().back(), report(20));

    // A failing piece fails the write with its error; no other piece is tried.
    shortHw->set_writes_succeed(false, devio::ErrWriteFailed);
    // A 5-byte report goes to the short piece, which fails; the long piece stays at its two
    // earlier writes.
    EXPECT_FALSE(joined->write(report(5), false));
    EXPECT_EQ(devio::errcode, devio::ErrWriteFailed);
    EXPECT_EQ(longHw->written().size(), 2u);

    // A write that awaits a reply opens the pieces first.
    const int opens = shortHw->opens();
    longHw->set_open_fails(true);
    // Pieces are opened in order, so the short piece opens, the long one fails, and the write
    // fails before anything reaches the long piece.
    EXPECT_FALSE(joined->write(report(20), true));
    EXPECT_EQ(shortHw->opens(), opens + 1);
    EXPECT_EQ(longHw->written().size(), 2u);
}

TEST_F(CombinerTest, DeviceWithoutPiecesRefusesEveryWrite)
{
    auto piece = FakeHardwareDevice::create(shortPiece());
    piece->set_writes_succeed(true);
    // A joined device made directly from one piece, which alone does not make it whole.
    auto joined = std::make_shared<CombinerDevice>(combiner, piece);
    EXPECT_FALSE(joined->whole());
    EXPECT_TRUE(joined->add_piece(FakeHardwareDevice::create(otherShortPiece())));      // same bit: kept out
    EXPECT_FALSE(joined->remove_piece(FakeHardwareDevice::create(otherShortPiece())));  // not a piece of it
    // A new object with shortPiece's path still matches, and the held piece is closed once as it
    // is taken off.
    EXPECT_TRUE(joined->remove_piece(FakeHardwareDevice::create(shortPiece())));        // same path: taken off
    EXPECT_EQ(piece->closes(), 1);
    // With no pieces left even 3 bytes, which the short piece took before, find no piece large
    // enough.
    EXPECT_FALSE(joined->write(report(3), false));
    EXPECT_EQ(devio::errcode, devio::WriteExceedsCollectionSize);
    EXPECT_TRUE(piece->written().empty());
}

TEST_F(CombinerTest, OpenStopsAtTheFirstPieceThatFailsAndCloseClosesAll)
{
    auto joined = wholeMouse();
    ASSERT_TRUE(joined);
    longHw->set_open_fails(true);
    EXPECT_FALSE(joined->open());
    // Open does not undo earlier pieces when a later one fails; the retry below succeeds with the
    // short piece already open.
    EXPECT_TRUE(shortHw->is_open());  // opened before stays open
    longHw->set_open_fails(false);
    EXPECT_TRUE(joined->open());
    joined->close();
    EXPECT_FALSE(shortHw->is_open());
    EXPECT_FALSE(longHw->is_open());
}

TEST_F(CombinerTest, ReadsAndWriteResultsOfEveryPiecePassOn)
{
    auto joined = wholeMouse();
    ASSERT_TRUE(joined);
    // Held in a unique_ptr so that resetting it below destroys the only reader while the pieces
    // are still plugged.
    auto reader = std::make_unique<ReadRecorder>();
    WriteRecorder writes;
    ASSERT_TRUE(reader->subscribe(joined, devio::DeliveryImmediate));
    ASSERT_TRUE(writes.subscribe(joined, devio::DeliveryImmediate));
    // One reader on the joined device subscribes each piece for reads exactly once.
    EXPECT_EQ(shortHw->read_subscribers(), 1u);
    EXPECT_EQ(longHw->read_subscribers(), 1u);

    shortHw->emit_read(report(7, 0x10));
    longHw->emit_read(report(20, 0x11));
    // Reports from both pieces reach the one reader, in the order the pieces emitted them.
    EXPECT_EQ(reader->reports.values(), (std::vector<devio::Bytes>{report(7, 0x10), report(20, 0x11)}));
    // A write result from the long piece reaches the joined device's write subscribers with its
    // error unchanged.
    longHw->emit_write(report(20), devio::ErrWriteFailed, 0);
    ASSERT_EQ(writes.results.values().size(), 1u);
    EXPECT_EQ(writes.results.values()[0].second, devio::ErrWriteFailed);

    // The last reader leaving ends the reading of every piece.
    reader.reset();
    EXPECT_EQ(shortHw->read_subscribers(), 0u);
    EXPECT_EQ(longHw->read_subscribers(), 0u);
}

TEST_F(CombinerTest, PieceAddedWhileReadingIsReadToo)
{
    auto first = FakeHardwareDevice::create(shortPiece());
    auto joined = std::make_shared<CombinerDevice>(combiner, first);
    ReadRecorder reader;
    WriteRecorder writes;
    ASSERT_TRUE(reader.subscribe(joined, devio::DeliveryImmediate));
    ASSERT_TRUE(writes.subscribe(joined, devio::DeliveryImmediate));
    auto second = FakeHardwareDevice::create(longPiece());
    // The piece is added while a reader and a writer are subscribed, so it is subscribed for both
    // at once and completes the device.
    ASSERT_TRUE(joined->add_piece(second));
    EXPECT_TRUE(joined->whole());
    EXPECT_EQ(second->read_subscribers(), 1u);
    EXPECT_EQ(second->write_subscribers(), 1u);
    second->emit_read(report(20, 0x11));
    EXPECT_EQ(reader.reports.values().size(), 1u);
    // A piece taken off no longer reaches the device.
    joined->remove_piece(second);
    second->emit_read(report(20, 0x11));
    EXPECT_EQ(reader.reports.values().size(), 1u);
}

TEST_F(CombinerTest, RefusedReadSubscriptionOfAPieceRefusesTheReader)
{
    auto joined = wholeMouse();
    ASSERT_TRUE(joined);
    // One piece refusing the read subscription makes the whole subscription fail; once it accepts
    // again, a retry succeeds.
    longHw->set_read_subscribe_fails(true);
    ReadRecorder reader;
    EXPECT_FALSE(reader.subscribe(joined, devio::DeliveryImmediate));
    longHw->set_read_subscribe_fails(false);
    EXPECT_TRUE(reader.subscribe(joined, devio::DeliveryImmediate));
    longHw->emit_read(report(20));
    EXPECT_EQ(reader.reports.values().size(), 1u);
}

TEST_F(CombinerTest, ConnectionCheckAsksEveryPiece)
{
    auto joined = wholeMouse();
    ASSERT_TRUE(joined);
    const struct {
        bool shortOk, longOk, result;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
    for (const auto& c : cases) {
        shortHw->set_verify_connection(c.shortOk);
        longHw->set_verify_connection(c.longOk);
        EXPECT_EQ(joined->verify_connection_following_timeout(), c.result);
    }
}

TEST_F(CombinerTest, InnerFailuresArePassedOn)
{
    // An empty inner list with an error: the error reaches the caller.
    inner->plug(shortPiece(), false);
    // The next inner listing fails once with NotConnected, and the combiner hands back an empty
    // list with that error.
    inner->fail_devices(1, devio::NotConnected);
    devio::clearError();
    EXPECT_TRUE(combiner->devices().empty());
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    // An empty list without error clears the record.
    devio::setError(devio::NoResponse);
    EXPECT_TRUE(combiner->devices().empty());
    EXPECT_EQ(devio::errcode, 0u);

    // A piece plugged while the inner bus fails is reported as an unreported error.
    mgrtest::ErrorRecorder errors;
    ASSERT_TRUE(errors.subscribe(source(), devio::DeliveryImmediate));
    PlugRecorder recorder;
    ASSERT_TRUE(recorder.subscribe(combiner, devio::DeliveryImmediate));
    // The long piece is delivered while the inner listing fails; the failure goes to the manager's
    // error source with the combiner's where text, and no plug event is recorded.
    inner->plug(longPiece());
    inner->fail_devices(1, devio::NotConnected);
    drain();
    EXPECT_TRUE(recorder.events().empty());
    ASSERT_EQ(errors.errors().size(), 1u);
    EXPECT_EQ(errors.errors()[0].where, "CombinerBus::onPlug");
    EXPECT_EQ(errors.errors()[0].code, devio::NotConnected);
}

TEST_F(CombinerTest, RefusedInnerSubscriptionRefusesSubscribersAndLists)
{
    inner->plug(singlePiece(), false);
    // Two refusals: the first subscriber and the next listing are both refused, and the third
    // attempt succeeds.
    inner->fail_subscribe(2, devio::ErrGeneric);
    PlugRecorder recorder;
    EXPECT_FALSE(recorder.subscribe(combiner, devio::DeliveryImmediate));
    EXPECT_TRUE(combiner->devices().empty());
    EXPECT_TRUE(recorder.subscribe(combiner, devio::DeliveryImmediate));
    EXPECT_EQ(combiner->devices().size(), 1u);
}

TEST_F(CombinerTest, RadiosAndSecondaryBusesAreTheInnerBussAnswers)
{
    auto radio = std::make_shared<sim::FakeBluetoothRadio>("radio1");
    auto secondary = std::make_shared<FakeBus>();
    inner->set_hides_pairing({radio});
    inner->set_secondary_busses({secondary});
    ASSERT_EQ(combiner->hides_pairing().size(), 1u);
    EXPECT_EQ(combiner->hides_pairing()[0].get(), static_cast<devio::IBluetoothBus*>(radio.get()));
    ASSERT_EQ(combiner->secondary_busses().size(), 1u);
    EXPECT_EQ(combiner->secondary_busses()[0].get(), static_cast<devio::IHardwareBus*>(secondary.get()));
    // The combiner reports no pieces of its own, since it already joins the inner bus's pieces.
    EXPECT_FALSE(combiner->reports_pieces());
}

}  // namespace
}  // namespace filtertest
