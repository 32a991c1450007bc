/*
 * Simulates firmware information, configuration cookie and wireless status handlers, and a device
 * that installs them in its feature table. Firmware information answers function 0 with the entity
 * count, unit ID and model IDs, and function 1 with one entity record. The cookie handler keeps a
 * 16-bit value that requests read and write, and reset clears it. The first two handlers guard
 * their state with their own mutex, so setters may run while the device answers requests. The
 * wireless handler only pushes notifications through the device.
 */
#include "sim/models/CoreFeatures.h"

namespace sim {

namespace {
// Appends high byte then low byte, e.g. 0x1234 gives 0x12, 0x34.
void putBE16(Bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<Byte>(v >> 8));
    out.push_back(static_cast<Byte>(v & 0xFF));
}
}  // namespace

// --- 0x0003 ---

FirmwareInfoFeature::FirmwareInfoFeature() : FeatureHandler(0x0003, 2)
{
    // Starts with one default entity, so function 0 reports a count of 1 before any setter runs.
    entities_.push_back(Entity{});
    entities_.back().rdnf = 1;
}

Answer FirmwareInfoFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (rq.function) {
        case 0: {
            // Payload is count, 4-byte big-endian unit ID, transport, three model IDs and the
            // extended ID: 14 bytes, so makeReply uses a long report. The count wraps past 255
            // entities.
            Bytes out{static_cast<Byte>(entities_.size())};
            out.push_back(static_cast<Byte>(unitId_ >> 24));
            out.push_back(static_cast<Byte>(unitId_ >> 16));
            out.push_back(static_cast<Byte>(unitId_ >> 8));
            out.push_back(static_cast<Byte>(unitId_));
            putBE16(out, transport_);
            putBE16(out, pid1_);
            putBE16(out, pid2_);
            putBE16(out, pid3_);
            out.push_back(extendedModelId_);
            return Answer::reply(out);
        }
        case 1: {
            // A missing parameter reads as 0, so a request without one returns the first entity.
            const std::size_t i = param(rq, 0);
            if (i >= entities_.size())
                return Answer::error(Hpp20Error::InvalidArgument);
            const Entity& e = entities_[i];
            Bytes out{e.type};
            // The prefix is cut or zero-padded to three bytes, e.g. "AB" gives 'A', 'B', 0.
            for (std::size_t k = 0; k < 3; ++k)
                out.push_back(k < e.prefix.size() ? static_cast<Byte>(e.prefix[k]) : 0);
            putBE16(out, e.version);
            putBE16(out, e.build);
            out.push_back(e.rdnf);
            // Extra is cut or padded to 7 bytes, making the record 16 bytes, exactly a long
            // report's payload.
            for (std::size_t k = 0; k < 7; ++k)
                out.push_back(k < e.extra.size() ? e.extra[k] : 0);
            return Answer::reply(out);
        }
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

void FirmwareInfoFeature::setEntities(std::vector<Entity> entities)
{
    std::lock_guard<std::mutex> guard(mutex_);
    entities_ = std::move(entities);
}

std::vector<FirmwareInfoFeature::Entity> FirmwareInfoFeature::entities() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return entities_;
}

void FirmwareInfoFeature::setEntity(std::size_t i, Entity entity)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Gaps are filled with default entities, e.g. setEntity(3, e) on a one-entity list also
    // creates entries 1 and 2.
    if (entities_.size() <= i)
        entities_.resize(i + 1);
    entities_[i] = std::move(entity);
}

void FirmwareInfoFeature::setUnitId(std::uint32_t unitId)
{
    std::lock_guard<std::mutex> guard(mutex_);
    unitId_ = unitId;
}

void FirmwareInfoFeature::setTransport(std::uint16_t transport)
{
    std::lock_guard<std::mutex> guard(mutex_);
    transport_ = transport;
}

void FirmwareInfoFeature::setModelIds(std::uint16_t pid1, std::uint16_t pid2, std::uint16_t pid3)
{
    std::lock_guard<std::mutex> guard(mutex_);
    pid1_ = pid1;
    pid2_ = pid2;
    pid3_ = pid3;
}

void FirmwareInfoFeature::setExtendedModelId(Byte id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    extendedModelId_ = id;
}

// --- 0x0020 ---

ConfigCookieFeature::ConfigCookieFeature() : FeatureHandler(0x0020) {}

Answer ConfigCookieFeature::call(HidppDevice&, const Request& rq)
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (rq.function) {
        case 0:
            return Answer::reply({hi(cookie_), lo(cookie_)});
        case 1:
            // writes_ only counts writes that pass this length check.
            if (rq.params.size() < 2)
                return Answer::error(Hpp20Error::InvalidArgument);
            // Params 0xAB, 0xCD store 0xABCD, and the reply echoes both bytes.
            cookie_ = static_cast<std::uint16_t>(rq.params[0] << 8 | rq.params[1]);
            ++writes_;
            return Answer::reply({rq.params[0], rq.params[1]});
        default:
            return Answer::error(Hpp20Error::InvalidFunctionId);
    }
}

void ConfigCookieFeature::onReset()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // writes_ survives reset.
    cookie_ = 0;
}

std::uint16_t ConfigCookieFeature::cookie() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return cookie_;
}

void ConfigCookieFeature::setCookie(std::uint16_t cookie)
{
    std::lock_guard<std::mutex> guard(mutex_);
    cookie_ = cookie;
}

std::size_t ConfigCookieFeature::writes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return writes_;
}

void ConfigCookieFeature::otherProgramWrites(HidppDevice& device, std::uint16_t cookie, unsigned swid)
{
    // The cookie changes first, so any listener reacting to the reply reads the new value; writes_
    // is not incremented and nothing is recorded as a request.
    setCookie(cookie);
    Request rq;
    rq.deviceIndex = 0xFF;
    // index() is the table position given when the handler was added.
    rq.featureIndex = index();
    rq.function = 1;
    // Only the low nibble fits beside the function in byte 3.
    rq.swid = swid & 0x0F;
    device.sendInput(HidppDevice::makeReply(rq, {hi(cookie), lo(cookie)}));
}

// --- 0x1D4B ---

WirelessStatusFeature::WirelessStatusFeature() : FeatureHandler(0x1D4B) {}

Answer WirelessStatusFeature::call(HidppDevice&, const Request&)
{
    // The feature has no functions, so every request is refused.
    return Answer::error(Hpp20Error::InvalidFunctionId);
}

void WirelessStatusFeature::sendStatus(HidppDevice& device, Byte reconnect, Byte configNeeded, Byte powerSwitch)
{
    // If this handler is not in the table, indexOf gives 0 and the notification carries index 0.
    device.notify(id(), 0, {reconnect, configNeeded, powerSwitch});
}

// --- the core device ---

CoreDevice::CoreDevice(bool isWireless)
    : firmware(std::make_shared<FirmwareInfoFeature>()), cookie(std::make_shared<ConfigCookieFeature>())
{
    // The base constructor already filled indexes 0 and 1, so these land at 2 and 3, and the
    // wireless handler at 4.
    addFeature(firmware);
    addFeature(cookie);
    if (isWireless) {
        wireless = std::make_shared<WirelessStatusFeature>();
        addFeature(wireless);
    }
}

}  // namespace sim
