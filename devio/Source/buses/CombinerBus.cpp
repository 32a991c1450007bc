/*
 * Joins devices that an inner bus reports in pieces into single CombinerDevice objects and
 * republishes the inner bus's plugs and unplugs in terms of whole devices. Each piece carries its
 * own bit and the mask of bits its whole device needs. CombinerBus keeps a set of partial and
 * whole devices ordered by path; devices() and onPlug feed pieces in, onUnplug takes them out, a
 * device is announced when its last missing piece arrives and withdrawn when it loses one.
 * CombinerDevice writes through the first piece large enough and funnels every piece's reads and
 * write results into its own producers. subscribe_mutex_ is always taken before mutex_, never
 * while holding it.
 */
#include "CombinerBus.h"

#include <utility>

#include "BusFactory.h"
#include "ErrorCode.h"
#include "xlog.h"

#define CB_TRACE(level, ...) ::devio::xTrace2a("Devio", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

namespace {
// The manager wraps a bus that reports pieces in a combiner.
const bool registered = [] {
    // Runs once at static initialization and gives the manager a factory that wraps an inner bus
    // in a new combiner.
    setCombinerBusFactory([](const std::shared_ptr<IDeviceManager>& manager,
                             const std::shared_ptr<IHardwareBus>& inner) -> std::shared_ptr<IHardwareBus> {
        return std::make_shared<CombinerBus>(manager, inner);
    });
    return true;
}();

// The bit this piece fills in its device's mask.
unsigned piece_bit(const std::shared_ptr<IHardwareDevice>& piece) { return static_cast<unsigned>(piece->this_piece()); }
unsigned piece_mask(const std::shared_ptr<IHardwareDevice>& piece)
{
    return static_cast<unsigned>(piece->expected_piece_mask());
}
// For example, bit 1 with mask 1 is a complete device on its own, while bit 1 with mask 3 still
// needs a piece carrying bit 2.
bool complete_by_itself(const std::shared_ptr<IHardwareDevice>& piece) { return piece_bit(piece) == piece_mask(piece); }
}  // namespace

// ---------------------------------------------------------------------------
// CombinerBus

bool CombinerBus::devListCompare::operator()(const std::shared_ptr<CombinerDevice>& a,
                                             const std::shared_ptr<CombinerDevice>& b) const
{
    // Two devices with equal paths count as the same element, which is how a candidate finds the
    // device an earlier piece began.
    return a->path() < b->path();
}

CombinerBus::CombinerBus(std::shared_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareBus> inner)
    : inner_(std::move(inner)), manager_(manager)
{
    (void)registered;
    CB_TRACE(2, "CombinerBus constructor");
}

CombinerBus::~CombinerBus()
{
    CB_TRACE(2, "CombinerBus::~CombinerBus");
    // Stops the inner bus's queued plug and unplug events from reaching this object.
    if (inner_)
        Subscriber<IHardwareBus::PlugUnplug>::unsubscribe(inner_);
}

bool CombinerBus::subscribe_to_inner()
{
    return inner_ && Subscriber<IHardwareBus::PlugUnplug>::subscribe(inner_, DeliveryQueued, std::string());
}

void CombinerBus::produce_plug(const std::shared_ptr<IHardwareDevice>& device)
{
    Producer<IHardwareBus::PlugUnplug>::produce([device](IHardwareBus::PlugUnplug* s) { s->onPlug(device); },
                                                "CombinerBus::PlugUnplug::onPlug");
}

void CombinerBus::produce_unplug(const std::shared_ptr<IHardwareDevice>& device)
{
    Producer<IHardwareBus::PlugUnplug>::produce([device](IHardwareBus::PlugUnplug* s) { s->onUnplug(device); },
                                                "CombinerBus::PlugUnplug::onUnplug");
}

// A subscription to the combiner is accepted only if the combiner can itself subscribe to the
// inner bus.
bool CombinerBus::on_subscribe(IHardwareBus::PlugUnplug*)
{
    CB_TRACE(2, "CombinerBus::on_subscribe enter");
    const bool ok = subscribe_to_inner();
    CB_TRACE(2, "CombinerBus::on_subscribe exit, ret=%d", ok ? 1 : 0);
    return ok;
}

// Passed through from the inner bus; empty when there is none.
std::vector<std::shared_ptr<IBluetoothBus>> CombinerBus::hides_pairing()
{
    return inner_ ? inner_->hides_pairing() : std::vector<std::shared_ptr<IBluetoothBus>>{};
}

std::vector<std::shared_ptr<IHardwareBus>> CombinerBus::secondary_busses()
{
    return inner_ ? inner_->secondary_busses() : std::vector<std::shared_ptr<IHardwareBus>>{};
}

std::vector<std::shared_ptr<IHardwareDevice>> CombinerBus::devices()
{
    CB_TRACE(2, "CombinerBus::devices enter");
    std::vector<std::shared_ptr<IHardwareDevice>> result;
    // No devices are returned when the inner bus cannot be subscribed to.
    if (!subscribe_to_inner()) {
        CB_TRACE(2, "CombinerBus::devices exit (false, subscribe failed)");
        return result;
    }
    CB_TRACE(2, "CombinerBus::devices starting getting list of underlying devices");
    const std::vector<std::shared_ptr<IHardwareDevice>> pieces = inner_->devices();
    CB_TRACE(2, "CombinerBus::devices finished getting list of underlying devices");

    // Known whole devices come first; the was_whole check below keeps them from being added a
    // second time.
    for (const auto& joined : devices_) {
        if (joined->whole())
            result.push_back(joined);
    }

    CB_TRACE(2, "CombinerBus::devices discovering new devices");
    // An empty list with errcode set is taken as the inner bus's failure: the result is empty and
    // the error is left for the caller.
    if (pieces.empty() && errcode != 0) {
        CB_TRACE(2, "CombinerBus::devices exit (propogating error %d)", static_cast<int>(errcode));
        return {};
    }

    const std::weak_ptr<CombinerBus> self = weak_from_this();
    for (const auto& piece : pieces) {
        if (!piece)
            continue;
        // A complete piece is returned as it is and never stored in the set, so devices() produces
        // no plug event for it.
        if (complete_by_itself(piece)) {
            CB_TRACE(2, "CombinerBus::devices single complete piece");
            result.push_back(piece);
            continue;
        }
        // The candidate is built to look up, by path, a device begun by an earlier piece; it is
        // kept only when none is found.
        auto candidate = std::make_shared<CombinerDevice>(self, piece);
        std::shared_ptr<CombinerDevice> joined;
        bool was_whole = false;
        auto found = devices_.find(candidate);
        if (found != devices_.end()) {
            joined = *found;
            // Taken before the piece is added, so re-listing a device that was already whole
            // neither adds it to the result again nor announces it again.
            was_whole = joined->whole();
            CB_TRACE(2, "CombinerBus::devices merging in a piece");
            if (!joined->add_piece(piece)) {
                CB_TRACE(2, "CombinerBus::devices exit (false, failed to add piece, err=%d)",
                         static_cast<int>(errcode));
                return {};
            }
        } else {
            CB_TRACE(2, "CombinerBus::devices using a piece to start creating a new device");
            joined = candidate;
            devices_.insert(joined);
        }
        // Example with mask 3: the first piece, bit 1, is inserted as a partial device; the
        // second, bit 2, is found and makes the bits 3, so the device is returned and plugged
        // once.
        if (!was_whole && joined->whole()) {
            CB_TRACE(2, "CombinerBus::devices adding a piece finished a device to completion");
            result.push_back(joined);
            CB_TRACE(2, "CombinerBus::devices producing onPlug event");
            produce_plug(joined);
        }
    }
    // An empty result leaves errcode at zero, so callers such as onPlug do not read it as a
    // failure.
    if (result.empty())
        clearError();
    CB_TRACE(2, "CombinerBus::devices exit (success, returning %d devices)", static_cast<int>(result.size()));
    return result;
}

// Pieces that cannot be opened are ignored. A complete piece is announced directly; otherwise
// devices() is run again, which joins the new piece and announces the device if that piece
// finished it.
void CombinerBus::onPlug(std::shared_ptr<IHardwareDevice> piece)
{
    if (!piece)
        return;
    CB_TRACE(2, "CombinerBus::onPlug enter (pid = 0x%x)", static_cast<unsigned>(piece->pid()));
    if (!piece->open()) {
        CB_TRACE(2, "CombinerBus::onPlug exit, ignoring device it could not open");
        return;
    }
    if (complete_by_itself(piece)) {
        CB_TRACE(2, "CombinerBus::onPlug producing onPlug event");
        produce_plug(piece);
    } else if (devices().empty() && errcode != 0) {
        // An event handler has no caller to return the error to, so it goes to the manager.
        if (auto manager = manager_.lock())
            manager->report_unreported_error("CombinerBus::onPlug");
    }
    CB_TRACE(2, "CombinerBus::onPlug exit");
}

void CombinerBus::onUnplug(std::shared_ptr<IHardwareDevice> piece)
{
    if (!piece)
        return;
    CB_TRACE(2, "CombinerBus::onUnplug enter (pid = 0x%x)", static_cast<unsigned>(piece->pid()));
    CB_TRACE(2, "CombinerBus::onUnplug producing unPlug event for individual piece");
    // The piece itself is announced as unplugged first, whether or not it belonged to a whole
    // device.
    produce_unplug(piece);

    // The set is not changed while it is walked: emptied devices are
    // collected and erased afterwards.
    std::vector<std::shared_ptr<CombinerDevice>> emptied;
    std::vector<std::shared_ptr<CombinerDevice>> broken;
    for (const auto& joined : devices_) {
        const bool was_whole = joined->whole();
        // True when the device has no pieces left, whether or not it held this piece.
        if (joined->remove_piece(piece)) {
            CB_TRACE(2, "CombinerBus::onUnplug removing device");
            emptied.push_back(joined);
        }
        // Example: a whole device with bits 1 and 2 that loses bit 2 keeps bit 1, stays in the set
        // to be completed again, and is announced as unplugged.
        if (was_whole && !joined->whole())
            broken.push_back(joined);
    }
    // Devices are erased only after the walk; the broken list keeps an erased device alive until
    // its unplug event is produced.
    for (const auto& joined : emptied)
        devices_.erase(joined);
    for (const auto& joined : broken) {
        CB_TRACE(2, "CombinerBus::onUnplug producing unPlug event for combined device");
        produce_unplug(joined);
    }
    CB_TRACE(2, "CombinerBus::onUnplug exit");
}

void CombinerBus::onPowerChange(bool standBy)
{
    CB_TRACE(2, "CombinerBus::onPowerChange(standBy=%d)", standBy ? 1 : 0);
    Producer<IHardwareBus::PlugUnplug>::produce([](IHardwareBus::PlugUnplug* s) { s->onPowerChange(false); },
                                                "CombinerBus::PlugUnplug::onPowerChange");
}

// ---------------------------------------------------------------------------
// CombinerDevice

CombinerDevice::CombinerDevice(std::weak_ptr<CombinerBus> bus, std::shared_ptr<IHardwareDevice> first_piece)
    : bus_(std::move(bus)),
      path_(first_piece->common_ancestor()),
      pid_(first_piece->pid()),
      name_(first_piece->name()),
      expected_mask_(piece_mask(first_piece))
{
    // The device takes its path, pid, name and expected mask from its first piece; later pieces
    // only fill bits.
    pieces_[piece_bit(first_piece)] = std::move(first_piece);
    CB_TRACE(2, "CombinerDevice constructor (pid = 0x%x)", static_cast<unsigned>(pid_));
}

CombinerDevice::~CombinerDevice()
{
    CB_TRACE(2, "CombinerDevice::~CombinerDevice (pid = 0x%x)", static_cast<unsigned>(pid_));
    // The pieces' threads must not reach this object once it is going.
    unsubscribe_all();
}

// Held under subscribe_mutex_ so that no add_piece or subscribe_pieces can subscribe a piece while
// this runs.
void CombinerDevice::unsubscribe_all()
{
    std::lock_guard<std::recursive_mutex> subscriptions(subscribe_mutex_);
    for (const auto& piece : pieces_copy()) {
        if (!piece.second)
            continue;
        Subscriber<IHardwareDevice::Read>::unsubscribe(piece.second);
        Subscriber<IHardwareDevice::Write>::unsubscribe(piece.second);
    }
}

// Callers walk the copy and call into pieces without holding mutex_.
CombinerDevice::PieceMap CombinerDevice::pieces_copy()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pieces_;
}

// Reported as connected even while pieces are missing.
bool CombinerDevice::connected() { return true; }

// Stops at the first piece that fails; pieces opened before it stay open.
bool CombinerDevice::open()
{
    CB_TRACE(2, "CombinerDevice::open enter");
    for (const auto& piece : pieces_copy()) {
        if (piece.second && !piece.second->open()) {
            CB_TRACE(2, "CombinerDevice::open exit (false, could not open a piece of device)");
            return false;
        }
    }
    CB_TRACE(2, "CombinerDevice::open exit (true)");
    return true;
}

void CombinerDevice::close()
{
    CB_TRACE(2, "CombinerDevice::close enter");
    for (const auto& piece : pieces_copy()) {
        if (piece.second)
            piece.second->close();
    }
    CB_TRACE(2, "CombinerDevice::close exit");
}

// True when the calling thread is the input thread of any piece.
bool CombinerDevice::on_input_thread()
{
    for (const auto& piece : pieces_copy())
        if (piece.second && piece.second->on_input_thread())
            return true;
    return false;
}

bool CombinerDevice::write(std::vector<Byte> report, bool awaitReply)
{
    // Only writes that wait for a reply open the pieces first.
    if (awaitReply && !open()) {
        CB_TRACE(2, "CombinerDevice::write open failed");
        return false;
    }
    CB_TRACE(2, "CombinerDevice::write enter");
    std::shared_ptr<IHardwareDevice> target;
    for (const auto& piece : pieces_copy()) {
        // A null piece gets -1 and never matches. Example: with pieces of 7 and 20 bytes and a
        // 10-byte report, the 20-byte piece is chosen.
        const int room = piece.second ? piece.second->piece_max_write_size() : -1;
        if (room >= 0 && static_cast<std::size_t>(room) >= report.size()) {
            target = piece.second;
            break;
        }
    }
    if (!target) {
        setError(WriteExceedsCollectionSize);
        CB_TRACE(2, "CombinerDevice::write exit (false, WriteExceedsCollectionSize)");
        return false;
    }
    // No lock is held while the piece writes.
    if (!target->write(std::move(report), awaitReply)) {
        CB_TRACE(2, "CombinerDevice::write exit (false, failed to write to device)");
        return false;
    }
    CB_TRACE(2, "CombinerDevice::write exit (true, wrote to device)");
    return true;
}

std::weak_ptr<IHardwareBus> CombinerDevice::bus()
{
    std::shared_ptr<IHardwareBus> bus = bus_.lock();
    return bus;
}

// Every piece is checked, without stopping at the first failure; any failure makes the result
// false.
bool CombinerDevice::verify_connection_following_timeout()
{
    CB_TRACE(2, "CombinerDevice::verify_connection_following_timeout() enter");
    bool result = true;
    for (const auto& piece : pieces_copy()) {
        if (piece.second && !piece.second->verify_connection_following_timeout()) {
            CB_TRACE(1, "CombinerDevice::verify_connection_following_timeout() returning false");
            result = false;
        }
    }
    CB_TRACE(2, "CombinerDevice::verify_connection_following_timeout() exit, returning %d", result ? 1 : 0);
    return result;
}

// The flag is set under mutex_ before the copy is taken, so add_piece subscribes any piece added
// after this point. On a refusal the flag stays set and the pieces subscribed so far stay
// subscribed.
template <class E>
bool CombinerDevice::subscribe_pieces(bool CombinerDevice::*flag, const char* missing, const char* refused,
                                      const char* done)
{
    std::lock_guard<std::recursive_mutex> subscriptions(subscribe_mutex_);
    PieceMap pieces;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        this->*flag = true;
        pieces = pieces_;
    }
    for (const auto& piece : pieces) {
        if (!piece.second) {
            if (missing)
                CB_TRACE(1, "%s", missing);
            continue;
        }
        if (!Subscriber<E>::subscribe(piece.second, DeliveryImmediate, std::string())) {
            CB_TRACE(2, "%s", refused);
            return false;
        }
        CB_TRACE(2, "%s", done);
    }
    return true;
}

// A Read subscription to this device subscribes it to every piece's reports.
bool CombinerDevice::on_subscribe(IHardwareDevice::Read*)
{
    CB_TRACE(2, "CombinerDevice::on_subscribe enter");
    if (!subscribe_pieces<IHardwareDevice::Read>(
            &CombinerDevice::reading_, "CombinerDevice::on_subscribe (read) piece.second is nullptr",
            "CombinerDevice::on_subscribe exit (false, could not subscribe to read a piece)",
            "CombinerDevice::on_subscribe successfully subscribed to read a piece"))
        return false;
    CB_TRACE(2, "CombinerDevice::on_subscribe exit (true)");
    return true;
}

// Pieces are released only when this device's Read producer has no subscriptions left; reading_ is
// cleared first so add_piece stops subscribing new pieces.
void CombinerDevice::on_unsubscribe(IHardwareDevice::Read*)
{
    CB_TRACE(2, "CombinerDevice::on_unsubscribe enter");
    std::lock_guard<std::recursive_mutex> subscriptions(subscribe_mutex_);
    if (Producer<IHardwareDevice::Read>::subscriptions_total() == 0) {
        PieceMap pieces;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reading_ = false;
            pieces = pieces_;
        }
        for (const auto& piece : pieces) {
            if (!piece.second) {
                CB_TRACE(2, "CombinerDevice::on_unsubscribe (read) piece.second is nullptr");
                continue;
            }
            Subscriber<IHardwareDevice::Read>::unsubscribe(piece.second);
        }
    }
    CB_TRACE(2, "CombinerDevice::on_unsubscribe exit");
}

// Null pieces are skipped without a trace here.
bool CombinerDevice::on_subscribe(IHardwareDevice::Write*)
{
    return subscribe_pieces<IHardwareDevice::Write>(
        &CombinerDevice::logging_writes_, nullptr,
        "CombinerDevice::on_subscribe exit (false, could not subscribe to writes from a piece)",
        "CombinerDevice::on_subscribe successfully subscribed to writes from a piece");
}

// A report from any piece goes on to this device's readers with its flag and numbers unchanged.
void CombinerDevice::onRead(std::vector<Byte> report, bool flag, unsigned int a, unsigned int b)
{
    CB_TRACE(2, "CombinerDevice::onRead enter");
    CB_TRACE(2, "CombinerDevice::onRead producing read event");
    Producer<IHardwareDevice::Read>::produce(
        [report = std::move(report), flag, a, b](IHardwareDevice::Read* s) { s->onRead(report, flag, a, b); },
        "CombinerDevice::Read::onRead");
    CB_TRACE(2, "CombinerDevice::onRead exit");
}

void CombinerDevice::onWrite(std::vector<Byte> report, ErrorCode error, unsigned int system_error)
{
    Producer<IHardwareDevice::Write>::produce(
        [report = std::move(report), error, system_error](IHardwareDevice::Write* s) {
            s->onWrite(report, error, system_error);
        },
        "CombinerDevice::Write::onWrite");
}

// Extra bits are ignored. Example: expected 5, got 7 gives 5 & 7 = 5, so whole; got 1 gives 1, so
// not whole.
bool CombinerDevice::whole()
{
    unsigned got = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& piece : pieces_)
            got |= piece.first;
    }
    const bool result = (expected_mask_ & got) == expected_mask_;
    CB_TRACE(2, "CombinerDevice::whole = %d (need %d, got %d)", result ? 1 : 0, static_cast<int>(expected_mask_),
             static_cast<int>(got));
    return result;
}

// A null piece counts as success. A piece whose bit is already filled is dropped and not
// subscribed, and the stored piece is kept.
bool CombinerDevice::add_piece(std::shared_ptr<IHardwareDevice> piece)
{
    CB_TRACE(2, "CombinerDevice::add_piece enter");
    if (!piece)
        return true;
    std::lock_guard<std::recursive_mutex> subscriptions(subscribe_mutex_);
    const unsigned bit = piece_bit(piece);
    bool reading;
    bool logging;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pieces_.count(bit)) {
            CB_TRACE(2, "CombinerDevice::add_piece keeping existing piece");
            return true;
        }
        reading = reading_;
        logging = logging_writes_;
    }
    // The subscriptions' results do not change the outcome.
    if (reading) {
        CB_TRACE(2, "CombinerDevice::add_piece reading, so subscribing to new piece");
        (void)Subscriber<IHardwareDevice::Read>::subscribe(piece, DeliveryImmediate, "IHardwareDevice::Read");
    }
    if (logging) {
        CB_TRACE(2, "CombinerDevice::add_piece logging writes, so subscribing to new piece");
        (void)Subscriber<IHardwareDevice::Write>::subscribe(piece, DeliveryImmediate, "IHardwareDevice::Write");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pieces_[bit] = std::move(piece);
    }
    CB_TRACE(2, "CombinerDevice::add_piece exit, ret=%d", 1);
    return true;
}

// Pieces are matched by path, not by pointer, so a different object for the same piece still
// removes the stored one, which is then closed and unsubscribed.
bool CombinerDevice::remove_piece(std::shared_ptr<IHardwareDevice> piece)
{
    CB_TRACE(2, "CombinerDevice::remove_piece enter");
    std::shared_ptr<IHardwareDevice> removed;
    if (piece) {
        const std::string path = piece->path();
        for (const auto& stored : pieces_copy()) {
            if (stored.second && stored.second->path() == path) {
                removed = stored.second;
                break;
            }
        }
    }
    bool empty;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (removed) {
            for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
                if (it->second == removed) {
                    pieces_.erase(it);
                    break;
                }
            }
        }
        // Emptiness is reported even when no piece matched.
        empty = pieces_.empty();
    }
    if (removed) {
        CB_TRACE(2, "CombinerDevice::remove_piece erasing piece from device");
        removed->close();
        // The piece is gone: its reports no longer reach this device.
        std::lock_guard<std::recursive_mutex> subscriptions(subscribe_mutex_);
        Subscriber<IHardwareDevice::Read>::unsubscribe(removed);
        Subscriber<IHardwareDevice::Write>::unsubscribe(removed);
    }
    CB_TRACE(2, "CombinerDevice::remove_piece exit, is_empty=%d", empty ? 1 : 0);
    return empty;
}

}  // namespace devio
