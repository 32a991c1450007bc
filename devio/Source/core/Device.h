#pragma once
// The HID++ device object: one HID++ device reached through one hardware
// device. It owns everything between a request and its reply (software ID,
// the pending command, the wait, the classification of input reports,
// retries with pings), the feature table, the reply cache and the connection
// lifecycle (configuration cookie, pending settings, firmware check).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Feature.h"
// The features the device object itself uses, by their interfaces; the
// feature objects (features/base/) register with the feature factory.
#include "IFeature0000Root.h"
#include "IFeature0001FeatureSet.h"
#include "IFeature0003FirmwareInfo.h"
#include "IFeature0020ConfigChange.h"
#include "IFeature1D4BWirelessStatus.h"
#include "IDevice.h"
#include "IDeviceManager.h"
#include "IHardwareDevice.h"
#include "ITimer.h"
#include "NamedMutex.h"
#include "Producer.h"

namespace devio {

class Timer;

// Byte-by-byte order of the reply cache's keys, the shorter first on a common prefix.
struct BytesLess {
    bool operator()(const std::vector<Byte>& a, const std::vector<Byte>& b) const
    {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i])
                return a[i] < b[i];
        }
        return a.size() < b.size();
    }
};
using ReplyCache = std::map<std::vector<Byte>, std::vector<Byte>, BytesLess>;

// Timeouts, pauses and counts of a device object. Every value keeps its
// documented default; tests shorten them through Device::set_default_settings.
struct DeviceSettings {
    int commandTimeoutMs = 3000;        // wait for a reply
    int raisedCommandTimeoutMs = 6000;  // after the first no-response timeout
    int retryCount = 10;                // retries after the first attempt
    int silentAttemptLimit = 4;         // attempts without any input before the device counts as gone
    int pingBackoffBaseMs = 10;         // pause before the ping of attempt n: (base << n) + rand() % jitter
    int pingJitterMs = 500;
    int reconnectSettleMs = 1000;  // a connect this soon after the last input report is postponed
    int fwCheckDelayMs = 1000;     // ... by this much
    int deactivationDelayMs = 5000;
    int cacheWriteDelayMs = 10000;
};

class Device : public IDevice,
               public Producer<IDevice::Report>,
               public Producer<IDevice::WriteReport>,
               public Producer<IDevice::Connect>,
               public Producer<IDevice::ConfigChange>,
               public Subscriber<IHardwareDevice::Read>,
               public Subscriber<IHardwareDevice::Write>,
               public Subscriber<IHardwareDevice::Connect>,
               public Subscriber<IDeviceManager::ActiveChanged>,
               public Subscriber<IFeature1D4BWirelessStatus::Report>,
               public Subscriber<ITimer::TimerEvent>,
               public std::enable_shared_from_this<Device> {
public:
    enum TimerId : int { DeactivationTimer = 0, CacheWriteTimer = 1, FwCheckTimer = 2 };

    static std::shared_ptr<Device> CreateDevice(std::shared_ptr<IDeviceManager> manager,
                                                std::shared_ptr<IHardwareDevice> hardwareDevice);
    // Makes a device object of class T (Device or a class derived from it) in
    // one allocation. When the last owner lets go, the object first withdraws
    // from every thread, timer and queue that can call it, and only then is
    // destroyed: a reader thread never calls into an object being destroyed.
    template <class T = Device, class... Args>
    static std::shared_ptr<T> make(Args&&... args);
    Device(std::shared_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareDevice> hardwareDevice);
    ~Device() override;

    // The settings new devices start with.
    static DeviceSettings default_settings();
    static void set_default_settings(const DeviceSettings& settings);
    const DeviceSettings& settings() const { return settings_; }

    // --- IDevice ---
    bool initDevice(std::shared_ptr<IDeviceManager> manager) override;
    void uninitDevice() override;
    bool connected() override;
    bool isRemoved() override { return removed_; }
    BusType getBusType() override { return hwdev_->bus_type(); }
    BusType bus_type() override { return hwdev_->bus_type(); }
    int bus_port() override { return hwdev_->bus_port(); }
    std::shared_ptr<IReceiver> receiver() override;
    std::string path() override { return hwdev_->path(); }
    int pid() override { return hwdev_->pid(); }
    std::string name() override { return hwdev_->name(); }
    unsigned swid() override;
    std::uint32_t activity() override { return hwdev_->activity(); }
    bool set_configured(std::shared_ptr<Feature> feature) override;
    bool configured() override;
    bool set_pending(std::shared_ptr<Feature> feature) override;
    bool pending() override;
    bool shutdown() override;
    void forget() override;
    std::weak_ptr<IDeviceManager> manager() override { return manager_; }
    std::shared_ptr<IFeature> feature_by_id(int id) override;
    std::vector<std::shared_ptr<IFeature>> features() override;
    bool sendCommand(const std::vector<Byte>& report, bool awaitReply) override;
    bool sendSynchronousCommand(const std::vector<Byte>& request, std::vector<Byte>& reply, Cached cached,
                                const std::vector<unsigned>& match = {}) override;
    void abandon() override;
    bool retry_load_feature_root() override;
    void* handle() override { return hwdev_->handle(); }
    void confirm_configuration() override;
    bool on_input_thread() const override { return hwdev_->on_input_thread(); }

    // --- handlers of the events the device subscribes to ---
    virtual void onActiveChanged(bool active) override;
    virtual void onRead(std::vector<Byte> report, bool normalise_index, unsigned a, unsigned b) override;
    virtual void onWrite(std::vector<Byte> report, ErrorCode code, unsigned value) override;
    virtual void onConnect(std::shared_ptr<IHardwareDevice> hardwareDevice) override;
    virtual void onDisconnect(std::shared_ptr<IHardwareDevice> hardwareDevice) override;
    virtual void onTimerEvent(int id) override;
    virtual void onWirelessStatusEvent(bool reconnect, bool config_needed, bool powerswitch) override;
    virtual int random(int low, int high);

    // --- requests ---
    // `written`, when given, tells whether the request went out to the device.
    bool sendSynchronousCommandWithoutRetry(const std::vector<Byte>& request, std::vector<Byte>& reply,
                                            const std::vector<unsigned>& match, bool store_time,
                                            bool* written = nullptr);
    ReportType onReadHandler(std::vector<Byte> report, bool normalise_index, unsigned a);
    static bool matchCmdHeader(const std::vector<Byte>& command, const std::vector<Byte>& reply);
    static bool matchCmdPayload(const std::vector<Byte>& command, const std::vector<Byte>& reply,
                                const std::vector<unsigned>& positions);
    unsigned swid_with_update();
    // A request's wait ended without its reply: the software ID it went out
    // with is left for another, so that its reply, should it still come, is
    // known as stale and never taken for a later request's answer.
    void leave_swid_after_timeout(const std::vector<Byte>& request);
    int command_timeout_ms() const { return command_timeout_ms_; }
    bool brb_active() const { return brb_active_; }
    bool start_connecting();
    bool start_reading();
    // Ends every subscription that hands this object to another thread or to
    // the run-loop queue (input, writes, connection, timers, manager, 0x1D4B).
    void withdraw();
    // The name of the cross-process lock this device uses.
    const std::string& lock_name() const { return lock_name_; }

    // --- feature table ---
    void set_feature_at_index(int index, std::shared_ptr<Feature> feature);
    bool load_feature_root(bool retry);
    std::shared_ptr<IFeature> load_feature(int id, Cached cached);
    bool load_features();

    // --- connection lifecycle ---
    bool do_fwcheck();
    bool load_fwinfo(bool arm_check);
    std::string read_fwinfo(Cached cached);
    void perform_deactivate();
    std::uint16_t configuration_cookie() const { return config_cookie_; }
    std::uint16_t foreign_cookie() const;
    bool unowned_but_dirty() const;
    std::string firmware_text() const;

    // --- reply cache ---
    void persistent_data_directory(std::string directory);
    void perform_cache_write();
    void perform_cache_read();
    std::string cache_file_path();
    std::string cache_file_path_generic();
    std::size_t cache_size();

protected:
    bool on_subscribe(IDevice::Connect* subscriber) override;
    bool on_subscribe(IDevice::WriteReport* subscriber) override;
    // For derived classes: the device manager's active state as this object
    // follows it, the hardware device, and the subscription to its writes
    // (immediate; refused once the object is withdrawn).
    bool active() const { return active_; }
    const std::shared_ptr<IHardwareDevice>& hardware_device() const { return hwdev_; }
    bool subscribe_writes();

private:
    struct WriteNotice {
        std::vector<Byte> data;
        ErrorCode code;
        unsigned value;
    };
    class Exchange;

    // Removed or withdrawn: the hardware device's events are not subscribed again.
    bool subscriptions_closed() const;
    // Abandoned or removed: traces, sets error 55 or 28 and answers true.
    bool refused_as_gone();
    std::shared_ptr<Feature> feature_at(int index);
    bool feature_table_empty();
    void subscribe_wireless_status();
    void produce_write(const std::vector<Byte>& data, ErrorCode code, unsigned value);
    void produce_connect(bool configured_by_us);
    void produce_disconnect();
    void produce_config_change();
    void lose_configuration(const char* why_format);
    bool cache_lookup(const std::vector<Byte>& request, std::vector<Byte>& reply);
    void cache_store(const std::vector<Byte>& request, const std::vector<Byte>& reply);

    // What the device object was made with.
    std::weak_ptr<IDeviceManager> manager_;
    std::shared_ptr<IHardwareDevice> hwdev_;
    DeviceSettings settings_;

    // Feature table (index -> object) and its state.
    std::map<int, std::shared_ptr<Feature>> features_;
    std::mutex features_mutex_;
    std::atomic<int> root_state_{0};  // 0 not tried, 1 not HID++ 2.0, 2 loaded
    std::atomic<bool> all_features_loaded_{false};
    std::weak_ptr<Feature> wireless_status_;  // the 0x1D4B object subscribed to

    // The one pending command, guarded by the command mutex.
    std::mutex command_mutex_;
    std::condition_variable command_cv_;
    std::vector<Byte> pending_command_;
    std::vector<unsigned> pending_match_;
    std::vector<Byte> previous_command_;
    std::vector<unsigned> previous_match_;
    std::vector<Byte> reply_;
    bool readCompleted_ = true;
    bool brb_initiated_ = false;
    std::vector<WriteNotice> deferred_writes_;  // produced once the locks are released

    std::atomic<bool> abandoned_{false};
    std::atomic<bool> swid_clash_{false};
    std::atomic<int> command_timeout_ms_;
    std::atomic<bool> no_input_since_command_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> removed_{false};
    std::atomic<bool> active_{true};
    NamedMutex lock_;
    std::string lock_name_;

    // Software ID.
    std::atomic<unsigned> swid_{0};
    std::mutex swid_mutex_;
    std::array<std::uint32_t, 16> swid_stamps_{};
    std::uint32_t swid_counter_ = 0;
    std::uint16_t swid_left_ = 0;        // bit n: software ID n was left after a timeout
    unsigned least_recent_swid() const;  // under the swid mutex

    std::atomic<std::uint16_t> config_cookie_{0};
    std::atomic<bool> need_ping_{false};
    std::atomic<bool> need_fwcheck_{false};
    std::mutex last_report_mutex_;
    std::chrono::steady_clock::time_point last_report_time_{};
    // Guards subscribing to the hardware device's Read and Connect events;
    // never held while a subscription ends (that waits for running handlers).
    std::recursive_mutex start_mutex_;
    std::mutex write_subscribe_mutex_;  // the same for its Write event
    std::atomic<bool> reading_started_{false};
    std::atomic<bool> connecting_started_{false};
    std::atomic<bool> withdrawn_{false};  // withdraw() ran: nothing subscribes again
    std::atomic<bool> first_connected_asked_{false};
    std::atomic<bool> first_seen_connected_{false};
    bool brb_armed_ = false;
    std::atomic<bool> brb_active_{false};
    std::array<std::shared_ptr<ITimer>, 3> timers_;

    // Connection lifecycle.
    mutable std::mutex config_mutex_;          // the lists and cookies below; never held across a request
    std::atomic<int> last_reported_state_{0};  // 1 disconnect, 2 connect reported
    std::vector<std::shared_ptr<Feature>> configured_features_;
    std::vector<std::shared_ptr<Feature>> pending_features_;
    std::uint16_t foreign_cookie_ = 0;
    bool shutting_down_ = false;
    bool receiver_told_ = false;
    bool unowned_but_dirty_ = false;
    std::atomic<bool> replaying_{false};
    std::string fw_text_;
    unsigned fw_entity_ = 0;
    std::atomic<bool> fwcheck_running_{false};

    // Reply cache.
    std::mutex cache_mutex_;
    ReplyCache cache_;
    bool cache_unsaved_ = false;
    std::string persistent_dir_;
    bool generic_cache_ = false;
};

// The allocator of Device::make: withdraws a device before destroying it.
template <class T>
struct WithdrawingAllocator {
    using value_type = T;
    WithdrawingAllocator() = default;
    template <class U>
    WithdrawingAllocator(const WithdrawingAllocator<U>&) noexcept
    {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    void destroy(U* p)
    {
        if constexpr (std::is_base_of_v<Device, U>)
            p->withdraw();
        p->~U();
    }
    template <class U>
    bool operator==(const WithdrawingAllocator<U>&) const noexcept
    {
        return true;
    }
};

template <class T, class... Args>
std::shared_ptr<T> Device::make(Args&&... args)
{
    return std::allocate_shared<T>(WithdrawingAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace devio
