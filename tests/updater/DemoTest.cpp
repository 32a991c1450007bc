// The demo in this process, in the in-memory front end: its simulated world
// as a busy machine makes it, answering later than real devices do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "AppDelegate.h"
#include "CDevio.h"
#include "Demo.h"
#include "ProgramRun.h"
#include "RunWindow.h"
#include "platform/AppKit/RecorderBackend.h"
#include "platform/hid/Backend.h"

namespace {

constexpr std::uint8_t kLine = 0xC0;  // a line of the block bootloader's image

// The lines of the image's first block answered 150 ms late, three times the
// 50 ms a real receiver's bootloader is given for a line (the receiver
// library's documented time, which fails such an update: BootloaderEngine's
// LateAnswersFailInTheDocumentedTimesAndPassInALeastReplyTime): the demo's
// receiver update waits for them, and the receiver runs its new firmware with
// the mouse paired again.
TEST(Demo, TheReceiversUpdateWaitsForABootloaderThatAnswersLate)
{
    // The logs under a home of the test's own, kept with its traces.
    const updater_test::TempHome home;
    const char* const userHome = std::getenv("HOME");
    const std::string previousHome = userHome ? userHome : "";
    ::setenv("HOME", home.path.c_str(), 1);
    platform::appkit::SetBackend(std::make_shared<platform::appkit::RecorderBackend>());
    std::string told;
    DFU_STATE last = DFU_STATE_ERROR;
    bool updated = false, paired = false;
    {
        q620demo::Demo demo(DEMO_RESOURCES, [&](const std::string& line) { told += line + "\n"; });
        sim::ReceiverBootloader::Fault late;
        late.command = kLine;
        late.kind = sim::ReceiverBootloader::Fault::Kind::Delay;
        late.times = 8;
        late.delay = sim::Millis(150);
        demo.world().receiver->bootloader->addFault(late);
        platform::appkit::SetMainInterface(&LoadMainWindow);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        updater_test::RunApplicationDriven(0.05, [&] {
            auto* delegate = dynamic_cast<AppDelegate*>(NSApplication::sharedApplication().delegate());
            if (!delegate || !delegate->dfu)
                return;
            last = delegate->dfu->view().state;
            const bool over = std::chrono::steady_clock::now() > end;
            if (last == DFU_STATE_FINISHED || last == DFU_STATE_ERROR || over) {
                if (over)
                    ADD_FAILURE() << "the demo did not end:\n" << told;
                NSApplication::sharedApplication().terminate(nullptr);
            }
        });
        platform::appkit::SetMainInterface(nullptr);
        platform::appkit::SetBackend(nullptr);
        devio::cdevio.shutdown();
        updated = demo.receiverUpdated();
        paired = demo.mousePaired();
    }
    platform::hid::SetBackend(nullptr);
    if (userHome)
        ::setenv("HOME", previousHome.c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_EQ(last, DFU_STATE_FINISHED) << told;
    EXPECT_TRUE(updated);
    EXPECT_TRUE(paired);
}

}  // namespace
