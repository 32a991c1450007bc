#pragma once
// A simulated receiver (sim::ReceiverModel behind the HID++ adapter) on the
// device manager's fake platform bus, with the library's own receiver bus
// over it, short timings and hand-fired timers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AmbrelBus.h"
#include "AmbrelDevice.h"
#include "Device.h"
#include "HPP10Command.h"
#include "IReceiver.h"
#include "ProductIds.h"
#include "sim/adapters/SimHardwareDevice.h"
#include "sim/bus/FakeBus.h"
#include "sim/models/CoreFeatures.h"
#include "sim/receiver/ReceiverModel.h"
#include "tests/devio_device/DeviceFixture.h"
#include "tests/devio_manager/ManagerFixture.h"

namespace rxtest {

using namespace std::chrono_literals;
using devio::Byte;
using Bytes = std::vector<Byte>;
namespace pids = devio::pids;

using devio_test::finishesWithin;

// The receiver's pairing-lock changes, as the bus reports them.
class LockRecorder : public devio::Subscriber<devio::IReceiver::LockingChange> {
public:
    void onLockingChange(std::shared_ptr<devio::IDevice> receiver, State state, ErrorType error) override
    {
        log.add({receiver, static_cast<Byte>(state), static_cast<Byte>(error)});
    }
    struct Change {
        std::shared_ptr<devio::IDevice> receiver;
        Byte state;
        Byte error;
    };
    mgrtest::EventLog<Change> log;
};

// Lifecycle events of one device object: "connect1", "connect0", "disconnect".
class ConnectRecorder : public devio::Subscriber<devio::IDevice::Connect> {
public:
    void onConnect(std::shared_ptr<devio::IDevice>, bool byUs) override { log.add(byUs ? "connect1" : "connect0"); }
    void onDisconnect(std::shared_ptr<devio::IDevice>) override { log.add("disconnect"); }
    std::vector<std::string> events() const { return log.values(); }
    mgrtest::EventLog<std::string> log;
};

class ReceiverTest : public mgrtest::ManagerTest {
protected:
    void SetUp() override
    {
        set_reply_ms(reply_ms);
        mgrtest::ManagerTest::SetUp();
    }

    // How long the device objects made from now on (the receiver's and those
    // behind it) wait for a reply. Roomy by default: every reply the models
    // send comes within it, however loaded the machine. A test of a silent
    // device shortens it before the objects are made: here, or in
    // `reply_ms` (read by SetUp) for a fixture that makes them in SetUp.
    static constexpr int kRoomyReplyMs = 10000;
    static constexpr int kSilenceMs = 200;
    void set_reply_ms(int ms)
    {
        devio::DeviceSettings times = devio_test::fastSettings();
        times.commandTimeoutMs = ms;
        times.raisedCommandTimeoutMs = ms;
        times.reconnectSettleMs = 0;  // the device timers are fired by hand
        devio::Device::set_default_settings(times);
        devio::AmbrelBusSettings bus = devio::AmbrelBus::default_settings();
        bus.arrivalSettleMs = 40;
        bus.pairedCommandTimeoutMs = ms;
        devio::AmbrelBus::set_default_settings(bus);
    }
    int reply_ms = kRoomyReplyMs;

    void TearDown() override
    {
        lock_recorder.reset();
        mgrtest::drain();
        platform.reset();
        mgrtest::ManagerTest::TearDown();
        if (hw)
            hw->stop();
        hw.reset();
        model.reset();
        devio::Device::set_default_settings(devio::DeviceSettings{});
        devio::AmbrelBus::set_default_settings(devio::AmbrelBusSettings{});
    }

    // A location of its own per test, so that each test has its own
    // cross-process lock (receivers and their devices share one by location).
    static std::string location()
    {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(devio_test::testPid()));
        return buffer;
    }

    // The receiver model and its hardware device (not plugged yet).
    void make_receiver(int pid = pids::ReceiverQ620, unsigned slots = 1, int protocol = 13)
    {
        receiver_pid = pid;
        receiver_protocol = protocol;
        receiver_slots = slots;
        sim::ReceiverModel::Options o;
        o.slots = slots;
        model = std::make_shared<sim::ReceiverModel>(o);
        sim::SimHardwareDevice::Options h;
        h.pid = pid;
        h.path = "USB Receiver@" + location() + "/IOUSBHostInterface@0";
        h.name = "USB Receiver";
        h.latency = 1ms;
        h.commandTimeoutMs = 10;
        hw = sim::SimHardwareDevice::create(model, h);
    }

    // A HID++ 2.0 mouse in slot `number` (1-based), with the receiver's protocol.
    std::shared_ptr<sim::CoreDevice> pair_mouse(unsigned number, int wireless_pid = pids::MouseWireless,
                                                bool linked = true)
    {
        auto core = std::make_shared<sim::CoreDevice>(true);
        auto slot = sim::PairedDevice::hidpp20Device(core, static_cast<std::uint16_t>(wireless_pid));
        slot.protocol = static_cast<Byte>(receiver_protocol);
        slot.linked = linked;
        slot.name = "Mouse " + std::to_string(number);
        model->pair(number, slot);
        return core;
    }

    // Plugs the receiver into the platform bus and starts the manager's
    // buses the way the application does (receivers on, a queued
    // ArrivalRemoval subscriber); the arrivals of devices present at the
    // start are not reported to it.
    void start()
    {
        platform = std::make_unique<sim::FakePlatform>([this](sim::FakeBus& bus, int) { bus.plug(hw, false); });
        manager->config_set(devio::ConfigReceivers, true);
        ASSERT_TRUE(errors.subscribe(source(), devio::DeliveryQueued));
        ASSERT_TRUE(subscribe(recorder));
        settle();
    }

    // Waits until the receiver's input is delivered and runs the queued events.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            if (hw) {
                EXPECT_TRUE(hw->waitIdle());
            }
            mgrtest::drain();
        }
    }

    std::string receiver_path() const { return hw->path(); }
    std::string slot_path(int slot) const { return hw->path() + ":" + std::to_string(slot); }

    std::shared_ptr<devio::IDevice> device_at(const std::string& path)
    {
        for (const auto& device : manager->devices())
            if (device->path() == path)
                return device;
        return nullptr;
    }
    std::shared_ptr<devio::AmbrelBus> bus()
    {
        return std::dynamic_pointer_cast<devio::AmbrelBus>(device_at(receiver_path()));
    }
    std::shared_ptr<devio::AmbrelDevice> slot_hw(int slot)
    {
        if (auto b = bus())
            for (const auto& d : b->internal_paired_devices())
                if (d->slot_index() == slot)
                    return d;
        return nullptr;
    }

    // A bus made directly over the receiver, as the manager makes it, but
    // not added to the manager's buses.
    std::shared_ptr<devio::AmbrelBus> make_bus()
    {
        auto b = devio::AmbrelBus::CreateAmbrelBus(manager, hw, receiver_protocol, static_cast<int>(receiver_slots));
        b->initDevice(manager);
        return b;
    }

    // The manager removed the device of the slot and added one with this product ID.
    void expect_replaced(int slot, int pid)
    {
        EXPECT_EQ(recorder.events(), (std::vector<std::string>{"-" + slot_path(slot), "+" + slot_path(slot)}));
        auto now = device_at(slot_path(slot));
        ASSERT_TRUE(now);
        EXPECT_EQ(now->pid(), pid);
    }

    // Lets go of a bus made by make_bus once its queued work has run, and
    // stops its receiver.
    void drop(std::shared_ptr<devio::AmbrelBus>& made)
    {
        settle();
        made.reset();
        mgrtest::drain();
        hw->stop();
    }

    // Requests the receiver received with this sub-ID and register.
    std::size_t count(Byte subId, Byte reg) const { return model->accessCount(subId, reg); }
    // Reports written to the receiver from index `from` on.
    std::vector<Bytes> written_since(std::size_t from) const
    {
        const auto all = hw->written();
        return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    }

    int receiver_pid = pids::ReceiverQ620;
    int receiver_protocol = 13;
    unsigned receiver_slots = 1;
    std::shared_ptr<sim::ReceiverModel> model;
    std::shared_ptr<sim::SimHardwareDevice> hw;
    std::unique_ptr<sim::FakePlatform> platform;
    mgrtest::ArrivalRecorder recorder;
    mgrtest::ErrorRecorder errors;
    std::unique_ptr<LockRecorder> lock_recorder;
};

}  // namespace rxtest
