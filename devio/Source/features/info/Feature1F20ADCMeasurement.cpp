/*
 * Implements the measurement feature. Requests go through query and command, and replies and
 * events share one three-byte decoder before reaching Report listeners. The feature version is
 * fetched lazily from the root feature and cached in an atomic; that cached value gates the
 * extended-setting calls.
 */
#include "Feature1F20ADCMeasurement.h"

#include "Feature0000Root.h"
#include "IDevice.h"

#include "ErrorCode.h"
#include "FeatureSettings.h"
#include "xlog.h"

namespace devio {

namespace {
constexpr unsigned kChannels = 16;
constexpr unsigned kFirstExtendedVersion = 4;
constexpr std::uint32_t kExtendedSettingFlag = 1;

// Bytes 0-2 of a reply or event: value (big-endian) and the status bits.
IFeature1F20ADCMeasurement::DeviceState decodeState(const std::vector<Byte>& data)
{
    IFeature1F20ADCMeasurement::DeviceState state;
    // Example: bytes 01 2C 05 give value 300 with statusBit0 and statusBit2 set. Callers make sure
    // three bytes exist.
    state.value = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    state.statusBit1 = (data[2] & 0x02) != 0;
    state.statusBit0 = (data[2] & 0x01) != 0;
    state.statusBit2 = (data[2] & 0x04) != 0;
    state.statusBit3 = (data[2] & 0x08) != 0;
    return state;
}
}  // namespace

DEVIO_FEATURE(1F20, Feature1F20ADCMeasurement)

bool Feature1F20ADCMeasurement::GetDeviceState(DeviceState& state, int channel)
{
    // Only the low byte of channel is range-checked, and only the low nibble is sent. For example,
    // channel 0x105 passes the check and goes out as 5.
    if (static_cast<unsigned>(channel & 0xFF) >= kChannels) {
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> reply;
    if (!query(kGetDeviceState, {static_cast<Byte>(channel & 0x0F)}, reply, 3, NoCache))
        return false;
    state = decodeState(reply);
    return true;
}

bool Feature1F20ADCMeasurement::GetNvSleepTimeout(unsigned char& timeout)
{
    return settings::getByte(*this, kGetNvSleepTimeout, {}, &timeout, NoCache);
}

bool Feature1F20ADCMeasurement::SetNvSleepTimeout(unsigned char timeout)
{
    return command(kSetNvSleepTimeout, {timeout});
}

// Reads the cache without fetching the version. Until version() has stored one, the unknown marker
// 255 counts as a version above 3.
bool Feature1F20ADCMeasurement::hasExtendedSettings() const { return cachedVersion_ > 3; }

bool Feature1F20ADCMeasurement::GetExtendedSettings(SettingsFlags& flags, unsigned char& value)
{
    // The version as it stands: one not read yet lets the request through.
    if (cachedVersion_ < kFirstExtendedVersion)
        return false;
    std::vector<Byte> reply;
    if (!query(kGetExtendedSettings, {}, reply, 2, NoCache))
        return false;
    flags = static_cast<SettingsFlags>(reply[0]);
    // value is written only when flag bit 0 is set; otherwise the caller's value is left
    // unchanged.
    if (reply[0] & 0x01)
        value = reply[1] & 0x01;
    return true;
}

bool Feature1F20ADCMeasurement::SetExtendedSetting(SettingsFlags flag, unsigned char value)
{
    if (cachedVersion_ < kFirstExtendedVersion)
        return false;
    // Only flag 1 is accepted, and it is sent as [1, value].
    if (flag != kExtendedSettingFlag) {
        setError(ErrInvalidArgument);
        return false;
    }
    return command(kSetExtendedSetting, {static_cast<Byte>(kExtendedSettingFlag), value});
}

void Feature1F20ADCMeasurement::cacheFeatureVersion() const
{
    std::shared_ptr<IDevice> dev = device();
    if (!dev)
        return;
    std::shared_ptr<IFeature0000Root> root = dev->feature<IFeature0000Root>();
    if (!root)
        return;
    unsigned index = 0, featureVersion = 0;
    bool obsolete = false, hidden = false, engineering = false;
    // If the root lookup fails, the marker stays 255 and the next call to version() asks again.
    if (root->GetFeature(FeatureId, &index, &obsolete, &hidden, &engineering, &featureVersion, NoCache))
        cachedVersion_ = featureVersion;
}

unsigned Feature1F20ADCMeasurement::version() const
{
    // Without a device object there is nobody to ask: the feature table's version stands.
    if (!device())
        return Feature::version();
    if (cachedVersion_ == kVersionUnknown)
        cacheFeatureVersion();
    return cachedVersion_;
}

void Feature1F20ADCMeasurement::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Events must carry four bytes, although only the first three are decoded.
    if (event != 0 || data.size() < 4)
        return;
    const DeviceState state = decodeState(data);
    // state is copied into the lambda, so every listener receives the same decoded value.
    Producer<Report>::produce([state](Report* r) { r->onStatusChange(state); },
                              "IFeature1F20ADCMeasurement::Report::onStatusChange");
}

}  // namespace devio
