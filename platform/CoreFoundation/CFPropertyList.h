#pragma once
// XML property lists of the framework stand-in: dictionaries, arrays,
// strings, integers, reals, booleans and data, read and written in the
// platform's standard XML property-list format.
#include <string>

#include "platform/CoreFoundation/CFBase.h"
#include "platform/io/Files.h"

typedef CFTypeRef CFPropertyListRef;
typedef CFIndex CFPropertyListFormat;
enum : CFPropertyListFormat { kCFPropertyListXMLFormat_v1_0 = 100 };
enum : CFOptionFlags { kCFPropertyListImmutable = 0, kCFPropertyListMutableContainers = 1 };

// Parses an XML property list; null when the data is not one (format, when
// given, is set to kCFPropertyListXMLFormat_v1_0 on success).
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef alloc, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat* format, void* error);
// Serialises a property list as XML; null for values that have no form.
CFDataRef CFPropertyListCreateData(CFAllocatorRef alloc, CFPropertyListRef list, CFPropertyListFormat format,
                                   CFOptionFlags options, void* error);

namespace platform {
// Reads a property-list file; null when it is missing, unreadable, not a
// regular file, larger than io::kXmlFileLimit, nested deeper than
// io::kXmlDepthLimit or malformed. `status`, when given, tells how the file
// itself was read (Ok for a file that was read but is no property list).
CFPropertyListRef ReadPropertyListFile(const std::string& path, io::ReadStatus* status = nullptr);
// Writes a property-list file atomically (a private temporary file in the same
// folder, then renamed over the target); missing parent folders are created.
bool WritePropertyListFile(const std::string& path, CFPropertyListRef list);
}  // namespace platform
