/*
 * Finds the maker's HID devices and hands each of their collections to a subclass. CHIDEnum owns
 * an IOHIDManager that matches on the vendor ID alone, is scheduled on the run loop of the thread
 * that called Init, and funnels both startup enumeration and hot-plug arrivals through
 * ProcessDeviceArrival. Removals are always queued as blocks on that loop, and waitingRemovals_
 * counts those still pending; while it is non-zero, arrivals are queued behind them so the two are
 * handled in the order reported. CHPPEnum routes each collection by usage page and usage to the
 * HID++ handler or the bootloader handler.
 */
#include "CHIDEnum.h"

#include "SupportedReceivers.h"

#include <memory>
#include <type_traits>
#include <vector>

namespace {

constexpr uint32_t kHppUsagePage = 0xFF00;
constexpr uint32_t kBootloaderUsagePage = 0xFFB0;

using DeviceHold = std::shared_ptr<std::remove_pointer_t<IOHIDDeviceRef>>;

// Adds a reference and wraps it so the last copy of the holder releases it; a block that captures
// the holder keeps the device alive until the block has run and been destroyed.
DeviceHold Retained(IOHIDDeviceRef device)
{
    CFRetain(device);
    return DeviceHold(device, [](IOHIDDeviceRef d) { CFRelease(d); });
}

}  // namespace

CHIDEnum::~CHIDEnum()
{
    // Stop nulls manager_ after releasing it, so this never releases the manager twice.
    if (manager_)
        CFRelease(manager_);
}

int CHIDEnum::Init()
{
    // A second Init keeps the existing manager and still reports success.
    if (manager_)
        return 1;
    manager_ = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    if (!manager_)
        return 0;
    // The dictionary matches on vendor ID only, so every product of the vendor is reported and
    // ProcessHidDevice decides what to keep.
    CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
    const int32_t vendor = kMakerVendorId;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &vendor);
    CFDictionarySetValue(matching, CFSTR(kIOHIDVendorIDKey), number);
    IOHIDManagerSetDeviceMatching(manager_, matching);
    // Both local references are dropped once the manager has been given the dictionary.
    CFRelease(number);
    CFRelease(matching);
    // Both callbacks receive this object as their context, so it must outlive the manager's
    // schedule; Stop ends that.
    IOHIDManagerRegisterDeviceMatchingCallback(manager_, &CHIDEnum::MatchingCallback, this);
    IOHIDManagerRegisterDeviceRemovalCallback(manager_, &CHIDEnum::RemovalCallback, this);
    // The loop is kept so that Stop can unschedule on the same loop and the callbacks can queue
    // work on it.
    loop_ = CFRunLoopGetCurrent();
    waitingRemovals_ = 0;
    IOHIDManagerScheduleWithRunLoop(manager_, loop_, kCFRunLoopCommonModes);
    return 1;
}

int CHIDEnum::EnumerateHIDDevices()
{
    // Without Init the manager is null, and this reports 0 just as an empty copy would.
    CFSetRef set = manager_ ? IOHIDManagerCopyDevices(manager_) : nullptr;
    if (!set)
        return 0;
    // The set's members are copied out first so they can be walked in a plain loop; the set is
    // released only afterwards, which keeps the devices referenced while they are processed.
    std::vector<const void*> values(size_t(CFSetGetCount(set)));
    CFSetGetValues(set, values.data());
    for (const void* value : values)
        ProcessDeviceArrival(static_cast<IOHIDDeviceRef>(const_cast<void*>(value)));
    CFRelease(set);
    return 1;
}

void CHIDEnum::Stop()
{
    if (!manager_)
        return;
    // Unregistering before unscheduling ensures that no callback reaches this object once Stop
    // returns.
    IOHIDManagerRegisterDeviceMatchingCallback(manager_, nullptr, nullptr);
    IOHIDManagerRegisterDeviceRemovalCallback(manager_, nullptr, nullptr);
    IOHIDManagerUnscheduleFromRunLoop(manager_, loop_, kCFRunLoopCommonModes);
    CFRelease(manager_);
    // Clearing both fields lets a later Init build a new manager.
    manager_ = nullptr;
    loop_ = nullptr;
}

void CHIDEnum::ProcessDeviceArrival(IOHIDDeviceRef device)
{
    HID_DeviceInfo info;
    std::vector<HID_CollectionInfo> collections;
    HIDReadDevice(device, info, collections);
    for (HID_CollectionInfo& collection : collections) {
        // info.collection is overwritten on each pass, so the handler always sees info describing
        // the collection it was given.
        info.collection = collection;
        ProcessHidDevice(device, &info, &collection);
    }
}

void CHIDEnum::MatchingCallback(void* context, IOReturn, void*, IOHIDDeviceRef device)
{
    auto* self = static_cast<CHIDEnum*>(context);
    if (!self || !device)
        return;
    // Only when no removal is pending is the arrival handled at once. Otherwise it is queued after
    // the pending removal blocks, so that, for example, a device unplugged and replugged is
    // removed before it is added again.
    if (self->waitingRemovals_ == 0 || !self->loop_) {
        self->ProcessDeviceArrival(device);
        return;
    }
    DeviceHold held = Retained(device);
    CFRunLoopPerformBlock(self->loop_, kCFRunLoopCommonModes, [self, held] { self->ProcessDeviceArrival(held.get()); });
}

void CHIDEnum::RemovalCallback(void* context, IOReturn, void*, IOHIDDeviceRef device)
{
    auto* self = static_cast<CHIDEnum*>(context);
    if (!self || !device || !self->loop_)
        return;
    DeviceHold held = Retained(device);
    // The count is raised here and lowered inside the block, so it covers exactly the removals
    // still waiting on the loop.
    ++self->waitingRemovals_;
    CFRunLoopPerformBlock(self->loop_, kCFRunLoopCommonModes, [self, held] {
        self->ProcessDeviceRemoval(held.get());
        --self->waitingRemovals_;
    });
    // The wake-up makes the loop run the queued block promptly instead of waiting for its next
    // event.
    CFRunLoopWakeUp(self->loop_);
}

int CHPPEnum::ProcessHidDevice(IOHIDDeviceRef device, HID_DeviceInfo* info, HID_CollectionInfo* collection)
{
    if (!collection)
        return 0;
    // For example, page 0xFF00 with usage 2 goes to ProcessHPPDevice, while page 0xFFB0 with usage
    // 2 matches neither test and returns 0.
    if (collection->usagePage == kHppUsagePage && (collection->usage == 1 || collection->usage == 2))
        return ProcessHPPDevice(device, info, collection);
    if (collection->usagePage == kBootloaderUsagePage && collection->usage == 1)
        return ProcessHidDFUDevice(device, info, collection);
    return 0;
}

uint8_t CHPPEnum::GetReportId(const HID_CollectionInfo& collection)
{
    if (collection.usagePage != kHppUsagePage)
        return 0xFF;
    if (collection.usage == 1)
        return 0x10;
    // Usage 4 gets a report ID here even though ProcessHidDevice never dispatches it.
    if (collection.usage == 2 || collection.usage == 4)
        return 0x11;
    return 0xFF;
}
