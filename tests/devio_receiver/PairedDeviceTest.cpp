// The hardware device of a device behind a receiver, and the device object
// over it: writes, names, connection after a timeout, configuration of the
// receiver, the input thread's rule, and the bus going away.
#include <atomic>

#include "ReceiverFixture.h"

namespace rxtest {
namespace {

using devio::AmbrelBus;
using devio::AmbrelDevice;
using sim::RegisterFault;

class PairedTest : public ReceiverTest {
protected:
    // A two-slot receiver with mice in the slots given (1-based).
    void start_with(std::vector<unsigned> numbers)
    {
        make_receiver(pids::ReceiverP4S2, 2, 4);
        for (unsigned n : numbers)
            cores.push_back(pair_mouse(n, pids::MouseWireless + static_cast<int>(n) - 1));
        start();
        rx = bus();
        ASSERT_TRUE(rx);
    }
    void TearDown() override
    {
        rx.reset();
        ReceiverTest::TearDown();
    }
    std::shared_ptr<devio::Device> mouse(int slot)
    {
        return std::dynamic_pointer_cast<devio::Device>(device_at(slot_path(slot)));
    }
    // A request of the mouse's 0x0003 feature, function 0, never from the cache.
    static bool ask_firmware(const std::shared_ptr<devio::Device>& device)
    {
        auto f = device->feature_by_id(devio::IFeature0003FirmwareInfo::FeatureId);
        Bytes reply;
        return f && f->sendFeatureCommand(0, {}, reply, devio::NoCache);
    }
    // Whether `done` holds within the roomy reply time (polled: what it
    // looks at moves on other threads).
    static bool soon(const std::function<bool()>& done)
    {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoomyReplyMs);
        while (!done() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(1ms);
        return done();
    }
    // The same request on a thread of its own, with `meanwhile` done on this
    // one once it went out to the receiver; its result and error.
    std::pair<bool, devio::ErrorCode> ask_firmware_while(const std::shared_ptr<devio::Device>& device,
                                                         const std::function<void()>& meanwhile)
    {
        std::pair<bool, devio::ErrorCode> result{false, 0};
        const std::size_t before = hw->written().size();
        std::thread command([&] {
            result.first = ask_firmware(device);
            result.second = devio::errcode;
        });
        EXPECT_TRUE(soon([&] { return hw->written().size() > before; })) << "the request went out";
        meanwhile();
        finishesWithin(
            std::chrono::milliseconds(3 * kRoomyReplyMs), [&] { command.join(); }, "the mouse's command");
        return result;
    }

    std::vector<std::shared_ptr<sim::CoreDevice>> cores;
    std::shared_ptr<AmbrelBus> rx;
};

TEST_F(PairedTest, WriteSetsTheDeviceNumber)
{
    start_with({2});
    auto slot = slot_hw(1);
    ASSERT_TRUE(slot);
    for (Byte index : {Byte{0xFF}, Byte{0x00}, Byte{0x01}, Byte{0x07}}) {
        SCOPED_TRACE(static_cast<int>(index));
        const std::size_t before = hw->written().size();
        ASSERT_TRUE(slot->write({0x10, index, 0x00, 0x1A, 0, 0, 0x42}, false));
        EXPECT_EQ(written_since(before), (std::vector<Bytes>{{0x10, 0x02, 0x00, 0x1A, 0, 0, 0x42}}));
    }
    // Too short to carry a device number: nothing is sent.
    const std::size_t before = hw->written().size();
    for (const Bytes& report : {Bytes{}, Bytes{0x10}}) {
        devio::clearError();
        EXPECT_FALSE(slot->write(report, true));
        EXPECT_EQ(devio::errcode, devio::ErrGeneric);
    }
    // Not connected: nothing is sent either.
    model->setLink(2, false);
    settle();
    EXPECT_FALSE(slot->write({0x10, 0xFF, 0x00, 0x1A, 0, 0, 0}, false));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    EXPECT_EQ(hw->written().size(), before);
}

// The paired device's input reports as its Read event carries them.
class ReadRecorder : public devio::Subscriber<devio::IHardwareDevice::Read> {
public:
    void onRead(std::vector<Byte> report, bool flag, unsigned, unsigned) override { log.add({report, flag}); }
    mgrtest::EventLog<std::pair<Bytes, bool>> log;
};

TEST_F(PairedTest, SlotPropertiesAsTheDeviceObjectSeesThem)
{
    start_with({1, 2});
    ReadRecorder reads;
    ASSERT_TRUE(reads.subscribe(std::shared_ptr<devio::IHardwareDevice>(slot_hw(1)), devio::DeliveryImmediate));
    const Bytes event{0x11, 0x02, 0x04, 0x00, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    model->send(event);
    settle();
    // Unchanged, byte 1 still the device number; the flag says "behind a receiver".
    EXPECT_EQ(reads.log.values(), (std::vector<std::pair<Bytes, bool>>{{event, true}}));
    reads.unsubscribe(std::shared_ptr<devio::IHardwareDevice>(slot_hw(1)));

    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        auto device = slot_hw(slot);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->path(), slot_path(slot));
        EXPECT_EQ(device->bus_port(), slot + 1);
        EXPECT_EQ(device->bus_type(), devio::BusTypeReceiver);
        EXPECT_EQ(device->pid(), pids::MouseWireless + slot);
        EXPECT_EQ(device->bus().lock(), std::shared_ptr<devio::IHardwareBus>(rx));
        EXPECT_EQ(device->handle(), hw->handle());
        EXPECT_EQ(device->commandTimeoutInMs(), kRoomyReplyMs);
        EXPECT_TRUE(device->open());
        // The device object reads the report's index as its own.
        auto object = mouse(slot);
        ASSERT_TRUE(object);
        EXPECT_EQ(object->bus_port(), slot + 1);
        EXPECT_TRUE(ask_firmware(object)) << "error " << devio::errcode;
    }
    model->setLink(1, false);
    settle();
    EXPECT_FALSE(slot_hw(0)->connected());
    EXPECT_TRUE(slot_hw(0)->open());
}

TEST_F(PairedTest, NameIsAskedForUntilOneIsRead)
{
    start_with({1});
    auto slot = slot_hw(0);
    ASSERT_TRUE(slot);
    model->addFault(RegisterFault::error(sim::Hpp10Error::InvalidValue).on(0xB5).count(1));
    const std::size_t before = count(0x83, 0xB5);
    EXPECT_EQ(slot->name(), "");
    EXPECT_EQ(slot->name(), "Mouse 1");
    EXPECT_EQ(slot->name(), "Mouse 1");
    EXPECT_EQ(count(0x83, 0xB5) - before, 2u);

    // An empty name is asked for again each time.
    auto stored = *model->slot(1);
    stored.name = "";
    model->pair(2, stored);
    model->announce(2);
    settle();
    auto second = slot_hw(1);
    ASSERT_TRUE(second);
    const std::size_t again = count(0x83, 0xB5);
    EXPECT_EQ(second->name(), "");
    EXPECT_EQ(second->name(), "");
    EXPECT_EQ(count(0x83, 0xB5) - again, 2u);
}

// Calls receiver register commands from the paired device's Read handler,
// which runs on the receiver's input thread.
class InputThreadCaller : public devio::Subscriber<devio::IHardwareDevice::Read> {
public:
    explicit InputThreadCaller(std::shared_ptr<AmbrelBus> bus) : bus_(std::move(bus)) {}
    void onRead(std::vector<Byte>, bool, unsigned, unsigned) override
    {
        if (done)
            return;
        auto slot = bus_->internal_paired_devices().front();
        const auto start = std::chrono::steady_clock::now();
        onInputThread = slot->on_input_thread();
        name = slot->name();
        nameError = devio::errcode;
        configured = slot->set_configured();
        configuredError = devio::errcode;
        pending = slot->set_pending();
        pendingError = devio::errcode;
        locked = bus_->open_lock();
        lockError = devio::errcode;
        elapsed = std::chrono::steady_clock::now() - start;
        done = true;
    }
    std::shared_ptr<AmbrelBus> bus_;
    std::atomic<bool> done{false};
    std::string name = "unset";
    bool configured = true, pending = true, locked = true, onInputThread = false;
    devio::ErrorCode nameError = 0, configuredError = 0, pendingError = 0, lockError = 0;
    std::chrono::steady_clock::duration elapsed{};
};

TEST_F(PairedTest, RegisterCommandsOnTheInputThreadFailAtOnce)
{
    start_with({1});
    auto slot = slot_hw(0);
    auto device = mouse(0);
    ASSERT_TRUE(slot && device);
    ASSERT_TRUE(ask_firmware(device));
    // A command of the mouse holds the lock it shares with the receiver while
    // its reply, which the input thread must deliver, is late.
    cores[0]->addFault(sim::Fault::delayBy(100ms));
    InputThreadCaller caller(rx);
    ASSERT_TRUE(caller.subscribe(std::shared_ptr<devio::IHardwareDevice>(slot), devio::DeliveryImmediate));
    model->clearAccesses();
    const auto answered = ask_firmware_while(
        device, [&] { model->send({0x11, 0x01, 0x04, 0x00, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); });
    ASSERT_TRUE(mgrtest::drain_until([&] { return caller.done.load(); }));
    caller.unsubscribe(std::shared_ptr<devio::IHardwareDevice>(slot));
    EXPECT_TRUE(answered.first);
    EXPECT_TRUE(caller.onInputThread) << "a paired device knows the receiver's input thread";
    EXPECT_FALSE(slot->on_input_thread());
    EXPECT_EQ(caller.name, "");
    EXPECT_FALSE(caller.configured);
    EXPECT_FALSE(caller.pending);
    EXPECT_FALSE(caller.locked);
    for (auto error : {caller.nameError, caller.configuredError, caller.pendingError, caller.lockError})
        EXPECT_EQ(error, devio::ErrWriteOnReaderThread);
    EXPECT_LT(caller.elapsed, 100ms);
    for (const auto& access : model->accesses())
        EXPECT_NE(access.deviceIndex, 0xFF) << "register " << static_cast<int>(access.address);
    // Off the input thread the same calls work, and the failed one is tried again.
    EXPECT_TRUE(slot->set_configured());
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x09, 0}));
}

TEST_F(PairedTest, CommandTimingOutAfterALinkDropFailsAsNotConnected)
{
    // The silent mouse's command times out, after the link's drop (a
    // notification the receiver sends at once) is known: a time-out before
    // it would send the command again, to a device the receiver calls gone.
    set_reply_ms(2000);
    start_with({1});
    auto slot = slot_hw(0);
    auto device = mouse(0);
    ASSERT_TRUE(slot && device);
    ASSERT_TRUE(ask_firmware(device));
    EXPECT_TRUE(slot->verify_connection_following_timeout());
    cores[0]->setSilent(true);
    // The link drops once the mouse holds the command: dropped before the
    // receiver passed it on, the receiver itself refuses it.
    const std::size_t heard = cores[0]->requestCount();
    const auto answered = ask_firmware_while(device, [&] {
        EXPECT_TRUE(soon([&] { return cores[0]->requestCount() > heard; })) << "the receiver passed the command on";
        model->setLink(1, false);
    });
    EXPECT_FALSE(answered.first);
    EXPECT_EQ(answered.second, devio::NotConnected);
    EXPECT_FALSE(slot->verify_connection_following_timeout());

    // Back: the flag stays until a write is sent, which clears it.
    cores[0]->setSilent(false);
    model->setLink(1, true);
    ASSERT_TRUE(hw->waitIdle());
    EXPECT_TRUE(slot->connected());
    EXPECT_TRUE(slot->disconnected_since_last_write());
    EXPECT_TRUE(ask_firmware(device)) << "error " << devio::errcode;
    EXPECT_FALSE(slot->disconnected_since_last_write());
    EXPECT_TRUE(slot->verify_connection_following_timeout());
}

TEST_F(PairedTest, ConfigurationOfTheDeviceObjectsReachesTheReceiver)
{
    start_with({1, 2});
    auto first = mouse(0), second = mouse(1);
    ASSERT_TRUE(first && second);
    auto feature = [](const std::shared_ptr<devio::Device>& d) {
        return std::dynamic_pointer_cast<devio::Feature>(d->feature_by_id(devio::IFeature0003FirmwareInfo::FeatureId));
    };
    auto f1 = feature(first), f2 = feature(second);
    ASSERT_TRUE(f1 && f2);

    // A pending setting of the device in slot 1 (index 1): software present,
    // then the slot's pending bit.
    ASSERT_TRUE(second->set_pending(f2));
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x09, 0}));
    EXPECT_EQ(model->pendingRegister(), (std::array<Byte, 3>{0x02, 0, 0}));
    // Software present is announced once for the receiver.
    const std::size_t reads = count(0x81, 0x00);
    ASSERT_TRUE(first->set_configured(f1));
    EXPECT_EQ(count(0x81, 0x00), reads);
    ASSERT_TRUE(first->set_pending(f1));
    EXPECT_EQ(model->pendingRegister(), (std::array<Byte, 3>{0x03, 0, 0}));
    settle();

    // The device object's shutdown gives the receiver's bit back, once.
    EXPECT_TRUE(first->shutdown());
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x01, 0}));
    const std::size_t writes = count(0x80, 0x00);
    EXPECT_TRUE(second->shutdown());
    EXPECT_EQ(count(0x80, 0x00), writes);
}

class WriteRecorder : public devio::Subscriber<devio::IDevice::WriteReport> {
public:
    void onWriteReport(const Bytes& data, devio::ErrorCode error, unsigned) override { log.add({data, error}); }
    mgrtest::EventLog<std::pair<Bytes, devio::ErrorCode>> log;
};

TEST_F(PairedTest, WriteResultsReachTheDeviceObjectOfTheirSlot)
{
    start_with({1, 2});
    auto first = mouse(0), second = mouse(1);
    ASSERT_TRUE(first && second);
    WriteRecorder writes1, writes2;
    ASSERT_TRUE(writes1.subscribe(first, devio::DeliveryImmediate));
    ASSERT_TRUE(writes2.subscribe(second, devio::DeliveryImmediate));
    ASSERT_TRUE(ask_firmware(first));
    ASSERT_TRUE(rx->open_lock());
    const auto seen = writes1.log.values();
    ASSERT_FALSE(seen.empty());
    for (const auto& [data, error] : seen) {
        ASSERT_GE(data.size(), 2u);
        EXPECT_EQ(data[1], 0x01);
        EXPECT_EQ(error, 0u);
    }
    EXPECT_TRUE(writes2.log.values().empty());
    writes1.unsubscribe(first);
    writes2.unsubscribe(second);
}

TEST_F(PairedTest, WithTheBusGoneEveryCallFailsAsRemoved)
{
    make_receiver();
    pair_mouse(1);
    auto bus = make_bus();
    auto slot = std::make_shared<AmbrelDevice>(bus, 0, pids::MouseWireless, true);
    EXPECT_EQ(slot->path(), receiver_path() + ":0");
    bus.reset();
    const struct {
        const char* what;
        std::function<bool()> call;
    } calls[] = {
        {"write",
         [&] {
             return slot->write({0x10, 0xFF, 0, 0x1A, 0, 0, 0}, true);
         }},
        {"name", [&] { return !slot->name().empty(); }},
        {"set_configured", [&] { return slot->set_configured(); }},
        {"set_pending", [&] { return slot->set_pending(); }},
        {"shutdown", [&] { return slot->shutdown(); }},
        {"subscribe to writes",
         [&] {
             struct Writes : devio::Subscriber<devio::IHardwareDevice::Write> {
             } writes;
             return writes.subscribe(std::shared_ptr<devio::IHardwareDevice>(slot), devio::DeliveryImmediate);
         }},
    };
    const std::size_t before = hw->written().size();
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        devio::clearError();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
    }
    EXPECT_EQ(hw->written().size(), before);
    EXPECT_TRUE(slot->bus().expired());
    EXPECT_EQ(slot->handle(), nullptr);
    EXPECT_TRUE(slot->open());

    // Not owned by a shared pointer: the flags change, no event goes out.
    AmbrelDevice loose(nullptr, 3, 0x1234, false);
    loose.processConnect();
    EXPECT_TRUE(loose.connected());
    loose.processDisconnect();
    EXPECT_FALSE(loose.connected());
    EXPECT_TRUE(loose.disconnected_since_last_write());
}

// --- threads ---

TEST_F(PairedTest, ReceiverOperationsAndPairedCommandsShareTheLock)
{
    start_with({1, 2});
    auto first = mouse(0);
    ASSERT_TRUE(first);
    finishesWithin(
        20000ms,
        [&] {
            std::atomic<int> failures{0};
            std::thread commands([&] {
                for (int i = 0; i < 30; ++i)
                    if (!ask_firmware(first))
                        ++failures;
            });
            for (int i = 0; i < 10; ++i) {
                if (!rx->open_lock() || !rx->close_lock() || !rx->get_activity() || rx->devname(1).empty() ||
                    !rx->set_config_pending(0))
                    ++failures;
                model->overwriteFlags({0, 0, 0});
            }
            commands.join();
            EXPECT_EQ(failures.load(), 0);
        },
        "receiver operations beside the mouse's commands");
    settle();
    EXPECT_EQ(model->flagsRegister(), (std::array<Byte, 3>{0, 0x01, 0}));
}

TEST_F(PairedTest, BusReleasedWhileTheReceiverSendsNotifications)
{
    make_receiver(pids::ReceiverP4S2, 2, 4);
    pair_mouse(1);
    for (int round = 0; round < 5; ++round) {
        auto bus = make_bus();
        ASSERT_EQ(bus->devices().size(), 1u);
        auto link = *model->slot(1);
        for (int i = 0; i < 50; ++i) {
            link.linked = i % 2 == 0;
            model->send(sim::ReceiverModel::connectionReport(1, link));
            model->send({0x10, 0x02, 0x41, 0x04, 0x00, static_cast<Byte>(i), 0x4E});
            model->send({0x10, 0x02, 0x40, 0x02, 0, 0, 0});
            model->send({0x10, 0xFF, 0x4A, 0x01, 0, 0, 0});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        bus.reset();
        ASSERT_TRUE(hw->waitIdle());
        mgrtest::drain();
    }
}

}  // namespace
}  // namespace rxtest
