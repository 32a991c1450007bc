#pragma once
// Presents a transport-free device model (a HID++ 2.0 device, a receiver ...)
// as a devio::IHardwareDevice. Writes go to the model at once; its answers (and any unsolicited input) arrive on
// the adapter's own thread after the configured latency, never inside write.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IHardwareDevice.h"
#include "IPairedDevice.h"
#include "ProductIds.h"
#include "Producer.h"
#include "sim/DeviceTiming.h"
#include "sim/models/HidppDevice.h"

namespace sim {

class SimHardwareDevice : public devio::IHardwareDevice,
                          public devio::Producer<devio::IHardwareDevice::Read>,
                          public devio::Producer<devio::IHardwareDevice::Write>,
                          public devio::Producer<devio::IHardwareDevice::Connect>,
                          public std::enable_shared_from_this<SimHardwareDevice> {
public:
    struct Options {
        int pid = devio::pids::MouseApplication;
        std::string path = "Q620 Vorth Lumisk@14100000/IOUSBHostInterface@2";
        std::string name = "Q620 Vorth Lumisk";
        devio::BusType busType = devio::BusTypeUsb;
        int busPort = 0;
        std::uint32_t activity = 0;
        Millis latency{1};
        int commandTimeoutMs = 3000;  // what commandTimeoutInMs() answers
        bool normaliseIndex = false;  // the flag passed with each Read event
        // The largest output report the device takes (64: very long reports;
        // 20 for a device without them). A longer write fails with error 1,
        // as the platform transport's does.
        std::size_t maxOutputReport = 64;
    };

    static std::shared_ptr<SimHardwareDevice> create(std::shared_ptr<ReportModel> model, Options options);
    SimHardwareDevice(std::shared_ptr<ReportModel> model, Options options);
    ~SimHardwareDevice() override;

    // --- IHardwareDevice ---
    bool connected() override;
    bool open() override;
    void close() override;
    bool write(std::vector<devio::Byte> report, bool awaitReply) override;
    std::weak_ptr<devio::IHardwareBus> bus() override;
    std::string path() override { return options_.path; }
    int pid() override { return options_.pid; }
    std::string name() override { return options_.name; }
    std::uint32_t activity() override { return options_.activity; }
    devio::BusType bus_type() override { return options_.busType; }
    int bus_port() override { return options_.busPort; }
    void storeCommandTime() override;
    int commandTimeoutInMs() override;
    int lastResponseTimeMs() override;
    void setActualResponseTimeMs(int ms) override;
    bool verify_connection_following_timeout() override;
    bool on_input_thread() override;

    // --- test controls ---
    // The model as a HID++ 2.0 device (it must be one).
    HidppDevice& model() { return *hidpp_; }
    ReportModel& reportModel() { return *model_; }
    // The link goes down or comes back: Connect events come on the adapter's
    // thread, in order with the input reports; while down, writes fail with
    // error 5 and answers are lost.
    void setConnected(bool connected);
    void setLatency(Millis latency);
    void setCommandTimeoutMs(int ms);
    void setOpenFails(bool fails);
    // Every later write fails with `code` (0: writes work again).
    void setWriteError(devio::ErrorCode code, std::uint64_t sys = 0);
    void setBus(std::weak_ptr<devio::IHardwareBus> bus);
    // Any input report, as if the device had sent it.
    void inject(Bytes report, Millis delay = Millis(0));
    // Waits until everything scheduled so far has been delivered; false when
    // that has not happened within `limit`. The default is a roomy bound for
    // loaded machines, not a pause: the wait ends as soon as the device is idle.
    static constexpr Millis kIdleBound = Millis(30000);
    bool waitIdle(Millis limit = kIdleBound);
    std::vector<Bytes> written() const;
    int storeCommandTimeCalls() const;
    int lastActualResponseTimeMs() const;
    bool isOpen() const;
    // Stops the adapter's thread (also done by the destructor).
    void stop();

protected:
    bool on_subscribe(devio::IHardwareDevice::Read* subscriber) override;

private:
    struct Item {
        enum class Kind { Input, Connect, Disconnect } kind = Kind::Input;
        Bytes report;
        // An input sent while the link was up, and how many times the link
        // had dropped (as delivered) by then.
        bool sentLinked = false;
        std::uint64_t drops = 0;
    };
    void schedule(Item item, Millis extra);
    void run();

    struct SinkGuard {
        std::mutex mutex;
        SimHardwareDevice* adapter = nullptr;  // null once stopped
    };

    std::shared_ptr<ReportModel> model_;
    std::shared_ptr<HidppDevice> hidpp_;
    std::shared_ptr<SinkGuard> sinkGuard_;  // the same model when it is a HID++ 2.0 device
    Options options_;
    std::weak_ptr<devio::IHardwareBus> bus_;

    mutable std::mutex mutex_;
    DeviceCondition cv_;              // the adapter's thread waits here
    std::condition_variable idleCv_;  // waitIdle waits here
    std::multimap<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, Item> queue_;
    std::uint64_t sequence_ = 0;
    std::uint64_t linkDrops_ = 0;  // disconnections delivered
    bool delivering_ = false;
    bool stop_ = false;
    bool connected_ = true;
    bool open_ = false;
    bool openFails_ = false;
    devio::ErrorCode writeError_ = 0;
    std::uint64_t writeErrorSys_ = 0;
    std::vector<Bytes> written_;
    std::chrono::steady_clock::time_point commandStart_{};
    std::chrono::steady_clock::time_point lastInput_{};
    int storeCommandTimeCalls_ = 0;
    int lastActualResponseTimeMs_ = 0;
    std::thread::id threadId_;
    std::thread thread_;
};

// A device paired behind a receiver: bus type 1, with the receiver-side calls
// the device object makes (results chosen by the test, calls counted).
class SimPairedHardwareDevice : public SimHardwareDevice, public devio::IPairedDevice {
public:
    static std::shared_ptr<SimPairedHardwareDevice> create(std::shared_ptr<ReportModel> model, Options options);
    using SimHardwareDevice::SimHardwareDevice;

    bool set_configured() override;
    bool set_pending() override;
    bool shutdown() override;

    void setResults(bool configured, bool pending, bool shutdown);
    int setConfiguredCalls() const;
    int setPendingCalls() const;
    int shutdownCalls() const;

private:
    mutable std::mutex callsMutex_;
    bool configuredResult_ = true, pendingResult_ = true, shutdownResult_ = true;
    int configuredCalls_ = 0, pendingCalls_ = 0, shutdownCalls_ = 0;
};

}  // namespace sim
