// The device object's connection lifecycle: connect and disconnect, the
// configuration cookie, pending settings and their replay, deactivation,
// shutdown and the firmware check.
#include "Device.h"

#include "Hex.h"
#include "IPairedDevice.h"
#include "Timer.h"

namespace devio {

namespace {
constexpr const char* kTag = "Device";
}

#define DTRACE(level, ...) xTrace2a(kTag, (level), __PRETTY_FUNCTION__, __VA_ARGS__)

// The device is locked through its weak self so that subscribers receive an owning pointer. If the
// object is already being destroyed, no event is sent.
void Device::produce_connect(bool configured_by_us)
{
    std::shared_ptr<IDevice> self = weak_from_this().lock();
    if (!self)
        return;
    Producer<IDevice::Connect>::produce(
        [self, configured_by_us](IDevice::Connect* s) { s->onConnect(self, configured_by_us); },
        "Device::Connect::onConnect");
}

void Device::produce_disconnect()
{
    std::shared_ptr<IDevice> self = weak_from_this().lock();
    if (!self)
        return;
    Producer<IDevice::Connect>::produce([self](IDevice::Connect* s) { s->onDisconnect(self); },
                                        "Device::Connect::onDisconnect");
}

void Device::produce_config_change()
{
    Producer<IDevice::ConfigChange>::produce([](IDevice::ConfigChange* s) { s->onConfigChange(); },
                                             "Device::Report::onConfigChange");
}

// The configured features are told that this program's configuration is gone.
void Device::lose_configuration(const char* why_format)
{
    // The list is swapped out under the lock, so clear_configured and the subscribers run without
    // config_mutex_ held. onConfigChange is sent only when something was configured. why_format
    // receives the feature id.
    std::vector<std::shared_ptr<Feature>> lost;
    {
        std::lock_guard<std::mutex> guard(config_mutex_);
        lost.swap(configured_features_);
    }
    if (!lost.empty())
        produce_config_change();
    for (const auto& feature : lost) {
        DTRACE(2, why_format, feature->id());
        feature->clear_configured();
    }
}

bool Device::configured()
{
    std::lock_guard<std::mutex> guard(config_mutex_);
    return !configured_features_.empty();
}

bool Device::pending()
{
    std::lock_guard<std::mutex> guard(config_mutex_);
    return !pending_features_.empty();
}

// Holds the last nonzero cookie read from the device that was not ours. set_configured steps over
// it when picking a new cookie.
std::uint16_t Device::foreign_cookie() const
{
    std::lock_guard<std::mutex> guard(config_mutex_);
    return foreign_cookie_;
}

bool Device::unowned_but_dirty() const
{
    std::lock_guard<std::mutex> guard(config_mutex_);
    return unowned_but_dirty_;
}

std::string Device::firmware_text() const
{
    std::lock_guard<std::mutex> guard(config_mutex_);
    return fw_text_;
}

// --- connect and disconnect ---

void Device::onConnect(std::shared_ptr<IHardwareDevice>)
{
    // Connect processing runs in this order: start reading, defer a too-early reconnect, handle an
    // inactive session, check the firmware, compare the configuration cookie, replay pending
    // settings, then report. Each NotConnected return leaves connected_ unchanged and reports
    // nothing.
    std::shared_ptr<Device> self = weak_from_this().lock();
    if (!self)
        return;
    DTRACE(2, "-connect- pid=%04x begin...", pid());
    // A removed device refuses to read again; that is no error to report.
    if (!start_reading() && !subscriptions_closed()) {
        if (auto manager = manager_.lock())
            manager->report_unreported_error("Device::onConnect subscribe(IHardwareDevice::Read)");
    }

    if (connected_) {
        DTRACE(2, "connect of already connected device");
        std::chrono::steady_clock::duration since;
        {
            std::lock_guard<std::mutex> guard(last_report_mutex_);
            since = std::chrono::steady_clock::now() - last_report_time_;
            DTRACE(2, "its been %ld milliseconds since last report",
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
        }
        // A reconnect that arrives within reconnectSettleMs of the last report is deferred. For
        // example, with a setting of 1000 and a report 300 ms ago, FwCheckTimer is started if it
        // is idle, and its event calls onConnect again.
        if (since < std::chrono::milliseconds(settings_.reconnectSettleMs)) {
            DTRACE(2, "time since last report less than a second, so delaying onConnect processing");
            if (timers_[FwCheckTimer])
                timers_[FwCheckTimer]->start_if_inactive(settings_.fwCheckDelayMs);
            DTRACE(3, "...Device::onConnect() pid=0x%x end.", pid());
            return;
        }
    }

    // An inactive session reports no connect. If this program holds the configuration, the
    // deactivation timer later lets perform_deactivate clear the cookie.
    if (!active_) {
        if (configured()) {
            DTRACE(2, "inactive session, device configured, connect triggering deactivation");
            if (timers_[DeactivationTimer])
                timers_[DeactivationTimer]->start(settings_.deactivationDelayMs);
        } else {
            DTRACE(2, "inactive session, device not configured, connect ignored");
        }
        DTRACE(3, "...Device::onConnect() pid=0x%x end.", pid());
        return;
    }

    if (brb_active_) {
        DTRACE(2, "Deactivating brb workaround");
        brb_active_ = false;
    }

    const bool wasConfigured = configured();
    bool lost = false, cookieMismatch = false, replayArg = false, configuredByUs = wasConfigured;
    bool cookieChecked = false;

    // A firmware change found here has already run forget, which empties the configured list. Any
    // failure other than NotConnected still reports the connect, with configured_by_us set to
    // false.
    if (!do_fwcheck()) {
        if (errcode == NotConnected) {
            DTRACE(2, "Not reporting connect due to NotConnected");
            return;
        }
        DTRACE(2, "onConnect: fw check failed, err=%d", errcode);
        clearError();
        configuredByUs = false;
    } else if (!wasConfigured) {
        configuredByUs = false;
    } else if (config_cookie_ == 0) {
        lost = true;
    } else {
        if (auto cc = feature<IFeature0020ConfigChange>()) {
            DTRACE(2, "OnConnect is reading cookie");
            unsigned short cookie = 0;
            if (cc->GetConfigurationCookie(&cookie)) {
                DTRACE(2, "OnConnect: read cookie %04x", cookie);
                if (cookie == config_cookie_) {
                    DTRACE(2, "onConnect: cookie matched");
                } else {
                    DTRACE(2, "onConnect: losing configuration because cookie did not match");
                    lost = true;
                    cookieMismatch = true;
                    // A different nonzero cookie belongs to another owner. It is remembered so
                    // that our next cookie differs from it.
                    if (cookie != 0) {
                        std::lock_guard<std::mutex> guard(config_mutex_);
                        foreign_cookie_ = cookie;
                    }
                }
            } else if (errcode == NotConnected) {
                DTRACE(2, "onConnect: could not read cookie, err=%d", errcode);
                DTRACE(2, "Not reporting connect due to NotConnected");
                return;
            } else {
                DTRACE(2, "onConnect: could not read cookie, err=%d", errcode);
                DTRACE(2, "onConnect: losing configuration because could not get cookie");
                lost = true;
            }
        } else if (errcode == NotConnected) {
            DTRACE(2, "Not reporting connect due to NotConnected");
            return;
        } else {
            DTRACE(2, "onConnect: losing configuration because no 0x0020 feature present");
            lost = true;
        }
        // replayArg becomes true only on this branch, where we held the configuration and the
        // cookie was checked. It is used only when the replay does not run under a new
        // configuration.
        replayArg = true;
        cookieChecked = true;
    }
    if (!cookieChecked)
        DTRACE(2, "onConnect: device not configured");

    // Replay the settings that waited for this connect. Each feature replays
    // holding its settings gate and leaves the pending list under it, so a
    // setter of another thread waits and its value comes after the stored
    // ones. A feature whose replay fails stays pending for the next connect.
    //
    // A connect that finds the configuration lost keeps nothing for a later
    // one: the configuration is given up first, the stored settings are
    // written under a configuration claimed anew, and only then is the
    // connect reported (configured by us false), so that what the client
    // sets again comes after them. A feature that cannot write its stored
    // settings then (it cannot claim, or the device refuses) drops them.
    std::vector<std::shared_ptr<Feature>> replay;
    {
        std::lock_guard<std::mutex> guard(config_mutex_);
        replay = pending_features_;
    }
    // Removes the feature by pointer identity. A feature that is already gone is ignored.
    const auto leavePending = [this](const std::shared_ptr<Feature>& feature) {
        std::lock_guard<std::mutex> guard(config_mutex_);
        auto it = std::find(pending_features_.begin(), pending_features_.end(), feature);
        if (it != pending_features_.end())
            pending_features_.erase(it);
    };
    // unowned_but_dirty_ is set only when the loss was not a cookie mismatch. shutdown then clears
    // the device cookie even though nothing is configured.
    const auto giveUpConfiguration = [&] {
        lose_configuration("onConnect: telling feature 0x%04x about the lost configuration");
        if (!cookieMismatch) {
            std::lock_guard<std::mutex> guard(config_mutex_);
            unowned_but_dirty_ = true;
        }
    };
    // needLose records whether giveUpConfiguration is still owed. The anew path pays it before the
    // replay, so it is not run twice.
    bool needLose = lost;
    if (!replay.empty()) {
        const bool anew = lost;
        if (anew) {
            DTRACE(2, "onConnect: configuration lost, letting features write pending changes under a new one");
            giveUpConfiguration();
            needLose = false;
        } else {
            DTRACE(2, "onConnect: Letting features write pending changes");
        }
        // set_configured reads replaying_ and holds back the cookie write during the replay. The
        // cookie is written once, after the loop.
        replaying_ = true;
        for (const auto& feature : replay) {
            const auto gate = feature->hold_settings();
            // The settings gate is held across both the replay and leavePending, so a concurrent
            // setter's value lands after the stored ones.
            if (feature->process_pending_changes_base(anew ? false : replayArg)) {
                leavePending(feature);
                continue;
            }
            if (anew) {
                if (errcode == NotConnected) {
                    DTRACE(2, "Not reporting connect due to NotConnected");
                    replaying_ = false;
                    return;
                }
                DTRACE(2, "onConnect: feature 0x%04x dropping the pending changes it could not write, err=%d",
                       feature->id(), errcode);
                feature->drop_pending_changes();
                leavePending(feature);
                continue;
            }
            DTRACE(2, "onConnect: losing configuration because some feature could not write pending changes, err=%d",
                   errcode);
            lost = true;
            needLose = true;
            if (errcode == NotConnected) {
                DTRACE(2, "Not reporting connect due to NotConnected");
                replaying_ = false;
                return;
            }
        }
        replaying_ = false;
        // Under a new configuration the cookie is written only when a feature claimed one.
        auto cc = !anew || configured() ? feature<IFeature0020ConfigChange>() : nullptr;
        if (cc) {
            DTRACE(2, "onConnect is writing cookie to 0x0020 feature (config complete)");
            // A failed cookie write loses the configuration even on the anew path, because
            // needLose is set again and giveUpConfiguration runs below.
            if (!cc->SetConfigurationComplete(config_cookie_)) {
                DTRACE(2,
                       "onConnect: losing configuration because could not write configuration complete to "
                       "receiver, err=%d",
                       errcode);
                lost = true;
                needLose = true;
                if (errcode == NotConnected) {
                    DTRACE(2, "Not reporting connect due to NotConnected");
                    return;
                }
            }
        }
    }

    if (lost) {
        if (needLose)
            giveUpConfiguration();
        configuredByUs = false;
    }

    connected_ = true;
    DTRACE(2, "-connect- sending connect pid %04x with device_configured_by_us = %d", pid(), configuredByUs);
    // 2 is stored after a reported connect and 1 after a reported disconnect.
    // onWirelessStatusEvent reads this value.
    last_reported_state_ = 2;
    produce_connect(configuredByUs);
    DTRACE(3, "...Device::onConnect() pid=0x%x end.", pid());
}

void Device::onDisconnect(std::shared_ptr<IHardwareDevice>)
{
    DTRACE(2, "Device::onDisconnect enter, pid = 0x%x", pid());
    // Both timers are stopped so that neither a deferred connect nor a deactivation fires after
    // the disconnect.
    if (timers_[DeactivationTimer])
        timers_[DeactivationTimer]->stop();
    if (timers_[FwCheckTimer])
        timers_[FwCheckTimer]->stop();
    connected_ = false;
    last_reported_state_ = 1;
    produce_disconnect();
    DTRACE(2, "Device::onDisconnect exit, pid = 0x%x", pid());
}

// Only config_needed changes the outcome; reconnect and powerswitch are only traced. The result of
// do_fwcheck is ignored here. A lost cookie is reported as a disconnect followed by
// connect(false), and only when the last report was a connect; the configured list is left as it
// is.
void Device::onWirelessStatusEvent(bool reconnect, bool config_needed, bool powerswitch)
{
    DTRACE(2, "enter, reconnect=%d, config_needed=%d, powerswitch=%d", reconnect, config_needed, powerswitch);
    if (!config_needed) {
        DTRACE(2, "exit, no config needed");
        return;
    }
    do_fwcheck();
    if (!configured()) {
        DTRACE(2, "exit, no features configured");
        return;
    }
    bool failed = false;
    if (auto cc = feature<IFeature0020ConfigChange>()) {
        DTRACE(2, "reading 0020 cookie");
        unsigned short cookie = 0;
        if (cc->GetConfigurationCookie(&cookie)) {
            DTRACE(2, "OnConnect: read cookie %04x", cookie);
            if (cookie == config_cookie_) {
                DTRACE(2, "Not reporting lost settings due to cookie matching");
                return;
            }
            DTRACE(2, "cookie did not match");
        } else {
            DTRACE(2, "failed to get 0020 cookie");
            failed = true;
        }
    } else {
        DTRACE(2, "feature 0020 missing");
        failed = true;
    }
    // A failed read caused by NotConnected is no answer. A mismatch, or any other failure, is
    // reported as lost settings.
    if (failed && errcode == NotConnected) {
        DTRACE(2, "Not reporting lost settings due to NotConnected");
        return;
    }
    if (last_reported_state_ == 2) {
        DTRACE(2, "reporting settings lost via an onDisconnect/onConnect sequence");
        produce_disconnect();
        produce_connect(false);
    } else {
        DTRACE(2, "Not reporting lost settings due to latest reported connected state being other than connected");
    }
    DTRACE(2, "exit");
}

// Acts only on a real change, and only once connecting has started and the hardware is connected.
// Going active stops a pending deactivation and runs the full connect path. Going inactive reports
// a disconnect and, if configured, schedules deactivation.
void Device::onActiveChanged(bool active)
{
    DTRACE(3, "Device::onActiveChanged(active = %d)", active);
    if (active_ == active)
        return;
    active_ = active;
    DTRACE(2, "Changed active state to %d", active);
    const bool started = connecting_started_;
    if (!started || !hwdev_->connected())
        return;
    if (active) {
        DTRACE(2, "Going active while device %04x is connected", pid());
        if (timers_[DeactivationTimer])
            timers_[DeactivationTimer]->stop();
        onConnect(nullptr);
    } else {
        DTRACE(2, "Going inactive while device %04x is connected", pid());
        onDisconnect(nullptr);
        if (configured() && timers_[DeactivationTimer])
            timers_[DeactivationTimer]->start(settings_.deactivationDelayMs);
    }
}

void Device::onTimerEvent(int id)
{
    switch (id) {
        case DeactivationTimer:
            perform_deactivate();
            break;
        case CacheWriteTimer:
            perform_cache_write();
            break;
        case FwCheckTimer:
            // This is the deferred connect started by the settle branch of onConnect.
            onConnect(nullptr);
            break;
        default:
            break;
    }
}

// The cookie is cleared only when the device still carries ours. On a mismatch, the foreign cookie
// is recorded and the configured list is kept. A failed clear still runs lose_configuration.
void Device::perform_deactivate()
{
    DTRACE(2, "Starting deactivation of device %04x", pid());
    const bool started = connecting_started_;
    if (active_) {
        DTRACE(2, "Deactivation for device %04x skipped due to active_", pid());
        DTRACE(2, "Deactivation exit");
        return;
    }
    if (!started || !hwdev_->connected()) {
        DTRACE(2, "Deactivation for device %04x skipped due to !hwdev->connected()", pid());
        DTRACE(2, "Deactivation exit");
        return;
    }
    auto cc = feature<IFeature0020ConfigChange>();
    if (!cc) {
        DTRACE(2, "Deactivation: skipping deactivation because no 0x0020 feature");
        DTRACE(2, "Deactivation exit");
        return;
    }
    DTRACE(2, "Deactivation is checking 0x0020 feature to see if we still hold the configuration");
    unsigned short cookie = 0;
    if (!cc->GetConfigurationCookie(&cookie)) {
        DTRACE(2, "Deactivation: skipping deactivation because could not read cookie, err=%d", errcode);
        DTRACE(2, "Deactivation exit");
        return;
    }
    if (cookie != config_cookie_) {
        DTRACE(2, "Deactivation: skipping deactivation because cookie did not match");
        if (cookie != 0) {
            std::lock_guard<std::mutex> guard(config_mutex_);
            foreign_cookie_ = cookie;
        }
        DTRACE(2, "Deactivation exit");
        return;
    }
    DTRACE(2, "Deactivation: we still hold configuration, resetting device by clearing 0x0020 cookie");
    if (!cc->SetConfigurationComplete(0))
        DTRACE(2, "could not clear cookie in 0x0020 feature, errcode=%d", errcode);
    lose_configuration("onConnect: telling feature 0x%04x about the reset");
    DTRACE(2, "Deactivation exit");
}

// --- configuration bookkeeping ---

bool Device::set_configured(std::shared_ptr<Feature> configuredFeature)
{
    // Only the first configured feature tells the receiver, clears any existing cookie and picks a
    // new one. During shutdown the call returns true without recording the feature.
    bool first;
    {
        std::lock_guard<std::mutex> guard(config_mutex_);
        if (shutting_down_)
            return true;
        first = configured_features_.empty();
    }
    if (first) {
        if (hwdev_->bus_type() == BusTypeReceiver) {
            if (auto paired = std::dynamic_pointer_cast<IPairedDevice>(hwdev_)) {
                {
                    std::lock_guard<std::mutex> guard(config_mutex_);
                    receiver_told_ = true;
                }
                if (!paired->set_configured())
                    return false;
            }
        }
        auto cc = feature<IFeature0020ConfigChange>();
        // A lookup that could not ask the device (away, silent, removed, or
        // refused on the device's input thread) is no answer: claiming without
        // a cookie would make the next connect take the configuration for lost.
        if (!cc && (errcode == NoResponse || errcode == NotConnected || errcode == ErrDeviceRemoved ||
                    errcode == ErrWriteOnReaderThread))
            return false;
        if (cc) {
            unsigned short existing = 0;
            if (!cc->GetConfigurationCookie(&existing))
                return false;
            DTRACE(2, "set_configured read existing cookie from device: 0x%04x", existing);
            if (existing != 0) {
                {
                    std::lock_guard<std::mutex> guard(config_mutex_);
                    foreign_cookie_ = existing;
                }
                DTRACE(2, "set_configured is writing 0 cookie to 0x0020 feature to reset device");
                if (!cc->SetConfigurationComplete(0))
                    return false;
            }
            // The draw steps over the foreign cookie. With a foreign cookie of 0x1234, a draw of
            // 0x1234 becomes 0x1235, while a draw of 0x1233 stays as it is.
            int cookie = random(1, 65534);
            if (cookie >= foreign_cookie())
                cookie += 1;
            config_cookie_ = static_cast<std::uint16_t>(cookie);
            DTRACE(2, "set_configured picked a new cookie 0x%04x", cookie);
            if (replaying_) {
                DTRACE(2, "set_configured delaying writing of new cookie because we are processing a pending change");
            } else {
                DTRACE(2, "set_configured is writing new cookie to 0x0020 feature");
                if (!cc->SetConfigurationComplete(static_cast<unsigned short>(cookie)))
                    return false;
            }
        }
        DTRACE(2, "-api- set_configured produuing onConfigChange");
        // onConfigChange is sent only for the first configured feature. Later ones are only
        // appended to the list.
        produce_config_change();
    }
    std::lock_guard<std::mutex> guard(config_mutex_);
    configured_features_.push_back(std::move(configuredFeature));
    unowned_but_dirty_ = false;
    return true;
}

bool Device::set_pending(std::shared_ptr<Feature> pendingFeature)
{
    // The receiver is told set_configured at most once across set_configured and set_pending, and
    // set_pending only for the first pending feature.
    bool first, told;
    {
        std::lock_guard<std::mutex> guard(config_mutex_);
        if (shutting_down_)
            return true;
        first = pending_features_.empty();
        told = receiver_told_;
    }
    if (first && hwdev_->bus_type() == BusTypeReceiver) {
        if (auto paired = std::dynamic_pointer_cast<IPairedDevice>(hwdev_)) {
            if (!told) {
                {
                    std::lock_guard<std::mutex> guard(config_mutex_);
                    receiver_told_ = true;
                }
                if (!paired->set_configured())
                    return false;
            }
            if (!paired->set_pending())
                return false;
        }
    }
    std::lock_guard<std::mutex> guard(config_mutex_);
    pending_features_.push_back(std::move(pendingFeature));
    return true;
}

bool Device::shutdown()
{
    bool told, dirty;
    {
        std::lock_guard<std::mutex> guard(config_mutex_);
        // shutting_down_ is set first, so set_configured and set_pending called afterwards return
        // true without recording anything.
        shutting_down_ = true;
        told = receiver_told_;
        dirty = unowned_but_dirty_;
    }
    DTRACE(2, "Device::shutdown");
    bool result = true;
    if (told && hwdev_->bus_type() == BusTypeReceiver) {
        if (auto paired = std::dynamic_pointer_cast<IPairedDevice>(hwdev_))
            result = paired->shutdown();
    }
    const bool isConfigured = configured();
    // The cookie is also cleared when only unowned_but_dirty_ is set, that is, when settings of
    // ours may remain on the device without our cookie.
    if (isConfigured || dirty) {
        DTRACE(2, "configured = %d, device_unowned_but_dirty = %d", isConfigured, dirty);
        if (auto cc = feature<IFeature0020ConfigChange>()) {
            DTRACE(2, "set_configured is resetting device by clearing cookie in 0x0020 feature");
            if (!cc->SetConfigurationComplete(0))
                DTRACE(2, "could not clear cookie in 0x0020 feature, errcode=%d", errcode);
        }
        std::lock_guard<std::mutex> guard(config_mutex_);
        configured_features_.clear();
        unowned_but_dirty_ = false;
    }
    return result;
}

void Device::forget()
{
    DTRACE(2, "Device::forget() enter");
    {
        std::lock_guard<std::mutex> guard(features_mutex_);
        // Every entry except the root at index 0 is dropped. root_state_ is reset as well, so the
        // next load queries the root again.
        for (auto it = features_.begin(); it != features_.end();)
            it = it->first == 0 ? std::next(it) : features_.erase(it);
    }
    root_state_ = 0;
    all_features_loaded_ = false;
    bool had;
    {
        std::lock_guard<std::mutex> guard(config_mutex_);
        had = !configured_features_.empty();
    }
    // Unlike lose_configuration, the features are not told through clear_configured; the lists are
    // simply emptied.
    if (had)
        produce_config_change();
    {
        std::lock_guard<std::mutex> guard(config_mutex_);
        configured_features_.clear();
        pending_features_.clear();
    }
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        cache_.clear();
    }
    DTRACE(2, "Device::forget() exit");
}

void Device::confirm_configuration()
{
    DTRACE(2, "Device::confirm_configuration(pid = 0x%04x) begin...", pid());
    // Reruns the connect path while connected, so the cookie is checked again and pending settings
    // are replayed.
    const bool started = connecting_started_;
    if (started && hwdev_->connected())
        onConnect(nullptr);
    DTRACE(2, "Device::confirm_configuration(pid = 0x%04x) ...end", pid());
}

// --- firmware check ---

std::string Device::read_fwinfo(Cached cached)
{
    // Returns the literal "NotPresent" when the device has no 0x0003 feature, which load_fwinfo
    // accepts and do_fwcheck compares like any other text. Empty means an error. For a nonzero
    // feature version, the remembered entity is tried first, and the first entity whose rdnf bit 0
    // is set wins. For example, with count 3 and 2 remembered, the order is 2, 0, 1; with 7
    // remembered it is 0, 1, 2.
    DTRACE(2, "read_fwinfo enter, cached=%d", static_cast<int>(cached));
    auto fw = feature<IFeature0003FirmwareInfo>();
    if (!fw) {
        if (errcode == NotPresent) {
            DTRACE(2, "read_fwinfo returning NotPresent");
            return "NotPresent";
        }
        DTRACE(2, "read_fwinfo returning error=%d", errcode);
        return std::string();
    }
    auto asFeature = std::dynamic_pointer_cast<IFeature>(fw);
    std::string result;
    if (asFeature && asFeature->version() != 0) {
        unsigned count = 0, unitId = 0;
        if (!fw->GetEntityCount(&count, &unitId, nullptr, nullptr, nullptr, nullptr, nullptr, cached))
            return std::string();
        unsigned remembered;
        {
            std::lock_guard<std::mutex> guard(config_mutex_);
            remembered = fw_entity_;
        }
        std::vector<unsigned> order;
        if (remembered < count)
            order.push_back(remembered);
        for (unsigned e = 0; e < count; ++e) {
            if (e != remembered || remembered >= count)
                order.push_back(e);
        }
        for (unsigned e : order) {
            int type = 0;
            std::string prefix, version, build;
            unsigned rdnf = 0;
            if (fw->GetFwInfo(static_cast<int>(e), &type, &prefix, &version, &build, &rdnf, nullptr, cached) &&
                (rdnf & 1)) {
                {
                    std::lock_guard<std::mutex> guard(config_mutex_);
                    fw_entity_ = e;
                }
                result = std::to_string(type) + prefix + version + build + to_hex(unitId);
                break;
            }
        }
    }
    // The fallback reads entity 0 and leaves out the unit id, so its text differs in shape from
    // the entity path.
    if (result.empty()) {
        int type = 0;
        std::string prefix, version, build;
        if (!fw->GetFwInfo(0, &type, &prefix, &version, &build, nullptr, nullptr, cached)) {
            DTRACE(2, "read_fwinfo returning error=%d", errcode);
            return std::string();
        }
        result = std::to_string(type) + prefix + version + build;
    }
    DTRACE(2, "read_fwinfo returning %s", result.c_str());
    return result;
}

bool Device::load_fwinfo(bool arm_check)
{
    {
        // The first text read becomes the baseline. Later calls return true at once while it is
        // set, and do_fwcheck clears it after a change.
        std::lock_guard<std::mutex> guard(config_mutex_);
        if (!fw_text_.empty())
            return true;
    }
    const std::string text = read_fwinfo(UseCache);
    if (text.empty())
        return false;
    {
        std::lock_guard<std::mutex> guard(config_mutex_);
        fw_text_ = text;
    }
    if (arm_check)
        need_fwcheck_ = true;
    if (!connected())
        return true;
    // While connected, the baseline just read is compared at once with a fresh read that bypasses
    // the cache.
    if (!do_fwcheck()) {
        DTRACE(2, "load_fwinfo failing (do_fwcheck failed)");
        return false;
    }
    return true;
}

bool Device::do_fwcheck()
{
    DTRACE(2, "do_fwcheck entry");
    // With no baseline there is nothing to compare, so the check passes.
    std::string known = firmware_text();
    if (known.empty()) {
        DTRACE(2, "do_fwcheck exit, true, skipping check due to initial fwinfo not read yet");
        return true;
    }
    // The flag stops a nested call from the lookups below. It must be reset on every exit, or
    // every later check would be skipped.
    if (fwcheck_running_.exchange(true)) {
        DTRACE(2, "do_fwcheck exit, true, skipping check due to being recursively called");
        return true;
    }
    std::string fresh = read_fwinfo(NoCache);
    if (fresh.empty()) {
        DTRACE(2, "do_fwcheck error reading fw info, err=%d", errcode);
        // On a failed read, feature 0x0003 is looked up again bypassing the cache, and the read is
        // retried once.
        if (!load_feature(IFeature0003FirmwareInfo::FeatureId, NoCache)) {
            DTRACE(2, "do_fwcheck exit, false, error loading 0x0003 feature, err=%d", errcode);
            fwcheck_running_ = false;
            return false;
        }
        fresh = read_fwinfo(NoCache);
    }
    fwcheck_running_ = false;
    if (fresh.empty()) {
        DTRACE(2, "do_fwcheck exit, false, error reading fw info, err=%d", errcode);
        return false;
    }
    need_fwcheck_ = false;
    if (fresh == known) {
        DTRACE(2, "do_fwcheck exit, true, fw version matched (%s)", fresh.c_str());
        return true;
    }
    // A changed firmware drops the feature table and configuration, clears the baseline so the
    // next load_fwinfo takes the new text, and marks the cache unsaved before onFirmwareChanged is
    // sent.
    forget();
    {
        std::lock_guard<std::mutex> guard(config_mutex_);
        fw_text_.clear();
    }
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        cache_unsaved_ = true;
    }
    if (std::shared_ptr<IDevice> self = weak_from_this().lock()) {
        Producer<IDevice::Connect>::produce([self](IDevice::Connect* s) { s->onFirmwareChanged(self); },
                                            "Device::Connect::onFirmwareChanged");
    }
    DTRACE(2, "do_fwcheck exit, false, FwVersionChanged (old=%s new=%s)", known.c_str(), fresh.c_str());
    setError(FwVersionChanged);
    return false;
}

}  // namespace devio
