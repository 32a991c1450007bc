/*
 * Simulates a mouse that switches between an application model and a bootloader model, driven by
 * one worker thread. Requests for a target mode come from schedule, plugBackIn and nodeRemoved.
 * run() takes them one at a time: it waits out the leave delay and any leave hold, then tears down
 * the present adapter or HID node. Unless the target is Away or a suppressed bootloader, it waits
 * out the arrival hold and away time and calls arrive(). arrive() either plugs a node into the HID
 * backend or creates a fresh SimHardwareDevice and tells listeners. One mutex and one condition
 * variable serve both the worker and the test's waits.
 */
#include "sim/features/SimMouse.h"

#include <utility>

#include "ProductIds.h"
#include "sim/firmware/TestFirmware.h"

namespace sim {

SimMouse::Options::Options()
{
    application.pid = devio::pids::MouseApplication;
    bootloader.pid = devio::pids::MouseBootloader;
    bootloader.name = "Q620 Vorth Lumisk Bootloader";
    bootloader.path = "Q620 Vorth Lumisk Bootloader@14100000/IOUSBHostInterface@2";
}

std::shared_ptr<SimMouse> SimMouse::create(Options options) { return std::make_shared<SimMouse>(std::move(options)); }

SimMouse::SimMouse(Options options)
    : applicationModel(std::make_shared<CoreDevice>()),
      bootloaderModel(std::make_shared<CoreDevice>()),
      bootloaderControl(std::make_shared<BootloaderControlFeature>(0x00C2)),
      profiles(std::make_shared<OnboardProfilesFeature>()),
      leds(std::make_shared<LedControlFeature>()),
      lighting(std::make_shared<ColorLedEffectsFeature>()),
      flash(std::make_shared<FirmwareTransferFeature>()),
      options_(std::move(options))
{
    // The application reports entity types 0, 1 and 6; setVersions and installImages find the
    // entities to change by type, not position.
    applicationModel->firmware->setEntities(
        {FirmwareInfoFeature::Entity{0, "MPM", 0x0100, 0x0001, 1, Bytes(7, 0)},
         FirmwareInfoFeature::Entity{1, "BOT", 0x0105, 0x0003, 0, Bytes(7, 0)},
         FirmwareInfoFeature::Entity{6, "RQI", options_.radioVersion, options_.radioBuild, 0, Bytes(7, 0)}});
    applicationModel->addFeature(bootloaderControl);
    applicationModel->addFeature(profiles);
    applicationModel->addFeature(leds);
    applicationModel->addFeature(lighting);

    // The bootloader model reports only its type-1 entity, so a version read there shows no main
    // or radio firmware.
    bootloaderModel->firmware->setEntities({FirmwareInfoFeature::Entity{1, "BOT", 0x0105, 0x0003, 1, Bytes(7, 0)}});
    bootloaderModel->addFeature(flash);

    // Both run with the models' locks held: they only queue the switch.
    // A mode switch the firmware took: from its answer on the device resets
    // and answers nothing until it is back in the other mode.
    bootloaderControl->setOnEnter([this] {
        applicationModel->setResetting(true);
        schedule(Mode::Bootloader);
    });
    // A restart with an image begun and not complete finds no application
    // firmware to start: the bootloader comes back.
    flash->setOnRestart([this] {
        bootloaderModel->setResetting(true);
        // A finished or untouched transfer leads to Application, whose arrival runs installImages.
        schedule(flash->imageUnfinished() ? Mode::Bootloader : Mode::Application);
    });

    // The worker starts first, but the first arrival is made directly on the constructor's thread
    // rather than queued, so switches() is 1 once construction returns.
    thread_ = std::thread([this] { run(); });
    if (options_.hid)
        hotplugToken_ = options_.hid->subscribe({nullptr, [this](std::uint64_t id) { nodeRemoved(id); }});
    arrive(Mode::Application);
}

SimMouse::~SimMouse()
{
    // Unsubscribing first keeps the backend's removal callbacks, including the one for the final
    // unplug below, from reaching nodeRemoved.
    if (hotplugToken_ != 0)
        options_.hid->unsubscribe(hotplugToken_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // stop_ is set under the lock so every predicate wait in run() sees it; the notify then
        // ends each of those waits.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // The callbacks capture this, so they are cleared once the worker has been joined, before the
    // object goes away.
    bootloaderControl->setOnEnter(nullptr);
    flash->setOnRestart(nullptr);
    if (current_)
        current_->stop();
    for (auto& old : retired_)
        old->stop();
    if (options_.hid && node_ != 0)
        options_.hid->unplug(node_);
}

std::vector<std::shared_ptr<devio::IHardwareDevice>> SimMouse::devices()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // On the HID stack current_ stays null, so the bus lists no device there.
    if (!current_)
        return {};
    return {current_};
}

SimMouse::Mode SimMouse::mode() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return mode_;
}

bool SimMouse::waitUntilSettled(Millis limit) const
{
    std::unique_lock<std::mutex> guard(mutex_);
    // Settled means the worker has set waiting_ just before sleeping and no request is queued; a
    // request still in progress keeps this false.
    return cv_.wait_for(guard, limit, [&] { return waiting_ && requests_.empty(); });
}

std::shared_ptr<SimHardwareDevice> SimMouse::current() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return current_;
}

bool SimMouse::waitForMode(Mode mode, Millis limit) const
{
    std::unique_lock<std::mutex> guard(mutex_);
    // mode_ changes to the target only at the end of arrive(), so this reports the arrival and not
    // the request.
    return cv_.wait_for(guard, limit, [&] { return mode_ == mode; });
}

std::uint64_t SimMouse::node() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return node_;
}

std::size_t SimMouse::switches() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return switches_;
}

void SimMouse::enterBootloader() { schedule(Mode::Bootloader); }

void SimMouse::restart() { schedule(Mode::Application); }

// A request to go Away leaves the bus and arrives nowhere.
void SimMouse::pullOut() { schedule(Mode::Away); }

void SimMouse::plugBackIn()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // pulledFrom_ holds Away when the mouse was not pulled out, so the call then does nothing.
        // The exchange resets it, so a second call does nothing either.
        if (pulledFrom_ == Mode::Away)
            return;
        requests_.push_back(std::exchange(pulledFrom_, Mode::Away));
    }
    cv_.notify_all();
}

void SimMouse::setVersions(std::uint16_t mainVersion, std::uint16_t mainBuild, std::uint16_t radioVersion,
                           std::uint16_t radioBuild)
{
    auto entities = applicationModel->firmware->entities();
    for (auto& entity : entities) {
        // Only the main (type 0) and radio (type 6) entities change; the bootloader's type-1
        // entity keeps its values.
        if (entity.type == 0) {
            entity.version = mainVersion;
            entity.build = mainBuild;
        } else if (entity.type == 6) {
            entity.version = radioVersion;
            entity.build = radioBuild;
        }
    }
    applicationModel->firmware->setEntities(entities);
}

// The images completed since the last start of the application firmware
// become its firmware.
void SimMouse::installImages()
{
    const auto completed = flash->completedImages();
    // installed_ counts the images already applied. For example, 3 completed images with
    // installed_ at 1 applies images 1 and 2 only.
    if (completed.size() <= installed_)
        return;
    auto entities = applicationModel->firmware->entities();
    bool headers = false;
    for (std::size_t i = installed_; i < completed.size(); ++i) {
        const auto header = firmware::parseHeader(completed[i]);
        if (!header)
            continue;
        headers = true;
        // Header type 1 maps to entity 0 and type 2 to entity 6. Any other type maps to 0xFF,
        // which matches no entity, yet it still counts as a header.
        const Byte entityType = header->type == 1 ? 0 : header->type == 2 ? 6 : 0xFF;
        for (auto& entity : entities) {
            if (entity.type == entityType) {
                entity.version = header->version;
                entity.build = header->build;
            }
        }
    }
    // The fallback applies only when no image in this batch had a header. It goes to the first
    // entity, which is the main firmware in the order the constructor set.
    if (!headers && !entities.empty()) {
        entities[0].version = options_.newVersion;
        entities[0].build = options_.newBuild;
    }
    // The count advances even when nothing was applied, so the same images are never applied
    // twice.
    installed_ = completed.size();
    applicationModel->firmware->setEntities(entities);
    // The new firmware starts from its own defaults.
    profiles->factoryReset();
    leds->factoryReset();
    lighting->factoryReset();
}

void SimMouse::setBootloaderNeverAppears(bool never)
{
    std::lock_guard<std::mutex> guard(mutex_);
    bootloaderNeverAppears_ = never;
}

void SimMouse::holdArrival(bool held)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        arrivalHeld_ = held;
    }
    cv_.notify_all();
}

void SimMouse::setAwayTime(std::optional<std::chrono::microseconds> away)
{
    std::lock_guard<std::mutex> guard(mutex_);
    awayTime_ = away;
}

void SimMouse::holdLeave(bool held)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        leaveHeld_ = held;
    }
    cv_.notify_all();
}

void SimMouse::setNextNodeFaults(Mode mode, hid::TransportFaults faults)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Slot 0 is the application; any other mode, Away included, uses slot 1.
    nextFaults_[mode == Mode::Application ? 0 : 1] = faults;
}

void SimMouse::setReplugWhenLost(bool replug)
{
    std::lock_guard<std::mutex> guard(mutex_);
    replugWhenLost_ = replug;
}

std::size_t SimMouse::losses() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return losses_;
}

// The backend's removal of a node (any thread, with the backend's listeners
// held): only the node of the moment counts; a switch forgets its node first.
void SimMouse::nodeRemoved(std::uint64_t id)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // run() zeroes node_ before its own unplug, so removals caused by a switch are ignored
        // here. Id 0 never matches a node.
        if (id == 0 || id != node_)
            return;
        node_ = 0;
        const Mode was = std::exchange(mode_, Mode::Away);
        ++losses_;
        // The replug is queued as an ordinary switch to the lost mode. run() finds nothing to tear
        // down, since node_ is 0 and current_ is null, and then arrives as usual.
        if (replugWhenLost_ && !stop_)
            requests_.push_back(was);
    }
    cv_.notify_all();
}

void SimMouse::schedule(Mode target)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(target);
    }
    cv_.notify_all();
}

void SimMouse::run()
{
    std::unique_lock<std::mutex> guard(mutex_);
    while (!stop_) {
        if (requests_.empty()) {
            // waiting_ stays true only while the worker sleeps here; the notify lets
            // waitUntilSettled see it.
            waiting_ = true;
            cv_.notify_all();  // whoever waits for the switches to settle
            cv_.wait(guard);
            waiting_ = false;
            continue;
        }
        const Mode target = requests_.front();
        requests_.pop_front();
        // The device resets: its link drops, then it leaves the bus.
        cv_.wait_for(guard, options_.leaveDelay.value_or(options_.switchDelay), [this] { return stop_; });
        cv_.wait(guard, [this] { return stop_ || !leaveHeld_; });
        if (stop_)
            break;
        // The departure is recorded under the lock before unlocking. As a result, mode() reads
        // Away and nodeRemoved ignores the unplug that follows.
        std::shared_ptr<SimHardwareDevice> gone = std::move(current_);
        const std::uint64_t goneNode = std::exchange(node_, 0);
        const Mode left = std::exchange(mode_, Mode::Away);
        // The unplug and the listener calls run without mutex_ held, because the backend calls
        // nodeRemoved, which takes mutex_ itself.
        guard.unlock();
        cv_.notify_all();  // whoever waits for the mouse to be away
        if (goneNode != 0)
            options_.hid->unplug(goneNode);
        if (gone) {
            // The adapter is disconnected, drained and stopped before listeners hear of the
            // unplug.
            gone->setConnected(false);
            gone->waitIdle();
            // The model is handed to the next adapter of the same mode; this
            // one stays (disconnected) for whoever still holds it.
            gone->stop();
            produce([gone](PlugUnplug* s) { s->onUnplug(gone); }, "SimMouse::PlugUnplug::onUnplug");
        }
        guard.lock();
        // retired_ keeps each departed adapter so the destructor can stop it.
        if (gone)
            retired_.push_back(gone);
        if (target == Mode::Away) {
            // Pulled out: back in the mode it left once plugged in again.
            if (left != Mode::Away)
                pulledFrom_ = left;
            continue;
        }
        // The application has left and nothing arrives, so the mouse stays Away until another
        // request.
        if (target == Mode::Bootloader && bootloaderNeverAppears_)
            continue;
        cv_.wait(guard, [this] { return stop_ || !arrivalHeld_; });
        // awayTime_, in microseconds, overrides switchDelay for every later switch until it is
        // reset.
        const std::chrono::microseconds away = awayTime_.value_or(options_.switchDelay);
        cv_.wait_for(guard, away, [this] { return stop_; });
        if (stop_)
            break;
        // arrive() takes mutex_ itself and calls listeners, so it runs unlocked.
        guard.unlock();
        arrive(target);
        guard.lock();
    }
}

void SimMouse::arrive(Mode target)
{
    // This runs on every application arrival, including the first, where no image has completed
    // and it returns at once.
    if (target == Mode::Application)
        installImages();
    const bool app = target == Mode::Application;
    (app ? applicationModel : bootloaderModel)->setResetting(false);
    if (options_.hid) {
        const auto& adapter = app ? options_.application : options_.bootloader;
        auto spec = hid::SimDeviceSpec::hidpp(static_cast<std::uint32_t>(adapter.pid), adapter.name, true, true,
                                              app && options_.veryLongReports);
        spec.locationId = options_.hidLocation;
        spec.serialNumber = options_.serialNumber;
        hid::TransportFaults faults;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Faults apply once: they are taken and reset, so the next node of that mode has none.
            if (auto& next = nextFaults_[app ? 0 : 1]) {
                faults = *next;
                next.reset();
            }
        }
        // A latency of 0 means none was set, so the node gets Options::hidLatency.
        if (faults.latency == Millis(0))
            faults.latency = options_.hidLatency;
        const std::uint64_t node = options_.hid->plug(
            spec, app ? std::shared_ptr<HidppDevice>(applicationModel) : std::shared_ptr<HidppDevice>(bootloaderModel),
            faults);
        {
            // node_ and mode_ are published together, after the plug, so waitForMode returns only
            // once the node exists.
            std::lock_guard<std::mutex> guard(mutex_);
            node_ = node;
            mode_ = target;
            ++switches_;
        }
        cv_.notify_all();
        return;
    }
    // Each arrival gets a new adapter over the same long-lived model, so stored state survives
    // while the device object is new.
    auto device = SimHardwareDevice::create(
        app ? std::shared_ptr<HidppDevice>(applicationModel) : std::shared_ptr<HidppDevice>(bootloaderModel),
        app ? options_.application : options_.bootloader);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        current_ = device;
    }
    produce([device](PlugUnplug* s) { s->onPlug(device); }, "SimMouse::PlugUnplug::onPlug");
    // The mode is published after the arrival was told, so a test that waits
    // for it finds the news delivered.
    {
        std::lock_guard<std::mutex> guard(mutex_);
        mode_ = target;
        ++switches_;
    }
    cv_.notify_all();
}

}  // namespace sim
