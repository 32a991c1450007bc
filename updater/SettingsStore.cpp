// The settings copies in the user defaults, one per mouse (SettingsStore.h).
#include "SettingsStore.h"

#include <algorithm>
#include <functional>

#include "Feature1300LEDControl.h"
#include "platform/CoreFoundation/CFBase.h"
#include "platform/Foundation/NSBundle.h"
#include "platform/Foundation/NSUserDefaults.h"

namespace {

// The array's key in the domain. When no copy is left, putCopies removes the key altogether rather
// than storing an empty array.
constexpr const char* kCopies = "SettingsCopies";
// The keys of one copy (the earlier program kept them at the top of the domain).
constexpr const char* kStoredCopyKeys[] = {
    "ProfileData",  "ProfileId",      "ResIndex",           "ProfileLighting",   "BatteryLighting",
    "DpiLighting",  "BootUpLighting", "BackupMouse",        "BackupFirmware",    "BackupFlashed",
    "LightingDone", "ProfilesDone",   "LightingAfterFlash", "ProfilesAfterFlash"};

// A part's steps: 8 bytes each, least significant first.
std::vector<std::uint8_t> encodeSteps(const std::vector<std::uint64_t>& steps)
{
    // Example: one step 0x0102 becomes the bytes 02 01 00 00 00 00 00 00. An empty list gives
    // empty data, which decodeSteps reads back as a present entry with no step, not as none.
    std::vector<std::uint8_t> data;
    for (const std::uint64_t step : steps)
        for (int byte = 0; byte < 8; ++byte)
            data.push_back(static_cast<std::uint8_t>(step >> (8 * byte)));
    return data;
}

// None without the entry; no step when it is empty or damaged (not known).
std::optional<std::vector<std::uint64_t>> decodeSteps(const std::optional<std::vector<std::uint8_t>>& data)
{
    if (!data)
        return std::nullopt;
    std::vector<std::uint64_t> steps;
    // A length that is not a multiple of 8 cannot be cut into steps, so the whole entry counts as
    // damaged and gives an empty list, never a partial one.
    if (data->size() % 8 != 0)
        return steps;
    for (std::size_t at = 0; at < data->size(); at += 8) {
        std::uint64_t step = 0;
        // Reads the eight bytes from last to first, shifting left each time, so the byte at `at`
        // ends least significant and encodeSteps is undone: 02 01 00 00 00 00 00 00 gives 0x0102.
        for (int byte = 7; byte >= 0; --byte)
            step = (step << 8) | (*data)[at + byte];
        steps.push_back(step);
    }
    return steps;
}

// Reading one copy's keys, wherever they are kept.
struct Reader {
    virtual ~Reader() = default;
    virtual std::optional<std::vector<std::uint8_t>> data(const char* key) const = 0;
    virtual std::int64_t integer(const char* key) const = 0;  // 0 when absent
    virtual std::optional<std::string> string(const char* key) const = 0;
    // Tells a present key from an absent one, which integer cannot, since both may read 0. decode
    // relies on it for ProfileId and ResIndex.
    virtual bool has(const char* key) const = 0;
};

// The earlier program's copy, at the top of the domain.
struct TopReader : Reader {
    std::optional<std::vector<std::uint8_t>> data(const char* key) const override
    {
        return NSUserDefaults::standardUserDefaults().dataForKey(key);
    }
    std::int64_t integer(const char* key) const override
    {
        return NSUserDefaults::standardUserDefaults().integerForKey(key);
    }
    std::optional<std::string> string(const char* key) const override
    {
        return NSUserDefaults::standardUserDefaults().stringForKey(key);
    }
    bool has(const char* key) const override
    {
        // The object is only tested for presence, so the reference obtained by the copy call is
        // released at once.
        const CFPropertyListRef v = NSUserDefaults::standardUserDefaults().copyObjectForKey(key);
        if (!v)
            return false;
        CFRelease(v);
        return true;
    }
};

// One entry of the array.
struct EntryReader : Reader {
    explicit EntryReader(CFDictionaryRef entry) : entry(entry) {}
    // CFDictionaryGetValue does not hand over ownership, so no reader method releases what it
    // returns. The entry must outlive the reader; arrayCopies holds the list until every entry is
    // decoded.
    CFTypeRef value(const char* key) const { return CFDictionaryGetValue(entry, CFSTR(key)); }
    std::optional<std::vector<std::uint8_t>> data(const char* key) const override
    {
        const CFTypeRef v = value(key);
        // A value of the wrong type reads as an absent one, so a damaged entry falls back to
        // defaults instead of being misread.
        if (!v || CFGetTypeID(v) != CFDataGetTypeID())
            return std::nullopt;
        const auto d = static_cast<CFDataRef>(v);
        const UInt8* bytes = CFDataGetBytePtr(d);
        return std::vector<std::uint8_t>(bytes, bytes + CFDataGetLength(d));
    }
    std::int64_t integer(const char* key) const override
    {
        const CFTypeRef v = value(key);
        std::int64_t n = 0;
        // A non-number, or a number that does not convert to a 64-bit integer without loss, reads
        // as 0, the same as an absent key.
        if (!v || CFGetTypeID(v) != CFNumberGetTypeID() ||
            !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n))
            return 0;
        return n;
    }
    std::optional<std::string> string(const char* key) const override
    {
        const CFTypeRef v = value(key);
        if (!v || CFGetTypeID(v) != CFStringGetTypeID())
            return std::nullopt;
        return platform::toStdString(v);
    }
    // Counts a key as present even when its value has the wrong type, unlike the typed readers
    // above.
    bool has(const char* key) const override { return value(key) != nullptr; }
    CFDictionaryRef entry;
};

// A copy as its keys give it: none without a mouse to belong to, or with
// neither part in it.
std::optional<SettingsStore::Stored> decode(const Reader& keys)
{
    SettingsStore::Stored stored;
    stored.mouse = keys.string("BackupMouse").value_or("");
    // A copy that names no mouse, or whose name is not a string, is never returned. This is why an
    // untied copy never loads.
    if (stored.mouse.empty())
        return std::nullopt;
    stored.firmware = keys.string("BackupFirmware").value_or("");
    // Only the value 1 counts as flashed. An absent key (0) or any other number does not.
    stored.flashed = keys.integer("BackupFlashed") == 1;
    SettingsCopy& copy = stored.copy;
    // ProfileData of any other length is dropped. sectors then stays 0, so whole() is false and
    // the profiles are no part of the copy.
    if (auto profiles = keys.data("ProfileData"); profiles && profiles->size() == SettingsCopy::kProfileBytes) {
        copy.profiles = std::move(*profiles);
        copy.sectors = SettingsCopy::kSectors;
    }
    copy.profileId = static_cast<std::int32_t>(keys.integer("ProfileId"));
    copy.resIndex = static_cast<std::int32_t>(keys.integer("ResIndex"));
    // A copy cut short while it was saved key by key (the earlier program)
    // may hold the profiles without the active one: they go back alone.
    copy.activeCopied = keys.has("ProfileId");
    copy.resolutionCopied = keys.has("ResIndex");
    copy.profileLighting = static_cast<std::int32_t>(keys.integer("ProfileLighting"));
    copy.batteryLighting = static_cast<std::int32_t>(keys.integer("BatteryLighting"));
    copy.dpiLighting = static_cast<std::int32_t>(keys.integer("DpiLighting"));
    // 1 means on and 2 means off, as encode writes them. For example, 2 gives copied and not
    // enabled. An absent key (0) or any other number leaves the flag not copied, and bootUpEnabled
    // is then never written back.
    const std::int64_t bootUp = keys.integer("BootUpLighting");
    copy.bootUpCopied = bootUp == 1 || bootUp == 2;
    copy.bootUpEnabled = bootUp == 1;
    // Only the parts not yet back, and in the copy.
    copy.lightingLeft = keys.integer("LightingDone") != 1 && copy.lightingCopied();
    copy.profilesLeft = keys.integer("ProfilesDone") != 1 && copy.whole();
    copy.lightingAfterFlash = decodeSteps(keys.data("LightingAfterFlash"));
    copy.profilesAfterFlash = decodeSteps(keys.data("ProfilesAfterFlash"));
    // Example: a ProfileData of the wrong length and no lighting values make any() false. The copy
    // is discarded even though it names a mouse.
    if (!copy.any())
        return std::nullopt;
    return stored;
}

// The earlier program's copy: a whole one, of a mouse it names.
std::optional<SettingsStore::Stored> topCopy()
{
    // Requires the whole profile memory before decoding. A top-level copy that holds only lighting
    // is therefore never read, though decode alone would accept it.
    const auto data = NSUserDefaults::standardUserDefaults().dataForKey("ProfileData");
    if (!data || data->size() != SettingsCopy::kProfileBytes)
        return std::nullopt;
    return decode(TopReader());
}

// Owns one mutable dictionary and releases it on destruction. Copying is deleted so the dictionary
// is released exactly once.
class Dictionary {
public:
    Dictionary()
        : dict_(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks))
    {}
    ~Dictionary() { CFRelease(dict_); }
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    // The value must be a newly created reference. The dictionary retains it through its type
    // callbacks, so the creator's reference is released here and the dictionary becomes its only
    // owner.
    void set(const char* key, CFTypeRef value)
    {
        CFDictionarySetValue(dict_, CFSTR(key), value);
        CFRelease(value);
    }
    void setInteger(const char* key, std::int64_t n) { set(key, CFNumberCreate(nullptr, kCFNumberSInt64Type, &n)); }
    void setString(const char* key, const std::string& s)
    {
        set(key, CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8));
    }
    void setData(const char* key, const std::vector<std::uint8_t>& d)
    {
        set(key, CFDataCreate(nullptr, d.data(), static_cast<CFIndex>(d.size())));
    }
    CFMutableDictionaryRef get() const { return dict_; }

private:
    CFMutableDictionaryRef dict_;
};

// Writes only what decode reads back the same. ProfileData is written only when whole, and
// ProfileId and ResIndex only when copied, so a missing key round-trips as not copied. The LED
// settings are always written, with 0 meaning none.
void encode(const SettingsStore::Stored& stored, Dictionary& entry)
{
    const SettingsCopy& copy = stored.copy;
    entry.setString("BackupMouse", stored.mouse);
    entry.setString("BackupFirmware", stored.firmware);
    if (stored.flashed)
        entry.setInteger("BackupFlashed", 1);
    if (copy.whole())
        entry.setData("ProfileData", copy.profiles);
    if (copy.activeCopied)
        entry.setInteger("ProfileId", copy.profileId);
    if (copy.resolutionCopied)
        entry.setInteger("ResIndex", copy.resIndex);
    entry.setInteger("ProfileLighting", copy.profileLighting);
    entry.setInteger("BatteryLighting", copy.batteryLighting);
    entry.setInteger("DpiLighting", copy.dpiLighting);
    // The start-up lighting flag (1 on, 2 off), when the mouse gave it.
    if (copy.bootUpCopied)
        entry.setInteger("BootUpLighting", copy.bootUpEnabled ? 1 : 2);
    // The done flags are written only when set. Their absence reads as not done, and with
    // LightingDone absent decode still requires the part to be held before counting it left.
    if (!copy.lightingLeft)
        entry.setInteger("LightingDone", 1);
    if (!copy.profilesLeft)
        entry.setInteger("ProfilesDone", 1);
    if (copy.lightingAfterFlash)
        entry.setData("LightingAfterFlash", encodeSteps(*copy.lightingAfterFlash));
    if (copy.profilesAfterFlash)
        entry.setData("ProfilesAfterFlash", encodeSteps(*copy.profilesAfterFlash));
}

// The copies of the array, in their order.
std::vector<SettingsStore::Stored> arrayCopies()
{
    std::vector<SettingsStore::Stored> copies;
    // The list is owned and released only after every entry has been decoded, because EntryReader
    // borrows its values from it.
    const CFPropertyListRef list = NSUserDefaults::standardUserDefaults().copyObjectForKey(kCopies);
    if (!list)
        return copies;
    // A value of another type at this key yields no copies. The next write replaces it with a
    // fresh array.
    if (CFGetTypeID(list) == CFArrayGetTypeID()) {
        const auto array = static_cast<CFArrayRef>(list);
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
            const auto entry = static_cast<CFTypeRef>(CFArrayGetValueAtIndex(array, i));
            // Entries that are not dictionaries, or that decode to none, are skipped. Every write
            // rebuilds the array from the copies read here, so such entries vanish at the next
            // change.
            if (entry && CFGetTypeID(entry) == CFDictionaryGetTypeID())
                if (auto stored = decode(EntryReader(static_cast<CFDictionaryRef>(entry))))
                    copies.push_back(std::move(*stored));
        }
    }
    CFRelease(list);
    return copies;
}

// Every copy kept: the array's, and the earlier program's unless the array
// holds one of its mouse.
std::vector<SettingsStore::Stored> allCopies()
{
    // The array's copies come first, so Load finds the array's copy of a mouse before the top one.
    auto copies = arrayCopies();
    // Example: if the array holds mouse A and the top copy names A, the top copy is passed over,
    // and putCopies removes its keys at the next write. If the top copy names B, it is appended
    // and moves into the array at the next write.
    if (auto top = topCopy()) {
        const bool known =
            std::any_of(copies.begin(), copies.end(), [&](const auto& c) { return c.mouse == top->mouse; });
        if (!known)
            copies.push_back(std::move(*top));
    }
    return copies;
}

// A copy kept in the domain's top keys without a mouse named (a whole
// "ProfileData", no "BackupMouse"), as an earlier updater kept it: it cannot
// be tied to a mouse.
bool untiedAtTop(CFDictionaryRef domain)
{
    // Only data of exactly 4096 bytes counts. A missing, mistyped or shorter ProfileData makes no
    // untied copy.
    const CFTypeRef profiles = CFDictionaryGetValue(domain, CFSTR("ProfileData"));
    if (!profiles || CFGetTypeID(profiles) != CFDataGetTypeID() ||
        static_cast<std::size_t>(CFDataGetLength(static_cast<CFDataRef>(profiles))) != SettingsCopy::kProfileBytes)
        return false;
    const CFTypeRef mouse = CFDictionaryGetValue(domain, CFSTR("BackupMouse"));
    // A BackupMouse of the wrong type, or an empty one, counts as no mouse, matching decode, which
    // reads both as an empty name.
    return !mouse || CFGetTypeID(mouse) != CFStringGetTypeID() || platform::toStdString(mouse).empty();
}

// Changes the domain in one write of its file, so that a program killed at
// any point leaves it whole before or whole after: `change` edits a copy of
// its keys. False when the file was not reached: the domain then holds what
// it held, as its file does.
bool changeDomain(const std::function<void(CFMutableDictionaryRef)>& change)
{
    auto& defaults = NSUserDefaults::standardUserDefaults();
    const std::string name = NSBundle::mainBundle().bundleIdentifier();
    const CFDictionaryRef now = defaults.copyPersistentDomainForName(name);
    const CFMutableDictionaryRef next = CFDictionaryCreateMutableCopy(nullptr, 0, now);
    CFRelease(now);
    // `change` edits only the mutable copy. Nothing reaches the defaults until setPersistentDomain
    // replaces the domain in a single call.
    change(next);
    const bool written = defaults.setPersistentDomain(next, name);
    CFRelease(next);
    return written;
}

void removeTopCopyKeys(CFMutableDictionaryRef domain)
{
    // Removes every key of a top-level copy, including its done flags and after-flash steps, so no
    // stray key is later read as part of another copy.
    for (const char* key : kStoredCopyKeys)
        CFDictionaryRemoveValue(domain, CFSTR(key));
}

// Puts `copies` as the array into `domain`; the earlier program's keys go
// (their copy is among them). A copy without a mouse named stays
// (DropUntied).
void putCopies(CFMutableDictionaryRef domain, const std::vector<SettingsStore::Stored>& copies)
{
    // The top keys stay when they form an untied copy, so rewriting the array never drops it; only
    // DropUntied removes them. Otherwise a tied top copy was already read into `copies` by
    // allCopies, so dropping its keys loses nothing.
    if (!untiedAtTop(domain))
        removeTopCopyKeys(domain);
    if (copies.empty()) {
        CFDictionaryRemoveValue(domain, CFSTR(kCopies));
        return;
    }
    // The array retains each entry on append, so the entry's release at the end of each loop
    // leaves it alive inside the array. The domain likewise retains the array before its own
    // release.
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const auto& stored : copies) {
        Dictionary entry;
        encode(stored, entry);
        CFArrayAppendValue(array, entry.get());
    }
    CFDictionarySetValue(domain, CFSTR(kCopies), array);
    CFRelease(array);
}

bool writeCopies(const std::vector<SettingsStore::Stored>& copies)
{
    // Writes the whole list, so any copy left out of `copies` is removed from the defaults.
    return changeDomain([&](CFMutableDictionaryRef domain) { putCopies(domain, copies); });
}

bool untiedStored()
{
    const CFDictionaryRef domain =
        NSUserDefaults::standardUserDefaults().copyPersistentDomainForName(NSBundle::mainBundle().bundleIdentifier());
    const bool untied = untiedAtTop(domain);
    CFRelease(domain);
    return untied;
}

// A copy is finished once neither of its parts is left to go back.
bool finished(const SettingsStore::Stored& stored) { return !stored.copy.lightingLeft && !stored.copy.profilesLeft; }

}  // namespace

// Both the sector count and the byte length must match; takeProfilesOf carries both over together.
bool SettingsCopy::whole() const { return sectors == kSectors && profiles.size() == kProfileBytes; }

bool SettingsCopy::lightingCopied() const
{
    // An LED setting of 0 means not copied. A copy with all LEDs at 0 and no start-up flag
    // therefore holds no lighting.
    return bootUpCopied || dpiLighting != 0 || batteryLighting != 0 || profileLighting != 0;
}

void SettingsCopy::takeLightingOf(const SettingsCopy& other)
{
    dpiLighting = other.dpiLighting;
    batteryLighting = other.batteryLighting;
    profileLighting = other.profileLighting;
    bootUpEnabled = other.bootUpEnabled;
    // The copied flag travels with the value, so a flag the earlier mouse refused stays unwritten.
    bootUpCopied = other.bootUpCopied;
    lightingFromEarlier = true;
}

void SettingsCopy::takeProfilesOf(const SettingsCopy& other)
{
    profiles = other.profiles;
    sectors = other.sectors;
    profileId = other.profileId;
    resIndex = other.resIndex;
    // The active-profile and resolution flags travel with the profiles, so only what the earlier
    // copy held goes back.
    activeCopied = other.activeCopied;
    resolutionCopied = other.resolutionCopied;
    profilesFromEarlier = true;
}

std::int32_t* SettingsCopy::lightingOf(std::uint32_t ledType)
{
    // Forwards to the const overload and drops const from the result, which points into this same
    // object.
    return const_cast<std::int32_t*>(static_cast<const SettingsCopy&>(*this).lightingOf(ledType));
}

const std::int32_t* SettingsCopy::lightingOf(std::uint32_t ledType) const
{
    switch (ledType) {
        case devio::LEDTypeBattery:
            return &batteryLighting;
        case devio::LEDTypeDPI:
            return &dpiLighting;
        case devio::LEDTypeProfile:
            return &profileLighting;
        default:
            // Only battery, DPI and profile LEDs have a kept setting. Callers get nullptr for
            // every other type.
            return nullptr;
    }
}

std::optional<SettingsStore::Stored> SettingsStore::Load(const std::string& mouse)
{
    // Returns early for an empty name. decode never yields a copy with an empty mouse, so none
    // could match anyway.
    if (mouse.empty())
        return std::nullopt;
    for (auto& stored : allCopies())
        if (stored.mouse == mouse)
            return std::move(stored);
    return std::nullopt;
}

bool SettingsStore::Save(const Stored& stored)
{
    // Reads every copy, the top one included, so any save also moves the earlier program's copy
    // into the array.
    auto copies = allCopies();
    const auto same =
        std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.mouse == stored.mouse; });
    // A copy of the same mouse is replaced where it stands, keeping the array's order; a new mouse
    // goes at the end.
    if (same != copies.end())
        *same = stored;
    else
        copies.push_back(stored);
    return writeCopies(copies);
}

bool SettingsStore::Remove(const std::string& mouse)
{
    auto copies = allCopies();
    const auto kept = std::remove_if(copies.begin(), copies.end(), [&](const auto& c) { return c.mouse == mouse; });
    // With no copy of this mouse, nothing is written and true is returned, so a top copy is not
    // moved by a change that changes nothing.
    if (kept == copies.end())
        return true;
    copies.erase(kept, copies.end());
    return writeCopies(copies);
}

std::vector<SettingsStore::Stored> SettingsStore::All() { return allCopies(); }

bool SettingsStore::DropFinished()
{
    auto copies = allCopies();
    const auto kept = std::remove_if(copies.begin(), copies.end(), finished);
    // Nothing finished: no write, so the domain file is left untouched.
    if (kept == copies.end())
        return true;
    copies.erase(kept, copies.end());
    return writeCopies(copies);
}

bool SettingsStore::HoldsUntied() { return untiedStored(); }

// With no untied copy there is nothing to remove, and true is returned without a write. Otherwise
// every top-level copy key goes in one write.
bool SettingsStore::DropUntied() { return !untiedStored() || changeDomain(removeTopCopyKeys); }

void SettingsStore::KeepOnlyUnfinished()
{
    auto copies = allCopies();
    copies.erase(std::remove_if(copies.begin(), copies.end(), finished), copies.end());
    // With no unfinished copy and no untied one, the whole domain is removed, including any other
    // keys it holds.
    if (copies.empty() && !untiedStored()) {
        NSUserDefaults::standardUserDefaults().removePersistentDomainForName(NSBundle::mainBundle().bundleIdentifier());
        return;
    }
    // The QworksPath key is removed in the same single write that rewrites the array. Whether the
    // file was reached is not reported.
    changeDomain([&](CFMutableDictionaryRef domain) {
        CFDictionaryRemoveValue(domain, CFSTR("QworksPath"));
        putCopies(domain, copies);
    });
}
