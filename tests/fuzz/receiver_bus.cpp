// The device library's receiver bus over a receiver whose HID++ 1.0 answers
// and notifications are the input (its product, link protocol and slot count
// in the input's first three bytes): the bus starts as the device manager
// starts it (notifications on, paired devices listed, arrivals awaited), then
// the rest of the input is a list of steps: notifications (any, or a
// connection of a known link protocol), the receiver's operations (paired
// devices, pairing lock, unpair, activity, register bits, register 0x00
// watching), the link going down and up, and the paired devices' own use
// (reports written through the receiver, configuration marks, and a device
// object over one that reads its features and firmware). Queued events run
// after every step, as the application's run loop runs them; after every
// step the harness waits until the library's threads sleep.
//
// A checked input (bit 7 of its third byte) meets the simulator's receiver
// (sim::ReceiverModel, of the family the bus serves) instead, which answers
// every request as a receiver does, with devices paired behind it; its
// steps are a user's and the devices' (an unpair, the pairing lock, a device
// paired, leaving, its link going down and up, a name asked for, the devices
// listed again), and its results must be right (kRoomyMs: a sound answer is
// never late): after every step the bus lists exactly the receiver's paired
// devices, each at its slot with its wireless product ID and its link; a
// name asked for is the one the receiver holds; an unpair succeeds when the
// number names a paired device (and the receiver no longer holds it), and
// fails otherwise; the lock opens and closes as asked. Its input, after the
// three bytes, byte by byte (0 once it is used up): the slots paired at the
// start (a bit each), each one's device (pairedDevice), then the steps (a
// byte and its argument; checkedStep).
//
// Every input gets a simulated receiver, a device manager and a bus of its
// own, started for it and stopped at its end: no input meets what an earlier
// one left, so an input that fails here fails again alone
// (fuzz_receiver_bus <reproducer>), and libFuzzer can minimise it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "AmbrelBus.h"
#include "AmbrelDevice.h"
#include "CDevio.h"
#include "FuzzDevices.h"
#include "FuzzReceivers.h"
#include "FuzzReportModel.h"
#include "FuzzSupport.h"
#include "ProductIds.h"
#include "sim/adapters/SimHardwareDevice.h"
#include "sim/receiver/ReceiverModel.h"

using namespace devio;
using Millis = std::chrono::milliseconds;

namespace {

constexpr int kTimeoutMs = static_cast<int>(fuzz::kReceiverTimeout.count());
// A checked input's time-outs, and how long a check waits for the bus to
// take in what the receiver sent: every sound answer comes long before,
// however loaded the machine.
constexpr int kRoomyMs = 2000;
// After each step the harness waits until the library's threads sleep (the
// work the step set off is over); at most this long.
constexpr Millis kSettleLimit{100};

// Arrivals and removals, as the manager takes them (queued).
struct Arrivals : Subscriber<IHardwareBus::PlugUnplug> {};

// A receiver's product, link protocol and slot count.
using Made = std::tuple<int, int, int>;

// The input's simulated receiver and the bus over it, started as the device
// manager starts it (notifications on, paired devices listed, arrivals
// awaited), with the answers of `model`, which goes on answering, or those
// of the simulator's receiver, `sound` (a checked input).
struct LiveBus {
    LiveBus(const Made& made, fuzz::FuzzReportModel* model, std::shared_ptr<sim::ReportModel> sound = nullptr);
    ~LiveBus();
    LiveBus(const LiveBus&) = delete;
    LiveBus& operator=(const LiveBus&) = delete;

    std::shared_ptr<fuzz::CurrentInput> input = std::make_shared<fuzz::CurrentInput>();
    std::shared_ptr<sim::SimHardwareDevice> hw;
    std::shared_ptr<DeviceManager> manager;
    std::shared_ptr<AmbrelBus> bus;
    std::shared_ptr<Arrivals> arrivals;
};

// The device library's times: short for the fuzzed receiver, roomy for the
// simulator's.
void setTimes(int timeoutMs, int arrivalSettleMs)
{
    Device::set_default_settings(fuzz::QuickDeviceSettings(timeoutMs));
    AmbrelBusSettings bus;
    bus.arrivalSettleMs = arrivalSettleMs;
    bus.pairedCommandTimeoutMs = timeoutMs;
    AmbrelBus::set_default_settings(bus);
}

LiveBus::LiveBus(const Made& made, fuzz::FuzzReportModel* model, std::shared_ptr<sim::ReportModel> sound)
    : manager(cdevio.getimpl())
{
    input->Set(model);
    sim::SimHardwareDevice::Options options;
    options.pid = std::get<0>(made);
    options.path = "USB Receiver@14200000/IOUSBHostInterface@0";
    options.name = "USB Receiver";
    options.latency = Millis(0);
    options.commandTimeoutMs = sound ? kRoomyMs : kTimeoutMs;
    hw = sound ? sim::SimHardwareDevice::create(std::move(sound), options)
               : sim::SimHardwareDevice::create(input, options);
    bus = AmbrelBus::CreateAmbrelBus(manager, hw, std::get<1>(made), std::get<2>(made));
    bus->initDevice(manager);
    arrivals = std::make_shared<Arrivals>();
    arrivals->subscribe(std::static_pointer_cast<IHardwareBus>(bus), DeliveryQueued);
    bus->devices();
}

// Stops it as the manager does when it lets the receiver go, then the
// receiver and the manager; what they still ask is answered from the input
// (used up: with errors at once).
LiveBus::~LiveBus()
{
    arrivals.reset();
    bus->shutdown();
    fuzz::RunQueuedEvents(manager);
    bus.reset();
    fuzz::RunQueuedEvents(manager);
    hw->stop();
    input->Set(nullptr);
    hw.reset();
    manager.reset();
    cdevio.reset();
}

// A paired device's own use.
void pairedStep(fuzz::FuzzReportModel& model, AmbrelBus& bus, const std::shared_ptr<DeviceManager>& manager)
{
    const auto paired = bus.internal_paired_devices();
    if (paired.empty())
        return;
    // Taken from the input first: the receiver answers from it on its own thread.
    struct Use {
        std::shared_ptr<AmbrelDevice> device;
        int what;
        std::vector<Byte> report;
        bool flag;
    };
    const Use s = model.withInput([&](FuzzedDataProvider& in) {
        auto device = fuzz::Pick(in, paired);
        const int what = in.ConsumeIntegralInRange(0, 4);
        auto report = in.ConsumeBytes<Byte>(in.ConsumeIntegralInRange<std::size_t>(0, 24));
        return Use{device, what, report, in.ConsumeBool()};
    });
    switch (s.what) {
        case 0:
            s.device->write(s.report, s.flag);
            break;
        case 1:
            s.device->set_configured();
            break;
        case 2:
            s.device->set_pending();
            break;
        case 3:
            s.device->name();
            s.device->activity();
            s.device->verify_connection_following_timeout();
            break;
        case 4: {
            // A device object over it: its feature table and firmware through the receiver.
            auto object = Device::make<Device>(manager, s.device);
            object->initDevice(manager);
            object->features();
            object->load_fwinfo(s.flag);
            object->shutdown();
            break;
        }
    }
}

// One step.
void step(fuzz::FuzzReportModel& model, sim::SimHardwareDevice& hw, AmbrelBus& bus,
          const std::shared_ptr<DeviceManager>& manager)
{
    const int what = model.withInput([](FuzzedDataProvider& in) { return in.ConsumeIntegralInRange(0, 13); });
    switch (what) {
        case 0:
        case 1:
            hw.inject(model.unsolicited());
            break;
        case 2:
            hw.inject(model.withInput(fuzz::ConnectionNotification));
            break;
        case 3:
            bus.devices();
            bus.paired_devices();
            break;
        case 4:
            bus.open_lock();
            break;
        case 5:
            bus.close_lock();
            break;
        case 6:
            bus.unpair(model.withInput([](FuzzedDataProvider& in) { return in.ConsumeIntegralInRange(0, 7); }));
            break;
        case 7:
            bus.get_activity();
            bus.pairing_method();
            break;
        case 8: {
            const auto b = model.withInput([](FuzzedDataProvider& in) { return in.ConsumeBytes<Byte>(7); });
            if (b.size() == 7)
                bus.short_register_bit_operation(b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
            break;
        }
        case 9:
            bus.enable_receiver_notifications();
            bus.set_software_present();
            break;
        case 10:
            bus.enable_register_zero_monitoring();
            bus.want_writes();
            break;
        case 11:
            hw.setConnected(!hw.connected());
            break;
        case 12:
        case 13:
            pairedStep(model, bus, manager);
            break;
    }
}

// --- checked inputs: the simulator's receiver, and the results ---

using fuzz::Cursor;
using fuzz::kNameCharacters;
using fuzz::kWirelessPids;

// A device paired behind the receiver (HID++ 1.0): a byte (bits 0-1 its
// wireless product ID, bit 2 its link down, bits 3-6 its name's length, 1 to
// 14), then its name's characters (indexes into kNameCharacters).
sim::PairedDevice pairedDevice(Cursor& in, int protocol)
{
    const std::uint8_t how = in.next();
    sim::PairedDevice device = sim::PairedDevice::hidpp10Device(kWirelessPids[how & 3]);
    device.protocol = static_cast<Byte>(protocol);
    device.linked = (how & 4) == 0;
    device.name.clear();
    for (int n = 1 + (how >> 3 & 15) % 14; n > 0; --n)
        device.name += kNameCharacters[in.next() % (std::size(kNameCharacters) - 1)];
    return device;
}

// Waits until `ok` holds, running the queued events; false when it did not
// within kRoomyMs.
template <class Ok>
bool within(sim::SimHardwareDevice& hw, const std::shared_ptr<DeviceManager>& manager, Ok ok)
{
    const auto end = std::chrono::steady_clock::now() + Millis(kRoomyMs);
    for (;;) {
        hw.waitIdle();
        fuzz::RunQueuedEvents(manager);
        if (ok())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(Millis(1));
    }
}

// The devices, by device number: wireless product ID and link.
using Listed = std::map<int, std::pair<int, bool>>;

std::string textOf(const Listed& listed)
{
    std::string text;
    for (const auto& [number, device] : listed)
        text += (text.empty() ? "" : ", ") + std::to_string(number) + ": " + std::to_string(device.first) +
                (device.second ? "" : " (link down)");
    return text.empty() ? "none" : text;
}

Listed onReceiver(const sim::ReceiverModel& receiver, int slots)
{
    Listed listed;
    for (int number = 1; number <= slots; ++number)
        if (const auto device = receiver.slot(static_cast<unsigned>(number)))
            listed[number] = {device->wirelessPid, device->linked};
    return listed;
}

Listed onBus(AmbrelBus& bus)
{
    Listed listed;
    for (const auto& device : bus.internal_paired_devices())
        listed[device->slot_index() + 1] = {device->pid(), device->connected()};
    return listed;
}

// The bus lists the receiver's paired devices, each at its slot with its
// product ID and link.
void checkList(sim::SimHardwareDevice& hw, AmbrelBus& bus, const std::shared_ptr<DeviceManager>& manager,
               const sim::ReceiverModel& receiver, int slots, const char* after)
{
    if (!within(hw, manager, [&] { return onBus(bus) == onReceiver(receiver, slots); }))
        fuzz::Fail("after %s the bus lists the devices %s, but the receiver holds %s", after,
                   textOf(onBus(bus)).c_str(), textOf(onReceiver(receiver, slots)).c_str());
}

// One step of a checked input; what it did, for the list's check.
const char* checkedStep(Cursor& in, sim::SimHardwareDevice& hw, AmbrelBus& bus,
                        const std::shared_ptr<DeviceManager>& manager, sim::ReceiverModel& receiver, int slots,
                        int protocol)
{
    const std::uint8_t what = in.next();
    const std::uint8_t arg = in.next();
    const unsigned number = 1u + arg % static_cast<unsigned>(slots);
    switch (what % 8) {
        case 0:
        default:
            return "nothing";
        case 1: {  // a name asked for
            std::shared_ptr<AmbrelDevice> device;
            within(hw, manager, [&] {
                for (const auto& d : bus.internal_paired_devices())
                    if (d->slot_index() + 1 == static_cast<int>(number))
                        device = d;
                return device != nullptr || !receiver.isPaired(number);
            });
            const auto held = receiver.slot(number);
            if (!device || !held)
                return "a name asked for";
            const std::string name = device->name();
            if (name != held->name)
                fuzz::Fail("the name of device %u is \"%s\", but the receiver holds \"%s\"", number, name.c_str(),
                           held->name.c_str());
            return "a name asked for";
        }
        case 2: {  // an unpair, of any number
            const int asked = arg % 8;
            const bool paired = asked >= 1 && asked <= slots && receiver.isPaired(static_cast<unsigned>(asked));
            const bool done = bus.unpair(asked);
            if (done && paired && receiver.isPaired(static_cast<unsigned>(asked)))
                fuzz::Fail("the unpair of device %d reported success, but the receiver still holds it", asked);
            if (done != paired)
                fuzz::Fail("the unpair of device %d %s, but the receiver %s it", asked,
                           done ? "reported success" : "failed", paired ? "held" : "did not hold");
            return "an unpair";
        }
        case 3: {  // a device paired at the first free slot from the number
            const sim::PairedDevice device = pairedDevice(in, protocol);
            for (int i = 0; i < slots; ++i) {
                const unsigned at = 1u + (number - 1 + static_cast<unsigned>(i)) % static_cast<unsigned>(slots);
                if (!receiver.isPaired(at)) {
                    receiver.pair(at, device);
                    receiver.announce(at);
                    break;
                }
            }
            return "a device paired";
        }
        case 4:  // a device leaves by itself
            if (receiver.isPaired(number))
                receiver.unpairWithNotification(number);
            return "a device leaving";
        case 5:  // a device's link goes down or comes back
            if (const auto held = receiver.slot(number))
                receiver.setLink(number, !held->linked);
            return "a link change";
        case 6:
            bus.devices();
            return "the devices listed again";
        case 7: {  // the pairing lock
            const bool open = (arg & 0x80) != 0;
            if (!(open ? bus.open_lock() : bus.close_lock()))
                fuzz::Fail("the pairing lock's %s failed", open ? "opening" : "closing");
            if (!within(hw, manager, [&] { return receiver.lockOpen() == open; }))
                fuzz::Fail("the pairing lock's %s reported success, but the receiver's lock is %s",
                           open ? "opening" : "closing", open ? "closed" : "open");
            return open ? "the lock's opening" : "the lock's closing";
        }
    }
}

// A checked input: the simulator's receiver with the devices the input pairs,
// the bus over it, the input's steps, each result checked.
void runChecked(const Made& made, Cursor in)
{
    const int slots = std::get<2>(made);
    const int protocol = std::get<1>(made);
    setTimes(kRoomyMs, kRoomyMs);
    sim::ReceiverModel::Options options;
    options.type = 9;
    options.slots = static_cast<unsigned>(slots);
    auto receiver = std::make_shared<sim::ReceiverModel>(options);
    const std::uint8_t mask = in.next();
    for (int number = 1; number <= slots; ++number)
        if (mask & (1u << (number - 1)))
            receiver->pair(static_cast<unsigned>(number), pairedDevice(in, protocol));
    {
        LiveBus live(made, nullptr, receiver);
        checkList(*live.hw, *live.bus, live.manager, *receiver, slots, "the start");
        while (in.left()) {
            const char* done = checkedStep(in, *live.hw, *live.bus, live.manager, *receiver, slots, protocol);
            checkList(*live.hw, *live.bus, live.manager, *receiver, slots, done);
        }
    }
    setTimes(kTimeoutMs, 1);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    setTimes(kTimeoutMs, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHead = 3;
    if (size < kHead)
        return 0;
    const Made made{fuzz::kReceiverProducts[data[0] % std::size(fuzz::kReceiverProducts)],
                    fuzz::kLinkProtocols[data[1] % std::size(fuzz::kLinkProtocols)], 1 + (data[2] & 0x7F) % 6};
    if (data[2] & 0x80) {
        runChecked(made, Cursor(data + kHead, size - kHead));
        return 0;
    }
    FuzzedDataProvider in(data + kHead, size - kHead);
    fuzz::FuzzReportModel model(in, fuzz::ReceiverDialect());
    model.setSilenceCost(Millis(kTimeoutMs + 1));
    LiveBus live(made, &model);
    model.settleAsleep(kSettleLimit);
    fuzz::RunQueuedEvents(live.manager);
    while (model.withInput([](FuzzedDataProvider& in) { return in.remaining_bytes() > 0; })) {
        step(model, *live.hw, *live.bus, live.manager);
        model.settleAsleep(kSettleLimit);
        fuzz::RunQueuedEvents(live.manager);
    }
    return 0;
}
