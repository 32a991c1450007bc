/*
 * Simulates CoreBluetooth-style centrals and peripherals in process, together with the
 * platform::ble functions that control the simulation. One process-wide BleWorld holds a single
 * mutex, the power state, the centrals and a registry of peripherals by identifier, with their
 * recorded writes, write handlers and request counters. Calls on centrals and peripherals change
 * state under that lock and answer by queueing delegate callbacks on the central's run loop (the
 * main run loop when none was given), so callbacks never run inside the call. Discovery only marks
 * services and characteristics as discovered, and the getters return only those. CBUUID parses and
 * prints 4-, 8- and 32-digit UUID texts.
 */
#include "platform/CoreBluetooth/CoreBluetooth.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace {

// Case-insensitive; -1 for anything that is not a hex digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

// Accepts 4, 8 or 32 hex digits; dashes are allowed only in the 36-character 8-4-4-4-12 form of 32
// digits. Any other text gives an empty CBUUID: "180d" gives bytes 0x18 0x0D, while "1234-5678"
// has 8 digits in 9 characters and is rejected.
CBUUID CBUUID::UUIDWithString(const std::string& text)
{
    std::string digits;
    for (char c : text) {
        if (c == '-')
            continue;
        if (hexValue(c) < 0)
            return {};
        digits.push_back(c);
    }
    if (digits.size() != 4 && digits.size() != 8 && digits.size() != 32)
        return {};
    if (digits.size() == 32) {
        // Without dashes or in the 8-4-4-4-12 form.
        bool dashed = text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-';
        if (text.size() != 32 && !dashed)
            return {};
    } else if (digits.size() != text.size()) {
        return {};
    }
    CBUUID uuid;
    // Two digits per byte, high nibble first; the digit count is even, so i + 1 is always in
    // range.
    for (size_t i = 0; i < digits.size(); i += 2)
        uuid.data_.push_back(static_cast<uint8_t>(hexValue(digits[i]) << 4 | hexValue(digits[i + 1])));
    return uuid;
}

// Uppercase hex, with dashes only for 16 bytes, placed before bytes 4, 6, 8 and 10 to give
// 8-4-4-4-12; "180d" prints as "180D".
std::string CBUUID::UUIDString() const
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < data_.size(); ++i) {
        if (data_.size() == 16 && (i == 4 || i == 6 || i == 8 || i == 10))
            out.push_back('-');
        out.push_back(kHex[data_[i] >> 4]);
        out.push_back(kHex[data_[i] & 0xF]);
    }
    return out;
}

struct BleWorld {
    struct Entry {
        std::shared_ptr<CBPeripheral> peripheral;
        std::vector<platform::ble::WriteRecord> writes;
        std::map<std::string, platform::ble::WriteHandler> handlers;  // by UUID text
        std::map<const CBCharacteristic*, std::string> names;  // characteristic -> UUID text of its PeripheralSpec
        // Counts every connect call for this peripheral, including those that fail because it is
        // absent.
        size_t connectRequests = 0;
        // Counts only reads that pass the connection check.
        size_t readRequests = 0;
    };

    std::mutex mutex;
    // Stays Unsupported until setCentralState changes it.
    CBManagerState state = CBManagerState::Unsupported;
    // Held weakly; expired centrals are pruned in setCentralState.
    std::vector<std::weak_ptr<CBCentralManager>> centrals;
    std::map<std::string, Entry> peripherals;

    static void setCentralState(CBManagerState state);
    static std::shared_ptr<CBPeripheral> addPeripheral(const platform::ble::PeripheralSpec& spec);
    static void disconnect(const std::string& identifier);
    static bool notify(const std::string& identifier, const std::string& characteristic,
                       const std::vector<uint8_t>& value);
    static bool notifying(const std::string& identifier, const std::string& characteristic);
    static std::vector<platform::ble::WriteRecord> writes(const std::string& identifier);
    static void setWriteHandler(const std::string& identifier, const std::string& characteristic,
                                platform::ble::WriteHandler handler);
    static size_t connectRequests(const std::string& identifier);
    static size_t readRequests(const std::string& identifier);
    static void reset();

    static BleWorld& get()
    {
        // Never deleted, so the world and its mutex outlive static destruction for code that still
        // uses them at exit.
        static auto* w = new BleWorld();  // lives for the whole process
        return *w;
    }

    static CFRunLoopRef queueOf(const std::shared_ptr<CBCentralManager>& central)
    {
        return central && central->queue_ != nullptr ? central->queue_ : CFRunLoopGetMain();
    }

    // Runs `call` with the central's delegate on the central's queue.
    static void toCentral(const std::shared_ptr<CBCentralManager>& central,
                          std::function<void(CBCentralManagerDelegate&, CBCentralManager*)> call)
    {
        std::weak_ptr<CBCentralManager> weak = central;
        // Both the central and its delegate are checked when the block runs: either may be gone by
        // then, and the call is then skipped.
        CFRunLoopPerformBlock(queueOf(central), kCFRunLoopDefaultMode, [weak, call = std::move(call)] {
            auto c = weak.lock();
            if (!c)
                return;
            if (auto d = c->delegate_.lock())
                call(*d, c.get());
        });
    }

    static void announce(const std::shared_ptr<CBCentralManager>& central)
    {
        std::weak_ptr<CBCentralManager> weak = central;
        // The state handler runs before the delegate; both run on the central's queue and read the
        // state when they ask for it.
        CFRunLoopPerformBlock(queueOf(central), kCFRunLoopDefaultMode, [weak] {
            auto c = weak.lock();
            if (!c)
                return;
            if (c->handler_)
                c->handler_(*c);
            if (auto d = c->delegate_.lock())
                d->centralManagerDidUpdateState(c.get());
        });
    }

    // Runs `call` with the peripheral's delegate on the queue of the central
    // that connected it (world lock held by the caller).
    static void toPeripheralLocked(const std::shared_ptr<CBPeripheral>& p,
                                   std::function<void(CBPeripheralDelegate&, CBPeripheral*)> call)
    {
        // A peripheral without a living connecting central gets no callback.
        auto central = p->central_.lock();
        if (!central)
            return;
        CFRunLoopPerformBlock(queueOf(central), kCFRunLoopDefaultMode, [p, call = std::move(call)] {
            std::shared_ptr<CBPeripheralDelegate> d;
            {
                // The delegate is read under the lock because setDelegate writes it under the
                // lock; the call itself runs unlocked, so the delegate may call back into the
                // world.
                std::lock_guard<std::mutex> lock(get().mutex);
                d = p->delegate_.lock();
            }
            if (d)
                call(*d, p.get());
        });
    }

    Entry* findLocked(const std::string& identifier)
    {
        auto it = peripherals.find(identifier);
        return it == peripherals.end() ? nullptr : &it->second;
    }
    // Linear scan by object; the caller holds the lock, as for every *Locked member.
    Entry* findLocked(const CBPeripheral* p)
    {
        for (auto& [id, e] : peripherals)
            if (e.peripheral.get() == p)
                return &e;
        return nullptr;
    }
    // Matches the UUID text exactly as written in the spec, not a parsed CBUUID.
    static CBCharacteristic* characteristicLocked(Entry& e, const std::string& uuidText)
    {
        for (auto& [c, name] : e.names)
            if (name == uuidText)
                return const_cast<CBCharacteristic*>(c);
        return nullptr;
    }

    // Everything starts undiscovered; services and characteristics keep raw back-pointers to their
    // parents, kept alive by the peripheral's shared_ptrs. A UUID text that fails to parse leaves
    // an empty CBUUID.
    static std::shared_ptr<CBPeripheral> make(const platform::ble::PeripheralSpec& spec, Entry& entry)
    {
        auto p = std::make_shared<CBPeripheral>();
        p->identifier_ = spec.identifier;
        p->name_ = spec.name;
        for (auto& s : spec.services) {
            auto service = std::make_shared<CBService>();
            service->uuid_ = CBUUID::UUIDWithString(s.uuid);
            service->peripheral_ = p.get();
            for (auto& c : s.characteristics) {
                auto ch = std::make_shared<CBCharacteristic>();
                ch->uuid_ = CBUUID::UUIDWithString(c.uuid);
                ch->value_ = c.value;
                ch->service_ = service.get();
                entry.names[ch.get()] = c.uuid;
                service->all_.push_back(ch);
                service->discovered_.push_back(false);
            }
            p->all_.push_back(service);
            p->discovered_.push_back(false);
        }
        return p;
    }

    static bool wanted(const std::vector<CBUUID>& uuids, const CBUUID& uuid)
    {
        // An empty filter matches everything.
        return uuids.empty() || std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
    }
};

// ---- characteristic, service ----

std::vector<uint8_t> CBCharacteristic::value() const
{
    std::lock_guard<std::mutex> lock(BleWorld::get().mutex);
    // Read under the world lock because notify's queued blocks write value_ from the central's
    // queue.
    return value_;
}

bool CBCharacteristic::isNotifying() const
{
    std::lock_guard<std::mutex> lock(BleWorld::get().mutex);
    return notifying_;
}

std::vector<std::shared_ptr<CBCharacteristic>> CBService::characteristics() const
{
    std::lock_guard<std::mutex> lock(BleWorld::get().mutex);
    std::vector<std::shared_ptr<CBCharacteristic>> out;
    for (size_t i = 0; i < all_.size(); ++i)
        if (discovered_[i])
            out.push_back(all_[i]);
    return out;
}

// ---- peripheral ----

CBPeripheralState CBPeripheral::state() const
{
    std::lock_guard<std::mutex> lock(BleWorld::get().mutex);
    // Connected only while both flags hold; disconnect and reset clear them.
    return connected_ && present_ ? CBPeripheralState::Connected : CBPeripheralState::Disconnected;
}

void CBPeripheral::setDelegate(std::weak_ptr<CBPeripheralDelegate> delegate)
{
    std::lock_guard<std::mutex> lock(BleWorld::get().mutex);
    delegate_ = std::move(delegate);
}

void CBPeripheral::discoverServices(const std::vector<CBUUID>& uuids)
{
    std::lock_guard<std::mutex> lock(BleWorld::get().mutex);
    // Ignored without a callback when not connected. Discoveries accumulate: a later call with a
    // narrower filter does not unmark anything.
    if (!connected_ || !present_)
        return;
    for (size_t i = 0; i < all_.size(); ++i)
        if (BleWorld::wanted(uuids, all_[i]->uuid_))
            discovered_[i] = true;
    BleWorld::toPeripheralLocked(
        shared_from_this(), [](CBPeripheralDelegate& d, CBPeripheral* p) { d.peripheralDidDiscoverServices(p, 0); });
}

std::vector<std::shared_ptr<CBService>> CBPeripheral::services() const
{
    std::lock_guard<std::mutex> lock(BleWorld::get().mutex);
    std::vector<std::shared_ptr<CBService>> out;
    for (size_t i = 0; i < all_.size(); ++i)
        if (discovered_[i])
            out.push_back(all_[i]);
    return out;
}

void CBPeripheral::discoverCharacteristics(const std::vector<CBUUID>& uuids, CBService* service)
{
    std::lock_guard<std::mutex> lock(BleWorld::get().mutex);
    // The service must belong to this peripheral; a service from another peripheral is ignored.
    if (!connected_ || !present_ || service == nullptr || service->peripheral_ != this)
        return;
    for (size_t i = 0; i < service->all_.size(); ++i)
        if (BleWorld::wanted(uuids, service->all_[i]->uuid_))
            service->discovered_[i] = true;
    BleWorld::toPeripheralLocked(shared_from_this(), [service](CBPeripheralDelegate& d, CBPeripheral* p) {
        d.peripheralDidDiscoverCharacteristicsForService(p, service, 0);
    });
}

void CBPeripheral::readValueForCharacteristic(CBCharacteristic* characteristic)
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!connected_ || !present_ || characteristic == nullptr)
        return;
    if (auto* e = w.findLocked(this))
        ++e->readRequests;
    // The value is not changed: the delegate reads the characteristic's current value.
    BleWorld::toPeripheralLocked(shared_from_this(), [characteristic](CBPeripheralDelegate& d, CBPeripheral* p) {
        d.peripheralDidUpdateValueForCharacteristic(p, characteristic, 0);
    });
}

void CBPeripheral::setNotifyValue(bool enabled, CBCharacteristic* characteristic)
{
    std::lock_guard<std::mutex> lock(BleWorld::get().mutex);
    if (!connected_ || !present_ || characteristic == nullptr)
        return;
    // The flag changes immediately; the delegate hears about it later on the queue.
    characteristic->notifying_ = enabled;
    BleWorld::toPeripheralLocked(shared_from_this(), [characteristic](CBPeripheralDelegate& d, CBPeripheral* p) {
        d.peripheralDidUpdateNotificationStateForCharacteristic(p, characteristic, 0);
    });
}

// Records every write whatever its type; there is no delegate callback. A characteristic not made
// for this peripheral is ignored.
void CBPeripheral::writeValue(const std::vector<uint8_t>& data, CBCharacteristic* characteristic,
                              CBCharacteristicWriteType type)
{
    platform::ble::WriteHandler handler;
    {
        auto& w = BleWorld::get();
        std::lock_guard<std::mutex> lock(w.mutex);
        if (!connected_ || !present_ || characteristic == nullptr)
            return;
        auto* e = w.findLocked(this);
        if (e == nullptr)
            return;
        auto name = e->names.find(characteristic);
        if (name == e->names.end())
            return;
        e->writes.push_back({name->second, data, type});
        auto h = e->handlers.find(name->second);
        if (h != e->handlers.end())
            handler = h->second;
    }
    // The handler runs after the lock is released, on the caller's thread, so it may call Notify
    // or other world functions.
    if (handler)
        handler(data);
}

// ---- central ----

std::shared_ptr<CBCentralManager> CBCentralManager::create(StateHandler onStateChange)
{
    // Without a delegate or queue, callbacks go to the main run loop. The central is registered
    // before it is announced, so the handler gets the current state once, asynchronously.
    auto c = std::make_shared<CBCentralManager>();
    c->handler_ = std::move(onStateChange);
    auto& w = BleWorld::get();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.centrals.push_back(c);
    }
    BleWorld::announce(c);
    return c;
}

CBCentralManager::~CBCentralManager() { platform::HoldRunLoop(queue_, nullptr); }

std::shared_ptr<CBCentralManager> CBCentralManager::create(std::weak_ptr<CBCentralManagerDelegate> delegate,
                                                           CFRunLoopRef queue)
{
    auto c = std::make_shared<CBCentralManager>();
    c->delegate_ = std::move(delegate);
    // The queue is stored through HoldRunLoop; when it stays null, queueOf falls back to the main
    // run loop.
    platform::HoldRunLoop(c->queue_, queue);
    auto& w = BleWorld::get();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.centrals.push_back(c);
    }
    BleWorld::announce(c);
    return c;
}

CBManagerState CBCentralManager::state() const
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.state;
}

void CBCentralManager::scanForPeripherals()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Scanning only sets this flag, under the central's own mutex.
    scanning_ = true;
}

void CBCentralManager::stopScan()
{
    std::lock_guard<std::mutex> lock(mutex_);
    scanning_ = false;
}

bool CBCentralManager::isScanning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return scanning_;
}

// Returns present peripherals that offer any listed service, whether discovered or connected; an
// empty list matches none, and nothing is returned unless the state is PoweredOn.
std::vector<std::shared_ptr<CBPeripheral>> CBCentralManager::retrieveConnectedPeripheralsWithServices(
    const std::vector<CBUUID>& services)
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::vector<std::shared_ptr<CBPeripheral>> out;
    if (w.state != CBManagerState::PoweredOn)
        return out;
    for (auto& [id, e] : w.peripherals) {
        if (!e.peripheral->present_)
            continue;
        bool offers = std::any_of(e.peripheral->all_.begin(), e.peripheral->all_.end(), [&](auto& s) {
            return std::find(services.begin(), services.end(), s->uuid_) != services.end();
        });
        if (offers)
            out.push_back(e.peripheral);
    }
    return out;
}

// An unknown or absent peripheral fails with error 1. Otherwise it becomes connected to this
// central, which then receives its peripheral callbacks, even if another central connected it
// before. The power state is not checked.
void CBCentralManager::connectPeripheral(const std::shared_ptr<CBPeripheral>& peripheral)
{
    if (!peripheral)
        return;
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto* e = w.findLocked(peripheral.get());
    if (e != nullptr)
        ++e->connectRequests;
    auto self = shared_from_this();
    if (e == nullptr || !peripheral->present_) {
        BleWorld::toCentral(self, [peripheral](CBCentralManagerDelegate& d, CBCentralManager* c) {
            d.centralManagerDidFailToConnectPeripheral(c, peripheral.get(), 1);
        });
        return;
    }
    peripheral->central_ = self;
    peripheral->connected_ = true;
    BleWorld::toCentral(self, [peripheral](CBCentralManagerDelegate& d, CBCentralManager* c) {
        d.centralManagerDidConnectPeripheral(c, peripheral.get());
    });
}

// Only the central that connected the peripheral can cancel; central_ is left set.
void CBCentralManager::cancelPeripheralConnection(const std::shared_ptr<CBPeripheral>& peripheral)
{
    if (!peripheral)
        return;
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!peripheral->connected_ || peripheral->central_.lock().get() != this)
        return;
    peripheral->connected_ = false;
    BleWorld::toCentral(shared_from_this(), [peripheral](CBCentralManagerDelegate& d, CBCentralManager* c) {
        d.centralManagerDidDisconnectPeripheral(c, peripheral.get(), 0);
    });
}

// ---- test double ----

void BleWorld::setCentralState(CBManagerState state)
{
    // Setting the same state again does nothing. Expired centrals are pruned and the rest are
    // copied, so announcements are queued outside the lock.
    auto& w = get();
    std::vector<std::weak_ptr<CBCentralManager>> centrals;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.state == state)
            return;
        w.state = state;
        w.centrals.erase(std::remove_if(w.centrals.begin(), w.centrals.end(), [](auto& c) { return c.expired(); }),
                         w.centrals.end());
        centrals = w.centrals;
    }
    for (auto& c : centrals)
        if (auto central = c.lock())
            BleWorld::announce(central);
}

std::shared_ptr<CBPeripheral> BleWorld::addPeripheral(const platform::ble::PeripheralSpec& spec)
{
    // An entry with the same identifier is replaced, dropping its writes, handlers and counters.
    // The entry is built before it is stored because make fills its names map.
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    BleWorld::Entry entry;
    entry.peripheral = BleWorld::make(spec, entry);
    auto p = entry.peripheral;
    w.peripherals[spec.identifier] = std::move(entry);
    return p;
}

// Marks the peripheral absent and stops all its notifications; only a connected peripheral also
// reports a disconnect to its central.
void BleWorld::disconnect(const std::string& identifier)
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto* e = w.findLocked(identifier);
    if (e == nullptr || !e->peripheral->present_)
        return;
    auto p = e->peripheral;
    p->present_ = false;
    for (auto& service : p->all_)
        for (auto& c : service->all_)
            c->notifying_ = false;
    if (!p->connected_)
        return;
    p->connected_ = false;
    if (auto central = p->central_.lock())
        BleWorld::toCentral(central, [p](CBCentralManagerDelegate& d, CBCentralManager* c) {
            d.centralManagerDidDisconnectPeripheral(c, p.get(), 0);
        });
}

// Returns true only when a callback was queued; otherwise the value is stored silently. Unknown
// identifiers or characteristics change nothing.
bool BleWorld::notify(const std::string& identifier, const std::string& characteristic,
                      const std::vector<uint8_t>& value)
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto* e = w.findLocked(identifier);
    if (e == nullptr)
        return false;
    CBCharacteristic* c = BleWorld::characteristicLocked(*e, characteristic);
    if (c == nullptr)
        return false;
    auto p = e->peripheral;
    if (!c->notifying_ || !p->connected_ || !p->present_) {
        c->value_ = value;
        return false;
    }
    // Each notification carries its own value: the characteristic holds it
    // while the delegate runs, whatever was notified after it.
    BleWorld::toPeripheralLocked(p, [c, value](CBPeripheralDelegate& d, CBPeripheral* peripheral) {
        {
            std::lock_guard<std::mutex> lock(get().mutex);
            c->value_ = value;
        }
        d.peripheralDidUpdateValueForCharacteristic(peripheral, c, 0);
    });
    return true;
}

bool BleWorld::notifying(const std::string& identifier, const std::string& characteristic)
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto* e = w.findLocked(identifier);
    if (e == nullptr)
        return false;
    CBCharacteristic* c = BleWorld::characteristicLocked(*e, characteristic);
    return c != nullptr && c->notifying_;
}

// Returns a copy, so later writes do not change it.
std::vector<platform::ble::WriteRecord> BleWorld::writes(const std::string& identifier)
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto* e = w.findLocked(identifier);
    return e == nullptr ? std::vector<platform::ble::WriteRecord>{} : e->writes;
}

// Keyed by the characteristic text as written in the spec; replaces any earlier handler, and
// unknown identifiers are ignored.
void BleWorld::setWriteHandler(const std::string& identifier, const std::string& characteristic,
                               platform::ble::WriteHandler handler)
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (auto* e = w.findLocked(identifier))
        e->handlers[characteristic] = std::move(handler);
}

size_t BleWorld::readRequests(const std::string& identifier)
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto* e = w.findLocked(identifier);
    return e == nullptr ? 0 : e->readRequests;
}

size_t BleWorld::connectRequests(const std::string& identifier)
{
    auto& w = BleWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto* e = w.findLocked(identifier);
    return e == nullptr ? 0 : e->connectRequests;
}

// Marks every peripheral absent and disconnected without callbacks and empties the registry; the
// centrals and the power state are kept.
void BleWorld::reset()
{
    std::map<std::string, BleWorld::Entry> gone;
    auto& w = BleWorld::get();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        for (auto& [id, e] : w.peripherals) {
            e.peripheral->present_ = false;
            e.peripheral->connected_ = false;
        }
        gone.swap(w.peripherals);
    }
    // Handlers are destroyed outside the lock (they may hold objects that use it).
}

namespace platform::ble {
// Thin wrappers giving the test functions access to BleWorld's private statics.
void SetCentralState(CBManagerState state) { BleWorld::setCentralState(state); }
std::shared_ptr<CBPeripheral> AddPeripheral(const PeripheralSpec& spec) { return BleWorld::addPeripheral(spec); }
void Disconnect(const std::string& identifier) { BleWorld::disconnect(identifier); }
bool Notify(const std::string& identifier, const std::string& characteristic, const std::vector<uint8_t>& value)
{
    return BleWorld::notify(identifier, characteristic, value);
}
bool Notifying(const std::string& identifier, const std::string& characteristic)
{
    return BleWorld::notifying(identifier, characteristic);
}
std::vector<WriteRecord> Writes(const std::string& identifier) { return BleWorld::writes(identifier); }
void SetWriteHandler(const std::string& identifier, const std::string& characteristic, WriteHandler handler)
{
    BleWorld::setWriteHandler(identifier, characteristic, std::move(handler));
}
size_t ConnectRequests(const std::string& identifier) { return BleWorld::connectRequests(identifier); }
size_t ReadRequests(const std::string& identifier) { return BleWorld::readRequests(identifier); }
void Reset() { BleWorld::reset(); }
}  // namespace platform::ble
