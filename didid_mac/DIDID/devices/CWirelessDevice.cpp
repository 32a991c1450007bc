/*
 * Drives one device paired behind a receiver, at a device index from 1 to
 * CReceiver::kMaxPairedIndex. Each HID++ request goes through the receiver's transport with that
 * index. Init takes the receiver's connection notification: it records the model and radio type,
 * registers the link-loss event with the receiver and, for full families, reads the name and
 * pairing data from the receiver's register 0xB5 and then the firmware. Refresh follows each later
 * notification's link bit. It sets the connected and link-lost events and the record, and raises
 * wireless and battery events. The protocol version and feature indexes are asked once, then
 * cached.
 */
#include "CWirelessDevice.h"

#include "CReceiver.h"
#include "DFUWorker.h"
#include "DJSettings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

using namespace neosmart;

namespace {

// Refresh reads this bit as set for a device without a link: byte 1 = 0x41 means not linked, 0x01
// means linked.
constexpr uint8_t kNoLink = 0x40;  // byte 1 of a connection notification
constexpr uint8_t kPairingRegister = 0xB5;
constexpr uint8_t kNameBase = 0x40;     // 0xB5 parameter of device index 1's name
constexpr uint8_t kPairingBase = 0x30;  // ... and of its pairing information
constexpr uint8_t kMaxNameIndex = 14;
constexpr size_t kMaxName = 14;  // what a 16-byte 0xB5 answer holds after its two header bytes
constexpr uint8_t kBatteryLevelRegister = 0x0D;
constexpr uint8_t kBatteryStatusRegister = 0x07;
constexpr uint8_t kDfuRegister = 0xF0;
constexpr uint16_t kFirmwareInfoFeature = 0x0003;
constexpr uint16_t kBatteryFeature = 0x1000;
constexpr uint16_t kDfuControlFeature = 0x00C0;
constexpr uint32_t kReply = 16;  // bytes of a long HID++ 2.0 reply after its header

// The PID is little-endian in bytes 2 and 3: bytes 0x34, 0x12 give 0x1234.
uint16_t WirelessPid(const uint8_t* notification) { return uint16_t(notification[2] | notification[3] << 8); }

// A request that was written counts, answered or not.
DJ_STATUS Written(int status)
{
    // Not responding still means the request went out, so it counts as success; every other status
    // is converted as usual.
    return status == HPP_SUCCESS || status == HPP_ERR_NOT_RESPONDING ? DJ_SUCCESS : HPPStatusToDJStatus(status);
}

}  // namespace

CWirelessDevice::CWirelessDevice(CReceiver* receiver, uint32_t devType)
    : CDevice(receiver ? receiver->GetEnumerator() : nullptr),
      receiver_(receiver),
      connected_(MakeSharedEvent(true)),
      linkLost_(MakeSharedEvent(true))
{
    // A device made without a receiver keeps parent 0, so IsTag matches it only with kind 0.
    // Battery starts at 0 until a read stores a value.
    const uint64_t parent = receiver ? receiver->GetHandle() : 0;
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        r.DevType = devType;
        r.Parent = parent;
        r.Battery = 0;
    });
}

CWirelessDevice::~CWirelessDevice() { WithdrawLinkLoss(); }

// Index 0 means Init never registered an event, so nothing is withdrawn. Stop and the destructor
// both call this.
void CWirelessDevice::WithdrawLinkLoss()
{
    const uint8_t index = index_.load();
    if (receiver_ && index != 0)
        receiver_->WithdrawLinkLossEvent(index, linkLost_);
}

// Byte 0 picks the family bits. Type 1 with PID 0x1234 gives 0x11234. Type 2 uses only byte 3, so
// byte 3 = 7 gives 0x20007. Types 6, 7, 10 and 13, which Init accepts, give 0.
uint32_t CWirelessDevice::GetModelId(const uint8_t* notification, size_t length)
{
    if (!notification || length < 4)
        return 0;
    switch (notification[0]) {
        case 1:
            return 0x10000u | WirelessPid(notification);
        case 2:
            return 0x20000u | notification[3];
        case 3:
        case 4:
        case 5:
        case 12:
            return 0x30000u | WirelessPid(notification);
        default:
            return 0;
    }
}

int CWirelessDevice::Init(uint8_t index, const uint8_t* notification, size_t length)
{
    // Returns 0 to reject; 1 means the device is set up.
    if (!receiver_ || !notification || length < 4 || index < 1 || index > CReceiver::kMaxPairedIndex)
        return 0;
    index_ = index;
    // The index is stored before registering, because the destructor withdraws by index.
    receiver_->SetLinkLossEvent(index, linkLost_);
    uint32_t radioType = 0;
    bool full = true;
    switch (notification[0]) {
        case 1:
            radioType = DJ_WIRELESS_LINK_1;
            break;
        case 2:
            radioType = DJ_WIRELESS_ORRINDEL;
            full = false;
            break;
        case 3:
        case 4:
        case 6:
        case 7:
        case 10:
        case 12:
        case 13:
            // These types take the receiver's radio type; on an Orrindel receiver they get the
            // short setup.
            radioType = receiver_->GetRadioType();
            full = radioType != DJ_WIRELESS_ORRINDEL;
            break;
        case 5:
            radioType = DJ_WIRELESS_LINK_5;
            break;
        default:
            return 0;
    }
    const uint32_t model = GetModelId(notification, length);
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        r.ModelID = model;
        r.RadioType = radioType;
    });
    // Refresh runs before the firmware read so that this notification's link bit decides whether
    // those requests are sent; Function refuses them while not linked. The name and pairing reads
    // go to the receiver itself and are not gated.
    if (full) {
        FetchDeviceName();
        FetchDevicePairingInfo(notification, length);
        Refresh(notification, length);
        GetFirmwareVersion();
    } else {
        // The short path sets radio status 5 and reads the battery, and it never calls Refresh.
        UpdateRecord([](_DJ_DEVICEINFO& r) { r.RadioStatus = 5; });
        RefreshBatteryStatus(nullptr, 0);
    }
    return 1;
}

// Returns whether the notification's model matches the record, or whether the device is in update
// mode.
bool CWirelessDevice::Refresh(const uint8_t* notification, size_t length)
{
    if (!notification || length < 4)
        return false;
    const uint32_t state = (notification[1] & kNoLink) ? kNotLinked : kLinked;
    // Only a change of state updates the record, flips the events and signals; repeated
    // notifications in the same state fall through.
    if (linkState_.exchange(state) != state) {
        const uint32_t radioStatus = state == kNotLinked ? 1 : 0;
        UpdateRecord([&](_DJ_DEVICEINFO& r) { r.RadioStatus = radioStatus; });
        if (state == kNotLinked) {
            ResetEvent(connected_.get());
            SetEvent(linkLost_.get());
        } else {
            // linkLost_ is cleared before connected_ is set, so a waiter never sees both set after
            // a reconnect.
            ResetEvent(linkLost_.get());
            ++connections_;
            SetEvent(connected_.get());
            if (!GetUpdateMode()) {
                const auto [dfuStatus, fw, battery] = ReadRecord([](const _DJ_DEVICEINFO& r) {
                    return std::make_tuple(r.DFUStatus, FirmwareVersion(r.FW), r.Battery);
                });
                // Any missing or failed firmware state asks the DFU worker for a repository
                // refresh: unknown or failed DFU status, or major version 0.
                if (dfuStatus == DJ_DFU_UNKNOWN || fw.major == 0 || dfuStatus == DJ_DFU_FAILED)
                    GetDFUWorker().DoRepositoryRefresh();
                if (battery != 1)
                    UpdateBatteryStatus(nullptr, 0);
            }
        }
        if (IsStarted())
            Signal(DJ_EVENT_WIRELESS_STATUS, radioStatus);
    }
    const uint32_t model = ReadRecord([](const _DJ_DEVICEINFO& r) { return r.ModelID; });
    return GetModelId(notification, length) == model || GetUpdateMode() != 0;
}

void CWirelessDevice::Stop()
{
    CDevice::Stop();
    WithdrawLinkLoss();
}

// Matches when kind is the receiver's handle and value is this device's index; never before Init.
bool CWirelessDevice::IsTag(uint64_t kind, uint64_t value)
{
    const uint64_t parent = ReadRecord([](const _DJ_DEVICEINFO& r) { return r.Parent; });
    return index_.load() != 0 && kind == parent && value == index_.load();
}

DJ_STATUS CWirelessDevice::Unpair()
{
    return receiver_ ? receiver_->UnpairDeviceAtIndex(index_.load()) : DJ_INVALID_HANDLE;
}

int CWirelessDevice::GetProtocolVersion()
{
    // Only a decided version is cached. A timeout or link loss leaves it unknown, so the next call
    // probes again.
    int protocol = protocol_.load();
    if (protocol != kProtocolUnknown)
        return protocol;
    uint8_t data[kReply] = {};
    int status = 0;
    // Root feature (index 0), function 1. A HID++ 1.0 device rejects this sub-ID; a 2.0 or 4.x
    // device answers with its major and minor version in bytes 0 and 1.
    const DJ_STATUS result = Function(0, 1, sizeof data, data, &status);
    if (status == HPP_ERR_INVALID_SUBID)
        protocol = kHidpp10;
    else if (result == DJ_SUCCESS && data[0] == 4)
        protocol = kHidpp4x;
    else if (result == DJ_SUCCESS && data[0] == 2 && data[1] == 0)
        protocol = kHidpp20;
    if (protocol != kProtocolUnknown)
        protocol_ = protocol;
    return protocol;
}

DJ_STATUS CWirelessDevice::GetFeatureIndex(uint16_t featureId, std::atomic<uint8_t>& cache)
{
    // 0xFF marks an index not yet known; any lower value is a cached index.
    if (cache.load() < 0xFF)
        return DJ_SUCCESS;
    // The feature ID goes big-endian to root function 0: 0x1000 becomes {0x10, 0x00, 0}.
    uint8_t data[3] = {uint8_t(featureId >> 8), uint8_t(featureId), 0};
    int status = 0;
    const DJ_STATUS result = Function(0, 0, sizeof data, data, &status);
    if (result != DJ_SUCCESS)
        return result;
    // Index 0 means the device lacks the feature. It is not cached, so each call asks again.
    if (data[0] == 0)
        return DJ_DEVICE_ERROR;
    cache = data[0];
    return DJ_SUCCESS;
}

DJ_STATUS CWirelessDevice::Function(uint8_t featureIndex, uint8_t function, uint32_t length, uint8_t* data,
                                    int* hppStatus)
{
    int status = HPP_ERR_LINK_LOSS;
    // Requests are not sent while the device is not linked; the caller sees link loss. The reply
    // overwrites data in place, using the same length.
    if (linkState_.load() != kNotLinked && receiver_)
        status = receiver_->CHPPDevice::Function(index_.load(), featureIndex, function, length, data, length,
                                                 GetDJSettings().registerTimeoutMs);
    if (hppStatus)
        *hppStatus = status;
    return HPPStatusToDJStatus(status);
}

DJ_STATUS CWirelessDevice::GetRegister(uint8_t address, uint32_t length, uint8_t* data, int* hppStatus)
{
    int status = HPP_ERR_LINK_LOSS;
    if (linkState_.load() != kNotLinked && receiver_)
        status =
            receiver_->CHPPDevice::GetRegister(index_.load(), address, length, data, GetDJSettings().registerTimeoutMs);
    if (hppStatus)
        *hppStatus = status;
    return HPPStatusToDJStatus(status);
}

DJ_STATUS CWirelessDevice::SetRegister(uint8_t address, uint32_t length, const uint8_t* data, int* hppStatus)
{
    int status = HPP_ERR_LINK_LOSS;
    // Stricter than GetRegister: writes are sent only in the linked state.
    if (linkState_.load() == kLinked && receiver_)
        status =
            receiver_->CHPPDevice::SetRegister(index_.load(), address, length, data, GetDJSettings().registerTimeoutMs);
    if (hppStatus)
        *hppStatus = status;
    return HPPStatusToDJStatus(status);
}

DJ_STATUS CWirelessDevice::SetRegisterCommand(uint8_t address, uint32_t length, const uint8_t* data,
                                              uint32_t responseLength, uint8_t* response, int* hppStatus)
{
    // No link check here; only a missing receiver stops the request.
    int status = HPP_ERR_DEVICE_STOPPING;
    if (receiver_)
        status = receiver_->SetRegisterAndWaitForResponse(index_.load(), address, length, data, responseLength,
                                                          response, GetDJSettings().registerTimeoutMs);
    if (hppStatus)
        *hppStatus = status;
    return HPPStatusToDJStatus(status);
}

FirmwareVersion CWirelessDevice::GetFirmwareVersion()
{
    FirmwareVersion version;
    version.SetPrefix("UNK");
    const bool updateMode = GetUpdateMode() != 0;
    const int protocol = GetProtocolVersion();
    if (!updateMode && (protocol == kHidpp20 || protocol == kHidpp4x)) {
        FirmwareVersion read;
        read.SetPrefix("UNK");
        // A failed HID++ 2.0 read returns "UNK" and leaves the stored firmware as it was.
        if (GetHPP2FirmwareVersion(read) != DJ_SUCCESS)
            return version;
        SetFirmwareVersion(read);
        return read;
    }
    if (protocol == kHidpp10 || updateMode)
        return ReadRegisterFirmwareVersion();
    return version;
}

DJ_STATUS CWirelessDevice::GetHPP2FirmwareVersion(FirmwareVersion& version)
{
    DJ_STATUS result = GetFeatureIndex(kFirmwareInfoFeature, index0003_);
    if (result != DJ_SUCCESS)
        return result;
    const uint8_t feature = index0003_.load();
    uint8_t data[kReply] = {};
    int status = 0;
    result = Function(feature, 0, sizeof data, data, &status);
    if (result != DJ_SUCCESS)
        return result;
    // Function 0 gives the entity count. Function 1 takes the entity number in byte 0 and answers
    // its type, three-letter prefix, major, minor and big-endian build.
    const uint8_t entities = data[0];
    if (entities == 0)
        return DJ_DEVICE_ERROR;
    bool mainFirmware = false;
    for (uint8_t entity = 0; entity < entities; ++entity) {
        uint8_t info[kReply] = {entity};
        if (Function(feature, 1, sizeof info, info, &status) != DJ_SUCCESS)
            continue;
        const uint8_t type = info[0] & 0x0F;
        const uint16_t build = uint16_t(info[6] << 8 | info[7]);
        // Entities that fail are skipped. The call succeeds only if a main-firmware entity (type
        // 0) was read; if there are several, the last wins. Example: {0x00, 'A', 'B', 'C', 0x12,
        // 0x05, 0x00, 0x2A} gives ABC, major 0x12, minor 5, build 42.
        if (type == 1) {
            version.blVersion = uint16_t(info[4] << 8 | info[5]);
            version.blBuild = build;
        } else if (type == 0) {
            version.major = info[4];
            version.minor = info[5];
            // A build of 0xFFFF is stored as 0.
            version.build = build == 0xFFFF ? 0 : build;
            const char prefix[4] = {char(info[1]), char(info[2]), char(info[3]), '\0'};
            version.SetPrefix(prefix);
            mainFirmware = true;
        }
    }
    return mainFirmware ? DJ_SUCCESS : DJ_DEVICE_ERROR;
}

uint32_t CWirelessDevice::RefreshBatteryStatus(const uint8_t* data, size_t length)
{
    const int protocol = GetProtocolVersion();
    // The data argument is used only on the HID++ 1.0 path.
    if (protocol == kHidpp10)
        return BatteryFromRegisters(data, length);
    if (protocol != kHidpp20 && protocol != kHidpp4x)
        return 0;
    if (GetFeatureIndex(kBatteryFeature, index1000_) != DJ_SUCCESS)
        return 0;
    uint8_t level[3] = {};
    int status = 0;
    if (Function(index1000_.load(), 0, sizeof level, level, &status) != DJ_SUCCESS)
        return 0;
    // A non-zero byte 2 gives 4; otherwise level 25 gives 2 and level 80 gives 3. Failures return
    // 0 and leave the record unchanged.
    const uint32_t battery = level[2] != 0 ? 4 : level[0] < 31 ? 2 : 3;
    UpdateRecord([&](_DJ_DEVICEINFO& r) { r.Battery = battery; });
    return battery;
}

uint32_t CWirelessDevice::BatteryFromRegisters(const uint8_t* data, size_t length)
{
    uint8_t value[3] = {};
    // With data, a non-zero length selects the level form and zero selects the status form; three
    // bytes are copied in either case.
    bool levelForm = length != 0;
    if (data) {
        std::memcpy(value, data, sizeof value);
    } else {
        int status = 0;
        // Without data, the level register is tried first and the status register after it.
        levelForm = GetRegister(kBatteryLevelRegister, 3, value, &status) == DJ_SUCCESS;
        if (!levelForm) {
            std::memset(value, 0, sizeof value);
            if (GetRegister(kBatteryStatusRegister, 3, value, &status) != DJ_SUCCESS)
                return ++batteryFailures_ > GetDJSettings().batteryFailureLimit ? 1 : 0;
        }
    }
    uint32_t battery = 0;
    if (levelForm) {
        static const uint32_t kCharging[] = {4, 6, 5};
        // The top two bits of byte 2 select a charging state: 1→4, 2→6, 3→5. Example: byte 2 =
        // 0x80 gives 6.
        const unsigned top = value[2] >> 6;
        const unsigned level = value[0] & 0x7F;
        if (top != 0)
            battery = kCharging[top - 1];
        else
            battery = level >= 1 && level <= 30 ? 2 : level >= 31 && level <= 100 ? 3 : 0;
    } else {
        switch (value[1]) {
            case 0x21:
                battery = 4;
                break;
            case 0x22:
                battery = 6;
                break;
            case 0x23:
                battery = 5;
                break;
            case 0x00:
                // Status 0x00 depends on byte 0: 0 gives 0, 1 gives 2, any other value gives 3.
                // Unknown statuses give 4.
                battery = value[0] == 0 ? 0 : value[0] == 1 ? 2 : 3;
                break;
            default:
                battery = 4;
                break;
        }
    }
    UpdateRecord([&](_DJ_DEVICEINFO& r) { r.Battery = battery; });
    return battery;
}

void CWirelessDevice::UpdateBatteryStatus(const uint8_t* data, size_t length)
{
    const uint32_t before = GetBatteryStatus();
    RefreshBatteryStatus(data, length);
    const uint32_t after = GetBatteryStatus();
    // An event goes out only when the stored value changed. A failed refresh leaves it the same,
    // so it stays silent.
    if (after != before && IsStarted())
        Signal(DJ_EVENT_BATTERY_STATUS, after);
}

void CWirelessDevice::FetchDeviceName()
{
    const uint8_t index = index_.load();
    // This allows indexes up to 14, wider than Init's 1 to 6.
    if (!receiver_ || index < 1 || index > kMaxNameIndex)
        return;
    // Byte 0 selects the slot: index 2 asks for 0x41. Byte 1 of the answer is the name length,
    // clipped to 14; a failed read sets an empty name.
    uint8_t data[16] = {uint8_t(kNameBase + index - 1)};
    int status = 0;
    char name[kMaxName + 1] = {};
    if (receiver_->GetRegister(kPairingRegister, sizeof data, data, &status) == DJ_SUCCESS)
        std::memcpy(name, data + 2, std::min<size_t>(data[1], kMaxName));
    SetName(name);
}

void CWirelessDevice::FetchDevicePairingInfo(const uint8_t* notification, size_t length)
{
    const uint8_t index = index_.load();
    if (!receiver_ || !notification || length < 4 || index < 1 || index > kMaxNameIndex)
        return;
    // Index 2 asks for 0x32. A failed read leaves the serial and slider unchanged.
    uint8_t data[16] = {uint8_t(kPairingBase + index - 1)};
    int status = 0;
    if (receiver_->GetRegister(kPairingRegister, sizeof data, data, &status) != DJ_SUCCESS)
        return;
    char serial[80];
    // PID 0x1234 with answer bytes 1 to 4 = AB CD EF 01 gives "1234-AB-CD-EF-01".
    std::snprintf(serial, sizeof serial, "%04X-%02X-%02X-%02X-%02X", unsigned(WirelessPid(notification)), data[1],
                  data[2], data[3], data[4]);
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        CopyField(r.SN, serial);
        r.Slider = data[9] & 0x0F;
    });
}

void CWirelessDevice::ResetActivationStatus()
{
    // linkLost_ is not set and nothing is signalled. The next linked notification then counts as a
    // change, so Refresh sets connected_ again.
    linkState_ = kNotLinked;
    ResetEvent(connected_.get());
}

DJ_STATUS CWirelessDevice::ActivateDFUModeOnDevice(CDevice* receiverSide)
{
    const int protocol = GetProtocolVersion();
    int status = 0;
    // The request counts once written: a device that takes it may drop its
    // link before its answer is back (a link loss while this device was linked).
    auto sent = [&](bool linkedBefore) {
        // Function and SetRegister report link loss without sending when not linked. Link loss
        // counts as sent only if the device was linked before the write.
        return linkedBefore && status == HPP_ERR_LINK_LOSS ? DJ_SUCCESS : Written(status);
    };
    if (protocol == kHidpp20 || protocol == kHidpp4x) {
        const DJ_STATUS found = GetFeatureIndex(kDfuControlFeature, index00C0_);
        // The device lacks the DFU control feature; other lookup failures are passed through.
        if (found == DJ_DEVICE_ERROR)
            return DJ_INVALID_HANDLE;
        if (found != DJ_SUCCESS)
            return found;
        uint8_t dfu[3] = {'D', 'F', 'U'};
        const bool linkedBefore = linkState_.load() != kNotLinked;
        Function(index00C0_.load(), 0, sizeof dfu, dfu, &status);
        return sent(linkedBefore);
    }
    if (protocol == kHidpp10) {
        if (!receiverSide)
            return DJ_INVALID_HANDLE;
        const uint8_t ota[3] = {'O', 'T', 'A'};
        // Another object's link state is not tracked here, so a link loss through it is not
        // excused. For this device, SetRegister also needs the linked state.
        const bool linkedBefore = receiverSide == this && linkState_.load() == kLinked;
        receiverSide->SetRegister(kDfuRegister, sizeof ota, ota, &status);
        return sent(linkedBefore);
    }
    return DJ_NOT_SUPPORTED;
}

uint32_t CWirelessDevice::GetWirelessStatus() const
{
    return ReadRecord([](const _DJ_DEVICEINFO& r) { return r.RadioStatus; });
}

uint32_t CWirelessDevice::GetBatteryStatus() const
{
    return ReadRecord([](const _DJ_DEVICEINFO& r) { return r.Battery; });
}
