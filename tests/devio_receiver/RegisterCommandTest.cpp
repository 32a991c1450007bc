// The receiver's register commands, byte by byte, and how their replies are read.
#include "ReceiverFixture.h"

namespace rxtest {
namespace {

using devio::AmbrelBus;
using devio::HPP10Command;
using sim::RegisterFault;

// Fixture that builds a simulated receiver with mice paired in slots 1 and 3 and a bus on it, so
// every test starts from those two pairings; model and hw are inherited from ReceiverTest.
class RegisterTest : public ReceiverTest {
protected:
    void SetUp() override
    {
        ReceiverTest::SetUp();
        make_receiver(pids::ReceiverP4S6, 6, 4);
        pair_mouse(1);
        pair_mouse(3, 0x4E21);
        // The bus is made last, after both pairings, and after any derived constructor has set
        // reply_ms, which SilentRegisterTest depends on.
        rx = make_bus();
    }
    void TearDown() override
    {
        rx.reset();
        ReceiverTest::TearDown();
    }
    std::shared_ptr<AmbrelBus> rx;
};

// One row of the request table: the register contents loaded into the model before the call, the
// call, the exact reports it must write, and the register contents expected afterwards. An empty
// {} array is three zero bytes, and the after-values are only compared when the last report
// addresses that register.
struct RequestCase {
    const char* what;
    std::array<Byte, 3> flags;    // register 0x00 before
    std::array<Byte, 3> pending;  // register 0x03 before
    std::function<bool(AmbrelBus&)> call;
    std::vector<Bytes> requests;  // every report written, in order
    std::array<Byte, 3> flagsAfter;
    std::array<Byte, 3> pendingAfter;
};

// The read reports for registers 0x00 and 0x03. The bit operations and set_config_pending send one
// of these before any write.
const Bytes kGet00{0x10, 0xFF, 0x81, 0x00, 0, 0, 0};
const Bytes kGet03{0x10, 0xFF, 0x81, 0x03, 0, 0, 0};

// The argument order after the register is three set bytes, then three clear bytes. In "bit
// cleared", byte 1 is 0x09 and the clear mask 0x08 leaves 0x09 & ~0x08 = 0x01, while the 0xFF
// bytes are written back as read. A bit that is in both masks ends up set. A bit operation that
// changes nothing stops after the read, but set_config_pending still writes: slot 0 keeps 0x01 and
// is written again, and slot 2 gives 0x01 | 0x04 = 0x05.
const RequestCase kRequests[] = {
    {"fake arrivals on",
     {},
     {},
     [](AmbrelBus& b) { return HPP10Command::set_receiver_connection_state(&b, true); },
     {{0x10, 0xFF, 0x80, 0x02, 0x02, 0, 0}},
     {},
     {}},
    {"fake arrivals off writes 0x00, not 0x01",
     {},
     {},
     [](AmbrelBus& b) { return HPP10Command::set_receiver_connection_state(&b, false); },
     {{0x10, 0xFF, 0x80, 0x02, 0x00, 0, 0}},
     {},
     {}},
    {"connection state read",
     {},
     {},
     [](AmbrelBus& b) { return HPP10Command::read_receiver_connection_state(&b, nullptr, nullptr); },
     {{0x10, 0xFF, 0x81, 0x02, 0, 0, 0}},
     {},
     {}},
    {"name of slot 2",
     {},
     {},
     [](AmbrelBus& b) { return HPP10Command::read_receiver_paired_device_name(&b, 2, nullptr); },
     {{0x10, 0xFF, 0x83, 0xB5, 0x42, 0, 0}},
     {},
     {}},
    {"bit set where clear",
     {0x10, 0x00, 0x20},
     {},
     [](AmbrelBus& b) { return b.short_register_bit_operation(0x00, 0, 0x01, 0, 0, 0, 0); },
     {kGet00, {0x10, 0xFF, 0x80, 0x00, 0x10, 0x01, 0x20}},
     {0x10, 0x01, 0x20},
     {}},
    {"bit already set: read only",
     {0x00, 0x09, 0x00},
     {},
     [](AmbrelBus& b) { return b.short_register_bit_operation(0x00, 0, 0x08, 0, 0, 0, 0); },
     {kGet00},
     {0x00, 0x09, 0x00},
     {}},
    {"bit cleared, the others kept",
     {0xFF, 0x09, 0xFF},
     {},
     [](AmbrelBus& b) { return b.short_register_bit_operation(0x00, 0, 0, 0, 0, 0x08, 0); },
     {kGet00, {0x10, 0xFF, 0x80, 0x00, 0xFF, 0x01, 0xFF}},
     {0xFF, 0x01, 0xFF},
     {}},
    {"a bit in both masks ends up set",
     {0x00, 0x00, 0x00},
     {},
     [](AmbrelBus& b) { return b.short_register_bit_operation(0x00, 0x02, 0x01, 0x80, 0x02, 0x01, 0x80); },
     {kGet00, {0x10, 0xFF, 0x80, 0x00, 0x02, 0x01, 0x80}},
     {0x02, 0x01, 0x80},
     {}},
    {"software present",
     {0x00, 0x01, 0x00},
     {},
     [](AmbrelBus& b) { return b.set_software_present(); },
     {kGet00, {0x10, 0xFF, 0x80, 0x00, 0x00, 0x09, 0x00}},
     {0x00, 0x09, 0x00},
     {}},
    {"pending bit of slot 2, bytes 5 and 6 kept",
     {},
     {0x01, 0x55, 0xAA},
     [](AmbrelBus& b) { return b.set_config_pending(2); },
     {kGet03, {0x10, 0xFF, 0x80, 0x03, 0x05, 0x55, 0xAA}},
     {},
     {0x05, 0x55, 0xAA}},
    {"pending bit already set is written again",
     {},
     {0x01, 0, 0},
     [](AmbrelBus& b) { return b.set_config_pending(0); },
     {kGet03, {0x10, 0xFF, 0x80, 0x03, 0x01, 0, 0}},
     {},
     {0x01, 0, 0}},
    {"open the lock",
     {},
     {},
     [](AmbrelBus& b) { return b.open_lock(); },
     {{0x10, 0xFF, 0x80, 0xB2, 0x01, 0, 0}},
     {},
     {}},
    {"close the lock",
     {},
     {},
     [](AmbrelBus& b) { return b.close_lock(); },
     {{0x10, 0xFF, 0x80, 0xB2, 0x02, 0, 0}},
     {},
     {}},
    {"unpair device 3",
     {},
     {},
     [](AmbrelBus& b) { return b.unpair(3); },
     {{0x10, 0xFF, 0x80, 0xB2, 0x03, 0x03, 0}},
     {},
     {}},
    {"activity", {}, {}, [](AmbrelBus& b) { return b.get_activity(); }, {{0x10, 0xFF, 0x83, 0xB3, 0, 0, 0}}, {}, {}},
};

TEST_F(RegisterTest, RequestsAreTheRegisterBytes)
{
    // Each row reloads both model registers, so no state leaks from the row before. Only the
    // reports written during this call are compared, counted from the size taken just before it.
    for (const auto& c : kRequests) {
        SCOPED_TRACE(c.what);
        model->setFlagsRegister(c.flags);
        model->setPendingRegister(c.pending);
        const std::size_t before = hw->written().size();
        EXPECT_TRUE(c.call(*rx)) << "error " << devio::errcode;
        EXPECT_EQ(written_since(before), c.requests);
        // Byte 3 of the last report decides which model register the row's after-values are
        // checked against. Rows that touch neither register skip both checks.
        if (c.requests.back()[3] == 0x00) {
            EXPECT_EQ(model->flagsRegister(), c.flagsAfter);
        }
        if (c.requests.back()[3] == 0x03) {
            EXPECT_EQ(model->pendingRegister(), c.pendingAfter);
        }
        settle();
    }
}

TEST_F(RegisterTest, ConnectionStateGivesCountAndSecondByte)
{
    // The second output echoes the value given to the model, 0x37 here. The expected count of 2
    // matches the two mice paired in SetUp.
    model->setConnectionStateSecond(0x37);
    int count = -1, second = -1;
    ASSERT_TRUE(HPP10Command::read_receiver_connection_state(rx.get(), &count, &second));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(second, 0x37);

    // A refused read leaves both outputs alone.
    model->addFault(RegisterFault::error(sim::Hpp10Error::InvalidValue).on(0x02));
    count = second = -1;
    EXPECT_FALSE(HPP10Command::read_receiver_connection_state(rx.get(), &count, &second));
    // A refused reply sets errcode to 8 plus the receiver's code and errcode_sys to the code
    // itself. The later tests expect the same offset of 8.
    EXPECT_EQ(devio::errcode, 8u + sim::Hpp10Error::InvalidValue);
    EXPECT_EQ(devio::errcode_sys, sim::Hpp10Error::InvalidValue);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(second, -1);
}

// One row writes a stored name into the model's slot 1, may add a fault on register 0xB5, then
// reads index 0 and checks the result, the error and the output. The output starts as "kept" so a
// failed read can be seen to leave it untouched.
struct NameCase {
    const char* what;
    std::string stored;                  // the name the receiver holds
    std::optional<RegisterFault> fault;  // on register 0xB5
    bool ok;
    devio::ErrorCode error;
    std::string name;
};

TEST_F(RegisterTest, NameRepliesAreReadWithinTheReply)
{
    // These rows fix where the name sits in the reply. A 16-byte reply leaves 10 name bytes and a
    // 15-byte reply is too short, so the name starts 6 bytes in. An untruncated reply yields at
    // most 14 bytes, which clips the 25-character name to "A rather long ". Code 13 lies past the
    // known codes and maps to ErrHpp10Unknown. A reply carrying sub-page byte 0x43 that arrives
    // first is skipped.
    const NameCase cases[] = {
        {"a name", "Mouse", std::nullopt, true, 0, "Mouse"},
        {"length 0", "", std::nullopt, true, 0, ""},
        {"longer than the reply: clipped to it", "A rather long device name", std::nullopt, true, 0, "A rather long "},
        {"reply of 16 bytes: 10 name bytes", "A rather long device name", RegisterFault::truncate(16), true, 0,
         "A rather l"},
        {"reply of 15 bytes", "Mouse", RegisterFault::truncate(15), false, devio::CommandResponseTooShort, "kept"},
        {"receiver refuses", "Mouse", RegisterFault::error(sim::Hpp10Error::InvalidAddress), false,
         8u + sim::Hpp10Error::InvalidAddress, "kept"},
        {"code beyond the table", "Mouse", RegisterFault::error(13), false, devio::ErrHpp10Unknown, "kept"},
        {"another sub-page's reply first is not ours", "Mouse",
         RegisterFault::before(sim::ReceiverModel::getReply(0xFF, 0x83, 0xB5, {0x43, 3, 'B', 'a', 'd'})), true, 0,
         "Mouse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The slot is copied, renamed and paired again so its other fields stay as SetUp made
        // them.
        auto slot = *model->slot(1);
        slot.name = c.stored;
        model->pair(1, slot);
        if (c.fault)
            model->addFault(RegisterFault(*c.fault).on(0xB5));
        std::string name = "kept";
        EXPECT_EQ(HPP10Command::read_receiver_paired_device_name(rx.get(), 0, &name), c.ok);
        if (!c.ok) {
            EXPECT_EQ(devio::errcode, c.error);
        }
        EXPECT_EQ(name, c.name);
        // Faults are cleared after each row so a truncation or error meant for one row cannot
        // reach the next.
        model->clearFaults();
        settle();
    }
    // No output asked for: still read.
    EXPECT_TRUE(HPP10Command::read_receiver_paired_device_name(rx.get(), 0, nullptr));
}

TEST_F(RegisterTest, NullDeviceIsRefusedWithItsText)
{
    const struct {
        std::function<bool()> call;
        const char* text;
    } cases[] = {
        {[] { return HPP10Command::set_receiver_connection_state(nullptr, true); },
         "null device pointer passed to set_receiver_connection_state!"},
        {[] {
             int count = 7;
             return HPP10Command::read_receiver_connection_state(nullptr, &count, &count);
         },
         "null device pointer passed to read_receiver_connection_state!"},
        {[] {
             std::string name;
             return HPP10Command::read_receiver_paired_device_name(nullptr, 0, &name);
         },
         "null device pointer passed to read_receiver_paired_device_name!"},
    };
    // The report count is taken once before all three calls, because a null device must be refused
    // before anything is written to the hardware.
    const std::size_t before = hw->written().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared first so that each row's errcode and errcode_str come from its own call alone.
        devio::clearError();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(devio::errcode, devio::ErrHpp10NullDevice);
        ASSERT_TRUE(devio::errcode_str);
        EXPECT_STREQ(devio::errcode_str, c.text);
    }
    EXPECT_EQ(hw->written().size(), before);
}

TEST_F(RegisterTest, RefusedRegisterCommandsKeepTheReceiversError)
{
    const struct {
        const char* what;
        int reg;
        std::function<bool(AmbrelBus&)> call;
    } cases[] = {
        {"connection state write", 0x02,
         [](AmbrelBus& b) { return HPP10Command::set_receiver_connection_state(&b, true); }},
        {"bit operation read", 0x00, [](AmbrelBus& b) { return b.short_register_bit_operation(0, 0, 1, 0, 0, 0, 0); }},
        {"pending read", 0x03, [](AmbrelBus& b) { return b.set_config_pending(1); }},
        {"lock", 0xB2, [](AmbrelBus& b) { return b.open_lock(); }},
        {"activity", 0xB3, [](AmbrelBus& b) { return b.get_activity(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Busy (HID++ 1.0 code 7) is retried after a ping; a receiver has no
        // feature table to ping, so the retry simply sends again.
        model->addFault(RegisterFault::error(sim::Hpp10Error::Busy).on(c.reg).count(1));
        // count(1) limits each fault to one reply. The Busy fault is used up by the retry, so the
        // call still succeeds, and the next fault then fails the call with 8 plus
        // InvalidParamValue.
        EXPECT_TRUE(c.call(*rx)) << "error " << devio::errcode;
        model->addFault(RegisterFault::error(sim::Hpp10Error::InvalidParamValue).on(c.reg).count(1));
        EXPECT_FALSE(c.call(*rx));
        EXPECT_EQ(devio::errcode, 8u + sim::Hpp10Error::InvalidParamValue);
        model->clearFaults();
        settle();
    }
}

TEST_F(RegisterTest, UnpairTakesOnlyDeviceNumbersOfTheReceiver)
{
    const std::size_t before = hw->written().size();
    // Each number is refused with ErrInvalidArgument before any report goes out, which the
    // unchanged written count checks after the loop.
    for (int number : {0, -1, 7, 256 + 1}) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(rx->unpair(number));
        EXPECT_EQ(devio::errcode, devio::ErrInvalidArgument);
    }
    EXPECT_EQ(hw->written().size(), before);
    // Slot 1 holds a mouse from SetUp, so unpairing it succeeds and the model no longer lists it.
    EXPECT_TRUE(rx->unpair(1));
    EXPECT_FALSE(model->isPaired(1));
}

}  // namespace
}  // namespace rxtest

namespace rxtest {
namespace {

// The bus is made in SetUp: its replies' time is set before.
class SilentRegisterTest : public RegisterTest {
protected:
    SilentRegisterTest() { reply_ms = kSilenceMs; }
};

TEST_F(SilentRegisterTest, SilentReceiverIsAskedAgain)
{
    // One silent reply to the connection-state request on register 0x02: the first attempt gets
    // nothing and the second is answered, which gives two accesses and a count of 2.
    model->addFault(sim::RegisterFault::silence().on(0x02, 0x81).count(1));
    int count = -1;
    EXPECT_TRUE(devio::HPP10Command::read_receiver_connection_state(rx.get(), &count, nullptr));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(model->accessCount(0x81, 0x02), 2u);
}

}  // namespace
}  // namespace rxtest
