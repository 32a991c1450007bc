/*
 * Implements the feature base and its factory: create_feature looks up the creator registered for
 * an ID and falls back to a plain Feature when there is none. Requests are built by frame and sent
 * through the owning device, which is held weakly, so a removed device fails with error 28.
 * Replies are checked against the request's feature index and function before the payload from
 * byte 4 is handed back. Notifications reach FeatureReport subscribers first and the virtual
 * handler second, while the configured and pending flags mirror lists the device keeps.
 */
#include "Feature.h"

#include "IDevice.h"

namespace devio {

void trace_feature_included(bool& done, const char* tag, const char* function, const char* digits)
{
    // Each anchor passes its own static flag, so the trace appears once per feature however many
    // files construct that anchor.
    if (done)
        return;
    done = true;
    xTrace2a(tag, 3, function, "Devio: Feature%s included", digits);
}

// --- factory ---

Feature::FeatureFactory& Feature::FeatureFactory::instance()
{
    static FeatureFactory factory;
    return factory;
}

bool Feature::FeatureFactory::register_feature(int id, Creator creator)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // emplace leaves an existing entry untouched, so a second registration of the same ID returns
    // false and the first creator stays.
    return creators_.emplace(id, creator).second;
}

std::shared_ptr<Feature> Feature::FeatureFactory::create(int id, int index, std::weak_ptr<IDevice> device) const
{
    // The creator is copied under the lock and called after the lock is released, so a creator
    // that reaches the factory again does not block on the non-recursive mutex.
    Creator creator = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = creators_.find(id);
        if (it != creators_.end())
            creator = it->second;
    }
    return creator ? creator(static_cast<Byte>(index), std::move(device)) : nullptr;
}

std::vector<int> Feature::FeatureFactory::registered_ids() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<int> ids;
    for (const auto& entry : creators_)
        ids.push_back(entry.first);
    return ids;
}

// --- the base ---

Feature::Feature(int id, Byte index, std::weak_ptr<IDevice> device) : id_(id), index_(index), device_(std::move(device))
{}

Feature::~Feature() = default;

std::shared_ptr<Feature> Feature::create_feature(int id, Byte index, std::weak_ptr<IDevice> device)
{
    if (auto made = FeatureFactory::instance().create(id, index, device))
        return made;
    return std::make_shared<Feature>(id, index, std::move(device));
}

bool Feature::frame(int fn, const std::vector<Byte>& params, std::vector<Byte>& request, std::shared_ptr<IDevice>& dev)
{
    dev = device_.lock();
    if (!dev) {
        setError(ErrDeviceRemoved);
        return false;
    }
    // Layout: report ID, 0xFF, feature index, then function in the high nibble and software ID in
    // the low nibble, then parameters. For example, fn 2 with swid 5 gives byte 3 = 0x25; higher
    // bits of either are dropped.
    request.clear();
    request.reserve(4 + params.size());
    request.push_back(0x10);
    request.push_back(0xFF);
    request.push_back(static_cast<Byte>(index_));
    request.push_back(static_cast<Byte>(((fn & 0x0F) << 4) | (dev->swid() & 0x0F)));
    request.insert(request.end(), params.begin(), params.end());
    // Three parameter bytes make 7 bytes and keep 0x10, while four or more (8+ bytes) switch byte
    // 0 to 0x11.
    if (request.size() >= 8)
        request[0] = 0x11;
    return true;
}

bool Feature::sendFeatureCommand(int fn, const std::vector<Byte>& params, std::vector<Byte>& response, Cached cached)
{
    return sendFeatureCommandWithMatch(fn, params, response, cached, {});
}

bool Feature::sendFeatureCommandWithMatch(int fn, const std::vector<Byte>& params, std::vector<Byte>& response,
                                          Cached cached, std::vector<unsigned> match)
{
    std::shared_ptr<IDevice> dev;
    std::vector<Byte> request;
    if (!frame(fn, params, request, dev))
        return false;
    std::vector<Byte> reply;
    if (!dev->sendSynchronousCommand(request, reply, cached, match))
        return false;
    // Requiring more than 6 bytes means a returned payload always holds at least 3 bytes.
    if (reply.size() <= 6) {
        setError(CommandResponseTooShort);
        return false;
    }
    // The software ID may have changed during the exchange (a clash): the
    // reply carries the one in force now.
    const unsigned expected = ((static_cast<unsigned>(fn) & 0x0F) << 4) | (dev->swid() & 0x0F);
    if (reply[2] != request[2] || reply[3] != expected) {
        setError(ErrGeneric, 0, "response does not match command");
        return false;
    }
    response.assign(reply.begin() + 4, reply.end());
    return true;
}

bool Feature::sendFeatureCommand(int fn, const std::vector<Byte>& params)
{
    std::shared_ptr<IDevice> dev;
    std::vector<Byte> request;
    if (!frame(fn, params, request, dev))
        return false;
    // The framed request is passed on without any reply being read or checked here.
    return dev->sendCommand(request, false);
}

bool Feature::process_pending_changes(bool) { return true; }

void Feature::onFeatureReport(int, const std::vector<Byte>&) {}

void Feature::onUnexpectedResponse(unsigned, unsigned, const std::vector<Byte>&) {}

void Feature::processFeatureReport(int event, const std::vector<Byte>& data)
{
    // The data is captured by value, and subscribers run before the feature's own handler.
    Producer<IFeature::FeatureReport>::produce(
        [event, data](IFeature::FeatureReport* s) { s->onFeatureReport(event, data); },
        "Feature::FeatureReport::onFeatureReport");
    onFeatureReport(event, data);
}

void Feature::processUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    Producer<IFeature::FeatureReport>::produce(
        [fn, swid, data](IFeature::FeatureReport* s) { s->onUnexpectedResponse(fn, swid, data); },
        "Feature::FeatureReport::onUnexpectedResponse");
    onUnexpectedResponse(fn, swid, data);
}

bool Feature::set_configured()
{
    // An already configured feature returns true without asking the device again.
    if (configured_)
        return true;
    auto dev = device_.lock();
    if (!dev) {
        setError(ErrDeviceRemoved);
        return false;
    }
    // The flag follows the device: a configuration the device refused is not ours.
    const bool ok = dev->set_configured(std::static_pointer_cast<Feature>(shared_from_this()));
    // The flag is set only when the device accepted the feature onto its list.
    if (ok)
        configured_ = true;
    return ok;
}

bool Feature::set_pending()
{
    // Refusing with error 66 keeps the feature from being marked pending again from inside its own
    // replay.
    if (processing_) {
        setError(ErrReplayRunning);
        return false;
    }
    if (pending_)
        return true;
    auto dev = device_.lock();
    if (!dev) {
        setError(ErrDeviceRemoved);
        return false;
    }
    const bool ok = dev->set_pending(std::static_pointer_cast<Feature>(shared_from_this()));
    if (ok)
        pending_ = true;
    return ok;
}

bool Feature::process_pending_changes_base(bool configured_by_us)
{
    // The gate is held for the whole replay. pending_ is cleared only on success, so a failed
    // replay leaves the feature pending for a later attempt.
    const auto gate = hold_settings();
    processing_ = true;
    const bool ok = process_pending_changes(configured_by_us);
    if (ok)
        pending_ = false;
    processing_ = false;
    return ok;
}

bool Feature::on_input_thread() const
{
    auto dev = device_.lock();
    // Returns false, rather than failing, once the device is gone.
    return dev && dev->on_input_thread();
}

void Feature::drop_pending_changes()
{
    const auto gate = hold_settings();
    // With no store attached, only the flag is cleared.
    if (pending_store_)
        pending_store_->clear();
    pending_ = false;
}

void Feature::set_table_flags(bool obsolete, bool sw_hidden, bool eng_hidden, unsigned version)
{
    obsolete_ = obsolete;
    sw_hidden_ = sw_hidden;
    eng_hidden_ = eng_hidden;
    version_ = version;
}

bool Feature::need(const std::vector<Byte>& payload, std::size_t min)
{
    if (payload.size() >= min)
        return true;
    setError(CommandResponseTooShort);
    return false;
}

bool Feature::query(int fn, const std::vector<Byte>& params, std::vector<Byte>& payload, std::size_t min, Cached cached)
{
    // need runs only after a successful exchange; since that payload already has 3 bytes, it only
    // matters for min above 3.
    return sendFeatureCommand(fn, params, payload, cached) && need(payload, min);
}

bool Feature::command(int fn, const std::vector<Byte>& params)
{
    std::vector<Byte> reply;
    // Always sent uncached, and the reply is discarded once the exchange has been checked.
    return sendFeatureCommand(fn, params, reply, NoCache);
}

}  // namespace devio
