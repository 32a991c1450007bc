#pragma once
// What the receiver library's targets share: the receivers they simulate,
// the HID++ 1.0 reports a fuzzed receiver favours, and the library's times
// cut to the least that still lets replies through.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "FuzzReplies.h"
#include "ProductIds.h"

namespace fuzz {

// The device library's time-out for a request in the receiver bus target:
// short for the same reasons as the receiver library's below.
constexpr std::chrono::milliseconds kReceiverTimeout{2};
// The receiver library's time-out for a request in the harnesses that drive
// it (ShortReceiverTimes): its threads and waits are real, so a request that
// gets no answer costs this much. The fuzzed answers often do not match their
// request, so this wait is a good part of an input's time: one millisecond,
// the least the library's whole-millisecond waits take.
constexpr std::chrono::milliseconds kLibraryTimeout{1};

// The checked inputs of the receiver targets, byte by byte; 0 once used up.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    bool left() const { return at_ < size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};
// The wireless product IDs and the name characters of the devices a checked
// input pairs behind the simulator's receiver.
constexpr std::uint16_t kWirelessPids[] = {devio::pids::MouseWireless, 0x4E21, 0x4E22, 0x4E20 + 0x100};
constexpr char kNameCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -";

// Families the library has a class for, and receivers of the device table.
constexpr std::uint32_t kReceiverTypes[] = {0, 2, 3, 4, 9, 10};
constexpr int kReceiverProducts[] = {
    devio::pids::ReceiverP4S6,  devio::pids::ReceiverP4S2,   devio::pids::ReceiverP10S2, devio::pids::ReceiverP12S1A,
    devio::pids::ReceiverP12S7, devio::pids::ReceiverP12S1B, devio::pids::ReceiverQ620,  devio::pids::ReceiverP4S1};
// Link protocols of connection notifications that make a device.
constexpr std::uint8_t kLinkProtocols[] = {1, 2, 3, 4, 5, 6, 7, 10, 12, 13};

// A receiver: device indexes 1-6 and the receiver's own, its notifications
// (connection, disconnection, lock, battery, power-up, activity, ...).
inline Dialect ReceiverDialect()
{
    return Dialect{{1, 2, 3, 4, 5, 6, 0xFF}, {0x41, 0x40, 0x4A, 0x46, 0x07, 0x0D, 0x4B, 0x8F}, false};
}
// A connection notification of a device at index 1-6 with a known link protocol.
Bytes ConnectionNotification(FuzzedDataProvider& in);

// The receiver library's settings with kLibraryTimeout for every request,
// no retries or pauses and timers that fire at once.
void ShortReceiverTimes();

}  // namespace fuzz
