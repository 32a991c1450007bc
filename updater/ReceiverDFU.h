#pragma once
// The application's thin wrapper of the receiver update library.
//
// Every operation is virtual, so that a test can put a scripted library in
// its place. Initialize, Deinitialize, getDeviceInfo, doDFU, openReceiver
// and unPairDevice are the calls of the library itself (ReceiverDFU.cpp);
// the recognition operations are built on getDeviceInfo.
#include <cstdint>

// The receiver library's device record, field for field as the application
// reads it (the library's own record type takes its place once the library's
// interface header is in the tree).
struct ReceiverDeviceInfo {
    std::uint32_t DevType = ~0u;    // 0 receiver, 4 receiver in its bootloader
    std::uint64_t Parent = 0;       // the receiver a device is paired behind
    std::uint32_t RadioType = 0;
    std::uint32_t ModelID = 0;      // vendor ID << 16 | product ID
    char Name[80] = {};
    std::uint32_t RadioStatus = 0;
    std::uint32_t Flags = 0;
    std::uint32_t Slider = 0;
    std::uint32_t DFUStatus = 0;
    std::uint32_t Battery = 0;
    char SN[80] = {};
    char FW[80] = {};               // "prefix_major_minor_build"
    char NextFW[80] = {};
    char BL[80] = {};
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    std::uint16_t VersionNumber = 0;  // the USB release number
};

// The library's event kinds and update states that the application uses.
enum ReceiverEvent : int {
    ReceiverEventDeviceArrival = 0,
    ReceiverEventDeviceRemoval = 1,
    ReceiverEventEnumerationComplete = 2,
    ReceiverEventWirelessStatus = 3,
    ReceiverEventDfuProgress = 4,
    ReceiverEventDfuStatusChanged = 6,
};
enum ReceiverDfuStatus : int { ReceiverDfuInitiated = 3, ReceiverDfuFailed = 4, ReceiverDfuSucceeded = 6 };
enum ReceiverLockStatus : int { ReceiverLockClosed = 3, ReceiverLockOpened = 4 };

// The library's event callback: (context, handle, event, parameter).
using ReceiverEventCallback = unsigned (*)(void* context, std::uint64_t handle, int event, std::uint64_t param);

class cReceiverDFU {
public:
    virtual ~cReceiverDFU();

    // Starts the library with the callback; true when it answered Success.
    virtual bool Initialize(ReceiverEventCallback callback, void* context);
    // Stops the library: no callback runs after it returns.
    virtual void Deinitialize();
    virtual bool getDeviceInfo(std::uint64_t handle, ReceiverDeviceInfo& info);
    // DevType 0 and the maker's vendor ID with `pid`.
    virtual bool isReceiver(std::uint64_t handle, int pid);
    // DevType 4 and the maker's vendor ID with `pid`.
    virtual bool isBootloaderReceiver(std::uint64_t handle, int pid);
    virtual bool isChild(std::uint64_t handle, std::uint64_t parent);
    // The device's name contains `text`.
    virtual bool isDevice(std::uint64_t handle, const char* text);
    // The three decimal numbers of the FW text "prefix_a_b_c".
    virtual bool getFWVersion(std::uint64_t handle, int& a, int& b, int& c);
    // Starts the receiver update; true when the library accepted it.
    virtual bool doDFU(std::uint64_t handle, const char* firmware, const char* signature);
    virtual void openReceiver(std::uint64_t handle, int seconds);
    virtual void unPairDevice(std::uint64_t handle);

    // The parse of getFWVersion, on a FW text.
    static bool parseFWVersion(const char* fw, int& a, int& b, int& c);
};
