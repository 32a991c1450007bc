// The simulator's table feature on its own: rows, one-shot answers, registers,
// what it received, and events.
#include <gtest/gtest.h>

#include "sim/features/TableFeature.h"

namespace config_test {
namespace {

using sim::Byte;
using sim::Bytes;

TEST(TableFeature, AnswersFromQueueThenRowsThenInvalidFunction)
{
    auto model = std::make_shared<sim::HidppDevice>();
    // Adds a table feature with id 0x40A2 to the model; index() then gives the slot the model
    // assigned it.
    auto table = sim::TableFeature::addTo(model, 0x40A2);
    // Function 0 has a fixed reply, 1 reads "r", 2 writes "r" from offset 1, 3 answers Busy and 4
    // stays silent.
    table->reply(0, {0x01, 0x02}).read(1, "r").write(2, "r", 1).error(3, sim::Hpp20Error::Busy).silent(4);
    table->setRegister("r", {0xAA});
    const Byte index = table->index();
    auto ask = [&](unsigned fn, const Bytes& params) {
        // The function goes in the high nibble of the fourth byte and 1 in the low nibble;
        // parameters follow the four header bytes.
        Bytes request{0x10, 0xFF, index, Byte(fn << 4 | 0x01)};
        request.reserve(request.size() + params.size());
        request.insert(request.end(), params.begin(), params.end());
        return model->handleOutputReport(request);
    };
    auto reply = [&](unsigned fn, Bytes payload) {
        // Replies echo the header under 0x11 and are zero-padded to 20 bytes.
        Bytes r{0x11, 0xFF, index, Byte(fn << 4 | 0x01)};
        r.insert(r.end(), payload.begin(), payload.end());
        r.resize(20, 0);
        return std::vector<Bytes>{r};
    };
    auto error = [&](unsigned fn, Byte code) {
        // An error reply puts 0xFF where the feature index goes, then the index, the function byte
        // and the error code.
        Bytes r{0x11, 0xFF, 0xFF, index, Byte(fn << 4 | 0x01), code};
        r.resize(20, 0);
        return std::vector<Bytes>{r};
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        unsigned fn;
        Bytes params;
        std::vector<Bytes> answers;
    };
    // Writing 0x07 0x08 at offset 1 of {0xAA} gives {0xAA, 0x07, 0x08}, and the write answers with
    // the whole register.
    const Case cases[] = {
        {"fixed reply", nullptr, 0, {}, reply(0, {0x01, 0x02})},
        {"read", nullptr, 1, {}, reply(1, {0xAA})},
        {"write from offset 1, echo the register", nullptr, 2, {0x07, 0x08}, reply(2, {0xAA, 0x07, 0x08})},
        {"read what was written", nullptr, 1, {}, reply(1, {0xAA, 0x07, 0x08})},
        {"error row", nullptr, 3, {}, error(3, sim::Hpp20Error::Busy)},
        {"silent row", nullptr, 4, {}, {}},
        {"no row", nullptr, 5, {}, error(5, sim::Hpp20Error::InvalidFunctionId)},
        {"queued answers first, whatever the function",
         [&] {
             table->queueReply({0x09});
             table->queueError(sim::Hpp20Error::InvalidArgument);
         },
         4,
         {},
         reply(4, {0x09})},
        {"then the next queued one", nullptr, 0, {}, error(0, sim::Hpp20Error::InvalidArgument)},
        {"then the rows again", nullptr, 0, {}, reply(0, {0x01, 0x02})},
    };
    for (const Case& c : cases) {
        // Names the failing case in any assertion message.
        SCOPED_TRACE(c.what);
        if (c.arrange)
            c.arrange();
        std::vector<Bytes> answers;
        // Every answer the model returns for the request is kept, so a silent row compares as an
        // empty list.
        for (auto& input : ask(c.fn, c.params))
            answers.push_back(input.report);
        EXPECT_EQ(answers, c.answers);
    }
    EXPECT_EQ(table->reg("r"), (Bytes{0xAA, 0x07, 0x08}));
    // Only the one write request was received by function 2.
    EXPECT_EQ(table->received(2), (std::vector<Bytes>{{0x07, 0x08}}));
    // Function 0 was asked three times: the fixed reply, the queued error and the rows again.
    EXPECT_EQ(table->calls(0), 3u);
    EXPECT_EQ(table->calls(4), 2u) << "every request is recorded, whatever its answer";
    // Clearing what was received also resets the call counts.
    table->clearReceived();
    EXPECT_EQ(table->calls(0), 0u);
}

TEST(TableFeature, NotifySendsThroughTheDevice)
{
    auto model = std::make_shared<sim::HidppDevice>();
    // A table that was never added to a model has no device to send through.
    sim::TableFeature loose(0x4220);
    EXPECT_FALSE(loose.notify(0, {0x05})) << "no device to send through";

    auto table = sim::TableFeature::addTo(model, 0x4220);
    std::vector<Bytes> sent;
    model->setSink([&](sim::InputReport input) { sent.push_back(input.report); });
    ASSERT_TRUE(table->notify(2, {0x05}));
    // For an event, the function goes in the high nibble (2 gives 0x20) and the low nibble is 0.
    Bytes expected{0x11, 0xFF, table->index(), 0x20, 0x05};
    expected.resize(20, 0);
    EXPECT_EQ(sent, (std::vector<Bytes>{expected}));

    // Once the model is destroyed, notify fails, so the table's link did not keep the device
    // alive.
    model.reset();
    EXPECT_FALSE(table->notify(0, {0x05})) << "the device is gone";
}

}  // namespace
}  // namespace config_test
