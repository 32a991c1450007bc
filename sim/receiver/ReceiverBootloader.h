#pragma once
// A receiver in its bootloader: a plain HID device (usage page 0xFFB0, usage
// 1) with 32-byte reports whose byte 0 is the command. It answers 0x90 with
// its version text ([0x90, 0, 0, length, text]) and leaves on 0x70 (no
// answer). Commands it does not know go unanswered.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/hid/SimHidBackend.h"
#include "sim/models/ReportModel.h"

namespace sim {

class ReceiverBootloader : public ReportModel {
public:
    static constexpr std::size_t kReportSize = 32;
    static constexpr std::uint32_t kUsagePage = 0xFFB0;

    // The bootloader's node: product ID, usage page 0xFFB0 usage 1, 32-byte reports.
    static hid::SimDeviceSpec spec(std::uint32_t productId);

    std::vector<InputReport> handleOutputReport(const Bytes& report) override;
    void setSink(std::function<void(InputReport)> sink) override;

    // The version text; its length goes to byte 3 (at most 28 bytes of text fit).
    void setVersionText(const std::string& text);
    // Fault: exactly these bytes answer 0x90 (padded to 32).
    void setVersionReply(Bytes reply);
    void setSilent(bool silent);
    // Called (with the model's lock held; it must not call the model) on 0x70.
    void setOnLeave(std::function<void()> onLeave);
    std::vector<Bytes> commands() const;

private:
    void setVersionTextLocked(const std::string& text);

    mutable std::mutex mutex_;
    Bytes versionReply_;
    bool silent_ = false;
    std::function<void()> onLeave_;
    std::vector<Bytes> commands_;
};

}  // namespace sim
