// The receiver's rows of the fault matrix: an up-to-date mouse behind an
// outdated receiver, the application updating the receiver through the
// receiver library and its own update worker (the receiver's signed
// block-mode bootloader), then pairing the mouse again. Each step meets each
// fault; the world heals once the first run rests; a run that does not finish
// is closed and the updater runs again. The cell ends well when a run
// finished with the receiver on its new firmware, the mouse paired behind it,
// and the bootloader's flash free of violations.
#include <cerrno>

#include "DFUSettings.h"
#include "MatrixRig.h"
#include "sim/receiver/Scheduler.h"

namespace fault_matrix {
namespace {

using updater_test::MouseVersion;
using updater_test::WriteReceiverImages;

using sim::Millis;
using Fault = sim::ReceiverBootloader::Fault;
using sim::RegisterFault;

constexpr sim::Byte kSwitchRegister = 0xF0, kPairingRegister = 0xB2;
constexpr sim::Byte kControl = 0xD0, kLine = 0xC0, kSignature = 0xE0, kLeave = 0x70;

// Where a step's fault starts: a register of the receiver (its `skip`+1-th
// access) or a command of its bootloader (its `occurrence`+1-th, of one
// operation of 0xD0).
struct ReceiverStep {
    const char* name;
    int reg;        // the receiver's register, or -1
    int command;    // the bootloader's command, or -1
    int operation;  // of 0xD0: 0 erase; -1 any
    int skip;       // accesses or commands that pass first
};

const ReceiverStep kReceiverSteps[] = {
    {"receiver: switch to bootloader", kSwitchRegister, -1, -1, 0},
    {"receiver: erase", -1, kControl, 0, 0},
    {"receiver: write", -1, kLine, -1, 60},
    {"receiver: signature", -1, kSignature, -1, 4},
    {"receiver: restart", -1, kLeave, -1, 0},
    // The first access to the pairing register unpairs the mouse before the update.
    {"receiver: pairing", kPairingRegister, -1, -1, 1},
};

class ReceiverMatrix : public MatrixTest {
protected:
    void SetUp() override
    {
        MatrixTest::SetUp();
        useRealWorker = true;
        DFUSettings& s = GetDFUSettings();
        s = DFUSettings{};
        // How long the library waits for what comes back after a switch or
        // after the bootloader is left: the simulated receiver's return is
        // posted to the rig's scheduler, which a loaded machine runs seconds
        // late (at 1.5 s a bootloader that came back late was missed, and an
        // unfinished flash was taken for done).
        s.DefaultMaxUSBEnumerationTimeInMS = 8000;
        for (DFUSetting* t : {&s.commandTimeoutMs, &s.pageEraseTimeoutMs, &s.heldLineTimeoutMs, &s.firstByteTimeoutMs,
                              &s.firstByteSignedTimeoutMs, &s.blockEraseTimeoutMs, &s.openBlockTimeoutMs,
                              &s.closeTimeoutMs, &s.closeSignedTimeoutMs})
            *t = 200;
        s.leaveTimeoutMs = 10;
        s.versionPauseMs = 0;
        s.recoveryPauseMs = 0;
        s.statusPauseMs = 0;
        options.mainBuild = 0x0023;
        options.radioBuild = 0x0019;
        options.receiverFirmware.build = 0x0035;  // "RQR_039_004_00035": outdated
        WriteReceiverImages(bundle);
    }

    void TearDown() override
    {
        if (world) {
            // No hook of a fault that did not come is left to call the scheduler.
            world->receiver->receiver->clearFaults();
            world->receiver->bootloader->clearFaults();
        }
        scheduler.reset();
        MatrixTest::TearDown();
        GetDFUSettings() = DFUSettings{};
    }

    void makeWorld()
    {
        world = std::make_unique<sim::UpdaterWorld>(options);
        scheduler = std::make_unique<sim::Scheduler>();
        activity = [unit = world->receiver.get()] {
            return unit->receiver->accesses().size() + unit->bootloader->commands().size() + unit->switches();
        };
    }

    // Runs `work` on the test's own thread: the models' hooks must not call them.
    std::function<void()> later(std::function<void()> work)
    {
        sim::Scheduler* s = scheduler.get();
        return [s, work = std::move(work)] { s->post(Millis(0), work); };
    }

    void arm(const ReceiverStep& step, FaultKind fault)
    {
        auto unit = world->receiver.get();
        auto backend = world->backend;
        const bool onReceiver = step.reg >= 0;
        auto node = [unit, onReceiver] { return onReceiver ? unit->receiverId() : unit->bootloaderId(); };
        std::function<void()> action;
        switch (fault) {
            case FaultKind::Unplug:
                action = later([unit] { unit->unplug(); });
                break;
            case FaultKind::LinkLoss:
                action = later([backend, node] {
                    sim::hid::TransportFaults broken;
                    broken.failWrites = -1;
                    broken.writeErrno = EIO;
                    broken.dropInput = -1;
                    backend->setFaults(node(), broken);
                });
                break;
            case FaultKind::Close:
                action = [this] { askToClose(); };
                break;
            default:
                break;
        }
        if (onReceiver) {
            RegisterFault f;
            switch (fault) {
                case FaultKind::Silence:
                    f = RegisterFault::silence().always();
                    break;
                case FaultKind::ErrorReply:
                    f = RegisterFault::error(sim::Hpp10Error::InvalidValue).always();
                    break;
                case FaultKind::Busy:
                    f = RegisterFault::error(sim::Hpp10Error::Busy).count(3);
                    break;
                case FaultKind::WrongEcho:
                    // A reply to another register comes first.
                    f = RegisterFault::before({0x10, 0xFF, 0x81, 0x07, 0x00, 0x00, 0x00});
                    break;
                case FaultKind::LateReply:
                    f = RegisterFault::delayBy(Millis(600));
                    break;
                default:
                    f = RegisterFault::call(action);
                    break;
            }
            f.on(step.reg).at(0xFF).skipping(step.skip);
            unit->receiver->addFault(f);
        } else {
            Fault f;
            f.command = sim::Byte(step.command);
            f.operation = step.operation;
            f.occurrence = step.skip;
            switch (fault) {
                case FaultKind::Silence:
                    f.kind = Fault::Kind::Silence;
                    f.times = -1;
                    break;
                case FaultKind::WrongEcho:
                    f.kind = Fault::Kind::WrongEcho;
                    break;
                case FaultKind::LateReply:
                    f.kind = Fault::Kind::Late;
                    break;
                case FaultKind::ErrorReply:
                case FaultKind::Busy:
                    return;  // the bootloader has neither: it echoes a command or stays silent
                default:
                    f.kind = Fault::Kind::Call;
                    f.action = action;
                    break;
            }
            unit->bootloader->addFault(f);
        }
        heal = [this, unit, backend] {
            unit->receiver->clearFaults();
            unit->bootloader->clearFaults();
            // A fault's action posted before (a pull, a broken link) has
            // happened: a loaded machine may run it late, after the heal,
            // which would leave the receiver out for good.
            scheduler->drain();
            for (auto id : {unit->receiverId(), unit->bootloaderId()})
                if (id != 0)
                    backend->setFaults(id, {});
            if (unit->mode() == sim::ReceiverUnit::Mode::Away) {
                // Back in: its bootloader stays when the flash holds no whole image.
                if (unit->bootloader->image() == sim::ReceiverBootloader::Image::Broken)
                    unit->enterBootloader();
                else
                    unit->plug();
            }
        };
    }

    Outcome run(const ReceiverStep& step, FaultKind fault)
    {
        makeWorld();
        if (step.reg < 0 && (fault == FaultKind::ErrorReply || fault == FaultKind::Busy))
            return Outcome{"n/a", true, "the bootloader has no error or busy answer"};
        arm(step, fault);
        return runCell([&]() -> Verdict {
            std::string wrong;
            const auto firmware = world->receiver->receiver->firmware();
            if (firmware.build != 0x0036)
                wrong += ", the receiver's firmware build is " + std::to_string(firmware.build);
            if (const auto v = world->receiver->bootloader->violations(); !v.empty())
                wrong += ", bootloader flash: " + v.front();
            if (!world->mousePaired())
                wrong += ", the mouse is not paired";
            if (MouseVersion(*world->mouse) != "1.5.23")
                wrong += ", the mouse runs " + MouseVersion(*world->mouse);
            return {wrong.empty() ? "" : "WRONG", wrong.empty() ? "" : wrong.substr(2)};
        });
    }

    std::unique_ptr<sim::Scheduler> scheduler;
};

class ReceiverRows : public ReceiverMatrix, public ::testing::WithParamInterface<int> {};

// Without a fault the receiver's update and the pairing complete in one run.
TEST_F(ReceiverMatrix, WithoutAFaultOneRunCompletes)
{
    makeWorld();
    roomyWaits();  // no fault to play
    launch();
    ASSERT_TRUE(runPhase(kRunBound)) << history();
    EXPECT_TRUE(finished()) << history();
    EXPECT_EQ(world->receiver->receiver->firmware().build, 0x0036);
    EXPECT_TRUE(world->mousePaired());
    EXPECT_TRUE(world->receiver->bootloader->violations().empty());
}

TEST_P(ReceiverRows, EveryFault)
{
    const ReceiverStep& step = kReceiverSteps[GetParam()];
    playRow(step.name, {}, [&](FaultKind fault) { return run(step, fault); });  // every cell ends well
}

INSTANTIATE_TEST_SUITE_P(Steps, ReceiverRows, ::testing::Range(0, int(std::size(kReceiverSteps))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return RowTestName(kReceiverSteps[info.param].name);
                         });

}  // namespace
}  // namespace fault_matrix
