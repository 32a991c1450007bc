#pragma once
// One raw HID device as a hardware bus reports it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Types.h"

namespace devio {

class IHardwareBus;

// The kind of connection of a hardware device, as its bus reports it.
enum BusType : int {
    BusTypeUsb = 0,        // USB (also what the HID layer reports unless the transport is Bluetooth)
    BusTypeReceiver = 1,   // a device paired behind a receiver
    BusTypeBluetooth = 2,  // Bluetooth (the HID layer reports 2 for Bluetooth and Bluetooth Low Energy)
    BusTypeBle = 3,        // Bluetooth Low Energy as a Bluetooth device object or the pairing filter reports it
    BusTypeBlepp = 4,      // the Bluetooth Low Energy HID++ transport
};

class IHardwareDevice {
public:
    // One input report. When the flag is true the report's device index
    // (byte 1) is read as 0xFF; the two numbers are passed on unchanged (a
    // device without pieces passes false, 0 and the report length).
    class Read {
    public:
        using Source = IHardwareDevice;
        virtual ~Read() = default;
        virtual void onRead(std::vector<Byte> /*report*/, bool, unsigned int, unsigned int) {}
    };

    // A report was written (or failed).
    class Write {
    public:
        using Source = IHardwareDevice;
        virtual ~Write() = default;
        virtual void onWrite(std::vector<Byte> /*report*/, ErrorCode, unsigned int) {}
    };

    // The device became reachable or unreachable without being unplugged.
    class Connect {
    public:
        using Source = IHardwareDevice;
        virtual ~Connect() = default;
        virtual void onConnect(std::shared_ptr<IHardwareDevice>) {}
        virtual void onDisconnect(std::shared_ptr<IHardwareDevice>) {}
    };

    virtual ~IHardwareDevice() {}

    virtual bool connected() = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
    // `awaitReply`: the report is a command that waits for a reply.
    virtual bool write(std::vector<Byte> report, bool awaitReply) = 0;
    virtual std::weak_ptr<IHardwareBus> bus() = 0;
    // Identifies the device on the machine: equal paths mean the same device.
    virtual std::string path() = 0;
    virtual int pid() = 0;
    virtual std::string name() = 0;
    virtual std::uint32_t activity() = 0;
    virtual BusType bus_type() = 0;
    // The HID++ device index behind a receiver (slot + 1); 0 for a device of its own.
    virtual int bus_port() = 0;
    virtual void storeCommandTime() {}
    virtual int commandTimeoutInMs() { return 3000; }
    virtual int lastResponseTimeMs() { return 0; }
    virtual void setActualResponseTimeMs(int) {}
    virtual void* handle() { return nullptr; }
    virtual bool verify_connection_following_timeout() { return true; }
    virtual std::string common_ancestor() { return path(); }
    virtual int this_piece() { return 2; }
    virtual int expected_piece_mask() { return 2; }
    virtual int piece_max_write_size() { return 20; }
    // True on the thread that delivers this device's input reports: a request
    // made there could never see its reply.
    virtual bool on_input_thread() { return false; }
};

}  // namespace devio
