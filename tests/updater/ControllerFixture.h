#pragma once
// The update controller with its window (recorder front end), over the real
// device I/O library: the device manager's platform bus is the simulated
// mouse (sim::SimMouse), so the controller meets real devio device objects.
// The receiver library is a scripted double whose events come from a thread
// of their own, as the library's do.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppText.h"
#include "BusFactory.h"
#include "Device.h"
#include "ProductIds.h"
#include "Q620DFUDlg.h"
#include "ReceiverDFU.h"
#include "TestBundle.h"
#include "platform/AppKit/RecorderBackend.h"
#include "sim/features/SimMouse.h"
#include "sim/firmware/TestFirmware.h"

namespace updater_test {

using Bytes = std::vector<std::uint8_t>;

// The simulated mouse as its settings copy names it (its unit ID).
inline constexpr const char* kMouseIdentity = "unit 12345678";
// The settings copy kept for it in the user defaults.
inline std::optional<SettingsStore::Stored> KeptCopy() { return SettingsStore::Load(kMouseIdentity); }

// The receiver library as a script: device records, calls made, events raised.
class ScriptedReceiver : public cReceiverDFU {
public:
    // Handles of the usual world.
    static constexpr std::uint64_t kReceiver = 0x100;
    static constexpr std::uint64_t kMouse = 0x200;

    bool Initialize(DJ_CALLBACK callback, void* context) override;
    void Deinitialize() override;
    bool getDeviceInfo(std::uint64_t handle, _DJ_DEVICEINFO& info) override;
    bool doDFU(std::uint64_t handle, const char* firmware, const char* signature) override;
    // The library's own reading and parse of the files (and its refusal of a
    // test image), then the scripted answer of the receiver's engine.
    DJ_STATUS checkFirmwareFiles(std::uint64_t handle, const char* firmware, const char* signature,
                                 DJ_FILECHECK& check) override;
    void openReceiver(std::uint64_t handle, int seconds) override;
    void unPairDevice(std::uint64_t handle) override;

    // Device records.
    void addReceiver(std::uint64_t handle, const char* fw = "RQR_039_004_00036", std::uint16_t versionNumber = 0x3904,
                     int pid = 0x5B07, std::uint32_t devType = 0);
    void addChild(std::uint64_t handle, std::uint64_t parent, const char* name = "Q620 Vorth Lumisk");
    void remove(std::uint64_t handle);

    // Raises an event on a thread of its own, as the library does, and waits for it.
    void raise(std::uint64_t handle, DJ_EVENTTYPE event, std::uint64_t param = 0);
    // Events raised from inside Initialize, before it returns.
    std::vector<std::pair<std::uint64_t, DJ_EVENTTYPE>> raiseDuringInitialize;
    // ... followed by ENUMERATION COMPLETE, as the library's first enumeration ends.
    bool completeEnumeration = true;

    std::vector<std::string> calls() const;
    bool initialized() const;
    bool dfuResult = true;
    DJ_STATUS checkResult = DJ_SUCCESS;  // the library's check of the receiver's files
    // Set by Deinitialize; outlives the library object.
    std::shared_ptr<std::atomic<bool>> deinitialized = std::make_shared<std::atomic<bool>>(false);

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, _DJ_DEVICEINFO> devices_;
    std::vector<std::string> calls_;
    DJ_CALLBACK callback_ = nullptr;
    void* context_ = nullptr;
};

// Counts the device manager's arrivals of devices of one product ID, from its
// making on. They come as the controller's do: queued, on the main thread,
// where the manager queues every subscriber's call of one arrival at once.
class ArrivalCounter : public devio::Subscriber<devio::IDeviceManager::ArrivalRemoval> {
public:
    explicit ArrivalCounter(int pid);
    void onDeviceArrival(std::shared_ptr<devio::IDevice> device) override;
    void onDeviceRemoval(std::shared_ptr<devio::IDevice>) override {}
    std::size_t arrivals() const { return arrivals_; }

private:
    int pid_;
    std::size_t arrivals_ = 0;
};

// What every controller test stands on: its own bundle, the recorder front
// end, short periods, the window loaded with a controller over the library
// the test gives, and ways to turn the main run loop and read what happened.
class ControllerRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The two halves of TearDown: the window and the controller go, then the
    // device manager; later the front end and the settings are put back.
    void unload();
    void restore();

    // Writes the images into the bundle, loads the window and starts the
    // controller (OnInitDialog through awakeFromNib) over `library`.
    void load(std::unique_ptr<cReceiverDFU> library);

    // Runs the main run loop until `done` holds; false after `seconds` in
    // which the controller took no step. The bound is roomy: one step under
    // ThreadSanitizer on a loaded machine can take seconds (a whole mouse
    // update, a minute), and the wait ends at the event.
    static constexpr double kRoomySeconds = 30;
    // The same as a controller period, for what surely happens before it ends.
    static constexpr int kRoomyMs = 30000;
    // How long the device I/O library waits for a reply: one the mouse sends
    // comes within it on a loaded machine; a reply lost on purpose costs one
    // such wait (tests of a silent mouse set shorter ones).
    static constexpr int kReplyMs = 3000;
    static devio::DeviceSettings deviceSettings();
    bool runUntil(const std::function<bool()>& done, double seconds = kRoomySeconds);
    bool runUntilState(DFU_STATE state, double seconds = kRoomySeconds);
    // Runs until the application was terminated.
    bool runUntilTerminated(double seconds = kRoomySeconds);
    // Runs until no request to a device is under way and no event waits for one.
    bool runUntilIdle(double seconds = kRoomySeconds);
    // Runs until what was posted to the main queue so far was handled (held
    // events and deferred state changes too): a change the controller
    // deferred has been made or dropped. Also once the controller is gone.
    bool runUntilPostedHandled(double seconds = kRoomySeconds);
    // Runs until the controller's timer `timer` has fired once more from now
    // and its call was handled (a timer stopped meanwhile counts as fired).
    // None: true at once.
    bool runUntilTimerFired(CFRunLoopTimerRef timer, double seconds = kRoomySeconds);
    // Runs until `counter` has counted `count` arrivals and the controller has
    // handled them too (their calls to it were queued with the counter's).
    bool runUntilArrivalsHandled(const ArrivalCounter& counter, std::size_t count = 1, double seconds = kRoomySeconds);
    // Runs until the mouse's comings and goings asked for so far are over and
    // the controller has handled them (a loaded machine may deliver an
    // arrival late): an arrival counted from now on is a new one.
    bool runUntilMouseSettled(const sim::SimMouse& mouse, double seconds = kRoomySeconds);
    bool entered(DFU_STATE state) const;
    // After Start, the mouse left for its bootloader, which never came: the
    // controller ends up deciding again with no device.
    void expectBackToNoDevice();
    // The states entered, as one text ("0 9 0 3 ...").
    std::string history() const;
    std::string instruction() const;

    CQ620DFUDlg& dlg() { return *delegate->dfu; }

    TestBundle bundle;
    std::shared_ptr<platform::appkit::RecorderBackend> recorder;
    CQ620DFUDlg::Settings settings;
    Bytes mainImage, radioImage;
    platform::appkit::Nib nib;
    std::shared_ptr<AppDelegate> delegate;
};

// The controller over the real device I/O library whose platform bus is the
// simulated mouse itself (sim::SimMouse), and a scripted receiver library.
class ControllerTest : public ControllerRig {
protected:
    void TearDown() override;

    // Options of the simulated mouse before start().
    sim::SimMouse::Options mouseOptions();
    // Makes the mouse and the scripted library, then load()s.
    void start();
    // start(), then waits until the mouse is held and judged (up to date when `current`).
    void startWithMouse(bool current = true);
    // start() with a main image of 200 packets, the receiver up to date; Start
    // pressed, and the transfer under way.
    void startLongTransfer();
    // The receiver and the mouse paired behind it arrive (up to date unless changed).
    void receiverArrives(const char* fw = "RQR_039_004_00036", std::uint16_t versionNumber = 0x3904);
    // Settings of the user's own on the mouse, which an update keeps:
    // profiles of their own, profile 3 at resolution 2 active, the second
    // LED's setting 4, the start-up lighting off.
    void setUsersSettings();
    // The mouse holds them.
    void expectUsersSettings() const;
    // The program ends (the window, the controller and the device manager
    // go; the mouse and the user defaults stay) and is started again over
    // the same mouse with the images of `mainImage` and `radioImage`.
    void runAgain();
    // The device objects made once the mouse's bootloader has answered (the
    // mouse's after its flash) give a silent mouse up after one wait of
    // 300 ms; patientWithReplies() puts the usual waits back.
    void quickToSilenceAfterTheFlash();
    static void patientWithReplies();

    std::shared_ptr<sim::SimMouse> mouse;
    devio::PlatformBusFactory previousBus;
    ScriptedReceiver* receiver = nullptr;  // owned by the controller
    // Set before start() to tune the mouse.
    std::function<void(sim::SimMouse::Options&)> tuneMouse;
    Bytes usersProfiles;  // setUsersSettings()
    std::vector<sim::LedControlFeature::Led> usersLeds;
    // The versions the mouse reports at start: main version and build, radio version and build.
    std::array<std::uint16_t, 4> mouseVersions{0x0105, 0x0022, 0x0104, 0x0018};
};

// The receiver's test images (.hex and .pkcs1) under the bundle's firmware/.
void WriteReceiverImages(const TestBundle& bundle);

// The version text the mouse reports, e.g. "1.5.23".
std::string MouseVersion(sim::SimMouse& mouse);

}  // namespace updater_test
