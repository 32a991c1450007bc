/*
 * Drives a receiver in its bootloader through IOKit HID. A thread of its own opens the device on
 * its run loop and receives the input reports, while callers send output reports one at a time and
 * wait on an event for the matching reply. Start launches the thread and waits until it reports
 * whether the open worked. It then reads the bootloader version text and announces the device.
 * Stop clears running_, wakes any waiting command, stops the run loop and joins. The input
 * callback and SendCommand share pendingCommand_, lastInput_ and otherInput_ under inputMutex_.
 */
#include "CHidDevice.h"

#include "DJSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace neosmart;

namespace {

constexpr uint8_t kVersionCommand = 0x90;
constexpr size_t kBootloaderReport = 32;
constexpr size_t kVersionTextStart = 4;
constexpr size_t kVersionTextMax = kBootloaderReport - kVersionTextStart;

// One counter serves every bootloader device, so each Init takes the next number, starting at 1.
std::atomic<int> g_bootloaderCounter{1};

// The hexadecimal number at the start of the text; false when it has no digit.
bool ParseHex(const std::string& text, uint16_t& value)
{
    // A leading hexadecimal digit is required, so empty or non-hex text fails instead of parsing
    // as 0. Parsing stops at the first non-hex character, and the value is cut to 16 bits: "12345"
    // gives 0x2345.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0])))
        return false;
    value = uint16_t(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

}  // namespace

CHidDevice::CHidDevice(IEnumerator* enumerator)
    : CDevice(enumerator), inputEvent_(MakeSharedEvent(true)), startedEvent_(MakeSharedEvent(true))
{
    UpdateRecord([](_DJ_DEVICEINFO& r) {
        r.DevType = DJ_DEVICETYPE_HID_BOOTLOADER;
        r.Parent = 0;
        r.RadioType = DJ_WIRELESS_AMBREL;
        r.RadioStatus = 3;
        r.Battery = 1;
        r.Flags = 0;
    });
}

CHidDevice::~CHidDevice()
{
    // Stopping the loop makes CFRunLoopRun return on the device thread, which then closes the
    // device. The join comes before the loop and the device are released.
    if (CFRunLoopRef loop = loop_.load())
        CFRunLoopStop(loop);
    if (thread_.joinable())
        thread_.join();
    if (CFRunLoopRef loop = loop_.exchange(nullptr))
        CFRelease(loop);
    if (device_)
        CFRelease(device_);
}

int CHidDevice::Init(IOHIDDeviceRef device, const HID_DeviceInfo* info, const HID_CollectionInfo* collection,
                     uint8_t reportId)
{
    if (!device || !info || !collection)
        return 0;
    // A second Init releases the previously retained device before retaining the new one.
    if (device_)
        CFRelease(device_);
    device_ = device;
    CFRetain(device_);
    tag_ = collection->tag;
    reportId_ = reportId;
    outputLength_ = collection->MaxOutputReportSize;
    inputLength_ = collection->MaxInputReportSize;
    char name[80];
    std::snprintf(name, sizeof name, "Ambrel receiver [%d] (DFU mode)", g_bootloaderCounter.fetch_add(1));
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        // The vendor ID goes in the high 16 bits and the product ID in the low 16: vendor 0x1234
        // with product 0x5678 gives 0x12345678.
        r.ModelID = uint32_t(info->VendorID) << 16 | info->ProductID;
        r.VendorID = info->VendorID;
        r.ProductID = info->ProductID;
        r.VersionNumber = info->VersionNumber;
        CopyField(r.Name, name);
        CopyField(r.SN, "");
    });
    return 1;
}

int CHidDevice::Start()
{
    // Fails before Init, and while a device thread already exists.
    if (!device_ || thread_.joinable())
        return 0;
    // The event is reset before the thread starts, so the wait below can only be ended by this
    // thread's signal.
    ResetEvent(startedEvent_.get());
    openFailed_ = false;
    thread_ = std::thread(&CHidDevice::DeviceThread, this);
    WaitForEvent(startedEvent_.get());
    // The thread sets openFailed_ before it signals, so the value read here is that thread's
    // result.
    if (openFailed_) {
        thread_.join();
        return 0;
    }
    // The version read needs the running thread to receive the reply. BL is stored before the
    // arrival event goes out.
    GetFirmwareVersion();
    return CDevice::Start();
}

void CHidDevice::Stop()
{
    // Cleared first, so any SendCommand that checks running_ afterwards returns 0 without sending.
    running_ = false;
    // A command waiting for its reply ends now, unanswered: the device is
    // gone (or going), no reply comes.
    SetEvent(inputEvent_.get());
    if (CFRunLoopRef loop = loop_.load())
        CFRunLoopStop(loop);
    // When Stop runs on the device thread itself, that thread cannot join itself, so the join is
    // left to the destructor.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    CDevice::Stop();
}

void CHidDevice::DeviceThread()
{
    // Retained: the thread ends once the device is open, before any stop.
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRetain(loop);
    if (CFRunLoopRef old = loop_.exchange(loop))
        CFRelease(old);
    // The buffer holds at least one byte, even when the collection reports an input length of 0.
    inputBuffer_.assign(std::max<uint32_t>(inputLength_, 1), 0);
    if (!HIDOpenOnThisRunLoop(device_, inputBuffer_.data(), inputBuffer_.size(), &CHidDevice::InputReportCallback,
                              this)) {
        openFailed_ = true;
        SetEvent(startedEvent_.get());
        return;
    }
    running_ = true;
    SetEvent(startedEvent_.get());
    // Runs until Stop or the destructor stops this loop. The device is then closed on the thread
    // that opened it.
    CFRunLoopRun();
    HIDCloseOnThisRunLoop(device_);
}

void CHidDevice::InputReportCallback(void* context, IOReturn result, void*, IOHIDReportType, uint32_t, uint8_t* report,
                                     CFIndex length)
{
    if (result != kIOReturnSuccess || context == nullptr || report == nullptr || length < 1)
        return;
    auto* self = static_cast<CHidDevice*>(context);
    std::lock_guard<std::mutex> lock(self->inputMutex_);
    // With no command waiting, every report is dropped.
    if (self->pendingCommand_ < 0)
        return;
    // A report longer than the input report length is cut to it.
    const size_t kept = std::min<size_t>(size_t(length), std::max<uint32_t>(self->inputLength_, 1));
    if (report[0] != self->pendingCommand_) {
        // Only the first report for another command is kept during one wait.
        if (self->otherInput_.empty())
            self->otherInput_.assign(report, report + kept);
        return;
    }
    self->lastInput_.assign(report, report + kept);
    // The pending command is cleared at once, so a later report with the same byte 0 cannot
    // replace the reply before SendCommand reads it.
    self->pendingCommand_ = -1;
    SetEvent(self->inputEvent_.get());
}

int CHidDevice::SendCommand(int, const uint8_t* command, size_t commandLength, size_t responseCapacity,
                            uint8_t* response, uint32_t timeoutMs, std::vector<uint8_t>* other)
{
    if (other)
        other->clear();
    if (command == nullptr || commandLength == 0 || outputLength_ == 0)
        return 0;
    // commandMutex_ is held for the whole exchange, so only one command is pending at a time.
    std::lock_guard<std::mutex> serial(commandMutex_);
    if (!running_)
        return 0;
    // The command is zero-padded to the output report length, and a longer command is cut to it.
    std::vector<uint8_t> report(outputLength_, 0);
    std::copy_n(command, std::min<size_t>(commandLength, report.size()), report.begin());
    // Reset before the command is pending: a report that completes it from
    // then on stays signalled.
    ResetEvent(inputEvent_.get());
    // A Stop from here on wakes the wait below; one before it is seen here.
    if (!running_)
        return 0;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        // The command is marked pending before it is sent, so a reply that arrives right after the
        // send is not dropped.
        pendingCommand_ = report[0];
        lastInput_.clear();
        otherInput_.clear();
    }
    const bool sent = IOHIDDeviceSetReport(device_, kIOHIDReportTypeOutput, report[0], report.data(),
                                           CFIndex(report.size())) == kIOReturnSuccess;
    // WaitForEvent gives 0 when the event is set. A wakeup from Stop sets it with no reply, so
    // lastInput_ stays empty and the call returns 0.
    const bool answered = sent && WaitForEvent(inputEvent_.get(), timeoutMs) == 0;
    std::lock_guard<std::mutex> lock(inputMutex_);
    // The command is cleared again, so a reply that arrives late is discarded.
    pendingCommand_ = -1;
    if (!answered || lastInput_.empty()) {
        if (other && sent)
            *other = otherInput_;
        return 0;
    }
    if (response && responseCapacity > 0) {
        // The response is zeroed first, so bytes past a short reply read 0.
        std::fill_n(response, responseCapacity, 0);
        std::copy_n(lastInput_.begin(), std::min(responseCapacity, lastInput_.size()), response);
    }
    return 1;
}

bool CHidDevice::ParseBootloaderText(const char* text, uint16_t& version, uint16_t& build)
{
    // Splits on '.' and '_', skips empty pieces and keeps the first three tokens. For example,
    // "A.12_B0034" gives version 0x12 and, after dropping the first character of the third token,
    // build 0x34.
    std::string tokens[3];
    int count = 0;
    for (const char* p = text; p && *p && count < 3;) {
        const size_t length = std::strcspn(p, "._");
        if (length > 0)
            tokens[count++].assign(p, length);
        p += length;
        if (*p)
            ++p;
    }
    uint16_t v = 0, b = 0;
    // Tokens are never empty, so substr(1) is valid. A one-character third token leaves nothing to
    // parse and fails.
    if (count < 3 || !ParseHex(tokens[1], v) || !ParseHex(tokens[2].substr(1), b))
        return false;
    version = v;
    build = b;
    return true;
}

FirmwareVersion CHidDevice::GetFirmwareVersion()
{
    FirmwareVersion version;
    version.SetPrefix("UNK");
    uint8_t command[kBootloaderReport] = {kVersionCommand};
    uint8_t reply[kBootloaderReport] = {};
    if (!SendCommand(0, command, sizeof command, sizeof reply, reply, GetDJSettings().bootloaderReplyTimeoutMs) ||
        reply[0] != kVersionCommand)
        return version;
    char text[kVersionTextMax + 1] = {};
    // reply[3] gives the text length, capped at 28 bytes. The spare zero byte at the end of text
    // keeps it terminated.
    std::memcpy(text, reply + kVersionTextStart, std::min<size_t>(reply[3], kVersionTextMax));
    uint16_t blVersion = 0, blBuild = 0;
    if (!ParseBootloaderText(text, blVersion, blBuild))
        return version;
    version.blVersion = blVersion;
    version.blBuild = blBuild;
    UpdateRecord([&](_DJ_DEVICEINFO& r) {
        std::snprintf(r.BL, sizeof r.BL, "BL_%03x_%03x", unsigned(blVersion), unsigned(blBuild));
    });
    return version;
}

bool CHidDevice::IsTag(uint64_t kind, uint64_t value)
{
    // A value of 0 never matches, so an unset tag or device cannot match.
    if (value == 0)
        return false;
    // For this kind the value is compared with the device reference's address. Every other kind is
    // compared with the collection tag.
    if (kind == kTagIOHIDDevice)
        return value == reinterpret_cast<uintptr_t>(device_);
    return value == tag_;
}
