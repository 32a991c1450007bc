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
// Every input gets a simulated receiver, a device manager and a bus of its
// own, started for it and stopped at its end: no input meets what an earlier
// one left, so an input that fails here fails again alone
// (fuzz_receiver_bus <reproducer>), and libFuzzer can minimise it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "AmbrelBus.h"
#include "AmbrelDevice.h"
#include "CDevio.h"
#include "FuzzDevices.h"
#include "FuzzReceivers.h"
#include "FuzzReportModel.h"
#include "FuzzSupport.h"
#include "sim/adapters/SimHardwareDevice.h"

using namespace devio;
using Millis = std::chrono::milliseconds;

namespace {

constexpr int kTimeoutMs = static_cast<int>(fuzz::kReceiverTimeout.count());
// After each step the harness waits until the library's threads sleep (the
// work the step set off is over); at most this long.
constexpr Millis kSettleLimit{100};

// Arrivals and removals, as the manager takes them (queued).
struct Arrivals : Subscriber<IHardwareBus::PlugUnplug> {};

// A receiver's product, link protocol and slot count.
using Made = std::tuple<int, int, int>;

// The input's simulated receiver and the bus over it, started as the device
// manager starts it (notifications on, paired devices listed, arrivals
// awaited), with the answers of `model`, which goes on answering.
struct LiveBus {
    LiveBus(const Made& made, fuzz::FuzzReportModel& model);
    ~LiveBus();
    LiveBus(const LiveBus&) = delete;
    LiveBus& operator=(const LiveBus&) = delete;

    std::shared_ptr<fuzz::CurrentInput> input = std::make_shared<fuzz::CurrentInput>();
    std::shared_ptr<sim::SimHardwareDevice> hw;
    std::shared_ptr<DeviceManager> manager;
    std::shared_ptr<AmbrelBus> bus;
    std::shared_ptr<Arrivals> arrivals;
};

LiveBus::LiveBus(const Made& made, fuzz::FuzzReportModel& model) : manager(cdevio.getimpl())
{
    input->Set(&model);
    sim::SimHardwareDevice::Options options;
    options.pid = std::get<0>(made);
    options.path = "USB Receiver@14200000/IOUSBHostInterface@0";
    options.name = "USB Receiver";
    options.latency = Millis(0);
    options.commandTimeoutMs = kTimeoutMs;
    hw = sim::SimHardwareDevice::create(input, options);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    Device::set_default_settings(fuzz::QuickDeviceSettings(kTimeoutMs));
    AmbrelBusSettings bus;
    bus.arrivalSettleMs = 1;
    bus.pairedCommandTimeoutMs = kTimeoutMs;
    AmbrelBus::set_default_settings(bus);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHead = 3;
    if (size < kHead)
        return 0;
    const Made made{fuzz::kReceiverProducts[data[0] % std::size(fuzz::kReceiverProducts)],
                    fuzz::kLinkProtocols[data[1] % std::size(fuzz::kLinkProtocols)], 1 + data[2] % 6};
    FuzzedDataProvider in(data + kHead, size - kHead);
    fuzz::FuzzReportModel model(in, fuzz::ReceiverDialect());
    model.setSilenceCost(Millis(kTimeoutMs + 1));
    LiveBus live(made, model);
    model.settleAsleep(kSettleLimit);
    fuzz::RunQueuedEvents(live.manager);
    while (model.withInput([](FuzzedDataProvider& in) { return in.remaining_bytes() > 0; })) {
        step(model, *live.hw, *live.bus, live.manager);
        model.settleAsleep(kSettleLimit);
        fuzz::RunQueuedEvents(live.manager);
    }
    return 0;
}
