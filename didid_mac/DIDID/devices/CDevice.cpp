/*
 * Keeps one device's record behind a mutex and supplies default answers that device subclasses
 * override. Start and Stop decide under lifeMutex_ whether the arrival and removal events go out,
 * and raise them through the enumerator only after that lock is released. A use count that starts
 * at 1 lets callers hold the device with Lock and Unlock, while WaitForLock refuses new users and
 * blocks until the count reaches zero. Firmware strings are written into the record either from a
 * FirmwareVersion or from four reads of the firmware register through the subclass's GetRegister.
 */
#include "CDevice.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kFirmwareRegister = 0xF1;

// Both tables are indexed by DevType and have nine rows each; any other DevType falls back to
// "UNK" or "dev".
const char* const kFirmwareClass[] = {"RQR", "RQM", "RQK", "RQK", "UNK", "RQM", "UNK", "RQM", "RQM"};
const char* const kDeviceClass[] = {"rcv", "mse", "kbd", "nmp", "dev", "mse", "dev", "mse", "mse"};
// The row count comes from the first table alone, so the second table must keep exactly as many
// rows.
constexpr uint32_t kClassRows = sizeof kFirmwareClass / sizeof kFirmwareClass[0];

}  // namespace

// Prints hexadecimal fields zero-padded to 3, 3 and 5 digits; for example prefix "RQR" with 0x12,
// 3 and 0x45 gives "RQR_012_003_00045". Wider values print in full, and snprintf cuts the whole
// text to 79 characters plus the terminator.
void FormatFirmwareString(char (&field)[80], const char* prefix, unsigned major, unsigned minor, unsigned build)
{
    std::snprintf(field, sizeof field, "%s_%03x_%03x_%05x", prefix, major, minor, build);
}

CDevice::CDevice(IEnumerator* enumerator) : enumerator_(enumerator)
{
    // Zeroing comes first, so every field the constructors do not set reads 0 and every text field
    // is empty.
    std::memset(&record_, 0, sizeof record_);
    // FW and NextFW start as "UNK_000_000_00000" instead of empty, so they always hold a
    // well-formed string.
    FormatFirmwareString(record_.FW, "UNK", 0, 0, 0);
    FormatFirmwareString(record_.NextFW, "UNK", 0, 0, 0);
}

CDevice::~CDevice() = default;

int CDevice::Start()
{
    {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        // Once Stop has run, Start returns 0 and the device is never announced, even if it was
        // never started.
        if (stopped_)
            return 0;
        started_ = true;
    }
    Signal(DJ_EVENT_DEVICE_ARRIVAL, ReadRecord([](const _DJ_DEVICEINFO& r) { return r.Parent; }));
    return 1;
}

void CDevice::Stop()
{
    {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        stopped_ = true;
        // exchange both clears the flag and reports whether it was set. Only a started device
        // sends a removal, and a second Stop sends none.
        if (!started_.exchange(false))
            return;
    }
    Signal(DJ_EVENT_DEVICE_REMOVAL, ReadRecord([](const _DJ_DEVICEINFO& r) { return uint64_t(r.DevType); }));
}

// The base device has no transport, so register access reports DJ_NOT_SUPPORTED and leaves the
// data and status untouched.
DJ_STATUS CDevice::GetRegister(uint8_t, uint32_t, uint8_t*, int*) { return DJ_NOT_SUPPORTED; }

DJ_STATUS CDevice::SetRegister(uint8_t, uint32_t, const uint8_t*, int*) { return DJ_NOT_SUPPORTED; }

bool CDevice::IsTag(uint64_t, uint64_t) { return false; }

FirmwareVersion CDevice::GetFirmwareVersion()
{
    FirmwareVersion version;
    version.SetPrefix("UNK");
    return version;
}

DJ_STATUS CDevice::Open(uint32_t) { return DJ_NOT_SUPPORTED; }

DJ_STATUS CDevice::Unpair() { return DJ_NOT_SUPPORTED; }

void CDevice::ScanActivity(uint32_t) {}

int CDevice::Lock()
{
    std::lock_guard<std::mutex> lock(useMutex_);
    if (closing_)
        return 0;
    ++useCount_;
    return 1;
}

// An Unlock at a count of 0 does nothing. The call that brings the count to 0 wakes WaitForLock.
// Because the count starts at 1, the owner's own Unlock is also needed before WaitForLock returns.
void CDevice::Unlock()
{
    std::lock_guard<std::mutex> lock(useMutex_);
    if (useCount_ > 0 && --useCount_ == 0)
        useCondition_.notify_all();
}

void CDevice::WaitForLock()
{
    std::unique_lock<std::mutex> lock(useMutex_);
    closing_ = true;
    // closing_ is set before the wait, so no Lock can succeed afterwards. The predicate is checked
    // again after each wakeup, and the wait returns at once if the count is already 0.
    useCondition_.wait(lock, [this] { return useCount_ == 0; });
}

bool CDevice::IsClosing() const
{
    std::lock_guard<std::mutex> lock(useMutex_);
    return closing_;
}

_DJ_DEVICEINFO CDevice::GetDeviceInfo() const
{
    return ReadRecord([](const _DJ_DEVICEINFO& r) { return r; });
}

void CDevice::GetDeviceInfo(_DJ_DEVICEINFO* out) const
{
    if (out)
        *out = GetDeviceInfo();
}

void CDevice::SetName(const char* name)
{
    UpdateRecord([&](_DJ_DEVICEINFO& r) { CopyField(r.Name, name); });
}

int CDevice::SetNextFWVersion(const char* text)
{
    int changed = 0;
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        // The new text is first cut and terminated in a zeroed copy the size of NextFW. The
        // comparison is therefore made with what would actually be stored, and a null text counts
        // as empty.
        char next[sizeof r.NextFW] = {};
        CopyField(next, text);
        if (std::strcmp(next, r.NextFW) != 0) {
            std::memcpy(r.NextFW, next, sizeof next);
            changed = 1;
        }
    });
    return changed;
}

void CDevice::SetDFUStatus(uint32_t status)
{
    UpdateRecord([&](_DJ_DEVICEINFO& r) { r.DFUStatus = status; });
}

bool CDevice::ChangeDFUStatus(uint32_t expected, uint32_t status)
{
    // The check and the write happen under one lock. Of two callers moving away from the same
    // expected status, only one sees true.
    std::lock_guard<std::mutex> lock(recordMutex_);
    if (record_.DFUStatus != expected)
        return false;
    record_.DFUStatus = status;
    return true;
}

uint32_t CDevice::GetDFUStatus() const
{
    return ReadRecord([](const _DJ_DEVICEINFO& r) { return r.DFUStatus; });
}

void CDevice::SetFirmwareVersion(const FirmwareVersion& version)
{
    // A major of 0 means no version was read, for example when the first register read failed or
    // returned 0xFF.
    if (version.major == 0)
        return;
    // The buffer is one byte longer than the prefix field, so the text is terminated even when the
    // prefix fills its field.
    char prefix[sizeof version.prefix + 1] = {};
    std::memcpy(prefix, version.prefix, sizeof version.prefix);
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        FormatFirmwareString(r.FW, prefix, version.major, version.minor, version.build);
        // For example, blVersion 1 and blBuild 0x2A give "BL_001_02a".
        std::snprintf(r.BL, sizeof r.BL, "BL_%03x_%03x", unsigned(version.blVersion), unsigned(version.blBuild));
    });
}

const char* CDevice::GetFirmwareClass() const
{
    const uint32_t type = ReadRecord([](const _DJ_DEVICEINFO& r) { return r.DevType; });
    return type < kClassRows ? kFirmwareClass[type] : "UNK";
}

const char* CDevice::GetDeviceClassName() const
{
    const uint32_t type = ReadRecord([](const _DJ_DEVICEINFO& r) { return r.DevType; });
    return type < kClassRows ? kDeviceClass[type] : "dev";
}

void CDevice::Signal(DJ_EVENTTYPE event, uint64_t parameter)
{
    // A device without an enumerator raises nothing.
    if (enumerator_)
        enumerator_->Signal(event, GetHandle(), parameter);
}

FirmwareVersion CDevice::ReadRegisterFirmwareVersion()
{
    FirmwareVersion version;
    version.SetPrefix("UNK");
    int status = 0;
    // Each read answers [parameter, first byte, second byte].
    auto read = [&](uint8_t parameter, uint8_t(&reply)[3]) {
        // The parameter goes out in byte 0. The other two bytes are zeroed, so a read that does
        // not fill them leaves zeros.
        reply[0] = parameter;
        reply[1] = reply[2] = 0;
        return GetRegister(kFirmwareRegister, 3, reply, &status) == DJ_SUCCESS;
    };
    auto byteOrZero = [](uint8_t value) { return value >= 0xFF ? uint8_t(0) : value; };
    auto wordOrZero = [](const uint8_t(&reply)[3]) {
        // Byte 1 is the high byte: a reply of {2, 0x01, 0x23} gives 0x0123, while 0xFFFF becomes
        // 0.
        const uint16_t value = uint16_t(reply[1] << 8 | reply[2]);
        return value == 0xFFFF ? uint16_t(0) : value;
    };
    uint8_t reply[3];
    // Only a failed first read aborts, returning the "UNK" version with nothing stored. Later
    // reads that fail leave their fields at their defaults.
    if (!read(1, reply))
        return version;
    version.major = byteOrZero(reply[1]);
    version.minor = byteOrZero(reply[2]);
    if (read(2, reply))
        version.build = wordOrZero(reply);
    if (read(3, reply))
        version.reserved = wordOrZero(reply);
    if (read(4, reply)) {
        version.blVersion = byteOrZero(reply[1]);
        version.blBuild = byteOrZero(reply[2]);
    }
    // The prefix comes from the stored DevType, and the result is then stored as FW and BL
    // (skipped when major is 0).
    version.SetPrefix(GetFirmwareClass());
    SetFirmwareVersion(version);
    return version;
}
