#include "ReceiverDFU.h"

#include <cstring>
#include <string>

#include "ProductIds.h"

// The calls of the receiver update library itself. Its flat interface is not
// in the tree yet: until it is, each of these is a stub that fails (or does
// nothing), so the application sees no receiver; the receiver road is driven
// by tests through a scripted library meanwhile.

cReceiverDFU::~cReceiverDFU() = default;

// STUB until the library's interface lands: DJ_Initialize(callback, context, "") == 0.
bool cReceiverDFU::Initialize(ReceiverEventCallback, void*) { return false; }

// STUB until the library's interface lands: DJ_Deinitialize().
void cReceiverDFU::Deinitialize() {}

// STUB until the library's interface lands: DJ_GetDeviceInfo(handle, &record) == 0.
bool cReceiverDFU::getDeviceInfo(std::uint64_t, ReceiverDeviceInfo&) { return false; }

// STUB until the library's interface lands: DJ_ForceDFU(handle, 1, 0, firmware, 0, signature) == 0.
bool cReceiverDFU::doDFU(std::uint64_t, const char*, const char*) { return false; }

// STUB until the library's interface lands: DJ_OpenReceiver(handle, seconds).
void cReceiverDFU::openReceiver(std::uint64_t, int) {}

// STUB until the library's interface lands: DJ_DisconnectDevice(handle).
void cReceiverDFU::unPairDevice(std::uint64_t) {}

// --- recognition, on the device records --------------------------------------

bool cReceiverDFU::isReceiver(std::uint64_t handle, int pid)
{
    ReceiverDeviceInfo info;
    return getDeviceInfo(handle, info) && info.DevType == 0 &&
           info.ModelID == ((devio::pids::VendorId << 16) + static_cast<unsigned>(pid));
}

bool cReceiverDFU::isBootloaderReceiver(std::uint64_t handle, int pid)
{
    ReceiverDeviceInfo info;
    return getDeviceInfo(handle, info) && info.DevType == 4 &&
           info.ModelID == ((devio::pids::VendorId << 16) + static_cast<unsigned>(pid));
}

bool cReceiverDFU::isChild(std::uint64_t handle, std::uint64_t parent)
{
    ReceiverDeviceInfo info;
    return getDeviceInfo(handle, info) && info.Parent == parent;
}

bool cReceiverDFU::isDevice(std::uint64_t handle, const char* text)
{
    ReceiverDeviceInfo info;
    if (!text || !getDeviceInfo(handle, info))
        return false;
    const std::string name(info.Name, strnlen(info.Name, sizeof info.Name));
    return name.find(text) != std::string::npos;
}

bool cReceiverDFU::getFWVersion(std::uint64_t handle, int& a, int& b, int& c)
{
    ReceiverDeviceInfo info;
    if (!getDeviceInfo(handle, info))
        return false;
    const std::string fw(info.FW, strnlen(info.FW, sizeof info.FW));
    return parseFWVersion(fw.c_str(), a, b, c);
}

namespace {

// A whole decimal number of at most 9 digits.
bool number(const std::string& text, int& out)
{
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
    const std::size_t last = text.rfind('_');
    if (second == std::string::npos || last == second)
        return false;
    int x = 0, y = 0, z = 0;
    if (!number(text.substr(first + 1, second - first - 1), x) || !number(text.substr(second + 1, last - second - 1), y) ||
        !number(text.substr(last + 1), z))
        return false;
    a = x;
    b = y;
    c = z;
    return true;
}
