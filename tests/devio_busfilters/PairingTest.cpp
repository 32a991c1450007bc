// The pairing filter over a fake bus with a fake Bluetooth radio: paired
// devices kept while away, corded devices, unpairing and hiding, monitors,
// radio arrival and removal, refresh, and the paired device's connection
// state under every event.
#include "FilterFixture.h"

namespace filtertest {
namespace {

using devio::PairingBus;
using devio::PairingDevice;
using sim::FakeBluetoothDevice;
using sim::FakeBluetoothRadio;
using sim::FakeBus;
using sim::FakeHardwareDevice;

// Tests the pairing filter (PairingBus) and its PairingDevice entries over the fixture's fake bus
// and fake Bluetooth radio. Tests create paired Bluetooth devices with paired(), plug hardware
// devices into the inner bus, call start() to subscribe, and read plug events through events() and
// the list through listedPaths(). The central rule checked is that a paired device's entry
// survives its hardware device going away. It is removed only when the device loses its pairing,
// becomes hidden, or, for a corded device, is unplugged. Table tests build PairingDevice objects
// directly to check connection state, Connect events and writes under each event. drain() runs
// queued work, and the last test runs it while other threads post events.
class PairingTest : public PairingFixture {};

using Events = std::vector<std::string>;

// While the hardware device is away, only Connect events "-" and "+" are expected, with no plug
// events. Writes fail with NotConnected, and after the replug they go to the new hardware device
// only.
TEST_F(PairingTest, PairedDeviceAwayAndBackIsTheSameObjectWithoutUnplug)
{
    paired("bt@1");
    auto first = inner->plug(btInfo("bt@1"), false);
    first->set_writes_succeed(true);
    start();
    auto pd = listed("bt@1");
    ASSERT_TRUE(pd);
    EXPECT_EQ(events(), Events{"+bt@1"});
    ConnectRecorder connects;
    ASSERT_TRUE(connects.subscribe(pd, devio::DeliveryImmediate));
    EXPECT_EQ(connects.events(), Events{"+"});  // found connected as the subscriber came
    connects.clear();
    EXPECT_TRUE(pd->connected());
    EXPECT_TRUE(pd->write(report(7), false));
    EXPECT_EQ(first->written().size(), 1u);

    inner->unplug(first);
    EXPECT_EQ(events(), Events{});
    EXPECT_EQ(connects.events(), Events{"-"});
    EXPECT_FALSE(pd->connected());
    // Clears the error first, so NotConnected below must come from the failed write.
    devio::clearError();
    EXPECT_FALSE(pd->write(report(7), false));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    EXPECT_EQ(listed("bt@1").get(), pd.get());

    auto second = inner->plug(btInfo("bt@1"));
    second->set_writes_succeed(true);
    EXPECT_EQ(events(), Events{});
    EXPECT_EQ(connects.events(), (Events{"-", "+"}));
    EXPECT_EQ(listed("bt@1").get(), pd.get());
    EXPECT_TRUE(pd->connected());
    EXPECT_TRUE(pd->write(report(7), false));
    EXPECT_EQ(second->written().size(), 1u);
    EXPECT_EQ(first->written().size(), 1u);
}

// A corded device is listed as it is and removed on unplug. It has bus port 0, never counts as
// unpaired, and bus() returns the filter, not the inner bus.
TEST_F(PairingTest, CordedDeviceIsAPassThroughRemovedWhenUnplugged)
{
    auto hw = inner->plug(cordedInfo("usb@1"), false);
    hw->set_writes_succeed(true);
    start();
    auto pd = listed("usb@1");
    ASSERT_TRUE(pd);
    EXPECT_EQ(events(), Events{"+usb@1"});
    EXPECT_TRUE(pd->connected());
    EXPECT_TRUE(pd->visible());
    EXPECT_FALSE(pd->detect_device_unpaired());
    EXPECT_EQ(pd->bus_port(), 0);
    EXPECT_EQ(pd->bus_type(), devio::BusTypeUsb);
    EXPECT_EQ(pd->pid(), 0x4082);
    EXPECT_EQ(pd->name(), "Corded");
    EXPECT_EQ(pd->bus().lock().get(), static_cast<devio::IHardwareBus*>(bus.get()));
    EXPECT_TRUE(pd->write(report(20), true));

    inner->unplug(hw);
    EXPECT_EQ(events(), Events{"-usb@1"});
    EXPECT_TRUE(bus->devices().empty());
}

TEST_F(PairingTest, UnplugOfAnUnpairedDeviceForgetsItAndOfAHiddenOneKeepsIt)
{
    auto bt = paired("bt@1");
    auto hw = inner->plug(btInfo("bt@1"), false);
    start();
    auto pd = listed("bt@1");
    ASSERT_TRUE(pd);
    events();

    // Hidden: still paired, but to another radio than the one it knew.
    bt->set_radio("radio2");
    inner->unplug(hw);
    EXPECT_EQ(events(), Events{"-bt@1"});
    EXPECT_TRUE(bus->devices().empty());
    hw = inner->plug(btInfo("bt@1"));
    EXPECT_EQ(events(), Events{});  // the same entry takes the device, still hidden
    bt->bt_connect("radio2");       // the radio becomes known: it shows again
    EXPECT_EQ(events(), Events{"+bt@1"});
    EXPECT_EQ(listed("bt@1").get(), pd.get());

    // Unpaired: the radio text is gone; the entry goes with the unplug.
    bt->set_radio("");
    EXPECT_TRUE(pd->detect_device_unpaired());
    EXPECT_EQ(pd->pairing(), "");
    inner->unplug(hw);
    EXPECT_EQ(events(), Events{"-bt@1"});
    bt->set_radio("radio1");
    inner->plug(btInfo("bt@1"));
    EXPECT_EQ(events(), Events{"+bt@1"});
    auto again = listed("bt@1");
    ASSERT_TRUE(again);
    EXPECT_NE(again.get(), pd.get());  // a new object
}

// Runs once with monitors on and once with them off. radio->add ties "ble@mon" to the same
// Bluetooth device. The monitor's plug adds no entry; only the data device is listed. Monitor
// reports reach the entry's readers only with monitors on.
TEST_F(PairingTest, MonitorBeforeItsDeviceIsAttachedOrSwallowed)
{
    for (bool monitors : {true, false}) {
        SCOPED_TRACE(monitors ? "monitors on" : "monitors off");
        fresh();
        manager->config_set(devio::ConfigBleMonitor, monitors);
        auto bt = paired("ble@data", true, devio::BusTypeBle, "ble-1");
        radio->add("ble@mon", bt);
        start();

        // The monitor (the transport's device, bus type 4) comes first.
        auto monitor = inner->plug(btInfo("ble@mon", devio::BusTypeBlepp));
        EXPECT_EQ(events(), Events{});
        auto data = inner->plug(btInfo("ble@data", devio::BusTypeBluetooth));
        EXPECT_EQ(events(), Events{"+ble@data"});
        EXPECT_EQ(listedPaths(), Events{"ble@data"});
        auto pd = listed("ble@data");
        ASSERT_TRUE(pd);
        EXPECT_EQ(pd->bus_type(), devio::BusTypeBle);
        EXPECT_EQ(pd->bus_port(), 1);

        ReadRecorder reader;
        ASSERT_TRUE(reader.subscribe(pd, devio::DeliveryImmediate));
        data->emit_read(report(20, 0x11));
        monitor->emit_read(report(4, 0x02));
        const std::vector<devio::Bytes> expected = monitors
                                                       ? std::vector<devio::Bytes>{report(20, 0x11), report(4, 0x02)}
                                                       : std::vector<devio::Bytes>{report(20, 0x11)};
        EXPECT_EQ(reader.reports.values(), expected);

        // Unplugging the monitor takes it off the device.
        inner->unplug(monitor);
        EXPECT_EQ(events(), Events{});
        monitor->emit_read(report(4, 0x03));
        EXPECT_EQ(reader.reports.values(), expected);
        // After the unplug, the entry holds no monitor, so removal finds nothing.
        EXPECT_FALSE(pd->remove_monitor(nullptr));
    }
}

// remove_monitor matches on path: a different object with path "ble@mon" returns the stored
// monitor. A null argument removes whatever monitor is held, and it returns null when there is
// none.
TEST_F(PairingTest, RemoveMonitorByPath)
{
    start();
    auto bt = paired("ble@data", true, devio::BusTypeBle);
    auto pd = std::make_shared<PairingDevice>(bus, nullptr, "ble@data", 0xB01A, "Mouse", bt, "radio1",
                                              devio::BusTypeBluetooth);
    auto monitor = FakeHardwareDevice::create(btInfo("ble@mon", devio::BusTypeBlepp));
    pd->add_monitor(nullptr);  // ignored
    EXPECT_FALSE(pd->remove_monitor(nullptr));
    pd->add_monitor(monitor);
    EXPECT_FALSE(pd->remove_monitor(FakeHardwareDevice::create(btInfo("other@1"))));
    EXPECT_EQ(pd->remove_monitor(FakeHardwareDevice::create(btInfo("ble@mon"))).get(), monitor.get());
    pd->add_monitor(monitor);
    EXPECT_EQ(pd->remove_monitor(nullptr).get(), monitor.get());
    EXPECT_FALSE(pd->remove_monitor(nullptr));
}

TEST_F(PairingTest, RadioArrivalDropsDevicesThatLostTheirPairing)
{
    auto kept = paired("bt@1");
    auto lost = paired("bt@2");
    inner->plug(btInfo("bt@1"), false);
    inner->plug(btInfo("bt@2"), false);
    inner->plug(cordedInfo("usb@3"), false);
    start();
    EXPECT_EQ(listedPaths(), (Events{"bt@1", "bt@2", "usb@3"}));
    events();

    lost->set_radio("");
    radio->arrive();
    // The device of this radio is shown again; the one that lost its pairing
    // goes, with a removal for whoever holds it.
    EXPECT_EQ(events(), (Events{"+bt@1", "-bt@2"}));
    EXPECT_EQ(listedPaths(), (Events{"bt@1", "usb@3"}));
    (void)kept;
}

// bt@1, still paired to radio1, stays. bt@2, paired to nothing, is invisible and gets the only
// removal. When the radio returns with bt@2 paired again, both are shown.
TEST_F(PairingTest, RadioRemovalUnplugsOnlyTheInvisibleDevicesOfThatRadio)
{
    paired("bt@1");
    auto gone = paired("bt@2");
    inner->plug(btInfo("bt@1"), false);
    inner->plug(btInfo("bt@2"), false);
    start();
    EXPECT_EQ(listedPaths(), (Events{"bt@1", "bt@2"}));
    events();

    gone->set_radio("");  // paired to nothing now, but not yet noticed
    radio->remove();
    EXPECT_EQ(events(), Events{"-bt@2"});
    // Nothing was forgotten: the pairing coming back shows it again.
    gone->set_radio("radio1");
    radio->arrive();
    EXPECT_EQ(events(), (Events{"+bt@1", "+bt@2"}));
}

TEST_F(PairingTest, RefreshDropsDevicesNoRadioKnows)
{
    paired("bt@1");
    paired("bt@2");
    inner->plug(btInfo("bt@1"), false);
    auto gone = inner->plug(btInfo("bt@2"), false);
    inner->plug(cordedInfo("usb@3"), false);
    start();
    EXPECT_EQ(listedPaths(), (Events{"bt@1", "bt@2", "usb@3"}));
    events();
    // With every device known to a radio, refresh changes nothing.
    bus->refresh();
    EXPECT_EQ(events(), Events{});
    // The pairing was removed while the device was away.
    radio->forget("bt@2");
    inner->unplug(gone, false);
    bus->refresh();
    EXPECT_EQ(events(), Events{"-bt@2"});
    EXPECT_EQ(listedPaths(), (Events{"bt@1", "usb@3"}));
    // The refresh is handled by the filter itself, and the inner bus's refresh is never called.
    EXPECT_EQ(inner->refresh_calls(), 0);  // not passed on
}

// An unpair event naming another radio changes nothing while the device is still paired, and only
// hides it when it is paired to nothing. An event naming its own radio clears the pairing and
// forgets the entry, so the replug below makes a new object.
TEST_F(PairingTest, UnpairEventsTable)
{
    const struct {
        const char* name;
        const char* btRadio;   // what the device is paired to when the event comes
        const char* unpaired;  // the radio the event names
        Events events;
        const char* pairingAfter;
        bool stillKnown;
    } cases[] = {
        {"another radio, still paired: nothing changes", "radio1", "radio2", {}, "radio1", true},
        {"another radio while invisible: hidden", "", "radio2", {"-bt@1"}, "radio1", true},
        {"its radio: every pairing lost", "", "radio1", {"-bt@1"}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto bt = paired("bt@1");
        inner->plug(btInfo("bt@1"), false);
        start();
        auto pd = listed("bt@1");
        ASSERT_TRUE(pd);
        events();
        bt->set_radio(c.btRadio);
        bt->unpair(c.unpaired);
        EXPECT_EQ(events(), c.events);
        EXPECT_EQ(pd->pairing(), c.pairingAfter);
        // A known entry takes a replug without a new object.
        bt->set_radio("radio1");
        inner->plug(btInfo("bt@1"));
        events();
        auto now = listed("bt@1");
        // Checks `now` first, so a missing entry compares as false instead of being dereferenced.
        EXPECT_EQ(now && now.get() == pd.get(), c.stillKnown);
    }
}

// The device starts with no known radio, so it is hidden until pairing_resolve names one. A later
// resolve to radio2 leaves radio1 in place and produces no event.
TEST_F(PairingTest, PairingResolveOnlyFillsAnUnknownRadio)
{
    auto bt = paired("bt@1", false);  // not connected: its radio is not known yet
    inner->plug(btInfo("bt@1"), false);
    start();
    EXPECT_TRUE(bus->devices().empty());
    EXPECT_EQ(events(), Events{});
    bt->pairing_resolve("radio1");
    EXPECT_EQ(events(), Events{"+bt@1"});
    auto pd = listed("bt@1");
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->pairing(), "radio1");
    bt->pairing_resolve("radio2");
    EXPECT_EQ(events(), Events{});
    EXPECT_EQ(pd->pairing(), "radio1");
}

TEST_F(PairingTest, PowerChangeReachesSubscribersAsWake)
{
    start();
    inner->power_change(true);
    inner->power_change(false);
    // Both a true and a false power change reach subscribers as the same "power:0" event.
    EXPECT_EQ(events(), (Events{"power:0", "power:0"}));
}

// The same hardware object is plugged twice: after a failed open it gets no entry, and once open
// succeeds it is listed.
TEST_F(PairingTest, DeviceThatCannotOpenNeverEntersTheList)
{
    paired("bt@1");
    start();
    auto hw = FakeHardwareDevice::create(btInfo("bt@1"));
    hw->set_open_fails(true);
    inner->plug(hw);
    EXPECT_EQ(events(), Events{});
    hw->set_open_fails(false);
    inner->plug(hw);
    EXPECT_EQ(events(), Events{"+bt@1"});
}

// Each refused subscription on the inner bus or the radio refuses the subscriber. The third
// subscriber succeeds once the fakes stop refusing.
TEST_F(PairingTest, RefusedSubscriptionsRefuseTheSubscriber)
{
    bus = std::make_shared<PairingBus>(manager, inner);
    inner->fail_subscribe(2);
    PlugRecorder first;
    EXPECT_FALSE(first.subscribe(bus, devio::DeliveryImmediate));
    EXPECT_TRUE(bus->devices().empty());
    radio->fail_subscribe(1);
    PlugRecorder second;
    EXPECT_FALSE(second.subscribe(bus, devio::DeliveryImmediate));
    PlugRecorder third;
    EXPECT_TRUE(third.subscribe(bus, devio::DeliveryImmediate));
}

// Secondary buses are used when either monitors or the transport are on. One refusal is armed on
// the secondary: the count is 0 right after start() and 1 after the listing, in the cases that use
// secondaries. Their devices are listed with the inner bus's devices, and later plugs on them
// produce events.
TEST_F(PairingTest, SecondaryBusesAreSubscribedAndListedWhileMonitorsOrTheTransportAreOn)
{
    const struct {
        bool monitors, transport, used;
    } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "monitors=" << c.monitors << " transport=" << c.transport);
        manager->config_set(devio::ConfigBleMonitor, c.monitors);
        manager->config_set(devio::ConfigUseBlepp, c.transport);
        fresh();
        inner->plug(cordedInfo("usb@1"), false);
        auto secondary = std::make_shared<FakeBus>();
        secondary->plug(cordedInfo("usb@2"), false);
        inner->set_secondary_busses({secondary});
        // A refused secondary subscription does not refuse the subscriber.
        secondary->fail_subscribe(1);
        start();
        EXPECT_EQ(secondary->subscriptions_total(), 0u);
        EXPECT_EQ(listedPaths(), c.used ? (Events{"usb@1", "usb@2"}) : Events{"usb@1"});
        EXPECT_EQ(secondary->subscriptions_total(), c.used ? 1u : 0u);
        if (c.used) {
            secondary->plug(cordedInfo("usb@3"));
            EXPECT_EQ(events(), (Events{"+usb@1", "+usb@2", "+usb@3"}));
        }
    }
}

// A failure of the inner bus's devices() call leaves its error record. A successful call clears
// the record, even though it was set to NoResponse just before.
TEST_F(PairingTest, WrappedBusErrorIsTheRecordAfterDevices)
{
    start();
    inner->fail_devices(1, devio::NotConnected);
    EXPECT_TRUE(bus->devices().empty());
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    inner->plug(cordedInfo("usb@1"), false);
    devio::setError(devio::NoResponse);
    EXPECT_EQ(bus->devices().size(), 1u);
    EXPECT_EQ(devio::errcode, 0u);
}

// The refused BtConnect subscription is reported once, to the source's error subscribers, and the
// device is still listed and connected.
TEST_F(PairingTest, RefusedBluetoothSubscriptionIsReportedAndTheDeviceStillWorks)
{
    start();
    mgrtest::ErrorRecorder errors;
    ASSERT_TRUE(errors.subscribe(source(), devio::DeliveryImmediate));
    auto bt = paired("bt@1");
    bt->fail_connect_subscribe(1);
    inner->plug(btInfo("bt@1"));
    EXPECT_EQ(events(), Events{"+bt@1"});
    ASSERT_EQ(errors.errors().size(), 1u);
    EXPECT_EQ(errors.errors()[0].where, "Could not subscribe to BtConnect");
    auto pd = listed("bt@1");
    ASSERT_TRUE(pd);
    EXPECT_TRUE(pd->connected());
}

// A device given only by path, with no hardware device: open() succeeds, and a write fails with
// NotConnected and resets errcode_sys to 0 from the 7 set just before. Low energy reports port 1
// over HID and port 2 over its transport, where is_blepp is true. A Bluetooth device's name wins
// over add_name.
TEST_F(PairingTest, DevicePropertiesByKind)
{
    start();
    const struct {
        const char* name;
        bool bluetooth;
        devio::BusType btType;
        devio::BusType given;
        devio::BusType busType;
        int busPort;
        bool blepp;
    } cases[] = {
        {"corded", false, devio::BusTypeUsb, devio::BusTypeUsb, devio::BusTypeUsb, 0, false},
        {"classic", true, devio::BusTypeBluetooth, devio::BusTypeBluetooth, devio::BusTypeBluetooth, 0, false},
        {"low energy over HID", true, devio::BusTypeBle, devio::BusTypeBluetooth, devio::BusTypeBle, 1, false},
        {"low energy over its transport", true, devio::BusTypeBle, devio::BusTypeBlepp, devio::BusTypeBle, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<FakeBluetoothDevice> bt;
        if (c.bluetooth)
            bt = FakeBluetoothDevice::create({"id", "From Radio", c.btType});
        auto pd = std::make_shared<PairingDevice>(bus, nullptr, "x@1", 0x2A, "", bt, "radio1", c.given);
        EXPECT_EQ(pd->bus_type(), c.busType);
        EXPECT_EQ(pd->bus_port(), c.busPort);
        EXPECT_EQ(pd->is_blepp(), c.blepp);
        EXPECT_EQ(pd->activity(), 0u);
        // Known only from the list: nothing to open or write to.
        EXPECT_TRUE(pd->open());
        devio::setError(devio::NoResponse, 7);
        EXPECT_FALSE(pd->write(report(7), false));
        EXPECT_EQ(devio::errcode, devio::NotConnected);
        EXPECT_EQ(devio::errcode_sys, 0u);
        EXPECT_EQ(pd->connected(), !c.bluetooth);  // a corded device is always connected
        // A name is taken from the Bluetooth device; add_name fills only an empty one.
        pd->add_name("Given");
        EXPECT_EQ(pd->name(), c.bluetooth ? "From Radio" : "Given");
        pd->add_name("Other");
        EXPECT_EQ(pd->name(), c.bluetooth ? "From Radio" : "Given");
    }
}

// The connection state: hardware device present or not, Bluetooth connected
// or not, under each event: the Connect events produced and whether a write
// goes through.
TEST_F(PairingTest, ConnectionTable)
{
    // The device counts as connected only when a hardware device is present and Bluetooth is up,
    // and a "+" or "-" comes only when that changes. For example, hw present with Bluetooth down,
    // then BtUp, gives "+" and one write.
    enum Event { DataConnect, DataDisconnect, BtUp, BtDown };
    const struct {
        bool hw, bt;
        Event event;
        Events produced;
        bool writes;
    } cases[] = {
        {true, true, DataConnect, {}, true},
        {true, true, DataDisconnect, {"-"}, false},
        {true, true, BtUp, {}, true},
        {true, true, BtDown, {"-"}, false},
        {true, false, DataConnect, {}, false},
        {true, false, DataDisconnect, {}, false},
        {true, false, BtUp, {"+"}, true},
        {true, false, BtDown, {}, false},
        {false, true, DataConnect, {"+"}, true},
        {false, true, DataDisconnect, {}, false},
        {false, true, BtUp, {}, false},
        {false, true, BtDown, {}, false},
        {false, false, DataConnect, {}, false},
        {false, false, DataDisconnect, {}, false},
        {false, false, BtUp, {}, false},
        {false, false, BtDown, {}, false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hw=" << c.hw << " bt=" << c.bt << " event=" << c.event);
        auto bt = FakeBluetoothDevice::create({"id", "Mouse", devio::BusTypeBluetooth});
        bt->set_radio("radio1");
        bt->set_connected(c.bt);
        auto hw = FakeHardwareDevice::create(btInfo("bt@1"));
        hw->set_writes_succeed(true);
        // The pairing is given as unknown_radio, so the table checks connection handling alone.
        auto pd = std::make_shared<PairingDevice>(bus, c.hw ? hw : nullptr, "bt@1", 0xB01A, "Mouse", bt,
                                                  devio::IBluetoothBus::unknown_radio, devio::BusTypeBluetooth);
        ConnectRecorder connects;
        ASSERT_TRUE(connects.subscribe(pd, devio::DeliveryImmediate));
        // Any events from the subscription itself are run and then cleared, so only the event
        // under test is counted.
        drain();
        connects.clear();
        auto other = FakeHardwareDevice::create(btInfo("bt@1"));
        other->set_writes_succeed(true);
        switch (c.event) {
            case DataConnect:
                pd->data_connect(other);
                break;
            case DataDisconnect:
                pd->data_disconnect();
                break;
            case BtUp:
                bt->connect("radio1");
                break;
            case BtDown:
                bt->disconnect();
                break;
        }
        drain();
        EXPECT_EQ(connects.events(), c.produced);
        devio::setError(devio::NoResponse, 7);
        EXPECT_EQ(pd->write(report(7), false), c.writes);
        if (!c.writes) {
            EXPECT_EQ(devio::errcode, devio::NotConnected);
            EXPECT_EQ(devio::errcode_sys, 0u);
        }
        // One successful write reaches exactly one of the two hardware devices.
        EXPECT_EQ(hw->written().size() + other->written().size(), c.writes ? 1u : 0u);
        // A device present before the event keeps it against a new one.
        if (c.hw && c.event == DataConnect && c.writes) {
            EXPECT_EQ(hw->written().size(), 1u);
        }
    }
}

// fast_disconnect stops writes before the slow disconnect event arrives, with NotConnected and
// nothing written; fast_connect lets them through again.
TEST_F(PairingTest, FastDisconnectStopsWritesAtOnce)
{
    start();
    auto bt = paired("bt@1");
    auto hw = inner->plug(btInfo("bt@1"));
    hw->set_writes_succeed(true);
    events();
    auto pd = listed("bt@1");
    ASSERT_TRUE(pd);
    ASSERT_TRUE(pd->connected());
    bt->fast_disconnect();  // the slow event has not come yet
    EXPECT_FALSE(pd->write(report(7), false));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    EXPECT_TRUE(hw->written().empty());
    bt->fast_connect("radio1");
    EXPECT_TRUE(pd->write(report(7), false));
}

// verify_connection_following_timeout is true only with a hardware device, the link up, and both
// devices verifying. With no hardware device, or with the link already down through
// fast_disconnect, it returns false with no event. A failed check of either device gives one "-".
TEST_F(PairingTest, ConnectionCheckAfterATimeout)
{
    const struct {
        const char* name;
        bool hw, realtime, hwOk, btOk, result;
        Events produced;
    } cases[] = {
        {"no hardware device", false, true, true, true, false, {}},
        {"link down", true, false, true, true, false, {}},
        {"hardware device lost", true, true, false, true, false, {"-"}},
        {"Bluetooth device lost", true, true, true, false, false, {"-"}},
        {"all well", true, true, true, true, true, {}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bt = FakeBluetoothDevice::create({"id", "Mouse", devio::BusTypeBluetooth});
        bt->set_radio("radio1");
        bt->set_connected(true);
        bt->set_verify_connection(c.btOk);
        auto hw = FakeHardwareDevice::create(btInfo("bt@1"));
        hw->set_verify_connection(c.hwOk);
        auto pd = std::make_shared<PairingDevice>(bus, c.hw ? hw : nullptr, "bt@1", 0xB01A, "Mouse", bt,
                                                  devio::IBluetoothBus::unknown_radio, devio::BusTypeBluetooth);
        ConnectRecorder connects;
        ASSERT_TRUE(connects.subscribe(pd, devio::DeliveryImmediate));
        connects.clear();
        if (!c.realtime)
            bt->fast_disconnect();
        EXPECT_EQ(pd->verify_connection_following_timeout(), c.result);
        EXPECT_EQ(connects.events(), c.produced);
    }
}

// Disconnect closes the data device and the monitor with a single "-". On reconnect both are
// opened again, because a reader is subscribed.
TEST_F(PairingTest, DisconnectClosesTheMonitorWithoutASecondEvent)
{
    start();
    auto bt = paired("ble@data", true, devio::BusTypeBle, "ble-1");
    radio->add("ble@mon", bt);
    auto monitor = inner->plug(btInfo("ble@mon", devio::BusTypeBlepp));
    auto data = inner->plug(btInfo("ble@data"));
    events();
    auto pd = listed("ble@data");
    ASSERT_TRUE(pd);
    ReadRecorder reader;
    ASSERT_TRUE(reader.subscribe(pd, devio::DeliveryImmediate));
    ConnectRecorder connects;
    ASSERT_TRUE(connects.subscribe(pd, devio::DeliveryImmediate));
    connects.clear();
    ASSERT_TRUE(pd->open());
    EXPECT_TRUE(monitor->is_open());

    bt->disconnect();
    drain();
    EXPECT_EQ(connects.events(), Events{"-"});
    EXPECT_FALSE(monitor->is_open());
    EXPECT_FALSE(data->is_open());

    bt->connect("radio1");
    drain();
    EXPECT_EQ(connects.events(), (Events{"-", "+"}));
    EXPECT_TRUE(monitor->is_open());  // reopened for the reader
    EXPECT_TRUE(data->is_open());
}

// The radio, the Bluetooth device and the bus post events from their own threads while the test
// thread runs the loop with drain_until until all three finish. Each thread's last step
// reconnects, returns or replugs, so the entry must end listed and connected.
TEST_F(PairingTest, EventsFromOtherThreadsChangeTheListOnTheRunLoopOnly)
{
    auto bt = paired("bt@1");
    inner->plug(btInfo("bt@1"), false);
    start();
    events();
    // A radio and a device that report from their own threads while the
    // hardware device comes and goes.
    std::atomic<int> done{0};
    std::thread radioThread([&] {
        for (int i = 0; i < 20; ++i) {
            radio->remove();
            radio->arrive();
        }
        ++done;
    });
    std::thread deviceThread([&] {
        for (int i = 0; i < 20; ++i) {
            bt->disconnect();
            bt->connect("radio1");
        }
        ++done;
    });
    std::thread busThread([&] {
        for (int i = 0; i < 20; ++i) {
            auto hw = inner->present();
            if (!hw.empty())
                inner->unplug(hw.front());
            inner->plug(btInfo("bt@1"));
        }
        ++done;
    });
    // The test's thread runs the loop meanwhile.
    EXPECT_TRUE(mgrtest::drain_until([&] { return done == 3; }));
    radioThread.join();
    deviceThread.join();
    busThread.join();
    drain();
    auto pd = listed("bt@1");
    ASSERT_TRUE(pd);
    EXPECT_TRUE(pd->connected());
}

}  // namespace
}  // namespace filtertest
