// The mouse's rows of the fault matrix: the update of an outdated mouse with
// settings of its own, each step meeting each fault, the application over the
// simulated world. A fault starts at a chosen request of the step and lasts
// until the first run comes to rest; then the world is healed (the cable back
// in, the device answering again) and the run may go on. A run that does not
// finish is closed (or, when it refuses, dropped as a killed process) and the
// updater runs a second time. The cell ends well when one of the runs
// finished with the new firmware on the mouse, its settings back, the mouse
// still paired and the transfer feature's flash free of violations.
#include <atomic>
#include <memory>
#include <cerrno>

#include "MatrixRig.h"

namespace fault_matrix {
namespace {

using updater_test::MouseVersion;

using Mode = sim::SimMouse::Mode;
using sim::Millis;

// Where a step's fault starts: the `skip`+1-th request to `feature`
// (function `function`, -1 any) of the application or bootloader model.
struct MouseStep {
    const char* name;
    bool bootloader;
    std::uint16_t feature;
    int function;
    // The requests of that kind that pass first, given the packets of the two images.
    int (*skip)(int mainPackets, int radioPackets);
    int (*packet)(int mainPackets, int radioPackets);  // the transfer's packet number there; -1: none
};

int none(int, int) { return -1; }
int zero(int, int) { return 0; }

const MouseStep kMouseSteps[] = {
    {"mouse: detection", false, 0x0003, -1, zero, none},
    {"mouse: backup", false, 0x8100, 5, [](int, int) { return 100; }, none},
    {"mouse: bootloader entry", false, 0x00C2, 1, zero, none},
    {"mouse: transfer start", true, 0x00D0, 4, zero, none},
    {"mouse: main image", true, 0x00D0, -1, [](int m, int) { return m / 2; }, [](int m, int) { return m / 2; }},
    {"mouse: radio image", true, 0x00D0, -1, [](int m, int r) { return m + r / 2; }, [](int, int r) { return r / 2; }},
    {"mouse: last packet", true, 0x00D0, -1, [](int m, int r) { return m + r - 1; }, [](int, int r) { return r - 1; }},
    {"mouse: restart", true, 0x00D0, 5, zero, none},
    {"mouse: restore", false, 0x8100, 7, [](int, int) { return 100; }, none},
};

// Cells that do not end well today (docs/fault-matrix.md).
constexpr const char* kNoBackup =
    "the update goes on without a backup when the mouse does not give its settings (kept as designed: a mouse whose "
    "settings cannot be read is still updated); the new firmware starts from its defaults";
const KnownBad kMouseKnownBad[] = {
    {"mouse: backup", FaultKind::ErrorReply, kNoBackup},
};

class MouseMatrix : public MatrixTest {
protected:
    void TearDown() override
    {
        MatrixTest::TearDown();
        lostIn = 0;
    }

    void makeWorld()
    {
        world = std::make_unique<sim::UpdaterWorld>(options);
        world->setNonDefaultSettings();
        activity = [mouse = world->mouse] { return mouse->switches(); };
    }

    // The fault begins at the step's request, on the model that takes it.
    void arm(const MouseStep& s, FaultKind fault)
    {
        const int mainPackets = int(mainImage.size() / 16), radioPackets = int(radioImage.size() / 16);
        auto mouse = world->mouse;
        auto backend = world->backend;
        auto model = s.bootloader ? mouse->bootloaderModel : mouse->applicationModel;
        sim::HidppDevice* device = model.get();
        const int packet = s.packet(mainPackets, radioPackets);
        const std::uint16_t feature = s.feature;
        const int function = s.function;
        const Mode mode = s.bootloader ? Mode::Bootloader : Mode::Application;
        std::function<void(const sim::Request&)> action;
        switch (fault) {
            case FaultKind::Unplug:
                // The cable is pulled; it goes back in when the world heals.
                action = [this, mouse, backend, mode](const sim::Request&) {
                    lostIn = mode == Mode::Bootloader ? 2 : 1;
                    backend->unplug(mouse->node());
                };
                break;
            case FaultKind::Silence:
                action = [device](const sim::Request&) { device->setSilent(true); };
                break;
            case FaultKind::ErrorReply:
                action = [device, feature, function](const sim::Request&) {
                    device->addFault(
                        sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(feature, function).always());
                };
                break;
            case FaultKind::Busy:
                if (packet >= 0) {
                    // The transfer's own busy status, then its status event.
                    action = [mouse, packet](const sim::Request&) { mouse->flash->busyAt(unsigned(packet)); };
                } else {
                    action = [device, feature, function](const sim::Request&) {
                        device->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::Busy).on(feature, function).count(3));
                    };
                }
                break;
            case FaultKind::WrongEcho:
                // Another program's reply (another software ID) instead of ours.
                action = [device, feature, function](const sim::Request& rq) {
                    device->addFault(sim::Fault::foreignSwid(rq.swid % 15 + 1).on(feature, function));
                };
                break;
            case FaultKind::LinkLoss:
                // The device stays, its reports no longer get through.
                action = [mouse, backend](const sim::Request&) {
                    sim::hid::TransportFaults broken;
                    broken.failWrites = -1;
                    broken.writeErrno = EIO;
                    broken.dropInput = -1;
                    backend->setFaults(mouse->node(), broken);
                };
                break;
            case FaultKind::LateReply:
                // Past the device object's patience and the packet timer's.
                action = [device, feature, function](const sim::Request&) {
                    device->addFault(sim::Fault::delayBy(Millis(600)).on(feature, function));
                };
                break;
            case FaultKind::Close:
                action = [this](const sim::Request&) { askToClose(); };
                break;
        }
        auto met = std::make_shared<std::atomic<bool>>(false);
        faultStarted = [met] { return met->load(); };
        model->addFault(sim::Fault::call([met, action = std::move(action)](const sim::Request& rq) {
                            met->store(true);
                            action(rq);
                        })
                            .on(feature, function)
                            .skipping(s.skip(mainPackets, radioPackets)));
        heal = [this, mouse, backend] {
            for (auto& m : {mouse->applicationModel, mouse->bootloaderModel}) {
                m->setSilent(false);
                m->clearFaults();
            }
            if (const auto node = mouse->node())
                backend->setFaults(node, {});
            if (mouse->mode() == Mode::Away && lostIn != 0)
                lostIn == 2 ? mouse->enterBootloader() : mouse->restart();
        };
    }

    Outcome run(const MouseStep& step, FaultKind fault)
    {
        makeWorld();
        const auto before = world->settings();
        arm(step, fault);
        return runCell([&]() -> Verdict {
            std::string wrong;
            if (MouseVersion(*world->mouse) != "1.5.23")
                wrong += ", the mouse runs " + MouseVersion(*world->mouse);
            if (const auto v = world->mouse->flash->violations(); !v.empty())
                wrong += ", flash: " + v.front();
            if (!world->mousePaired())
                wrong += ", the mouse is no longer paired";
            if (world->settings() != before) {
                const auto now = world->settings();
                std::string which;
                if (now.profiles != before.profiles)
                    which += " profiles";
                if (now.activeProfile != before.activeProfile)
                    which += " active profile";
                if (now.activeResolution != before.activeResolution)
                    which += " resolution";
                if (now.ledSettings != before.ledSettings)
                    which += " LEDs";
                if (now.startUpLighting != before.startUpLighting)
                    which += " start-up lighting";
                return {"LOST", "the mouse's settings are not back:" + which + wrong};
            }
            return {wrong.empty() ? "" : "WRONG", wrong.empty() ? "" : wrong.substr(2)};
        });
    }

    std::atomic<int> lostIn{0};  // the cable was pulled in application mode (1) or in the bootloader (2)
};

class MouseRows : public MouseMatrix, public ::testing::WithParamInterface<int> {};

// Without a fault the mouse's update completes in one run, its settings back.
TEST_F(MouseMatrix, WithoutAFaultOneRunCompletes)
{
    makeWorld();
    const auto before = world->settings();
    roomyWaits();  // no fault to play
    launch();
    ASSERT_TRUE(runPhase(kRunBound)) << history();
    EXPECT_TRUE(finished()) << history();
    EXPECT_EQ(MouseVersion(*world->mouse), "1.5.23");
    EXPECT_EQ(world->settings(), before);
    EXPECT_TRUE(world->mouse->flash->violations().empty());
}

TEST_P(MouseRows, EveryFault)
{
    const MouseStep& step = kMouseSteps[GetParam()];
    playRow(step.name, kMouseKnownBad, [&](FaultKind fault) { return run(step, fault); });
}

INSTANTIATE_TEST_SUITE_P(Steps, MouseRows, ::testing::Range(0, int(std::size(kMouseSteps))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return RowTestName(kMouseSteps[info.param].name);
                         });

}  // namespace
}  // namespace fault_matrix
