/*
 * Implements the parts every update engine shares: checking a handed image against the engine's
 * own line rules, passing milestones and events to the host, polling for quit, and building and
 * printing the bootloader's report. With a null host, Signal does nothing and QuitRequested
 * answers false.
 */
#include "DFUProtocol.h"

#include "CDevice.h"
#include "DJLogger.h"

#include <cstdio>

// ---- DFUProtocol ----

DFUProtocol::DFUProtocol(uint32_t engineFlags, IDFUEngineHost* host) : flags(engineFlags), host_(host) {}

DFUProtocol::~DFUProtocol() = default;

ImageRules DFUProtocol::LineRules() const { return ImageRules(); }

DJ_STATUS DFUProtocol::SetImage(std::shared_ptr<const ReceiverImage> image)
{
    // A non-null image whose rules differ from this engine's LineRules is refused, and any image
    // held before is dropped, so ExecuteDFU then finds none. A null image is accepted and also
    // clears the held one.
    if (image && !(image->rules == LineRules())) {
        EngineLog("Firmware image refused: parsed for another engine");
        image_.reset();
        return DJ_RESOURCE_ERROR;
    }
    image_ = std::move(image);
    return DJ_SUCCESS;
}

void DFUProtocol::Milestone(DFUMilestone milestone) { Signal(DJ_EVENT_DFU_MILESTONE, targetHandle, milestone); }

void DFUProtocol::Signal(DJ_EVENTTYPE event, uint64_t handle, uint64_t parameter)
{
    if (host_)
        host_->Signal(event, handle, parameter);
}

// A time-out of 0 only tests the quit event. Index 0 means it is set; kTimedOut or kNoSuchEvent
// both count as not requested.
bool DFUProtocol::QuitRequested() { return host_ && host_->CheckOnEvents(0, {DFU_EVENT_QUIT}) == 0; }

// ---- HidDFUCommand ----

HidDFUCommand::HidDFUCommand(uint8_t commandByte, uint16_t address, uint8_t sizeByte)
    : command(commandByte), addressHigh(uint8_t(address >> 8)), addressLow(uint8_t(address)), size(sizeByte)
{}

std::string HidDFUCommand::ToString() const
{
    // Room for four characters per data byte plus three: 28 * 4 + 3 = 115.
    char bytes[sizeof data * 4 + 3];
    DJLogger::OutputToBuffer(data, sizeof data, bytes, sizeof bytes);
    // The 40 extra characters hold the fixed prefix, which is 22 characters with two-digit fields;
    // snprintf truncates rather than overflows.
    char text[sizeof bytes + 40];
    std::snprintf(text, sizeof text, "T[%02x], A[%02x%02x], S[%02x] %s", command, addressHigh, addressLow, size, bytes);
    return text;
}
