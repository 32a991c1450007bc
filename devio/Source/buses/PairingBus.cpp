/*
 * Wraps an inner bus, and optionally its secondary buses, and keeps a path-keyed list of
 * PairingDevice entries. Bluetooth entries can stay listed while their hardware is away and are
 * re-announced when their radio returns. Subscribers receive plug and unplug events only for
 * entries that are visible or have just been dropped. BLE hardware that is judged to be a monitor
 * never becomes an entry: it is attached to the entry with the same identity, or held in
 * _loose_monitors until such an entry appears. Most list changes end with write_data().
 */
#include "PairingBus.h"

#include <exception>
#include <utility>

#include "BusFactory.h"
#include "ErrorCode.h"
#include "PairingDevice.h"
#include "xlog.h"

#define PB_TRACE(level, ...) ::devio::xTrace2a("PairingBus", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

namespace {
// The manager wraps a bus that lists Bluetooth radios in a pairing filter.
const bool registered = [] {
    // Runs once during static initialisation and installs a factory that builds this bus around
    // the inner bus it is given.
    setPairingBusFactory([](const std::shared_ptr<IDeviceManager>& manager,
                            const std::shared_ptr<IHardwareBus>& inner) -> std::shared_ptr<IHardwareBus> {
        return std::make_shared<PairingBus>(manager, inner);
    });
    return true;
}();

// The value starts false, so a null manager, or a config_get that leaves it unset, reads as false.
// The result of config_get is ignored.
bool config_item(const std::shared_ptr<IDeviceManager>& manager, ConfigItem item)
{
    bool value = false;
    if (manager)
        (void)manager->config_get(item, &value);
    return value;
}

// A null Bluetooth device counts as not BLE.
bool is_ble(const std::shared_ptr<IBluetoothDevice>& bt) { return bt && bt->bus_type() == BusTypeBle; }
}  // namespace

PairingBus::PairingBus(std::shared_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareBus> bus)
    : _bus(std::move(bus))
{
    (void)registered;
    PB_TRACE(2, "PairingBus constructor");
    bluetooth_active = config_item(manager, ConfigBluetoothActive);
    ble_active = config_item(manager, ConfigBleActive);
    ble_monitor = config_item(manager, ConfigBleMonitor);
    use_blepp = config_item(manager, ConfigUseBlepp);
    PB_TRACE(2, "PairingBus bluetooth_active = %d", bluetooth_active ? 1 : 0);
    PB_TRACE(2, "PairingBus ble_active = %d", ble_active ? 1 : 0);
    PB_TRACE(2, "PairingBus ble_monitor = %d", ble_monitor ? 1 : 0);
    PB_TRACE(2, "PairingBus use_blepp = %d", use_blepp ? 1 : 0);
}

PairingBus::~PairingBus() { PB_TRACE(2, "PairingBus::~PairingBus"); }

// ---------------------------------------------------------------------------
// Helpers

std::shared_ptr<PairingDevice> PairingBus::make_device(const std::shared_ptr<IHardwareDevice>& hw,
                                                       const std::shared_ptr<IBluetoothDevice>& bt)
{
    // shared_from_this requires the bus to be owned by a shared_ptr, which the registered factory
    // ensures. The radio starts unknown, and path, pid, name and bus type are taken from the
    // hardware device.
    return std::make_shared<PairingDevice>(shared_from_this(), hw, hw->path(), hw->pid(), hw->name(), bt,
                                           IBluetoothBus::unknown_radio, hw->bus_type());
}

void PairingBus::produce_plug(const std::shared_ptr<PairingDevice>& pd)
{
    // The lambda holds its own shared pointer, so the device stays alive until every subscriber
    // has been called.
    const std::shared_ptr<IHardwareDevice> device = pd;
    Producer<IHardwareBus::PlugUnplug>::produce([device](IHardwareBus::PlugUnplug* s) { s->onPlug(device); },
                                                "PairingBus::PlugUnplug::onPlug");
}

void PairingBus::produce_unplug(const std::shared_ptr<PairingDevice>& pd)
{
    const std::shared_ptr<IHardwareDevice> device = pd;
    Producer<IHardwareBus::PlugUnplug>::produce([device](IHardwareBus::PlugUnplug* s) { s->onUnplug(device); },
                                                "PairingBus::PlugUnplug::onUnplug");
}

std::shared_ptr<IBluetoothDevice> PairingBus::bluetooth_device_paired_on_path(std::string path)
{
    // Asks each radio the inner bus reports. The first radio with a device on this path wins, and
    // a null result means no radio knows the path.
    for (const auto& radio : _bus->hides_pairing()) {
        if (!radio)
            continue;
        if (auto bt = radio->device_on_path(path))
            return bt;
    }
    return nullptr;
}

void PairingBus::expose_device_if_visible(std::shared_ptr<PairingDevice> pd)
{
    // Entries that are not visible are tracked but never announced.
    if (pd && pd->visible())
        produce_plug(pd);
}

// ---------------------------------------------------------------------------
// Subscriptions and enumeration

bool PairingBus::on_subscribe(IHardwareBus::PlugUnplug*)
{
    PB_TRACE(2, "PairingBus::on_subscribe enter");
    // The secondary buses are tried even when this subscription fails. A failure here is returned
    // only after they have been attempted.
    bool ok = Subscriber<IHardwareBus::PlugUnplug>::subscribe(_bus, DeliveryQueued, std::string());
    // Secondary buses are subscribed as devices() does; a failure there is
    // traced, not a refusal.
    if (ble_monitor || use_blepp) {
        for (const auto& secondary : _bus->secondary_busses()) {
            try {
                if (secondary && !Subscriber<IHardwareBus::PlugUnplug>::subscribe(secondary, DeliveryQueued))
                    PB_TRACE(1, "PairingBus::on_subscribe could not subscribe to a secondary bus, err=%d",
                             static_cast<int>(errcode));
            } catch (const std::exception&) {
                PB_TRACE(1, "PairingBus on_subscribe secondary_busses exception");
            }
        }
    }
    if (!ok) {
        PB_TRACE(2, "PairingBus::on_subscribe exit, ret=%d", 0);
        return false;
    }
    // Radio events are taken queued, so that the lists change on the run-loop
    // thread only.
    for (const auto& radio : _bus->hides_pairing()) {
        // A null radio, or one that refuses, stops the loop and makes the whole subscription fail.
        // Radios after it are not subscribed.
        if (!radio ||
            !Subscriber<IBluetoothBus::RadioArrivalRemovalExternal>::subscribe(radio, DeliveryQueued, std::string())) {
            ok = false;
            break;
        }
    }
    PB_TRACE(2, "PairingBus::on_subscribe exit, ret=%d", ok ? 1 : 0);
    return ok;
}

std::vector<std::shared_ptr<IHardwareDevice>> PairingBus::devices()
{
    PB_TRACE(2, "PairingBus::devices enter");
    if (!Subscriber<IHardwareBus::PlugUnplug>::subscribe(_bus, DeliveryQueued, std::string())) {
        PB_TRACE(2, "PairingBus::devices exit (false, subscribe failed)");
        return {};
    }
    std::vector<std::shared_ptr<IHardwareBus>> secondaries;
    if (ble_monitor || use_blepp) {
        secondaries = _bus->secondary_busses();
        for (const auto& secondary : secondaries) {
            try {
                if (secondary && !Subscriber<IHardwareBus::PlugUnplug>::subscribe(secondary, DeliveryQueued)) {
                    PB_TRACE(2, "PairingBus::devices exit (false, subscribe failed)");
                    // Unlike on_subscribe, a refused secondary bus makes devices() return an empty
                    // list. An exception from a secondary is only traced.
                    return {};
                }
            } catch (const std::exception&) {
                PB_TRACE(1, "PairingBus devices secondary_busses exception");
            }
        }
    }

    // The error is cleared before each source is enumerated, so an empty result's error state
    // belongs to that source. The first empty source's error is remembered and restored just
    // before returning, so later calls cannot overwrite it.
    clearError();
    std::vector<std::shared_ptr<IHardwareDevice>> found = _bus->devices();
    ErrorRecord remembered;
    bool have_record = false;
    if (found.empty()) {
        remembered = {errcode, errcode_sys, errcode_str};
        have_record = true;
    }
    for (const auto& secondary : secondaries) {
        if (!secondary)
            continue;
        try {
            clearError();
            std::vector<std::shared_ptr<IHardwareDevice>> more = secondary->devices();
            if (more.empty() && !have_record) {
                remembered = {errcode, errcode_sys, errcode_str};
                have_record = true;
            }
            found.insert(found.end(), more.begin(), more.end());
        } catch (const std::exception&) {
            PB_TRACE(1, "PairingBus devices secondary_busses exception");
        }
    }

    bool changed = false;
    for (const auto& hw : found) {
        if (!hw)
            continue;
        const std::string path = hw->path();
        // Known paths are skipped, so repeated enumerations neither duplicate entries nor
        // re-announce them.
        if (_devices.count(path))
            continue;
        const std::shared_ptr<IBluetoothDevice> bt = bluetooth_device_paired_on_path(path);
        // Hardware judged to be a monitor is attached or held loose here and never gets an entry.
        if (detect_and_attach_monitor(bt, hw))
            continue;
        const std::shared_ptr<PairingDevice> pd = make_device(hw, bt);
        _devices[path] = pd;
        // A monitor that arrived before its paired device is joined to it now.
        attach_loose_monitor(pd);
        expose_device_if_visible(pd);
        changed = true;
    }

    // Paired devices that are away, and those known only from the list
    // file, are listed too.
    std::vector<std::shared_ptr<IHardwareDevice>> result;
    // The result is built from the whole list, not just this call's finds, so visible entries
    // whose hardware is absent are returned as well.
    for (const auto& entry : _devices) {
        if (entry.second->visible())
            result.push_back(entry.second);
    }
    // The list is saved only when this call added an entry.
    if (changed)
        write_data();
    PB_TRACE(2, "PairingBus::devices exit (success, returning %d devices)", static_cast<int>(result.size()));
    setError(remembered.code, remembered.sys, remembered.str);
    return result;
}

void PairingBus::refresh()
{
    PB_TRACE(2, "PairingBus::refresh enter");
    std::vector<std::string> gone;
    for (const auto& entry : _devices) {
        // Only Bluetooth entries that no radio knows any more are dropped. Non-Bluetooth entries
        // are kept whatever happens.
        if (entry.second->is_bluetooth() && !bluetooth_device_paired_on_path(entry.first)) {
            PB_TRACE(2, "PairingBus::refresh - device was unpaired: %s", entry.first.c_str());
            produce_unplug(entry.second);
            gone.push_back(entry.first);
        }
    }
    // Removal happens after the loop because erasing from the map while iterating over it would
    // invalidate the loop. detach_monitor runs before the erase so that an attached monitor moves
    // to the loose list.
    for (const auto& path : gone) {
        detach_monitor(_devices[path]);
        _devices.erase(path);
    }
    if (!gone.empty())
        write_data();
    PB_TRACE(2, "PairingBus::refresh exit");
}

// ---------------------------------------------------------------------------
// The wrapped bus's events

void PairingBus::onPlug(std::shared_ptr<IHardwareDevice> hw)
{
    if (!hw)
        return;
    PB_TRACE(2, "PairingBus::onPlug enter (pid = 0x%x)", static_cast<unsigned>(hw->pid()));
    // Hardware that cannot be opened is neither tracked nor announced.
    if (!hw->open()) {
        PB_TRACE(2, "PairingBus::onPlug exit, ignoring device it could not open");
        return;
    }
    const std::string path = hw->path();
    auto it = _devices.find(path);
    if (it == _devices.end()) {
        const std::shared_ptr<IBluetoothDevice> bt = bluetooth_device_paired_on_path(path);
        if (detect_and_attach_monitor(bt, hw))
            return;
        const std::shared_ptr<PairingDevice> pd = make_device(hw, bt);
        it = _devices.emplace(path, pd).first;
        PB_TRACE(2, "PairingBus::onPlug tracking %s", path.c_str());
        attach_loose_monitor(pd);
        for (const auto& entry : _devices)
            PB_TRACE(2, "PairingBus::onPlug device list %s", entry.first.c_str());
        expose_device_if_visible(pd);
    }
    // A paired device that was away takes its new hardware device.
    const std::shared_ptr<PairingDevice> pd = it->second;
    // This runs for both new and existing Bluetooth entries, and gives the entry its new hardware.
    // An existing entry is not re-announced here, and an existing non-Bluetooth entry keeps the
    // hardware it had.
    if (pd->is_bluetooth())
        pd->data_connect(hw);
    write_data();
    PB_TRACE(2, "PairingBus::onPlug exit");
}

void PairingBus::onUnplug(std::shared_ptr<IHardwareDevice> hw)
{
    if (!hw)
        return;
    const unsigned pid = static_cast<unsigned>(hw->pid());
    const std::string path = hw->path();
    PB_TRACE(2, "PairingBus::onUnplug enter, pid = 0x%x, path=%s", pid, path.c_str());
    auto it = _devices.find(path);
    if (it == _devices.end()) {
        PB_TRACE(2, "PairingBus::onUnplug device not found: %s", path.c_str());
        for (const auto& entry : _devices)
            PB_TRACE(2, "PairingBus::onUnplug device list %s", entry.first.c_str());
    } else {
        const std::shared_ptr<PairingDevice> pd = it->second;
        // Non-Bluetooth entries are unplugged and dropped. A visible Bluetooth entry only loses
        // its data link, with no event. An invisible one with no pairing is dropped, and its
        // monitor moves to the loose list. An invisible one that is still paired is unplugged for
        // subscribers but stays listed, so it can come back.
        if (!pd->is_bluetooth()) {
            PB_TRACE(2, "PairingBus::onUnplug producing unPlug event");
            produce_unplug(pd);
            _devices.erase(it);
        } else if (pd->visible()) {
            PB_TRACE(2, "PairingBus::onUnplug still paired, so disconnecting instead");
            pd->data_disconnect();
        } else if (pd->pairing().empty()) {
            PB_TRACE(2, "device is unpaired");
            detach_monitor(pd);
            _devices.erase(it);
            PB_TRACE(2, "PairingBus::onUnplug producing unPlug event");
            produce_unplug(pd);
        } else {
            PB_TRACE(2, "device is hidden");
            pd->data_disconnect();
            PB_TRACE(2, "PairingBus::onUnplug producing unPlug event");
            produce_unplug(pd);
        }
    }
    // Runs for every unplug, so hardware that served as a monitor is forgotten from both the loose
    // list and every entry.
    destroy_monitor(hw);
    write_data();
    PB_TRACE(2, "PairingBus::onUnplug exit (pid = 0x%x)", pid);
}

void PairingBus::onPowerChange(bool standBy)
{
    PB_TRACE(2, "PairingBus::onPowerChange(standBy=%d)", standBy ? 1 : 0);
    Producer<IHardwareBus::PlugUnplug>::produce([](IHardwareBus::PlugUnplug* s) { s->onPowerChange(false); },
                                                "PairingBus::PlugUnplug::onPowerChange");
}

// ---------------------------------------------------------------------------
// Radios and pairing

void PairingBus::onRadioArrival(std::string radio)
{
    PB_TRACE(2, "PairingBus::onRadioArrival radio %s", radio.c_str());
    std::vector<std::string> lost;
    for (const auto& entry : _devices) {
        const std::shared_ptr<PairingDevice>& pd = entry.second;
        if (!pd->is_bluetooth()) {
            PB_TRACE(2, "onRadioArrival device has no btdev: %s", pd->name().c_str());
        } else if (pd->detect_device_unpaired()) {
            PB_TRACE(2, "PairingBus::onRadioArrival device lost pairing, so removing it");
            lost.push_back(entry.first);
        } else if (pd->pairing() == radio) {
            // Only entries paired with the arriving radio are re-announced. Entries paired
            // elsewhere are left untouched.
            produce_plug(pd);
        }
    }
    for (const auto& path : lost) {
        // The shared pointer is copied before the erase, so the unplug event still has a live
        // device to pass on.
        const std::shared_ptr<PairingDevice> pd = _devices[path];
        detach_monitor(pd);
        _devices.erase(path);
        // The manager may still hold the device: it goes with its entry.
        produce_unplug(pd);
        write_data();
    }
}

void PairingBus::onRadioRemoval(std::string radio)
{
    PB_TRACE(2, "PairingBus::onRadioRemoval radio %s", radio.c_str());
    for (const auto& entry : _devices) {
        const std::shared_ptr<PairingDevice>& pd = entry.second;
        if (!pd->is_bluetooth()) {
            PB_TRACE(2, "onRadioRemoval device has no btdev: %s", pd->name().c_str());
            continue;
        }
        PB_TRACE(2, "onRadioRemoval removing pairings from device: %s", pd->name().c_str());
        // Entries paired with the departing radio that are no longer visible are unplugged for
        // subscribers but stay in the list. A later onRadioArrival for that radio can then plug
        // them again.
        if (pd->pairing() == radio && !pd->visible())
            produce_unplug(pd);
    }
}

void PairingBus::process_unpair(std::shared_ptr<PairingDevice> pd)
{
    PB_TRACE(2, "PairingBus::process_unpair enter");
    if (!pd)
        return;
    if (!pd->is_bluetooth()) {
        PB_TRACE(0, "PairingBus::process_unpair exit, device is not a bt device");
        return;
    }
    // A visible entry is left as it is, apart from the save at the end.
    if (!pd->visible()) {
        PB_TRACE(2, "PairingBus::process_unpair no longer visible");
        produce_unplug(pd);
        if (!pd->pairing().empty()) {
            PB_TRACE(2, "PairingBus::process_unpair is being hidden");
        } else {
            PB_TRACE(2, "PairingBus::process_unpair lost all pairings");
            detach_monitor(pd);
            auto it = _devices.find(pd->path());
            // The entry is erased only if it is this same object, so a different entry that has
            // since taken the path is kept.
            if (it != _devices.end() && it->second == pd)
                _devices.erase(it);
        }
    }
    write_data();
    PB_TRACE(2, "PairingBus::process_unpair exit");
}

// ---------------------------------------------------------------------------
// Monitors

bool PairingBus::is_monitor(const std::shared_ptr<IBluetoothDevice>& bt,
                            const std::shared_ptr<IHardwareDevice>& hw) const
{
    if (!is_ble(bt))
        return false;
    const bool blepp_transport = hw->bus_type() == BusTypeBlepp;
    // The monitor is the BLE device reached over the transport not in use. With use_blepp set, any
    // non-Blepp hardware is the monitor; without it, only Blepp hardware is.
    return use_blepp ? !blepp_transport : blepp_transport;
}

bool PairingBus::detect_and_attach_monitor(std::shared_ptr<IBluetoothDevice> bt, std::shared_ptr<IHardwareDevice> hw)
{
    const unsigned pid = static_cast<unsigned>(hw->pid());
    PB_TRACE(2, "detect_and_attach_monitor enter, pid=%04x", pid);
    if (!is_monitor(bt, hw)) {
        PB_TRACE(2, "detect_and_attach_monitor not monitor, pid=%04x, isble=%d hwdevbus=%d", pid, is_ble(bt) ? 1 : 0,
                 static_cast<int>(hw->bus_type()));
        PB_TRACE(2, "detect_and_attach_monitor exit, returning false");
        return false;
    }
    const std::string identity = bt->identity();
    PB_TRACE(2, "detect_and_attach_monitor is monitor, pid=%04x, path=%s", pid, identity.c_str());
    if (!ble_monitor) {
        PB_TRACE(2, "detect_and_attach_monitor monitor disabled");
        // Still returns true, so with monitors disabled the hardware is ignored rather than
        // tracked as a device.
        return true;
    }
    bool attached = false;
    // The first Bluetooth entry with the same identity takes the monitor. If none matches, the
    // monitor is held loose under that identity, replacing any earlier loose monitor with the same
    // identity.
    for (const auto& entry : _devices) {
        const std::shared_ptr<IBluetoothDevice> other = entry.second->is_bluetooth();
        if (!other) {
            PB_TRACE(2, "detect_and_attach_monitor didn't match %s vs not_bluetooth", identity.c_str());
            continue;
        }
        const std::string otherIdentity = other->identity();
        if (otherIdentity != identity) {
            PB_TRACE(2, "detect_and_attach_monitor didn't match %s vs %s", identity.c_str(), otherIdentity.c_str());
            continue;
        }
        PB_TRACE(2, "attaching monitor pid %04x = %s", pid, identity.c_str());
        entry.second->add_monitor(hw);
        attached = true;
        break;
    }
    if (!attached) {
        PB_TRACE(2, "remembering monitor pid %04x = %s", pid, identity.c_str());
        _loose_monitors[identity] = hw;
    }
    PB_TRACE(2, "detect_and_attach_monitor exit, returning true");
    return true;
}

void PairingBus::attach_loose_monitor(std::shared_ptr<PairingDevice> pd)
{
    const std::shared_ptr<IBluetoothDevice> bt = pd->is_bluetooth();
    const std::string identity = is_ble(bt) ? bt->identity() : std::string("not ble");
    PB_TRACE(2, "attach_loose_monitor enter, pid=%04x, path=%s", static_cast<unsigned>(pd->pid()), identity.c_str());
    if (!ble_monitor) {
        PB_TRACE(2, "attach_loose_monitor exit, monitors disabled");
        return;
    }
    if (is_ble(bt)) {
        auto it = _loose_monitors.find(identity);
        if (it != _loose_monitors.end()) {
            PB_TRACE(2, "attaching loose monitor pid %04x", static_cast<unsigned>(it->second->pid()));
            pd->add_monitor(it->second);
            // The monitor moves from the loose list to the entry, so it is held in only one place.
            _loose_monitors.erase(it);
        } else {
            PB_TRACE(2, "attach_loose_monitor no matches");
            for (const auto& loose : _loose_monitors)
                PB_TRACE(2, "attach_loose_monitor loose %04x = %s", static_cast<unsigned>(loose.second->pid()),
                         loose.first.c_str());
        }
    } else {
        PB_TRACE(2, "attach_loose_monitor device not BLE");
    }
    PB_TRACE(2, "attach_loose_monitor exit");
}

void PairingBus::detach_monitor(std::shared_ptr<PairingDevice> pd)
{
    const std::shared_ptr<IBluetoothDevice> bt = pd ? pd->is_bluetooth() : nullptr;
    if (!bt)
        return;
    // Whatever monitor the entry gives up is stored loose under the entry's identity, so a later
    // entry with that identity can take it.
    if (std::shared_ptr<IHardwareDevice> monitor = pd->remove_monitor(nullptr)) {
        PB_TRACE(2, "detached monitor pid %04x and remembered it", static_cast<unsigned>(monitor->pid()));
        _loose_monitors[bt->identity()] = monitor;
    }
}

void PairingBus::destroy_monitor(std::shared_ptr<IHardwareDevice> hw)
{
    // With monitors disabled there is nothing to forget. Otherwise every loose slot holding this
    // hardware is erased, and each entry is asked to give it up.
    if (!ble_monitor)
        return;
    if (!hw) {
        PB_TRACE(2, "PairingBus::destroy_monitor hwdev = nullptr");
        return;
    }
    for (auto it = _loose_monitors.begin(); it != _loose_monitors.end();) {
        if (it->second == hw) {
            PB_TRACE(2, "forgetting monitor pid %04x", static_cast<unsigned>(hw->pid()));
            it = _loose_monitors.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& entry : _devices) {
        if (std::shared_ptr<IHardwareDevice> monitor = entry.second->remove_monitor(hw)) {
            PB_TRACE(2, "PairingBus::destroy_monitor destroyed monitor pid %04x path %s",
                     static_cast<unsigned>(monitor->pid()), monitor->path().c_str());
            PB_TRACE(2, "PairingBus::destroy_monitor   it was attached to pid %04x path %s",
                     static_cast<unsigned>(entry.second->pid()), entry.first.c_str());
        }
    }
}

}  // namespace devio
