/*
 * Stands in, for the manager, for one device whose hardware device may come and go while the
 * object stays. It forwards the wrapped hardware device's reads and writes as its own events,
 * carries an optional monitor (a second hardware device), and for a Bluetooth device follows the
 * connect, fast-connect and unpair events of its IBluetoothDevice. The hardware device, monitor,
 * _bt_connected, _radio, _reading and _open are guarded by mutex_. _realtime_bt_connected is read
 * with load() and is set without the lock by the fast events. Methods named _locked collect
 * follow-up steps in an AfterList, which run_after performs once the mutex is released. A device
 * without a Bluetooth device counts as always connected.
 */
#include "PairingDevice.h"

#include <utility>

#include "CDevio.h"
#include "ErrorCode.h"
#include "PairingBus.h"
#include "xlog.h"

#define PD_TRACE(level, ...) ::devio::xTrace2a("PairingDevice", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

PairingDevice::PairingDevice(std::weak_ptr<PairingBus> owner, std::shared_ptr<IHardwareDevice> hwdev, std::string path,
                             int pid, std::string name, std::shared_ptr<IBluetoothDevice> btdev, std::string radio,
                             BusType busType)
    : _owner(std::move(owner)),
      _path(std::move(path)),
      _pid(pid),
      _btdev(std::move(btdev)),
      _hwdev(std::move(hwdev)),
      _name(std::move(name)),
      _radio(std::move(radio))
{
    // _owner is weak, so the device does not keep its bus alive; calls back to the bus are skipped
    // once the bus is gone.
    PD_TRACE(2, "PairingDevice constructor (pid = 0x%x)", static_cast<unsigned>(_pid));
    // A corded device takes busType as given, subscribes to nothing and sets both connection flags
    // for good, so connected(), write() and visible() never block it on a radio.
    if (!_btdev) {
        _bus_type = busType;
        PD_TRACE(2, "PairingDevice constructor, non bluetooth bus type %d", static_cast<int>(busType));
        _bt_connected = true;
        _realtime_bt_connected = true;
        PD_TRACE(2, "device is not bluetooth so treating device the same as if bt_connected were true");
        return;
    }
    // For a Bluetooth device, the bus type comes from the Bluetooth device. busType only tells a
    // BLE device whether it is blepp; read_data_entry passes BusTypeUsb for any non-blepp entry,
    // and that only clears the flag.
    _bus_type = _btdev->bus_type();
    if (_bus_type == BusTypeBle) {
        _is_blepp = busType == BusTypeBlepp;
        PD_TRACE(2, "PairingDevice constructor, is bluetooth low energy (%s)", _is_blepp ? "blepp" : "blehidpp");
    } else {
        PD_TRACE(2, "PairingDevice constructor, is bluetooth classic");
    }
    // A refused subscription leaves the device working without those events.
    if (!Subscriber<IBluetoothDevice::BtFastConnect>::subscribe(_btdev, DeliveryImmediate))
        cdevio.report_unreported_error("Could not subscribe to BtFastConnect");
    if (!Subscriber<IBluetoothDevice::BtConnect>::subscribe(_btdev, DeliveryQueued))
        cdevio.report_unreported_error("Could not subscribe to BtConnect");
    if (!Subscriber<IBluetoothDevice::BtUnpair>::subscribe(_btdev, DeliveryQueued))
        cdevio.report_unreported_error("Could not subscribe to BtUnpair");
    // A device made with an unknown radio learns it from the Bluetooth device when that is already
    // connected; otherwise onBtPairingResolve or a connect fills it in later.
    if (_radio == IBluetoothBus::unknown_radio && _btdev->is_connected())
        _radio = _btdev->radio_for(_path, _bus_type);
    PD_TRACE(2, "device is bluetooth, _bt_connected = %d, radio=%s", _bt_connected ? 1 : 0, _radio.c_str());
}

PairingDevice::~PairingDevice()
{
    PD_TRACE(2, "PairingDevice::~PairingDevice (pid = 0x%x)", static_cast<unsigned>(_pid));
    if (_monitor)
        PD_TRACE(1, "PairingDevice::~PairingDevice there is still an attached monitor, pid = 0x%x",
                 static_cast<unsigned>(_pid));
    // The hardware devices' threads and the Bluetooth device must not reach
    // this object once it is going.
    if (_hwdev) {
        // Unsubscribing here stops further reports from the hardware device and monitor from
        // reaching this object while it is being destroyed.
        Subscriber<IHardwareDevice::Read>::unsubscribe(_hwdev);
        Subscriber<IHardwareDevice::Write>::unsubscribe(_hwdev);
    }
    if (_monitor)
        Subscriber<IHardwareDevice::Read>::unsubscribe(_monitor);
    if (_btdev) {
        Subscriber<IBluetoothDevice::BtFastConnect>::unsubscribe(_btdev);
        Subscriber<IBluetoothDevice::BtConnect>::unsubscribe(_btdev);
        Subscriber<IBluetoothDevice::BtUnpair>::unsubscribe(_btdev);
    }
}

// ---------------------------------------------------------------------------
// After the mutex

void PairingDevice::run_after(const AfterList& after)
{
    // shared_from_this requires the device to be owned by a std::shared_ptr. The same object is
    // captured as an IHardwareDevice so that subscribers receive the device itself. Steps run in
    // the order they were queued.
    if (after.empty())
        return;
    const std::shared_ptr<PairingDevice> self = shared_from_this();
    const std::shared_ptr<IHardwareDevice> hw = self;
    for (const After step : after) {
        switch (step) {
            case After::ProduceConnect:
                Producer<IHardwareDevice::Connect>::produce([hw](IHardwareDevice::Connect* s) { s->onConnect(hw); },
                                                            "PairingBus::Connect::onConnect");
                break;
            case After::ProduceDisconnect:
                Producer<IHardwareDevice::Connect>::produce([hw](IHardwareDevice::Connect* s) { s->onDisconnect(hw); },
                                                            "PairingBus::Connect::onDisconnect");
                break;
            case After::Expose:
                // Expose lets the bus announce the device after its radio has changed; nothing is
                // done if the bus is gone.
                if (auto owner = _owner.lock())
                    owner->expose_device_if_visible(self);
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// IHardwareDevice

bool PairingDevice::connected()
{
    PD_TRACE(2, "PairingDevice::connected enter");
    // Polls the Bluetooth device before taking the lock. When the answer differs from
    // _bt_connected, it applies the same transition as the queued events, so a missed event is
    // caught up. Example: _bt_connected is true and is_connected() returns false, so the hardware
    // device is closed, an onDisconnect is queued and false is returned.
    if (!_btdev) {
        PD_TRACE(2, "PairingDevice::connected returning true (corded device always connected)");
        return true;
    }
    const bool now = _btdev->is_connected();
    AfterList after;
    bool result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PD_TRACE(2, "PairingDevice::connected realtime state was %d", _realtime_bt_connected.load() ? 1 : 0);
        _realtime_bt_connected = now;
        PD_TRACE(2, "PairingDevice::connected realtime state now %d", now ? 1 : 0);
        if (now != _bt_connected) {
            PD_TRACE(2, "PairingDevice::connected handling state change");
            if (!now)
                bt_disconnect_locked(after);
            else
                bt_connect_locked(_btdev->radio_for(_path, _bus_type), after);
            PD_TRACE(2, "PairingDevice::connected setting _bt_connected to %d", now ? 1 : 0);
            _bt_connected = now;
            PD_TRACE(2, "PairingDevice::connected done handling state change");
        }
        // True only while a hardware device is present and the radio connection holds.
        result = _hwdev && _bt_connected;
        PD_TRACE(2, "PairingDevice::connected returning (_hwdev=%d && radio=%d) = %d", _hwdev ? 1 : 0,
                 _bt_connected ? 1 : 0, result ? 1 : 0);
    }
    run_after(after);
    return result;
}

bool PairingDevice::open()
{
    PD_TRACE(2, "PairingDevice::open enter");
    std::lock_guard<std::mutex> lock(mutex_);
    // With no hardware device, or no radio connection, open() reports success without opening
    // anything and leaves _open false. A failure to open the monitor does not fail open().
    if (_hwdev && _bt_connected) {
        PD_TRACE(2, "PairingDevice::open _bt_connected is true, so opening _hwdev");
        const bool ok = _hwdev->open();
        if (ok) {
            if (_monitor)
                (void)_monitor->open();
            _open = true;
        }
        PD_TRACE(2, "PairingDevice::open exit (%d)", ok ? 1 : 0);
        return ok;
    }
    PD_TRACE(2, "PairingDevice::open exit (true)");
    return true;
}

void PairingDevice::close()
{
    PD_TRACE(2, "PairingDevice::close enter");
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing _open first keeps add_monitor from opening a monitor that arrives after the close.
    _open = false;
    if (_hwdev)
        _hwdev->close();
    if (_monitor)
        _monitor->close();
    PD_TRACE(2, "PairingDevice::close exit");
}

bool PairingDevice::write(std::vector<Byte> data, bool awaitReply)
{
    PD_TRACE(2, "PairingDevice::write enter");
    // The unlocked fast-disconnect flag refuses the write as soon as the link drops, before the
    // queued disconnect event arrives.
    if (_btdev && !_realtime_bt_connected.load()) {
        PD_TRACE(2, "PairingDevice::write not _realtime_bt_connected so returning NotConnected");
        setError(NotConnected);
        return false;
    }
    std::shared_ptr<IHardwareDevice> hw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // For a corded device _bt_connected is always true, so only a missing hardware device
        // refuses the write.
        if (_bt_connected)
            hw = _hwdev;
    }
    if (!hw) {
        setError(NotConnected);
        PD_TRACE(2, "PairingDevice::write exit (false, NotConnected)");
        return false;
    }
    // No lock is held while the hardware device writes.
    if (!hw->write(std::move(data), awaitReply)) {
        PD_TRACE(2, "PairingDevice::write exit (false, failed to write to device), err=%d", static_cast<int>(errcode));
        return false;
    }
    PD_TRACE(2, "PairingDevice::write exit (true, wrote to device)");
    return true;
}

std::weak_ptr<IHardwareBus> PairingDevice::bus()
{
    // Returns an empty weak_ptr once the bus is gone.
    std::shared_ptr<IHardwareBus> owner = _owner.lock();
    return owner;
}

std::string PairingDevice::name()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The Bluetooth device is asked on every call until it gives a non-empty name; until then the
    // name given at construction or by add_name is returned.
    if (!_name_known && _btdev) {
        std::string fromDevice = _btdev->name();
        if (!fromDevice.empty()) {
            _name = std::move(fromDevice);
            _name_known = true;
        }
    }
    return _name;
}

int PairingDevice::bus_port()
{
    // Non-BLE devices report port 0; a BLE device reports 2 when blepp and 1 otherwise.
    if (_bus_type != BusTypeBle)
        return 0;
    return _is_blepp ? 2 : 1;
}

bool PairingDevice::on_input_thread()
{
    // Both pointers are copied under the lock and asked without it.
    std::shared_ptr<IHardwareDevice> hw, monitor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hw = _hwdev;
        monitor = _monitor;
    }
    return (hw && hw->on_input_thread()) || (monitor && monitor->on_input_thread());
}

bool PairingDevice::verify_connection_following_timeout()
{
    PD_TRACE(2, "PairingDevice::verify_connection_following_timeout() enter");
    std::shared_ptr<IHardwareDevice> hw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hw = _hwdev;
    }
    // The checks run in order: a missing hardware device, the fast-disconnect flag, the hardware
    // device's own check, then the Bluetooth device's check. A failure in either of the last two
    // drops the hardware device of a Bluetooth device; a corded device keeps its hardware device.
    if (!hw) {
        PD_TRACE(2, "PairingDevice::verify_connection_following_timeout() exit, false, _hwdev is null");
        return false;
    }
    if (!_realtime_bt_connected.load()) {
        PD_TRACE(2,
                 "PairingDevice::verify_connection_following_timeout() exit, false, _realtime_bt_connected is false");
        return false;
    }
    if (!hw->verify_connection_following_timeout()) {
        if (_btdev)
            data_disconnect();
        PD_TRACE(2,
                 "PairingDevice::_hwdev->verify_connection_following_timeout(hwdev) exit, false, result from lower "
                 "layer");
        return false;
    }
    bool result = true;
    if (_btdev && !_btdev->verify_connection_following_timeout()) {
        PD_TRACE(1, "PairingDevice::_btdev->verify_connection_following_timeout() result from btdev is false");
        data_disconnect();
        result = false;
    }
    PD_TRACE(2, "PairingDevice::verify_connection_following_timeout() exit, returning %d", result ? 1 : 0);
    return result;
}

// ---------------------------------------------------------------------------
// Subscriptions

bool PairingDevice::subscribe_read_locked(const std::shared_ptr<IHardwareDevice>& hw)
{
    // Immediate delivery means reports are passed on on the hardware device's own thread.
    return Subscriber<IHardwareDevice::Read>::subscribe(hw, DeliveryImmediate, "IHardwareDevice::Read");
}

bool PairingDevice::on_subscribe(IHardwareDevice::Read*)
{
    PD_TRACE(2, "PairingDevice::on_subscribe(Read) enter");
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first Read subscriber subscribes this device to the hardware device and monitor;
    // later ones are accepted at once.
    if (_reading) {
        PD_TRACE(2, "PairingDevice::on_subscribe already reading");
        PD_TRACE(2, "PairingDevice::on_subscribe exit (true)");
        return true;
    }
    if (!_hwdev) {
        PD_TRACE(1, "PairingDevice::on_subscribe (read) _hwdev is nullptr");
    } else if (!subscribe_read_locked(_hwdev)) {
        PD_TRACE(2, "PairingDevice::on_subscribe exit (false, could not subscribe to read _hwdev)");
        return false;
    } else {
        PD_TRACE(2, "PairingDevice::on_subscribe successfully subscribed to read _hwdev");
    }
    if (!_monitor)
        PD_TRACE(1, "PairingDevice::on_subscribe (read) monitor_ is nullptr");
    else if (subscribe_read_locked(_monitor))
        PD_TRACE(2, "PairingDevice::on_subscribe successfully subscribed to read _monitor");
    else
        PD_TRACE(2, "PairingDevice::on_subscribe exit (false, could not subscribe to read _monitor)");
    // _reading is also set when no hardware device is present, so data_connect and add_monitor
    // subscribe the hardware device or monitor that arrives later. A monitor that cannot be
    // subscribed does not refuse the subscriber.
    _reading = true;
    PD_TRACE(2, "PairingDevice::on_subscribe exit (true)");
    return true;
}

bool PairingDevice::on_subscribe(IHardwareDevice::Write*)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // _logging_writes is set before subscribing, so data_connect subscribes a later hardware
    // device to writes.
    _logging_writes = true;
    PD_TRACE(2, "PairingDevice::on_subscribe(Write) enter");
    if (!_hwdev) {
        PD_TRACE(1, "PairingDevice::on_subscribe (write) _hwdev is nullptr");
    } else if (!Subscriber<IHardwareDevice::Write>::subscribe(_hwdev, DeliveryImmediate, "IHardwareDevice::Write")) {
        PD_TRACE(2, "PairingDevice::on_subscribe exit (false, could not subscribe to writes from _hwdev)");
        return false;
    } else {
        PD_TRACE(2, "PairingDevice::on_subscribe successfully subscribed to writes from _hwdev");
    }
    PD_TRACE(2, "PairingDevice::on_subscribe exit (true)");
    return true;
}

bool PairingDevice::on_subscribe(IHardwareDevice::Connect*)
{
    PD_TRACE(2, "PairingDevice::on_subscribe(Connect) enter");
    PD_TRACE(2, "PairingDevice::on_subscribe(Connect) exit true");
    return true;
}

void PairingDevice::on_subscription_added(IHardwareDevice::Connect*, Delivery)
{
    // May produce onConnect or onDisconnect at once, now that the subscriber is in.
    if (_btdev)
        (void)connected();
}

void PairingDevice::onRead(std::vector<Byte> report, bool flag, unsigned int a, unsigned int b)
{
    PD_TRACE(2, "PairingDevice::onRead enter");
    // Each report is passed on with its flag and both numbers unchanged.
    Producer<IHardwareDevice::Read>::produce(
        [report = std::move(report), flag, a, b](IHardwareDevice::Read* s) { s->onRead(report, flag, a, b); },
        "PairingDevice::Read::onRead");
    PD_TRACE(2, "PairingDevice::onRead exit");
}

void PairingDevice::onWrite(std::vector<Byte> report, ErrorCode error, unsigned int system_error)
{
    Producer<IHardwareDevice::Write>::produce(
        [report = std::move(report), error, system_error](IHardwareDevice::Write* s) {
            s->onWrite(report, error, system_error);
        },
        "PairingDevice::Write::onWrite");
}

// ---------------------------------------------------------------------------
// Hardware device changes

void PairingDevice::data_connect(std::shared_ptr<IHardwareDevice> hw)
{
    AfterList after;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PD_TRACE(2, "PairingDevice::data_connect enter, hid=%d->1 and bt=%d", _hwdev ? 1 : 0, _bt_connected ? 1 : 0);
        // Only a non-null hardware device arriving while none is held is taken; one arriving while
        // another is held is ignored. onConnect is produced only when the radio is also connected.
        // Otherwise it waits for bt_connect_locked.
        if (!_hwdev && hw) {
            _hwdev = std::move(hw);
            if (_reading) {
                PD_TRACE(2, "PairingDevice::data_connect reading, so subscribing to connected device");
                (void)subscribe_read_locked(_hwdev);
            }
            if (_bt_connected)
                after.push_back(After::ProduceConnect);
            if (_logging_writes) {
                PD_TRACE(2, "PairingDevice::data_connect logging writes, so subscribing to connected device");
                (void)Subscriber<IHardwareDevice::Write>::subscribe(_hwdev, DeliveryImmediate,
                                                                    "IHardwareDevice::Write");
            }
        }
        PD_TRACE(2, "PairingDevice::data_connect exit");
    }
    run_after(after);
}

void PairingDevice::data_disconnect_locked(AfterList& after)
{
    PD_TRACE(2, "PairingDevice::data_disconnect enter, hid=%d->0 and bt=%d", _hwdev ? 1 : 0, _bt_connected ? 1 : 0);
    // onDisconnect is produced only when the device was connected from the subscribers' point of
    // view, that is with the radio also up.
    if (_hwdev) {
        // The gone device's reports no longer reach this object.
        Subscriber<IHardwareDevice::Read>::unsubscribe(_hwdev);
        Subscriber<IHardwareDevice::Write>::unsubscribe(_hwdev);
        _hwdev.reset();
        if (_bt_connected)
            after.push_back(After::ProduceDisconnect);
    }
    PD_TRACE(2, "PairingDevice::data_disconnect exit");
}

void PairingDevice::data_disconnect()
{
    AfterList after;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        data_disconnect_locked(after);
    }
    run_after(after);
}

void PairingDevice::add_monitor(std::shared_ptr<IHardwareDevice> hw)
{
    // A null monitor is ignored before the lock is taken.
    if (!hw) {
        PD_TRACE(2, "PairingDevice::add_monitor enter, null _hwdev");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A different earlier monitor is replaced and unsubscribed. The new one is opened if the
    // device is open and subscribed if the device is reading, so it joins in the device's current
    // state.
    if (_monitor && _monitor != hw)
        Subscriber<IHardwareDevice::Read>::unsubscribe(_monitor);
    _monitor = std::move(hw);
    PD_TRACE(2, "PairingDevice::add_monitor enter, path=%s", _monitor->path().c_str());
    if (_open)
        (void)_monitor->open();
    if (_reading) {
        if (subscribe_read_locked(_monitor))
            PD_TRACE(2, "PairingDevice::add_monitor successfully subscribed to read monitor");
        else
            PD_TRACE(2, "PairingDevice::add_monitor could not subscribe to read monitor)");
    }
    PD_TRACE(2, "PairingDevice::add_monitor exit");
}

std::shared_ptr<IHardwareDevice> PairingDevice::remove_monitor(std::shared_ptr<IHardwareDevice> hw)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A null hw removes any monitor; otherwise only a monitor with the same path is removed. The
    // removed monitor is returned to the caller, and null when nothing was removed.
    if (!_monitor)
        return nullptr;
    if (hw && hw->path() != _monitor->path())
        return nullptr;
    if (_open)
        _monitor->close();
    Subscriber<IHardwareDevice::Read>::unsubscribe(_monitor);
    return std::exchange(_monitor, nullptr);
}

// ---------------------------------------------------------------------------
// Bluetooth events

void PairingDevice::onBtFastConnect(std::string radio)
{
    (void)radio;
    PD_TRACE(2, "PairingDevice::onBtFastConnect _realtime_bt_connected=%d->1", _realtime_bt_connected.load() ? 1 : 0);
    // Only the realtime flag changes: _bt_connected changes only through the queued events or
    // connected(). The radio argument is not used.
    _realtime_bt_connected = true;
}

void PairingDevice::onBtFastDisconnect()
{
    PD_TRACE(2, "PairingDevice::onBtFastDisconnect realtime_bt_connected=%d->0", _realtime_bt_connected.load() ? 1 : 0);
    _realtime_bt_connected = false;
}

void PairingDevice::bt_connect_locked(const std::string& radio, AfterList& after)
{
    PD_TRACE(2, "PairingDevice::onBtConnect enter, device was _bt_connected=%d, radio=%s, new radio=%s",
             _bt_connected ? 1 : 0, _radio.c_str(), radio.c_str());
    // The pairing is updated even when the device is already connected, so a connect through a
    // different radio queues an Expose.
    update_pairing_locked(radio, after);
    if (!_bt_connected) {
        PD_TRACE(2, "PairingDevice::onBtConnect setting _bt_connected to true");
        _bt_connected = true;
        // A hardware device that is already present is opened again only while someone reads.
        // onConnect is produced only on the transition to connected with a hardware device
        // present.
        if (_hwdev) {
            PD_TRACE(2, "PairingDevice::onBtConnect device now paired to radio %s", _radio.c_str());
            if (_reading) {
                PD_TRACE(2,
                         "PairingDevice::onBtConnect reading so ensure hwdev is open (should already be open, but "
                         "we're making sure)");
                if (!_hwdev->open())
                    PD_TRACE(1, "PairingDevice::onBtConnect reading but could not open device on bt connect");
            } else {
                PD_TRACE(2, "PairingDevice::onBtConnect not reading so no need to open device");
            }
            after.push_back(After::ProduceConnect);
        }
    }
    // The monitor is opened on every connect while reading, even without a transition.
    if (_monitor && _reading && !_monitor->open())
        PD_TRACE(1, "PairingDevice::onBtConnect reading but could not open monitor on bt connect");
    PD_TRACE(2, "PairingDevice::onBtConnect exit");
}

void PairingDevice::onBtConnect(std::string radio)
{
    AfterList after;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bt_connect_locked(radio, after);
    }
    run_after(after);
}

void PairingDevice::onBtPairingResolve(std::string radio)
{
    AfterList after;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PD_TRACE(2, "PairingDevice::onBtPairingResolve enter, device was radio=%s, now radio=%s", _radio.c_str(),
                 radio.c_str());
        // Only an unknown radio is resolved; a known pairing is not overwritten here.
        if (_radio == IBluetoothBus::unknown_radio)
            update_pairing_locked(radio, after);
        PD_TRACE(2, "PairingDevice::onBtPairingResolve exit");
    }
    run_after(after);
}

void PairingDevice::bt_disconnect_locked(AfterList& after)
{
    PD_TRACE(2, "PairingDevice::onBtDisconnect enter, device was _bt_connected=%d paired to %s", _bt_connected ? 1 : 0,
             _radio.c_str());
    // Nothing happens when the device is already disconnected, so repeated disconnects produce a
    // single onDisconnect.
    if (_bt_connected) {
        PD_TRACE(2, "PairingDevice::onBtDisconnect setting _bt_connected to false");
        _bt_connected = false;
        if (_hwdev) {
            _hwdev->close();
            after.push_back(After::ProduceDisconnect);
        }
        // The monitor closes with the device; it has no event of its own.
        if (_monitor)
            _monitor->close();
    }
    PD_TRACE(2, "PairingDevice::onBtDisconnect exit");
}

void PairingDevice::onBtDisconnect()
{
    AfterList after;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bt_disconnect_locked(after);
    }
    run_after(after);
}

void PairingDevice::onBtUnpair(std::string radio)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PD_TRACE(2, "PairingDevice::onBtUnpair enter");
        // The pairing is cleared only when the named radio matches. The bus is told in either
        // case, outside the lock, and process_unpair decides what to do.
        if (radio == _radio) {
            _radio.clear();
        } else {
            PD_TRACE(1, "PairingDevice::onBtUnpair wrong radio unpaired: %s", radio.c_str());
            PD_TRACE(1, "PairingDevice::onBtUnpair device was paired to: %s", _radio.c_str());
        }
    }
    if (auto owner = _owner.lock()) {
        PD_TRACE(2, "PairingDevice::onBtUnpair telling bus about unpairing");
        owner->process_unpair(shared_from_this());
    }
    PD_TRACE(2, "PairingDevice::onBtUnpair exit");
}

void PairingDevice::update_pairing_locked(const std::string& radio, AfterList& after)
{
    // An empty radio is refused, so of the methods shown only onBtUnpair and
    // detect_device_unpaired clear a pairing.
    if (radio.empty()) {
        PD_TRACE(1, "PairingDevice::update_pairing asked to update to null radio");
        return;
    }
    PD_TRACE(2, "PairingDevice::update_pairing was %s now %s", _radio.c_str(), radio.c_str());
    if (radio == _radio)
        return;
    // A changed radio queues an Expose, so the bus may announce the device once the lock is
    // released.
    _radio = radio;
    after.push_back(After::Expose);
}

void PairingDevice::update_pairing(std::string radio)
{
    AfterList after;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        update_pairing_locked(radio, after);
    }
    run_after(after);
}

// ---------------------------------------------------------------------------
// Pairing state

std::string PairingDevice::pairing()
{
    // An empty result means the device has no pairing; write_data leaves such devices out of the
    // list file.
    std::lock_guard<std::mutex> lock(mutex_);
    return _radio;
}

void PairingDevice::add_name(std::string name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only fills an empty name, so a name that is already known is kept when read_data meets a
    // path it already lists.
    if (_name.empty() && !name.empty())
        _name = std::move(name);
}

bool PairingDevice::visible()
{
    std::string radio = pairing();
    PD_TRACE(2, "PairingDevice::visible enter, checking radio %s", radio.c_str());
    // A corded device is always visible. A Bluetooth device is visible only with a non-empty radio
    // that its Bluetooth device still reports as paired.
    if (!_btdev) {
        PD_TRACE(0, "PairingDevice::visible not a bt device");
        return true;
    }
    if (radio.empty()) {
        PD_TRACE(2, "PairingDevice::visible returning false, not paired");
        return false;
    }
    const bool paired = _btdev->paired_to(radio);
    PD_TRACE(2, "PairingDevice::visible returning %d", paired ? 1 : 0);
    return paired;
}

bool PairingDevice::detect_device_unpaired()
{
    if (!_btdev)
        return false;
    // The check runs without the lock, on a copy of the radio that verify_pairing may change.
    std::string radio = pairing();
    if (radio.empty())
        return true;
    const std::string before = radio;
    if (!_btdev->verify_pairing(radio)) {
        // A failed check counts as still paired.
        cdevio.report_unreported_error("PairingDevice verify_pairing failed");
        return false;
    }
    // The verified radio is adopted only if _radio has not changed during the check. Example:
    // stored radio A, the check empties it, and _radio is still A, so the pairing is cleared and
    // true is returned.
    if (radio != before) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (_radio == before)
            _radio = radio;
    }
    return radio.empty();
}

}  // namespace devio
