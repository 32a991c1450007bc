// No request to a device holds the main thread: the mouse's requests run on
// the controller's request thread while the window keeps answering, and a
// silent mouse ends the run after the retries of one request.
#include <atomic>
#include <chrono>

#include "ControllerFixture.h"
#include "Device.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/Foundation/NSUserDefaults.h"
#include "platform/dispatch/dispatch.h"

namespace updater_test {
namespace {

using Clock = std::chrono::steady_clock;

class RequestThreadTest : public ControllerTest {
protected:
    // The device object's times for the mouse made after this (the adapter's
    // own command time out of the way).
    void deviceTimes(int commandMs, int raisedMs, int retries)
    {
        devio::DeviceSettings s = devio::Device::default_settings();
        s.commandTimeoutMs = commandMs;
        s.raisedCommandTimeoutMs = raisedMs;
        s.retryCount = retries;
        s.pingBackoffBaseMs = 0;
        s.pingJitterMs = 2;
        devio::Device::set_default_settings(s);
        tuneMouse = [](sim::SimMouse::Options& o) { o.application.commandTimeoutMs = 1; };
    }
    // An outdated mouse behind an up-to-date receiver; Start pressed. The
    // mouse falls silent at the backup's first request (the start-up lighting flag).
    void startUpdateOfAMouseThatFallsSilent()
    {
        start();
        mouse->applicationModel->addFault(sim::Fault::call([this](const sim::Request&) {
                                              silentAt = Clock::now().time_since_epoch().count();
                                              silentFrom = mouse->applicationModel->requestCount();
                                              mouse->applicationModel->setSilent(true);
                                          }).on(0x8070, 4));
        receiverArrives();
        ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
        ASSERT_TRUE(delegate->startButton->performClick());
        ASSERT_TRUE(runUntil([&] { return silentFrom != 0; })) << history();
    }
    // Runs until `done`, noting the longest pass of the main run loop.
    bool runNoting(const std::function<bool()>& done, double seconds)
    {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            const auto before = Clock::now();
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.002, true);
            longestPass = std::max(longestPass, Clock::now() - before);
            if (Clock::now() > end)
                return false;
        }
        return true;
    }

    // When the mouse fell silent (the request thread sets them).
    std::atomic<std::size_t> silentFrom{0};  // the requests it had received then
    std::atomic<Clock::rep> silentAt{0};
    Clock::duration sinceSilent() const { return Clock::now() - Clock::time_point(Clock::duration(silentAt.load())); }
    Clock::duration longestPass{};
};

// A whole update of the mouse: every request to it (application firmware and
// bootloader) is written off the main thread.
TEST_F(RequestThreadTest, NoRequestToTheMouseIsWrittenOnTheMainThread)
{
    start();
    receiverArrives();
    ASSERT_TRUE(runUntilState(DFU_STATE_ASK_TO_START)) << history();
    ASSERT_TRUE(delegate->startButton->performClick());
    ASSERT_TRUE(runUntilState(DFU_STATE_FINISHED)) << history();
    EXPECT_GT(mouse->applicationModel->requestCount(), 300u);  // backup, restore
    EXPECT_GT(mouse->bootloaderModel->requestCount(), 30u);    // the transfer
    EXPECT_EQ(mouse->applicationModel->requestsFromMainThread(), 0u);
    EXPECT_EQ(mouse->bootloaderModel->requestsFromMainThread(), 0u);
}

// The default times scaled down (a first wait of 40 ms, then ten pings of
// 60 ms without pauses): a mouse that falls silent in the middle of the
// backup ends the run in the error state after one request and its pings,
// about 0.66 s, not after every request of the step and the bootloader entry
// asked for again and again. It is never sent into its bootloader.
TEST_F(RequestThreadTest, ASilentMouseEndsTheRunAfterTheRetriesOfOneRequest)
{
    deviceTimes(40, 60, 10);
    ASSERT_NO_FATAL_FAILURE(startUpdateOfAMouseThatFallsSilent());
    ASSERT_TRUE(runUntilState(DFU_STATE_ERROR, 20)) << history();
    const double seconds = std::chrono::duration<double>(sinceSilent()).count();
    const std::size_t requests = mouse->applicationModel->requestCount() - silentFrom + 1;
    RecordProperty("seconds_to_the_error_state", std::to_string(seconds));
    std::printf("A silent mouse: the error state after %.2f s and %zu requests\n", seconds, requests);
    EXPECT_LE(requests, 11u);  // the request and its ten pings
    EXPECT_LT(seconds, 2.5);   // one request's retries (0.66 s), with room for a loaded machine
    EXPECT_EQ(mouse->bootloaderControl->entries(), 0u);
    EXPECT_FALSE(SettingsBackup::SavedCopyStored());
}

// While a request waits for the silent mouse (one wait of 1.5 s), the window
// answers: the main run loop turns, the close box is answered at once.
TEST_F(RequestThreadTest, TheWindowAnswersWhileARequestWaitsForTheMouse)
{
    deviceTimes(1500, 1500, 0);
    ASSERT_NO_FATAL_FAILURE(startUpdateOfAMouseThatFallsSilent());
    bool answered = false;
    dispatch_async(dispatch_get_main_queue(), [&] {
        answered = true;
        // The request still waits for the mouse.
        EXPECT_TRUE(dlg().requestsPending());
        EXPECT_EQ(dlg().view().state, DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER);
        EXPECT_FALSE(delegate->mainWindow->performClose());  // refused in the backup
    });
    ASSERT_TRUE(runNoting([&] { return answered; }, 5));
    ASSERT_TRUE(runNoting([&] { return dlg().view().state == DFU_STATE_ERROR; }, 10)) << history();
    EXPECT_LT(longestPass, std::chrono::milliseconds(750));
}

}  // namespace
}  // namespace updater_test
