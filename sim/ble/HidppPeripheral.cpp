/*
 * Registers a simulated Bluetooth LE peripheral with the platform layer: a service with serial and
 * PnP characteristics, plus a HID++ service when the options ask for one. Writes to the HID++
 * characteristic become 20-byte output reports. The model's answers and its unsolicited input are
 * sent back as notifications. The write handler and the model's sink both add items to inbox_
 * under mutex_. One thread, run, takes the items in order, asks the model outside the lock, waits
 * each answer's due time and then notifies. The destructor removes the handler and the sink, stops
 * the thread and disconnects.
 */
#include "sim/ble/HidppPeripheral.h"
#include "sim/DeviceTiming.h"

#include <algorithm>

#include "platform/CoreBluetooth/CoreBluetooth.h"

namespace sim::ble {

namespace {
constexpr const char* kHidppService = "00010000-0000-1000-8000-011F20002F5A";
constexpr const char* kHidppCharacteristic = "00010001-0000-1000-8000-011F20002F5A";
}  // namespace

// Seven bytes, with each id stored low byte first: vendorId 0x1234 gives 0x34 then 0x12.
std::vector<std::uint8_t> HidppPeripheral::pnpIdOf(std::uint16_t vendorId, std::uint16_t productId)
{
    return {0x02,
            static_cast<std::uint8_t>(vendorId & 0xFF),
            static_cast<std::uint8_t>(vendorId >> 8),
            static_cast<std::uint8_t>(productId & 0xFF),
            static_cast<std::uint8_t>(productId >> 8),
            0x01,
            0x00};
}

HidppPeripheral::HidppPeripheral(PeripheralOptions options, std::shared_ptr<ReportModel> model)
    : options_(std::move(options)), model_(std::move(model))
{
    platform::ble::PeripheralSpec spec;
    spec.identifier = options_.identifier;
    spec.name = options_.name;
    // An explicit pnpId in the options takes precedence over the one built from the ids.
    spec.services.push_back(
        {"180a",
         {{"2a25", Bytes(options_.serial.begin(), options_.serial.end())},
          {"2a50", options_.pnpId.empty() ? pnpIdOf(options_.vendorId, options_.productId) : options_.pnpId}}});
    if (options_.hidpp)
        spec.services.push_back({kHidppService, {{kHidppCharacteristic, {}}}});
    peripheral_ = platform::ble::AddPeripheral(spec);
    platform::ble::SetWriteHandler(options_.identifier, kHidppCharacteristic, [this](const Bytes& value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Two fixed header bytes, then at most 18 bytes of the written value; shorter values
            // are zero-padded, longer ones are cut off. A 5-byte write fills bytes 2 to 6.
            Bytes report(20, 0);
            report[0] = 0x11;
            report[1] = 0xFF;
            std::copy_n(value.begin(), std::min<std::size_t>(value.size(), 18), report.begin() + 2);
            // true marks an output report that goes to the model.
            inbox_.push_back({std::move(report), true});
        }
        cv_.notify_all();
    });
    if (model_ && options_.takeSink)
        model_->setSink([this](InputReport in) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Input that arrives after stop_ is set is dropped.
            if (!stop_)
                inbox_.push_back({std::move(in.report), false});
            cv_.notify_all();
        });
    thread_ = std::thread([this] {
        ApplyDeviceTimerSlack();
        run();
    });
}

HidppPeripheral::~HidppPeripheral()
{
    // The handler and sink are removed first, so nothing new reaches inbox_ while the thread winds
    // down.
    platform::ble::SetWriteHandler(options_.identifier, kHidppCharacteristic, nullptr);
    if (model_ && options_.takeSink)
        model_->setSink(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    platform::ble::Disconnect(options_.identifier);
}

void HidppPeripheral::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !inbox_.empty(); });
        if (stop_)
            return;
        Item item = std::move(inbox_.front());
        inbox_.pop_front();
        std::vector<InputReport> answers;
        // Unsolicited input is sent as it stands, after the latency only. An output with no model
        // produces no answers.
        if (!item.output) {
            answers.push_back({std::move(item.report), Millis(0)});
        } else if (model_) {
            // A model that calls its sink during this call would otherwise block on mutex_.
            lock.unlock();
            answers = model_->handleOutputReport(item.report);
            lock.lock();
        }
        for (auto& answer : answers) {
            // Each deadline is taken after the previous notification, so delays add up: with
            // latency 1 ms, two answers with delay 0 go out about 1 ms and 2 ms after the model
            // answers.
            const auto due = std::chrono::steady_clock::now() + options_.latency + answer.delay;
            // True only once stop_ is set; the remaining answers are dropped.
            if (cv_.wait_until(lock, due, [this] { return stop_; }))
                return;
            lock.unlock();
            notifyReport(answer.report);
            lock.lock();
        }
    }
}

bool HidppPeripheral::notifyReport(const Bytes& report)
{
    // The first two bytes are dropped before sending; a report of two bytes or fewer sends nothing
    // and returns false.
    if (report.size() <= 2)
        return false;
    return platform::ble::Notify(options_.identifier, kHidppCharacteristic, Bytes(report.begin() + 2, report.end()));
}

std::vector<Bytes> HidppPeripheral::written() const
{
    std::vector<Bytes> out;
    // Built from the platform's record of writes, filtered to the HID++ characteristic.
    for (const auto& w : platform::ble::Writes(options_.identifier))
        if (w.characteristic == kHidppCharacteristic)
            out.push_back(w.value);
    return out;
}

bool HidppPeripheral::notifying() const { return platform::ble::Notifying(options_.identifier, kHidppCharacteristic); }

}  // namespace sim::ble
