// The device library's receiver bus over a receiver whose HID++ 1.0 answers
// and notifications are the input: the bus starts as the device manager
// starts it (notifications on, paired devices listed, arrivals awaited), then
// the rest of the input is a list of steps: notifications (any, or a
// connection of a known link protocol), the receiver's operations (paired
// devices, pairing lock, unpair, activity, register bits, register 0x00
// watching), the link going down and up, and the paired devices' own use
// (reports written through the receiver, configuration marks, and a device
// object over one that reads its features and firmware). Queued events run
// after every step, as the application's run loop runs them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
constexpr Millis kQuiet{2};
constexpr Millis kQuietAfterNotification{kTimeoutMs + 3};
constexpr Millis kSettleLimit{100};

// Arrivals and removals, as the manager takes them (queued).
struct Arrivals : Subscriber<IHardwareBus::PlugUnplug> {};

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

// One step; how long the receiver must be quiet afterwards.
Millis step(fuzz::FuzzReportModel& model, sim::SimHardwareDevice& hw, AmbrelBus& bus,
            const std::shared_ptr<DeviceManager>& manager)
{
    const int what = model.withInput([](FuzzedDataProvider& in) { return in.ConsumeIntegralInRange(0, 13); });
    switch (what) {
        case 0:
        case 1:
            hw.inject(model.unsolicited());
            return kQuietAfterNotification;
        case 2:
            hw.inject(model.withInput(fuzz::ConnectionNotification));
            return kQuietAfterNotification;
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
            return kQuietAfterNotification;
        case 12:
        case 13:
            pairedStep(model, bus, manager);
            break;
    }
    return kQuiet;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    Device::set_default_settings(fuzz::QuickDeviceSettings(kTimeoutMs));
    AmbrelBusSettings bus;
    bus.arrivalSettleMs = 5;
    bus.pairedCommandTimeoutMs = kTimeoutMs;
    AmbrelBus::set_default_settings(bus);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int pid = fuzz::Pick(in, fuzz::kReceiverProducts);
    const int protocol = fuzz::Pick(in, fuzz::kLinkProtocols);
    const int slots = in.ConsumeIntegralInRange(1, 6);
    fuzz::FuzzReportModel model(in, fuzz::ReceiverDialect());
    model.setSilenceCost(Millis(kTimeoutMs + 2));
    auto manager = cdevio.getimpl();
    {
        sim::SimHardwareDevice::Options options;
        options.pid = pid;
        options.path = "USB Receiver@14200000/IOUSBHostInterface@0";
        options.name = "USB Receiver";
        options.latency = Millis(0);
        options.commandTimeoutMs = kTimeoutMs;
        auto hw = sim::SimHardwareDevice::create(
            std::shared_ptr<fuzz::FuzzReportModel>(&model, [](fuzz::FuzzReportModel*) {}), options);
        auto bus = AmbrelBus::CreateAmbrelBus(manager, hw, protocol, slots);
        bus->initDevice(manager);
        auto arrivals = std::make_shared<Arrivals>();
        arrivals->subscribe(std::static_pointer_cast<IHardwareBus>(bus), DeliveryQueued);
        bus->devices();
        model.settle(kQuiet, kSettleLimit);
        fuzz::RunQueuedEvents(manager);
        while (model.withInput([](FuzzedDataProvider& in) { return in.remaining_bytes() > 0; })) {
            model.settle(step(model, *hw, *bus, manager), kSettleLimit);
            fuzz::RunQueuedEvents(manager);
        }
        model.settle(kQuietAfterNotification, kSettleLimit);
        arrivals.reset();
        bus->shutdown();
        fuzz::RunQueuedEvents(manager);
        bus.reset();
        fuzz::RunQueuedEvents(manager);
        hw->stop();
    }
    manager.reset();
    cdevio.reset();
    return 0;
}
