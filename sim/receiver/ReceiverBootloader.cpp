#include "sim/receiver/ReceiverBootloader.h"

#include <algorithm>

namespace sim {

namespace {
constexpr Byte kVersionCommand = 0x90;
constexpr Byte kLeaveCommand = 0x70;
constexpr std::size_t kTextStart = 4;

Bytes padded(Bytes report)
{
    report.resize(ReceiverBootloader::kReportSize, 0);
    return report;
}
}  // namespace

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
    commands_.push_back(report);
    if (silent_ || report.empty())
        return {};
    if (report[0] == kVersionCommand) {
        if (versionReply_.empty())
            setVersionTextLocked("BOT.02_B0015");
        return {InputReport{padded(versionReply_)}};
    }
    if (report[0] == kLeaveCommand && onLeave_)
        onLeave_();
    return {};
}

void ReceiverBootloader::setSink(std::function<void(InputReport)>) {}

void ReceiverBootloader::setVersionText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    setVersionTextLocked(text);
}

void ReceiverBootloader::setVersionTextLocked(const std::string& text)
{
    const std::size_t length = std::min(text.size(), kReportSize - kTextStart);
    versionReply_ = {kVersionCommand, 0, 0, static_cast<Byte>(length)};
    versionReply_.insert(versionReply_.end(), text.begin(), text.begin() + length);
}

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

void ReceiverBootloader::setOnLeave(std::function<void()> onLeave)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onLeave_ = std::move(onLeave);
}

std::vector<Bytes> ReceiverBootloader::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

}  // namespace sim
