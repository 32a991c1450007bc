// A device paired behind a receiver, reached through the receiver's transport
// with its device index, in HID++ 1.0 (registers) or HID++ 2.0 (features).
#pragma once

#include "CDevice.h"
#include "SharedEvent.h"

#include <atomic>
#include <cstddef>

class CReceiver;

class CWirelessDevice : public CDevice {
public:
    // Link states.
    static constexpr uint32_t kLinkUnknown = 0, kLinked = 1, kNotLinked = 2;
    // HID++ protocol versions.
    static constexpr int kProtocolUnknown = -1, kHidpp10 = 0, kHidpp20 = 1, kHidpp4x = 2;
    // Battery forms of RefreshBatteryStatus: notification data in the form of
    // register 0x0D (length not 0) or register 0x07 (length 0).
    static constexpr size_t kBatteryForm07 = 0, kBatteryForm0D = 3;

    CWirelessDevice(CReceiver* receiver, uint32_t devType);
    ~CWirelessDevice() override;

    // From the connection notification's parameters (link protocol, flags and
    // kind, wireless product ID low and high byte); 0 for a protocol without
    // a device class (the device is not added then).
    int Init(uint8_t index, const uint8_t* notification, size_t length);
    static uint32_t GetModelId(const uint8_t* notification, size_t length);
    // A repeated connection notification: link state, events, battery.
    // True when it names this device (same ModelID) or the device is in update mode.
    bool Refresh(const uint8_t* notification, size_t length);

    void Stop() override;
    bool IsTag(uint64_t kind, uint64_t value) override;
    FirmwareVersion GetFirmwareVersion() override;
    DJ_STATUS Unpair() override;

    int GetProtocolVersion();
    // 0 with the index in `cache` (kept when known), 8 when the feature is absent.
    DJ_STATUS GetFeatureIndex(uint16_t featureId, std::atomic<uint8_t>& cache);
    // HID++ 2.0 call: `data` holds `length` bytes, sent as parameters and
    // replaced by the reply's.
    DJ_STATUS Function(uint8_t featureIndex, uint8_t function, uint32_t length, uint8_t* data, int* hppStatus);
    DJ_STATUS GetRegister(uint8_t address, uint32_t length, uint8_t* data, int* hppStatus) override;
    DJ_STATUS SetRegister(uint8_t address, uint32_t length, const uint8_t* data, int* hppStatus) override;
    // A register write whatever the link state says.
    DJ_STATUS SetRegisterCommand(uint8_t address, uint32_t length, const uint8_t* data, uint32_t responseLength,
                                 uint8_t* response, int* hppStatus);
    // 0 when a main firmware entity was read, else 8.
    DJ_STATUS GetHPP2FirmwareVersion(FirmwareVersion& version);

    // Reads the battery status (data: three bytes of a battery notification,
    // in the form that `length` names; null: ask the device) and keeps it.
    uint32_t RefreshBatteryStatus(const uint8_t* data, size_t length);
    // The same, raising BATTERY STATUS when a started device's value changed.
    void UpdateBatteryStatus(const uint8_t* data, size_t length);

    void FetchDeviceName();
    void FetchDevicePairingInfo(const uint8_t* notification, size_t length);
    void ResetActivationStatus();
    // Puts the device into its update mode: 0 once the request was written.
    DJ_STATUS ActivateDFUModeOnDevice(CDevice* receiverSide);

    uint32_t GetWirelessStatus() const;
    uint32_t GetBatteryStatus() const;
    uint8_t GetDeviceIndex() const { return index_.load(); }
    uint32_t GetLinkState() const { return linkState_.load(); }
    const SharedEvent& GetConnectedEvent() const { return connected_; }
    const SharedEvent& GetLinkLostEvent() const { return linkLost_; }
    // How many times a connection notification brought the link up (counted
    // before the connected event is set): a wait can tell a return of the
    // link since a moment of its own from one before it.
    uint32_t GetConnectionCount() const { return connections_.load(); }
    // Index of feature 0x1D4B (0xFF until known).
    std::atomic<uint8_t>& WirelessStatusIndex() { return index1D4B_; }

private:
    void WithdrawLinkLoss();
    void ReadFullInformation(const uint8_t* notification, size_t length);
    uint32_t BatteryFromRegisters(const uint8_t* data, size_t length);

    CReceiver* const receiver_;
    std::atomic<uint8_t> index_{0};
    std::atomic<uint32_t> linkState_{kLinkUnknown};
    SharedEvent connected_;
    SharedEvent linkLost_;
    std::atomic<uint32_t> connections_{0};
    std::atomic<int> protocol_{kProtocolUnknown};
    std::atomic<uint8_t> index0003_{0xFF};
    std::atomic<uint8_t> index1000_{0xFF};
    std::atomic<uint8_t> index00C0_{0xFF};
    std::atomic<uint8_t> index1D4B_{0xFF};
    std::atomic<uint32_t> batteryFailures_{0};
};
