/*
 * Builds the simulated mouse and receiver on one HID backend and makes that backend the
 * platform's. It also gives tests ways to fault, inspect and replug them. The constructor wires
 * the receiver model, its block-mode bootloader and the ReceiverUnit that switches between them.
 * When pairAgainAfter is set, the lock-opened callback only posts to a private scheduler, and
 * pairWhenItCan posts itself again until the mouse pairs or the lock closes. The destructor clears
 * that callback and stops the scheduler before it drops the receiver, so no pairing job runs
 * against a destroyed unit.
 */
#include "sim/world/UpdaterWorld.h"

#include <algorithm>
#include <cstdio>

#include "ProductIds.h"
#include "platform/hid/Backend.h"
#include "sim/firmware/TestFirmware.h"
#include "sim/receiver/ReceiverBootloader.h"

namespace sim {

namespace {

constexpr std::uint32_t kGamingReceiverType = 9;

// The LED types whose settings the updater keeps: battery, DPI, profile.
bool keptLed(Byte type) { return type >= 1 && type <= 3; }

// Takes the constructor's parameter, not options_, because options_ is declared after mouse and is
// not yet built here. The backend member is built before mouse, so it can be passed in.
std::shared_ptr<SimMouse> makeMouse(const UpdaterWorld::Options& o, std::shared_ptr<hid::SimHidBackend> backend)
{
    SimMouse::Options m;
    m.hid = std::move(backend);
    m.hidLocation = o.mouseLocation;
    m.hidLatency = o.mouseLatency;
    m.switchDelay = o.switchDelay;
    m.veryLongReports = o.veryLongReplies;
    m.radioVersion = o.radioVersion;
    m.radioBuild = o.radioBuild;
    return std::make_shared<SimMouse>(m);
}

}  // namespace

UpdaterWorld::UpdaterWorld() : UpdaterWorld(Options()) {}

UpdaterWorld::UpdaterWorld(Options options)
    : backend(std::make_shared<hid::SimHidBackend>()),
      mouse(makeMouse(options, backend)),
      pairedMouse(std::make_shared<CoreDevice>(true)),
      options_(std::move(options)),
      scheduler_(std::make_unique<Scheduler>())
{
    // Platform enumeration now finds the simulated devices. The destructor puts a null backend
    // back.
    platform::hid::SetBackend(backend);
    mouse->setVersions(options_.mainVersion, options_.mainBuild, options_.radioVersion, options_.radioBuild);
    mouse->flash->setEventDelay(Millis(0));
    mouse->profiles->setVeryLongReplies(options_.veryLongReplies);
    // The over-the-air mouse reports the same entities as the mouse's application firmware.
    pairedMouse->firmware->setEntities(mouse->applicationModel->firmware->entities());

    ReceiverModel::Options r;
    r.type = kGamingReceiverType;
    r.firmware = options_.receiverFirmware;
    r.lockSecond = options_.lockSecond;
    auto model = std::make_shared<ReceiverModel>(r);
    // Pairing happens before the unit exists, so the mouse is already paired when the receiver
    // first arrives.
    if (options_.mousePaired)
        model->pair(kMouseSlot, pairedDevice());
    ReceiverUnit::Options unit;
    unit.receiverSpec = ReceiverModel::spec(static_cast<std::uint32_t>(devio::pids::ReceiverQ620), std::nullopt,
                                            kGamingReceiverType, options_.receiverRelease);
    unit.bootloaderSpec = ReceiverBootloader::spec(static_cast<std::uint32_t>(devio::pids::ReceiverQ620Bootloader));
    unit.bootloaderSpec.versionNumber = options_.receiverSignedImages ? 0x0302 : 0x0301;
    // Both nodes get the same USB location, so the bootloader shows up where the receiver was.
    unit.receiverSpec.locationId = unit.bootloaderSpec.locationId = options_.receiverLocation;
    unit.switchDelay = options_.receiverSwitchDelay;
    ReceiverBootloader::Options b;
    b.protocol = ReceiverBootloader::Protocol::Block;
    b.signedImages = options_.receiverSignedImages;
    auto bootloader = std::make_shared<ReceiverBootloader>(b);
    bootloader->setVersionText(options_.receiverSignedImages ? "BOT03.02_B0009" : "BOT03.01_B0008");
    receiver = std::make_unique<ReceiverUnit>(backend, model, unit, bootloader);
    // The posted job, not the callback, calls pairWhenItCan, and that function reads the model's
    // pairing state.
    if (options_.pairAgainAfter) {
        const Millis after = *options_.pairAgainAfter;
        // With the receiver's lock held: only schedule.
        model->setOnLockOpened([this, after] { scheduler_->post(after, [this, after] { pairWhenItCan(after); }); });
    }
    // The receiver is plugged only after every hook is in place.
    if (options_.receiverPlugged)
        receiver->plug();
}

UpdaterWorld::~UpdaterWorld()
{
    // The model is shared and may outlive this world, so its callback must not post to the
    // scheduler once that scheduler is gone.
    receiver->receiver->setOnLockOpened(nullptr);
    // Resetting the scheduler joins its thread and drops waiting pairing jobs, which use receiver.
    // That is why receiver is reset only after it.
    scheduler_.reset();
    receiver.reset();
    platform::hid::SetBackend(nullptr);
}

void UpdaterWorld::pairWhenItCan(Millis every)
{
    ReceiverModel& model = *receiver->receiver;
    // Returns without posting again, which ends the retries. The next time the lock opens, the
    // callback starts them again.
    if (model.isPaired(kMouseSlot) || !model.lockOpen())
        return;
    // Only the application firmware has the radio link that pairs: a mouse
    // in its bootloader (or away) is looked at again while the lock is open.
    if (mouse->mode() == SimMouse::Mode::Application) {
        model.pairWhileOpen(kMouseSlot, pairedDevice());
        return;
    }
    scheduler_->post(every, [this, every] { pairWhenItCan(every); });
}

PairedDevice UpdaterWorld::pairedDevice() const
{
    PairedDevice d = PairedDevice::hidpp20Device(pairedMouse, static_cast<std::uint16_t>(devio::pids::MouseWireless));
    d.name = kPairedName;
    return d;
}

void UpdaterWorld::setMouseVersions(std::uint16_t mainVersion, std::uint16_t mainBuild, std::uint16_t radioVersion,
                                    std::uint16_t radioBuild)
{
    mouse->setVersions(mainVersion, mainBuild, radioVersion, radioBuild);
}

void UpdaterWorld::unplugMouseMidTransfer(int packets, bool back)
{
    hid::TransportFaults faults;
    faults.unplugAfterWrites = packets;
    // These faults apply only to the next bootloader node of the mouse.
    mouse->setNextNodeFaults(SimMouse::Mode::Bootloader, faults);
    mouse->setReplugWhenLost(back);
}

void UpdaterWorld::setNonDefaultSettings()
{
    mouse->profiles->fillPattern(0x5A);
    mouse->profiles->setActiveProfile(3);
    mouse->profiles->setActiveResolution(2);
    const auto leds = mouse->leds->leds();
    for (std::size_t i = 0; i < leds.size(); ++i)
        mouse->leds->setNvConfig(i, leds[i].nvConfig == 4 ? 1 : 4);
    mouse->lighting->setNvConfig(1, {2, 0, 0});  // start-up lighting off
}

UpdaterWorld::MouseSettings UpdaterWorld::settings() const
{
    MouseSettings s;
    s.profiles = mouse->profiles->memory();
    s.activeProfile = mouse->profiles->activeProfile();
    s.activeResolution = mouse->profiles->activeResolution();
    // Only LED types 1 to 3 count, kept in the order of the LED list.
    for (const auto& led : mouse->leds->leds())
        if (keptLed(led.type))
            s.ledSettings.push_back(led.nvConfig);
    s.startUpLighting = mouse->lighting->nvConfig(1);
    return s;
}

bool UpdaterWorld::flashHolds(const std::vector<Bytes>& images) const
{
    // The comparison is exact: the same images, in the same order, with no extras.
    return mouse->flash->completedImages() == images;
}

bool UpdaterWorld::mouseRuns(const std::vector<Bytes>& images) const
{
    // Each image's header type is matched against the newest completed image of that type. With
    // completed [A main, B radio, C main], [C] gives true and [A] gives false. An unparsable
    // header gives false, and an empty list gives true.
    const auto completed = mouse->flash->completedImages();
    for (const Bytes& image : images) {
        const auto header = firmware::parseHeader(image);
        if (!header)
            return false;
        const auto last = std::find_if(completed.rbegin(), completed.rend(), [&](const Bytes& done) {
            const auto kind = firmware::parseHeader(done);
            return kind && kind->type == header->type;
        });
        if (last == completed.rend() || *last != image)
            return false;
    }
    return true;
}

void UpdaterWorld::unplugReceiver() { receiver->unplug(); }

void UpdaterWorld::plugReceiver()
{
    receiver->unplug();  // also forgets a node that its transport pulled out
    // enterBootloader switches at once, so the bootloader arrives directly and the receiver node
    // never appears.
    if (receiver->bootloader->image() == ReceiverBootloader::Image::Broken)
        receiver->enterBootloader();
    else
        receiver->plug();
}

bool UpdaterWorld::mousePaired() const { return receiver->receiver->isPaired(kMouseSlot); }

void UpdaterWorld::unplugReceiverMidFlash(int commands)
{
    hid::TransportFaults faults;
    faults.unplugAfterWrites = commands;
    receiver->setNextBootloaderFaults(faults);
}

void UpdaterWorld::rejectReceiverImages()
{
    auto o = receiver->bootloader->options();
    o.expectedImage = Bytes{0x00, 0x01, 0x02};  // never what an update writes
    receiver->bootloader->setOptions(o);
}

std::string UpdaterWorld::receiverFirmwareText() const
{
    const FirmwareRegisters f = receiver->receiver->firmware();
    char text[32];
    // Each field is zero-padded hexadecimal. For example, major 0x39, minor 0x04 and build 0x35
    // give "RQR_039_004_00035".
    std::snprintf(text, sizeof text, "RQR_%03X_%03X_%05X", unsigned(f.major), unsigned(f.minor), unsigned(f.build));
    return text;
}

bool UpdaterWorld::receiverFlashHolds(const Bytes& image) const
{
    const Bytes flash = receiver->bootloader->flash();
    // This is a prefix check, so an empty image always matches.
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

}  // namespace sim
