/*
 * Implements the HID++ transport: three collection slots, a reader thread, a notification thread
 * and serialized requests. HPPStart runs ReaderThread, which opens the device on its own run loop
 * and signals startedEvent_; each input report then reaches ProcessRead through
 * InputReportCallback. ProcessRead first offers the report to the pending request
 * (ProcessResponse); otherwise, if its sub-ID is below 0x80, it queues the report in a bounded
 * ring that NotificationThread drains into ProcessSpontaneous. A request takes commandMutex_
 * through AcquireCommandLock, publishes pending_ under responseMutex_, sends the output report and
 * waits on the stop, response and optional link-loss events. HPPStop sets the stop event, stops
 * the run loop and joins the threads.
 */
#include "CHPPDevice.h"

#include "DJSettings.h"

#include <algorithm>
#include <cstring>

using namespace neosmart;

namespace {

// Collections on this usage page get fixed report lengths and sub-IDs by usage in CHPPCol's
// constructor.
constexpr uint32_t kHppUsagePage = 0xFF00;
// Smallest report that can be a reply or a notification (report ID, index, sub-ID).
constexpr size_t kMinimumReport = 3;
// An error reply holds its code in byte 5.
constexpr size_t kErrorReplyLength = 6;
// Parameters that GetRegister sends.
constexpr uint32_t kGetParameters = 3;
// Software ID of the library's HID++ 2.0 calls.
constexpr uint8_t kSoftwareId = 2;

}  // namespace

// Negative codes index kNegative by -status - 1, so -9 gives entry 8, "HPP_ERR_LINK_LOSS".
// Positive codes index kPositive by status - 1, so 7 gives "HPP_ERR_BUZY". Any other value,
// including 0 (success), gives the fallback text.
const char* HPPStatusToString(int status)
{
    static const char* const kNegative[] = {
        "HPP_ERR_UNKNOWN",    "HPP_ERR_NOT_RESPONDING",  "HPP_ERR_DEVICE_REMOVAL",
        "HPP_ERR_IO_FAILED",  "HPP_ERR_CONTENTION",      "HPP_ERR_LOW_RESSOURCES",
        "HPP_ERR_COLLECTION", "HPP_ERR_DEVICE_STOPPING", "HPP_ERR_LINK_LOSS",
    };
    static const char* const kPositive[] = {
        "HPP_ERR_INVALID_SUBID", "HPP_ERR_INVALID_ADDRESS",   "HPP_ERR_INVALID_VALUE",
        "HPP_ERR_CONNECT_FAIL",  "HPP_ERR_TOO_MANY_DEVICES",  "HPP_ERR_ALREADY_EXISTS",
        "HPP_ERR_BUZY",          "HPP_ERR_UNKNOWN_DEVICE",    "HPP_ERR_RESOURCE_ERROR",
        "HPP_ERR_CONTEXT_ERROR", "HPP_ERR_INVALID_PARAMETER", "HPP_ERR_INVALID_PIN_CODE",
    };
    if (status >= -9 && status <= -1)
        return kNegative[-status - 1];
    if (status >= 1 && status <= 12)
        return kPositive[status - 1];
    return "HPP Status Unknown";
}

// Only three statuses keep a meaning of their own; every other transport or reply error becomes
// DJ_DEVICE_ERROR.
DJ_STATUS HPPStatusToDJStatus(int status)
{
    switch (status) {
        case HPP_SUCCESS:
            return DJ_SUCCESS;
        case HPP_ERR_LINK_LOSS:
            return DJ_LINK_LOSS;
        case HPP_ERR_TOO_MANY_DEVICES:
            return DJ_TOO_MANY_DEVICES;
        default:
            return DJ_DEVICE_ERROR;
    }
}

// ---- CHPPCol ----

CHPPCol::CHPPCol(IOHIDDeviceRef dev, const HID_CollectionInfo& collection, uint8_t id)
    : device(dev),
      tag(collection.tag),
      reportId(id),
      outputLength(collection.MaxOutputReportSize),
      inputLength(collection.MaxInputReportSize),
      setSubId(0),
      getSubId(0)
{
    // Balanced by the CFRelease in the destructor; a null device is kept without a retain.
    if (device)
        CFRetain(device);
    // Usage 1 gives 7-byte reports with sub-IDs 0x80/0x81, and usage 2 gives 20-byte reports with
    // 0x82/0x83. Usage 4 gives 64-byte reports with no sub-IDs, so WriteRegister and GetRegister
    // reject it. Other usages keep the sizes from the collection info. The return skips the rule
    // below.
    if (collection.usagePage == kHppUsagePage) {
        switch (collection.usage) {
            case 1:
                outputLength = inputLength = 7;
                setSubId = 0x80;
                getSubId = 0x81;
                break;
            case 2:
                outputLength = inputLength = 20;
                setSubId = 0x82;
                getSubId = 0x83;
                break;
            case 4:
                outputLength = inputLength = 64;
                break;
            default:
                break;
        }
        return;
    }
    // Other pages: usages 1-3 get a set sub-ID of 0x80 + 2·(usage − 1) and the next value as the
    // get sub-ID, so usage 3 gives 0x84/0x85. The report lengths stay the collection's maxima.
    if (collection.usage >= 1 && collection.usage <= 3) {
        setSubId = uint8_t(0x80 + 2 * (collection.usage - 1));
        getSubId = uint8_t(setSubId + 1);
    }
}

CHPPCol::~CHPPCol()
{
    if (device)
        CFRelease(device);
}

// ---- CHPPDevice: collections ----

CHPPDevice::CHPPDevice() : contentionBudget_(GetDJSettings().contentionBudgetMs) {}

CHPPDevice::~CHPPDevice()
{
    // Stopping first makes both threads leave their loops, so the joins below can finish.
    HPPStop();
    // A stop from one of the threads themselves leaves that thread to finish on its own.
    for (std::thread* thread : {&reader_, &notifier_}) {
        if (!thread->joinable())
            continue;
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
    // ReaderThread retained this run loop; the exchange leaves exactly one owner to release it.
    if (CFRunLoopRef loop = readerLoop_.exchange(nullptr))
        CFRelease(loop);
    // The events are created on the first HPPStart, so they are still null on a device that was
    // never started.
    for (auto* event : {stopEvent_, notificationEvent_, startedEvent_, responseEvent_})
        if (event)
            DestroyEvent(event);
}

// Fills slots in order 0..2. device_ is set only by the first collection added, and report IDs are
// not checked for duplicates.
int CHPPDevice::InitCollection(IOHIDDeviceRef device, const HID_CollectionInfo& collection, uint8_t reportId)
{
    std::lock_guard<std::mutex> lock(collectionsMutex_);
    for (auto& slot : collections_) {
        if (slot)
            continue;
        slot = std::make_unique<CHPPCol>(device, collection, reportId);
        if (!device_)
            device_ = device;
        return 1;
    }
    return 0;
}

bool CHPPDevice::HasCollection(uint8_t reportId) const
{
    std::lock_guard<std::mutex> lock(collectionsMutex_);
    return std::any_of(collections_.begin(), collections_.end(),
                       [&](const auto& c) { return c && c->reportId == reportId; });
}

// Bit i counts only when slot i holds a collection with a non-null device; mask 0x5 needs slots 0
// and 2.
bool CHPPDevice::HasAllCollections(uint16_t mask) const
{
    std::lock_guard<std::mutex> lock(collectionsMutex_);
    uint16_t held = 0;
    for (int i = 0; i < kCollections; ++i)
        if (collections_[i] && collections_[i]->device)
            held = uint16_t(held | (1u << i));
    return (mask & held) == mask;
}

bool CHPPDevice::IsIOHIDCollection(uint64_t tag) const
{
    std::lock_guard<std::mutex> lock(collectionsMutex_);
    return std::any_of(collections_.begin(), collections_.end(), [&](const auto& c) { return c && c->tag == tag; });
}

// A null device never matches, even while device_ is still null.
bool CHPPDevice::IsIOHIDDevice(IOHIDDeviceRef device) const { return device != nullptr && GetIOHIDDevice() == device; }

IOHIDDeviceRef CHPPDevice::GetIOHIDDevice() const
{
    std::lock_guard<std::mutex> lock(collectionsMutex_);
    return device_;
}

// The lock guards only the read; the returned pointer stays owned by its slot.
CHPPCol* CHPPDevice::GetCollection(int slot) const
{
    if (slot < 0 || slot >= kCollections)
        return nullptr;
    std::lock_guard<std::mutex> lock(collectionsMutex_);
    return collections_[slot].get();
}

// Scans slots 0..2 in order and returns the first collection that fits.
CHPPCol* CHPPDevice::FirstCollection(bool (*fits)(const CHPPCol&, uint32_t), uint32_t length) const
{
    std::lock_guard<std::mutex> lock(collectionsMutex_);
    for (const auto& c : collections_)
        if (c && fits(*c, length))
            return c.get();
    return nullptr;
}

// ---- link-loss events ----

void CHPPDevice::SetLinkLossEvent(uint8_t index, SharedEvent event)
{
    // Device indexes 1-6 map to entries 0-5. Any other index, such as the receiver's 0xFF, is
    // ignored, so requests to it never watch for link loss.
    if (index < 1 || index > linkLoss_.size())
        return;
    std::lock_guard<std::mutex> lock(linkLossMutex_);
    linkLoss_[index - 1] = std::move(event);
}

SharedEvent CHPPDevice::GetLinkLossEvent(uint8_t index) const
{
    if (index < 1 || index > linkLoss_.size())
        return nullptr;
    std::lock_guard<std::mutex> lock(linkLossMutex_);
    return linkLoss_[index - 1];
}

// The comparison keeps a newer event, stored for the same index by another caller, from being
// cleared.
void CHPPDevice::WithdrawLinkLossEvent(uint8_t index, const SharedEvent& event)
{
    if (index < 1 || index > linkLoss_.size())
        return;
    std::lock_guard<std::mutex> lock(linkLossMutex_);
    if (linkLoss_[index - 1] == event)
        linkLoss_[index - 1].reset();
}

// ---- threads ----

int CHPPDevice::HPPStart()
{
    // State only moves from kIdle to kRunning or kStopped, and nothing here returns it to kIdle. A
    // stopped device therefore answers 0 here and cannot be restarted.
    std::lock_guard<std::mutex> lock(startStopMutex_);
    if (state_ != kIdle)
        return state_ == kRunning ? 1 : 0;
    if (!stopEvent_) {
        // The stop event is manual-reset, so once set it stays set for every waiter; the other
        // three events are auto-reset.
        stopEvent_ = CreateEvent(true, false);
        notificationEvent_ = CreateEvent(false, false);
        startedEvent_ = CreateEvent(false, false);
        responseEvent_ = CreateEvent(false, false);
    }
    {
        std::lock_guard<std::mutex> ring(ringMutex_);
        // At least one ring slot, each slot an empty vector, with both counters back at zero.
        ring_.assign(std::max<uint32_t>(GetDJSettings().notificationRingSize, 1), {});
        ringWrites_ = ringReads_ = 0;
    }
    openFailed_ = false;
    reader_ = std::thread(&CHPPDevice::ReaderThread, this);
    // openFailed_ is written before the reader sets startedEvent_, so it is settled once this wait
    // returns.
    WaitForEvent(startedEvent_);
    if (openFailed_) {
        // The reader has already returned after its failed open, so this join does not block for
        // long.
        reader_.join();
        state_ = kStopped;
        return 0;
    }
    state_ = kRunning;
    // The notifier starts only after state_ is kRunning, because it exits as soon as it sees
    // kStopped.
    notifier_ = std::thread(&CHPPDevice::NotificationThread, this);
    return 1;
}

void CHPPDevice::HPPStop()
{
    std::lock_guard<std::mutex> lock(startStopMutex_);
    // From kIdle this only marks the device stopped, which makes a later HPPStart answer 0.
    if (state_ != kRunning) {
        state_ = kStopped;
        return;
    }
    state_ = kStopped;
    // The event is set before the run loop stops, so waits in SendCommand and AcquireCommandLock
    // end with -3.
    SetEvent(stopEvent_);
    if (CFRunLoopRef loop = readerLoop_.load())
        CFRunLoopStop(loop);
    // A stop called on one of these threads skips joining itself; the destructor then detaches
    // that thread.
    for (std::thread* thread : {&reader_, &notifier_})
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id())
            thread->join();
}

// The run loop is published before the open so HPPStop can stop it. A failed open sets openFailed_
// before signalling. After CFRunLoopStop, CFRunLoopRun returns and the device is closed.
void CHPPDevice::ReaderThread()
{
    IOHIDDeviceRef device = GetIOHIDDevice();
    // Retained: a stop may come after the thread ended (its open failed).
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRetain(loop);
    if (CFRunLoopRef old = readerLoop_.exchange(loop))
        CFRelease(old);
    const int32_t size = device ? HIDGetIntProperty(device, kIOHIDMaxInputReportSizeKey) : 0;
    // A missing device or a size of zero or less falls back to a 64-byte buffer.
    inputBuffer_.assign(size > 0 ? size_t(size) : 64, 0);
    if (!HIDOpenOnThisRunLoop(device, inputBuffer_.data(), inputBuffer_.size(), &CHPPDevice::InputReportCallback,
                              this)) {
        openFailed_ = true;
        SetEvent(startedEvent_);
        return;
    }
    SetEvent(startedEvent_);
    CFRunLoopRun();
    HIDCloseOnThisRunLoop(device);
}

// Static trampoline: failed, empty or context-less reports are dropped, and the context is the
// owning CHPPDevice.
void CHPPDevice::InputReportCallback(void* context, IOReturn result, void*, IOHIDReportType, uint32_t, uint8_t* report,
                                     CFIndex length)
{
    if (result != kIOReturnSuccess || context == nullptr || report == nullptr || length < 1)
        return;
    static_cast<CHPPDevice*>(context)->ProcessRead(report, size_t(length));
}

void CHPPDevice::NotificationThread()
{
    neosmart_event_t events[2] = {stopEvent_, notificationEvent_};
    for (;;) {
        int index = -1;
        // Slot 0 is the stop event and slot 1 the notification event; any error, or any wake other
        // than a notification, ends the thread.
        if (WaitForMultipleEvents(events, 2, false, WAIT_INFINITE, index) != 0 || index != 1)
            return;
        // Drains the ring until it is empty. The swap leaves the ring slot empty, and
        // ProcessSpontaneous runs after ringMutex_ is released.
        for (;;) {
            if (state_ == kStopped)
                return;
            std::vector<uint8_t> report;
            {
                std::lock_guard<std::mutex> lock(ringMutex_);
                if (ringReads_ == ringWrites_)
                    break;
                report.swap(ring_[ringReads_ % ring_.size()]);
                ++ringReads_;
            }
            ProcessSpontaneous(report.data(), report.size());
        }
    }
}

// ---- input ----

void CHPPDevice::ProcessRead(const uint8_t* report, size_t length)
{
    // Reports under 3 bytes are dropped. A report that is not a reply and has a sub-ID of 0x80 or
    // more is dropped too.
    if (length < kMinimumReport)
        return;
    if (ProcessResponse(report, length))
        return;
    if (report[2] >= 0x80)
        return;
    std::lock_guard<std::mutex> lock(ringMutex_);
    // When the ring is full, the new report is dropped. With 4 slots, 6 writes and 2 reads, the
    // ring is full.
    if (ring_.empty() || ringWrites_ - ringReads_ >= ring_.size())
        return;
    // The auto-reset event is set only on the empty-to-non-empty change; the notifier drains to
    // empty before waiting again, so one set covers every queued report.
    const bool wasEmpty = ringWrites_ == ringReads_;
    ring_[ringWrites_ % ring_.size()].assign(report, report + length);
    ++ringWrites_;
    if (wasEmpty)
        SetEvent(notificationEvent_);
}

// By default notifications are discarded; a subclass overrides this to handle them.
void CHPPDevice::ProcessSpontaneous(const uint8_t*, size_t) {}

// A match needs the pending request's device index in byte 1. A normal reply must hold at least
// max(2 + compareLength, readLength) bytes and echo the command from byte 2 over compareLength
// bytes; compareLength 2 checks the sub-ID and address. An error reply (sub-ID 0x8F) must echo the
// sub-ID and address in bytes 3-4, and its code in byte 5 becomes errorByte_, with no reply
// stored.
bool CHPPDevice::ProcessResponse(const uint8_t* report, size_t length)
{
    std::lock_guard<std::mutex> lock(responseMutex_);
    const auto& command = pending_.command;
    if (!pending_.active || length < 2 || report[1] != command[1])
        return false;
    const size_t compare = pending_.compareLength;
    if (length >= std::max(2 + compare, pending_.readLength) && std::memcmp(report + 2, &command[2], compare) == 0) {
        errorByte_ = 0;
        pending_.reply.assign(report, report + length);
        SetEvent(responseEvent_);
        return true;
    }
    if (length >= kErrorReplyLength && report[2] == kHppErrorSubId && report[3] == command[2] &&
        report[4] == command[3]) {
        errorByte_ = report[5];
        SetEvent(responseEvent_);
        return true;
    }
    return false;
}

// ---- requests ----

int CHPPDevice::AcquireCommandLock()
{
    const auto& settings = GetDJSettings();
    const auto start = std::chrono::steady_clock::now();
    // The lock is polled, with each pause spent waiting on the stop event, so a stop ends the wait
    // with -3.
    while (!commandMutex_.try_lock()) {
        if (WaitForEvent(stopEvent_, settings.lockPollMs) == 0)
            return HPP_ERR_DEVICE_REMOVAL;
        const auto waited = std::chrono::steady_clock::now() - start;
        const uint32_t budget = contentionBudget_.load();
        // Each time out grows the shared budget by one step, up to the maximum. With a 1000 ms
        // budget, a 500 ms step and a 3000 ms maximum, a contention raises it to 1500 ms. Nothing
        // shown lowers it again.
        if (waited > std::chrono::milliseconds(budget)) {
            if (budget < settings.contentionBudgetMaxMs)
                contentionBudget_.store(
                    std::min(budget + settings.contentionBudgetStepMs, settings.contentionBudgetMaxMs));
            return HPP_ERR_CONTENTION;
        }
    }
    return HPP_SUCCESS;
}

int CHPPDevice::SendCommand(CHPPCol* collection, const uint8_t* command, size_t commandLength, uint8_t* response,
                            size_t responseCapacity, uint32_t timeoutMs, uint32_t compareLength, size_t readLength)
{
    if (state_ != kRunning)
        return HPP_ERR_DEVICE_STOPPING;
    if (!collection || collection->outputLength < 4 || command == nullptr || commandLength < 2)
        return HPP_ERR_COLLECTION;
    const auto& settings = GetDJSettings();
    // A time-out above the maximum is replaced by the default, not clamped to the maximum.
    const uint32_t timeout = timeoutMs <= settings.maxCommandTimeoutMs ? timeoutMs : settings.defaultCommandTimeoutMs;

    // The report is always the collection's full output length: the command is truncated or
    // zero-padded, and byte 0 becomes the report ID.
    std::vector<uint8_t> report(collection->outputLength, 0);
    std::copy_n(command, std::min<size_t>(commandLength, report.size()), report.begin());
    report[0] = collection->reportId;
    // The comparison cannot run past the report: with a 7-byte report, a compareLength of 10
    // becomes 5.
    compareLength = std::min<uint32_t>(compareLength, uint32_t(report.size() - 2));

    uint32_t retries = 0;
    // Each retry takes the command lock again and publishes pending_ afresh.
    for (;;) {
        const int locked = AcquireCommandLock();
        if (locked != HPP_SUCCESS)
            return locked;
        {
            std::lock_guard<std::mutex> lock(responseMutex_);
            pending_.active = true;
            pending_.command = report;
            pending_.compareLength = compareLength;
            pending_.readLength = readLength;
            pending_.reply.clear();
        }

        int answer = HPP_ERR_UNKNOWN;
        bool again = false;
        bool busy = false;
        // Clears a response signal left over from an earlier request before this report goes out.
        ResetEvent(responseEvent_);
        sendTime_ = std::chrono::steady_clock::now();
        bool sent = false;
        for (uint32_t attempt = 0; attempt < settings.sendAttempts && !sent; ++attempt)
            sent = IOHIDDeviceSetReport(collection->device, kIOHIDReportTypeOutput, collection->reportId, report.data(),
                                        CFIndex(report.size())) == kIOReturnSuccess;
        if (!sent) {
            answer = HPP_ERR_IO_FAILED;
        } else if (timeout == 0) {
            answer = HPP_SUCCESS;
        } else {
            // Only device indexes 1-6 can have a link-loss event; without one, only the first two
            // events are waited on.
            const SharedEvent linkLoss = GetLinkLossEvent(report[1]);
            neosmart_event_t events[3] = {stopEvent_, responseEvent_, linkLoss.get()};
            int fired = -1;
            const int waited = WaitForMultipleEvents(events, linkLoss ? 3 : 2, false, timeout, fired);
            // A time-out is retried up to commandRetries times and otherwise answers -2.
            if (waited == WAIT_TIMEOUT) {
                again = retries < settings.commandRetries;
                answer = HPP_ERR_NOT_RESPONDING;
            } else if (waited != 0) {
                answer = HPP_ERR_UNKNOWN;
            } else if (fired == 0) {
                answer = HPP_ERR_DEVICE_REMOVAL;
            } else if (fired == 1) {
                std::lock_guard<std::mutex> lock(responseMutex_);
                // errorByte_ is 0 after a matching reply and the device's code after an error
                // reply; only busy (7) is retried, after busyPauseMs.
                answer = errorByte_;
                busy = again = answer == HPP_ERR_BUZY && retries < settings.commandRetries;
            } else if (fired == 2) {
                answer = HPP_ERR_LINK_LOSS;
            }
        }
        {
            std::lock_guard<std::mutex> lock(responseMutex_);
            if (answer == HPP_SUCCESS && response && responseCapacity > 0 && !pending_.reply.empty())
                std::copy_n(pending_.reply.begin(), std::min(responseCapacity, pending_.reply.size()), response);
            // The request is marked inactive before the command lock is released, so late reports
            // to it fall through to the notification path.
            pending_.active = false;
        }
        commandMutex_.unlock();
        if (!again)
            return answer;
        ++retries;
        if (busy && WaitForEvent(stopEvent_, settings.busyPauseMs) == 0)
            return HPP_ERR_DEVICE_REMOVAL;
    }
}

// Uses the first collection whose output report is length + 4 bytes, so 3 data bytes need a 7-byte
// collection. A null data pointer sends zeros. Byte 0 is left for SendCommand to fill with the
// report ID.
int CHPPDevice::WriteRegister(uint8_t index, uint8_t address, uint32_t length, const uint8_t* data,
                              uint32_t responseLength, uint8_t* out, uint32_t compareLength, uint32_t timeoutMs)
{
    CHPPCol* collection = FirstCollection([](const CHPPCol& c, uint32_t n) { return c.outputLength == n + 4; }, length);
    if (!collection || collection->setSubId == 0)
        return HPP_ERR_COLLECTION;
    std::vector<uint8_t> command(4 + length, 0);
    command[1] = index;
    command[2] = collection->setSubId;
    command[3] = address;
    if (data)
        std::copy_n(data, length, command.begin() + 4);
    if (!out)
        return SendCommand(collection, command.data(), command.size(), nullptr, 0, timeoutMs, compareLength);
    // readLength equals the reply buffer size, so a reply shorter than 4 + responseLength is not
    // accepted.
    std::vector<uint8_t> reply(4 + responseLength, 0);
    const int status = SendCommand(collection, command.data(), command.size(), reply.data(), reply.size(), timeoutMs,
                                   compareLength, reply.size());
    if (status == HPP_SUCCESS)
        std::copy_n(reply.begin() + 4, responseLength, out);
    return status;
}

int CHPPDevice::SetRegister(uint8_t index, uint8_t address, uint32_t length, const uint8_t* data, uint32_t timeoutMs)
{
    // compareLength 2: the reply must echo both the sub-ID and the register address.
    return WriteRegister(index, address, length, data, 0, nullptr, 2, timeoutMs);
}

int CHPPDevice::SetRegisterAndWaitForResponse(uint8_t index, uint8_t address, uint32_t length, const uint8_t* data,
                                              uint32_t responseLength, uint8_t* out, uint32_t timeoutMs)
{
    // Without `out`, the reply goes to a scratch buffer capped at 16 bytes; compareLength 1
    // matches on the sub-ID alone.
    uint8_t ignored[16];
    if (!out && responseLength > sizeof ignored)
        responseLength = sizeof ignored;
    return WriteRegister(index, address, length, data, responseLength, out ? out : ignored, 1, timeoutMs);
}

// The get sub-ID comes from the collection whose input report is length + 4 bytes, but the request
// is sent on slot 0's collection.
int CHPPDevice::GetRegister(uint8_t index, uint8_t address, uint32_t length, uint8_t* data, uint32_t timeoutMs)
{
    CHPPCol* first = GetCollection(0);
    CHPPCol* sized = FirstCollection([](const CHPPCol& c, uint32_t n) { return c.inputLength == n + 4; }, length);
    if (!first || !sized || sized->getSubId == 0 || (length > 0 && data == nullptr))
        return HPP_ERR_COLLECTION;
    uint8_t command[4 + kGetParameters] = {0, index, sized->getSubId, address, 0, 0, 0};
    const uint32_t parameters = std::min(kGetParameters, length);
    std::copy_n(data, parameters, command + 4);
    // The comparison extends over the leading non-zero parameters: parameters {5, 0, 7} give
    // compare 3, covering the sub-ID, address and first parameter.
    uint32_t compare = 2;
    while (compare - 2 < parameters && command[4 + compare - 2] != 0)
        ++compare;
    std::vector<uint8_t> reply(4 + length, 0);
    const int status =
        SendCommand(first, command, sizeof command, reply.data(), reply.size(), timeoutMs, compare, reply.size());
    if (status == HPP_SUCCESS)
        std::copy_n(reply.begin() + 4, length, data);
    return status;
}

// The request always uses slot 0's collection at its full output length, with parameters from byte
// 4 onward.
int CHPPDevice::Function(uint8_t index, uint8_t featureIndex, uint8_t function, uint32_t responseLength, uint8_t* data,
                         size_t dataSize, uint32_t timeoutMs)
{
    CHPPCol* first = GetCollection(0);
    if (!first || first->outputLength < 4 || (dataSize > 0 && data == nullptr))
        return HPP_ERR_COLLECTION;
    std::vector<uint8_t> command(first->outputLength, 0);
    command[1] = index;
    command[2] = featureIndex;
    // The function number sits in the high nibble, with the software ID in the low one; function 1
    // gives 0x12.
    command[3] = uint8_t(function << 4 | kSoftwareId);
    std::copy_n(data, std::min(dataSize, command.size() - 4), command.begin() + 4);
    std::vector<uint8_t> reply(4 + responseLength, 0);
    // compareLength 2 matches the feature index and the function/software-ID byte; the reply must
    // hold 4 + responseLength bytes.
    const int status =
        SendCommand(first, command.data(), command.size(), reply.data(), reply.size(), timeoutMs, 2, reply.size());
    if (status == HPP_SUCCESS)
        std::copy_n(reply.begin() + 4, std::min<size_t>(responseLength, dataSize), data);
    return status;
}
