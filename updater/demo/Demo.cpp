#include "Demo.h"

#include <fstream>
#include <iterator>

#include "AppDelegate.h"
#include "Q620DFUDlg.h"
#include "ReceiverDFU.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace q620demo {

namespace {

constexpr const char* kBundleIdentifier = "com.korvaine.q620-updater";
constexpr const char* kImages[] = {"firmware/MPM01_B0023.dfu", "firmware/RQI0104_B0019_gaming_cc2543.dfu"};
constexpr double kPressAfter = 1.0;   // seconds after Start is offered
constexpr double kLookEvery = 0.05;   // seconds between looks at the window

sim::Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return sim::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

sim::UpdaterWorld::Options worldOptions()
{
    sim::UpdaterWorld::Options o;
    o.mainBuild = 0x0022;              // 1.5.22
    o.radioBuild = 0x0018;             // radio build 24
    o.mouseLatency = sim::Millis(1);   // a pace the progress bar can show
    return o;
}

}  // namespace

Demo::Demo(const std::string& resources) : world_(std::make_unique<sim::UpdaterWorld>(worldOptions()))
{
    platform::defaults::UseMemory();
    platform::bundle::SetMainBundle(resources, kBundleIdentifier);
    for (const char* image : kImages)
        images_.push_back(readFile(resources + "/" + image));
    world_->setNonDefaultSettings();
    settings_ = world_->settings();

    AppDelegate::controllerFactory() = [](std::weak_ptr<AppDelegate> owner) {
        CQ620DFUDlg::Settings settings;
        settings.acceptTestFirmware = true;
        return std::make_unique<CQ620DFUDlg>(std::move(owner), settings, std::make_unique<cReceiverDFU>());
    };
    presser_ = CFRunLoopTimerCreateWithHandler(nullptr, CFAbsoluteTimeGetCurrent() + kLookEvery, kLookEvery, 0, 0,
                                               [this](CFRunLoopTimerRef) { pressStartWhenOffered(); });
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
}

void Demo::pressStartWhenOffered()
{
    auto* delegate = dynamic_cast<AppDelegate*>(NSApplication::sharedApplication().delegate());
    if (!delegate || !delegate->startButton || delegate->startButton->isHidden()) {
        offeredAt_ = 0;
        return;
    }
    const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    if (offeredAt_ == 0)
        offeredAt_ = now;
    if (now - offeredAt_ < kPressAfter)
        return;
    CFRunLoopTimerInvalidate(presser_);
    delegate->startButton->performClick();
}

bool Demo::flashHoldsImages() const { return world_->flashHolds(images_); }

bool Demo::settingsBack() const { return world_->settings() == settings_; }

int Demo::finish(int status, std::FILE* out)
{
    const bool flashed = flashHoldsImages();
    const bool back = settingsBack();
    std::fprintf(out, "Demo: the mouse's flash holds the two images: %s\n", flashed ? "yes" : "no");
    std::fprintf(out, "Demo: the mouse's settings are back: %s\n", back ? "yes" : "no");
    std::fflush(out);
    return flashed && back ? status : (status == 0 ? 2 : status);
}

}  // namespace q620demo
