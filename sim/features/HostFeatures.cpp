/*
 * Answers the change-host and hosts-information requests from one HostTable, which both handlers
 * share and which each call locks for its whole run. 0x1814 reads the host count, the current host
 * and the cookies, and sets the current host or a single cookie. 0x1815 reads and edits single
 * host slots, chosen by the index in the first parameter. Host indices are checked against the
 * host list and cookie indices against the cookie list, and the two lists are sized separately.
 */
#include "sim/features/HostFeatures.h"

#include <algorithm>

namespace sim {

namespace {
// Chunks are 14 bytes so that the host index, the offset and one chunk fill 16 bytes.
constexpr std::size_t kNameChunk = 14;
}  // namespace

ChangeHostFeature::ChangeHostFeature(std::shared_ptr<HostTable> table, Byte flags)
    : FeatureHandler(0x1814), table_(std::move(table)), flags_(flags)
{}

Answer ChangeHostFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(table_->mutex);
    const Byte host = param(rq, 0);
    switch (rq.function) {
        case 0:
            return Answer::reply({static_cast<Byte>(table_->hosts.size()), table_->current, flags_});
        case 1:
            if (host >= table_->hosts.size())
                return Answer::error(Hpp20Error::InvalidArgument);
            table_->current = host;
            return Answer::reply();
        case 2:
            return Answer::reply(table_->cookies);
        case 3:
            if (host >= table_->cookies.size())
                return Answer::error(Hpp20Error::InvalidArgument);
            table_->cookies[host] = param(rq, 1);
            return Answer::reply({host, param(rq, 1)});
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

HostsInfoFeature::HostsInfoFeature(std::shared_ptr<HostTable> table, std::uint16_t capabilities)
    : FeatureHandler(0x1815), table_(std::move(table)), capabilities_(capabilities)
{}

Answer HostsInfoFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(table_->mutex);
    auto& hosts = table_->hosts;
    if (rq.function == 0)
        return Answer::reply({hi(capabilities_), lo(capabilities_), static_cast<Byte>(hosts.size()), table_->current});
    // Functions above 8 are refused before the host index is checked, so an unknown function with
    // a bad index answers invalid function.
    if (rq.function > 8)
        return Answer::error(Hpp20Error::InvalidFunctionId);
    const Byte h = param(rq, 0);
    if (h >= hosts.size())
        return Answer::error(Hpp20Error::InvalidArgument);
    HostTable::Host& host = hosts[h];
    switch (rq.function) {
        case 1:
            return Answer::reply({h, host.status, 0, 0, static_cast<Byte>(host.name.size()), 0});
        case 2: {
            // The second parameter is a page number: with a 20-byte descriptor, page 1 answers
            // bytes 16 to 19 and then twelve zeros, and any page past the end answers all zeros.
            const std::size_t from = std::size_t(param(rq, 1)) * 16;
            Bytes page(16, 0);
            for (std::size_t i = 0; i < 16 && from + i < host.descriptor.size(); ++i)
                page[i] = host.descriptor[from + i];
            return Answer::reply(page);
        }
        case 3: {
            const std::size_t from = param(rq, 1);
            // An offset at or past the name's end answers out of range, so an empty name can never
            // be read; a 20-character name read at offset 14 gives its last 6 characters.
            if (from >= host.name.size())
                return Answer::error(Hpp20Error::OutOfRange);
            Bytes out{h, static_cast<Byte>(from)};
            const std::size_t n = std::min(kNameChunk, host.name.size() - from);
            for (std::size_t i = from; i < from + n; ++i)
                out.push_back(static_cast<Byte>(host.name[i]));
            return Answer::reply(out);
        }
        case 4: {
            // Bytes from byteIndex on; a zero byte ends the name.
            const std::size_t from = param(rq, 1);
            // The name is kept up to the offset, padded with spaces if it is shorter, and
            // everything after the offset is replaced: "Laptop" written at offset 8 with "X"
            // becomes "Laptop  X".
            std::string name = host.name.substr(0, std::min(from, host.name.size()));
            name.resize(from, ' ');
            for (std::size_t i = 2; i < rq.params.size() && i < 2 + kNameChunk && rq.params[i] != 0; ++i)
                name.push_back(static_cast<char>(rq.params[i]));
            host.name = name;
            return Answer::reply();
        }
        case 5: {
            const Byte to = param(rq, 1);
            if (to >= hosts.size())
                return Answer::error(Hpp20Error::InvalidArgument);
            // The swap moves whole slots, with status, name, OS and descriptor; the cookies and
            // the current host stay with their indices.
            std::swap(hosts[h], hosts[to]);
            return Answer::reply();
        }
        case 6:
            // Resets the slot to its defaults: status 0, an empty name, zero OS values and no
            // descriptor.
            host = HostTable::Host{};
            return Answer::reply();
        case 7:
            return Answer::reply(
                {h, host.osType, host.osMajor, hi(host.osMinor), lo(host.osMinor), hi(host.osPatch), lo(host.osPatch)});
        default:  // 8
            host.osType = param(rq, 1);
            host.osMajor = param(rq, 2);
            // Minor and patch travel big-endian, high byte first, both when read and when written.
            host.osMinor = static_cast<std::uint16_t>(param(rq, 3) << 8 | param(rq, 4));
            host.osPatch = static_cast<std::uint16_t>(param(rq, 5) << 8 | param(rq, 6));
            return Answer::reply();
    }
}

}  // namespace sim
