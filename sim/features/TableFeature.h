#pragma once
// The simulator side of any configuration feature: a table of rows, one per
// function, over named registers (byte strings the device keeps). A test
// builds the table, adds the handler to a device model and reads back what
// the device received:
//
//     auto table = sim::TableFeature::addTo(model, 0x40A2);
//     table->reply(0, {0x01, 0x00})                 // function 0: a fixed reply
//          .write(1, "fn")                          // function 1: store the parameters in "fn", echo them
//          .read(2, "fn")                           // function 2: answer what "fn" holds
//          .error(3, sim::Hpp20Error::Busy)         // function 3: a HID++ 2.0 error
//          .silent(4);                              // function 4: no answer at all
//     table->queueError(sim::Hpp20Error::Busy);     // the next request, whatever its function
//     ... drive the feature class ...
//     EXPECT_EQ(table->reg("fn"), Bytes{1});
//     EXPECT_EQ(table->received(1), (std::vector<Bytes>{{1}}));  // parameters of each function-1 request
//     table->notify(0, {0x05});                     // event 0, padded to a long report
//
// Answers come, in order of precedence: the queue of one-shot answers (filled
// by the test, one per request whatever the function), the function's row,
// and otherwise the HID++ 2.0 error "invalid function". Every request is
// recorded, whatever its answer. A device state with structure (per-control
// records, lists) wants a handler of its own instead.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/models/HidppDevice.h"

namespace sim {

class TableFeature : public FeatureHandler {
public:
    explicit TableFeature(std::uint16_t id, Byte version = 0);
    // Makes a table for `id`, adds it to the device and keeps the device for notify().
    static std::shared_ptr<TableFeature> addTo(const std::shared_ptr<HidppDevice>& device, std::uint16_t id,
                                               Byte version = 0);

    Answer call(HidppDevice& device, const Request& request) override;

    // --- rows, one per function (a later row for a function replaces the earlier) ---
    TableFeature& reply(unsigned function, Bytes payload);
    TableFeature& read(unsigned function, std::string reg);
    // Writes the request's parameters into `reg` from byte `offset` on (the
    // register grows as needed) and answers the whole register.
    TableFeature& write(unsigned function, std::string reg, std::size_t offset = 0);
    TableFeature& error(unsigned function, Byte code);
    TableFeature& silent(unsigned function);

    // --- one-shot answers, ahead of the rows ---
    void queue(Answer answer);
    void queueReply(Bytes payload) { queue(Answer::reply(std::move(payload))); }
    void queueError(Byte code) { queue(Answer::error(code)); }

    // --- registers ---
    void setRegister(const std::string& reg, Bytes value);
    Bytes reg(const std::string& reg) const;

    // --- what the device received ---
    // The parameters of each request for `function`, in order.
    std::vector<Bytes> received(unsigned function) const;
    std::size_t calls(unsigned function) const;
    void clearReceived();

    // --- events ---
    // Sends event `event` with `data` (padded to a long report) through the
    // device given to addTo() or attach(); false when there is none.
    bool notify(unsigned event, const Bytes& data);
    void attach(const std::shared_ptr<HidppDevice>& device);

private:
    struct Row {
        enum class Kind { Reply, Read, Write, Error, Silent } kind = Kind::Silent;
        Bytes payload;
        std::string reg;
        std::size_t offset = 0;
        Byte code = 0;
    };
    TableFeature& setRow(unsigned function, Row row);

    mutable std::mutex mutex_;
    std::map<unsigned, Row> rows_;
    std::deque<Answer> queue_;
    std::map<std::string, Bytes> registers_;
    std::map<unsigned, std::vector<Bytes>> received_;
    std::weak_ptr<HidppDevice> device_;
};

}  // namespace sim
