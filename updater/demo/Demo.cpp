#include "Demo.h"

#include <fstream>
#include <iterator>

#include "AppDelegate.h"
#include "DIDID.h"
#include "NamedMutex.h"
#include "Q620DFUDlg.h"
#include "ReceiverDFU.h"
#include "sim/firmware/TestFirmware.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace q620demo {

namespace {

constexpr const char* kBundleIdentifier = "com.korvaine.q620-updater";
constexpr const char* kImages[] = {"firmware/MPM01_B0023.dfu", "firmware/RQI0104_B0019_gaming_cc2543.dfu"};
constexpr double kPressAfter = 1.0;  // seconds after Start is offered
constexpr double kLookEvery = 0.05;  // seconds between looks at the window
// The receiver library's least wait for an answer of the receiver's
// bootloader. The simulated bootloader answers on a thread of this process,
// which a busy machine can hold up far longer than the 50 ms a real one gets
// for a line of the image; a line left unanswered fails the update and leaves
// the receiver in its bootloader.
constexpr uint32_t kLeastReplyMs = 3000;

sim::Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return sim::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

sim::UpdaterWorld::Options worldOptions()
{
    sim::UpdaterWorld::Options o;
    o.mainBuild = 0x0022;             // 1.5.22
    o.radioBuild = 0x0018;            // radio build 24
    o.mouseLatency = sim::Millis(1);  // a pace the progress bar can show
    // The receiver's defaults: one build behind, the mouse pairs again once the lock opens.
    return o;
}

}  // namespace

Demo::Demo(const std::string& resources, std::function<void(const std::string&)> say, bool inWindow)
    : world_(std::make_unique<sim::UpdaterWorld>(worldOptions())), say_(std::move(say)), inWindow_(inWindow)
{
    // Each line at once, also into a pipe or a file (which standard output
    // would otherwise hold until the program ends).
    if (!say_)
        say_ = [](const std::string& text) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        };
    // The simulated devices are this process's own: their cross-process
    // locks get names of their own, so that the demo never waits on another
    // program that talks to a real mouse or receiver (same product ID, same
    // USB location). They follow the names' start that was set (a test
    // process's own), which they get back at the end.
    previousLockPrefix_ = NamedMutex::name_prefix();
    NamedMutex::set_name_prefix(previousLockPrefix_ + kLockNamePrefix);
    platform::defaults::UseMemory();
    DJ_SetLeastReplyTime(kLeastReplyMs);
    platform::bundle::SetMainBundle(resources, kBundleIdentifier);
    for (const char* image : kImages)
        images_.push_back(readFile(resources + "/" + image));
    receiverImage_ = sim::firmware::receiverImageBytes(sim::firmware::receiverDemoImages().front());
    world_->setNonDefaultSettings();
    settings_ = world_->settings();

    AppDelegate::controllerFactory() = [this](std::weak_ptr<AppDelegate> owner) {
        CQ620DFUDlg::Settings settings;
        settings.acceptTestFirmware = true;
        settings.entering = [this](const CQ620DFUDlg& dlg, DFU_STATE state) { tell(dlg, state); };
        return std::make_unique<CQ620DFUDlg>(std::move(owner), settings, std::make_unique<cReceiverDFU>());
    };
    presser_ = CFRunLoopTimerCreateWithHandler(nullptr, CFAbsoluteTimeGetCurrent() + kLookEvery, kLookEvery, 0, 0,
                                               [this](CFRunLoopTimerRef) { look(); });
    CFRunLoopAddTimer(CFRunLoopGetMain(), presser_, kCFRunLoopCommonModes);
}

Demo::~Demo()
{
    if (presser_) {
        CFRunLoopTimerInvalidate(presser_);
        CFRelease(presser_);
    }
    AppDelegate::controllerFactory() = nullptr;
    world_.reset();
    NamedMutex::set_name_prefix(previousLockPrefix_);
}

void Demo::look()
{
    auto* delegate = dynamic_cast<AppDelegate*>(NSApplication::sharedApplication().delegate());
    if (!delegate)
        return;
    if (!pressed_)
        pressStartWhenOffered(*delegate);
}

void Demo::pressStartWhenOffered(AppDelegate& delegate)
{
    if (!delegate.startButton || delegate.startButton->isHidden()) {
        offeredAt_ = 0;
        return;
    }
    const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    if (offeredAt_ == 0)
        offeredAt_ = now;
    if (now - offeredAt_ < kPressAfter)
        return;
    pressed_ = true;
    delegate.startButton->performClick();
}

// The demo's account of the run: each step as the controller enters it,
// before the window shows it.
void Demo::tell(const CQ620DFUDlg& dlg, DFU_STATE state)
{
    std::string text;
    switch (state) {
        case DFU_STATE_ASK_TO_START:
            text = std::string("found the mouse (") + (dlg.view().mouseUpToDate ? "current" : "outdated") +
                   ") and its receiver " + world_->receiverFirmwareText() + " (" +
                   (dlg.view().receiverUpToDate ? "current" : "outdated") + ")";
            break;
        case DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER:
            text = "the mouse's settings are backed up; it restarts in its bootloader";
            break;
        case DFU_STATE_SEND_MAIN_IMAGE:
            text = "the mouse's bootloader is up; its main image is sent";
            break;
        case DFU_STATE_SEND_RADIO_IMAGE:
            text = "the main image is in; the radio image is sent";
            break;
        case DFU_STATE_WAIT_FOR_RESTART:
            text = "the mouse restarts with its new firmware";
            break;
        case DFU_STATE_RESTORE:
            text = "the mouse is back; its settings are restored";
            break;
        case DFU_STATE_START_RECEIVER_UPDATE:
            text = "the mouse was unpaired; the receiver's update starts";
            break;
        case DFU_STATE_RECEIVER_UPDATE_RUNNING:
            text = "the receiver restarts in its bootloader, which takes the signed image";
            break;
        case DFU_STATE_RECEIVER_UPDATED:
            text = "the receiver's image is in; it restarts with its new firmware";
            break;
        case DFU_STATE_PAIR:
            // The state opens the lock for a receiver without its mouse.
            if (!dlg.view().pairedMouseHandle && dlg.view().receiverHandle)
                text = "the receiver's pairing lock is open; the mouse pairs again";
            break;
        case DFU_STATE_CHECK_RECEIVER:
            if (dlg.view().pairingLockOpen && dlg.view().pairedMouseHandle)
                text = "the mouse is paired again; the receiver runs " + world_->receiverFirmwareText();
            break;
        case DFU_STATE_ERROR:
            text = "the update failed";
            break;
        case DFU_STATE_FINISHED:
            // The checks come once the window is closed: its last line says
            // so, and so does the account, which otherwise ends silent while
            // the window waits.
            if (auto delegate = std::dynamic_pointer_cast<AppDelegate>(dlg.view().owner.lock());
                inWindow_ && delegate && delegate->countdownLabel) {
                delegate->countdownLabel->setStringValue(kFinishedInWindow);
                sayOnce(kFinishedInWindow);
            }
            break;
        default:
            break;
    }
    if (!text.empty())
        sayOnce("Demo: " + text);
}

void Demo::sayOnce(const std::string& line)
{
    if (toldLines_.insert(line).second)
        say_(line);
}

bool Demo::flashHoldsImages() const { return world_->mouseRuns(images_); }

bool Demo::settingsBack() const { return world_->settings() == settings_; }

bool Demo::receiverUpdated() const
{
    return world_->receiverFlashHolds(receiverImage_) && world_->receiverFirmwareText() == "RQR_039_004_00036";
}

bool Demo::mousePaired() const { return world_->mousePaired(); }

int Demo::finish(int status, std::FILE* out)
{
    const bool checks[] = {flashHoldsImages(), settingsBack(), receiverUpdated(), mousePaired()};
    const char* texts[] = {"the mouse's flash holds the two images", "the mouse's settings are back",
                           "the receiver runs the new firmware", "the mouse is paired again"};
    bool all = true;
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        std::fprintf(out, "Demo: %s: %s\n", texts[i], checks[i] ? "yes" : "no");
        all = all && checks[i];
    }
    std::fflush(out);
    return all ? status : (status == 0 ? 2 : status);
}

}  // namespace q620demo
