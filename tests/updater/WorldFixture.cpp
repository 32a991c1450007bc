/*
 * Sets up end-to-end updater tests: a simulated mouse and receiver under the real device and
 * receiver libraries, driven through the controller's window. SetUp resets the answering worker,
 * shortens reply and enumeration waits and builds the world's options. A test may adjust those
 * options or build the world itself before calling start() or startWithRealWorker(); both create
 * the world only if none exists. TearDown quits the application and then puts every global setting
 * back to its default, so the next test starts clean.
 */
#include "WorldFixture.h"

#include <unistd.h>

#include "CClient.h"
#include "CDevio.h"
#include "DeviceFixture.h"
#include "CEnumerator.h"
#include "DJLogger.h"
#include "DFUSettings.h"
#include "DJSettings.h"
#include "MacOS/MacOSDevice.h"
#include "Singleton.h"

namespace updater_test {

// Records each request as one space-separated line, with null strings written as "(null)", then
// returns whatever answer the test last stored. For example, handle 7, operation 2, silent 1,
// firmware "a.bin" and no signature give "7 2 1 a.bin (null)".
DJ_STATUS AnsweringWorker::DoDFU(std::uint64_t handle, DFUOperations operation, int silent, const char* firmware,
                                 const char* signature)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::to_string(handle) + " " + std::to_string(operation) + " " + std::to_string(silent) + " " +
                        (firmware ? firmware : "(null)") + " " + (signature ? signature : "(null)"));
    return answer.load();
}

// Returns a copy taken under the lock, so the test can read it while the library's threads keep
// adding requests.
std::vector<std::string> AnsweringWorker::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void AnsweringWorker::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    answer = DJ_NOT_SUPPORTED;
}

// The base fixture is set up first; the settings changed after it are the ones TearDown restores.
void WorldTest::SetUp()
{
    ControllerRig::SetUp();
    worker.reset();
    devio::MacOSDevice::setDefaultCommandTimeoutMs(kReplyMs);
    GetDJSettings().enumerationWaitMs = 2000;
    // Later overrides (the builds below, or a test's own) change this copy; world creation in
    // start() reads it.
    options = worldOptions();
    options.mainBuild = 0x0022;
    options.radioBuild = 0x0018;
}

sim::UpdaterWorld::Options WorldTest::worldOptions()
{
    // The devices' command locks are shared by every process: test processes
    // run side by side, so each has its own USB locations.
    const auto pid = static_cast<std::uint32_t>(::getpid());
    sim::UpdaterWorld::Options o;
    // Keeps 20 bits of the process id, shifted past the low nibble. For example, pid 0x12345 gives
    // mouse 0x20123450 and receiver 0x30123450, so processes running side by side use different
    // locations.
    o.mouseLocation = 0x20000000u | ((pid & 0xFFFFFu) << 4);
    o.receiverLocation = 0x30000000u | ((pid & 0xFFFFFu) << 4);
    o.switchDelay = sim::Millis(2);
    o.lockSecond = sim::Millis(20);
    o.receiverFirmware.build = 0x0036;
    o.pairAgainAfter = std::nullopt;
    o.receiverSwitchDelay = sim::Millis(2);
    return o;
}

void WorldTest::start()
{
    if (!world)
        world = std::make_unique<sim::UpdaterWorld>(options);
    // The answering worker is installed only after loading, replacing any worker the library set
    // during start.
    load(std::make_unique<cReceiverDFU>());
    // After the library's start, which may install a worker of its own.
    SetDFUWorker(&worker);
}

void WorldTest::startWithRealWorker()
{
    DFUSettings& dfu = GetDFUSettings();
    // Starts from the defaults, so settings left by an earlier call or test do not carry over.
    dfu = DFUSettings{};
    dfu.DefaultMaxUSBEnumerationTimeInMS = 3000;
    for (DFUSetting* roomy : {&dfu.commandTimeoutMs, &dfu.blockEraseTimeoutMs, &dfu.openBlockTimeoutMs,
                              &dfu.closeTimeoutMs, &dfu.closeSignedTimeoutMs})
        *roomy = 1500;
    dfu.leaveTimeoutMs = 10;  // never answered
    dfu.versionPauseMs = 0;
    dfu.recoveryPauseMs = 0;
    dfu.statusPauseMs = 0;
    // The images must be in the bundle before the library loads and looks for them.
    WriteReceiverImages(bundle);
    if (!world)
        world = std::make_unique<sim::UpdaterWorld>(options);
    SetDFUWorker(nullptr);  // the library makes its own
    load(std::make_unique<cReceiverDFU>());
}

void WorldTest::startAndPress()
{
    start();
    // If the controller never asks to start, the test ends here and the history is printed with
    // the failure.
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    ASSERT_TRUE(delegate->startButton->performClick());
}

void WorldTest::roomyCommandTimeouts()
{
    const devio::DeviceSettings roomy = devio_test::answeredSettings();
    devio::Device::set_default_settings(roomy);
    devio::MacOSDevice::setDefaultCommandTimeoutMs(roomy.commandTimeoutMs);
}

bool WorldTest::runUntilMouseJudged()
{
    // Both the mouse's version and a device must be known in the view before this counts as done.
    return runUntil([&] { return dlg().view().mouseVersionKnown && dlg().view().device; });
}

void WorldTest::quitApplication()
{
    unload();  // the controller ends the receiver library's events, then the device manager goes
    Singleton<CEnumerator>::Destroy();
    Singleton<CClient>::Destroy();
    Singleton<DJLogger>::Destroy();
    SetDFUWorker(nullptr);
}

// Each step undoes one change made by SetUp or start, so no later test inherits them.
void WorldTest::TearDown()
{
    quitApplication();
    world.reset();
    SetDFUWorker(nullptr);
    GetDJSettings() = DJSettings();
    GetDFUSettings() = DFUSettings{};
    devio::MacOSDevice::setDefaultCommandTimeoutMs(3000);
    restore();
}

}  // namespace updater_test
