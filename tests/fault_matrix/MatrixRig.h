#pragma once
// The fault matrix: each step of the update of the mouse and of its receiver
// meets each fault the simulated world can play, while the real application
// (its controller and window over the real device I/O and receiver
// libraries) runs the update. A cell is judged on where it leaves the user:
// the update done, or done by a second run of the updater, the mouse's
// settings back, the flash models free of violations, nothing hung.
#include <chrono>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "WorldFixture.h"

namespace fault_matrix {

enum class FaultKind { Unplug, Silence, ErrorReply, Busy, WrongEcho, LinkLoss, LateReply, Close };
inline constexpr FaultKind kFaults[] = {FaultKind::Unplug,    FaultKind::Silence,   FaultKind::ErrorReply,
                                        FaultKind::Busy,      FaultKind::WrongEcho, FaultKind::LinkLoss,
                                        FaultKind::LateReply, FaultKind::Close};
// A row's ctest time-out counts its cells (tests/fault_matrix/CMakeLists.txt).
static_assert(std::size(kFaults) == Q620_MATRIX_FAULTS, "a row's time-out counts one cell per fault");
const char* FaultName(FaultKind fault);

// How a cell ended: `word` is what the matrix shows.
struct Outcome {
    std::string word;
    bool good = false;
    std::string detail;  // what went wrong, with the states the runs went through
    long heldMs = 0;     // the longest pass of the main run loop (a window that does not answer)
};

// The outcomes of this process, printed as the matrix when it ends.
void Record(const std::string& row, FaultKind fault, const Outcome& outcome);
std::string MatrixText();

// A cell that does not end well today, and why (docs/fault-matrix.md).
// `settled`: it never ends well today (the suite fails when it does, so that
// the list follows); otherwise its end depends on the timing of the run.
struct KnownBad {
    const char* row;
    FaultKind fault;
    const char* reason;
    bool settled = true;
};

// Records the cell and expects it to end well, or, when it is on the list of
// cells that do not, to still end badly (the list and the document follow).
void Judge(const std::string& row, FaultKind fault, const Outcome& outcome, std::span<const KnownBad> knownBad);

// The test name of a row: its step after the device ("mouse: main image" -> "main_image").
std::string RowTestName(const char* row);

// One run of the updater after another over one simulated world, the user
// pressing Start whenever it is offered and closing the window once nothing
// moves any more.
class MatrixTest : public updater_test::WorldTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // How a run ended.
    enum class RunEnd { Finished, ErrorEnd, Closed, CloseRefused };
    static const char* RunEndName(RunEnd end);

    // The application starts (again, over the same world and user defaults).
    void launch();
    // The application goes as a process that ended does (the user defaults stay).
    void quit();
    // Runs until the run finished, ended in its error state, or waits with
    // nothing moving for a while (`activity` and the controller tell the
    // progress); presses Start when offered. False when it neither ended nor
    // waited within `seconds`.
    // With `until`: also ends (true) as soon as it holds.
    bool runPhase(double seconds, const std::function<bool()>& until = nullptr);
    // After a phase: finished, error end, or the window is closed now. A
    // finished run meets late news (lateNews) and must then close at once.
    RunEnd endRun();
    // The news a device may bring after the run's end: the receiver
    // enumerates again (with the mouse behind it, which pairs when the lock
    // is open for it) and the mouse enumerates again. True once the
    // application has heard of the receiver again (within a bound).
    bool lateNews();
    // The error state has come: the countdown is held while late news comes,
    // a close would be taken at once, and then the countdown runs out.
    void errorEndMeetsLateNews();
    // What the end of a run did wrong after late news (empty: nothing).
    std::string endFault;
    bool errorNewsPlayed = false;  // errorEndMeetsLateNews ran in this run
    bool finished() const;
    // In a state where the application waits for the user or for a device,
    // with no request to a device under way (None: it works).
    enum class Wait { None, User, Device };
    Wait waiting() const;
    bool terminated() const;

    // What is wrong at the end of a cell: the word of the matrix and why
    // (an empty word: nothing).
    struct Verdict {
        std::string word;
        std::string why;
    };
    // One cell, the fault armed and the world made: the first run until it
    // rests, the world healed, the rest of the first run, a second run when
    // the first did not finish; then `judge` looks at the world.
    Outcome runCell(const std::function<Verdict()>& judge);
    // Every fault of a row: each cell judged, then a fresh fixture for the next.
    void playRow(const char* row, std::span<const KnownBad> knownBad, const std::function<Outcome(FaultKind)>& cell);
    Outcome playCell(const std::function<Verdict()>& judge);

    // A run's bound once the fault is over (or without one): generous for a
    // loaded machine (a receiver's flash after a link loss took more than
    // 10 s under a stress run); only a run that neither ends nor waits uses
    // it up.
    static constexpr double kRunBound = 60;
    // The fault has started (its request came); unset: not known, the fault
    // lasts the first 2 s of the run.
    std::function<bool()> faultStarted;
    // The world's faults are over: called between the phases of the first run.
    std::function<void()> heal;
    // Before a run that meets no fault (the second run over a healed world,
    // a run without a fault), when no library runs: no wait of the
    // application's for a device's answer needs to run out there, so the
    // device object's requests, the receiver library's register reads and
    // the receiver's bootloader commands get the waits a loaded machine
    // needs instead of the short ones the faults are played with.
    static constexpr std::uint32_t kRoomyWaitMs = 3000;
    void roomyWaits();
    // Counts that grow while the update makes progress (requests the devices took ...).
    std::function<std::size_t()> activity;
    // The user asked the window to close (the action posts it to the main queue).
    void askToClose();
    int closeAnswers = 0;  // performClose answered (true or false), main thread
    bool closeRefused = false;
    bool useRealWorker = false;  // the receiver library's own update worker
    int startPresses = 0;
    std::chrono::milliseconds longestStall{};  // the longest pass of the main run loop
};

}  // namespace fault_matrix
