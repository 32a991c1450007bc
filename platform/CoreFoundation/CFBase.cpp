/*
 * Implements reference-counted CoreFoundation-style objects: retain and release, structural
 * equality, and creation and access for strings, numbers, booleans, data, arrays, dictionaries and
 * sets. Each container takes one reference to each element when it is inserted and drops it in the
 * container's destructor. Immortal objects (the CFSTR strings and the two booleans) skip counting,
 * so CFRelease never deletes them. CFEqual compares type IDs first and then contents, recursing
 * into arrays and dictionaries. Dictionary and set lookups are linear scans with CFEqual, and a
 * per-thread counter records every CFEqual call.
 */
#include "platform/CoreFoundation/CFBase.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>

using platform::asObject;
using platform::CFObject;

// Null and immortal objects pass through unchanged. A relaxed increment is enough because the
// caller already holds a reference that keeps the object alive.
CFTypeRef CFRetain(CFTypeRef cf)
{
    if (cf != nullptr && !asObject(cf)->immortal())
        asObject(cf)->refs().fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    if (cf == nullptr || asObject(cf)->immortal())
        return;
    // fetch_sub returns the count before the decrement, so a result of 1 means this was the last
    // reference. acq_rel makes the writes of other releasing threads visible before the delete.
    if (asObject(cf)->refs().fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete asObject(cf);
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    if (cf == nullptr)
        return 0;
    // Immortal objects report the largest CFIndex instead of their counter, which CFRetain and
    // CFRelease never touch.
    if (asObject(cf)->immortal())
        return std::numeric_limits<CFIndex>::max();
    return asObject(cf)->refs().load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf == nullptr ? 0 : asObject(cf)->typeID(); }

namespace {
// Two integers compare exactly as int64. If either side is a float, both are widened to double, so
// integer 3 equals float 3.0.
bool numberEqual(const __CFNumber* a, const __CFNumber* b)
{
    if (!a->isFloat && !b->isFloat)
        return a->integer == b->integer;
    double x = a->isFloat ? a->real : static_cast<double>(a->integer);
    double y = b->isFloat ? b->real : static_cast<double>(b->integer);
    return x == y;
}
}  // namespace

namespace {
// Counts CFEqual calls on the current thread, recursive ones included. EqualCallsOnThisThread
// reads it, which shows how many comparisons a lookup's linear scan costs.
thread_local uint64_t tEqualCalls = 0;
}  // namespace

uint64_t platform::EqualCallsOnThisThread() { return tEqualCalls; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b)
{
    ++tEqualCalls;
    // Identity is checked first, so two nulls are equal, and any object equals itself without its
    // type being inspected.
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    CFTypeID t = CFGetTypeID(a);
    // Objects with different type IDs are never equal; for example, a number 1 differs from
    // kCFBooleanTrue. Sets and other unlisted types reach the default case and are unequal unless
    // they are the same pointer.
    if (t != CFGetTypeID(b))
        return false;
    switch (t) {
        case platform::kTypeString:
            return static_cast<const __CFString*>(a)->text == static_cast<const __CFString*>(b)->text;
        case platform::kTypeNumber:
            return numberEqual(static_cast<const __CFNumber*>(a), static_cast<const __CFNumber*>(b));
        case platform::kTypeBoolean:
            return static_cast<const __CFBoolean*>(a)->value == static_cast<const __CFBoolean*>(b)->value;
        case platform::kTypeData:
            return static_cast<const __CFData*>(a)->bytes == static_cast<const __CFData*>(b)->bytes;
        case platform::kTypeArray: {
            auto& x = static_cast<const __CFArray*>(a)->values;
            auto& y = static_cast<const __CFArray*>(b)->values;
            if (x.size() != y.size())
                return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!CFEqual(x[i], y[i]))
                    return false;
            return true;
        }
        case platform::kTypeDictionary: {
            auto* x = static_cast<const __CFDictionary*>(a);
            auto* y = static_cast<const __CFDictionary*>(b);
            // Equal sizes, plus every key of x found in y with an equal value, is enough, because
            // SetValue keeps keys distinct under CFEqual. Entry order does not matter.
            if (x->entries.size() != y->entries.size())
                return false;
            for (auto& [k, v] : x->entries)
                if (!CFEqual(v, CFDictionaryGetValue(y, k)))
                    return false;
            return true;
        }
        default:
            return false;
    }
}

// Drops the reference that the container took for each element when it was inserted.
__CFArray::~__CFArray()
{
    for (auto v : values)
        CFRelease(v);
}
__CFDictionary::~__CFDictionary()
{
    for (auto& [k, v] : entries) {
        CFRelease(k);
        CFRelease(v);
    }
}
__CFSet::~__CFSet()
{
    for (auto v : values)
        CFRelease(v);
}

// None of the functions below read their callback arguments; every container retains its elements
// with CFRetain regardless.
const CFArrayCallBacks kCFTypeArrayCallBacks{0};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};
const CFSetCallBacks kCFTypeSetCallBacks{0};

// ---- strings ----
CFTypeID CFStringGetTypeID() { return platform::kTypeString; }

// The encoding argument is ignored, and null text gives a null string.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding)
{
    if (text == nullptr)
        return nullptr;
    return new __CFString(text);
}

// Interns strings: each distinct text gets one immortal string on first use, so equal texts return
// the same pointer, which callers need not release. The mutex guards the table across threads. The
// table is heap-allocated and never freed, so the strings stay valid through static destruction.
CFStringRef CFSTR(const char* text)
{
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<__CFString>>* table =
        new std::map<std::string, std::unique_ptr<__CFString>>();  // lives for the whole process
    std::lock_guard<std::mutex> lock(m);
    auto& slot = (*table)[text];
    if (!slot) {
        slot = std::make_unique<__CFString>(text);
        slot->makeImmortal();
    }
    return slot.get();
}

CFIndex CFStringGetLength(CFStringRef s) { return s == nullptr ? 0 : static_cast<CFIndex>(s->text.size()); }

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding)
{
    if (s == nullptr || buffer == nullptr || size <= 0)
        return false;
    // The buffer must also fit the terminating NUL: "abc" needs size 4, so size 3 fails and
    // nothing is written.
    if (static_cast<CFIndex>(s->text.size()) + 1 > size)
        return false;
    std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
    return true;
}

const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding) { return s == nullptr ? nullptr : s->text.c_str(); }

// Null strings compare as empty. The sign of strcmp or strcasecmp maps to the three comparison
// results.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options)
{
    const char* x = a ? a->text.c_str() : "";
    const char* y = b ? b->text.c_str() : "";
    int r = (options & kCFCompareCaseInsensitive) ? strcasecmp(x, y) : std::strcmp(x, y);
    return r < 0 ? kCFCompareLessThan : r > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

std::string platform::toStdString(CFTypeRef s)
{
    // Null gives type ID 0, so both null and non-string objects yield empty text.
    if (CFGetTypeID(s) != platform::kTypeString)
        return {};
    return static_cast<const __CFString*>(s)->text;
}

// ---- numbers ----
CFTypeID CFNumberGetTypeID() { return platform::kTypeNumber; }

namespace {
bool isFloatType(CFNumberType t)
{
    return t == kCFNumberFloat32Type || t == kCFNumberFloat64Type || t == kCFNumberFloatType ||
           t == kCFNumberDoubleType;
}
// Writes the value converted to T even when v is outside T's range, and returns false in that
// case. For example, 300 stored as int8_t writes 44 on two's-complement targets and returns false.
template <typename T>
bool store(int64_t v, void* out)
{
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        T t = static_cast<T>(v);
        std::memcpy(out, &t, sizeof t);
        return false;
    }
    T t = static_cast<T>(v);
    std::memcpy(out, &t, sizeof t);
    return true;
}
}  // namespace

// Reads exactly the width of the named type from value and widens it into the stored int64 or
// double. Every type not listed is read as 8 bytes of int64. A null value gives null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value)
{
    if (value == nullptr)
        return nullptr;
    auto* n = new __CFNumber();
    switch (type) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType: {
            int8_t v;
            std::memcpy(&v, value, 1);
            n->integer = v;
            break;
        }
        case kCFNumberSInt16Type:
        case kCFNumberShortType: {
            int16_t v;
            std::memcpy(&v, value, 2);
            n->integer = v;
            break;
        }
        case kCFNumberSInt32Type:
        case kCFNumberIntType: {
            int32_t v;
            std::memcpy(&v, value, 4);
            n->integer = v;
            break;
        }
        case kCFNumberFloat32Type:
        case kCFNumberFloatType: {
            float v;
            std::memcpy(&v, value, 4);
            n->isFloat = true;
            n->real = v;
            break;
        }
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType: {
            double v;
            std::memcpy(&v, value, 8);
            n->isFloat = true;
            n->real = v;
            break;
        }
        default: {
            int64_t v;
            std::memcpy(&v, value, 8);
            n->integer = v;
            break;
        }
    }
    return n;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value)
{
    if (number == nullptr || value == nullptr)
        return false;
    // Requests for a float type always succeed. Integers are converted to double, and a 32-bit
    // float request then rounds that double to float.
    if (isFloatType(type)) {
        double d = number->isFloat ? number->real : static_cast<double>(number->integer);
        if (type == kCFNumberFloat32Type || type == kCFNumberFloatType) {
            float f = static_cast<float>(d);
            std::memcpy(value, &f, sizeof f);
        } else {
            std::memcpy(value, &d, sizeof d);
        }
        return true;
    }
    int64_t v = number->integer;
    bool exact = true;
    // A stored float is truncated toward zero, and exact records whether a fraction was lost; for
    // example, 2.5 yields 2 and makes the result false.
    if (number->isFloat) {
        exact = std::trunc(number->real) == number->real;
        v = static_cast<int64_t>(number->real);
    }
    bool fits;
    switch (type) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            fits = store<int8_t>(v, value);
            break;
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            fits = store<int16_t>(v, value);
            break;
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            fits = store<int32_t>(v, value);
            break;
        default:
            fits = store<int64_t>(v, value);
            break;
    }
    // Succeeds only when no fraction was lost and the value fit the requested type.
    return fits && exact;
}

// ---- booleans ----
namespace {
// The two booleans are immortal, so retaining or releasing kCFBooleanTrue or kCFBooleanFalse has
// no effect.
__CFBoolean* immortalBoolean(bool v)
{
    auto* b = new __CFBoolean(v);
    b->makeImmortal();
    return b;
}
}  // namespace
CFTypeID CFBooleanGetTypeID() { return platform::kTypeBoolean; }
const CFBooleanRef kCFBooleanTrue = immortalBoolean(true);
const CFBooleanRef kCFBooleanFalse = immortalBoolean(false);
// A null boolean reads as false.
Boolean CFBooleanGetValue(CFBooleanRef b) { return b != nullptr && b->value; }

// ---- data ----
CFTypeID CFDataGetTypeID() { return platform::kTypeData; }
// Null bytes or a non-positive length give an empty data object, not null.
CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    auto* d = new __CFData();
    if (bytes != nullptr && length > 0)
        d->bytes.assign(bytes, bytes + length);
    return d;
}
CFIndex CFDataGetLength(CFDataRef data) { return data == nullptr ? 0 : static_cast<CFIndex>(data->bytes.size()); }
const UInt8* CFDataGetBytePtr(CFDataRef data) { return data == nullptr ? nullptr : data->bytes.data(); }

// ---- arrays ----
CFTypeID CFArrayGetTypeID() { return platform::kTypeArray; }
// Each value is retained as it is stored; a null entry is stored as null, since CFRetain passes it
// through. The capacity and callbacks are ignored.
CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks*)
{
    auto* a = new __CFArray();
    for (CFIndex i = 0; i < count; ++i)
        a->values.push_back(CFRetain(values[i]));
    return a;
}
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*) { return new __CFArray(); }
void CFArrayAppendValue(CFMutableArrayRef array, const void* value)
{
    if (array != nullptr)
        array->values.push_back(CFRetain(value));
}
CFIndex CFArrayGetCount(CFArrayRef array) { return array == nullptr ? 0 : static_cast<CFIndex>(array->values.size()); }
// A null array or an out-of-range index gives null instead of failing.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    if (array == nullptr || index < 0 || index >= static_cast<CFIndex>(array->values.size()))
        return nullptr;
    return array->values[static_cast<size_t>(index)];
}

// ---- dictionaries ----
CFTypeID CFDictionaryGetTypeID() { return platform::kTypeDictionary; }
// Entries are added through CFDictionarySetValue, so a later key equal under CFEqual replaces the
// earlier value instead of adding a second entry.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* kcb, const CFDictionaryValueCallBacks* vcb)
{
    auto* d = CFDictionaryCreateMutable(alloc, count, kcb, vcb);
    for (CFIndex i = 0; i < count; ++i)
        CFDictionarySetValue(d, keys[i], values[i]);
    return d;
}
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*)
{
    return new __CFDictionary();
}
// The copy shares the source's keys and values, taking a new reference to each.
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFDictionaryRef dict)
{
    auto* d =
        CFDictionaryCreateMutable(alloc, capacity, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (dict != nullptr)
        for (const auto& [key, value] : dict->entries)
            CFDictionarySetValue(d, key, value);
    return d;
}
// The new value is retained before the scan, so setting a key to the value it already holds cannot
// free that value between the release and the store. On a match the stored key is kept and only
// the old value is released. Otherwise the key is retained and appended. Keys match by content, so
// two distinct string objects with equal text are the same key.
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value)
{
    if (dict == nullptr || key == nullptr)
        return;
    CFRetain(value);
    for (auto& e : dict->entries) {
        if (CFEqual(e.first, key)) {
            CFRelease(e.second);
            e.second = value;
            return;
        }
    }
    dict->entries.emplace_back(CFRetain(key), value);
}
// A missing key and a key stored with a null value both return null; CFDictionaryContainsKey tells
// them apart.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key)
{
    if (dict == nullptr)
        return nullptr;
    for (auto& e : dict->entries)
        if (CFEqual(e.first, key))
            return e.second;
    return nullptr;
}
Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key)
{
    if (dict == nullptr)
        return false;
    for (auto& e : dict->entries)
        if (CFEqual(e.first, key))
            return true;
    return false;
}
void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key)
{
    if (dict == nullptr)
        return;
    for (auto it = dict->entries.begin(); it != dict->entries.end(); ++it) {
        if (CFEqual(it->first, key)) {
            // The key and value are copied out because erase invalidates the iterator; they are
            // released only after the entry has left the dictionary.
            CFTypeRef k = it->first, v = it->second;
            dict->entries.erase(it);
            CFRelease(k);
            CFRelease(v);
            return;
        }
    }
}
CFIndex CFDictionaryGetCount(CFDictionaryRef dict)
{
    return dict == nullptr ? 0 : static_cast<CFIndex>(dict->entries.size());
}

// ---- sets ----
CFTypeID CFSetGetTypeID() { return platform::kTypeSet; }
// Values equal under CFEqual are dropped, keeping the first; for example, "a", "b", "a" gives a
// set of two. Building the set takes a quadratic number of comparisons.
CFSetRef CFSetCreate(CFAllocatorRef, const void** values, CFIndex count, const CFSetCallBacks*)
{
    auto* s = new __CFSet();
    for (CFIndex i = 0; i < count; ++i) {
        bool dup = false;
        for (auto v : s->values)
            dup = dup || CFEqual(v, values[i]);
        if (!dup)
            s->values.push_back(CFRetain(values[i]));
    }
    return s;
}
CFIndex CFSetGetCount(CFSetRef set) { return set == nullptr ? 0 : static_cast<CFIndex>(set->values.size()); }
// The caller's buffer must hold at least CFSetGetCount entries. Values are written in insertion
// order, and no reference is taken for them.
void CFSetGetValues(CFSetRef set, const void** values)
{
    if (set == nullptr || values == nullptr)
        return;
    for (size_t i = 0; i < set->values.size(); ++i)
        values[i] = set->values[i];
}
Boolean CFSetContainsValue(CFSetRef set, const void* value)
{
    if (set == nullptr)
        return false;
    for (auto v : set->values)
        if (CFEqual(v, value))
            return true;
    return false;
}
// Calls the applier once per value in insertion order.
void CFSetApplyFunction(CFSetRef set, CFSetApplierFunction applier, void* context)
{
    if (set == nullptr || applier == nullptr)
        return;
    for (auto v : set->values)
        applier(v, context);
}
