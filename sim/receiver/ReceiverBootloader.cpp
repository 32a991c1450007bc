/*
 * Simulates a receiver's bootloader as a report model. Each output report is padded to
 * kReportSize, matched against queued faults and answered by answerLocked. That function handles
 * the commands both protocols share, then passes the rest to the write, erase and signature
 * handling or, for Protocol::Block, to answerBlockLocked. A flash array with per-byte written and
 * erased flags records what the host did, and writes outside the window or repeated writes become
 * violation texts. The image turns Broken on writes and erases, and Committed only when a finished
 * image is neither refused nor rejected; leaving or startCommitted then makes it Original.
 */
#include "sim/receiver/ReceiverBootloader.h"

#include <algorithm>
#include <cstdio>

#include "sim/firmware/TestFirmware.h"

namespace sim {

namespace {
constexpr Byte kReadFlash = 0x10;
constexpr Byte kWrite = 0x20;
constexpr Byte kErasePage = 0x30;
constexpr Byte kFirmwareText = 0x50;
constexpr Byte kLeaveCommand = 0x70;
constexpr Byte kDeviceInfo = 0x80;
constexpr Byte kVersionCommand = 0x90;
constexpr Byte kBootloaderText = 0xA0;
constexpr Byte kLineCommand = 0xC0;  // Hid: a signature line; Block: a line of the open block
constexpr Byte kControl = 0xD0;
constexpr Byte kSignatureLine = 0xE0;
constexpr Byte kWrongEcho = 0xEE;

// Operation codes in data byte 0 of a kControl command under the Block protocol.
constexpr Byte kEraseAll = 0;
constexpr Byte kCommitBlock = 1;
constexpr Byte kOpenBlock = 2;
constexpr Byte kClose = 3;

// Bytes 0-3 of a report are command, address high, address low and size; data starts at byte 4.
constexpr std::size_t kTextStart = 4;
constexpr std::size_t kLineBytes = 16;
constexpr std::size_t kBlockLines = 8;
constexpr std::size_t kMaxData = ReceiverBootloader::kReportSize - kTextStart;

// Also cuts a longer report down, so every index below kReportSize is in range afterwards.
Bytes padded(Bytes report)
{
    report.resize(ReceiverBootloader::kReportSize, 0);
    return report;
}

// Text longer than a report's data area is cut off; its length goes in byte 3.
Bytes textReply(Byte command, const std::string& text)
{
    const std::size_t length = std::min(text.size(), kMaxData);
    Bytes reply(kTextStart + length, 0);
    reply[0] = command;
    reply[3] = static_cast<Byte>(length);
    std::copy_n(text.begin(), length, reply.begin() + static_cast<std::ptrdiff_t>(kTextStart));
    return reply;
}

std::uint32_t addressOf(const Bytes& report) { return static_cast<std::uint32_t>(report[1]) << 8 | report[2]; }

std::string describe(const char* what, std::uint32_t address)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s at %05x", what, static_cast<unsigned>(address));
    return text;
}
}  // namespace

ReceiverBootloader::ReceiverBootloader() : ReceiverBootloader(Options()) {}

ReceiverBootloader::ReceiverBootloader(Options options) : options_(std::move(options)) {}

hid::SimDeviceSpec ReceiverBootloader::spec(std::uint32_t productId)
{
    hid::SimDeviceSpec s;
    s.productId = productId;
    s.product = "USB Receiver";
    s.collections = {{kUsagePage, 1}};
    s.maxInputReportSize = kReportSize;
    s.maxOutputReportSize = kReportSize;
    return s;
}

std::vector<InputReport> ReceiverBootloader::handleOutputReport(const Bytes& report)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Every report is recorded, even when the model is silent or the report empty; those get no
    // answer and leave a held late answer waiting.
    commands_.push_back(report);
    if (silent_ || report.empty())
        return {};
    const Bytes command = padded(report);
    // Looked up before answering, so a Call fault's action runs before the command takes effect;
    // it runs under the lock, so it must not call this model's locking methods.
    const std::optional<Fault> fault = faultLocked(command);
    if (fault && fault->kind == Fault::Kind::Call && fault->action)
        fault->action();
    std::vector<InputReport> answers = answerLocked(command);
    // With no answer to change, the fault does nothing beyond counting its match.
    if (fault && !answers.empty()) {
        switch (fault->kind) {
            case Fault::Kind::Silence:
                answers.clear();
                break;
            case Fault::Kind::WrongEcho:
                answers.front().report[0] = kWrongEcho;
                break;
            case Fault::Kind::Late:
                // Only the first answer is held back; the next answered command gets it in front
                // of its own answers, even when a Silence fault emptied them.
                late_ = answers.front().report;
                answers.clear();
                return answers;  // comes with the next command's answers
            case Fault::Kind::Delay:
                for (InputReport& answer : answers)
                    answer.delay += fault->delay;
                break;
            case Fault::Kind::Call:
                break;
        }
    }
    if (!late_.empty()) {
        answers.insert(answers.begin(), InputReport{late_});
        late_.clear();
    }
    return answers;
}

std::optional<ReceiverBootloader::Fault> ReceiverBootloader::faultLocked(const Bytes& report)
{
    // The first listed fault that fires wins. Matching faults checked before it count this
    // command, but those after it do not. A fault fires on its occurrence-th match, counted from
    // 0, and on the following matches up to times in all, or on every later match when times is
    // negative. With occurrence 1 and times 2 it fires on the second and third matches.
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        const Fault& f = faults_[i];
        if (f.command != report[0] || (f.address >= 0 && static_cast<std::uint32_t>(f.address) != addressOf(report)) ||
            (f.operation >= 0 && f.operation != report[kTextStart]))
            continue;
        const int match = faultMatches_[i]++;
        if (match >= f.occurrence && (f.times < 0 || match < f.occurrence + f.times))
            return f;
    }
    return std::nullopt;
}

std::vector<InputReport> ReceiverBootloader::answerLocked(const Bytes& report)
{
    const Byte command = report[0];
    const std::uint32_t address = addressOf(report);
    const Byte size = report[3];
    const Byte* data = report.data() + kTextStart;
    Bytes echo(report.begin(), report.begin() + kTextStart);
    switch (command) {
        case kVersionCommand:
            // Without a reply set through setVersionText or setVersionReply, a default text is
            // built once and kept.
            if (versionReply_.empty())
                setVersionTextLocked("BOT.02_B0015");
            return {InputReport{padded(versionReply_)}};
        case kFirmwareText:
        case kBootloaderText: {
            const std::string& text = command == kFirmwareText ? options_.firmwareText : options_.bootloaderText;
            // An empty text leaves the command unanswered.
            if (text.empty())
                return {};
            return {InputReport{padded(textReply(command, text))}};
        }
        case kDeviceInfo:
            // Start, end and erase step, each big-endian from byte 4.
            return {InputReport{
                padded({kDeviceInfo, 0, 0, 0, static_cast<Byte>(options_.start >> 8), static_cast<Byte>(options_.start),
                        static_cast<Byte>(options_.end >> 8), static_cast<Byte>(options_.end),
                        static_cast<Byte>(options_.eraseStep >> 8), static_cast<Byte>(options_.eraseStep)})}};
        case kReadFlash: {
            Bytes reply{kReadFlash, report[1], report[2], static_cast<Byte>(kLineBytes)};
            for (std::size_t i = 0; i < kLineBytes; ++i)
                reply.push_back(address + i < kFlashSize ? flash_[address + i] : kErased);
            return {InputReport{padded(reply)}};
        }
        case kLeaveCommand:
            // The callback sees the image as it was before leaving; a committed image becomes the
            // one the receiver runs.
            if (onLeave_)
                onLeave_(image_);
            if (image_ == Image::Committed)
                image_ = Image::Original;  // what the receiver runs from now on
            return {};
        default:
            break;
    }
    // The commands above work the same under both protocols.
    if (options_.protocol == Protocol::Block)
        return answerBlockLocked(report, echo);
    switch (command) {
        case kWrite: {
            const std::size_t count = std::min<std::size_t>(size, kMaxData);
            writeLocked(address, data, count);
            // Any write breaks the image until a one-byte write to address 0 checks it.
            // refusedLocked runs, and a refusal text is recorded, only for that write.
            image_ = Image::Broken;
            // The first byte last: the image is whole, and checked.
            if (address == 0 && count == 1 && !refusedLocked() && acceptedLocked())
                image_ = Image::Committed;
            return {InputReport{padded(echo)}};
        }
        case kErasePage:
            // Erases one erase step from the address; an erase step of 0 still erases one byte.
            eraseLocked(address, address + std::max<std::uint32_t>(options_.eraseStep, 1));
            return {InputReport{padded(echo)}};
        case kLineCommand:
            signatureLineLocked(address, data, std::min<std::size_t>(size, kMaxData));
            return {InputReport{padded(echo)}};
        default:
            return {};
    }
}

void ReceiverBootloader::signatureLineLocked(std::uint32_t address, const Byte* data, std::size_t count)
{
    // Kept twice: signature_ is the record cleared by clearRecord, erasedSignature_ the copy the
    // next erase clears and the image check uses.
    for (Bytes* kept : {&signature_, &erasedSignature_}) {
        if (kept->size() < address + count)
            kept->resize(address + count, 0);
        std::copy(data, data + count, kept->begin() + address);
    }
    // Counts bytes sent, so a line sent twice counts twice toward signatureSize.
    signatureBytes_ += count;
}

bool ReceiverBootloader::refusedLocked()
{
    std::optional<Bytes> signature;
    if (options_.signedImages)
        signature = erasedSignature_;
    // The signature goes to the check only for signed images; any non-empty text refuses the image
    // and stays readable through refusal().
    refusal_ = firmware::receiverImageFault(flash_, signature);
    return !refusal_.empty();
}

bool ReceiverBootloader::acceptedLocked() const
{
    // Any violation, or too few signature bytes on a signed image, rejects the image. With no
    // expected image any image is taken; otherwise flash must begin with its bytes.
    if (!violations_.empty() || (options_.signedImages && signatureBytes_ < options_.signatureSize))
        return false;
    if (!options_.expectedImage)
        return true;
    const Bytes& expected = *options_.expectedImage;
    return expected.size() <= kFlashSize && std::equal(expected.begin(), expected.end(), flash_.begin());
}

std::vector<InputReport> ReceiverBootloader::answerBlockLocked(const Bytes& report, Bytes& echo)
{
    const std::uint32_t address = addressOf(report);
    const Byte* data = report.data() + kTextStart;
    switch (report[0]) {
        case kControl:
            switch (data[0]) {
                case kEraseAll:
                    // end is inclusive, hence the +1. It also forgets the open block and the
                    // committed flag, so a Close with no commit since then breaks the image.
                    eraseLocked(options_.start, std::uint32_t(options_.end) + 1);
                    committedBlock_ = false;
                    block_.reset();
                    break;
                case kOpenBlock:
                    if (block_)
                        image_ = Image::Broken;  // the last block was never committed
                    block_.emplace(kBlockLines);
                    break;
                case kCommitBlock: {
                    if (!block_) {
                        violations_.push_back(describe("commit without an open block", address));
                        break;
                    }
                    std::size_t lines = 0;
                    while (lines < kBlockLines && (*block_)[lines])
                        ++lines;
                    Bytes bytes;
                    for (std::size_t k = 0; k < lines; ++k)
                        bytes.insert(bytes.end(), (*block_)[k]->begin(), (*block_)[k]->end());
                    writeLocked(address, bytes.data(), bytes.size());
                    block_.reset();
                    committedBlock_ = true;
                    break;
                }
                case kClose:
                    // Whole when no block is open and one was committed: then checked.
                    image_ = !block_ && committedBlock_ && !refusedLocked() && acceptedLocked() ? Image::Committed
                                                                                                : Image::Broken;
                    block_.reset();
                    break;
                default:
                    return {};
            }
            // Every operation but Close leaves the image broken, so Close must come last.
            if (data[0] != kClose)
                image_ = Image::Broken;
            // A control command's echo also carries its operation byte.
            echo.push_back(data[0]);
            return {InputReport{padded(echo)}};
        case kLineCommand: {
            // Only byte 2 of the address is the line's offset in the block; it must be a multiple
            // of 16 below 128. Each line takes 16 data bytes whatever the size byte says.
            const std::size_t offset = report[2];
            if (!block_ || offset % kLineBytes != 0 || offset / kLineBytes >= kBlockLines) {
                violations_.push_back(describe("line outside an open block", offset));
            } else {
                (*block_)[offset / kLineBytes] = Bytes(data, data + kLineBytes);
            }
            // Every line breaks the image, even one recorded as a violation.
            image_ = Image::Broken;
            return {InputReport{padded(echo)}};
        }
        case kSignatureLine:
            signatureLineLocked(address, data, std::min<std::size_t>(report[3], kMaxData));
            return {InputReport{padded(echo)}};
        default:
            return {};
    }
}

void ReceiverBootloader::writeLocked(std::uint32_t address, const Byte* data, std::size_t size)
{
    // The write is recorded at its full size even when some bytes fall outside.
    writes_.push_back(Write{address, size});
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(i);
        // The window runs from start to end inclusive; bytes outside it are skipped, not stored.
        if (at < options_.start || at > options_.end || at >= kFlashSize) {
            violations_.push_back(describe("write outside the window", at));
            continue;
        }
        // A second write to a byte before its erase is a violation, but the byte still takes the
        // new value.
        if (written_[at])
            violations_.push_back(describe("write to a byte not erased", at));
        flash_[at] = data[i];
        written_[at] = true;
    }
}

void ReceiverBootloader::eraseLocked(std::uint32_t from, std::uint32_t to)
{
    // Clipped to the flash; an empty or reversed range erases nothing but still resets the image
    // and signature state below.
    to = std::min<std::uint32_t>(to, kFlashSize);
    for (std::uint32_t at = from; at < to; ++at) {
        flash_[at] = kErased;
        written_[at] = false;
        erased_[at] = true;
    }
    image_ = Image::Broken;
    signatureBytes_ = 0;
    erasedSignature_.clear();
    refusal_.clear();
}

// Nothing is sent unsolicited; late answers travel with the next command's answers.
void ReceiverBootloader::setSink(std::function<void(InputReport)>) {}

void ReceiverBootloader::setVersionText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    setVersionTextLocked(text);
}

void ReceiverBootloader::setVersionTextLocked(const std::string& text)
{
    versionReply_ = textReply(kVersionCommand, text);
}

// Used as given, padded only when sent, unlike setVersionText, which builds the reply from text.
void ReceiverBootloader::setVersionReply(Bytes reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    versionReply_ = std::move(reply);
}

void ReceiverBootloader::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

void ReceiverBootloader::setOptions(Options options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = std::move(options);
}

ReceiverBootloader::Options ReceiverBootloader::options() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

void ReceiverBootloader::addFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
    faultMatches_.push_back(0);
}

void ReceiverBootloader::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    faultMatches_.clear();
    // A held late answer is dropped along with the faults.
    late_.clear();
}

void ReceiverBootloader::setOnLeave(std::function<void(Image)> onLeave)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onLeave_ = std::move(onLeave);
}

std::vector<Bytes> ReceiverBootloader::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

Bytes ReceiverBootloader::flash() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_;
}

ReceiverBootloader::Image ReceiverBootloader::image() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

// Turns a committed image into Original once; later calls return false until another image
// commits.
bool ReceiverBootloader::startCommitted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (image_ != Image::Committed)
        return false;
    image_ = Image::Original;
    return true;
}

std::vector<ReceiverBootloader::Write> ReceiverBootloader::writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<std::string> ReceiverBootloader::violations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

// Half-open range, clipped to the flash; an empty range counts as erased.
bool ReceiverBootloader::erased(std::uint32_t from, std::uint32_t to) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    to = std::min<std::uint32_t>(to, kFlashSize);
    for (std::uint32_t at = from; at < to; ++at)
        if (!erased_[at])
            return false;
    return true;
}

Bytes ReceiverBootloader::signature() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return signature_;
}

std::string ReceiverBootloader::refusal() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
}

void ReceiverBootloader::clearRecord()
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
    writes_.clear();
    violations_.clear();
    signature_.clear();
    // Flash, image state, signature count and faults are kept; only the records are cleared.
    std::fill(erased_.begin(), erased_.end(), false);
}

}  // namespace sim
