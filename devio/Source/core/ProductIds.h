#pragma once
// Product IDs of the maker's devices, as listed in docs/devices.md.
#include <array>

namespace devio::pids {

constexpr unsigned VendorId = 0x2F5A;

// The mouse.
constexpr int MouseApplication = 0x5A20;
constexpr int MouseBootloader = 0x5A21;
// The mouse's wireless product ID, as its receiver reports it (not a USB product ID).
constexpr int MouseWireless = 0x4E20;
// ... and while it runs its wireless update mode.
constexpr int MouseWirelessUpdate = 0x4E30;

// Receivers of the device manager's receiver table, in table order.
constexpr int ReceiverP4S6 = 0x5B01;
constexpr int ReceiverP4S2 = 0x5B02;
constexpr int ReceiverP10S2 = 0x5B03;
constexpr int ReceiverP12S1A = 0x5B04;
constexpr int ReceiverP12S7 = 0x5B05;
constexpr int ReceiverP12S1B = 0x5B06;
constexpr int ReceiverQ620 = 0x5B07;
constexpr int ReceiverP4S1 = 0x5B08;

// The bootloader of the mouse's receiver.
constexpr int ReceiverQ620Bootloader = 0x5D07;

// Receivers whose devices share one cross-process lock with the receiver.
constexpr std::array<int, 3> lockSharingReceivers = {ReceiverP4S6, ReceiverP12S7, ReceiverQ620};

}  // namespace devio::pids
