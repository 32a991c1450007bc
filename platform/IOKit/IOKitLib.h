#pragma once
// IOKit basics of the framework stand-in: return codes, registry entries of
// HID devices and their paths.
#include <cstdint>

#include "platform/CoreFoundation/CFBase.h"

typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef uint32_t IOOptionBits;
typedef uint32_t natural_t;
typedef uint32_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_connect_t;
typedef char io_name_t[128];
typedef char io_string_t[512];

#define MACH_PORT_NULL 0
#define IO_OBJECT_NULL 0
#define kIOServicePlane "IOService"

// Return codes (values as the hardware layer's error mapping expects them).
constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BCu);
constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xE00002BDu);
constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0u);
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2u);
constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xE00002C5u);
constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xE00002C7u);
constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xE00002CDu);
constexpr IOReturn kIOReturnTimeout = static_cast<IOReturn>(0xE00002D6u);
constexpr IOReturn kIOReturnNotAttached = static_cast<IOReturn>(0xE00002D9u);
constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xE00002E2u);
constexpr IOReturn kIOReturnAborted = static_cast<IOReturn>(0xE00002EBu);
constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xE00002EDu);
constexpr IOReturn kIOUSBPipeStalled = static_cast<IOReturn>(0xE000404Fu);

// The path of a registry entry in the given plane ("IOService" only).
kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, io_string_t path);
kern_return_t IOObjectRelease(io_object_t object);

namespace platform {
// Maps an errno value of a backend to the return code of the same meaning
// (0 gives kIOReturnSuccess).
IOReturn IOReturnFromErrno(int error);
// Registers a registry entry for a path (same path, same entry) and returns it.
io_registry_entry_t RegistryEntryForPath(const char* path);
}  // namespace platform
