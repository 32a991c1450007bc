// The simulated 0x6501 beyond what the feature class sends: slices of more
// than one byte, several parameters in one write, and refused indexes.
#include "GesturesFixture.h"

namespace config_test {
namespace {

TEST_F(GesturesTest, SimulatorSlicesAndStores)
{
    auto f = openGestures(fourteenGestures());
    ASSERT_TRUE(f);
    // Enable positions 0 and 9 are set, so the two-byte read gives 0x01 (bit 0) and 0x02 (bit 9 -
    // 8 = 1).
    gestures->setEnabled(0, true);
    gestures->setEnabled(9, true);
    gestures->setDiverted(0, true);
    struct Case {
        std::string what;
        unsigned fn;
        Bytes params;
        long error;   // -1: a reply
        Bytes reply;  // its first bytes
    };
    // The simulator's HPP 2.0 error as the device object reports it, offset by ErrHpp20Base.
    const long invalid = devio::ErrHpp20Base + sim::Hpp20Error::InvalidArgument;
    // After index and count, the divert write pairs a mask with a value for each byte. Mask 0x81
    // with value 0x80 clears position 0 and sets 7, and mask 0x01 with value 0x01 sets 8, hence
    // the read-back 0x80, 0x01. The parameter write gives each index followed by its full width.
    const Case cases[] = {
        {"read two bytes of the enable bitmap", 1, {0x00, 0x02, 0xFF, 0x03}, -1, {0x01, 0x02}},
        {"write two bytes of the divert bitmap",
         4,
         {0x00, 0x02, 0x81, 0x80, 0x01, 0x01},
         -1,
         {0x00, 0x02, 0x81, 0x80, 0x01, 0x01}},
        {"read them back", 3, {0x00, 0x02, 0xFF, 0xFF}, -1, {0x80, 0x01}},
        {"write two parameters", 8, {0x00, 0xAA, 0xBB, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFF}, -1, {0x00, 0xAA}},
        {"a parameter the device does not have", 8, {0x05, 0x01, 0xFF}, invalid, {}},
        {"a specification the device does not have", 5, {0x07, 0xFF}, invalid, {}},
        {"a function the feature does not have", 9, {}, devio::ErrHpp20Base + sim::Hpp20Error::InvalidFunctionId, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes reply;
        const bool ok = base()->sendFeatureCommand(int(c.fn), c.params, reply, devio::NoCache);
        EXPECT_EQ(ok, c.error < 0);
        if (!ok) {
            EXPECT_EQ(devio::errcode, static_cast<devio::ErrorCode>(c.error));
            continue;
        }
        // Replies may be longer than the expected bytes; only that prefix is compared.
        ASSERT_GE(reply.size(), c.reply.size());
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(c.reply.size())), c.reply);
    }
    EXPECT_FALSE(gestures->diverted(0)) << "cleared by the masked write";
    EXPECT_TRUE(gestures->diverted(7));
    EXPECT_TRUE(gestures->diverted(8));
    EXPECT_EQ(gestures->paramValue(0), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(gestures->paramValue(1), (Bytes{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace config_test
