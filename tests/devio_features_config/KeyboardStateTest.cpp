// Lock key state (0x4220) and keyboard layout (0x4540).
#include "ConfigFixture.h"
#include "Feature4220LockKeyState.h"
#include "Feature4540KBLayout.h"

namespace config_test {
namespace {

using devio::IFeature4220LockKeyState;
using devio::IFeature4540KBLayout;

struct LockKeys : Recording<IFeature4220LockKeyState::Report> {
    void onLockKeyChange(short lockStates) override { add("onLockKeyChange", lockStates); }
};

TEST_F(ConfigFeatureTest, LockKeyState4220)
{
    auto f = open<IFeature4220LockKeyState>();
    ASSERT_TRUE(f);
    table->read(0, "locks");
    // Preset to 0x05 so the first get has a value to read through function 0.
    table->setRegister("locks", {0x05});
    short locks = 0;
    std::string trace;
    // Unlike the layout below, the lock state is asked on every call, even with nullptr.
    runTable({
        {"GetLockState",
         [&] { return traceCall(trace, [&] { return f->GetLockState(&locks); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(locks, 5);
             EXPECT_NE(trace.find("(*lockStates = 5)"), std::string::npos) << trace;
         }},
        {"GetLockState twice: asked twice",
         [&] {
             // Changed so that a kept 5 would show; the first call must read 2.
             table->setRegister("locks", {0x02});
             return f->GetLockState(&locks) && f->GetLockState(nullptr);
         },
         {{0, {}}, {0, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(locks, 2); }},
    });

    LockKeys rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Only the first byte counts: a two-byte report gives 5 and an empty one gives nothing,
    // whatever the first column.
    runEvents(rec, {
                       {0, {0x05}, {"onLockKeyChange(5)"}},
                       {9, {0x05, 0x01}, {"onLockKeyChange(5)"}},
                       {0, {}, {}},
                   });
    // This time through the run loop.
    expectThroughRunLoop<LockKeys>(f, [&] { table->notify(3, {0x01}); }, {"onLockKeyChange(1)"});
}

TEST_F(ConfigFeatureTest, KeyboardLayout4540)
{
    auto f = open<IFeature4540KBLayout>();
    ASSERT_TRUE(f);
    // 0x12 is layout 18; it is asked once, and both calls trace it.
    table->reply(0, {0x12});
    int layout = 0;
    std::string trace;
    runTable({
        {"GetKeyboardLayout twice: asked once",
         [&] { return traceCall(trace, [&] { return f->GetKeyboardLayout(layout) && f->GetKeyboardLayout(layout); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(layout, 0x12);
             EXPECT_EQ(occurrences(trace, "(layout = 18)"), 2u) << trace;
         }},
    });
}

}  // namespace
}  // namespace config_test
