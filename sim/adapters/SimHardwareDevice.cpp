/*
 * Presents a ReportModel as a devio hardware device whose replies arrive later, on the adapter's
 * own thread. A write is checked and recorded under mutex_, then passed to the model on the
 * writing thread. The model's answers, its unsolicited input and link changes each become an Item
 * in queue_, ordered by due time and then sequence number. run takes each item once it is due and
 * delivers it as a Read or Connect event with the lock released. waitIdle lets a test wait until
 * the queue is empty. SimPairedHardwareDevice adds receiver-side calls that are counted and return
 * results the test chooses.
 */
#include "sim/adapters/SimHardwareDevice.h"
#include "sim/DeviceTiming.h"

#include "ErrorCode.h"

namespace sim {

using Clock = std::chrono::steady_clock;

std::shared_ptr<SimHardwareDevice> SimHardwareDevice::create(std::shared_ptr<ReportModel> model, Options options)
{
    // Being owned by a shared_ptr lets run's weak_from_this().lock() succeed; without an owner,
    // Connect and Disconnect events are skipped.
    return std::make_shared<SimHardwareDevice>(std::move(model), std::move(options));
}

SimHardwareDevice::SimHardwareDevice(std::shared_ptr<ReportModel> model, Options options)
    : model_(std::move(model)), hidpp_(std::dynamic_pointer_cast<HidppDevice>(model_)), options_(std::move(options))
{
    thread_ = std::thread([this] {
        ApplyDeviceTimerSlack();
        run();
    });
    {
        std::unique_lock<std::mutex> guard(mutex_);
        // Blocks until run has recorded threadId_, so that write and on_input_thread compare
        // against the real thread id from their first call.
        idleCv_.wait(guard, [this] { return threadId_ != std::thread::id(); });
    }
    // Unsolicited input of the model takes the same road as the answers. A
    // model may call its sink after it was replaced (it calls a copy outside
    // its own lock), so the sink reaches this adapter only through a guard
    // that stop() closes.
    sinkGuard_ = std::make_shared<SinkGuard>();
    sinkGuard_->adapter = this;
    // The lambda holds its own shared_ptr to the guard, so the guard outlives the adapter; the
    // adapter pointer is read only under the guard's mutex.
    model_->setSink([guard = sinkGuard_](InputReport input) {
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->adapter)
            guard->adapter->schedule(Item{Item::Kind::Input, std::move(input.report)}, input.delay);
    });
}

SimHardwareDevice::~SimHardwareDevice() { stop(); }

void SimHardwareDevice::stop()
{
    // The sink is removed and the guard closed before stop_ is checked, so this part runs on every
    // call, including the destructor's call after an explicit stop.
    model_->setSink(nullptr);
    {
        std::lock_guard<std::mutex> lock(sinkGuard_->mutex);
        sinkGuard_->adapter = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stop_)
            return;
        stop_ = true;
    }
    // Notified after the lock is released; run sees stop_ at the top of its loop and returns.
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void SimHardwareDevice::schedule(Item item, Millis extra)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Latency is read when the item is scheduled, so setLatency affects only later items. With
        // latency 1 ms and extra 5 ms, the item is due 6 ms from now.
        const auto when = Clock::now() + options_.latency + extra;
        // Link state and the count of delivered drops are captured at sending time; run compares
        // them when it delivers.
        item.sentLinked = connected_;
        item.drops = linkDrops_;
        // sequence_ makes each key unique, so items with the same due time come out in the order
        // they were scheduled.
        queue_.emplace(std::make_pair(when, sequence_++), std::move(item));
    }
    cv_.notify_one();
}

void SimHardwareDevice::run()
{
    std::unique_lock<std::mutex> guard(mutex_);
    threadId_ = std::this_thread::get_id();
    idleCv_.notify_all();
    while (!stop_) {
        if (queue_.empty()) {
            // Sleeps until schedule or stop notifies.
            cv_.wait(guard);
            continue;
        }
        const auto due = queue_.begin()->first.first;
        if (Clock::now() < due) {
            // Either a deadline or a notification leads back to the loop, which reads the head
            // again: a newly scheduled item may be due sooner.
            cv_.wait_until(guard, due);
            continue;
        }
        Item item = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        // Keeps waitIdle from reporting idle while a popped item is still being delivered.
        delivering_ = true;
        // A report sent while the link was up arrives unless the link's drop
        // was delivered before it (the drop is queued behind what was sent
        // before it), however late this thread gets to it.
        if (item.kind == Item::Kind::Disconnect)
            ++linkDrops_;
        // Non-input items are always delivered. Input needs open_ and either a link that is up
        // now, or a link that was up at sending with no drop delivered since. Example: an input
        // sent with drops 0 and due before the Disconnect arrives with linkDrops_ still 0; if the
        // Disconnect comes first, linkDrops_ is 1 and the input is lost.
        const bool deliver =
            item.kind != Item::Kind::Input || ((connected_ || (item.sentLinked && item.drops == linkDrops_)) && open_);
        // Stamped under the lock for lastResponseTimeMs.
        if (item.kind == Item::Kind::Input && deliver)
            lastInput_ = Clock::now();
        // Events go out without mutex_, so subscribers can call connected, isOpen and the rest; a
        // write from this thread is refused.
        guard.unlock();
        if (deliver) {
            switch (item.kind) {
                case Item::Kind::Input: {
                    const auto length = static_cast<unsigned>(item.report.size());
                    const bool normalise = options_.normaliseIndex;
                    devio::Producer<Read>::produce(
                        [report = item.report, normalise, length](Read* s) { s->onRead(report, normalise, 0, length); },
                        "SimHardwareDevice::Read::onRead");
                    break;
                }
                case Item::Kind::Connect:
                    // The temporary owner keeps the adapter alive while the event is handled.
                    if (auto self = weak_from_this().lock())
                        devio::Producer<Connect>::produce([self](Connect* s) { s->onConnect(self); },
                                                          "SimHardwareDevice::Connect::onConnect");
                    break;
                case Item::Kind::Disconnect:
                    if (auto self = weak_from_this().lock())
                        devio::Producer<Connect>::produce([self](Connect* s) { s->onDisconnect(self); },
                                                          "SimHardwareDevice::Connect::onDisconnect");
                    break;
            }
        }
        guard.lock();
        delivering_ = false;
        // waitIdle's predicate also needs delivering_ to be false, which has just been set.
        if (queue_.empty())
            idleCv_.notify_all();
    }
}

bool SimHardwareDevice::on_subscribe(Read*)
{
    // A reader opens the device, as the platform's HID device does.
    return open();
}

bool SimHardwareDevice::connected()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return connected_;
}

bool SimHardwareDevice::open()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // setOpenFails makes every later open fail with ErrGeneric and leaves open_ as it was.
    if (openFails_) {
        devio::setError(devio::ErrGeneric);
        return false;
    }
    open_ = true;
    return true;
}

void SimHardwareDevice::close()
{
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = false;
}

bool SimHardwareDevice::isOpen() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return open_;
}

bool SimHardwareDevice::write(std::vector<devio::Byte> report, bool)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Checks run in this order: adapter's thread, open, link, injected error, size. The first
        // that fails sets the error. Example: with maxOutputReport 20, a 64-byte write fails with
        // ErrGeneric.
        if (std::this_thread::get_id() == threadId_) {
            devio::setError(devio::ErrWriteOnReaderThread);
            return false;
        }
        if (!open_) {
            devio::setError(devio::ErrGeneric);
            return false;
        }
        if (!connected_) {
            devio::setError(devio::NotConnected);
            return false;
        }
        if (writeError_ != 0) {
            devio::setError(writeError_, writeErrorSys_);
            return false;
        }
        if (report.size() > options_.maxOutputReport) {
            devio::setError(devio::ErrGeneric);
            return false;
        }
        // Only writes that passed every check are recorded, before the model sees them.
        written_.push_back(report);
    }
    // The model is called without mutex_, so it may call its sink, which reaches schedule and
    // takes the lock. Each answer keeps its own delay on top of the latency.
    for (auto& input : model_->handleOutputReport(report))
        schedule(Item{Item::Kind::Input, std::move(input.report)}, input.delay);
    // Written: the notice comes at once, on the writing thread.
    const auto length = static_cast<unsigned>(report.size());
    devio::Producer<Write>::produce([report, length](Write* s) { s->onWrite(report, 0, length); },
                                    "SimHardwareDevice::Write::onWrite");
    return true;
}

std::weak_ptr<devio::IHardwareBus> SimHardwareDevice::bus()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return bus_;
}

void SimHardwareDevice::setBus(std::weak_ptr<devio::IHardwareBus> bus)
{
    std::lock_guard<std::mutex> guard(mutex_);
    bus_ = std::move(bus);
}

void SimHardwareDevice::storeCommandTime()
{
    std::lock_guard<std::mutex> guard(mutex_);
    commandStart_ = Clock::now();
    ++storeCommandTimeCalls_;
}

int SimHardwareDevice::commandTimeoutInMs()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return options_.commandTimeoutMs;
}

int SimHardwareDevice::lastResponseTimeMs()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The time from the last storeCommandTime to the last delivered input. If no input came after
    // the command, lastInput_ is the earlier time and the result is zero or negative.
    return static_cast<int>(std::chrono::duration_cast<Millis>(lastInput_ - commandStart_).count());
}

void SimHardwareDevice::setActualResponseTimeMs(int ms)
{
    std::lock_guard<std::mutex> guard(mutex_);
    lastActualResponseTimeMs_ = ms;
}

bool SimHardwareDevice::verify_connection_following_timeout() { return connected(); }

bool SimHardwareDevice::on_input_thread()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return std::this_thread::get_id() == threadId_;
}

void SimHardwareDevice::setConnected(bool connected)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Repeating the current state does nothing, so no duplicate Connect or Disconnect event is
        // sent.
        if (connected_ == connected)
            return;
        // connected_ changes at once, so writes fail with NotConnected right away. The event and
        // the drop count follow through the queue, after the latency.
        connected_ = connected;
    }
    schedule(Item{connected ? Item::Kind::Connect : Item::Kind::Disconnect, {}}, Millis(0));
}

void SimHardwareDevice::setLatency(Millis latency)
{
    std::lock_guard<std::mutex> guard(mutex_);
    options_.latency = latency;
}

void SimHardwareDevice::setCommandTimeoutMs(int ms)
{
    std::lock_guard<std::mutex> guard(mutex_);
    options_.commandTimeoutMs = ms;
}

void SimHardwareDevice::setOpenFails(bool fails)
{
    std::lock_guard<std::mutex> guard(mutex_);
    openFails_ = fails;
}

void SimHardwareDevice::setWriteError(devio::ErrorCode code, std::uint64_t sys)
{
    std::lock_guard<std::mutex> guard(mutex_);
    writeError_ = code;
    writeErrorSys_ = sys;
}

void SimHardwareDevice::inject(Bytes report, Millis delay)
{
    schedule(Item{Item::Kind::Input, std::move(report)}, delay);
}

bool SimHardwareDevice::waitIdle(Millis limit)
{
    std::unique_lock<std::mutex> guard(mutex_);
    // When `limit` runs out, the predicate's last value is returned.
    return idleCv_.wait_for(guard, limit, [this] { return queue_.empty() && !delivering_; });
}

std::vector<Bytes> SimHardwareDevice::written() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return written_;
}

int SimHardwareDevice::storeCommandTimeCalls() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return storeCommandTimeCalls_;
}

int SimHardwareDevice::lastActualResponseTimeMs() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return lastActualResponseTimeMs_;
}

// --- a device behind a receiver ---

std::shared_ptr<SimPairedHardwareDevice> SimPairedHardwareDevice::create(std::shared_ptr<ReportModel> model,
                                                                         Options options)
{
    // The receiver bus type overrides whatever the caller's options named.
    options.busType = devio::BusTypeReceiver;
    return std::make_shared<SimPairedHardwareDevice>(std::move(model), std::move(options));
}

bool SimPairedHardwareDevice::set_configured()
{
    // callsMutex_ is separate from mutex_, so these calls never wait on the queue or the adapter's
    // thread.
    std::lock_guard<std::mutex> guard(callsMutex_);
    ++configuredCalls_;
    return configuredResult_;
}

bool SimPairedHardwareDevice::set_pending()
{
    std::lock_guard<std::mutex> guard(callsMutex_);
    ++pendingCalls_;
    return pendingResult_;
}

bool SimPairedHardwareDevice::shutdown()
{
    std::lock_guard<std::mutex> guard(callsMutex_);
    ++shutdownCalls_;
    return shutdownResult_;
}

void SimPairedHardwareDevice::setResults(bool configured, bool pending, bool shutdown)
{
    std::lock_guard<std::mutex> guard(callsMutex_);
    configuredResult_ = configured;
    pendingResult_ = pending;
    shutdownResult_ = shutdown;
}

int SimPairedHardwareDevice::setConfiguredCalls() const
{
    std::lock_guard<std::mutex> guard(callsMutex_);
    return configuredCalls_;
}

int SimPairedHardwareDevice::setPendingCalls() const
{
    std::lock_guard<std::mutex> guard(callsMutex_);
    return pendingCalls_;
}

int SimPairedHardwareDevice::shutdownCalls() const
{
    std::lock_guard<std::mutex> guard(callsMutex_);
    return shutdownCalls_;
}

}  // namespace sim
