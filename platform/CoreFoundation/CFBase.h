#pragma once
// Core object model of the framework stand-in: reference-counted objects with a
// type number, and the small value types (strings, numbers, booleans, data,
// arrays, dictionaries, sets) that device properties and matching use.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef unsigned char Boolean;
typedef int32_t SInt32;
typedef uint32_t UInt32;
typedef uint8_t UInt8;
typedef double CFTimeInterval;
typedef double CFAbsoluteTime;
typedef const void* CFTypeRef;
typedef const void* CFAllocatorRef;

#define kCFAllocatorDefault nullptr

namespace platform {

// Base of every reference-counted object. Objects start with one reference.
// Immortal objects (the main run loop, constant strings, the booleans) ignore
// retain and release.
class CFObject {
public:
    explicit CFObject(CFTypeID type) : type_(type) {}
    virtual ~CFObject() = default;
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;

    CFTypeID typeID() const { return type_; }
    void makeImmortal() { immortal_ = true; }
    bool immortal() const { return immortal_; }
    std::atomic<long>& refs() const { return refs_; }

private:
    CFTypeID type_;
    bool immortal_ = false;
    mutable std::atomic<long> refs_{1};
};

// Type numbers handed out by CF*GetTypeID().
enum : CFTypeID {
    kTypeString = 7,
    kTypeNumber,
    kTypeBoolean,
    kTypeData,
    kTypeArray,
    kTypeDictionary,
    kTypeSet,
    kTypeRunLoop,
    kTypeRunLoopSource,
    kTypeRunLoopTimer,
    kTypeFileDescriptor,
    kTypeHIDManager,
    kTypeHIDDevice,
    kTypeNotificationPort,
    kTypeFSEventStream,
};

inline const CFObject* asObject(CFTypeRef ref) { return static_cast<const CFObject*>(ref); }

}  // namespace platform

struct __CFString;
struct __CFNumber;
struct __CFBoolean;
struct __CFData;
struct __CFArray;
struct __CFDictionary;
struct __CFSet;
typedef const __CFString* CFStringRef;
typedef __CFString* CFMutableStringRef;
typedef const __CFNumber* CFNumberRef;
typedef const __CFBoolean* CFBooleanRef;
typedef const __CFData* CFDataRef;
typedef const __CFArray* CFArrayRef;
typedef __CFArray* CFMutableArrayRef;
typedef const __CFDictionary* CFDictionaryRef;
typedef __CFDictionary* CFMutableDictionaryRef;
typedef const __CFSet* CFSetRef;
typedef __CFSet* CFMutableSetRef;

struct __CFString : platform::CFObject {
    explicit __CFString(std::string s) : CFObject(platform::kTypeString), text(std::move(s)) {}
    std::string text;
};
struct __CFNumber : platform::CFObject {
    __CFNumber() : CFObject(platform::kTypeNumber) {}
    bool isFloat = false;
    int64_t integer = 0;
    double real = 0;
};
struct __CFBoolean : platform::CFObject {
    explicit __CFBoolean(bool v) : CFObject(platform::kTypeBoolean), value(v) {}
    bool value;
};
struct __CFData : platform::CFObject {
    __CFData() : CFObject(platform::kTypeData) {}
    std::vector<UInt8> bytes;
};
struct __CFArray : platform::CFObject {
    __CFArray() : CFObject(platform::kTypeArray) {}
    ~__CFArray() override;
    std::vector<CFTypeRef> values;  // each retained
};
struct __CFDictionary : platform::CFObject {
    __CFDictionary() : CFObject(platform::kTypeDictionary) {}
    ~__CFDictionary() override;
    std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;  // keys and values retained
};
struct __CFSet : platform::CFObject {
    __CFSet() : CFObject(platform::kTypeSet) {}
    ~__CFSet() override;
    std::vector<CFTypeRef> values;  // each retained, no two equal
};

// Reference counting and identity.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// Collection call-back records: every collection of the stand-in retains its
// members, so these exist only to keep call sites unchanged.
struct CFArrayCallBacks {
    CFIndex version;
};
struct CFDictionaryKeyCallBacks {
    CFIndex version;
};
struct CFDictionaryValueCallBacks {
    CFIndex version;
};
struct CFSetCallBacks {
    CFIndex version;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFSetCallBacks kCFTypeSetCallBacks;

// Strings.
typedef UInt32 CFStringEncoding;
enum : CFStringEncoding { kCFStringEncodingASCII = 0x0600, kCFStringEncodingUTF8 = 0x08000100 };
typedef CFIndex CFComparisonResult;
enum : CFComparisonResult { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };
enum : CFOptionFlags { kCFCompareCaseInsensitive = 1 };
CFTypeID CFStringGetTypeID();
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* text, CFStringEncoding encoding);
// A constant string: never freed, retain and release do nothing.
CFStringRef CFSTR(const char* text);
CFIndex CFStringGetLength(CFStringRef s);
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding encoding);
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding);
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);

// Numbers.
typedef CFIndex CFNumberType;
enum : CFNumberType {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberCharType = 7,
    kCFNumberShortType = 8,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13,
    kCFNumberCFIndexType = 14,
};
CFTypeID CFNumberGetTypeID();
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* value);
// Converts to the asked type; false when the value does not fit exactly.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

// Booleans.
CFTypeID CFBooleanGetTypeID();
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef b);

// Data.
CFTypeID CFDataGetTypeID();
CFDataRef CFDataCreate(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8* CFDataGetBytePtr(CFDataRef data);

// Arrays.
CFTypeID CFArrayGetTypeID();
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex count, const CFArrayCallBacks* cb);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity, const CFArrayCallBacks* cb);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// Dictionaries.
CFTypeID CFDictionaryGetTypeID();
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* kcb, const CFDictionaryValueCallBacks* vcb);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* kcb,
                                                 const CFDictionaryValueCallBacks* vcb);
// A new dictionary with the keys and values of `dict` (none: empty).
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFDictionaryRef dict);
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);
Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);

// Sets.
typedef void (*CFSetApplierFunction)(const void* value, void* context);
CFTypeID CFSetGetTypeID();
CFSetRef CFSetCreate(CFAllocatorRef alloc, const void** values, CFIndex count, const CFSetCallBacks* cb);
CFIndex CFSetGetCount(CFSetRef set);
void CFSetGetValues(CFSetRef set, const void** values);
Boolean CFSetContainsValue(CFSetRef set, const void* value);
void CFSetApplyFunction(CFSetRef set, CFSetApplierFunction applier, void* context);

namespace platform {
// The text of a string object ("" for null or a non-string).
std::string toStdString(CFTypeRef s);
// How many CFEqual calls this thread has made: a measure of the cost of
// collection operations, for tests.
uint64_t EqualCallsOnThisThread();
}  // namespace platform
