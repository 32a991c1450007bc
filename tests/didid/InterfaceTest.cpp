// The DJ_ functions against a recording update worker: codes and texts, the
// default record and its text form, the command-line helper, busy refusals,
// update actions and forced updates by device type, unknown handles, moving
// a device, activity watching and the engine log's arguments.
#include "LibraryRig.h"

#include "DJCommandLine.h"
#include "FirmwareRepository.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace didid_test;
using sim::PairedDevice;

namespace {

// A handle that none of the tests' devices is given.
constexpr uint64_t kUnknownHandle = 0x0000000005ABCDEFull;

// A started library over a gaming receiver with a mouse (index 1) and a
// device of an unknown kind (index 2), and a bootloader device.
struct DeviceKinds {
    // The receiver is plugged only after both pairings exist, the bootloader goes straight into
    // the backend, and handles are looked up only after Initialize has enumerated everything.
    DeviceKinds()
    {
        auto& unit = world.AddReceiver(0x5B07, DJ_WIRELESS_GAMING_AMBREL, std::nullopt, false);
        unit.receiver->pair(1, PairedDevice::hidpp10Device(0x4E20));
        PairedDevice unknown = PairedDevice::hidpp10Device(0x4E21);
        unknown.kind = 5;  // no device type: DevType ~0
        unit.receiver->pair(2, unknown);
        unit.plug();
        world.backend->plug(sim::ReceiverBootloader::spec(0x5D07), std::make_shared<sim::ReceiverBootloader>());
        EXPECT_EQ(world.Initialize(), DJ_SUCCESS);
        receiver = world.HandleOf(0x5B07);
        bootloader = world.HandleOf(0x5D07, DJ_DEVICETYPE_HID_BOOTLOADER);
        mouse = world.Paired(receiver, 1);
        unknownKind = world.Paired(receiver, 2);
        EXPECT_NE(receiver, 0u);
        EXPECT_NE(bootloader, 0u);
        EXPECT_NE(mouse, 0u);
        EXPECT_NE(unknownKind, 0u);
        // Kind 5 maps to no device type, shown as DevType 0xFFFFFFFF.
        EXPECT_EQ(world.Info(unknownKind).DevType, 0xFFFFFFFFu);
        // The receiver model is kept so tests can clear and inspect the register accesses it sees.
        model = unit.receiver;
    }
    LibraryWorld world;
    std::shared_ptr<sim::ReceiverModel> model;
    uint64_t receiver = 0, bootloader = 0, mouse = 0, unknownKind = 0;
};

}  // namespace

TEST(Interface, CodeTexts)
{
    const char* const statuses[] = {"Success",           "Invalid Param",    "Invalid Handle",      "Not Supported",
                                    "No FW Update",      "Negative answer",  "Positive answer",     "Low Battery",
                                    "Device Error",      "Too many devices", "Link Loss",           "Resource Error",
                                    "Generic DFU Error", "Critical error",   "A DFU is in progress"};
    const char* const states[] = {"UNKNOWN", "UPTODATE",        "AVAILABLE", "INITIATED",
                                  "FAILED",  "NEWER_SW_NEEDED", "SUCCEEDED", "UNRECOVERABLE"};
    const char* const events[] = {"DEVICE ARRIVAL", "DEVICE REMOVAL",    "ENUMERATION COMPLETE", "WIRELESS STATUS",
                                  "DFU PROGRESS",   "DFU BATTERY CHECK", "DFU STATUS CHANGED",   "BATTERY STATUS",
                                  "USER ACTIVITY",  "DEVICE POWER UP",   "DFU MILESTONE",        "PAIRING STATUS"};
    struct Set {
        const char* (*toString)(uint32_t);
        const char* const* texts;
        uint32_t count;
        const char* beyond;
    };
    // Each converter maps codes 0 to count-1 onto its table in order (15 statuses, 8 states, 12
    // events). Every code from count upward, including the largest unsigned values, maps onto one
    // fallback text.
    const Set sets[] = {
        {DJ_ErrorToString, statuses, 15, "DJ_ErrorToString needs to be updated"},
        {DJ_DFUStateToString, states, 8, "DJ_DFUStateToString needs to be updated"},
        {DJ_EventToString, events, 12, "DJ_EventToString needs to be updated"},
    };
    for (const Set& set : sets) {
        SCOPED_TRACE(set.beyond);
        for (uint32_t code = 0; code < set.count; ++code)
            EXPECT_STREQ(set.toString(code), set.texts[code]);
        for (uint32_t code : {set.count, set.count + 1, 0x7FFFFFFFu, 0xFFFFFFFFu})
            EXPECT_STREQ(set.toString(code), set.beyond);
    }
}

TEST(Interface, DefaultRecordAndUnknownHandlesBeforeInitialize)
{
    _DJ_DEVICEINFO info;
    // Filling the record with 0x5A first exposes any field or padding byte the call leaves
    // unwritten.
    std::memset(&info, 0x5A, sizeof info);
    // The default receiver handle answers even before Initialize, with fixed values.
    ASSERT_EQ(DJ_GetDeviceInfo(DJ_DEFAULT_RECEIVER_HANDLE, &info), DJ_SUCCESS);
    EXPECT_EQ(info.DevType, 0u);
    EXPECT_EQ(info.Parent, ~uint64_t(0));
    EXPECT_EQ(info.RadioType, 4u);
    EXPECT_EQ(info.ModelID, 0u);
    EXPECT_STREQ(info.Name, "Generic Receiver");
    EXPECT_EQ(info.RadioStatus, 3u);
    EXPECT_EQ(info.Flags, 6u);
    EXPECT_EQ(info.Slider, 0u);
    EXPECT_EQ(info.DFUStatus, 1u);
    EXPECT_EQ(info.Battery, 1u);
    for (const char* field : {info.SN, info.FW, info.NextFW, info.BL})
        EXPECT_EQ(std::string(field, 80), std::string(80, '\0'));
    EXPECT_EQ(info.VendorID | info.ProductID | info.VersionNumber, 0);
    // The padding is zero too: the record's bytes at the interface's offsets.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    for (size_t offset : {4u, 5u, 6u, 7u, 450u, 451u, 452u, 453u, 454u, 455u})
        EXPECT_EQ(bytes[offset], 0) << offset;
    uint32_t word = 0;
    // Reading raw words at fixed offsets checks the layout itself, so moving or resizing a field
    // fails here even when the named fields still compare equal.
    std::memcpy(&word, bytes + 108, 4);
    EXPECT_EQ(word, 6u);  // Flags
    std::memcpy(&word, bytes + 104, 4);
    EXPECT_EQ(word, 3u);  // RadioStatus
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 24)), "Generic Receiver");

    EXPECT_EQ(DJ_GetDeviceInfo(DJ_DEFAULT_RECEIVER_HANDLE, nullptr), DJ_INVALID_PARAM);
    // The null check comes before the handle lookup, so an unknown handle with a null record gives
    // DJ_INVALID_PARAM.
    EXPECT_EQ(DJ_GetDeviceInfo(kUnknownHandle, nullptr), DJ_INVALID_PARAM);
    // Unknown handles and handle 0 give DJ_DEVICE_ERROR here, while the other calls answer
    // DJ_INVALID_HANDLE for unknown handles.
    EXPECT_EQ(DJ_GetDeviceInfo(kUnknownHandle, &info), DJ_DEVICE_ERROR);
    EXPECT_EQ(DJ_GetDeviceInfo(0, &info), DJ_DEVICE_ERROR);
    // Destroys the CEnumerator singleton so no state from this test carries into the next.
    Singleton<CEnumerator>::Destroy();
}

TEST(Interface, LibraryVersionAndUnsupported)
{
    uint32_t major = 7, minor = 8, build = 9;
    // Success leaves the three outputs as the caller set them; any null pointer is refused.
    EXPECT_EQ(DJ_GetDIDIDVersion(&major, &minor, &build), DJ_SUCCESS);
    EXPECT_EQ(major, 7u);  // left as the caller set them
    EXPECT_EQ(minor, 8u);
    EXPECT_EQ(build, 9u);
    EXPECT_EQ(DJ_GetDIDIDVersion(nullptr, &minor, &build), DJ_INVALID_PARAM);
    EXPECT_EQ(DJ_GetDIDIDVersion(&major, nullptr, &build), DJ_INVALID_PARAM);
    EXPECT_EQ(DJ_GetDIDIDVersion(&major, &minor, nullptr), DJ_INVALID_PARAM);
    uint64_t handle = 0;
    // Both forms answer DJ_NOT_SUPPORTED and never write the handle.
    EXPECT_EQ(DJ_GetDefaultReceiver(&handle), DJ_NOT_SUPPORTED);
    EXPECT_EQ(DJ_GetDefaultWirelessDevice(&handle), DJ_NOT_SUPPORTED);
    EXPECT_EQ(DJ_GetDefaultReceiver(), DJ_NOT_SUPPORTED);
    EXPECT_EQ(DJ_GetDefaultWirelessDevice(), DJ_NOT_SUPPORTED);
    EXPECT_EQ(handle, 0u);

    char text[16] = "x";
    uint32_t size = sizeof text;
    uint16_t percentage = 0;
    // A null buffer, a size of 0 and a null size pointer are each refused before anything is
    // written, so the text keeps its "x".
    EXPECT_EQ(DJ_GetEngineLog(nullptr, &size, &percentage), DJ_INVALID_PARAM);
    size = 0;
    EXPECT_EQ(DJ_GetEngineLog(text, &size, &percentage), DJ_INVALID_PARAM);
    EXPECT_EQ(DJ_GetEngineLog(text, nullptr, &percentage), DJ_INVALID_PARAM);
    EXPECT_STREQ(text, "x");
}

TEST(Interface, DevInfoToString)
{
    _DJ_DEVICEINFO info;
    ASSERT_EQ(DJ_GetDeviceInfo(DJ_DEFAULT_RECEIVER_HANDLE, &info), DJ_SUCCESS);
    char text[DJ_DEVINFO_STRING_MAX];
    // Fields print as "Name [value]" joined by newlines, with no trailing newline. Parent and
    // ModelID print in hex with a "0X" prefix and lowercase digits, and BL is not printed. The
    // return value is the text's length.
    const std::string expected =
        "DevType [0]\nParent [0Xffffffffffffffff]\nRadioType [4]\nModelID [0X0]\n"
        "Name [Generic Receiver]\nRadioStatus [3]\nFlags [6]\nSlider [0]\nDFUStatus [1]\n"
        "Battery [1]\nSN []\nFW []\nNextFW []";
    EXPECT_EQ(DJ_DevInfoToString(&info, text), int(expected.size()));
    EXPECT_EQ(std::string(text), expected);

    // The longest text: every number at its widest, every text field full and
    // unterminated (read no further than 79 characters).
    std::memset(&info, 0, sizeof info);
    // 0x80000000 is the widest value because these fields print as signed decimal: "-2147483648"
    // is 11 characters.
    info.DevType = 0x80000000u;
    info.Parent = 0x8123456789ABCDEFull;
    for (uint32_t* field :
         {&info.RadioType, &info.RadioStatus, &info.Flags, &info.Slider, &info.DFUStatus, &info.Battery})
        *field = 0x80000000u;
    info.ModelID = 0xFFFFFFFFu;
    // The text fields have no terminator, so the converter must stop at 79 characters on its own.
    std::memset(info.Name, 'N', sizeof info.Name);
    std::memset(info.SN, 'S', sizeof info.SN);
    std::memset(info.FW, 'F', sizeof info.FW);
    std::memset(info.NextFW, 'X', sizeof info.NextFW);
    std::memset(text, '#', sizeof text);
    const int length = DJ_DevInfoToString(&info, text);
    // The widest record fills the buffer exactly: DJ_DEVINFO_STRING_MAX - 1 characters plus the
    // terminator.
    EXPECT_EQ(length, DJ_DEVINFO_STRING_MAX - 1);
    EXPECT_EQ(text[length], '\0');
    const std::string written(text);
    EXPECT_NE(written.find("DevType [-2147483648]\nParent [0X8123456789abcdef]"), std::string::npos);
    EXPECT_NE(written.find("Name [" + std::string(79, 'N') + "]\n"), std::string::npos);
    EXPECT_NE(written.find("NextFW [" + std::string(79, 'X') + "]"), std::string::npos);
    // A null record gives 0 and leaves an empty string; a null buffer gives 0.
    EXPECT_EQ(DJ_DevInfoToString(nullptr, text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(DJ_DevInfoToString(&info, nullptr), 0);
}

TEST(Interface, CommandLineParam)
{
    const std::string long79(79, 'v');
    const std::string long80(80, 'v');
    struct Case {
        const char* commandLine;
        const char* key;
        int result;
        const char* value;
    };
    // The value may be 79 characters long; 80 fails.
    const std::string exact = "-k=" + long79;
    const std::string over = "-k=" + long80;
    // 77 spaces put "-k=" at positions 77 to 79. Position 79 is the 80th character, so the key is
    // not wholly within the first 79 and is not found.
    const std::string farKey = std::string(77, ' ').append("-k=1");
    // Key matching ignores case but the value keeps its case. A value ends at a space or tab
    // unless quoted, an unclosed quote fails, and an empty value still succeeds.
    const Case cases[] = {
        {"-forcedir=/tmp/images -skipdongle", "-forcedir=", 1, "/tmp/images"},
        {"-skipdongle -forcedir=/tmp/images", "-forcedir=", 1, "/tmp/images"},
        {"-ForceDir=/Tmp/Images -x", "-forcedir=", 1, "/Tmp/Images"},  // text case ignored, value case kept
        {"-forcedir=/tmp", "-FORCEDIR=", 1, "/tmp"},                   // key case ignored
        {"-dir=\"/a b/c\" -x", "-dir=", 1, "/a b/c"},                  // quoted
        {"-dir=\"/a b/c -x", "-dir=", 0, nullptr},                     // unclosed quote
        {"-dir=\"\"", "-dir=", 1, ""},
        {"-dir= -x", "-dir=", 1, ""},
        {"-dir=a\tb", "-dir=", 1, "a"},
        {"-other=1", "-dir=", 0, nullptr},
        {exact.c_str(), "-k=", 1, long79.c_str()},
        {over.c_str(), "-k=", 0, nullptr},    // value over 79
        {farKey.c_str(), "-k=", 0, nullptr},  // key beyond the first 79 characters
        {"", "-k=", 0, nullptr},
        {"-k=1", "", 0, nullptr},
        {nullptr, "-k=", 0, nullptr},
        {"-k=1", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.commandLine ? c.commandLine : "<null>") << " / "
                                        << (c.key ? c.key : "<null>"));
        char value[kCommandLineParamMax + 1];
        // Filling with '#' exposes a missing terminator or an unwritten value in the comparison.
        std::memset(value, '#', sizeof value);
        EXPECT_EQ(GetCommandLineParam(c.commandLine, c.key, value), c.result);
        // After a failed lookup only the result is checked, not the output.
        if (c.value) {
            EXPECT_EQ(std::string(value), c.value);
        }
    }
    // A null output buffer gives 0.
    EXPECT_EQ(GetCommandLineParam("-k=1", "-k=", nullptr), 0);
}

// Every function that an update in progress refuses, and the ones it does not.
TEST(Interface, BusyWorker)
{
    DeviceKinds kinds;
    kinds.world.worker.busy = true;
    // Clearing the model's accesses first means only calls made during this test can show.
    kinds.model->clearAccesses();
    struct Case {
        const char* call;
        std::function<DJ_STATUS()> run;
        DJ_STATUS result;
    };
    const uint64_t r = kinds.receiver, m = kinds.mouse;
    // ScanActivity(50) is refused as busy although 50 is also too short (see ScanActivity below),
    // so the busy check comes first. Stopping the watch with 0, cancelling (action 2), setting
    // upgrade type 2 (action 4) and reading device info still go through.
    const Case cases[] = {
        {"DisconnectDevice", [&] { return DJ_DisconnectDevice(m); }, DJ_DFU_IN_PROGRESS},
        {"MoveDevice", [&] { return DJ_MoveDevice(m, r); }, DJ_DFU_IN_PROGRESS},
        {"OpenReceiver", [&] { return DJ_OpenReceiver(r, 30); }, DJ_DFU_IN_PROGRESS},
        {"ScanActivity(100)", [&] { return DJ_ScanActivity(100); }, DJ_DFU_IN_PROGRESS},
        {"ScanActivity(50)", [&] { return DJ_ScanActivity(50); }, DJ_DFU_IN_PROGRESS},
        {"ScanActivity(0)", [&] { return DJ_ScanActivity(0); }, DJ_SUCCESS},
        {"DFUAction(update)", [&] { return DJ_DFUAction(r, 0, 0); }, DJ_DFU_IN_PROGRESS},
        {"DFUAction(recovery)", [&] { return DJ_DFUAction(m, 3, 0); }, DJ_DFU_IN_PROGRESS},
        {"DFUAction(cancel)", [&] { return DJ_DFUAction(r, 2, 0); }, DJ_SUCCESS},
        {"DFUAction(type 2)", [&] { return DJ_DFUAction(r, 4, 0); }, DJ_SUCCESS},
        {"ForceDFU", [&] { return DJ_ForceDFU(r, 1, 0, "/fw.hex", 0, nullptr); }, DJ_DFU_IN_PROGRESS},
        {"ForceDFU(oldest)", [&] { return DJ_ForceDFU(m, 1, 1, nullptr, 0, nullptr); }, DJ_DFU_IN_PROGRESS},
        {"GetDeviceInfo",
         [&] {
             _DJ_DEVICEINFO i;
             return DJ_GetDeviceInfo(m, &i);
         },
         DJ_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.run(), c.result) << c.call;
    // Each refusal happens before any register access, worker request or removal event.
    EXPECT_TRUE(kinds.model->accesses().empty());  // nothing reached the receiver
    EXPECT_TRUE(kinds.world.worker.Requests().empty());
    EXPECT_EQ(kinds.world.client.Count(DJ_EVENT_DEVICE_REMOVAL), 0u);
}

TEST(Interface, UnknownHandles)
{
    DeviceKinds kinds;
    const uint64_t r = kinds.receiver;
    _DJ_DEVICEINFO info;
    EXPECT_EQ(DJ_GetDeviceInfo(kUnknownHandle, &info), DJ_DEVICE_ERROR);
    EXPECT_EQ(DJ_DisconnectDevice(kUnknownHandle), DJ_INVALID_HANDLE);
    EXPECT_EQ(DJ_OpenReceiver(kUnknownHandle, 30), DJ_INVALID_HANDLE);
    EXPECT_EQ(DJ_MoveDevice(kUnknownHandle, r), DJ_INVALID_HANDLE);
    EXPECT_EQ(DJ_DFUAction(kUnknownHandle, 0, 0), DJ_INVALID_HANDLE);
    EXPECT_EQ(DJ_DFUAction(kUnknownHandle, 1, 0), DJ_INVALID_HANDLE);
    EXPECT_EQ(DJ_ForceDFU(kUnknownHandle, 0, 1, nullptr, 0, nullptr), DJ_INVALID_HANDLE);
    // The default record's handle has a record: without a path it answers
    // as any receiver does (the worker, which knows no such device, is asked
    // nothing).
    EXPECT_EQ(DJ_ForceDFU(DJ_DEFAULT_RECEIVER_HANDLE, 0, 0, nullptr, 0, nullptr), DJ_NOT_SUPPORTED);
    // The default record has no receiver behind it to open, so OpenReceiver refuses its handle.
    EXPECT_EQ(DJ_OpenReceiver(DJ_DEFAULT_RECEIVER_HANDLE, 30), DJ_INVALID_HANDLE);
    EXPECT_TRUE(kinds.world.worker.Requests().empty());
    EXPECT_TRUE(kinds.world.worker.EventsSet().empty());
    // No update has ended: the end names no device.
    DJ_DFUEND ended{};
    // The handle is preset to a real device so the call's zeroing of it shows.
    ended.handle = r;
    EXPECT_EQ(DJ_GetDFUEnd(nullptr), DJ_INVALID_PARAM);
    EXPECT_EQ(DJ_GetDFUEnd(&ended), DJ_SUCCESS);
    EXPECT_EQ(ended.handle, 0u);
    EXPECT_EQ(ended.imageRefused, 0u);
}

TEST(Interface, UpdateActionsByDeviceType)
{
    DeviceKinds kinds;
    RecordingWorker& worker = kinds.world.worker;
    struct Case {
        const char* device;
        uint64_t handle;
        uint32_t action;
        DJ_STATUS result;
        int operation;  // -1: no update asked for
    };
    const uint64_t r = kinds.receiver, b = kinds.bootloader, m = kinds.mouse, u = kinds.unknownKind;
    // Action 0 picks the operation by device kind: ReceiverDFU for the receiver, ReceiverRecovery
    // for the bootloader, WirelessDFU for a paired device. Action 3 picks UnpairedRecovery for the
    // receiver and PairedRecovery for the other two. Unknown kinds and actions such as 6 or
    // 0xFFFFFFFF are not supported, and an unknown handle is reported before its action is looked
    // at.
    const Case cases[] = {
        {"receiver", r, 0, DJ_SUCCESS, ReceiverDFU},
        {"bootloader", b, 0, DJ_SUCCESS, ReceiverRecovery},
        {"mouse", m, 0, DJ_SUCCESS, WirelessDFU},
        {"unknown kind", u, 0, DJ_NOT_SUPPORTED, -1},
        {"default record", DJ_DEFAULT_RECEIVER_HANDLE, 0, DJ_SUCCESS, ReceiverDFU},
        {"receiver", r, 3, DJ_SUCCESS, UnpairedRecovery},
        {"bootloader", b, 3, DJ_SUCCESS, PairedRecovery},
        {"mouse", m, 3, DJ_SUCCESS, PairedRecovery},
        {"unknown kind", u, 3, DJ_NOT_SUPPORTED, -1},
        {"receiver", r, 6, DJ_NOT_SUPPORTED, -1},
        {"mouse", m, 0xFFFFFFFF, DJ_NOT_SUPPORTED, -1},
        {"unknown handle", kUnknownHandle, 6, DJ_INVALID_HANDLE, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " action " << c.action);
        // Counting requests before each call shows that a refused call asks the worker for
        // nothing.
        const size_t before = worker.Requests().size();
        // The third argument reaches the request unchanged (action 3 sends 4). No paths are given,
        // and the worker records each as "<null>".
        EXPECT_EQ(DJ_DFUAction(c.handle, c.action, int(c.action) + 1), c.result);
        const auto requests = worker.Requests();
        if (c.operation < 0) {
            EXPECT_EQ(requests.size(), before);
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back(),
                  (DFURequest{c.handle, DFUOperations(c.operation), int(c.action) + 1, "<null>", "<null>"}));
    }
    // The worker's answer comes back.
    worker.result = DJ_NO_FW_UPDATE;
    EXPECT_EQ(DJ_DFUAction(m, 0, 0), DJ_NO_FW_UPDATE);

    // Actions 1 and 2 set the worker's events; 4 and 5 the upgrade type, for any handle.
    EXPECT_EQ(DJ_DFUAction(u, 1, 0), DJ_SUCCESS);
    EXPECT_EQ(DJ_DFUAction(r, 2, 0), DJ_SUCCESS);
    EXPECT_EQ(worker.EventsSet(), (std::vector<DFUWorkerEvent>{DFU_EVENT_CLIENT_ACTION, DFU_EVENT_CANCEL}));
    // Action 5 sets type 1 and action 4 sets type 2, whatever the handle; each change triggers one
    // refresh, so two calls add 2.
    const int refreshes = worker.Refreshes();
    EXPECT_EQ(DJ_DFUAction(kUnknownHandle, 5, 0), DJ_SUCCESS);
    EXPECT_EQ(FirmwareRepository::g_UpgradeType.load(), 1u);
    EXPECT_EQ(DJ_DFUAction(0, 4, 0), DJ_SUCCESS);
    EXPECT_EQ(FirmwareRepository::g_UpgradeType.load(), 2u);
    EXPECT_EQ(worker.Refreshes(), refreshes + 2);
    // No guard is used here, so type 1 is put back by hand for later tests.
    FirmwareRepository::g_UpgradeType = 1;
}

TEST(Interface, ForcedUpdates)
{
    DeviceKinds kinds;
    RecordingWorker& worker = kinds.world.worker;
    // Crash-test file names are built inside this folder.
    worker.SetDFUPath("/updates");
    struct Case {
        const char* what;
        uint64_t handle;
        int forceOldest;
        const char* firmware;
        int forceCrash;
        const char* signature;
        DJ_STATUS result;
        DFURequest request;  // handle 0: none asked for
    };
    const uint64_t r = kinds.receiver, b = kinds.bootloader, m = kinds.mouse;
    // Forcing the oldest wins over any paths and sends none. Receivers and bootloaders pass the
    // signature on, while a paired device drops it. Without a file and without a crash request
    // nothing is asked. A crash request replaces any given file with "<DFU
    // path>/<name>_CRASHME.<ext>", whose name and extension depend on the kind, and drops the
    // signature.
    const Case cases[] = {
        {"oldest ignores the paths",
         r,
         1,
         "/fw.hex",
         1,
         "/fw.pkcs1",
         DJ_SUCCESS,
         {r, ResetToOldestDFU, 3, "<null>", "<null>"}},
        {"receiver file and signature",
         r,
         0,
         "/fw.hex",
         0,
         "/fw.pkcs1",
         DJ_SUCCESS,
         {r, ForcedReceiverDFU, 3, "/fw.hex", "/fw.pkcs1"}},
        {"receiver file", r, 0, "/fw.hex", 0, nullptr, DJ_SUCCESS, {r, ForcedReceiverDFU, 3, "/fw.hex", "<null>"}},
        {"bootloader file and signature",
         b,
         0,
         "/fw.hex",
         0,
         "/s",
         DJ_SUCCESS,
         {b, ForcedReceiverDFU, 3, "/fw.hex", "/s"}},
        {"paired device: no signature",
         m,
         0,
         "/m.bin",
         0,
         "/s",
         DJ_SUCCESS,
         {m, ForcedWirelessDFU, 3, "/m.bin", "<null>"}},
        {"no file", r, 0, nullptr, 0, "/s", DJ_NOT_SUPPORTED, {0, WirelessDFU, 0, "", ""}},
        {"receiver crash file",
         r,
         0,
         nullptr,
         1,
         "/s",
         DJ_SUCCESS,
         {r, ForcedReceiverDFU, 3, "/updates/RQR_012_CRASHME.hex", "<null>"}},
        {"paired crash file",
         m,
         0,
         "/m.bin",
         1,
         nullptr,
         DJ_SUCCESS,
         {m, ForcedWirelessDFU, 3, "/updates/RQM_005_CRASHME.bin", "<null>"}},
        {"bootloader crash file",
         b,
         0,
         nullptr,
         1,
         nullptr,
         DJ_SUCCESS,
         {b, ForcedReceiverDFU, 3, "/updates/UNK_000_CRASHME.bin", "<null>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = worker.Requests().size();
        // Every case passes 3, which each recorded request carries.
        EXPECT_EQ(DJ_ForceDFU(c.handle, 3, c.forceOldest, c.firmware, c.forceCrash, c.signature), c.result);
        const auto requests = worker.Requests();
        if (c.request.handle == 0) {
            EXPECT_EQ(requests.size(), before);
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back(), c.request);
    }
    // A crash-test path that does not fit is refused.
    worker.SetDFUPath(std::string(520, 'd'));
    const size_t before = worker.Requests().size();
    EXPECT_EQ(DJ_ForceDFU(r, 0, 0, nullptr, 1, nullptr), DJ_INVALID_PARAM);
    EXPECT_EQ(worker.Requests().size(), before);
    worker.SetDFUPath(std::string(490, 'd'));
    EXPECT_EQ(DJ_ForceDFU(r, 0, 0, nullptr, 1, nullptr), DJ_SUCCESS);
    EXPECT_EQ(worker.Requests().back().firmware, std::string(490, 'd') + "/RQR_012_CRASHME.hex");
}

// Unpairs the device, then opens the receiver's lock for 30 s; a failed
// unpairing opens nothing.
TEST(Interface, MoveDevice)
{
    DeviceKinds kinds;
    kinds.model->clearAccesses();
    EXPECT_EQ(DJ_MoveDevice(kinds.mouse, kinds.receiver), DJ_SUCCESS);
    // Each step is exactly one write to register 0xB2: first the unpairing of index 1, then the
    // opening for 30.
    EXPECT_EQ(RegisterWrites(*kinds.model, 0xB2, {3, 1, 0}), 1u);
    EXPECT_EQ(RegisterWrites(*kinds.model, 0xB2, {1, 0, 30}), 1u);
    // The removal event names the moved mouse, and a wireless status event arrives as well.
    ASSERT_TRUE(kinds.world.client.WaitFor(DJ_EVENT_DEVICE_REMOVAL));
    EXPECT_EQ(kinds.world.client.Events(DJ_EVENT_DEVICE_REMOVAL).front().handle, kinds.mouse);
    ASSERT_TRUE(kinds.world.client.WaitFor(DJ_EVENT_WIRELESS_STATUS));

    kinds.model->clearAccesses();
    EXPECT_EQ(DJ_MoveDevice(kinds.bootloader, kinds.receiver), DJ_NOT_SUPPORTED);  // no pairing to undo
    // The unknown target handle is reported before anything is written, so no opening write is
    // seen.
    EXPECT_EQ(DJ_MoveDevice(kinds.unknownKind, kUnknownHandle), DJ_INVALID_HANDLE);
    EXPECT_EQ(RegisterWrites(*kinds.model, 0xB2, {1}), 0u);
}

TEST(Interface, ScanActivity)
{
    DeviceKinds kinds;
    // A 5 ms first wait keeps the test from waiting long once watching starts.
    GetDJSettings().activityFirstWaitMs = 5;
    auto watching = [&] {
        // Each GetDevice is matched by ReleaseDevice before the lambda returns.
        CDevice* device = kinds.world.Enumerator().GetDevice(kinds.receiver);
        const bool running = dynamic_cast<CReceiver*>(device)->IsActivityRunning();
        kinds.world.Enumerator().ReleaseDevice(device);
        return running;
    };
    ASSERT_FALSE(watching());
    // Intervals below 100 are refused and leave both the watch and the stored interval unchanged.
    // 200 starts watching and stores 200; 0 stops it and clears the interval.
    EXPECT_EQ(DJ_ScanActivity(50), DJ_INVALID_PARAM);  // too short: nothing changes
    EXPECT_EQ(DJ_ScanActivity(99), DJ_INVALID_PARAM);
    EXPECT_FALSE(watching());
    EXPECT_EQ(kinds.world.Enumerator().GetActivityInterval(), 0u);
    EXPECT_EQ(DJ_ScanActivity(200), DJ_SUCCESS);
    EXPECT_TRUE(watching());
    EXPECT_EQ(kinds.world.Enumerator().GetActivityInterval(), 200u);
    EXPECT_EQ(DJ_ScanActivity(0), DJ_SUCCESS);
    EXPECT_FALSE(watching());
    EXPECT_EQ(kinds.world.Enumerator().GetActivityInterval(), 0u);
}
