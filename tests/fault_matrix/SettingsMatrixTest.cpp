// The settings matrix: every request of the life of the mouse's settings
// copy (the backup's reads, the same reads right after the flash, the
// restore's writes) meets every fault the simulated mouse can play there,
// while the real update controller over the real device I/O library updates
// an outdated mouse with settings of its own (the controller fixture: the
// simulated mouse as the platform bus, the receiver library scripted). The
// fault lasts until the first run rests or ends; the mouse is then healed
// and the first run goes on until it ends, rests (and is closed) or was
// killed. Second runs follow from the same end of the first run: nothing
// changed between the runs, the user's lighting changed, the user's profiles
// changed (on the mouse, between the runs); where the first run left a
// settings copy in the user defaults, also the same three as a new update of
// the mouse (-force), and another mouse's run between the two (another unit
// ID: updated from its firmware, from its bootloader, or the program killed
// while it restarts), whose end must change nothing of this mouse's.
//
// The end is judged on the mouse, part by part (the lighting: its LEDs and
// the start-up flag; the profiles: the onboard-profile memory, the active
// profile and its resolution), and on what each run said of each part: a
// part the user changed holds the user's setting, and a run that finds it
// changed over a kept copy says so; any other part holds the copy, or a
// sentence of its own says what became of it (a promise that a later run
// puts it back excuses nothing once a faultless run has come); every write
// of a kept copy by a later run is said; a faultless run promises nothing;
// nothing is said twice. A later setting overwritten, a part lost without a
// word, a profile block the mouse never held, a sentence missing or said
// twice, or another mouse's run that changed this mouse's end fails the
// suite. The table is printed when the program ends.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "CommandLine.h"
#include "ControllerFixture.h"
#include "MatrixTable.h"
#include "platform/Foundation/NSUserDefaults.h"
#include "sim/features/OnboardProfilesFeature.h"
#include "xlog.h"

namespace settings_matrix {
namespace {

using updater_test::Bytes;
using Mode = sim::SimMouse::Mode;

enum class FaultKind { ErrorOnce, ErrorAlways, Silence, LinkLoss, Unplug, LateReply, Close, Kill };
constexpr FaultKind kFaults[] = {FaultKind::ErrorOnce, FaultKind::ErrorAlways, FaultKind::Silence, FaultKind::LinkLoss,
                                 FaultKind::Unplug,    FaultKind::LateReply,   FaultKind::Close,   FaultKind::Kill};
static_assert(std::size(kFaults) == Q620_SETTINGS_MATRIX_FAULTS, "a row's time-out counts one cell per fault");

const char* FaultName(FaultKind fault)
{
    switch (fault) {
        case FaultKind::ErrorOnce:
            return "error once";
        case FaultKind::ErrorAlways:
            return "error always";
        case FaultKind::Silence:
            return "silence";
        case FaultKind::LinkLoss:
            return "link loss";
        case FaultKind::Unplug:
            return "unplug";
        case FaultKind::LateReply:
            return "late reply";
        case FaultKind::Close:
            return "close";
        case FaultKind::Kill:
            return "kill";
    }
    return "?";
}

// Where a row's requests are counted from: the backup (state 2), or the
// bootloader's arrival (the application model's next requests are the
// restore's, right after the flash).
enum class From { Backup, Flash };

// A row: the `skip`+1-th request to `function` of `feature` from `from` on.
struct Row {
    const char* name;
    From from;
    std::uint16_t feature;
    int function;
    int skip;
};

// The simulated mouse has three LEDs (battery, DPI, profile) and 16 sectors
// of 256 bytes, read in blocks of 16.
constexpr int kLastLed = 2;
constexpr int kMiddleSectorRead = 8 * 16, kLastSectorRead = 16 * 16 - 1;
const Row kRows[] = {
    {"backup: start-up flag", From::Backup, 0x8070, 4, 0},
    {"backup: LED count", From::Backup, 0x1300, 0, 0},
    {"backup: first LED", From::Backup, 0x1300, 1, 0},
    {"backup: last LED", From::Backup, 0x1300, 1, kLastLed},
    {"backup: first sector", From::Backup, 0x8100, 5, 0},
    {"backup: middle sector", From::Backup, 0x8100, 5, kMiddleSectorRead},
    {"backup: last sector", From::Backup, 0x8100, 5, kLastSectorRead},
    {"backup: active profile", From::Backup, 0x8100, 4, 0},
    {"backup: resolution", From::Backup, 0x8100, 11, 0},
    {"flashed: start-up flag", From::Flash, 0x8070, 4, 0},
    {"flashed: LED count", From::Flash, 0x1300, 0, 0},
    {"flashed: first LED", From::Flash, 0x1300, 1, 0},
    {"flashed: last LED", From::Flash, 0x1300, 1, kLastLed},
    {"flashed: first sector", From::Flash, 0x8100, 5, 0},
    {"flashed: middle sector", From::Flash, 0x8100, 5, kMiddleSectorRead},
    {"flashed: last sector", From::Flash, 0x8100, 5, kLastSectorRead},
    {"flashed: active profile", From::Flash, 0x8100, 4, 0},
    {"flashed: resolution", From::Flash, 0x8100, 11, 0},
    {"restore: start-up flag", From::Flash, 0x8070, 5, 0},
    {"restore: LED", From::Flash, 0x1300, 7, 1},
    {"restore: begin write", From::Flash, 0x8100, 6, 0},
    {"restore: write data", From::Flash, 0x8100, 7, 8 * 16},
    {"restore: end write", From::Flash, 0x8100, 8, 15},
    {"restore: active profile", From::Flash, 0x8100, 3, 0},
    {"restore: resolution", From::Flash, 0x8100, 12, 0},
};

std::string RowTestName(const char* row)
{
    std::string name = row;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return std::regex_replace(name, std::regex("_+"), "_");
}

// --- the table ---------------------------------------------------------------------

struct Outcome {
    std::string word;
    bool good = false;
    std::string detail;
};

struct Table {
    std::mutex mutex;
    std::vector<std::string> rows;
    std::map<std::pair<std::string, FaultKind>, Outcome> cells;
};

Table& table()
{
    static Table t;
    return t;
}

std::string TableText()
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.rows.empty())
        return {};
    return matrix_table::Text("request \\ fault", 24, 12, t.rows, t.cells, kFaults,
                              [](FaultKind f) { return std::string(FaultName(f)); });
}

class TablePrinter : public ::testing::Environment {
public:
    void TearDown() override
    {
        const std::string text = TableText();
        if (!text.empty())
            std::printf("\n%s", text.c_str());
    }
};

const auto* const printer = ::testing::AddGlobalTestEnvironment(new TablePrinter);

// --- what a run says ----------------------------------------------------------------

// A settings text's group, by its key: IDS_LIGHTING_* the lighting,
// IDS_PROFILES_* the profiles, IDS_SETTINGS_* both.
enum class Group { Lighting, Profiles, Both };

struct SettingsText {
    std::string key;
    std::string text;
    Group group;
};

// The texts that say a later run puts the settings back.
bool IsPromise(const std::string& key)
{
    return key == "IDS_SETTINGS_KEPT_FOR_LATER" || key == "IDS_SETTINGS_NOT_BACK_YET";
}
// The text of a run that wrote back a copy an earlier run kept.
constexpr const char* kEarlierPutBack = "IDS_SETTINGS_EARLIER_PUT_BACK";

// Every text of the strings table by its key (the longest first, for the
// details), and the settings' texts among them.
struct Strings {
    std::vector<std::pair<std::string, std::string>> all;
    std::vector<SettingsText> settings;
};

const Strings& TheStrings()
{
    static const Strings strings = [] {
        Strings s;
        std::ifstream in(std::string(UPDATER_RESOURCES) + "/en.lproj/Localizable.strings");
        const std::regex key("^\"(IDS_[A-Z0-9_]+)\"");
        const std::regex settingsKey("^IDS_(SETTINGS|LIGHTING|PROFILES)_");
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, key))
                continue;
            const std::string name = m[1].str();
            const std::string text = LoadText(name);
            if (text.size() >= 12)
                s.all.emplace_back(name, text);
            std::smatch group;
            if (std::regex_search(name, group, settingsKey))
                s.settings.push_back({name, text,
                                      group[1] == "LIGHTING"   ? Group::Lighting
                                      : group[1] == "PROFILES" ? Group::Profiles
                                                               : Group::Both});
        }
        std::stable_sort(s.all.begin(), s.all.end(),
                         [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
        return s;
    }();
    return strings;
}

int Count(const std::string& words, const std::string& text)
{
    int n = 0;
    for (auto at = words.find(text); at != std::string::npos; at = words.find(text, at + text.size()))
        ++n;
    return n;
}

// The settings texts a run's words hold, as their keys, each as often as it
// is said, in the table's order.
std::vector<std::string> SaidKeys(const std::string& words)
{
    std::vector<std::string> keys;
    for (const auto& t : TheStrings().settings)
        for (int n = Count(words, t.text); n > 0; --n)
            keys.push_back(t.key);
    return keys;
}

bool Said(const std::vector<std::string>& keys, const std::string& key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Group GroupOfKey(const std::string& key)
{
    for (const auto& t : TheStrings().settings)
        if (t.key == key)
            return t.group;
    return Group::Both;
}

// A run's words for a cell's detail: each text of the table as its key, on one line.
std::string Abbreviated(std::string words)
{
    for (const auto& [key, text] : TheStrings().all)
        for (auto at = words.find(text); at != std::string::npos; at = words.find(text, at))
            words.replace(at, text.size(), "{" + key + "}");
    std::replace(words.begin(), words.end(), '\n', ' ');
    return words;
}

// --- the mouse's settings, part by part ---------------------------------------------

struct Lighting {
    std::vector<std::uint8_t> leds;
    bool bootUp = true;
    bool operator==(const Lighting&) const = default;
};
struct Profiles {
    Bytes memory;
    std::uint16_t active = 0;
    std::uint8_t resolution = 0;
    bool operator==(const Profiles&) const = default;
};

Lighting LightingOf(sim::SimMouse& mouse)
{
    Lighting l;
    for (const auto& led : mouse.leds->leds())
        l.leds.push_back(led.nvConfig);
    const auto flag = mouse.lighting->nvConfig(1);
    const std::uint8_t value = (flag[1] != 0 || flag[2] != 0) ? flag[2] : flag[0];
    l.bootUp = value == 1;
    return l;
}

Profiles ProfilesOf(sim::SimMouse& mouse)
{
    return {mouse.profiles->memory(), mouse.profiles->activeProfile(), mouse.profiles->activeResolution()};
}

struct MouseSettings {
    Lighting lighting;
    Profiles profiles;
    bool operator==(const MouseSettings&) const = default;
};

MouseSettings SettingsOf(sim::SimMouse& mouse) { return {LightingOf(mouse), ProfilesOf(mouse)}; }

// What the new firmware leaves on the mouse: every LED always on, the
// start-up lighting on, the profile memory erased, profile 1 at step 0.
const MouseSettings& FirmwareDefaults()
{
    static const MouseSettings defaults = [] {
        sim::LedControlFeature leds;
        leds.factoryReset();
        sim::OnboardProfilesFeature profiles;
        profiles.factoryReset();
        MouseSettings p{{{}, true}, {profiles.memory(), profiles.activeProfile(), profiles.activeResolution()}};
        for (const auto& led : leds.leds())
            p.lighting.leds.push_back(led.nvConfig);
        return p;
    }();
    return defaults;
}

// What a part holds, among the settings it may hold, for a cell's detail.
template <typename P>
std::string Described(const P& value, std::initializer_list<std::pair<const char*, const P*>> known)
{
    for (const auto& [name, p] : known)
        if (p && value == *p)
            return name;
    return "settings it never held";
}

// What the mouse stores, and the firmware it runs: a run's end, to play the
// second runs from.
struct MouseState {
    std::vector<sim::LedControlFeature::Led> leds;
    std::array<std::uint8_t, 3> bootUp{};
    Bytes memory;
    std::uint16_t active = 0;
    std::uint8_t resolution = 0;
    std::vector<sim::FirmwareInfoFeature::Entity> entities;
};

// --- the rig -------------------------------------------------------------------------

class SettingsMatrix : public updater_test::ControllerTest {
protected:
    enum class Variant { Unchanged, LightingChanged, ProfilesChanged };
    static const char* VariantName(Variant v)
    {
        return v == Variant::Unchanged         ? "nothing changed"
               : v == Variant::LightingChanged ? "lighting changed"
                                               : "profiles changed";
    }
    // How a run ended.
    enum class End { Finished, ErrorEnd, Closed, Killed, Hang };
    static const char* EndName(End e)
    {
        switch (e) {
            case End::Finished:
                return "done";
            case End::ErrorEnd:
                return "error";
            case End::Closed:
                return "quit";
            case End::Killed:
                return "kill";
            case End::Hang:
                return "HANG";
        }
        return "?";
    }

    // A fault's request: the device object gives a silent mouse up after
    // one short wait (a retry), in the first run only; the second run waits
    // as long as any run.
    static constexpr int kFaultReplyMs = 300;
    // The late reply: held until just before the answer to the second
    // later request of its kind (the first is the device object's retry of
    // the same request, after its wait ran out): the next block's read, for
    // a read that repeats. A held reply with no such request never comes.
    static constexpr int kHeldUntil = 2;
    // A run rests once nothing moved for this long where it waits.
    static constexpr auto kRest = std::chrono::milliseconds(300);
    // ... or this long once it finished: nothing is under way there and no
    // device has news left to bring (a second run with nothing to do mostly
    // costs this rest).
    static constexpr auto kFinishedRest = std::chrono::milliseconds(50);
    static constexpr double kRunBound = 20;

    void SetUp() override
    {
        ControllerTest::SetUp();
        prefs = updater_test::MakeTempFolder();
        platform::defaults::UseFolder(prefs);
        settings.exitTicks = 3;
        settings.exitMs = 5;
        // A mouse gone in the middle of its update is waited for briefly.
        settings.mouseGoneMs = 300;
    }

    void TearDown() override
    {
        ControllerTest::TearDown();
        platform::defaults::UseMemory();
        std::error_code ignored;
        std::filesystem::remove_all(prefs, ignored);
    }

    std::string domainFile() const { return prefs + "/com.korvaine.q620-updater.test.plist"; }

    static void setFaultTimeouts(bool faulty)
    {
        auto s = deviceSettings();
        if (faulty) {
            s.commandTimeoutMs = kFaultReplyMs;
            s.raisedCommandTimeoutMs = kFaultReplyMs;
            s.retryCount = 1;
        }
        devio::Device::set_default_settings(s);
    }

    // The settings of the user's own before the update; the firmware's
    // defaults differ from each but the start-up flag: on in the backup's
    // rows, where a read refused or cut short must not pass for "off", off
    // in the others, where the restore must write it over the new
    // firmware's "on".
    void usersOwnSettings(bool bootUp)
    {
        mouse->profiles->fillPattern(5);
        mouse->profiles->setActiveProfile(3);
        mouse->profiles->setActiveResolution(2);
        const auto leds = mouse->leds->leds();
        for (std::size_t i = 0; i < leds.size(); ++i)
            mouse->leds->setNvConfig(i, i % 2 ? 1 : 4);
        mouse->lighting->setNvConfig(1, {std::uint8_t(bootUp ? 1 : 2), 0, 0});
    }

    void userChanges(Variant v)
    {
        if (v == Variant::LightingChanged) {
            for (std::size_t i = 0; i < mouse->leds->leds().size(); ++i)
                mouse->leds->setNvConfig(i, 3);
        } else if (v == Variant::ProfilesChanged) {
            mouse->profiles->fillPattern(9);
            mouse->profiles->setActiveProfile(2);
            mouse->profiles->setActiveResolution(1);
        }
    }

    // The outdated mouse, as start() makes it, before the first run.
    void makeMouse()
    {
        mouse = sim::SimMouse::create(mouseOptions());
        mouse->setVersions(mouseVersions[0], mouseVersions[1], mouseVersions[2], mouseVersions[3]);
        mouse->flash->setEventDelay(std::chrono::milliseconds(0));
    }

    MouseState mouseState() const
    {
        return {mouse->leds->leds(),
                mouse->lighting->nvConfig(1),
                mouse->profiles->memory(),
                mouse->profiles->activeProfile(),
                mouse->profiles->activeResolution(),
                mouse->applicationModel->firmware->entities()};
    }

    void putBack(const MouseState& s)
    {
        mouse->leds->setLeds(s.leds);
        mouse->lighting->setNvConfig(1, s.bootUp);
        mouse->profiles->setMemory(s.memory);
        mouse->profiles->setActiveProfile(s.active);
        mouse->profiles->setActiveResolution(s.resolution);
        mouse->applicationModel->firmware->setEntities(s.entities);
    }

    // The program ends (its close path ran, or it was killed): the window,
    // the controller and the device manager go; the mouse and the user
    // defaults stay.
    void processEnds()
    {
        receiver = nullptr;
        unload();
        devio::setPlatformBusFactory(previousBus);
        previousBus = nullptr;
    }

    // The fault at the row's request: the action runs on the thread that
    // writes the request, with the model's lock held; what the main thread
    // must do is posted to it.
    void arm(const Row& row, FaultKind fault)
    {
        auto model = mouse->applicationModel;
        const std::uint16_t feature = row.feature;
        const int function = row.function;
        auto posted = pending;
        std::function<void(const sim::Request&)> action;
        switch (fault) {
            case FaultKind::ErrorOnce:
            case FaultKind::ErrorAlways: {
                auto error = sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(feature, function);
                if (fault == FaultKind::ErrorAlways)
                    error.always();
                action = [model, error](const sim::Request&) { model->addFault(error); };
                break;
            }
            case FaultKind::LateReply:
                action = [model, feature, function](const sim::Request&) {
                    model->addFault(sim::Fault::heldUntil(kHeldUntil).on(feature, function));
                };
                break;
            case FaultKind::Silence:
                action = [model](const sim::Request&) { model->setSilent(true); };
                break;
            case FaultKind::LinkLoss:
            case FaultKind::Unplug:
            case FaultKind::Kill:
                // Nothing from that request on reaches the mouse; the link
                // goes down, the cable is pulled, or the program is killed.
                action = [model, posted, fault](const sim::Request&) {
                    model->setSilent(true);
                    posted->store(int(fault) + 1);
                };
                break;
            case FaultKind::Close:
                action = [posted, fault](const sim::Request&) { posted->store(int(fault) + 1); };
                break;
        }
        auto met = met_;
        const int skip = row.skip;
        const DFU_STATE from =
            row.from == From::Backup ? DFU_STATE_BACKUP_AND_ENTER_BOOTLOADER : DFU_STATE_SEND_MAIN_IMAGE;
        auto armed = std::make_shared<bool>(false);
        settings.entering = [model, from, armed, met, action, feature, function, skip](const CQ620DFUDlg&,
                                                                                       DFU_STATE state) {
            if (state != from || *armed)
                return;
            *armed = true;
            model->addFault(sim::Fault::call([met, action](const sim::Request& rq) {
                                met->store(true);
                                action(rq);
                            })
                                .on(feature, function)
                                .skipping(skip));
        };
    }

    // What the fault's action posted, done on the main thread. False once
    // the program was killed.
    bool playPosted()
    {
        const int what = pending->exchange(0);
        if (what == 0)
            return true;
        switch (FaultKind(what - 1)) {
            case FaultKind::LinkLoss:
                if (auto device = mouse->current())
                    device->setConnected(false);
                linkDown = mouse->current();
                break;
            case FaultKind::Unplug:
                mouse->pullOut();
                break;
            case FaultKind::Close:
                if (delegate && delegate->mainWindow)
                    delegate->mainWindow->performClose();
                break;
            case FaultKind::Kill:
                killedStates = history();
                processEnds();
                return false;
            default:
                break;
        }
        return true;
    }

    void heal()
    {
        for (auto& m : {mouse->applicationModel, mouse->bootloaderModel}) {
            m->setSilent(false);
            m->clearFaults();
        }
        if (linkDown) {
            linkDown->setConnected(true);
            linkDown = nullptr;
        }
        mouse->plugBackIn();
        pending->store(0);
    }

    bool terminated() const { return NSApplication::sharedApplication().isTerminated(); }

    // Runs until the run ended, was killed, or rests where it waits (for
    // the user or a device) with nothing moving; presses Start when offered.
    // Nothing: it neither ended nor rested within the bound.
    std::optional<End> runOn()
    {
        using Clock = std::chrono::steady_clock;
        // A run hangs when nothing moves for the bound; one that moves is
        // given more (a loaded machine answers each request late), up to
        // four bounds.
        const auto bound = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRunBound));
        const auto last = Clock::now() + 4 * bound;
        auto end = Clock::now() + bound;
        auto progress = [&] {
            return dlg().view().stateHistory.size() + mouse->applicationModel->requestCount() +
                   mouse->bootloaderModel->requestCount() + mouse->switches();
        };
        std::size_t seen = progress();
        auto since = Clock::now();
        int presses = 0;
        bool paired = false;
        while (Clock::now() < end) {
            if (!playPosted())
                return End::Killed;
            if (terminated())
                return dlg().view().countdownEnded ? End::ErrorEnd : End::Closed;
            // The user pairs the mouse when asked (a run that unpaired it,
            // or found it unpaired): it arrives behind the receiver, whose
            // lock then closes.
            if (!paired && dlg().view().state == DFU_STATE_PAIR && dlg().view().pairingLockOpen &&
                !dlg().requestsPending() && receiver) {
                paired = true;
                using updater_test::ScriptedReceiver;
                receiver->addChild(ScriptedReceiver::kMouse, ScriptedReceiver::kReceiver);
                receiver->raise(ScriptedReceiver::kMouse, DJ_EVENT_DEVICE_ARRIVAL, ScriptedReceiver::kReceiver);
                receiver->raise(ScriptedReceiver::kReceiver, DJ_EVENT_WIRELESS_STATUS, ReceiverLockClosed);
            }
            if (dlg().view().state == DFU_STATE_ASK_TO_START && delegate->startButton &&
                !delegate->startButton->isHidden() && !dlg().requestsPending() && presses < 4) {
                ++presses;
                delegate->startButton->performClick();
            }
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.002, true);
            const auto now = Clock::now();
            if (const std::size_t p = progress(); p != seen) {
                seen = p;
                since = now;
                end = std::min(now + bound, last);
            } else if (dlg().RunAtRest() &&
                       now - since > (dlg().view().state == DFU_STATE_FINISHED ? kFinishedRest : kRest)) {
                return dlg().view().state == DFU_STATE_FINISHED ? End::Finished : End::Closed;
            }
        }
        return std::nullopt;
    }

    // A run that rests is closed through its window (a close refused and
    // remembered is waited for). Its last words are taken first.
    End closeRun(End rested, std::string& words)
    {
        words = instruction();
        if (terminated())
            return rested;
        if (delegate->mainWindow && delegate->mainWindow->performClose())
            return rested;
        if (!runUntil([&] { return terminated(); }, kRunBound))
            return End::Hang;
        return rested;
    }

    // One whole run: launch, run, heal where it rests (the first run), run on, close.
    End playRun(bool first, std::string& words, std::string& states)
    {
        start();
        receiverArrives();
        auto end = runOn();
        if (first && end && *end != End::Killed) {
            heal();
            if (*end == End::Closed && !terminated())
                end = runOn();
        }
        if (end && *end == End::Killed) {
            states = killedStates;
            words.clear();
            return End::Killed;
        }
        states = history();
        if (!end)
            end = End::Hang;
        if (*end == End::ErrorEnd || terminated()) {
            words = instruction();
            processEnds();
            return *end;
        }
        const End closed = *end == End::Hang ? End::Hang : closeRun(*end, words);
        processEnds();
        return closed;
    }

    // A profile block the mouse never held: neither the user's, the
    // firmware's defaults nor the user's later profiles.
    std::string strangeBlock(const Bytes& memory, const std::vector<const Bytes*>& held) const
    {
        for (std::size_t at = 0; at + 16 <= memory.size(); at += 16) {
            bool known = false;
            for (const Bytes* h : held)
                known = known || std::equal(memory.begin() + at, memory.begin() + at + 16, h->begin() + at);
            if (!known)
                return "the profile block at " + std::to_string(at) + " is one the mouse never held there";
        }
        return {};
    }

    // --- the first run, and the second runs from its end ---------------------------------

    // The first run's end, which every second run starts from.
    struct FirstRun {
        End end = End::Hang;
        std::string words, states;
        MouseSettings copy;  // the settings before it: what a copy of them holds
        MouseState after;
        std::optional<std::vector<std::uint8_t>> defaultsFile;  // none: no file
        // The user defaults hold a settings copy ("ProfileData" at any depth).
        bool keepsCopy = false;
        // Killed after the mouse's flash began: a part the user changed
        // since cannot be told from what the flash left.
        bool killedAfterFlash = false;
    };

    // Another mouse (B: another unit ID, outdated, with settings of its
    // own) updated between the two runs.
    enum class Other { None, FromFirmware, FromBootloader, KilledRestarting };
    static const char* OtherName(Other o)
    {
        return o == Other::FromFirmware     ? "updated from its firmware"
               : o == Other::FromBootloader ? "updated from its bootloader"
                                            : "found in its bootloader, the program killed as it restarts";
    }
    static constexpr std::uint32_t kOtherUnit = 0x0BB0BB0B;

    struct SecondSpec {
        Variant variant = Variant::Unchanged;
        bool force = false;  // a new update of the mouse (-force)
        Other other = Other::None;
    };
    static std::string SpecName(const SecondSpec& spec)
    {
        std::string name = spec.force ? "-force, " : "";
        if (spec.other != Other::None)
            name += std::string("mouse B ") + OtherName(spec.other) + ", then ";
        return name + VariantName(spec.variant);
    }

    struct Second {
        SecondSpec spec;
        End end = End::Hang;
        std::string words, states;
        MouseSettings start, finish;  // the mouse's parts at the run's start and end
        std::string otherBadEnd;      // B's own run did not end well: how
    };

    // The first run, with the fault. Nothing when it ended badly (`out` says how).
    std::optional<FirstRun> playFirst(const Row& row, FaultKind fault, Outcome& out)
    {
        FirstRun first;
        setFaultTimeouts(true);
        met_->store(false);
        makeMouse();
        usersOwnSettings(row.from == From::Backup);
        first.copy = SettingsOf(*mouse);
        arm(row, fault);
        first.end = playRun(true, first.words, first.states);
        settings.entering = nullptr;
        heal();
        const std::string run = "; run 1: " + first.states;
        if (!met_->load()) {
            out.word = "NOT MET";
            out.detail = "the request never came" + run;
            return std::nullopt;
        }
        if (first.end == End::Hang) {
            out.word = "HANG";
            out.detail = "run 1 neither ended nor rested, or refused to close" + run;
            return std::nullopt;
        }
        if (!mouse->waitForMode(Mode::Application)) {
            out.word = "STUCK";
            out.detail = "the mouse is not back in its application firmware after run 1";
            return std::nullopt;
        }
        if (const auto w = strangeBlock(mouse->profiles->memory(),
                                        {&first.copy.profiles.memory, &FirmwareDefaults().profiles.memory});
            !w.empty()) {
            out.word = "WRONG";
            out.detail = "after run 1 " + w + run;
            return std::nullopt;
        }
        first.after = mouseState();
        first.killedAfterFlash = first.end == End::Killed && row.from == From::Flash;
        if (std::ifstream in(domainFile(), std::ios::binary); in) {
            first.defaultsFile = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
            const std::string text(first.defaultsFile->begin(), first.defaultsFile->end());
            first.keepsCopy = text.find(">ProfileData<") != std::string::npos;
        }
        return first;
    }

    // The mouse and the user defaults as the first run left them.
    void backToFirstEnd(const FirstRun& first)
    {
        putBack(first.after);
        std::filesystem::remove(domainFile());
        if (first.defaultsFile) {
            std::ofstream file(domainFile(), std::ios::binary);
            file.write(reinterpret_cast<const char*>(first.defaultsFile->data()),
                       std::streamsize(first.defaultsFile->size()));
        }
        platform::defaults::UseFolder(prefs);  // read again
    }

    // A second run from the first run's end (after B's run, when asked).
    // The device I/O library's trace file takes the errors and warnings of
    // a run without a fault (level 1), not each request: those would cost a
    // third of a cell's time; the first run, with the fault, is traced whole.
    Second playSecond(const FirstRun& first, const SecondSpec& spec)
    {
        const std::uint32_t traced = devio::gFileLevel.exchange(std::min<std::uint32_t>(devio::gFileLevel, 1));
        struct TraceBack {
            std::uint32_t level;
            ~TraceBack() { devio::gFileLevel = level; }
        } traceBack{traced};
        backToFirstEnd(first);
        setFaultTimeouts(false);
        Second s;
        s.spec = spec;
        if (spec.other != Other::None)
            s.otherBadEnd = otherMouseRun(spec.other, first.copy);
        userChanges(spec.variant);
        s.start = SettingsOf(*mouse);
        // -force updates the receiver too; this world's receiver library is
        // scripted and updates nothing: the mouse's update alone is new.
        g_cmdLineParams = cDFUCommandLineParams();
        g_cmdLineParams.force = spec.force;
        g_cmdLineParams.skipdongle = spec.force;
        s.end = playRun(false, s.words, s.states);
        g_cmdLineParams = cDFUCommandLineParams();
        s.finish = SettingsOf(*mouse);
        return s;
    }

    // Mouse B's whole run, between A's two: B is made, run and dropped; the
    // rig's mouse is A again after it. Empty when B's run ended well (B's
    // own settings back on it, or what its flash left when it was found in
    // its bootloader; never A's copy).
    std::string otherMouseRun(Other kind, const MouseSettings& copyOfA)
    {
        const auto mouseA = mouse;
        makeMouse();
        mouse->applicationModel->firmware->setUnitId(kOtherUnit);
        mouse->profiles->fillPattern(7);
        mouse->profiles->setActiveProfile(4);
        mouse->profiles->setActiveResolution(3);
        for (std::size_t i = 0; i < mouse->leds->leds().size(); ++i)
            mouse->leds->setNvConfig(i, i % 2 ? 4 : 1);
        mouse->lighting->setNvConfig(1, {1, 0, 0});
        const MouseSettings before = SettingsOf(*mouse);
        bool entered = true;
        if (kind != Other::FromFirmware) {
            mouse->enterBootloader();
            entered = mouse->waitForMode(Mode::Bootloader);
        }
        if (kind == Other::KilledRestarting) {
            // The program ends once the bootloader has taken its restart
            // request, before B's application firmware is seen.
            mouse->holdArrival(true);
            auto posted = pending;
            mouse->bootloaderModel->addFault(sim::Fault::call([posted](const sim::Request&) {
                                                 posted->store(int(FaultKind::Kill) + 1);
                                             }).on(0x00D0, 5));
        }
        std::string words, states;
        const End end = entered ? playRun(false, words, states) : End::Hang;
        mouse->holdArrival(false);
        const bool back = mouse->waitForMode(Mode::Application);
        const MouseSettings after = SettingsOf(*mouse);
        const std::string problem = [&]() -> std::string {
            if (!entered)
                return "it did not enter its bootloader";
            if (end != (kind == Other::KilledRestarting ? End::Killed : End::Finished))
                return std::string("its run ended ") + EndName(end);
            if (!back || (kind != Other::KilledRestarting && updater_test::MouseVersion(*mouse) != "1.5.23"))
                return "it does not run its new firmware";
            if (after.lighting == copyOfA.lighting || after.profiles == copyOfA.profiles)
                return "it holds mouse A's copy";
            if (kind == Other::FromFirmware && after != before)
                return "its own settings are not back on it";
            if (kind == Other::FromFirmware && !SaidKeys(words).empty())
                return "its faultless run spoke of settings";
            return {};
        }();
        mouse = mouseA;
        if (problem.empty())
            return {};
        return "mouse B " + std::string(OtherName(kind)) + ": " + problem + "; its run (" + EndName(end) +
               "): " + states + " [" + Abbreviated(words) + "]";
    }

    // --- the judge --------------------------------------------------------------------

    struct Verdict {
        std::string word;
        std::string what;
    };
    // The words of bad ends, the worst first: a cell shows its worst.
    static int Severity(const std::string& word)
    {
        static const char* const order[] = {"HANG",        "STUCK",  "WRONG",   "OVERWRITTEN", "LOST",
                                            "OTHER MOUSE", "UNSAID", "PROMISE", "TWICE"};
        for (int i = 0; i < int(std::size(order)); ++i)
            if (word == order[i])
                return i;
        return int(std::size(order));
    }

    static std::string RunText(const char* run, End end, const std::string& states, const std::string& words)
    {
        return std::string(run) + " (" + EndName(end) + "): " + states + " [" + Abbreviated(words) + "]";
    }

    // What a part holds after a second run, for a cell's detail.
    static const char* StartName(const Second& s, Variant changes)
    {
        return s.spec.variant == changes ? "the user's later setting" : "what run 1 left";
    }
    static std::string DescribedLighting(const FirstRun& first, const Second& s)
    {
        return Described(s.finish.lighting, {{"the copy", &first.copy.lighting},
                                             {StartName(s, Variant::LightingChanged), &s.start.lighting},
                                             {"the new firmware's defaults", &FirmwareDefaults().lighting}});
    }
    static std::string DescribedProfiles(const FirstRun& first, const Second& s)
    {
        return Described(s.finish.profiles, {{"the copy", &first.copy.profiles},
                                             {StartName(s, Variant::ProfilesChanged), &s.start.profiles},
                                             {"the new firmware's defaults", &FirmwareDefaults().profiles}});
    }

    // A second run, judged on the mouse part by part and on what each run
    // said. `kept`: the part was still kept for a later run at the second
    // run's start (the faultless second run over the same end wrote it
    // back). `said`: a part held neither the copy nor the user's later
    // setting, and a sentence of its own said so.
    std::vector<Verdict> judge(const FirstRun& first, const Second& s, const bool kept[2], bool& said) const
    {
        std::vector<Verdict> verdicts;
        if (s.end != End::Finished) {
            verdicts.push_back({s.end == End::Hang ? "HANG" : "STUCK", "the second run does not finish"});
            return verdicts;
        }
        const auto firstKeys = SaidKeys(first.words);
        const auto keys = SaidKeys(s.words);
        const bool earlierPutBack = Said(keys, kEarlierPutBack);
        const MouseSettings& defaults = FirmwareDefaults();
        for (const Group part : {Group::Lighting, Group::Profiles}) {
            const bool lighting = part == Group::Lighting;
            const std::string name = lighting ? "lighting" : "profiles";
            const bool changed = s.spec.variant == (lighting ? Variant::LightingChanged : Variant::ProfilesChanged);
            const bool startIsCopy =
                lighting ? s.start.lighting == first.copy.lighting : s.start.profiles == first.copy.profiles;
            const bool endIsCopy =
                lighting ? s.finish.lighting == first.copy.lighting : s.finish.profiles == first.copy.profiles;
            const bool endIsStart =
                lighting ? s.finish.lighting == s.start.lighting : s.finish.profiles == s.start.profiles;
            const std::string holds = lighting ? DescribedLighting(first, s) : DescribedProfiles(first, s);
            const std::string changedKey = lighting ? "IDS_LIGHTING_CHANGED" : "IDS_PROFILES_CHANGED";
            if (changed) {
                if (endIsStart) {
                    if (kept[int(part)] && !Said(keys, changedKey))
                        verdicts.push_back({"UNSAID", "the user's later " + name +
                                                          " left in place of a copy still kept, without " +
                                                          changedKey});
                } else if (endIsCopy && first.killedAfterFlash) {
                    // The case that cannot be told apart: written, and said.
                    if (!earlierPutBack)
                        verdicts.push_back(
                            {"OVERWRITTEN",
                             "the user's later " + name + " overwritten with the copy without " + kEarlierPutBack});
                } else {
                    verdicts.push_back(
                        {"OVERWRITTEN", "the user's later " + name + " overwritten (it holds " + holds + ")"});
                }
                continue;
            }
            if (!startIsCopy && endIsCopy && !earlierPutBack)
                verdicts.push_back({"UNSAID", "the kept " + name + " written back without " + kEarlierPutBack});
            if (endIsCopy)
                continue;
            // A sentence of this part, or of both, that is not a promise.
            bool excused = false, promised = false;
            for (const auto* runKeys : {&firstKeys, &keys})
                for (const auto& key : *runKeys) {
                    const Group of = GroupOfKey(key);
                    if (of != part && of != Group::Both)
                        continue;
                    if (IsPromise(key))
                        promised = true;
                    else if (key != kEarlierPutBack)
                        excused = true;
                }
            if (excused) {
                said = true;
                continue;
            }
            verdicts.push_back(
                {"LOST", "the " + name + " lost (it holds " + holds + ")" +
                             (promised ? ", with only a promise that a later run puts it back" : ", without a word")});
        }
        if (const auto w =
                strangeBlock(s.finish.profiles.memory,
                             {&first.copy.profiles.memory, &defaults.profiles.memory, &s.start.profiles.memory});
            !w.empty())
            verdicts.push_back({"WRONG", w});
        for (const auto& key : keys)
            if (IsPromise(key))
                verdicts.push_back({"PROMISE", "the faultless run says " + key});
        for (const auto& [run, runKeys] : {std::pair{"run 1", &firstKeys}, std::pair{"run 2", &keys}})
            for (auto it = runKeys->begin(); it != runKeys->end(); ++it)
                if (std::find(runKeys->begin(), it, *it) == it && std::count(it, runKeys->end(), *it) > 1)
                    verdicts.push_back({"TWICE", std::string(run) + " says " + *it + " twice"});
        // A part given up in the first run (a sentence of its own) is not
        // spoken of again.
        for (const auto& given : firstKeys) {
            const Group of = GroupOfKey(given);
            if (of == Group::Both || IsPromise(given))
                continue;
            for (const auto& key : keys)
                if (GroupOfKey(key) == of) {
                    verdicts.push_back({"TWICE", "run 1 gave the part up (" + given + "), run 2 says " + key});
                    break;
                }
        }
        return verdicts;
    }

    // A's second run after B's run against the same second run without it:
    // B's run changes nothing of A's end.
    static std::vector<Verdict> compared(const FirstRun& first, const Second& with, const Second& without)
    {
        std::vector<Verdict> verdicts;
        if (!with.otherBadEnd.empty())
            verdicts.push_back({"OTHER MOUSE", with.otherBadEnd});
        if (with.end != End::Finished) {
            verdicts.push_back({with.end == End::Hang ? "HANG" : "STUCK", "A's second run does not finish"});
            return verdicts;
        }
        if (with.finish.lighting != without.finish.lighting)
            verdicts.push_back({"OTHER MOUSE", "A's lighting holds " + DescribedLighting(first, with) +
                                                   " after B's run, " + DescribedLighting(first, without) +
                                                   " without it"});
        if (with.finish.profiles != without.finish.profiles)
            verdicts.push_back({"OTHER MOUSE", "A's profiles hold " + DescribedProfiles(first, with) +
                                                   " after B's run, " + DescribedProfiles(first, without) +
                                                   " without it"});
        if (const auto keys = SaidKeys(with.words), alone = SaidKeys(without.words); keys != alone) {
            const auto joined = [](const std::vector<std::string>& k) {
                std::string text;
                for (const auto& key : k)
                    text += (text.empty() ? "" : " ") + key;
                return "{" + text + "}";
            };
            verdicts.push_back({"OTHER MOUSE", "A's second run says " + joined(keys) + " after B's run, " +
                                                   joined(alone) + " without it"});
        }
        return verdicts;
    }

    Outcome cell(const Row& row, FaultKind fault)
    {
        Outcome out;
        const auto first = playFirst(row, fault, out);
        if (!first)
            return out;
        bool said = false;
        std::string worst;
        std::vector<std::string> notes;
        const auto note = [&](const Second& s, const std::vector<Verdict>& verdicts) {
            if (verdicts.empty())
                return;
            std::string text = SpecName(s.spec) + ": ";
            for (const auto& v : verdicts) {
                text += v.word + " (" + v.what + "); ";
                if (worst.empty() || Severity(v.word) < Severity(worst))
                    worst = v.word;
            }
            notes.push_back(text + RunText("run 2", s.end, s.states, s.words));
        };
        const bool none[2] = {false, false};
        const Second plain = playSecond(*first, {});
        note(plain, judge(*first, plain, none, said));
        // A cell whose first run left no copy has nothing for the other
        // second runs to test. A run that hung ends the cell: each would
        // take its bound.
        if (first->keepsCopy && worst != "HANG") {
            // Still kept at the second run's start: the plain run with
            // nothing changed wrote the part back.
            const bool kept[2] = {
                plain.start.lighting != first->copy.lighting && plain.finish.lighting == first->copy.lighting,
                plain.start.profiles != first->copy.profiles && plain.finish.profiles == first->copy.profiles};
            std::map<Variant, Second> plainRuns{{Variant::Unchanged, plain}};
            const SecondSpec more[] = {{Variant::LightingChanged},
                                       {Variant::ProfilesChanged},
                                       {Variant::Unchanged, true},
                                       {Variant::LightingChanged, true},
                                       {Variant::ProfilesChanged, true},
                                       {Variant::Unchanged, false, Other::FromFirmware},
                                       {Variant::Unchanged, false, Other::FromBootloader},
                                       {Variant::LightingChanged, false, Other::KilledRestarting}};
            for (const SecondSpec& spec : more) {
                if (worst == "HANG")
                    break;
                const Second s = playSecond(*first, spec);
                if (spec.other != Other::None) {
                    // B's run changes nothing of A's end.
                    note(s, compared(*first, s, plainRuns.at(spec.variant)));
                    continue;
                }
                note(s, judge(*first, s, kept, said));
                if (!spec.force)
                    plainRuns[spec.variant] = s;
            }
        }
        if (!worst.empty()) {
            out.word = worst;
            out.detail = RunText("run 1", first->end, first->states, first->words);
            for (const auto& n : notes)
                out.detail += " || " + n;
            return out;
        }
        out.good = true;
        out.word = std::string(EndName(first->end)) + (said ? ", said" : "");
        return out;
    }

    void playRow(const Row& row)
    {
        for (FaultKind fault : kFaults) {
            SCOPED_TRACE(std::string(row.name) + " x " + FaultName(fault));
            const auto began = std::chrono::steady_clock::now();
            const Outcome outcome = cell(row, fault);
            std::printf("[ cell     ] %s x %s: %s (%lld ms)\n", row.name, FaultName(fault), outcome.word.c_str(),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - began)
                                                   .count()));
            {
                Table& t = table();
                std::lock_guard<std::mutex> lock(t.mutex);
                if (std::find(t.rows.begin(), t.rows.end(), row.name) == t.rows.end())
                    t.rows.push_back(row.name);
                t.cells[{row.name, fault}] = outcome;
            }
            EXPECT_TRUE(outcome.good) << outcome.word << ": " << outcome.detail;
            TearDown();
            SetUp();
        }
    }

    std::string prefs;
    std::shared_ptr<std::atomic<int>> pending = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> met_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<sim::SimHardwareDevice> linkDown;
    std::string killedStates;  // the states of a run until it was killed
};

class SettingsRows : public SettingsMatrix, public ::testing::WithParamInterface<int> {};

TEST_P(SettingsRows, EveryFault) { playRow(kRows[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(Requests, SettingsRows, ::testing::Range(0, int(std::size(kRows))),
                         [](const ::testing::TestParamInfo<int>& info) { return RowTestName(kRows[info.param].name); });

}  // namespace
}  // namespace settings_matrix
