/*
 * Wraps the receiver update library's calls as cReceiverDFU methods that answer true only when the
 * library returns DJ_SUCCESS. The recognition checks are built on getDeviceInfo: each starts from
 * emptyInfo, fills the record and compares one or more of DevType, ModelID, Parent, Name or FW.
 * The text fields are read only up to their array size through strnlen, so a field with no
 * terminator stays inside the record.
 */
#include "ReceiverDFU.h"

#include <cstring>
#include <string>

#include "ProductIds.h"

// The calls of the receiver update library itself.

cReceiverDFU::~cReceiverDFU() = default;

bool cReceiverDFU::Initialize(DJ_CALLBACK callback, void* context)
{
    return DJ_Initialize(callback, context, "") == DJ_SUCCESS;
}

void cReceiverDFU::Deinitialize() { DJ_Deinitialize(); }

bool cReceiverDFU::getDeviceInfo(std::uint64_t handle, _DJ_DEVICEINFO& info)
{
    return DJ_GetDeviceInfo(handle, &info) == DJ_SUCCESS;
}

bool cReceiverDFU::doDFU(std::uint64_t handle, const char* firmware, const char* signature)
{
    return DJ_ForceDFU(handle, 1, 0, firmware, 0, signature) == DJ_SUCCESS;
}

DJ_STATUS cReceiverDFU::checkFirmwareFiles(std::uint64_t handle, const char* firmware, const char* signature,
                                           DJ_FILECHECK& check)
{
    return DJ_CheckFirmwareFilesEx(handle, firmware, signature, &check);
}

bool cReceiverDFU::updateEnd(DJ_DFUEND& end) { return DJ_GetDFUEnd(&end) == DJ_SUCCESS; }

void cReceiverDFU::openReceiver(std::uint64_t handle, int seconds)
{
    // A zero or negative time is passed to the library as 0.
    DJ_OpenReceiver(handle, seconds > 0 ? static_cast<std::uint32_t>(seconds) : 0u);
}

void cReceiverDFU::unPairDevice(std::uint64_t handle) { DJ_DisconnectDevice(handle); }

_DJ_DEVICEINFO cReceiverDFU::emptyInfo()
{
    _DJ_DEVICEINFO info;
    // Zeroed so that any field the library leaves unset reads as zero.
    std::memset(&info, 0, sizeof info);
    info.DevType = static_cast<std::uint32_t>(DJ_DEVICETYPE_UNKNOWN);
    return info;
}

// --- recognition, on the device records --------------------------------------

bool cReceiverDFU::isReceiver(std::uint64_t handle, int pid)
{
    _DJ_DEVICEINFO info = emptyInfo();
    // The model ID holds the vendor ID in its upper 16 bits and the pid below, so vendor V with
    // pid 0x1234 must read (V << 16) + 0x1234.
    return getDeviceInfo(handle, info) && info.DevType == 0 &&
           info.ModelID == ((devio::pids::VendorId << 16) + static_cast<unsigned>(pid));
}

bool cReceiverDFU::isBootloaderReceiver(std::uint64_t handle, int pid)
{
    _DJ_DEVICEINFO info = emptyInfo();
    return getDeviceInfo(handle, info) && info.DevType == 4 &&
           info.ModelID == ((devio::pids::VendorId << 16) + static_cast<unsigned>(pid));
}

bool cReceiverDFU::isChild(std::uint64_t handle, std::uint64_t parent)
{
    _DJ_DEVICEINFO info = emptyInfo();
    return getDeviceInfo(handle, info) && info.Parent == parent;
}

bool cReceiverDFU::isDevice(std::uint64_t handle, const char* text)
{
    _DJ_DEVICEINFO info = emptyInfo();
    if (!text || !getDeviceInfo(handle, info))
        return false;
    const std::string name(info.Name, strnlen(info.Name, sizeof info.Name));
    // An empty text matches any name, because find of "" returns 0.
    return name.find(text) != std::string::npos;
}

bool cReceiverDFU::getFWVersion(std::uint64_t handle, int& a, int& b, int& c)
{
    _DJ_DEVICEINFO info = emptyInfo();
    if (!getDeviceInfo(handle, info))
        return false;
    const std::string fw(info.FW, strnlen(info.FW, sizeof info.FW));
    return parseFWVersion(fw.c_str(), a, b, c);
}

namespace {

// A whole decimal number of at most 9 digits.
bool number(const std::string& text, int& out)
{
    // At most 9 digits, so the value stays below 1,000,000,000 and fits an int.
    if (text.empty() || text.size() > 9)
        return false;
    int value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        value = value * 10 + (ch - '0');
    }
    out = value;
    return true;
}

}  // namespace

bool cReceiverDFU::parseFWVersion(const char* fw, int& a, int& b, int& c)
{
    if (!fw)
        return false;
    const std::string text(fw);
    const std::size_t first = text.find('_');
    if (first == std::string::npos)
        return false;
    const std::size_t second = text.find('_', first + 1);
    // Only the first, second and last underscores count. "X_12_3_45" gives 12, 3 and 45.
    // "X_1_2_3_4" fails, because its middle part "2_3" is not a number.
    const std::size_t last = text.rfind('_');
    if (second == std::string::npos || last == second)
        return false;
    int x = 0, y = 0, z = 0;
    if (!number(text.substr(first + 1, second - first - 1), x) ||
        !number(text.substr(second + 1, last - second - 1), y) || !number(text.substr(last + 1), z))
        return false;
    // The outputs change only after all three parts parse.
    a = x;
    b = y;
    c = z;
    return true;
}
