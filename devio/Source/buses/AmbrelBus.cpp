/*
 * Represents a wireless receiver as a bus of numbered slots, each holding an AmbrelDevice for the
 * paired device reported there. Receiver input arrives in onRead: connection notifications fill or
 * replace slots through perform_arrival, disconnection notifications empty them through
 * perform_removal, lock changes and writes to register 0x00 are produced again as IReceiver
 * events, and other reports go to the device in their slot. Configuration uses read-modify-write
 * register commands that are refused on the input thread, which delivers their replies.
 * Enumeration asks the receiver to replay arrivals and waits on arrival_cv_ until each counted
 * slot has reported; slot_lock_ guards slot_table_ and activity_, arrival_lock_ guards
 * arrival_counts_.
 */
#include "AmbrelBus.h"

#include <algorithm>
#include <chrono>

#include "AmbrelDevice.h"
#include "BusFactory.h"
#include "DeviceManager.h"
#include "ErrorCode.h"
#include "HPP10Command.h"
#include "xlog.h"

#define AB_TRACE(level, ...) ::devio::xTrace2a("AmbrelBus", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

namespace {

constexpr Byte kSetRegister = HPP10Command::SetRegister;
constexpr Byte kGetRegister = HPP10Command::GetRegister;
constexpr Byte kGetLongRegister = HPP10Command::GetLongRegister;
constexpr Byte kErrorReply = 0x8F;
constexpr Byte kDisconnection = 0x40;
constexpr Byte kConnection = 0x41;
constexpr Byte kLockChange = 0x4A;
// In a connection notification this bit set in byte 4 means the link is down, so the device is
// recorded as not connected.
constexpr Byte kLinkDown = 0x40;  // byte 4 of a connection notification
constexpr Byte kFlagsRegister = 0x00;
constexpr Byte kPendingRegister = 0x03;
constexpr Byte kPairingRegister = 0xB2;
constexpr Byte kActivityRegister = 0xB3;
constexpr Byte kNotificationsBit = 0x01;    // register 0x00 byte 5
constexpr Byte kSoftwarePresentBit = 0x08;  // register 0x00 byte 5
// At most six activity bytes are taken from a reply, one per slot starting at slot 0.
constexpr std::size_t kActivityBytes = 6;   // reply bytes 4 to 9

// Counts live buses for the construction and destruction traces only.
std::atomic<int> g_instances{0};
std::mutex g_defaults_mutex;
// Each bus copies these defaults when constructed, so later changes affect only buses created
// afterwards.
AmbrelBusSettings g_defaults;

// The device manager makes a receiver bus for every receiver it admits.
const bool registered = [] {
    // Runs once during static initialisation of this file, installing the factory before any
    // receiver can be admitted.
    setReceiverBusFactory(&AmbrelBus::CreateAmbrelBus);
    return true;
}();

// Returns the occupied entries of a slot table in slot order, skipping empty slots.
std::vector<std::shared_ptr<AmbrelDevice>> occupied(const std::vector<std::shared_ptr<AmbrelDevice>>& table)
{
    std::vector<std::shared_ptr<AmbrelDevice>> out;
    for (const auto& device : table) {
        if (device)
            out.push_back(device);
    }
    return out;
}

}  // namespace

bool pairedDevicePredicate(std::shared_ptr<AmbrelDevice> a, std::shared_ptr<AmbrelDevice> b)
{
    // Compares only the wireless pid, so two different objects with the same pid in the same
    // position count as unchanged.
    return a->pid() == b->pid();
}

// --- construction ---

AmbrelBusSettings AmbrelBus::default_settings()
{
    std::lock_guard<std::mutex> guard(g_defaults_mutex);
    return g_defaults;
}

void AmbrelBus::set_default_settings(const AmbrelBusSettings& settings)
{
    std::lock_guard<std::mutex> guard(g_defaults_mutex);
    g_defaults = settings;
}

std::shared_ptr<AmbrelBus> AmbrelBus::CreateAmbrelBus(std::shared_ptr<IDeviceManager> manager,
                                                      std::shared_ptr<IHardwareDevice> receiver, int protocol,
                                                      int slots)
{
    auto bus = Device::make<AmbrelBus>(std::move(manager), std::move(receiver), protocol, slots);
    // Set right after construction so slot devices made later hold a weak reference back to this
    // bus; the constructor itself makes none.
    bus->weak_self_ = bus;
    return bus;
}

AmbrelBus::AmbrelBus(std::shared_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareDevice> receiver, int protocol,
                     int slots)
    : Device(manager, receiver),
      bus_settings_(default_settings()),
      receiver_path_(receiver ? receiver->path() : ""),
      slot_table_(static_cast<std::size_t>(std::max(slots, 0))),
      activity_(static_cast<std::size_t>(std::max(slots, 0)), 0),
      slots_(std::max(slots, 0)),
      protocol_(protocol)
{
    AB_TRACE(3, "AmbrelBus::AmbrelBus(this = %p). Number of instances now: %d", static_cast<void*>(this),
             ++g_instances);
}

AmbrelBus::~AmbrelBus()
{
    withdraw();
    AB_TRACE(3, "AmbrelBus::~AmbrelBus(this = %p). Number of instances now: %d", static_cast<void*>(this),
             --g_instances);
}

void AmbrelBus::withdraw()
{
    Device::withdraw();
    // The bus's subscription to its own RegisterZeroOverwritten, and the
    // events queued for it. (No shared owner is left here to unsubscribe with.)
    auto* self = static_cast<IReceiver::RegisterZeroOverwritten*>(this);
    // Unsubscribing by raw pointer works even during destruction, when weak_from_this can no
    // longer give an owner.
    Producer<IReceiver::RegisterZeroOverwritten>::manual_unsubscribe(self);
    detail::runloop_remove(self, nullptr);
}

// Returns null once no shared owner remains, for example while the bus is being destroyed.
std::shared_ptr<AmbrelBus> AmbrelBus::self() { return std::static_pointer_cast<AmbrelBus>(weak_from_this().lock()); }

std::shared_ptr<AmbrelDevice> AmbrelBus::make_slot_device(int slot_index, int wireless_pid, bool connected)
{
    return std::make_shared<AmbrelDevice>(weak_self_, receiver_path_, slot_index, wireless_pid, connected,
                                          bus_settings_.pairedCommandTimeoutMs);
}

bool AmbrelBus::is_device_number(unsigned number) const
{
    // Valid numbers run from 1 to the smaller of 254 and slots_: with 6 slots, 1 to 6 name
    // devices, while 0 and 0xFF do not.
    return number >= 1 && number <= 254 && number <= static_cast<unsigned>(slots_);
}

std::shared_ptr<AmbrelDevice> AmbrelBus::slot_device(int slot_index)
{
    std::lock_guard<std::mutex> guard(slot_lock_);
    if (slot_index < 0 || slot_index >= slots_)
        return nullptr;
    return slot_table_[static_cast<std::size_t>(slot_index)];
}

bool AmbrelBus::on_input_thread() const
{
    // input_thread_ is recorded by onRead on every report, so this also covers the thread
    // delivering this bus's reports.
    return std::this_thread::get_id() == input_thread_.load() || Device::on_input_thread();
}

// --- register commands ---

bool AmbrelBus::sendSynchronousCommand(const std::vector<Byte>& request, std::vector<Byte>& reply, Cached cached,
                                       const std::vector<unsigned>& match)
{
    // The input thread delivers the reply, and the cross-process lock may be
    // held by a paired device's command whose reply it must deliver too.
    if (on_input_thread()) {
        AB_TRACE(0, "AmbrelBus::sendSynchronousCommand refused on the receiver's input thread");
        setError(ErrWriteOnReaderThread);
        return false;
    }
    return Device::sendSynchronousCommand(request, reply, cached, match);
}

bool AmbrelBus::register_command(const std::vector<Byte>& request, std::vector<Byte>& reply, const char* failed,
                                 const char* too_short)
{
    if (!sendSynchronousCommand(request, reply, NoCache)) {
        if (failed)
            AB_TRACE(2, "%s", failed);
        return false;
    }
    // Callers read bytes 4 to 6 of the reply, so a reply must have at least 7 bytes.
    if (reply.size() <= 6) {
        if (too_short)
            AB_TRACE(2, "%s", too_short);
        setError(CommandResponseTooShort);
        return false;
    }
    return true;
}

bool AmbrelBus::short_register_bit_operation(Byte reg, Byte set0, Byte set1, Byte set2, Byte clear0, Byte clear1,
                                             Byte clear2)
{
    AB_TRACE(2, "AmbrelBus::short_register_bit_operation(%02x: set %02x %02x %02x clear %02x %02x %02x ) enter", reg,
             set0, set1, set2, clear0, clear1, clear2);
    static const char* const failed = "AmbrelBus::short_register_bit_operation exit (false, error)";
    static const char* const tooShort = "AmbrelBus::short_register_bit_operation exit (false, CommandResponseTooShort)";
    std::vector<Byte> reply;
    if (!register_command(HPP10Command::request(kGetRegister, reg), reply, failed, tooShort))
        return false;
    const Byte set[3] = {set0, set1, set2};
    const Byte clear[3] = {clear0, clear1, clear2};
    Byte value[3];
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
        const Byte old = reply[4 + i];
        // Clearing comes before setting, so a bit named in both ends up set. Example: old 0x00
        // with set 0x01 gives 0x01; if the byte already reads 0x01, changed stays false and
        // nothing is written.
        value[i] = static_cast<Byte>((old & ~clear[i]) | set[i]);
        changed = changed || value[i] != old;
    }
    if (!changed) {
        AB_TRACE(2, "AmbrelBus::short_register_bit_operation exit (true, no change)");
        return true;
    }
    // The write reuses reply and fails on the same short-reply rule as the read.
    if (!register_command(HPP10Command::request(kSetRegister, reg, value[0], value[1], value[2]), reply, failed,
                          tooShort))
        return false;
    AB_TRACE(2, "AmbrelBus::short_register_bit_operation exit (true, success)");
    return true;
}

void AmbrelBus::enable_register_zero_monitoring()
{
    // Only the first call tries to subscribe; the flag stays set however that attempt ends.
    if (register_zero_monitoring_.exchange(true))
        return;
    // Queued: the handler sends register commands, whose replies only the
    // input thread (where the event is produced) can deliver.
    std::shared_ptr<IReceiver> receiver = self();
    if (!receiver || !Subscriber<IReceiver::RegisterZeroOverwritten>::subscribe(receiver, DeliveryQueued, ""))
        AB_TRACE(2, "AmbrelBus::AmbrelBus subscribe(IReceiver::RegisterZeroOverwritten) failed");
}

bool AmbrelBus::enable_receiver_notifications()
{
    AB_TRACE(2, "AmbrelBus::enable_receiver_notifications enter");
    if (notifications_enabled_) {
        AB_TRACE(2, "AmbrelBus::enable_receiver_notifications exit (true, success)");
        return true;
    }
    enable_register_zero_monitoring();
    // set1 lands on reply byte 5, the register byte holding the notifications bit.
    if (!short_register_bit_operation(kFlagsRegister, 0, kNotificationsBit, 0, 0, 0, 0)) {
        AB_TRACE(2, "AmbrelBus::enable_receiver_notifications exit (false, error)");
        return false;
    }
    // The flag latches success; internal_devices clears it after a count mismatch to force the bit
    // to be written again.
    notifications_enabled_ = true;
    AB_TRACE(2, "AmbrelBus::enable_receiver_notifications exit (true, success)");
    return true;
}

bool AmbrelBus::set_software_present()
{
    if (shutting_down_) {
        // The program is giving the receiver back: the bit stays clear.
        AB_TRACE(2, "AmbrelBus::set_software_present() shutting down, not setting software present");
        return true;
    }
    if (software_present_)
        return true;
    enable_register_zero_monitoring();
    // The flag is set before the write and reset if the write fails.
    software_present_ = true;
    if (!short_register_bit_operation(kFlagsRegister, 0, kSoftwarePresentBit, 0, 0, 0, 0)) {
        // Not set: the next configuration tries again.
        software_present_ = false;
        return false;
    }
    return true;
}

bool AmbrelBus::set_config_pending(unsigned slot_index)
{
    std::vector<Byte> reply;
    if (!register_command(HPP10Command::request(kGetRegister, kPendingRegister), reply, nullptr, nullptr))
        return false;
    // The slot's bit is ORed into register byte 4 while bytes 5 and 6 are written back as read:
    // slot 2 with byte 4 at 0x01 gives 0x05.
    const Byte pending = static_cast<Byte>(reply[4] | (1u << (slot_index % 32)));
    return register_command(HPP10Command::request(kSetRegister, kPendingRegister, pending, reply[5], reply[6]), reply,
                            nullptr, nullptr);
}

bool AmbrelBus::want_writes() { return subscribe_writes(); }

std::string AmbrelBus::devname(int slot_index)
{
    std::string name;
    if (!HPP10Command::read_receiver_paired_device_name(this, slot_index, &name)) {
        AB_TRACE(0, "AmbrelBus::devices() failed to read device name.");
        return std::string();
    }
    return name;
}

bool AmbrelBus::shutdown()
{
    // Set first, so set_software_present called later returns without setting the bit again.
    shutting_down_ = true;
    try {
        // Only a bus that set the bit clears it; the exchange also stops two shutdowns from both
        // writing.
        if (!software_present_.exchange(false))
            return true;
        return short_register_bit_operation(kFlagsRegister, 0, 0, 0, 0, kSoftwarePresentBit, 0);
    } catch (...) {
        setError(ErrGeneric);
        return false;
    }
}

void AmbrelBus::onRegisterZeroOverwritten()
{
    bool ok;
    // The notifications bit is always restored; the software-present bit only if this bus had set
    // it.
    if (software_present_) {
        AB_TRACE(2,
                 "AmbrelBus::onRegisterZeroOverwritten() restoring software present and wireless notifications bits");
        ok = short_register_bit_operation(kFlagsRegister, 0, kNotificationsBit | kSoftwarePresentBit, 0, 0, 0, 0);
    } else {
        AB_TRACE(2,
                 "AmbrelBus::onRegisterZeroOverwritten() no devices configured, so restoring only wireless "
                 "notifications bit");
        ok = short_register_bit_operation(kFlagsRegister, 0, kNotificationsBit, 0, 0, 0, 0);
    }
    if (!ok)
        AB_TRACE(2, "AmbrelBus::onRegisterZeroOverwritten error setting register");
}

// --- IReceiver ---

std::vector<std::shared_ptr<IDevice>> AmbrelBus::paired_devices()
{
    auto manager = this->manager().lock();
    // With the manager gone there are no devices to report.
    if (!manager)
        return {};
    return manager->devices_on_bus(self());
}

bool AmbrelBus::get_activity()
{
    std::vector<Byte> reply;
    if (!sendSynchronousCommand(HPP10Command::request(kGetLongRegister, kActivityRegister), reply, NoCache))
        return false;
    std::vector<std::pair<std::shared_ptr<AmbrelDevice>, Byte>> given;
    {
        std::lock_guard<std::mutex> guard(slot_lock_);
        // The activity bytes are taken only from a long enough reply; otherwise the values stored
        // from the last reading are handed out again.
        if (reply.size() >= 4 + kActivityBytes) {
            const std::size_t n = std::min(kActivityBytes, activity_.size());
            std::copy_n(reply.begin() + 4, n, activity_.begin());
        }
        for (std::size_t i = 0; i < slot_table_.size(); ++i) {
            if (slot_table_[i])
                given.emplace_back(slot_table_[i], activity_[i]);
        }
    }
    // Devices are updated outside slot_lock_, from the pairs copied under it.
    for (const auto& [device, value] : given)
        device->set_activity(value);
    return true;
}

int AmbrelBus::pairing_method()
{
    // The two-slot receivers of the device manager's receiver table.
    const DeviceManager::ReceiverRow* row = DeviceManager::receiver_row(pid());
    // Gives 1 for a receiver whose table row lists two slots, 0 for any other receiver or an
    // unknown pid.
    return row && row->slots == 2 ? 1 : 0;
}

bool AmbrelBus::pairing_command(Byte p0, Byte p1)
{
    std::vector<Byte> reply;
    return register_command(HPP10Command::request(kSetRegister, kPairingRegister, p0, p1, 0), reply,
                            "AmbrelBus::HPP_DEVICE_CONNECTION_AND_DISCONNECTION exit (false, error)",
                            "AmbrelBus::HPP_DEVICE_CONNECTION_AND_DISCONNECTION exit (false, CommandResponseTooShort)");
}

bool AmbrelBus::open_lock() { return pairing_command(1, 0); }

bool AmbrelBus::close_lock() { return pairing_command(2, 0); }

bool AmbrelBus::unpair(int device_number)
{
    // A number that is no device number would reach the receiver cut to a
    // byte, possibly naming another device.
    if (device_number < 1 || device_number > slots_) {
        AB_TRACE(2, "AmbrelBus::unpair(%d) no such device number", device_number);
        setError(ErrInvalidArgument);
        return false;
    }
    return pairing_command(3, static_cast<Byte>(device_number));
}

// --- IHardwareBus ---

bool AmbrelBus::on_subscribe(IHardwareBus::PlugUnplug*)
{
    AB_TRACE(2, "AmbrelBus::on_subscribe(this=%p)", static_cast<void*>(this));
    // An inactive bus reports success without touching the receiver; notifications are enabled
    // when it enumerates after becoming active.
    if (!active()) {
        AB_TRACE(2, "-- device is inactive, not enabling receiver_notifications yet");
        return true;
    }
    return enable_receiver_notifications();
}

void AmbrelBus::on_unsubscribe(IHardwareBus::PlugUnplug*)
{
    AB_TRACE(2, "AmbrelBus::on_unsubscribe(this=%p)", static_cast<void*>(this));
}

std::vector<std::shared_ptr<IHardwareDevice>> AmbrelBus::devices() { return internal_devices(); }

std::vector<std::shared_ptr<AmbrelDevice>> AmbrelBus::internal_paired_devices()
{
    std::lock_guard<std::mutex> guard(slot_lock_);
    return occupied(slot_table_);
}

std::vector<std::shared_ptr<IHardwareDevice>> AmbrelBus::internal_devices()
{
    AB_TRACE(2, "AmbrelBus::devices enter");
    if (!active()) {
        AB_TRACE(2,
                 "AmbrelBus::devices() - device is inactive. Not enumerating devices (we will do that when we "
                 "become active again).");
        return {};
    }
    if (!enable_receiver_notifications()) {
        AB_TRACE(0, "AmbrelBus::devices exit (failed to enable receiver notifications)");
        return {};
    }
    // Up to three rounds; after the third mismatch the devices currently in the slots are returned
    // anyway.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int count = 0, second = 0;
        if (!HPP10Command::read_receiver_connection_state(this, &count, &second)) {
            AB_TRACE(0, "AmbrelBus::devices exit (failed to read receiver device count)");
            return {};
        }
        receiver_count_ = count;
        {
            std::lock_guard<std::mutex> guard(arrival_lock_);
            // Cleared before each request so only this round's arrivals are counted.
            arrival_counts_.clear();
        }
        AB_TRACE(2, "AmbrelBus::devices() - there are %d devices connected to the Ambrel receiver.", count);
        AB_TRACE(2, "===> Starting receiver enumeration...");
        // Arrivals seen while this is set are the receiver's answers to the
        // request. They may come before or after the request's own answer;
        // those still missing then get a bounded time to come.
        enumerating_ = true;
        const bool requested = HPP10Command::set_receiver_connection_state(this, true);
        std::size_t distinct;
        {
            std::unique_lock<std::mutex> guard(arrival_lock_);
            // The wait ends when as many distinct slots have reported as the receiver counted, or
            // after arrivalSettleMs: with a count of 2 and only slot 0 reported, it waits the full
            // time and distinct is 1.
            if (requested)
                arrival_cv_.wait_for(guard, std::chrono::milliseconds(bus_settings_.arrivalSettleMs),
                                     [&] { return arrival_counts_.size() >= static_cast<std::size_t>(count); });
            distinct = arrival_counts_.size();
        }
        enumerating_ = false;
        if (!requested) {
            AB_TRACE(0, "AmbrelBus::devices exit (failed fake device arrival request)");
            return {};
        }
        AB_TRACE(2, "===> ...receiver enumeration complete.");
        // Only an exact match ends the loop; more distinct slots than counted also retries.
        if (distinct == static_cast<std::size_t>(count))
            break;
        AB_TRACE(1,
                 "AmbrelBus::devices() - %d devices reported by receiver but only %d arrival reports received. "
                 "Retrying.",
                 count, static_cast<int>(distinct));
        // The mismatch is reported only while the manager still exists.
        if (auto manager = this->manager().lock()) {
            setError(ErrPairedCountMismatch, 0, "Ambrel device arrival unique count mismatch");
            manager->report_unreported_error("AmbrelBus");
        }
        // Notifications are written again only after the first mismatch.
        if (attempt == 0) {
            notifications_enabled_ = false;
            enable_receiver_notifications();
        }
    }
    std::vector<std::shared_ptr<IHardwareDevice>> result;
    for (const auto& device : internal_paired_devices())
        result.push_back(device);
    // An empty result clears the error state, so a mismatch error set above remains only when
    // devices were found.
    if (result.empty())
        clearError();
    AB_TRACE(2, "AmbrelBus::devices exit (success, returning %d devices)", static_cast<int>(result.size()));
    return result;
}

// --- events ---

void AmbrelBus::produce_plug(const std::shared_ptr<AmbrelDevice>& device)
{
    std::shared_ptr<IHardwareDevice> hw = device;
    Producer<IHardwareBus::PlugUnplug>::produce([hw](IHardwareBus::PlugUnplug* s) { s->onPlug(hw); },
                                                "AmbrelBus::PlugUnplug::onPlug");
}

void AmbrelBus::produce_unplug(const std::shared_ptr<AmbrelDevice>& device)
{
    std::shared_ptr<IHardwareDevice> hw = device;
    Producer<IHardwareBus::PlugUnplug>::produce([hw](IHardwareBus::PlugUnplug* s) { s->onUnplug(hw); },
                                                "AmbrelBus::PlugUnplug::onUnplug");
}

void AmbrelBus::perform_arrival(int slot_index, int wireless_pid, bool connected, bool fake)
{
    AB_TRACE(2, "AmbrelBus::perform_arrival(qid=%0x, connected=%d, fake_device_arrival=%d)", wireless_pid,
             connected ? 1 : 0, fake ? 1 : 0);
    if (slot_index < 0 || slot_index >= slots_)
        return;
    const std::shared_ptr<AmbrelDevice> existing = slot_device(slot_index);
    // A report naming the pid already in the slot only updates its connection state and produces
    // no plug.
    const bool stays = existing && existing->pid() == wireless_pid;
    if (!stays) {
        if (existing) {
            AB_TRACE(2, "  going to call perform_disconnect()");
            // A different device in the slot is disconnected and then removed, which produces its
            // unplug, before the new one takes the slot.
            perform_disconnect(slot_index);
            AB_TRACE(2, "  going to call perform_removal()");
            perform_removal(slot_index);
        }
        // The device is built outside the lock and stored under it.
        auto device = make_slot_device(slot_index, wireless_pid, connected);
        std::lock_guard<std::mutex> guard(slot_lock_);
        slot_table_[static_cast<std::size_t>(slot_index)] = device;
    }
    if (connected) {
        AB_TRACE(2, "  going to call perform_connect()");
        perform_connect(slot_index);
    } else {
        AB_TRACE(2, "  going to call perform_disconnect()");
        perform_disconnect(slot_index);
    }
    if (fake) {
        {
            std::lock_guard<std::mutex> guard(arrival_lock_);
            // Keys are slots, so a repeated report for the same slot raises its count but not the
            // number of distinct slots the enumeration waits for.
            ++arrival_counts_[slot_index];
            AB_TRACE(2, "   -- arrival count so far: %d", static_cast<int>(arrival_counts_.size()));
        }
        arrival_cv_.notify_all();
    }
    // An enumeration's own arrivals come back in its list of devices; a
    // device that replaced another one was unplugged above, and callers that
    // enumerate only to refresh (wake, session change) drop the list, so it
    // is plugged like any other arrival.
    if (!stays && (!fake || existing)) {
        if (auto device = slot_device(slot_index))
            produce_plug(device);
    }
}

void AmbrelBus::perform_arrival(std::shared_ptr<AmbrelBus> self, int slot_index, int wireless_pid, bool connected,
                                bool fake)
{
    (void)self;
    // The shared_ptr argument keeps the bus owned for the length of the call.
    perform_arrival(slot_index, wireless_pid, connected, fake);
}

void AmbrelBus::perform_removal(std::shared_ptr<AmbrelBus> self, int slot_index)
{
    (void)self;
    perform_removal(slot_index);
}

void AmbrelBus::perform_removal(int slot_index)
{
    if (slot_index < 0 || slot_index >= slots_)
        return;
    // The manager finds the device to remove by its path, which a new
    // object for the same slot shares.
    produce_unplug(make_slot_device(slot_index, 0, false));
    std::lock_guard<std::mutex> guard(slot_lock_);
    // The slot is emptied only after the unplug has been produced.
    slot_table_[static_cast<std::size_t>(slot_index)].reset();
}

void AmbrelBus::perform_connect(int slot_index) { change_connection(slot_index, true); }

void AmbrelBus::perform_disconnect(int slot_index) { change_connection(slot_index, false); }

void AmbrelBus::change_connection(int slot_index, bool connect)
{
    const char* operation = connect ? "perform_connect" : "perform_disconnect";
    auto device = slot_device(slot_index);
    if (!device) {
        AB_TRACE(3, "AmbrelBus::%s(index = %d) : no device at this index!", operation, slot_index);
        return;
    }
    AB_TRACE(2, "AmbrelBus::%s(index = %d)", operation, slot_index);
    if (connect)
        device->processConnect();
    else
        device->processDisconnect();
}

void AmbrelBus::setConnectedState(bool connected)
{
    AB_TRACE(2, "AmbrelBus::setConnectedState(%d)", connected ? 1 : 0);
    for (const auto& device : internal_paired_devices()) {
        if (connected)
            device->processConnect();
        else
            device->processDisconnect();
    }
}

void AmbrelBus::onRead(std::vector<Byte> report, bool normalise_index, unsigned a, unsigned b)
{
    // Recorded on every report so sendSynchronousCommand can refuse calls made from this thread.
    input_thread_ = std::this_thread::get_id();
    // The input thread owns the bus only to hand it to LockingChange
    // subscribers. A bus being destroyed meanwhile waits for this handler
    // (it ends its Read subscription first).
    std::shared_ptr<AmbrelBus> bus;
    // Only reports of at least 7 bytes are examined here; shorter ones go straight to the base
    // handler.
    if (report.size() > 6) {
        const unsigned number = report[1];
        const Byte subId = report[2];
        const Byte param = report[3];
        // Byte 1 is the device number, byte 2 the sub id, byte 3 the parameter, which must equal
        // protocol_. Slot is number minus 1, and the pid is little-endian in bytes 5 and 6: 0x34
        // then 0x12 gives 0x1234.
        if (subId == kConnection && param == protocol_ && number >= 1 && static_cast<int>(number) <= slots_) {
            const int slot = static_cast<int>(number) - 1;
            const int pid = report[5] + 256 * report[6];
            const bool connected = (report[4] & kLinkDown) == 0;
            AB_TRACE(2, "AmbrelBus::onRead() connect(index = %d, qid=0x%04x, connected=%d)", slot, pid,
                     connected ? 1 : 0);
            // Arrivals seen while an enumeration is running are counted as answers to its request.
            perform_arrival(slot, pid, connected, enumerating_);
        } else if (subId == kDisconnection && param == 0x02 && number >= 1 && static_cast<int>(number) <= slots_) {
            AB_TRACE(2, "AmbrelBus::onRead() disconnect(index = %d)", static_cast<int>(number) - 1);
            perform_removal(static_cast<int>(number) - 1);
        } else if (subId == kLockChange) {
            // The bus takes an owning reference only when someone is subscribed to lock changes.
            if (Producer<IReceiver::LockingChange>::subscriptions_total() > 0)
                bus = self();
            if (bus) {
                std::shared_ptr<IDevice> receiver = bus;
                // Bytes 3 and 4 are passed through as the state and error values without checking
                // their range.
                const auto state = static_cast<IReceiver::LockingChange::State>(report[3]);
                const auto error = static_cast<IReceiver::LockingChange::ErrorType>(report[4]);
                Producer<IReceiver::LockingChange>::produce(
                    [receiver, state, error](IReceiver::LockingChange* s) {
                        s->onLockingChange(receiver, state, error);
                    },
                    "IReceiver::LockingChange::onLockingChange");
            }
        } else if (number == 0xFF && subId == kSetRegister && param == kFlagsRegister) {
            AB_TRACE(2,
                     "AmbrelBus::onRead() detected write to receiver register 0, other software might have cleared "
                     "software present and wireless notification bits");
            Producer<IReceiver::RegisterZeroOverwritten>::produce(
                [](IReceiver::RegisterZeroOverwritten* s) { s->onRegisterZeroOverwritten(); },
                "IReceiver::RegisterZeroOverwritten::onRegisterZeroOverwritten");
        }
        // Every other report for a valid device number also goes to that slot's device; a device
        // marked disconnected that sends anything but an error reply is reconnected.
        if (is_device_number(number) && subId != kDisconnection && subId != kConnection) {
            const int slot = static_cast<int>(number) - 1;
            if (auto device = slot_device(slot)) {
                device->processRead(report, a, b);
                if (!device->connected()) {
                    if (subId != kErrorReply) {
                        AB_TRACE(1,
                                 "AmbrelBus::onRead() device index: %d pid: 0x%x was in disconnected state but is "
                                 "sending reports. Firing connected event.",
                                 static_cast<int>(number), device->pid());
                        perform_connect(slot);
                    } else {
                        AB_TRACE(2,
                                 "Got error response from unconnected device... maybe some other SW tried to talk "
                                 "to it and failed");
                    }
                }
            }
        }
    }
    // The base handler runs on every report, after the slot handling.
    Device::onRead(std::move(report), normalise_index, a, b);
    // Released after the base handler, so the bus stays owned through all of this handler.
    release_off_input_thread(std::move(bus));
}

void AmbrelBus::release_off_input_thread(std::shared_ptr<AmbrelBus> bus)
{
    if (!bus)
        return;
    // When every other owner let go meanwhile, this reference is the last:
    // the bus must not be destroyed inside its own input handler, so the
    // reference goes to the run loop (or, without one, ends here).
    detail::runloop_enqueue([keep = std::move(bus)]() mutable { keep.reset(); }, nullptr, nullptr,
                            "AmbrelBus::release");
}

void AmbrelBus::onWrite(std::vector<Byte> report, ErrorCode code, unsigned value)
{
    // Byte 1 of the report names the device, as in onRead.
    if (report.size() >= 7 && is_device_number(report[1])) {
        if (auto device = slot_device(static_cast<int>(report[1]) - 1))
            device->processWrite(report, code, value);
    }
    Device::onWrite(std::move(report), code, value);
}

void AmbrelBus::onActiveChanged(bool active)
{
    AB_TRACE(2, "AmbrelBus::onActiveChanged(active = %d)", active ? 1 : 0);
    // Read before the base class updates it, so only a change from inactive to active goes on.
    const bool was_active = this->active();
    Device::onActiveChanged(active);
    if (was_active || !active)
        return;
    AB_TRACE(2, "  -- session has become active. Enumerating receiver again.");
    std::vector<std::shared_ptr<AmbrelDevice>> saved;
    {
        std::lock_guard<std::mutex> guard(slot_lock_);
        // With every slot emptied, each arrival during the enumeration below builds a new device,
        // and arrivals into empty slots produce no plug.
        saved = slot_table_;
        std::fill(slot_table_.begin(), slot_table_.end(), nullptr);
    }
    const std::vector<std::shared_ptr<AmbrelDevice>> before = occupied(saved);
    (void)internal_devices();
    const std::vector<std::shared_ptr<AmbrelDevice>> after = internal_paired_devices();
    AB_TRACE(2, "  -- before session active: %d devices paired. After session active: %d devices paired.",
             static_cast<int>(before.size()), static_cast<int>(after.size()));
    // Same pids in the same order restore the saved objects and drop the new ones, so subscribers
    // keep their devices and see no events: before A and B with after A and B restores; after only
    // B unplugs A and B, then plugs B.
    if (before.size() == after.size() &&
        std::equal(before.begin(), before.end(), after.begin(), pairedDevicePredicate)) {
        AB_TRACE(2, "  -- No devices have changed before session became active.");
        std::lock_guard<std::mutex> guard(slot_lock_);
        slot_table_ = saved;
        return;
    }
    AB_TRACE(2, "  -- When session became active, we had no devices enumerated on the receiver,");
    AB_TRACE(2, "  -- or the number/order of devices has changed (user in other session invoked pairing utility).");
    AB_TRACE(2, "  -- We have to produce onPlug() events for all devices now.");
    // Every device from before is unplugged and every device found now is plugged, unchanged ones
    // included.
    for (const auto& device : before)
        produce_unplug(device);
    for (const auto& device : after)
        produce_plug(device);
}

}  // namespace devio
