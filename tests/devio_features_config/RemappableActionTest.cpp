// Persistent remappable action (0x1C00): presets, error 1 for failed sends,
// error 2 for short replies.
#include "ConfigFixture.h"
#include "Feature1C00PersistentRemappableAction.h"

namespace config_test {
namespace {

using devio::IFeature1C00PersistentRemappableAction;
using Action = IFeature1C00PersistentRemappableAction::PersistentAction;
using sim::Fault;

// Flattens an action into one vector so a whole record is checked in one expectation, in wire
// order: reply 3's bytes 00 50, 01, 02, 12 34, 03, 04 decode to first 0x50, second 1, third 2,
// fourth 0x1234 and the two fifth bytes 3 and 4.
std::vector<unsigned> fields(const Action& a) { return {a.first, a.second, a.third, a.fourth, a.fifth[0], a.fifth[1]}; }
// What the getter leaves in an action when the reply is too short: all ones in the two wide fields
// and 0xFF in each byte field.
const std::vector<unsigned> kPresets = {0xFFFFFFFF, 0xFF, 0xFF, 0xFFFFFFFF, 0xFF, 0xFF};

TEST_F(ConfigFeatureTest, PersistentRemappableAction1C00)
{
    auto f = open<IFeature1C00PersistentRemappableAction>();
    ASSERT_TRUE(f);
    table->reply(0, {0x01, 0x02});
    table->reply(1, {0x05, 0x03});
    table->reply(2, {0x00, 0xC3});
    table->reply(3, {0x00, 0x50, 0x01, 0x02, 0x12, 0x34, 0x03, 0x04});
    // Function 4's parameters are kept in the "action" register, so the final check sees what the
    // setter last wrote.
    table->write(4, "action");
    table->reply(5, {});
    table->reply(6, {});
    unsigned info = 9, control = 9;
    int first = 9, second = 9;
    Action action;
    runTable({
        {"getFeatureInfo",
         [&] { return f->getFeatureInfo(info); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(info, 0x0102u); }},
        {"getCount",
         [&] { return f->getCount(first, second); },
         {{1, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(first, 5);
             EXPECT_EQ(second, 3);
         }},
        {"getCidInfo(1, 2)",
         [&] { return f->getCidInfo(1, 2, control); },
         {{2, {0x01, 0x02}}},
         true,
         -1,
         [&] { EXPECT_EQ(control, 0xC3u); }},
        {"getPersistentAction(0x10050, 3)",
         [&] { return f->getPersistentAction(0x10050, 3, action); },
         {{3, {0x00, 0x50, 0x03}}},
         true,
         -1,
         [&] {
             // The request for 0x10050 carried only 00 50, so just the low 16 bits of the first
             // argument are sent.
             EXPECT_EQ(fields(action), (std::vector<unsigned>{0x50, 1, 2, 0x1234, 3, 4}));
         }},
        {"setPersistentAction(0x0050, 1, 2, 0x1234, 3)",
         [&] { return f->setPersistentAction(0x0050, 1, 2, 0x1234, 3); },
         {{4, {0x00, 0x50, 0x01, 0x02, 0x12, 0x34, 0x03}}}},
        {"resetPersistentAction(0x0050, 2)",
         [&] { return f->resetPersistentAction(0x0050, 2); },
         {{5, {0x00, 0x50, 0x02}}}},
        {"resetToFactorySettings(7)", [&] { return f->resetToFactorySettings(7); }, {{6, {0x07}}}},
        {"getPersistentAction on 3 bytes: the presets",
         [&] {
             // The truncation length counts four header bytes, so 7 leaves a 3-byte payload (00 50
             // 00), too short for an action; the call fails with error 2 and overwrites the action
             // with the presets.
             model->addFault(Fault::truncate(7).on(0x1C00, 3));
             return f->getPersistentAction(0x0050, 0, action);
         },
         {{3, {0x00, 0x50, 0x00}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(fields(action), kPresets); }},
        {"a refused request is error 1",
         [&] {
             // The device refuses the next request; this feature reports error 1 instead of the
             // device's code, leaves the system error at 0 and sets the output to all ones.
             table->queueError(sim::Hpp20Error::InvalidArgument);
             return f->getCidInfo(3, 4, control);
         },
         {{2, {0x03, 0x04}}},
         false,
         devio::ErrGeneric,
         [&] {
             EXPECT_EQ(control, 0xFFFFFFFFu);
             EXPECT_EQ(devio::errcode_sys, 0u);
         }},
        {"a refused setter is error 1",
         [&] {
             table->queueError(sim::Hpp20Error::InvalidArgument);
             return f->resetToFactorySettings(1);
         },
         {{6, {0x01}}},
         false,
         devio::ErrGeneric},
    });
    // Only the setter writes the register; the two resets go to functions 5 and 6, so its bytes
    // remain.
    EXPECT_EQ(table->reg("action"), (Bytes{0x00, 0x50, 0x01, 0x02, 0x12, 0x34, 0x03}));

    // Away: error 1 with the presets, nothing kept for later.
    reconnect([&] {
        // Clearing first makes each errcode check reflect only the calls made while the device is
        // away.
        devio::clearError();
        first = second = 9;
        info = 9;
        EXPECT_FALSE(f->getCount(first, second));
        EXPECT_EQ(devio::errcode, devio::ErrGeneric);
        // Failed getters still write their outputs: -1 for both counts and 0 for the info.
        EXPECT_EQ(first, -1);
        EXPECT_EQ(second, -1);
        EXPECT_FALSE(f->getFeatureInfo(info));
        EXPECT_EQ(info, 0u);
        EXPECT_FALSE(f->setPersistentAction(0x0050, 1, 2, 3, 4));
        EXPECT_EQ(devio::errcode, devio::ErrGeneric);
        // Nothing is queued for replay, which the unchanged count of function-4 calls after
        // reconnecting also shows.
        EXPECT_FALSE(device->pending());
    });
    EXPECT_EQ(table->calls(4), 1u);
}

}  // namespace
}  // namespace config_test
