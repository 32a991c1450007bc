/*
 * Reads which of five keys can be switched off and which are off now, and switches them off by
 * bit. Both reads go through readKeys and decode one byte into five bools. SetDisabledKeys stores
 * a Record in `pending_`; both it and the replay apply the record through applyRecord, and so
 * through SetDisabledKeysNow, which claims the configuration and then packs the bools back into
 * one byte. Replies to kSetDisabledKeys that another program caused become SettingChange notices.
 */
#include "Feature4521DisableKeys.h"

namespace devio {

namespace {

// Tests bit n; for keys 0x12, bit 4 gives (0x12 >> 4) & 1 = 1, so true, while bit 0 gives false.
bool bit(Byte keys, int n) { return (keys >> n & 1) != 0; }
}  // namespace

DEVIO_FEATURE(4521, Feature4521DisableKeys)

bool Feature4521DisableKeys::readKeys(int fn, Cached cached, bool& key4, bool& key3, bool& key2, bool& key1, bool& key0)
{
    std::vector<Byte> reply;
    // The cached argument lets capabilities come from the cache while the disabled keys are asked
    // for each time.
    if (!settings::get(*this, fn, {0}, reply, 2, cached))
        return false;
    key4 = bit(reply[0], 4);
    key3 = bit(reply[0], 3);
    key2 = bit(reply[0], 2);
    key1 = bit(reply[0], 1);
    key0 = bit(reply[0], 0);
    return true;
}

bool Feature4521DisableKeys::GetCapabilities(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0)
{
    return readKeys(kGetCapabilities, UseCache, key4, key3, key2, key1, key0);
}

bool Feature4521DisableKeys::GetDisabledKeys(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0)
{
    return readKeys(kGetDisabledKeys, NoCache, key4, key3, key2, key1, key0);
}

bool Feature4521DisableKeys::applyRecord(const Record& r)
{
    // SetDisabledKeysNow takes non-const references, so a copy is passed and the stored record is
    // left untouched.
    Record copy = r;
    return SetDisabledKeysNow(copy.key4, copy.key3, copy.key2, copy.key1, copy.key0);
}

bool Feature4521DisableKeys::SetDisabledKeys(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0)
{
    return pending_.set(*this, DEVIO_TRACE_SITE(kTag), "Feature 0x4521 caching pending change",
                        Record{key4, key3, key2, key1, key0}, [this](const Record& r) { return applyRecord(r); });
}

bool Feature4521DisableKeys::SetDisabledKeysNow(bool& key4, bool& key3, bool& key2, bool& key1, bool& key0)
{
    const TraceSite site = DEVIO_TRACE_SITE(kTag);
    if (!settings::claim(*this, site))
        return false;
    // Key4 to key0 map to bits 4 to 0; key4 and key1 true give 0x10 | 0x02 = 0x12.
    const Byte keys = static_cast<Byte>((key4 ? 0x10 : 0) | (key3 ? 0x08 : 0) | (key2 ? 0x04 : 0) | (key1 ? 0x02 : 0) |
                                        (key0 ? 0x01 : 0));
    return settings::send(*this, site, kSetDisabledKeys, {keys}, 2);
}

// Replayed through the Now variant: a record that meets a disconnected device
// again fails the replay instead of being stored a second time.
bool Feature4521DisableKeys::process_pending_changes(bool)
{
    return pending_.replay([this](const Record& r) { return applyRecord(r); });
}

// Another program's reply to kSetDisabledKeys holds the key byte it set.
void Feature4521DisableKeys::onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data)
{
    // Only replies to the set function with at least one byte are passed on.
    if (fn != kSetDisabledKeys || data.empty())
        return;
    const Byte keys = data[0];
    Producer<SettingChange>::produce(
        [swid, keys](SettingChange* s) {
            s->onSettingChange(swid, bit(keys, 4), bit(keys, 3), bit(keys, 2), bit(keys, 1), bit(keys, 0));
        },
        "Feature4521DisableKeys::SettingChange::onSettingChange");
}

}  // namespace devio
