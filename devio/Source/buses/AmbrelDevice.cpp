/*
 * Implements the hardware device of one wireless device paired with a receiver. Writes are stamped
 * with the device number and sent through the bus, and the bus pushes reads, write results and
 * connection changes in through the process methods, which republish them to this device's
 * subscribers. The bus is held weakly, so most operations lock it first and give up, usually with
 * ErrDeviceRemoved, once it is gone. processConnect and processDisconnect set the connection
 * flags, and write clears the disconnection flag, so that a timed-out command can be told apart
 * from a lost link.
 */
#include "AmbrelDevice.h"

#include "AmbrelBus.h"
#include "ErrorCode.h"
#include "xlog.h"

#define AD_TRACE(level, ...) ::devio::xTrace2a("AmbrelDevice", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

namespace {

// Counts live AmbrelDevice objects; it is used only in the constructor and destructor traces.
std::atomic<int> g_instances{0};

}  // namespace

// A null bus gives an empty receiver path and the timeout of default-constructed settings. The bus
// is then kept only as a weak pointer.
AmbrelDevice::AmbrelDevice(std::shared_ptr<AmbrelBus> bus, int slot_index, int wireless_pid, bool connected)
    : AmbrelDevice(bus, bus ? bus->path() : std::string(), slot_index, wireless_pid, connected,
                   bus ? bus->bus_settings().pairedCommandTimeoutMs : AmbrelBusSettings().pairedCommandTimeoutMs)
{}

// For example, receiver path P and slot 2 give the path "P:2".
AmbrelDevice::AmbrelDevice(std::weak_ptr<AmbrelBus> bus, const std::string& receiver_path, int slot_index,
                           int wireless_pid, bool connected, int command_timeout_ms)
    : path_(receiver_path + ":" + std::to_string(slot_index)),
      bus_(std::move(bus)),
      slot_index_(slot_index),
      wireless_pid_(wireless_pid),
      command_timeout_ms_(command_timeout_ms),
      connected_(connected)
{
    AD_TRACE(3, "AmbrelDevice::AmbrelDevice(qid = %04x). Number of instances now: %d", wireless_pid_, ++g_instances);
}

AmbrelDevice::~AmbrelDevice()
{
    AD_TRACE(3, "AmbrelDevice::~AmbrelDevice(qid = %04x). Number of instances now: %d", wireless_pid_, --g_instances);
}

bool AmbrelDevice::write(std::vector<Byte> report, bool response_awaited)
{
    if (report.size() < 2) {
        // No device index to set: nothing is sent.
        AD_TRACE(0, "AmbrelDevice::write() report of %d bytes is too short!", static_cast<int>(report.size()));
        setError(ErrGeneric);
        return false;
    }
    // The device number is the slot index plus one, so slot 0 sends 1 and slot 5 sends 6. Whatever
    // the caller put in byte 1 is replaced.
    report[1] = static_cast<Byte>(slot_index_ + 1);
    auto bus = bus_.lock();
    if (!bus) {
        AD_TRACE(0, "AmbrelDevice::write() device removed!");
        setError(ErrDeviceRemoved);
        return false;
    }
    // A device known to be disconnected refuses at once with NotConnected instead of sending to
    // the receiver.
    if (!connected_) {
        AD_TRACE(0, "AmbrelDevice::write() not connected!");
        setError(NotConnected);
        return false;
    }
    // Cleared before sending, so a processDisconnect that arrives during this command makes
    // verify_connection_following_timeout return false.
    disconnected_since_last_write_ = false;
    if (!bus->sendCommand(report, response_awaited)) {
        AD_TRACE(0, "AmbrelDevice::write() sbus->sendCommand failed!");
        return false;
    }
    return true;
}

std::weak_ptr<IHardwareBus> AmbrelDevice::bus()
{
    std::shared_ptr<IHardwareBus> bus = bus_.lock();
    return bus;
}

std::shared_ptr<AmbrelBus> AmbrelDevice::live_bus()
{
    auto bus = bus_.lock();
    if (!bus)
        setError(ErrDeviceRemoved);
    return bus;
}

// The name is cached only once the bus returns a non-empty one; an empty answer is returned but
// asked for again next time. The mutex is released while the bus is asked.
std::string AmbrelDevice::name()
{
    {
        std::lock_guard<std::mutex> guard(name_mutex_);
        if (name_read_)
            return name_;
    }
    auto bus = live_bus();
    if (!bus)
        return std::string();
    std::string name = bus->devname(slot_index_);
    std::lock_guard<std::mutex> guard(name_mutex_);
    name_ = name;
    if (!name.empty())
        name_read_ = true;
    return name;
}

std::uint32_t AmbrelDevice::activity() { return static_cast<std::uint32_t>(activity_.load()); }

void AmbrelDevice::set_activity(int value) { activity_ = value; }

bool AmbrelDevice::on_input_thread()
{
    auto bus = bus_.lock();
    return bus && bus->on_input_thread();
}

// Passes on the handle of the receiver's own device object, or null once the bus is gone.
void* AmbrelDevice::handle()
{
    auto bus = bus_.lock();
    return bus ? bus->Device::handle() : nullptr;
}

// False only when a disconnection notification has come since the last write was sent.
bool AmbrelDevice::verify_connection_following_timeout()
{
    AD_TRACE(2, "AmbrelDevice::verify_connection_following_timeout() enter");
    if (disconnected_since_last_write_) {
        AD_TRACE(2,
                 "AmbrelDevice::verify_connection_following_timeout() exit, returning false (disconnected since "
                 "last write)");
        return false;
    }
    AD_TRACE(2, "AmbrelDevice::verify_connection_following_timeout() exit, returning true");
    return true;
}

bool AmbrelDevice::on_subscribe(IHardwareDevice::Write*)
{
    auto bus = live_bus();
    return bus && bus->want_writes();
}

bool AmbrelDevice::set_configured()
{
    auto bus = live_bus();
    return bus && bus->set_software_present();
}

bool AmbrelDevice::set_pending()
{
    auto bus = live_bus();
    return bus && bus->set_config_pending(static_cast<unsigned>(slot_index_));
}

// Shuts down the whole receiver bus, not only this device.
bool AmbrelDevice::shutdown()
{
    auto bus = live_bus();
    return bus && bus->shutdown();
}

// --- called by the receiver bus ---

void AmbrelDevice::processRead(std::vector<Byte> report, unsigned a, unsigned b)
{
    // Every report is passed on with the normalise flag set to true.
    Producer<IHardwareDevice::Read>::produce([report, a, b](Read* s) { s->onRead(report, true, a, b); },
                                             "AmbrelDevice::Read::onRead");
}

void AmbrelDevice::processWrite(std::vector<Byte> report, ErrorCode error, unsigned system_error)
{
    Producer<IHardwareDevice::Write>::produce(
        [report, error, system_error](Write* s) { s->onWrite(report, error, system_error); },
        "AmbrelDevice::Write::onWrite");
}

void AmbrelDevice::processConnect()
{
    // The flag is set before the event, and it is set even when no shared pointer to this object
    // can be made and no event is produced.
    connected_ = true;
    std::shared_ptr<IHardwareDevice> self = weak_from_this().lock();
    if (!self) {
        AD_TRACE(3, "   -- not producing IHardwareDevice::Connect::onConnect(), no from_this");
        return;
    }
    AD_TRACE(2, "-connect- qid %04x producing IHardwareDevice::onConnect()", wireless_pid_);
    Producer<IHardwareDevice::Connect>::produce([self](Connect* s) { s->onConnect(self); },
                                                "AmbrelDevice::Connect::onConnect");
}

void AmbrelDevice::processDisconnect()
{
    // Also marks the loss for verify_connection_following_timeout until the next write.
    connected_ = false;
    disconnected_since_last_write_ = true;
    std::shared_ptr<IHardwareDevice> self = weak_from_this().lock();
    if (!self) {
        AD_TRACE(2, "   -- not producing IHardwareDevice::Connect::onDisconnect(), no from_this");
        return;
    }
    AD_TRACE(3, "   -- producing IHardwareDevice::Connect::onDisconnect()");
    Producer<IHardwareDevice::Connect>::produce([self](Connect* s) { s->onDisconnect(self); },
                                                "AmbrelDevice::Connect::onDisconnect");
}

}  // namespace devio
