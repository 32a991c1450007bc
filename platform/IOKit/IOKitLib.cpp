/*
 * Gives each registry path a stable entry number from a process-wide two-way map and turns entry
 * numbers back into paths. It also maps backend errno values to IOReturn codes. Entries are never
 * removed and IOObjectRelease does nothing, so a number stays valid for the whole process.
 */
#include "platform/IOKit/IOKitLib.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, io_registry_entry_t> byPath;
    std::map<io_registry_entry_t, std::string> byEntry;
    io_registry_entry_t next = 0x1000;
};
Registry& registry()
{
    static auto* r = new Registry();  // lives for the whole process
    return *r;
}
}  // namespace

io_registry_entry_t platform::RegistryEntryForPath(const char* path)
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byPath.find(path);
    if (it != r.byPath.end())
        return it->second;
    // The first new path gets 0x1000, the next 0x1001; asking for a known path again returns its
    // earlier number.
    io_registry_entry_t e = r.next++;
    r.byPath.emplace(path, e);
    r.byEntry.emplace(e, path);
    return e;
}

kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, io_string_t path)
{
    // Only the IOService plane is answered; a null plane or buffer is rejected before the lock is
    // taken.
    if (path == nullptr || plane == nullptr || std::strcmp(plane, kIOServicePlane) != 0)
        return kIOReturnBadArgument;
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byEntry.find(entry);
    if (it == r.byEntry.end())
        return kIOReturnBadArgument;
    // Copies at most 511 characters; the next line terminates the string because strncpy does not
    // when the path is longer.
    std::strncpy(path, it->second.c_str(), sizeof(io_string_t) - 1);
    path[sizeof(io_string_t) - 1] = '\0';
    return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t) { return kIOReturnSuccess; }

IOReturn platform::IOReturnFromErrno(int error)
{
    switch (error) {
        case 0:
            return kIOReturnSuccess;
        case EPIPE:
            return kIOUSBPipeStalled;
        case EINTR:
        case ECANCELED:
            return kIOReturnAborted;
        case ETIMEDOUT:
        case EAGAIN:
            return kIOReturnNotResponding;
        case ENODEV:
        case ENXIO:
        case ESHUTDOWN:
        case ENOENT:
            return kIOReturnNoDevice;
        case EBUSY:
            return kIOReturnExclusiveAccess;
        case EACCES:
        case EPERM:
            return kIOReturnNotPermitted;
        case EINVAL:
        case EMSGSIZE:
            return kIOReturnBadArgument;
        case EBADF:
            return kIOReturnNotOpen;
        case ENOMEM:
            return kIOReturnNoMemory;
        case EOPNOTSUPP:
            return kIOReturnUnsupported;
        // Any errno not listed above, such as EIO, gives kIOReturnError.
        default:
            return kIOReturnError;
    }
}
