/*
 * Test harness for the updater's controller, with a scripted receiver library and a simulated
 * mouse. ScriptedReceiver keeps a table of devices and records each call as a text line; it
 * delivers each event on a separate thread that holds the receiver's lock, and joins that thread
 * before returning. ControllerRig resets the global device settings, command line, defaults and UI
 * backend, sets short timings, and loads the main window with a controller built by a factory that
 * hands over the library. ControllerTest also puts a simulated mouse in as the platform bus. Calls
 * go SetUp, then start or load, then the runUntil helpers, then TearDown, which unloads before it
 * restores the globals.
 */
#include "ControllerFixture.h"

#include <chrono>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "CDFUPureHid.h"
#include "CDevio.h"
#include "Device.h"
#include "DeviceFixture.h"
#include "FirmwareFiles.h"
#include "FirmwareVersion.h"
#include "CommandLine.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/Foundation/NSUserDefaults.h"
#include "platform/dispatch/dispatch.h"

namespace updater_test {

using namespace std::chrono_literals;

// --- the scripted library -------------------------------------------------------

bool ScriptedReceiver::Initialize(DJ_CALLBACK callback, void* context)
{
    // The events are copied under the lock and raised only after it is released. raise takes the
    // same mutex on its own thread and joins that thread, so raising while holding the lock would
    // wait forever.
    std::vector<std::pair<std::uint64_t, DJ_EVENTTYPE>> early;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = callback;
        context_ = context;
        calls_.push_back("init");
        early = raiseDuringInitialize;
        // Enumeration-complete goes last, with handle 0, after any scripted early events.
        if (completeEnumeration)
            early.emplace_back(0, DJ_EVENT_ENUMERATION_COMPLETE);
    }
    // A mouse event carries the receiver's handle as its parameter; all other events carry 0.
    for (auto [handle, event] : early)
        raise(handle, event, handle == kMouse ? kReceiver : 0);
    return true;
}

// After this, events raised are dropped because no callback is set. The deinit is also reported
// through the pointed-to flag, so it can be read outside this object.
void ScriptedReceiver::Deinitialize()
{
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
    context_ = nullptr;
    calls_.push_back("deinit");
    *deinitialized = true;
}

// An unknown handle returns false and leaves info as it was.
bool ScriptedReceiver::getDeviceInfo(std::uint64_t handle, _DJ_DEVICEINFO& info)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = devices_.find(handle);
    if (found == devices_.end())
        return false;
    info = found->second;
    return true;
}

// Records the call, writing "(null)" for any missing name, and returns the scripted dfuResult
// whatever the files hold.
bool ScriptedReceiver::doDFU(std::uint64_t handle, const char* firmware, const char* signature)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("dfu " + std::to_string(handle) + " " + (firmware ? firmware : "(null)") + " " +
                     (signature ? signature : "(null)"));
    return dfuResult;
}

// The files are really checked: a missing firmware name, or a name that cannot be set, gives
// DJ_INVALID_PARAM. A file error from CheckReceiverImage wins over checkResult, and only files
// that pass return the scripted checkResult. The signature is optional.
DJ_STATUS ScriptedReceiver::checkFirmwareFiles(std::uint64_t handle, const char* firmware, const char* signature,
                                               DJ_FILECHECK& check)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("check " + std::to_string(handle) + " " + (firmware ? firmware : "(null)") + " " +
                     (signature ? signature : "(null)"));
    SFirmware image, signed_;
    if (!firmware || !SetFileName(image, firmware) || (signature && !SetFileName(signed_, signature)))
        return DJ_INVALID_PARAM;
    CDFUPureHid engine(0, nullptr);  // parses and checks files only
    const DJ_STATUS files = CheckReceiverImage(image, signature ? &signed_ : nullptr, engine.LineRules(), check);
    return files != DJ_SUCCESS ? files : checkResult;
}

void ScriptedReceiver::openReceiver(std::uint64_t handle, int seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("open " + std::to_string(handle) + " " + std::to_string(seconds));
}

void ScriptedReceiver::unPairDevice(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("unpair " + std::to_string(handle));
}

// Replaces any device already at the handle. ModelID carries the pid in its low 16 bits under a
// fixed high half.
void ScriptedReceiver::addReceiver(std::uint64_t handle, const char* fw, std::uint16_t versionNumber, int pid,
                                   std::uint32_t devType)
{
    _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
    info.DevType = devType;
    info.ModelID = (0x2F5Au << 16) | unsigned(pid);
    std::snprintf(info.Name, sizeof info.Name, "%s", "USB Receiver");
    std::snprintf(info.FW, sizeof info.FW, "%s", fw);
    info.VersionNumber = versionNumber;
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[handle] = info;
}

// A child is device type 2 with a fixed model and firmware text; Parent links it to its receiver.
void ScriptedReceiver::addChild(std::uint64_t handle, std::uint64_t parent, const char* name)
{
    _DJ_DEVICEINFO info = cReceiverDFU::emptyInfo();
    info.DevType = 2;
    info.Parent = parent;
    info.ModelID = 0x2F5A5A20;
    std::snprintf(info.Name, sizeof info.Name, "%s", name);
    std::snprintf(info.FW, sizeof info.FW, "%s", "MPM_001_005_00022");
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[handle] = info;
}

void ScriptedReceiver::remove(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(handle);
}

// The callback runs on a new thread, joined before return, so raise is synchronous. The lock is
// taken inside that thread, so a caller must not hold mutex_. Capturing by reference is fine
// because of the join.
void ScriptedReceiver::raise(std::uint64_t handle, DJ_EVENTTYPE event, std::uint64_t param)
{
    std::thread([&] {
        // The library holds its callback lock while the callback runs.
        std::lock_guard<std::mutex> lock(mutex_);
        if (callback_)
            callback_(context_, handle, event, param);
    }).join();
}

std::vector<std::string> ScriptedReceiver::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// True between Initialize and Deinitialize, while a callback is registered.
bool ScriptedReceiver::initialized() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_ != nullptr;
}

// --- the fixture ----------------------------------------------------------------

devio::DeviceSettings ControllerRig::deviceSettings()
{
    // Both the normal and the raised command timeouts are kReplyMs.
    auto s = devio_test::fastSettings();
    s.commandTimeoutMs = kReplyMs;
    s.raisedCommandTimeoutMs = kReplyMs;
    return s;
}

void ControllerRig::SetUp()
{
    // Globals are reset in this order: the device manager, the default device settings, the
    // command line, an in-memory defaults store with the test domain cleared, a recording UI
    // backend, and the application state.
    devio::cdevio.reset();
    devio::Device::set_default_settings(deviceSettings());
    g_cmdLineParams = cDFUCommandLineParams();
    platform::defaults::UseMemory();
    NSUserDefaults::standardUserDefaults().removePersistentDomainForName("com.korvaine.q620-updater.test");
    recorder = std::make_shared<platform::appkit::RecorderBackend>();
    platform::appkit::SetBackend(recorder);
    platform::appkit::ResetApplication();

    // Short retries keep failing runs quick.
    settings.retryMs = 20;
    settings.restoreRetryMs = 20;
    // A packet's status surely comes (under ThreadSanitizer on a loaded
    // machine it may take seconds): the packet timer fires only in the tests
    // of a bootloader that stops answering, which set a short one.
    settings.packetMs = kRoomyMs;
    settings.exitMs = 5;
    settings.receiverWaitMs = 50;
    settings.receiverGoneMs = 50;
    // How long the mouse may take to leave after the request to enter its
    // bootloader or to restart, and to come back, before it is looked at
    // again: it surely does. Tests of a mouse that stays set a short one.
    settings.mouseGoneMs = kRoomyMs;
    settings.exitTicks = 3;
    settings.acceptTestFirmware = true;
    // These versions are the same numbers that startWithMouse(true) gives the mouse.
    mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 16 * 23, 11);
    radioImage = sim::firmware::makeTestImage(2, 0x0104, 0x0019, 16 * 9, 12);
}

void ControllerRig::load(std::unique_ptr<cReceiverDFU> library)
{
    // Images are written only when at least one is non-empty.
    if (!mainImage.empty() || !radioImage.empty())
        bundle.writeImages(mainImage, radioImage);
    // The shared holder lets a copyable factory carry the move-only library. The first call moves
    // it out, so any later controller from this factory gets an empty pointer.
    auto holder = std::make_shared<std::unique_ptr<cReceiverDFU>>(std::move(library));
    AppDelegate::controllerFactory() = [this, holder](std::weak_ptr<AppDelegate> owner) {
        return std::make_unique<CQ620DFUDlg>(std::move(owner), settings, std::move(*holder));
    };
    nib = platform::appkit::LoadInterface(&LoadMainWindow);
    delegate = std::dynamic_pointer_cast<AppDelegate>(nib.objects.at(0));
    // The first object of the loaded interface must be the AppDelegate, with its controller set.
    ASSERT_TRUE(delegate && delegate->dfu);
}

void ControllerRig::TearDown()
{
    unload();
    restore();
}

// The factory is cleared first so nothing is rebuilt. Then the delegate and its interface go, and
// the run loop is drained before the device manager is reset, so queued work still finds it.
void ControllerRig::unload()
{
    AppDelegate::controllerFactory() = nullptr;
    delegate.reset();
    nib.objects.clear();  // the controller goes with its delegate
    NSApplication::sharedApplication().setDelegate(nullptr);
    platform::appkit::ResetApplication();
    platform::RunLoopRunUntilIdle();
    devio::cdevio.reset();
}

void ControllerRig::restore()
{
    // The backend is removed before the final drain, then the command line and the device defaults
    // go back to their defaults.
    platform::appkit::SetBackend(nullptr);
    platform::RunLoopRunUntilIdle();
    g_cmdLineParams = cDFUCommandLineParams();
    devio::Device::set_default_settings(devio::DeviceSettings{});
}

void ControllerTest::TearDown()
{
    // The controller owned the receiver, so the raw pointer is dropped before unload destroys it.
    // The bus factory is put back only if start installed one.
    receiver = nullptr;
    unload();
    if (previousBus || mouse)
        devio::setPlatformBusFactory(previousBus);
    mouse.reset();
    restore();
}

// Zero latency and 100 ms timeouts keep the simulated mouse quick.
sim::SimMouse::Options ControllerTest::mouseOptions()
{
    sim::SimMouse::Options o;
    o.application.latency = 0ms;
    o.bootloader.latency = 0ms;
    o.application.commandTimeoutMs = 100;
    o.bootloader.commandTimeoutMs = 100;
    // A device lock of this process's own: test processes run side by side.
    const std::string location = "@" + std::to_string(::getpid());
    o.application.path = "Q620 Vorth Lumisk" + location + "/IOUSBHostInterface@2";
    o.bootloader.path = "Q620 Vorth Lumisk Bootloader" + location + "/IOUSBHostInterface@2";
    o.switchDelay = 2ms;
    o.radioBuild = 0x0019;
    return o;
}

// The mouse is created once and kept across runAgain; tuneMouse may change the options first, but
// they only take effect on creation.
void ControllerTest::start()
{
    auto options = mouseOptions();
    if (tuneMouse)
        tuneMouse(options);
    if (!mouse) {
        mouse = sim::SimMouse::create(options);
        mouse->setVersions(mouseVersions[0], mouseVersions[1], mouseVersions[2], mouseVersions[3]);
        mouse->flash->setEventDelay(0ms);
    }
    auto bus = mouse;
    previousBus = devio::setPlatformBusFactory([bus](const std::shared_ptr<devio::IDeviceManager>&) { return bus; });
    auto owned = std::make_unique<ScriptedReceiver>();
    if (!receiver)
        receiver = owned.get();
    else
        owned.reset(receiver);  // a test prepared it
    load(std::move(owned));
}

// The receiver arrives before its mouse, and the mouse's event names the receiver as its parent.
void ControllerTest::receiverArrives(const char* fw, std::uint16_t versionNumber)
{
    receiver->addReceiver(ScriptedReceiver::kReceiver, fw, versionNumber);
    receiver->addChild(ScriptedReceiver::kMouse, ScriptedReceiver::kReceiver);
    receiver->raise(ScriptedReceiver::kReceiver, DJ_EVENT_DEVICE_ARRIVAL);
    receiver->raise(ScriptedReceiver::kMouse, DJ_EVENT_DEVICE_ARRIVAL, ScriptedReceiver::kReceiver);
}

// Writes non-default profiles, LEDs and lighting, and keeps copies for expectUsersSettings.
void ControllerTest::setUsersSettings()
{
    mouse->profiles->fillPattern(5);
    mouse->profiles->setActiveProfile(3);
    mouse->profiles->setActiveResolution(2);
    mouse->leds->setNvConfig(1, 4);
    mouse->lighting->setNvConfig(1, {2, 0, 0});
    usersProfiles = mouse->profiles->memory();
    usersLeds = mouse->leds->leds();
}

void ControllerTest::expectUsersSettings() const
{
    EXPECT_EQ(mouse->profiles->memory(), usersProfiles);
    EXPECT_EQ(mouse->profiles->activeProfile(), 3);
    EXPECT_EQ(mouse->profiles->activeResolution(), 2);
    for (std::size_t i = 0; i < usersLeds.size(); ++i)
        EXPECT_EQ(mouse->leds->nvConfig(i), usersLeds[i].nvConfig) << i;
    EXPECT_EQ(mouse->lighting->nvConfig(1), (std::array<std::uint8_t, 3>{2, 0, 0}));
}

// A fresh controller against the same mouse. The original bus factory is restored first, so start
// saves it again in previousBus instead of saving this test's own factory.
void ControllerTest::runAgain()
{
    receiver = nullptr;
    unload();
    devio::setPlatformBusFactory(previousBus);
    start();
}

void ControllerTest::quickToSilenceAfterTheFlash()
{
    // The fault's call switches every later device to 300 ms timeouts with no retries, so a
    // bootloader that falls silent is noticed quickly. patientWithReplies puts the fixture's
    // values back.
    mouse->bootloaderModel->addFault(sim::Fault::call([](const sim::Request&) {
        auto quick = deviceSettings();
        quick.commandTimeoutMs = 300;
        quick.raisedCommandTimeoutMs = 300;
        quick.retryCount = 0;
        devio::Device::set_default_settings(quick);
    }));
}

void ControllerTest::patientWithReplies() { devio::Device::set_default_settings(deviceSettings()); }

// Worked: with seconds 5, the run fails 5 s after the last progress (a new state in the history or
// more bytes sent), and never later than 50 s after it began.
bool ControllerRig::runUntil(const std::function<bool()>& done, double seconds)
{
    // The bound is for each step of the controller (a state entered, packets
    // sent), not for the whole of a run of many steps; a run that goes round
    // in circles still ends, after ten bounds.
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto bound =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    const auto last = now() + 10 * bound;
    auto end = now() + bound;
    const auto progress = [this] {
        const CQ620DFUDlg* dfu = delegate ? delegate->dfu.get() : nullptr;
        return dfu ? std::make_pair(dfu->view().stateHistory.size(), dfu->view().bytesSent)
                   : std::make_pair(std::size_t{0}, std::uint32_t{0});
    };
    auto seen = progress();
    while (!done()) {
        if (const auto p = progress(); p != seen) {
            seen = p;
            end = std::min(now() + bound, last);
        }
        if (now() > end)
            return false;
        // One event at a time, so that a test can step in at any point.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.002, true);
    }
    return true;
}

bool ControllerRig::runUntilState(DFU_STATE state, double seconds)
{
    return runUntil([&] { return delegate->dfu->view().state == state; }, seconds);
}

bool ControllerRig::runUntilIdle(double seconds)
{
    return runUntil([&] { return !delegate->dfu->requestsPending(); }, seconds);
}

bool ControllerRig::runUntilPostedHandled(double seconds)
{
    // The main queue runs its blocks in their order: once this one ran, the
    // ones posted before it did too.
    auto ran = std::make_shared<bool>(false);
    // Waits until this block has run and the controller has no requests or switches pending; a
    // missing controller counts as done.
    dispatch_async(dispatch_get_main_queue(), [ran] { *ran = true; });
    return runUntil(
        [&] {
            const CQ620DFUDlg* dfu = delegate ? delegate->dfu.get() : nullptr;
            return *ran && (!dfu || (!dfu->requestsPending() && !dfu->switchesPending()));
        },
        seconds);
}

bool ControllerRig::runUntilTimerFired(CFRunLoopTimerRef timer, double seconds)
{
    // A null timer counts as fired.
    if (!timer)
        return true;
    // Held meanwhile, the timer is not freed by a stop (its date stays readable).
    CFRetain(timer);
    // The run loop moves a timer's next date on as it queues the timer's call
    // (a date read through the wall clock wavers a little: a move by half a
    // period is the queuing; a one-shot timer's date goes far off). The main
    // queue's blocks and the timers' calls run in the order they were
    // queued: a block posted after that runs after the call.
    const CFTimeInterval period = CFRunLoopTimerGetInterval(timer);
    // Worked: for a 0.1 s period and a next date T, the timer counts as fired once its date passes
    // T + 0.05. For a one-shot timer only invalidation, or a date pushed about 1e9 s later,
    // counts.
    const CFAbsoluteTime moved = CFRunLoopTimerGetNextFireDate(timer) + (period > 0 ? period / 2 : 1e9);
    const bool fired = runUntil(
        [&] { return !CFRunLoopTimerIsValid(timer) || CFRunLoopTimerGetNextFireDate(timer) > moved; }, seconds);
    CFRelease(timer);
    // Then waits for the blocks queued after the timer's call.
    return fired && runUntilPostedHandled(seconds);
}

ArrivalCounter::ArrivalCounter(int pid) : pid_(pid)
{
    // Subscribes to the current device manager with queued delivery; only arrivals with the given
    // pid are counted.
    std::shared_ptr<devio::IDeviceManager> manager = devio::cdevio;
    EXPECT_TRUE(subscribe(manager, devio::DeliveryQueued));
}

void ArrivalCounter::onDeviceArrival(std::shared_ptr<devio::IDevice> device)
{
    if (device && device->pid() == pid_)
        ++arrivals_;
}

bool ControllerRig::runUntilArrivalsHandled(const ArrivalCounter& counter, std::size_t count, double seconds)
{
    return runUntil([&] { return counter.arrivals() >= count; }, seconds) && runUntilPostedHandled(seconds);
}

bool ControllerRig::runUntilMouseSettled(const sim::SimMouse& mouse, double seconds)
{
    // Waits for the controller to go idle, then for the mouse to settle, then for the posted
    // blocks to run, stopping at the first failure.
    return runUntilIdle(seconds) && mouse.waitUntilSettled() && runUntilPostedHandled(seconds);
}

bool ControllerRig::runUntilTerminated(double seconds)
{
    return runUntil([] { return NSApplication::sharedApplication().isTerminated(); }, seconds);
}

void ControllerTest::startWithMouse(bool current)
{
    // These match the test images' versions.
    if (current)
        mouseVersions = {0x0105, 0x0023, 0x0104, 0x0019};
    start();
    ASSERT_TRUE(
        runUntil([&] { return dlg().view().mouseVersionKnown && dlg().view().device && !dlg().requestsPending(); }));
}

void ControllerRig::expectBackToNoDevice()
{
    // Passes when the run entered the bootloader step and came back to deciding with no device.
    // The window must then show "no device" and allow closing.
    ASSERT_TRUE(runUntil([&] {
        return entered(DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER) && !dlg().view().device &&
               dlg().view().state == DFU_STATE_DECIDE;
    })) << history();
    EXPECT_FALSE(dlg().view().mouseVersionKnown);
    EXPECT_EQ(instruction(), LoadText("IDS_NO_DEVICE_FOUND"));
    EXPECT_TRUE(dlg().AllowClose());
}

void ControllerTest::startLongTransfer()
{
    // A 16*200-byte main image makes the transfer long. The wait for more than 160 bytes sent lets
    // the test act in the middle of it.
    mainImage = sim::firmware::makeTestImage(1, 0x0105, 0x0023, 16 * 200, 3);
    start();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START));
    delegate->startButton->performClick();
    ASSERT_TRUE(runUntil([&] {
        return dlg().view().state == DFU_STATE_SEND_MAIN_IMAGE && dlg().view().bytesSent > 160;
    })) << history();
}

bool ControllerRig::entered(DFU_STATE state) const
{
    // True if the state was entered at any time, not only if it is the current one.
    const auto& h = delegate->dfu->view().stateHistory;
    return std::find(h.begin(), h.end(), state) != h.end();
}

std::string ControllerRig::history() const
{
    std::ostringstream out;
    for (auto s : delegate->dfu->view().stateHistory)
        out << (out.tellp() > 0 ? " " : "") << int(s);
    return out.str();
}

std::string ControllerRig::instruction() const { return delegate->instructionsLabel->stringValue(); }

void WriteReceiverImages(const TestBundle& bundle)
{
    for (const auto& image : sim::firmware::receiverDemoImages()) {
        // Each demo image is written as Intel HEX under firmware/, with its signature beside it
        // when it has one.
        bundle.writeText("firmware/" + image.hexName,
                         sim::firmware::toIntelHex(sim::firmware::receiverImageBytes(image)));
        if (!image.signatureName.empty())
            bundle.write("firmware/" + image.signatureName, sim::firmware::signatureBytes(image));
    }
}

std::string MouseVersion(sim::SimMouse& mouse)
{
    // Uses the first entity of type 0. Worked: version 0x0105 with build 0x23 gives "1.5.23". A
    // mouse with no such entity gives "?".
    for (const auto& e : mouse.applicationModel->firmware->entities()) {
        if (e.type == 0) {
            char text[32];
            std::snprintf(text, sizeof text, "%x.%x.%x", e.version >> 8, e.version & 0xFF, e.build);
            return text;
        }
    }
    return "?";
}

}  // namespace updater_test
