#include "MatrixRig.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "DFUSettings.h"
#include "DJSettings.h"
#include "MacOS/MacOSDevice.h"
#include "MatrixTable.h"
#include "platform/CoreFoundation/CFRunLoop.h"
#include "platform/dispatch/dispatch.h"

namespace fault_matrix {

const char* FaultName(FaultKind fault)
{
    switch (fault) {
        case FaultKind::Unplug:
            return "unplug";
        case FaultKind::Silence:
            return "silence";
        case FaultKind::ErrorReply:
            return "error reply";
        case FaultKind::Busy:
            return "busy";
        case FaultKind::WrongEcho:
            return "wrong echo";
        case FaultKind::LinkLoss:
            return "link loss";
        case FaultKind::LateReply:
            return "late reply";
        case FaultKind::Close:
            return "close";
    }
    return "?";
}

namespace {

struct Table {
    std::mutex mutex;
    std::vector<std::string> rows;  // in the order first met
    std::map<std::pair<std::string, FaultKind>, Outcome> cells;
};

Table& table()
{
    static Table t;
    return t;
}

// Prints the matrix of the cells this process ran when its tests are over.
class MatrixPrinter : public ::testing::Environment {
public:
    void TearDown() override
    {
        const std::string text = MatrixText();
        if (!text.empty())
            std::printf("\n%s", text.c_str());
    }
};

const auto* const printer = ::testing::AddGlobalTestEnvironment(new MatrixPrinter);

}  // namespace

void Record(const std::string& row, FaultKind fault, const Outcome& outcome)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (std::find(t.rows.begin(), t.rows.end(), row) == t.rows.end())
        t.rows.push_back(row);
    t.cells[{row, fault}] = outcome;
}

void Judge(const std::string& row, FaultKind fault, const Outcome& outcome, std::span<const KnownBad> knownBad)
{
    const auto known = std::find_if(knownBad.begin(), knownBad.end(),
                                    [&](const KnownBad& k) { return row == k.row && fault == k.fault; });
    if (known == knownBad.end()) {
        Record(row, fault, outcome);
        EXPECT_TRUE(outcome.good) << outcome.word << ": " << outcome.detail;
        return;
    }
    Outcome listed = outcome;
    listed.detail = std::string(known->reason) + " [" + outcome.detail + "]";
    Record(row, fault, listed);
    if (known->settled) {
        EXPECT_FALSE(outcome.good) << "ends well now: take it off the list of cells that do not";
    }
}

std::string RowTestName(const char* row)
{
    std::string name = row;
    if (const auto colon = name.find(": "); colon != std::string::npos)
        name.erase(0, colon + 2);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

std::string MatrixText()
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.rows.empty())
        return {};
    std::string notes;
    long held = 0;
    std::string heldWhere;
    for (const auto& [cell, outcome] : t.cells) {
        if (outcome.heldMs > held) {
            held = outcome.heldMs;
            heldWhere = cell.first + " x " + FaultName(cell.second);
        }
    }
    const std::string text =
        matrix_table::Text("step \\ fault", 30, 11, t.rows, t.cells, kFaults, [](FaultKind f) { return FaultName(f); });
    if (held > 0)
        notes += "The main thread was held up to " + std::to_string(held) + " ms at once (" + heldWhere + ").\n";
    return text + notes;
}

// The states entered, repeats folded ("11x40").
static std::string Folded(const std::vector<DFU_STATE>& states)
{
    std::string text;
    for (std::size_t i = 0; i < states.size();) {
        std::size_t n = 1;
        while (i + n < states.size() && states[i + n] == states[i])
            ++n;
        text += (text.empty() ? "" : " ") + std::to_string(int(states[i])) + (n > 1 ? "x" + std::to_string(n) : "");
        i += n;
    }
    return text;
}

// --- the rig ------------------------------------------------------------------------

void MatrixTest::SetUp()
{
    WorldTest::SetUp();
    // The user does what the window asks: a mouse to pair pairs.
    options.pairAgainAfter = sim::Millis(30);
    // The receiver library's waits, shortened like the device object's.
    GetDJSettings().registerTimeoutMs = 300;
    GetDJSettings().busyPauseMs = 20;
    // Shorter than a rest (runPhase's 0.4 s at the least): a run at rest has
    // no mouse-gone period left to run. A mouse slower to leave is asked again, which the
    // run gets over.
    settings.mouseGoneMs = 300;
    // The settings' restore is tried again over a few seconds, as with the
    // default period: a refusal that lasts the fault's 2 s is outlasted.
    settings.restoreRetryMs = 700;
    // The rig sees the error state before its countdown runs out, and holds
    // it while late news comes (errorEndMeetsLateNews).
    settings.exitTicks = 1000;
    endFault.clear();
    closeAnswers = 0;
    closeRefused = false;
    startPresses = 0;
    longestStall = {};
    heal = [] {};
    faultStarted = nullptr;
    activity = [] { return std::size_t(0); };
}

void MatrixTest::TearDown()
{
    heal = nullptr;
    faultStarted = nullptr;
    activity = nullptr;
    WorldTest::TearDown();
}

const char* MatrixTest::RunEndName(RunEnd end)
{
    switch (end) {
        case RunEnd::Finished:
            return "finished";
        case RunEnd::ErrorEnd:
            return "error end";
        case RunEnd::Closed:
            return "closed";
        case RunEnd::CloseRefused:
            return "close refused";
    }
    return "?";
}

void MatrixTest::launch()
{
    startPresses = 0;
    errorNewsPlayed = false;
    if (useRealWorker)
        SetDFUWorker(nullptr);  // the library makes its own
    load(std::make_unique<cReceiverDFU>());
    // After the library's start, which installs its own worker.
    if (!useRealWorker)
        SetDFUWorker(&worker);
}

void MatrixTest::quit() { quitApplication(); }

MatrixTest::Wait MatrixTest::waiting() const
{
    // Requests to the devices under way, or the receiver's flash (the window
    // refuses to close then): it works, however long they take.
    if (delegate->dfu->requestsPending() || delegate->dfu->view().receiverUpdateRunning)
        return Wait::None;
    // The error state is no rest either: its countdown ends the run (a loaded
    // machine runs its timer late; the window's close box stays with Start).
    switch (delegate->dfu->view().state) {
        case DFU_STATE_ASK_TO_START:
            return Wait::User;
        case DFU_STATE_DECIDE:
        case DFU_STATE_DEVICE_LOST:
        case DFU_STATE_PAIR:
        case DFU_STATE_POWER_CYCLE_MOUSE:
            return Wait::Device;
        default:
            return Wait::None;
    }
}

bool MatrixTest::finished() const { return delegate && delegate->dfu->view().state == DFU_STATE_FINISHED; }

bool MatrixTest::terminated() const { return NSApplication::sharedApplication().isTerminated(); }

bool MatrixTest::runPhase(double seconds, const std::function<bool()>& until)
{
    using Clock = std::chrono::steady_clock;
    // Where the user's turn has come (Start offered), a
    // rest is a pause longer than any period of the controller's. Where the
    // application waits for a device (its arrival, its pairing), the news
    // comes through the libraries' threads (enumeration, register reads, the
    // receiver library's events), which a loaded machine runs seconds late:
    // a rest there is a pause well beyond that.
    constexpr auto kUserRest = std::chrono::milliseconds(400);
    constexpr auto kDeviceRest = std::chrono::seconds(5);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto progress = [&] { return activity() + dlg().view().stateHistory.size() + dlg().view().bytesSent; };
    std::size_t last = progress();
    auto lastChange = Clock::now();
    // Where the application waits for the mouse to pair, it opens the
    // receiver's lock again each time the lock closes, and this world's lock
    // closes well within a rest (its seconds are short): those re-openings are
    // its waiting, not work. A stay in the pairing state as long as a rest,
    // with nothing else in it, is a rest too.
    std::size_t pairingFrom = SIZE_MAX;  // where the history's last run of pairing states began
    auto pairingSince = lastChange;
    while (!finished() && !terminated()) {
        if (until && until())
            return true;
        if (dlg().view().state == DFU_STATE_ERROR && !errorNewsPlayed)
            errorEndMeetsLateNews();
        if (dlg().view().state == DFU_STATE_ASK_TO_START && delegate->startButton &&
            !delegate->startButton->isHidden() && startPresses < 4) {
            ++startPresses;
            delegate->startButton->performClick();
        }
        const auto before = Clock::now();
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.002, true);
        const auto now = Clock::now();
        longestStall = std::max(longestStall, std::chrono::duration_cast<std::chrono::milliseconds>(now - before));
        if (const std::size_t p = progress(); p != last) {
            last = p;
            lastChange = now;
        } else if (const Wait wait = waiting();
                   wait != Wait::None && now - lastChange > (wait == Wait::User ? kUserRest : kDeviceRest)) {
            // At rest where the application waits for the user or a device;
            // at rest in the middle of its work (a slow machine) it goes on.
            return true;
        }
        const auto& history = dlg().view().stateHistory;
        std::size_t from = history.size();
        while (from > 0 && history[from - 1] == DFU_STATE_PAIR)
            --from;
        if (dlg().view().state != DFU_STATE_PAIR || from == history.size()) {
            pairingFrom = SIZE_MAX;
        } else if (from != pairingFrom) {
            pairingFrom = from;
            pairingSince = now;
        } else if (now - pairingSince > kDeviceRest && waiting() == Wait::Device) {
            return true;
        }
        if (now > end)
            return false;
    }
    return true;
}

bool MatrixTest::lateNews()
{
    using Clock = std::chrono::steady_clock;
    // A receiver that is flashed is left alone (the error countdown waits for its end).
    const bool flashed = dlg().view().receiverUpdateRunning;
    if (!flashed) {
        world->unplugReceiver();
        world->plugReceiver();
    }
    if (world->mouse->mode() == sim::SimMouse::Mode::Application)
        world->mouse->restart();
    if (flashed)
        return true;
    // Heard: the receiver's handle forgotten, then one known again. The
    // receiver library's enumeration runs seconds late on a loaded machine.
    bool forgot = false;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && !terminated()) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.002, true);
        if (!dlg().view().receiverHandle)
            forgot = true;
        else if (forgot)
            return true;
    }
    return false;
}

void MatrixTest::errorEndMeetsLateNews()
{
    errorNewsPlayed = true;
    auto countdown = dlg().view().exitCountdown;
    dlg().view().exitCountdown = 1000000;  // held
    const bool heard = lateNews();
    if (!terminated()) {
        if (!dlg().view().receiverUpdateRunning && !dlg().AllowClose())
            endFault = std::string("in the error state after late news") + (heard ? "" : " (not heard)") +
                       " a close is refused";
        dlg().view().exitCountdown = std::min(countdown, 2);  // the countdown runs out now
    }
}

MatrixTest::RunEnd MatrixTest::endRun()
{
    if (finished()) {
        // Finished, the run rests whatever a device reports late: a close
        // with that news on its way is done at once.
        const bool heard = lateNews();
        if (!terminated() && !(delegate->mainWindow && delegate->mainWindow->performClose()))
            endFault = std::string("finished, after late news") + (heard ? "" : " (not heard)") +
                       " the window refuses to close";
        return RunEnd::Finished;
    }
    if (terminated())
        return dlg().view().countdownEnded ? RunEnd::ErrorEnd : RunEnd::Closed;
    if (delegate->mainWindow && delegate->mainWindow->performClose())
        return RunEnd::Closed;
    // Refused and remembered (the mouse waits to pair): the run closes
    // itself once the mouse has paired or the pairing lock's time has run out.
    if (!terminated() && delegate->dfu->closeRemembered()) {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::duration<double>(kRunBound);
        while (!terminated() && Clock::now() < end)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
        if (finished())
            return RunEnd::Finished;
    }
    return terminated() ? RunEnd::Closed : RunEnd::CloseRefused;
}

Outcome MatrixTest::runCell(const std::function<Verdict()>& judge)
{
    Outcome out = playCell(judge);
    out.heldMs = static_cast<long>(longestStall.count());
    return out;
}

Outcome MatrixTest::playCell(const std::function<Verdict()>& judge)
{
    launch();
    Outcome out;
    // The fault starts at its request, however late a loaded machine gets
    // there, and lasts 2 s from then, while the run may keep trying; once it
    // is over, the run must end or come to rest.
    if (faultStarted)
        runPhase(kRunBound, faultStarted);
    runPhase(2);
    heal();
    const bool rested = runPhase(kRunBound);
    const RunEnd first = endRun();
    std::string runs = "run 1 (" + std::string(RunEndName(first)) + "): " + Folded(dlg().view().stateHistory);
    if (!rested) {
        out.word = "HANG";
        out.detail = "the first run neither ended nor waited within " + std::to_string(int(kRunBound)) +
                     " s of the fault's end; " + runs;
        return out;
    }
    if (first == RunEnd::CloseRefused) {
        out.word = "HANG";
        out.detail = "the first run waits short of its end and refuses to close; " + runs;
    }
    if (!endFault.empty() && out.word.empty()) {
        out.word = "HANG";
        out.detail = "run 1: " + endFault + "; " + runs;
    }
    // A run that finished with its settings copy still stored (its restore
    // was given up) leaves the restore to the next run.
    const bool copyLeft = first == RunEnd::Finished && SettingsBackup::SavedCopyStored();
    if (first != RunEnd::Finished || copyLeft) {
        quit();
        roomyWaits();
        launch();
        const bool again = runPhase(kRunBound);
        const RunEnd second = endRun();
        if (!again)
            runs += "; the second run neither ended nor waited within " + std::to_string(int(kRunBound)) + " s";
        runs += "; run 2 (" + std::string(RunEndName(second)) + "): " + Folded(dlg().view().stateHistory);
        if (second != RunEnd::Finished) {
            out.word = out.word.empty() ? "STUCK" : out.word;
            out.detail = "a second run does not complete the update; " + runs;
            return out;
        }
        if (!endFault.empty() && out.word.empty()) {
            out.word = "HANG";
            out.detail = "run 2: " + endFault + "; " + runs;
        }
    }
    if (const Verdict v = judge(); !v.word.empty()) {
        out.word = v.word;
        out.detail = v.why + "; " + runs;
        return out;
    }
    if (!out.word.empty())
        return out;
    out.good = true;
    out.word = first == RunEnd::Finished   ? (copyLeft ? "done, 2nd" : "done")
               : first == RunEnd::ErrorEnd ? "error, 2nd"
                                           : "quit, 2nd";
    out.detail = runs;
    return out;
}

void MatrixTest::roomyWaits()
{
    // Read by the libraries' threads: changed only while none runs.
    DFUSettings& dfu = GetDFUSettings();
    for (DFUSetting* wait : {&dfu.commandTimeoutMs, &dfu.pageEraseTimeoutMs, &dfu.heldLineTimeoutMs,
                             &dfu.firstByteTimeoutMs, &dfu.firstByteSignedTimeoutMs, &dfu.blockEraseTimeoutMs,
                             &dfu.openBlockTimeoutMs, &dfu.closeTimeoutMs, &dfu.closeSignedTimeoutMs})
        *wait = std::max<std::uint32_t>(*wait, kRoomyWaitMs);
    GetDJSettings().registerTimeoutMs = kRoomyWaitMs;
    devio::MacOSDevice::setDefaultCommandTimeoutMs(int(kRoomyWaitMs));
}

void MatrixTest::playRow(const char* row, std::span<const KnownBad> knownBad,
                         const std::function<Outcome(FaultKind)>& cell)
{
    for (FaultKind fault : kFaults) {
        SCOPED_TRACE(std::string(row) + " x " + FaultName(fault));
        Judge(row, fault, cell(fault), knownBad);
        TearDown();
        SetUp();
    }
}

void MatrixTest::askToClose()
{
    dispatch_async(dispatch_get_main_queue(), [this] {
        if (!delegate || !delegate->mainWindow)
            return;
        ++closeAnswers;
        if (!delegate->mainWindow->performClose())
            closeRefused = true;
    });
}

}  // namespace fault_matrix
