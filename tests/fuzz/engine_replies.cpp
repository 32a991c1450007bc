// The receiver's update engines against a device whose answers are the input:
// the three HID bootloader engines against a bootloader node on the simulated
// HID stack (its device object started as the enumerator starts it: the
// version text), and the wireless engine against a receiver with a device
// paired behind it (both started as the enumerator starts them). The engine
// is aimed at its device as a recovery is and run as the update worker runs
// it (the image parsed and handed to it, initialise, execute, uninitialise, or the recovery after
// a failure), then it reads the device's firmware.
//
// Beside the fuzzed device sits a sound one, the simulator's bootloader or
// receiver (FuzzReportModel::setSound): one input byte per request chooses the
// sound answer or, from FuzzReportModel::kFuzzedAnswer up, one made from the
// input; once the input is used up the sound device answers. The worker's
// events come from the input too, one byte per wait (FuzzHost). So a zero
// byte per request and wait runs a whole update (the erase, every line, the
// held line, the signature, the first byte and the leave; the wireless
// engine's packages, its image check and the reset), and a mutation of one of
// those bytes changes one answer or event in the middle of it.
//
// What it checks: the bootloader noted no bad write (a byte written twice
// without an erase, or outside its window, a line or a commit outside a
// block), whatever the answers; an update whose device answers soundly
// throughout (every choice and event byte sound: a seed, for one) ends in
// success, unless the bootloader itself refused it (one that checks the
// image it was given may); and an update that reports success, whatever its
// answers, left the device holding the image. The sound device carries out
// every request, whatever answer the host gets (Recorder notes both), so what
// it holds is what the engine did, and the input can only mislead the engine
// about it:
// - a HID engine's success: the bootloader took an image as whole (its last
//   change of the image committed it), its flash holds the image's lines
//   inside a window the bootloader was heard to give (in a sound update its
//   own: the whole image; a smaller window is a lie the engine rightly
//   follows, leaving out the lines outside it) and erased bytes elsewhere,
//   and it received the signature when one was sent. And the engine heeded
//   every refusal it was told: each request whose echo it needs (a page
//   erase, a line, the held line, a signature line, a block command but the
//   erase; the close among them) was echoed, as far as it was told (an echo
//   in its answer or a spare one before it), since the sound bootloader
//   carries out a refused write all the same and its flash cannot show the
//   lie. The pure HID engine takes an unanswered first byte as done, but not
//   a refused one: its first byte waits as long as a loaded machine may need,
//   and an answer without an echo ends that wait only once it has been taken
//   up (FirstByteWatch), so a refusal there must fail the update.
// - the wireless engine's success: an answer told the engine that the image
//   was good (an image check answered "busy" alone, the engine's own rule),
//   and the device holds the image's packages, unless a report the device
//   did not send told the engine the image was good (the engine cannot tell
//   it from the device's). The device answers a check so only when it holds
//   the image and takes it; the input may make it refuse every image at its
//   check, and then an update answered soundly throughout fails.
// A sound update's commands and events wait as long as a loaded machine may
// take (kSoundTimeoutMs; FuzzHost), so that a late sound answer is never
// taken for a fault; they cost no more for it, as every one of them comes.
//
// Input: integers are taken from its end, an answer's bytes from its start.
// From the end: the engine, the image (small, or large enough for progress
// reports and several blocks), whether the update is signed (HID engines) or
// whether the device is in update mode already, whether the update is
// silent and whether the device refuses the image at its check (wireless
// engine), then the requests' choice bytes and the waits'
// event bytes in the order the engine asks. Each seed (corpus/engine_replies/,
// named after its engine, image and flags) is those first bytes after as many
// zero bytes as its update takes and 16 more, up to 300 bytes: tools/fuzz.sh
// runs this target with inputs that long from the start. Some seeds are a
// sound update but for one answer, which the input makes an error or
// silence: the block engine's close ("-close-refused", "-close-unanswered"),
// a line, the held line, a signature line and the pure HID engine's first
// byte ("-line-refused", "-held-refused", "-signature-refused",
// "-first-refused"); in three the wireless device refuses the image
// ("-refused"). Each block engine has three more in the large image, which
// refuse the commit of the middle block (the 7th of 13, at 0300) and its 4th
// line ("-large-plain-commit-refused", "-large-plain-line-refused") and leave
// that commit unanswered ("-large-plain-commit-unanswered"): an engine that
// heeds a refusal or a silence in the first or the last block only passes
// every other seed (one that took a middle commit left unanswered as done
// passed 120 s of fuzzing from the other seeds).
//
// Every input meets a world of its own (the simulated HID stack, the
// devices, the engine, the worker), so that it replays alone as it ran.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CDFUPureHid.h"
#include "DFUConfiguration.h"
#include "DFUFactory.h"
#include "DFUSettings.h"
#include "DJSettings.h"
#include "FuzzReceivers.h"
#include "FuzzReportModel.h"
#include "FuzzSupport.h"
#include "ProductIds.h"
#include "ReceiverHost.h"
#include "SharedEvent.h"
#include "pevents.h"
#include "sim/firmware/TestFirmware.h"
#include "sim/receiver/DeviceUpdate.h"
#include "sim/receiver/ReceiverBootloader.h"
#include "sim/receiver/ReceiverModel.h"

using namespace didid_test;
using Millis = std::chrono::milliseconds;
using sim::Bytes;

namespace {

constexpr std::uint32_t kEngines[] = {DFU_CAP_PURE_HID, DFU_CAP_WENDLE_HID, DFU_CAP_MINTRA_BRASSEL,
                                      DFU_CAP_RECEIVER_TO_DEVICE};
// Every command's and request's time-out: a sound answer takes about a
// tenth of a millisecond on a CPU of its own (tools/fuzz.sh pins this target),
// and an answer that does not come costs this much.
constexpr std::uint32_t kTimeoutMs = 5;
// The same in an update whose device answers soundly throughout.
constexpr std::uint32_t kSoundTimeoutMs = 2000;
constexpr Millis kSettleLimit{100};

// The images: a small one, and one of 100 lines or packages (the least that
// reports progress; 13 blocks of the block engines). The HID engines' image
// is Intel HEX text of 16-byte lines from address 0, the last one shorter in
// the small image; the wireless engine's is binary, its last package filled.
constexpr std::size_t kHidImageBytes[] = {40, 1600};
constexpr std::size_t kWirelessImageBytes[] = {40, 1500};
// The signature: 17 lines (addresses 0 to 256), the most the engines send.
constexpr std::size_t kSignatureBytes = 272;
// The sound bootloader's window and erase step: the large image fits, in four pages.
constexpr std::uint16_t kWindowEnd = 0x0FFF;
constexpr std::uint16_t kEraseStep = 0x0400;

// The images (small, large; the HID engines' as bytes and as their text)
// and the signature, made once.
std::vector<std::uint8_t> hidImages[2], hidTexts[2], wirelessImages[2], signatureBytes;

// Bytes that differ from their neighbours and from the other images'.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

SFirmware fileOf(const std::vector<std::uint8_t>& bytes)
{
    SFirmware file;
    file.size = static_cast<std::uint32_t>(bytes.size());
    file.data = std::make_unique<std::uint8_t[]>(bytes.size() + 1);
    if (!bytes.empty())
        std::memcpy(file.data.get(), bytes.data(), bytes.size());
    return file;
}

// One request to the device: what the host was sent in answer, what the
// sound device answered (it carries out every request, whatever the host is
// told) and, for a bootloader, what became of its image.
struct Answered {
    Bytes request;
    std::vector<Bytes> told;
    std::vector<Bytes> sound;
    std::optional<sim::ReceiverBootloader::Image> image;
};

// The fuzzed device as the stack sees it, keeping a record of every request
// (Answered). The stack calls it on the device's thread, which calls the
// sound device from inside; the harness reads the record once the update is
// over.
class Recorder : public sim::ReportModel {
public:
    Recorder(fuzz::FuzzReportModel& fuzzed, std::shared_ptr<sim::ReportModel> sound,
             std::shared_ptr<sim::ReceiverBootloader> bootloader = nullptr)
        : fuzzed_(fuzzed), tap_(std::make_shared<Tap>(std::move(sound), *this)), bootloader_(std::move(bootloader))
    {
        fuzzed_.setSound(tap_);
    }

    std::vector<sim::InputReport> handleOutputReport(const Bytes& report) override
    {
        std::vector<sim::InputReport> out = fuzzed_.handleOutputReport(report);
        std::lock_guard<std::mutex> lock(mutex_);
        Answered& answered = record_.emplace_back();
        answered.request = report;
        for (const sim::InputReport& r : out)
            answered.told.push_back(r.report);
        answered.sound = std::move(sound_);
        sound_.clear();
        if (bootloader_)
            answered.image = bootloader_->image();
        return out;
    }
    void setSink(std::function<void(sim::InputReport)> sink) override { fuzzed_.setSink(std::move(sink)); }

    std::vector<Answered> record() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_;
    }
    // What the host was sent in answer to the last request.
    std::vector<Bytes> lastTold() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_.empty() ? std::vector<Bytes>{} : record_.back().told;
    }

private:
    // The sound device, its answers noted for the request being answered.
    class Tap : public sim::ReportModel {
    public:
        Tap(std::shared_ptr<sim::ReportModel> sound, Recorder& recorder) : sound_(std::move(sound)), recorder_(recorder)
        {}
        std::vector<sim::InputReport> handleOutputReport(const Bytes& report) override
        {
            std::vector<sim::InputReport> out = sound_->handleOutputReport(report);
            std::lock_guard<std::mutex> lock(recorder_.mutex_);
            for (const sim::InputReport& r : out)
                recorder_.sound_.push_back(r.report);
            return out;
        }
        void setSink(std::function<void(sim::InputReport)> sink) override { sound_->setSink(std::move(sink)); }

    private:
        const std::shared_ptr<sim::ReportModel> sound_;
        Recorder& recorder_;
    };

    fuzz::FuzzReportModel& fuzzed_;
    const std::shared_ptr<Tap> tap_;
    const std::shared_ptr<sim::ReceiverBootloader> bootloader_;
    mutable std::mutex mutex_;
    std::vector<Answered> record_;
    std::vector<Bytes> sound_;  // the sound device's answer to the request being answered
};

// The worker's part: devices from the host, its events from the input. A
// wait's byte below FuzzReportModel::kFuzzedAnswer is what a sound update
// meets: the device or bootloader it waits for arrives, and nothing else
// happens (no quit, no cancel, no lost link); from there up it picks one of
// the wait's events, or its time-out. In an update whose device answers
// soundly throughout (`sound`), the events are the real ones, as the
// worker's: the paired device's link coming and going (its own events), a
// device in update mode arriving (the receiver tells the worker), each waited
// for up to the wait's time, so that a slow arrival on a loaded machine is
// never taken for a fault.
class FuzzHost : public IDFUEngineHost {
public:
    FuzzHost(TestHost& host, fuzz::FuzzReportModel& model, RecordingWorker& worker, bool sound,
             std::function<std::uint64_t()> paired = {})
        : host_(host), model_(model), worker_(worker), sound_(sound), paired_(std::move(paired))
    {}
    CDevice* GetDevice(std::uint64_t handle) override { return host_.GetDevice(handle); }
    void ReleaseDevice(CDevice* device) override { host_.ReleaseDevice(device); }
    bool GetDeviceInfo(std::uint64_t handle, _DJ_DEVICEINFO* info) override
    {
        CDevice* device = host_.GetDevice(handle);
        if (!device)
            return false;
        *info = device->GetDeviceInfo();
        host_.ReleaseDevice(device);
        return true;
    }
    std::uint32_t CheckOnEvents(std::uint32_t timeoutMs, std::initializer_list<std::uint32_t> ids) override
    {
        const auto event = model_.withInput([](FuzzedDataProvider& in) { return in.ConsumeIntegral<std::uint8_t>(); });
        const std::vector<std::uint32_t> list(ids);
        if (event >= fuzz::FuzzReportModel::kFuzzedAnswer) {
            const std::uint32_t pick = event % (list.size() + 1);
            return pick < list.size() ? pick : kTimedOut;
        }
        if (sound_)
            return waitSound(timeoutMs, list);
        const bool arrival =
            !list.empty() && (list[0] == DFU_EVENT_DEVICE_CONNECTED || list[0] == DFU_EVENT_UPDATE_MODE_DEVICE ||
                              list[0] == DFU_EVENT_BOOTLOADER_ARRIVED);
        return arrival ? 0 : kTimedOut;
    }
    void Signal(DJ_EVENTTYPE, std::uint64_t, std::uint64_t) override {}
    std::uint64_t GetBootloaderHandle() override { return 0; }

private:
    std::uint32_t waitSound(std::uint32_t timeoutMs, const std::vector<std::uint32_t>& ids)
    {
        const auto end = std::chrono::steady_clock::now() + Millis(timeoutMs);
        for (;;) {
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (isSet(ids[i]))
                    return static_cast<std::uint32_t>(i);
            if (std::chrono::steady_clock::now() >= end)
                return kTimedOut;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    bool isSet(std::uint32_t id)
    {
        switch (id) {
            case DFU_EVENT_DEVICE_CONNECTED:
            case DFU_EVENT_LINK_LOST: {
                Held<CWirelessDevice> device(host_, paired_ ? paired_() : 0);
                if (!device)
                    return false;
                const SharedEvent& e =
                    id == DFU_EVENT_DEVICE_CONNECTED ? device->GetConnectedEvent() : device->GetLinkLostEvent();
                return neosmart::WaitForEvent(e.get(), 0) == 0;
            }
            case DFU_EVENT_UPDATE_MODE_DEVICE: {  // each arrival wakes one wait
                const std::vector<DFUWorkerEvent> events = worker_.EventsSet();
                if (std::count(events.begin(), events.end(), DFU_EVENT_UPDATE_MODE_DEVICE) <= updateModeTaken_)
                    return false;
                ++updateModeTaken_;
                return true;
            }
            case DFU_EVENT_BOOTLOADER_ARRIVED:
                return true;
            default:  // quit, cancel, a client's action: none in a sound update
                return false;
        }
    }

    TestHost& host_;
    fuzz::FuzzReportModel& model_;
    RecordingWorker& worker_;
    const bool sound_;
    const std::function<std::uint64_t()> paired_;  // the paired device's handle
    std::ptrdiff_t updateModeTaken_ = 0;
};

// Every command's and request's time-out (the leave's stays short: it is
// never answered).
void setTimeouts(std::uint32_t ms)
{
    DJSettings& dj = GetDJSettings();
    dj.registerTimeoutMs = dj.defaultCommandTimeoutMs = dj.maxCommandTimeoutMs = dj.bootloaderReplyTimeoutMs = ms;
    DFUSettings& s = GetDFUSettings();
    s.DefaultMaxUSBEnumerationTimeInMS = s.commandTimeoutMs = s.pageEraseTimeoutMs = s.heldLineTimeoutMs =
        s.firstByteTimeoutMs = s.firstByteSignedTimeoutMs = s.blockEraseTimeoutMs = s.openBlockTimeoutMs =
            s.closeTimeoutMs = s.closeSignedTimeoutMs = ms;
    s.DefaultMaxDFUAckTimeInMS = s.DefaultTotalAcceptableDelayInMS = ms;
}

// Whether the device answers soundly throughout the update: every byte left
// of the input (nothing was taken from its start yet) is a sound choice or
// event byte, and so is the 0 of every one after the input is used up.
bool soundThroughout(const std::uint8_t* data, FuzzedDataProvider& in)
{
    return std::all_of(data, data + in.remaining_bytes(),
                       [](std::uint8_t byte) { return byte < fuzz::FuzzReportModel::kFuzzedAnswer; });
}

// The update as the worker runs it (the image parsed by the engine's rules
// and handed to it), then the firmware read; the update's result.
DJ_STATUS runEngine(DFUProtocol& engine, SFirmware& firmware, SFirmware* signature)
{
    auto image = std::make_shared<ReceiverImage>();
    image->firmware = firmware;
    if (signature)
        image->signature = *signature;
    DJ_STATUS result = ParseReceiverImage(*image, engine.LineRules());
    if (result == DJ_SUCCESS)
        result = engine.SetImage(image);
    if (result == DJ_SUCCESS) {
        result = engine.InitializeDFU();
        if (result == DJ_SUCCESS)
            result = engine.ExecuteDFU();
        if (result == DJ_SUCCESS)
            result = engine.UninitializeDFU();
        if (result != DJ_SUCCESS)
            engine.ExecuteRecoveryProcedure(result);
    }
    FirmwareVersion version;
    std::uint64_t handle = 0;
    engine.ReadDUDInfos(&version, &handle);
    return result;
}

// The bootloader's commands and answers the checks look at.
constexpr std::uint8_t kWindowCommand = 0x80;   // its answer: the window's start and end in bytes 4-7
constexpr std::uint8_t kControlCommand = 0xD0;  // the block engines' erase, open, commit and close
constexpr std::uint8_t kEraseAll = 0;           // the block engines' erase: data byte 0 of kControlCommand
constexpr std::uint8_t kClose = 3;              // the close: data byte 0 of kControlCommand
constexpr std::uint8_t kErasePage = 0x30;       // the pure HID engine's erase, write and signature line
constexpr std::uint8_t kWrite = 0x20;
constexpr std::uint8_t kWriteSignature = 0xC0;
constexpr std::uint8_t kBlockLine = 0xC0;  // the block engines' line and signature line
constexpr std::uint8_t kBlockSignature = 0xE0;

// The pure HID engine's last write: the first byte of the image (address 0,
// one byte), which it takes as done unanswered.
bool isFirstByte(const Bytes& request)
{
    return request.size() > 3 && request[0] == kWrite && request[1] == 0 && request[2] == 0 && request[3] == 1;
}

// Whether an engine's success needs its bootloader's echo of the request
// (a reply that starts as the request does): the pure HID engine's page
// erases, writes and signature lines but the first byte (done unanswered,
// but not when refused); the block engines' lines, signature lines and
// block commands but the erase, which they take as done unanswered.
bool needsEcho(const Bytes& request, std::uint32_t capability)
{
    if (request.empty())
        return false;
    if (capability == DFU_CAP_PURE_HID)
        return request[0] == kErasePage || request[0] == kWriteSignature ||
               (request[0] == kWrite && !isFirstByte(request));
    if (request[0] == kControlCommand)
        return request.size() > 4 && request[4] != kEraseAll;
    return request[0] == kBlockLine || request[0] == kBlockSignature;
}

// How many of the reports start as a request of the command does (its
// echoes; an empty report never reaches the host).
std::ptrdiff_t echoesIn(const std::vector<Bytes>& reports, std::uint8_t command)
{
    return std::count_if(reports.begin(), reports.end(),
                         [&](const Bytes& report) { return !report.empty() && report[0] == command; });
}

// Whether the engine may have been told that the bootloader took record[i]
// (an echo of its command): an echo came in its answer, or came to an
// earlier request beyond the one each earlier request of that command takes
// itself (a spare that may have arrived while record[i] waited). A request
// of that command that needs its echo took one, its own or a spare, and one
// whose echo came in its answer took that (the block engines' erase, the
// pure HID engine's first byte): an earlier request's own echo that comes
// after its wait ended fails that request, or is taken by the next of its
// command (the erase's by the open after it), so it never stands for a later
// one's.
bool mayBeEchoed(const std::vector<Answered>& record, std::size_t i, std::uint32_t capability)
{
    const std::uint8_t command = record[i].request[0];
    if (echoesIn(record[i].told, command) > 0)
        return true;
    std::ptrdiff_t spare = 0;
    for (std::size_t j = 0; j < i; ++j) {
        const std::ptrdiff_t echoes = echoesIn(record[j].told, command);
        spare += echoes;
        if (!record[j].request.empty() && record[j].request[0] == command &&
            (needsEcho(record[j].request, capability) || echoes > 0))
            --spare;
    }
    return spare > 0;
}

struct Window {
    std::uint16_t first, last;
};

// The windows the engine may have taken from the bootloader: every report in
// the form of the window command's answer that reached the host, in answer to
// any request (a spare one may arrive while the command waits), read as the
// engine reads it (32 bytes of a report, zeros after a short one), when its
// start is not past its end (the engine refuses such a window and writes
// nothing).
std::vector<Window> toldWindows(const std::vector<Answered>& record)
{
    std::vector<Window> windows;
    for (const Answered& answered : record)
        for (Bytes report : answered.told) {
            report.resize(std::max<std::size_t>(report.size(), 8), 0);
            const Window w{std::uint16_t(report[4] << 8 | report[5]), std::uint16_t(report[6] << 8 | report[7])};
            if (report[0] == kWindowCommand && w.first <= w.last)
                windows.push_back(w);
        }
    return windows;
}

// The flash after an update that wrote the image's 16-byte lines inside the
// window (the engines leave out a line that does not fit in it) and nothing
// else: each line at its address (the block engines send a short last line
// with zeros up to 16 bytes), erased bytes everywhere else.
Bytes flashOf(const std::vector<std::uint8_t>& image, std::uint32_t capability, Window window)
{
    Bytes flash(std::size_t(kWindowEnd) + 1, sim::ReceiverBootloader::kErased);
    for (std::size_t at = 0; at < image.size(); at += 16) {
        const std::size_t count = std::min<std::size_t>(16, image.size() - at);
        if (at < window.first || at + count - 1 > window.last)
            continue;
        std::copy_n(image.begin() + std::ptrdiff_t(at), count, flash.begin() + std::ptrdiff_t(at));
        if (capability != DFU_CAP_PURE_HID)
            std::fill_n(flash.begin() + std::ptrdiff_t(at + count), 16 - count, 0);
    }
    return flash;
}

// Whether the bootloader ended holding an image it took as whole: the last
// change of its image made it committed (a leave after that only runs it).
bool imageTaken(const std::vector<Answered>& record)
{
    bool taken = false;
    for (const Answered& answered : record)
        if (answered.image == sim::ReceiverBootloader::Image::Committed)
            taken = true;
        else if (answered.image == sim::ReceiverBootloader::Image::Broken)
            taken = false;
    return taken;
}

std::string hexOf(const std::vector<Bytes>& reports)
{
    if (reports.empty())
        return "none";
    std::string text;
    for (const Bytes& report : reports) {
        text += text.empty() ? "" : " | ";
        char byte[4];
        for (std::size_t i = 0; i < std::min<std::size_t>(report.size(), 8); ++i) {
            std::snprintf(byte, sizeof byte, "%02x ", report[i]);
            text += byte;
        }
        text += report.size() > 8 ? "..." : "";
    }
    return text;
}

// Whether the bootloader itself refused a request whose refusal fails the
// update (it did not echo it): a bootloader that checks the image it was
// given may refuse it so at its end.
bool refusedBySound(const std::vector<Answered>& record, std::uint32_t capability)
{
    return std::any_of(record.begin(), record.end(), [&](const Answered& answered) {
        const Bytes& request = answered.request;
        if (!needsEcho(request, capability) && !(capability == DFU_CAP_PURE_HID && isFirstByte(request)))
            return false;
        return echoesIn(answered.sound, request[0]) == 0;
    });
}

// A request as the messages name it.
std::string nameOf(const Bytes& request, std::uint32_t capability)
{
    char text[64];
    const unsigned address = request.size() > 2 ? unsigned(request[1] << 8 | request[2]) : 0;
    if (capability == DFU_CAP_PURE_HID) {
        if (isFirstByte(request))
            std::snprintf(text, sizeof text, "the first byte");
        else if (request[0] == kWrite)
            std::snprintf(text, sizeof text, "the write of %04x%s", address, address == 1 ? " (the held line)" : "");
        else if (request[0] == kWriteSignature)
            std::snprintf(text, sizeof text, "the signature line %04x", address);
        else
            std::snprintf(text, sizeof text, "the erase of %04x", address);
    } else if (request[0] == kControlCommand) {
        static const char* const kOperations[] = {"erase", "commit", "open", "close"};
        const unsigned operation = request.size() > 4 ? request[4] : 0;
        std::snprintf(text, sizeof text, "the block command %s at %04x", operation < 4 ? kOperations[operation] : "?",
                      address);
    } else {
        std::snprintf(text, sizeof text, "the %s at %04x", request[0] == kBlockLine ? "block line" : "signature line",
                      address);
    }
    return text;
}

// What the bootloader holds after an update: no bad write ever, whatever the
// answers. An update answered soundly throughout succeeds (unless the
// bootloader itself refused it). An update that reports success, whatever
// its answers, was told no refusal it had to heed: every request whose echo
// the engine needs (a page erase, a line, the held line, a signature line, a
// block command but the erase) may have been echoed, as far as the engine
// was told (an echo in its answer, or a spare one before it), and the pure
// HID engine's first byte was answered with its echo or not at all (the
// engine waits for it as long as a loaded machine may need, and its answer
// is taken up before the wait ends: FirstByteWatch). It also leaves the
// bootloader holding an image it took as whole: the image's lines inside a
// window the engine was told (the bootloader's own, in a sound update) and
// erased bytes elsewhere, and the signature when one was sent. A block
// engine's success needs its closing command (the bootloader echoes every
// close it takes: only the input refuses one).
void checkBootloader(const sim::ReceiverBootloader& bootloader, const std::vector<Answered>& record,
                     std::uint32_t capability, bool sound, DJ_STATUS result, const std::vector<std::uint8_t>& image,
                     bool signed_)
{
    const char* engine = capability == DFU_CAP_PURE_HID ? "pure HID engine" : "block engine";
    const std::vector<std::string> violations = bootloader.violations();
    if (!violations.empty())
        fuzz::Fail("%s: the bootloader noted a bad write: %s", engine, violations.front().c_str());
    if (sound && result != DJ_SUCCESS && !refusedBySound(record, capability))
        fuzz::Fail("%s: an update answered soundly throughout ended with status %d", engine, int(result));
    if (result != DJ_SUCCESS)
        return;
    if (capability != DFU_CAP_PURE_HID && std::none_of(record.begin(), record.end(), [](const Answered& answered) {
            return answered.request.size() > 4 && answered.request[0] == kControlCommand &&
                   answered.request[4] == kClose;
        }))
        fuzz::Fail("%s: success reported without a closing command", engine);
    for (std::size_t i = 0; i < record.size(); ++i) {
        const Bytes& request = record[i].request;
        if (needsEcho(request, capability) && !mayBeEchoed(record, i, capability))
            fuzz::Fail("%s: success reported, but the bootloader answered %s with %s, not its echo", engine,
                       nameOf(request, capability).c_str(), hexOf(record[i].told).c_str());
        if (capability == DFU_CAP_PURE_HID && isFirstByte(request) && !mayBeEchoed(record, i, capability) &&
            std::any_of(record[i].told.begin(), record[i].told.end(), [](const Bytes& r) { return !r.empty(); }))
            fuzz::Fail("%s: success reported, but the bootloader answered the first byte with %s, not its echo", engine,
                       hexOf(record[i].told).c_str());
    }
    if (!imageTaken(record))
        fuzz::Fail("%s: success reported, but the bootloader holds no image it took as whole", engine);
    const std::vector<Window> windows = toldWindows(record);
    if (windows.empty())
        fuzz::Fail("%s: success reported without a window from the bootloader", engine);
    const Bytes flash = bootloader.flash();
    if (std::none_of(windows.begin(), windows.end(), [&](Window window) {
            const Bytes expected = flashOf(image, capability, window);
            return std::equal(expected.begin(), expected.end(), flash.begin());
        })) {
        const Bytes expected = flashOf(image, capability, windows.front());
        const auto at =
            std::size_t(std::mismatch(expected.begin(), expected.end(), flash.begin()).first - expected.begin());
        fuzz::Fail(
            "%s: success reported, but the flash holds %02x at %04zx, not %02x (the image inside the window "
            "%04x-%04x)",
            engine, flash[at], at, expected[at], windows.front().first, windows.front().last);
    }
    const Bytes received = bootloader.signature();
    if (signed_ && (received.size() < signatureBytes.size() ||
                    !std::equal(signatureBytes.begin(), signatureBytes.end(), received.begin())))
        fuzz::Fail("%s: success reported, but the bootloader holds another signature", engine);
}

// The wireless engine writes a package to the device's register 0xE2 as a
// long register write (HID++ 1.0 sub-ID 0x82; the package's control byte
// first, sim::DeviceUpdate) and takes as its answer the first report for the
// device of that sub-ID, whatever its address byte, or an error reply; the
// status bits of the answer (its byte 4): an image check answered "busy"
// alone is good.
constexpr std::uint8_t kLongRegisterWrite = 0x82, kErrorReply = 0x8F, kPackageRegister = 0xE2;
constexpr std::uint8_t kStatusBits = 0x0E, kImageGood = 0x04;

// Whether a report may have told the wireless engine that the image was
// good (of those the device did not send, with `byInput`): a report that
// could answer an image check so reached the host in answer to an image
// check, or in answer to another request beyond the one answer that request
// takes itself (a spare that may have arrived while a check waited). A
// request's own answer that comes after its wait ended is taken by the same
// package sent again, or fails the update when it is the last package's, so
// it never stands for a check's.
bool toldGood(const std::vector<Answered>& record, bool byInput)
{
    for (const Answered& answered : record) {
        const Bytes& request = answered.request;
        const bool write = request.size() > 4 && request[2] == kLongRegisterWrite;
        const bool check = write && request[3] == kPackageRegister && (request[4] & sim::DeviceUpdate::kCheck) != 0;
        bool taken = false;  // the request took its answer
        for (const Bytes& report : answered.told) {
            const bool reply = report.size() > 4 && report[2] == kLongRegisterWrite;
            const bool own = write && !taken && report.size() > 3 && report[1] == request[1] &&
                             (report[2] == kLongRegisterWrite || (report[2] == kErrorReply && report[3] == request[2]));
            taken = taken || own;
            if (reply && (report[4] & kStatusBits) == kImageGood && (check || !own) &&
                (!byInput || std::find(answered.sound.begin(), answered.sound.end(), report) == answered.sound.end()))
                return true;
        }
    }
    return false;
}

// What the wireless device holds after an update: an update answered soundly
// throughout by a device that takes the image succeeds, and one whose device
// refuses it at its check fails. An update that reports success was told by
// an answer that the image was good (the engine's own rule: an image check
// answered "busy" alone; the device answers so only when it holds the image
// and takes it, so an engine that takes another answer as good reports a
// success that nothing backs), and the device holds the image's packages,
// unless the input, not the device, told the engine that the image was good
// (then nothing on the device stands behind the success).
void checkWireless(const sim::DeviceUpdate& update, const std::vector<Answered>& record, bool sound, bool refuses,
                   DJ_STATUS result)
{
    if (sound && !refuses && result != DJ_SUCCESS)
        fuzz::Fail("wireless engine: an update answered soundly throughout ended with status %d", int(result));
    if (result != DJ_SUCCESS)
        return;
    if (!toldGood(record, false))
        fuzz::Fail("wireless engine: success reported, but no answer told the engine that the image was good%s",
                   refuses ? " (the device refuses the image at its check)" : "");
    if (!update.imageGood() && !toldGood(record, true))
        fuzz::Fail(
            "wireless engine: success reported, but the device holds %zu bytes, not the image, and no answer but "
            "the device's own told the engine it was good",
            update.received().size());
}

// The pure HID engine's first byte waits for its answer as long as a loaded
// machine may need (kSoundTimeoutMs), so that an answer it must heed, a
// refusal, is never taken for none because it came late. An echo ends that
// wait at once; an answer without one would hold the input for the whole
// time, so once its reports have been taken up (every other thread of the
// process sleeps: the device's thread delivered them, the bootloader device's
// run loop handed them to the waiting command), this ends the wait by
// stopping the bootloader device, as its leaving the bus would: the command
// then ends with what it got, as at its time-out.
class FirstByteWatch {
public:
    explicit FirstByteWatch(fuzz::FuzzReportModel& model) : model_(model) {}
    ~FirstByteWatch() { end(); }

    void setDevice(CHidDevice* device)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device_ = device;
    }
    // On the device's thread, once a request's answer is on its way: the
    // first byte's, without its echo, starts the watch.
    void answered(const Bytes& request, const std::vector<Bytes>& told)
    {
        if (!isFirstByte(request) || echoesIn(told, kWrite) > 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ended_ && !thread_.joinable())
            thread_ = std::thread([this] { watch(); });
    }
    // Once the engine is done: no stop from here on.
    void end()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            thread.swap(thread_);
        }
        if (thread.joinable())
            thread.join();
    }

private:
    void watch()
    {
        model_.settleAsleep(Millis(kSoundTimeoutMs));
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ended_ && device_)
            device_->Stop();
    }

    fuzz::FuzzReportModel& model_;
    std::mutex mutex_;
    CHidDevice* device_ = nullptr;
    bool ended_ = false;
    std::thread thread_;
};

// The end of an input: what the last requests set off is over, the devices go.
void endRun(HidWorld& world, fuzz::FuzzReportModel& model, TestHost& host, std::uint64_t node)
{
    model.settle(Millis(2), kSettleLimit);
    for (std::uint64_t handle : host.Handles())
        host.RemoveDevice(handle);
    world.backend->unplug(node);
}

// A HID bootloader engine against the bootloader.
void runBootloader(HidWorld& world, const std::uint8_t* data, FuzzedDataProvider& in, RecordingWorker& worker,
                   std::uint32_t capability, bool large)
{
    const bool signed_ = in.ConsumeBool();
    const bool sound = soundThroughout(data, in);
    setTimeouts(sound ? kSoundTimeoutMs : kTimeoutMs);
    DFUSettings& settings = GetDFUSettings();
    settings.firstByteTimeoutMs = settings.firstByteSignedTimeoutMs = kSoundTimeoutMs;  // FirstByteWatch
    // 32-byte reports; a reply starts as its command does.
    fuzz::Dialect dialect = fuzz::ReceiverDialect();
    dialect.longReportId = -1;
    dialect.longLength = 32;
    // Every request is this thread's, over when its call returns: an answer
    // that does not come keeps nobody waiting at the end (no silence cost).
    fuzz::FuzzReportModel model(in, dialect);
    sim::ReceiverBootloader::Options options;
    options.protocol = capability == DFU_CAP_PURE_HID ? sim::ReceiverBootloader::Protocol::Hid
                                                      : sim::ReceiverBootloader::Protocol::Block;
    options.start = 0;
    options.end = kWindowEnd;
    options.eraseStep = kEraseStep;
    options.signedImages = signed_;
    options.signatureSize = kSignatureBytes;
    options.firmwareText = "RQR24.01_B0012";
    options.bootloaderText = "BOT01.05_0023";
    auto bootloaderModel = std::make_shared<sim::ReceiverBootloader>(options);
    auto recorder = std::make_shared<Recorder>(model, bootloaderModel, bootloaderModel);
    TestHost host;
    FuzzHost engineHost(host, model, worker, sound);
    FirstByteWatch watch(model);
    sim::hid::TransportFaults faults;
    if (capability == DFU_CAP_PURE_HID)
        faults.afterAnswer = [&](const Bytes& request) { watch.answered(request, recorder->lastTold()); };
    const std::uint64_t node = world.backend->plug(sim::ReceiverBootloader::spec(0x5D07), recorder, faults);
    IOHIDDeviceRef device = world.Device(node);
    CHidDevice* bootloader = device ? host.OfferBootloader(device) : nullptr;
    watch.setDevice(bootloader);
    if (bootloader) {
        std::unique_ptr<DFUProtocol> engine = DFUFactory::MakeProtocol(capability, &engineHost, 0);
        engine->parentHandle = engine->targetHandle = bootloader->GetHandle();
        SFirmware firmware = fileOf(hidTexts[large]);
        SFirmware signature = fileOf(signatureBytes);
        const DJ_STATUS result = runEngine(*engine, firmware, signed_ ? &signature : nullptr);
        watch.end();
        checkBootloader(*bootloaderModel, recorder->record(), capability, sound, result, hidImages[large], signed_);
    } else if (sound) {
        fuzz::Fail("the simulated bootloader was not started");
    }
    watch.end();
    endRun(world, model, host, node);
}

// The wireless engine against a HID++ 1.0 device paired at index 1 behind a
// gaming receiver, the device in its normal mode (the engine asks it into
// its update mode) or in update mode already (the engine's flag bit 1).
void runWireless(HidWorld& world, const std::uint8_t* data, FuzzedDataProvider& in, RecordingWorker& worker, bool large)
{
    const bool inUpdateMode = in.ConsumeBool();
    const bool silent = in.ConsumeBool();
    const bool refuses = in.ConsumeBool();
    const bool sound = soundThroughout(data, in);
    setTimeouts(sound ? kSoundTimeoutMs : kTimeoutMs);
    fuzz::FuzzReportModel model(in, fuzz::ReceiverDialect());
    model.setSilenceCost(Millis(kTimeoutMs + 2));
    sim::ReceiverModel::Options options;
    options.type = DJ_WIRELESS_GAMING_AMBREL;
    options.lockSecond = Millis(10);
    auto receiverModel = std::make_shared<sim::ReceiverModel>(options);
    // The device leaves and comes back in update mode at once.
    sim::DeviceUpdate::Options updateOptions;
    updateOptions.dropAfter = Millis(0);
    updateOptions.upAfter = Millis(0);
    updateOptions.backAfter = Millis(1);
    auto update = std::make_shared<sim::DeviceUpdate>(updateOptions);
    update->setExpected(wirelessImages[large]);
    if (refuses) {
        sim::DeviceUpdate::Options refusing = update->options();
        refusing.checkNeverGood = true;
        update->setOptions(refusing);
    }
    sim::PairedDevice paired = sim::PairedDevice::hidpp10Device();
    paired.update = update;
    paired.inUpdateMode = inUpdateMode;
    receiverModel->pair(1, paired);
    auto recorder = std::make_shared<Recorder>(model, receiverModel);
    TestHost host;
    CReceiver* receiver = nullptr;
    FuzzHost engineHost(host, model, worker, sound,
                        [&] { return receiver ? host.Paired(receiver->GetHandle(), 1) : 0; });
    const std::uint64_t node = world.backend->plug(
        sim::ReceiverModel::spec(devio::pids::ReceiverQ620, std::nullopt, DJ_WIRELESS_GAMING_AMBREL), recorder);
    IOHIDDeviceRef device = world.Device(node);
    receiver = device ? host.OfferReceiver(device, DJ_WIRELESS_GAMING_AMBREL, 3) : nullptr;
    if (receiver) {
        model.settleAsleep(kSettleLimit);  // the paired device's arrival
        // A sound update starts with it there, however long it took.
        const auto end = std::chrono::steady_clock::now() + Millis(kSoundTimeoutMs);
        while (sound && host.Paired(receiver->GetHandle(), 1) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(Millis(1));
        std::unique_ptr<DFUProtocol> engine = DFUFactory::MakeProtocol(DFU_CAP_RECEIVER_TO_DEVICE, &engineHost,
                                                                       (silent ? 1 : 0) | (inUpdateMode ? 2 : 0));
        engine->parentHandle = receiver->GetHandle();
        engine->deviceHandle = engine->targetHandle = host.Paired(receiver->GetHandle(), 1);
        SFirmware firmware = fileOf(wirelessImages[large]);
        const DJ_STATUS result = runEngine(*engine, firmware, nullptr);
        checkWireless(*update, recorder->record(), sound, refuses, result);
    } else if (sound) {
        fuzz::Fail("the simulated receiver was not started");
    }
    endRun(world, model, host, node);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    fuzz::ShortReceiverTimes();
    // The library's own requests (the receiver's, the paired device's, the
    // bootloader's start) wait as long as the engines' commands, set for each
    // input (setTimeouts). The wireless engine's waits are the input's
    // events; its loops end after a few sends of a package, image checks and
    // restarts.
    DFUSettings& s = GetDFUSettings();
    // The leave is not answered: its wait only costs.
    s.leaveTimeoutMs = 1;
    s.versionPauseMs = s.recoveryPauseMs = s.statusPauseMs = 0;
    s.DefaultPingDelayInMS = 1;
    s.DefaultMaxTimeRequiredForCRCInMS = 3;
    s.DefaultMaxRestarts = 2;
    s.DefaultMaxSinglePacketAttempts = 3;
    for (int large = 0; large < 2; ++large) {
        hidImages[large] = pattern(kHidImageBytes[large], 0x10);
        const std::string hex = sim::firmware::toIntelHex(hidImages[large]);
        hidTexts[large].assign(hex.begin(), hex.end());
        wirelessImages[large] = pattern(kWirelessImageBytes[large], 0x30);
    }
    signatureBytes = pattern(kSignatureBytes, 0x80);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::uint32_t capability = fuzz::Pick(in, kEngines);
    const bool large = in.ConsumeBool();
    HidWorld world;  // of this input alone
    RecordingWorker worker;
    SetDFUWorker(&worker);
    if (capability == DFU_CAP_RECEIVER_TO_DEVICE)
        runWireless(world, data, in, worker, large);
    else
        runBootloader(world, data, in, worker, capability, large);
    SetDFUWorker(nullptr);
    return 0;
}
