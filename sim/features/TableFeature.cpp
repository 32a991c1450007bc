/*
 * Simulates a configuration feature from a table of rows. Each call records the request's
 * parameters under its function, then answers from the one-shot queue, else from that function's
 * row, else with HID++ 2.0 "invalid function". Read and write rows share named registers, so a
 * write is seen by later reads and by reg(). The row setters all go through setRow and return the
 * table for chaining. notify reaches the device through a weak reference set by addTo or attach.
 */
#include "sim/features/TableFeature.h"

#include <algorithm>

namespace sim {

TableFeature::TableFeature(std::uint16_t id, Byte version) : FeatureHandler(id, version) {}

std::shared_ptr<TableFeature> TableFeature::addTo(const std::shared_ptr<HidppDevice>& device, std::uint16_t id,
                                                  Byte version)
{
    auto table = std::make_shared<TableFeature>(id, version);
    device->addFeature(table);
    // Only a weak reference is kept, so the table does not keep the device alive.
    table->attach(device);
    return table;
}

void TableFeature::attach(const std::shared_ptr<HidppDevice>& device)
{
    std::lock_guard<std::mutex> guard(mutex_);
    device_ = device;
}

Answer TableFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Recording happens before any answer is chosen, so queued, error and silent requests are all
    // counted.
    received_[rq.function].push_back(rq.params);
    if (!queue_.empty()) {
        Answer next = std::move(queue_.front());
        queue_.pop_front();
        return next;
    }
    auto it = rows_.find(rq.function);
    if (it == rows_.end())
        return Answer::error(Hpp20Error::InvalidFunctionId);
    const Row& row = it->second;
    switch (row.kind) {
        case Row::Kind::Reply:
            return Answer::reply(row.payload);
        case Row::Kind::Read:
            // operator[] creates a missing register as empty, so reading an unset register answers
            // an empty reply.
            return Answer::reply(registers_[row.reg]);
        case Row::Kind::Write: {
            Bytes& value = registers_[row.reg];
            // Example: offset 2, three parameter bytes, and a one-byte register. The register
            // grows to 5 bytes with byte 1 zeroed, bytes 2 to 4 take the parameters, and the whole
            // 5 bytes are answered.
            if (value.size() < row.offset + rq.params.size())
                value.resize(row.offset + rq.params.size(), 0);
            std::copy(rq.params.begin(), rq.params.end(), value.begin() + static_cast<std::ptrdiff_t>(row.offset));
            return Answer::reply(value);
        }
        case Row::Kind::Error:
            return Answer::error(row.code);
        case Row::Kind::Silent:
            break;
    }
    return Answer::none();
}

TableFeature& TableFeature::setRow(unsigned function, Row row)
{
    std::lock_guard<std::mutex> guard(mutex_);
    rows_[function] = std::move(row);
    return *this;
}

TableFeature& TableFeature::reply(unsigned function, Bytes payload)
{
    Row row;
    row.kind = Row::Kind::Reply;
    row.payload = std::move(payload);
    return setRow(function, std::move(row));
}

TableFeature& TableFeature::read(unsigned function, std::string reg)
{
    Row row;
    row.kind = Row::Kind::Read;
    row.reg = std::move(reg);
    return setRow(function, std::move(row));
}

TableFeature& TableFeature::write(unsigned function, std::string reg, std::size_t offset)
{
    Row row;
    row.kind = Row::Kind::Write;
    row.reg = std::move(reg);
    row.offset = offset;
    return setRow(function, std::move(row));
}

TableFeature& TableFeature::error(unsigned function, Byte code)
{
    Row row;
    row.kind = Row::Kind::Error;
    row.code = code;
    return setRow(function, std::move(row));
}

// A default Row has kind Silent, so this answers nothing at all.
TableFeature& TableFeature::silent(unsigned function) { return setRow(function, Row{}); }

void TableFeature::queue(Answer answer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(answer));
}

void TableFeature::setRegister(const std::string& reg, Bytes value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    registers_[reg] = std::move(value);
}

Bytes TableFeature::reg(const std::string& reg) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = registers_.find(reg);
    // An unknown register reads as empty and is not created, unlike a read row.
    return it == registers_.end() ? Bytes{} : it->second;
}

std::vector<Bytes> TableFeature::received(unsigned function) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = received_.find(function);
    return it == received_.end() ? std::vector<Bytes>{} : it->second;
}

// Each count copies the recorded list under the lock.
std::size_t TableFeature::calls(unsigned function) const { return received(function).size(); }

void TableFeature::clearReceived()
{
    std::lock_guard<std::mutex> guard(mutex_);
    received_.clear();
}

bool TableFeature::notify(unsigned event, const Bytes& data)
{
    std::shared_ptr<HidppDevice> device;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Only promoting the weak pointer needs the lock; the device is notified without this
        // table's lock held.
        device = device_.lock();
    }
    if (!device)
        return false;
    device->notify(id(), event, data);
    return true;
}

}  // namespace sim
