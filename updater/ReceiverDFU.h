#pragma once
// The application's thin wrapper of the receiver update library.
//
// Every operation is virtual, so that a test can put a scripted library in
// its place. Initialize, Deinitialize, getDeviceInfo, doDFU,
// checkFirmwareFiles, updateEnd, openReceiver and unPairDevice are the calls
// of the library itself (ReceiverDFU.cpp);
// the recognition operations are built on getDeviceInfo.
#include <cstdint>

#include "DIDID.h"

// The parameter of a WIRELESS STATUS event of a receiver: its pairing lock.
enum ReceiverLockStatus : std::uint64_t { ReceiverLockClosed = 3, ReceiverLockOpened = 4 };

class cReceiverDFU {
public:
    virtual ~cReceiverDFU();

    // Starts the library with the callback; true when it answered Success.
    virtual bool Initialize(DJ_CALLBACK callback, void* context);
    // Stops the library: no callback runs after it returns.
    virtual void Deinitialize();
    virtual bool getDeviceInfo(std::uint64_t handle, _DJ_DEVICEINFO& info);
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
    // Whether the receiver's update can write these files (nothing is sent):
    // the library's answer, 0 when it can, with what it found of each file
    // in `check` (whose acceptTestImage the caller sets).
    virtual DJ_STATUS checkFirmwareFiles(std::uint64_t handle, const char* firmware, const char* signature,
                                         DJ_FILECHECK& check);
    // How the library's last update that ended went; false when it cannot tell.
    virtual bool updateEnd(DJ_DFUEND& end);
    virtual void openReceiver(std::uint64_t handle, int seconds);
    virtual void unPairDevice(std::uint64_t handle);

    // The parse of getFWVersion, on a FW text.
    static bool parseFWVersion(const char* fw, int& a, int& b, int& c);
    // An empty record (DevType unknown), as getDeviceInfo's callers start from.
    static _DJ_DEVICEINFO emptyInfo();
};
