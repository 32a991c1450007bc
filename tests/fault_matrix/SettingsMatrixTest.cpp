// The settings matrix: every request of the life of the mouse's settings
// copy (the backup's reads, the same reads right after the flash, the
// restore's writes) meets every fault the simulated mouse can play there,
// while the real update controller over the real device I/O library updates
// an outdated mouse with settings of its own (the controller fixture: the
// simulated mouse as the platform bus, the receiver library scripted). The
// fault lasts until the first run rests or ends; the mouse is then healed
// and the first run goes on until it ends, rests (and is closed) or was
// killed. A second run follows, played three ways: nothing changed between
// the runs, the user's lighting changed, the user's profiles changed (on the
// mouse, between the runs). The end is judged on the mouse, part by part
// (the lighting: its LEDs and the start-up flag; the profiles: the
// onboard-profile memory, the active profile and its resolution): each part
// holds the copy, or the user's later setting untouched, or it was kept for a
// later run or given up, and a run's last words said so. A later setting
// overwritten, a part lost without a word, or a profile block the mouse
// never held fails the suite. The table is printed when the program ends.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "ControllerFixture.h"
#include "MatrixTable.h"
#include "platform/Foundation/NSUserDefaults.h"
#include "sim/features/OnboardProfilesFeature.h"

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

// The texts that speak of the settings (a part not back, kept for a later
// run, changed since, not known, not saved ...): of the lighting, of the
// profiles, of both.
struct SettingsTexts {
    std::vector<std::string> lighting, profiles;
};

const SettingsTexts& Texts()
{
    static const SettingsTexts texts = [] {
        SettingsTexts t;
        std::ifstream in(std::string(UPDATER_RESOURCES) + "/en.lproj/Localizable.strings");
        const std::regex key("^\"(IDS_(SETTINGS|LIGHTING|PROFILES)_[A-Z_]+)\"");
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, key))
                continue;
            const std::string text = LoadText(m[1].str());
            if (m[2] != "PROFILES")
                t.lighting.push_back(text);
            if (m[2] != "LIGHTING")
                t.profiles.push_back(text);
        }
        return t;
    }();
    return texts;
}

bool Says(const std::string& words, const std::vector<std::string>& texts)
{
    for (const auto& text : texts)
        if (words.find(text) != std::string::npos)
            return true;
    return false;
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
    static constexpr auto kLate = sim::Millis(600);
    // A run rests once nothing moved for this long where it waits.
    static constexpr auto kRest = std::chrono::milliseconds(300);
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
                    model->addFault(sim::Fault::delayBy(kLate).on(feature, function));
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
    std::optional<End> runOn(bool pressStart)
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
            if (pressStart && dlg().view().state == DFU_STATE_ASK_TO_START && delegate->startButton &&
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
            } else if (dlg().RunAtRest() && now - since > kRest) {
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
        auto end = runOn(true);
        if (first && end && *end != End::Killed) {
            heal();
            if (*end == End::Closed && !terminated())
                end = runOn(true);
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

    Outcome cell(const Row& row, FaultKind fault)
    {
        Outcome out;
        std::string saidWords;  // what any run said of a part not back
        bool anySaid = false;
        std::optional<MouseState> afterFirst;
        std::optional<std::vector<std::uint8_t>> defaultsAfterFirst;
        bool defaultsFileAfterFirst = false;
        std::string firstWords, firstStates;
        End first = End::Hang;
        Lighting before;
        Profiles beforeProfiles;
        sim::OnboardProfilesFeature factory;
        factory.factoryReset();
        const Bytes defaults = factory.memory();
        for (const Variant variant : {Variant::Unchanged, Variant::LightingChanged, Variant::ProfilesChanged}) {
            const std::string tag = std::string(VariantName(variant)) + ": ";
            if (!afterFirst) {
                // The first run, once for the three second runs.
                setFaultTimeouts(true);
                met_->store(false);
                makeMouse();
                usersOwnSettings(row.from == From::Backup);
                before = LightingOf(*mouse);
                beforeProfiles = ProfilesOf(*mouse);
                arm(row, fault);
                first = playRun(true, firstWords, firstStates);
                settings.entering = nullptr;
                heal();
                if (!met_->load()) {
                    out.word = "NOT MET";
                    out.detail = "the request never came; run 1: " + firstStates;
                    return out;
                }
                if (first == End::Hang) {
                    out.word = "HANG";
                    out.detail = "run 1 neither ended nor rested, or refused to close: " + firstStates;
                    return out;
                }
                if (!mouse->waitForMode(Mode::Application)) {
                    out.word = "STUCK";
                    out.detail = "the mouse is not back in its application firmware after run 1";
                    return out;
                }
                if (const auto w = strangeBlock(mouse->profiles->memory(), {&beforeProfiles.memory, &defaults});
                    !w.empty()) {
                    out.word = "WRONG";
                    out.detail = "after run 1 " + w + "; run 1: " + firstStates;
                    return out;
                }
                afterFirst = mouseState();
                std::ifstream in(domainFile(), std::ios::binary);
                defaultsFileAfterFirst = bool(in);
                defaultsAfterFirst = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
            } else {
                // The same end of the first run again.
                putBack(*afterFirst);
                std::filesystem::remove(domainFile());
                if (defaultsFileAfterFirst) {
                    std::ofstream outFile(domainFile(), std::ios::binary);
                    outFile.write(reinterpret_cast<const char*>(defaultsAfterFirst->data()),
                                  std::streamsize(defaultsAfterFirst->size()));
                }
                platform::defaults::UseFolder(prefs);  // read again
            }
            userChanges(variant);
            const Lighting laterLighting = LightingOf(*mouse);
            const Profiles laterProfiles = ProfilesOf(*mouse);
            setFaultTimeouts(false);
            std::string words, states;
            const End second = playRun(false, words, states);
            const std::string runs = "run 1 (" + std::string(EndName(first)) + "): " + firstStates + " [" + firstWords +
                                     "]; run 2 (" + EndName(second) + "): " + states + " [" + words + "]";
            if (second != End::Finished) {
                out.word = second == End::Hang ? "HANG" : "STUCK";
                out.detail = tag + "the second run does not finish; " + runs;
                return out;
            }
            // The parts, judged on the mouse.
            const std::string said = firstWords + "\n" + words;
            const auto judge = [&](const char* part, bool equalsCopy, bool equalsLater, bool changed,
                                   const std::vector<std::string>& texts) -> std::string {
                if (changed) {
                    if (equalsLater)
                        return {};
                    return std::string("OVERWRITTEN|the user's later ") + part + " overwritten";
                }
                if (equalsCopy)
                    return {};
                if (Says(said, texts)) {
                    anySaid = true;
                    return {};
                }
                return std::string("LOST|the ") + part + " lost without a word";
            };
            const Lighting lighting = LightingOf(*mouse);
            const Profiles profiles = ProfilesOf(*mouse);
            const std::string strange =
                strangeBlock(profiles.memory, {&beforeProfiles.memory, &defaults, &laterProfiles.memory});
            for (const std::string& verdict : {judge("lighting", lighting == before, lighting == laterLighting,
                                                     variant == Variant::LightingChanged, Texts().lighting),
                                               judge("profiles", profiles == beforeProfiles, profiles == laterProfiles,
                                                     variant == Variant::ProfilesChanged, Texts().profiles),
                                               strange.empty() ? std::string() : "WRONG|" + strange}) {
                if (verdict.empty() || !out.word.empty())
                    continue;
                const auto bar = verdict.find('|');
                out.word = verdict.substr(0, bar);
                out.detail = tag + verdict.substr(bar + 1) + "; " + runs;
            }
            if (!out.word.empty())
                return out;
            saidWords = runs;
        }
        out.good = true;
        out.word = std::string(EndName(first)) + (anySaid ? ", said" : "");
        out.detail = saidWords;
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
