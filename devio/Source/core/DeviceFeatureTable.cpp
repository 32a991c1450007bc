// The device object's feature table, filled lazily through 0x0000 and 0x0001.
#include "Device.h"

namespace devio {

namespace {
constexpr const char* kTag = "Device";
}

#define DTRACE(level, ...) xTrace2a(kTag, (level), __PRETTY_FUNCTION__, __VA_ARGS__)

// Returns the feature stored under a device-side feature index, or null when nothing has been
// stored at that index yet. The lock keeps the lookup consistent with set_feature_at_index and
// forget running on other threads.
std::shared_ptr<Feature> Device::feature_at(int index)
{
    std::lock_guard<std::mutex> guard(features_mutex_);
    auto it = features_.find(index);
    return it == features_.end() ? nullptr : it->second;
}

bool Device::feature_table_empty()
{
    std::lock_guard<std::mutex> guard(features_mutex_);
    return features_.empty();
}

// Replaces whatever was stored at that index before. Index 0 holds the root feature, which
// load_feature_root stores and forget keeps.
void Device::set_feature_at_index(int index, std::shared_ptr<Feature> feature)
{
    std::lock_guard<std::mutex> guard(features_mutex_);
    features_[index] = std::move(feature);
}

// withdrawn_ is checked and the subscription made while start_mutex_ is held, so both happen as
// one step for any other holder of that lock. wireless_status_ is kept only when the subscription
// succeeded.
void Device::subscribe_wireless_status()
{
    auto ws = feature<IFeature1D4BWirelessStatus>();
    bool ok = false;
    if (ws) {
        std::lock_guard<std::recursive_mutex> guard(start_mutex_);
        ok = !withdrawn_ && Subscriber<IFeature1D4BWirelessStatus::Report>::subscribe(ws, DeliveryQueued);
        if (ok)
            wireless_status_ = std::dynamic_pointer_cast<Feature>(ws);
    }
    DTRACE(2, "Device::load_feature_root subscribing to 1d4b, ret=%d", ok);
}

// root_state_ caches the outcome. 0 means not known yet, 1 means the device was found not to be
// HID++ 2.0 (NotHpp20 is reported again without asking the device), and 2 means the root is
// loaded. Any other failure leaves it at 0, so the next call asks the device again. retry forces a
// new query.
bool Device::load_feature_root(bool retry)
{
    if (retry) {
        DTRACE(2, "Device::load_feature_root - retry was requested");
        root_state_ = 0;
    } else if (root_state_ == 1) {
        setError(NotHpp20);
        DTRACE(2, "Device::load_feature_root - using previous false result (NotHpp20)");
        return false;
    } else if (root_state_ == 2) {
        DTRACE(2, "Device::load_feature_root - using previous true result (feature already loaded)");
        return true;
    }
    DTRACE(2, "Device::load_feature_root enter");
    // Read before any query of this call and passed to load_fwinfo as arm_check, so a firmware
    // check is armed only when the cache already held entries.
    const bool cacheHadEntries = cache_size() > 0;

    auto root = Feature::create_feature(IFeature0000Root::FeatureId, 0, weak_from_this());
    if (!root) {
        setError(ErrGeneric, 0, "cannot create root feature");
        DTRACE(2, "Device::load_feature_root exit (false, cannot create root feature)");
        return false;
    }
    auto rootIf = std::dynamic_pointer_cast<IFeature0000Root>(root);
    if (!rootIf) {
        setError(ErrGeneric, 0, "load_feature_root cannot cast root feature");
        DTRACE(2, "Device::load_feature_root exit (false, cannot cast root feature)");
        return false;
    }
    Byte protocol = 0;
    TargetSwBitValue targetSw = 0;
    if (!rootIf->TargetSw(&protocol, &targetSw)) {
        if (errcode == 9) {  // HID++ 1.0 error 1: the device has no root feature
            root_state_ = 1;
            setError(NotHpp20);
            DTRACE(2, "Device::load_feature_root exit (false, not HPP 2.0 device)");
        } else {
            DTRACE(2, "Device::load_feature_root exit (false, error)");
        }
        return false;
    }
    // The state and index 0 are set before load_fwinfo runs, so a load_feature call made during it
    // finds the root already loaded instead of entering this path again.
    root_state_ = 2;
    set_feature_at_index(0, root);
    DTRACE(2, "Device::load_feature_root success, now need a ping");
    need_ping_ = true;
    if (!load_fwinfo(cacheHadEntries)) {
        DTRACE(2, "load_feature_root failing (load_fwinfo failed)");
        return false;
    }
    if (bus_type() == BusTypeReceiver)
        subscribe_wireless_status();
    DTRACE(2, "Device::load_feature_root exit (true, success)");
    return true;
}

bool Device::retry_load_feature_root()
{
    DTRACE(2, "Device::retry_load_feature_root");
    return load_feature_root(true);
}

// Scans the stored entries by feature id, not by index. Once the whole table is loaded, a miss is
// final and reported as NotPresent without asking the device; otherwise the root is asked, using
// the cache.
std::shared_ptr<IFeature> Device::feature_by_id(int id)
{
    DTRACE(2, "Device::feature_by_id(0x%04x)", id);
    {
        std::lock_guard<std::mutex> guard(features_mutex_);
        for (const auto& entry : features_) {
            if (entry.second && entry.second->id() == id)
                return entry.second;
        }
    }
    if (all_features_loaded_) {
        setError(NotPresent);
        return nullptr;
    }
    return load_feature(id, UseCache);
}

std::shared_ptr<IFeature> Device::load_feature(int id, Cached cached)
{
    DTRACE(2, "Device::load_feature(0x%04x)", id);
    if (!load_feature_root(false))
        return nullptr;
    if (id == IFeature0000Root::FeatureId)
        return feature_at(0);
    auto root = std::dynamic_pointer_cast<IFeature0000Root>(feature_at(0));
    if (!root) {
        setError(ErrGeneric, 0, "load_feature cannot cast root feature");
        return nullptr;
    }
    unsigned index = 0, version = 0;
    bool obsolete = false, hidden = false, engineering = false;
    if (!root->GetFeature(static_cast<unsigned>(id), &index, &obsolete, &hidden, &engineering, &version, cached))
        return nullptr;
    // The root answers index 0 for an absent feature, because index 0 belongs to the root itself.
    if (index == 0) {
        setError(NotPresent);
        return nullptr;
    }
    // The feature is stored at the index the device reported; for example, id 0x0003 reported at
    // index 5 goes to features_[5].
    auto made = Feature::create_feature(id, static_cast<Byte>(index), weak_from_this());
    made->set_table_flags(obsolete, hidden, engineering, version);
    set_feature_at_index(static_cast<int>(index), made);
    return made;
}

bool Device::load_features()
{
    DTRACE(2, "Device::load_features()");
    if (!load_feature_root(false)) {
        DTRACE(2, "Device::load_features fail (load_feature_root fail)");
        return false;
    }
    if (all_features_loaded_) {
        DTRACE(2, "Device::load_features success (all_features_loaded)");
        return true;
    }
    auto featureSet = feature<IFeature0001FeatureSet>();
    if (!featureSet) {
        DTRACE(2, "Device::load_features fail (no IFeature0001FeatureSet)");
        return false;
    }
    unsigned count = 0;
    if (!featureSet->GetCount(&count)) {
        DTRACE(2, "Device::load_features fail (no featureSet->GetCount)");
        return false;
    }
    // Indexes 0 and 1 are not recreated here. With count 5 the loop reads indexes 2 through 5
    // inclusive. A failure partway keeps the entries already stored but leaves
    // all_features_loaded_ false, so the next call walks the whole table again.
    for (unsigned index = 2; index <= count; ++index) {
        unsigned id = 0, version = 0;
        bool engineering = false, swHidden = false, obsolete = false;
        if (!featureSet->GetFeatureID(index, &id, &engineering, &swHidden, &obsolete, &version)) {
            DTRACE(2, "Device::load_features fail (no featureSet->GetFeatureID %d)", index);
            return false;
        }
        auto made = Feature::create_feature(static_cast<int>(id), static_cast<Byte>(index), weak_from_this());
        made->set_table_flags(obsolete, swHidden, engineering, version);
        set_feature_at_index(static_cast<int>(index), made);
    }
    // From here on, feature_by_id treats a miss as final.
    all_features_loaded_ = true;
    if (bus_type() == BusTypeReceiver)
        subscribe_wireless_status();
    DTRACE(2, "Device::load_features success (%d features)", count);
    return true;
}

// Returns a snapshot of the stored features, or an empty vector when the table cannot be loaded.
std::vector<std::shared_ptr<IFeature>> Device::features()
{
    DTRACE(2, "Device::features");
    if (!load_features())
        return {};
    std::vector<std::shared_ptr<IFeature>> out;
    {
        std::lock_guard<std::mutex> guard(features_mutex_);
        for (const auto& entry : features_) {
            if (entry.second)
                out.push_back(entry.second);
        }
    }
    // An empty result after a successful load is not treated as an error.
    if (out.empty())
        clearError();
    return out;
}

}  // namespace devio
