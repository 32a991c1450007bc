// The device classes: the record and use count of every device, paired devices
// made from their connection notification behind a simulated receiver
// (protocols, battery, firmware, name, pairing information, link state, update
// mode entry) and the receiver's bootloader device with its version text.
#include "ReceiverHost.h"

#include "DJProductIds.h"
#include "ProductIds.h"
#include "sim/features/BatteryFeatures.h"
#include "sim/features/BootloaderControlFeatures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

using namespace didid_test;
using Bytes = std::vector<uint8_t>;
using sim::PairedDevice;
using sim::RegisterFault;

namespace {

constexpr uint16_t kMouse = kMouseWirelessPid;
// Compilation fails if the test's product ID and the library's copy ever differ.
static_assert(kMouseWirelessPid == devio::pids::MouseWireless, "the library's copy of the mouse's wireless product ID");

// Builds a HID++ 1.0 paired device with the given protocol and kind bytes. The defaults are
// protocol 4, kind 2 and the mouse's wireless product ID.
PairedDevice Hidpp10(uint8_t protocol = 4, uint8_t kind = 2, uint16_t wpid = kMouse)
{
    PairedDevice d = PairedDevice::hidpp10Device(wpid);
    d.protocol = protocol;
    d.kind = kind;
    return d;
}

// A HID++ 2.0 mouse with battery and bootloader control, as the receiver forwards to it.
struct Hidpp20Mouse {
    // The feature pointers are kept so that tests can change the battery level, or count
    // update-mode entries, after pairing.
    Hidpp20Mouse()
    {
        model = std::make_shared<sim::CoreDevice>(true);
        battery = std::make_shared<sim::BatteryLevelStatusFeature>();
        // ActivateUpdateMode removes the same ID, 0x00C0, to take this feature away.
        dfu = std::make_shared<sim::BootloaderControlFeature>(0x00C0);
        model->addFeature(battery);
        model->addFeature(dfu);
    }
    PairedDevice Paired() const { return PairedDevice::hidpp20Device(model); }
    std::shared_ptr<sim::CoreDevice> model;
    std::shared_ptr<sim::BatteryLevelStatusFeature> battery;
    std::shared_ptr<sim::BootloaderControlFeature> dfu;
};

}  // namespace

// ---- CDevice ----

TEST(DeviceRecord, NewRecordAndFirmwareStrings)
{
    // The device has no receiver (nullptr) and DevType 1. A new record shows placeholder firmware
    // strings and an empty bootloader string.
    CWirelessDevice device(nullptr, 1);
    _DJ_DEVICEINFO info = device.GetDeviceInfo();
    EXPECT_STREQ(info.FW, "UNK_000_000_00000");
    EXPECT_STREQ(info.NextFW, "UNK_000_000_00000");
    EXPECT_STREQ(info.BL, "");
    EXPECT_EQ(info.DevType, 1u);

    // The first call changes the next firmware and gives 1. Setting the same text again gives 0.
    EXPECT_EQ(device.SetNextFWVersion("RQM_006_000_00010"), 1);
    EXPECT_EQ(device.SetNextFWVersion("RQM_006_000_00010"), 0);

    FirmwareVersion version("RQM_05_02_0014_03_07");
    version.major = 0;
    // With a major of 0, both the firmware and bootloader strings stay as they were.
    device.SetFirmwareVersion(version);  // major 0 changes nothing
    info = device.GetDeviceInfo();
    EXPECT_STREQ(info.FW, "UNK_000_000_00000");
    EXPECT_STREQ(info.BL, "");
    version.major = 5;
    // "RQM_05_02_0014_03_07" shows as "RQM_005_002_00014" with bootloader "BL_003_007". The parts
    // are padded to three, three and five digits.
    device.SetFirmwareVersion(version);
    info = device.GetDeviceInfo();
    EXPECT_STREQ(info.FW, "RQM_005_002_00014");
    EXPECT_STREQ(info.BL, "BL_003_007");
    EXPECT_STREQ(info.NextFW, "RQM_006_000_00010");

    device.SetName(std::string(120, 'n').c_str());
    // A 120-character name is stored cut to 79 characters.
    EXPECT_EQ(std::strlen(device.GetDeviceInfo().Name), 79u);
    device.SetDFUStatus(DJ_DFU_AVAILABLE);
    EXPECT_EQ(device.GetDFUStatus(), uint32_t(DJ_DFU_AVAILABLE));
}

TEST(DeviceRecord, ClassesByDevType)
{
    struct Case {
        uint32_t devType;
        const char* firmware;
        const char* device;
    };
    // DevTypes 4, 6 and 9, and the unknown type, all give "UNK" and "dev". Types 2 and 3 share the
    // "RQK" firmware class but differ in their device class name.
    const Case cases[] = {{0, "RQR", "rcv"},
                          {1, "RQM", "mse"},
                          {2, "RQK", "kbd"},
                          {3, "RQK", "nmp"},
                          {4, "UNK", "dev"},
                          {5, "RQM", "mse"},
                          {6, "UNK", "dev"},
                          {7, "RQM", "mse"},
                          {8, "RQM", "mse"},
                          {9, "UNK", "dev"},
                          {kDevTypeUnknown, "UNK", "dev"}};
    for (const Case& c : cases) {
        CWirelessDevice device(nullptr, c.devType);
        EXPECT_STREQ(device.GetFirmwareClass(), c.firmware) << c.devType;
        EXPECT_STREQ(device.GetDeviceClassName(), c.device) << c.devType;
    }
}

TEST(DeviceRecord, UseCountKeepsTheDeviceUntilItsUsersLeave)
{
    CWirelessDevice device(nullptr, 1);
    // Lock gives 1 while the device is not closing.
    ASSERT_EQ(device.Lock(), 1);  // a caller besides the map
    // This Unlock drops the map's own use, so only the caller's Lock from the line above remains.
    device.Unlock();              // the map's own use
    std::atomic<bool> waited{false};
    auto remover = std::async(std::launch::async, [&] {
        // WaitForLock marks the device as closing, then blocks until the last use ends.
        device.WaitForLock();
        waited = true;
    });
    // The test waits until closing is visible, so the refused Lock below is not racing the
    // remover.
    ASSERT_TRUE(WaitUntil([&] { return device.IsClosing(); }));
    EXPECT_EQ(device.Lock(), 0);  // closing: no new users
    // Still waiting for the use held: nothing shows a wait that goes on, so a
    // short pause gives a wrong return its chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(waited);
    // Dropping the last use lets WaitForLock return.
    device.Unlock();
    remover.get();
    EXPECT_TRUE(waited);
}

// ---- paired devices: made from the connection notification ----

TEST(PairedDevice, InitByLinkProtocol)
{
    struct Case {
        uint32_t receiverType;
        uint8_t protocol;
        uint8_t kind;
        bool made;
        uint32_t devType, radioType, modelId, radioStatus;
        bool full;  // name, pairing information and firmware read
    };
    // Expected model IDs are built from wpid as each row shows. Protocols 8, 9 and 11 give no
    // device at all.
    const uint32_t wpid = kMouse;
    const Case cases[] = {
        {9, 1, 2, true, 1, 1, 0x10000 | wpid, 0, true},
        {9, 2, 3, true, 1, 0, 0x20000 | (wpid >> 8), 5, false},
        {9, 3, 1, true, 2, 9, 0x30000 | wpid, 0, true},
        {9, 4, 2, true, 1, 9, 0x30000 | wpid, 0, true},
        {9, 12, 3, true, 3, 9, 0x30000 | wpid, 0, true},
        {9, 5, 4, true, 5, 5, 0x30000 | wpid, 0, true},
        {9, 6, 7, true, 6, 9, 0, 0, true},
        {9, 7, 8, true, 7, 9, 0, 0, true},
        {9, 10, 12, true, 11, 9, 0, 0, true},
        {9, 13, 5, true, kDevTypeUnknown, 9, 0, 0, true},
        {9, 8, 2, false, 0, 0, 0, 0, false},
        {9, 9, 2, false, 0, 0, 0, 0, false},
        {9, 11, 2, false, 0, 0, 0, 0, false},
        {0, 4, 2, true, 1, 0, 0x30000 | wpid, 5, false},
        {3, 4, 0, true, kDevTypeUnknown, 3, 0x30000 | wpid, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "receiver " << c.receiverType << " protocol " << int(c.protocol));
        // Each row gets its own simulated receiver of the given type, with the device paired at
        // index 1.
        ReceiverRig rig(c.receiverType);
        PairedDevice paired = Hidpp10(c.protocol, c.kind);
        paired.name = "Lumisk";
        // StartWith gives the paired device's handle, or 0 when no device was made.
        const uint64_t handle = rig.StartWith(paired);
        ASSERT_NE(rig.receiver, nullptr);
        EXPECT_EQ(rig.host.Pending(), 0);
        if (!c.made) {
            EXPECT_EQ(handle, 0u);
            // The only arrival is the receiver's own.
            EXPECT_EQ(rig.host.Count(DJ_EVENT_DEVICE_ARRIVAL), 1u);  // the receiver's only
            EXPECT_EQ(rig.receiver->GetLinkLossEvent(1), nullptr);
            continue;
        }
        ASSERT_NE(handle, 0u);
        // The handle's top byte holds the device index, which is 1.
        EXPECT_EQ(handle >> 24, 0x01u);  // index 1 in bits 24-31
        const _DJ_DEVICEINFO info = rig.host.Info(handle);
        EXPECT_EQ(info.DevType, c.devType);
        EXPECT_EQ(info.Parent, rig.receiver->GetHandle());
        EXPECT_EQ(info.RadioType, c.radioType);
        EXPECT_EQ(info.ModelID, c.modelId);
        EXPECT_EQ(info.RadioStatus, c.radioStatus);
        // Every row that makes a device expects Battery 3, whether or not the full read happened.
        EXPECT_EQ(info.Battery, 3u);  // register 0x0D: 50 %
        if (c.full) {
            EXPECT_STREQ(info.Name, "Lumisk");
            EXPECT_STREQ(info.SN, "4E20-11-22-33-44");
            // The firmware class follows DevType, the same way as in ClassesByDevType.
            EXPECT_STREQ(info.FW, c.devType == 1 || c.devType == 5 || c.devType == 7 ? "RQM_005_001_00020"
                                  : c.devType == 2 || c.devType == 3                 ? "RQK_005_001_00020"
                                                                                     : "UNK_005_001_00020");
            EXPECT_STREQ(info.BL, "BL_001_004");
        } else {
            EXPECT_STREQ(info.Name, "");
            EXPECT_STREQ(info.FW, "UNK_000_000_00000");
        }
        // A link-loss event exists for index 1 once the device is made.
        EXPECT_NE(rig.receiver->GetLinkLossEvent(1), nullptr);
        const auto arrivals = rig.host.Events(DJ_EVENT_DEVICE_ARRIVAL);
        ASSERT_EQ(arrivals.size(), 2u);
        // The second arrival is the paired device, and its parameter is the receiver's handle.
        EXPECT_EQ(arrivals[1], (Event{DJ_EVENT_DEVICE_ARRIVAL, handle, rig.receiver->GetHandle()}));
    }
}

TEST(PairedDevice, NameIsCutToWhatTheAnswerHolds)
{
    for (const std::string& name : {std::string("Mouse"), std::string(200, 'x')}) {
        ReceiverRig rig;
        PairedDevice paired = Hidpp10();
        paired.name = name;
        paired.pairingByte9 = 0x7A;
        paired.serial = {0xA1, 0xB2, 0xC3, 0xD4};
        const uint64_t handle = rig.StartWith(paired);
        const _DJ_DEVICEINFO info = rig.host.Info(handle);
        // Names are cut to 14 characters, so "Mouse" stays whole and the 200 x's become 14.
        EXPECT_EQ(std::string(info.Name), name.substr(0, 14));
        EXPECT_STREQ(info.SN, "4E20-A1-B2-C3-D4");
        EXPECT_EQ(info.Slider, 0x0Au);
    }
}

TEST(PairedDevice, FailedNameReadLeavesTheNameEmpty)
{
    ReceiverRig rig;
    // The receiver's serial number is read first; then the name and the pairing information fail.
    rig.model->addFault(RegisterFault::error(3).on(0xB5).at(0xFF).skipping(1).count(2));
    const uint64_t handle = rig.StartWith(Hidpp10());
    const _DJ_DEVICEINFO info = rig.host.Info(handle);
    EXPECT_STREQ(info.Name, "");
    EXPECT_STREQ(info.SN, "");
}

TEST(PairedDevice, FirmwareFromRegistersAndFromFeature0003)
{
    struct Case {
        const char* name;
        std::function<PairedDevice()> make;
        const char* fw;
        const char* bl;
        int protocol;
    };
    const Case cases[] = {
        {"HID++ 1.0", [] { return Hidpp10(); }, "RQM_005_001_00020", "BL_001_004", CWirelessDevice::kHidpp10},
        {"HID++ 1.0, all ones",
         [] {
             PairedDevice d = Hidpp10();
             // With all-ones fields, the expected strings are "RQM_007_000_00000" and
             // "BL_000_000".
             d.hidpp10.firmware = {0x07, 0xFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF};
             return d;
         },
         "RQM_007_000_00000", "BL_000_000", CWirelessDevice::kHidpp10},
        {"HID++ 1.0, major 0",
         [] {
             PairedDevice d = Hidpp10();
             // A major of 0, like a major of 0xFF below, leaves the placeholder FW and an empty
             // BL.
             d.hidpp10.firmware.major = 0;
             return d;
         },
         "UNK_000_000_00000", "", CWirelessDevice::kHidpp10},
        {"HID++ 1.0, major all ones",
         [] {
             PairedDevice d = Hidpp10();
             d.hidpp10.firmware.major = 0xFF;
             return d;
         },
         "UNK_000_000_00000", "", CWirelessDevice::kHidpp10},
        {"HID++ 4.2",
         [] {
             Hidpp20Mouse mouse;
             // The main entity (type 0, "MPM") gives FW, and the type-1 "BOT" entity gives BL. The
             // fields are printed as hex digits, so 0x0102 and 0x0033 give "001_002_00033".
             mouse.model->firmware->setEntities({{1, "BOT", 0x0203, 0x0045, 0, {}}, {0, "MPM", 0x0102, 0x0033, 0, {}}});
             return mouse.Paired();
         },
         "MPM_001_002_00033", "BL_203_045", CWirelessDevice::kHidpp4x},
        {"HID++ 2.0",
         [] {
             Hidpp20Mouse mouse;
             mouse.model->setProtocol(2, 0);
             return mouse.Paired();
         },
         "MPM_001_000_00001", "BL_000_000", CWirelessDevice::kHidpp20},
        {"HID++ 2.0 without a main firmware entity",
         [] {
             Hidpp20Mouse mouse;
             // Without a type-0 entity, FW stays the placeholder and BL stays empty, even though a
             // bootloader entity is present.
             mouse.model->firmware->setEntities({{1, "BOT", 0x0203, 0x0045, 0, {}}});
             return mouse.Paired();
         },
         "UNK_000_000_00000", "", CWirelessDevice::kHidpp4x},
        {"an unknown protocol",
         [] {
             Hidpp20Mouse mouse;
             mouse.model->setProtocol(3, 0);
             return mouse.Paired();
         },
         "UNK_000_000_00000", "", CWirelessDevice::kProtocolUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverRig rig;
        const uint64_t handle = rig.StartWith(c.make());
        ASSERT_NE(handle, 0u);
        const _DJ_DEVICEINFO info = rig.host.Info(handle);
        EXPECT_STREQ(info.FW, c.fw);
        EXPECT_STREQ(info.BL, c.bl);
        // Take(1) gives the device at index 1 for direct calls.
        auto device = rig.Take(1);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->GetProtocolVersion(), c.protocol);
    }
}

// Battery status from the receiver's notifications, in both register forms.
TEST(PairedDevice, BatteryFromNotifications)
{
    struct Case {
        uint8_t subId;
        std::array<uint8_t, 3> data;
        uint32_t battery;
    };
    // Each row changes the value, so every row raises BATTERY STATUS.
    const Case cases[] = {
        {0x0D, {0x65, 0, 0}, 0},    {0x0D, {0x64, 0, 0}, 3},    {0x0D, {0x1E, 0, 0}, 2},    {0x0D, {0x1F, 0, 0}, 3},
        {0x0D, {0x00, 0, 0x40}, 4}, {0x0D, {0x50, 0, 0x80}, 6}, {0x0D, {0x50, 0, 0xC0}, 5}, {0x0D, {0x80, 0, 0}, 0},
        {0x07, {0x02, 0x00, 0}, 3}, {0x07, {0x01, 0x00, 0}, 2}, {0x07, {0x00, 0x21, 0}, 4}, {0x07, {0x00, 0x22, 0}, 6},
        {0x07, {0x00, 0x23, 0}, 5}, {0x07, {0x00, 0x10, 0}, 4}, {0x07, {0x00, 0x00, 0}, 0},
    };
    ReceiverRig rig(DJ_WIRELESS_VASKIN);
    const uint64_t handle = rig.StartWith(Hidpp10());
    // The status at arrival is 3, so the first row's 0 is already a change.
    ASSERT_EQ(rig.host.Info(handle).Battery, 3u);
    size_t events = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.subId) << " " << int(c.data[0]) << " " << int(c.data[1])
                                        << " " << int(c.data[2]));
        rig.model->sendBattery(1, c.subId, c.data);
        // This waits until the count of battery events reaches the row's number.
        ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_BATTERY_STATUS, ++events));
        EXPECT_EQ(rig.host.Info(handle).Battery, c.battery);
        EXPECT_EQ(rig.host.Events(DJ_EVENT_BATTERY_STATUS).back(), (Event{DJ_EVENT_BATTERY_STATUS, handle, c.battery}));
    }
}

TEST(PairedDevice, BatteryFromRegistersAndFeature1000)
{
    struct Case {
        const char* name;
        std::function<PairedDevice()> make;
        uint32_t battery;
    };
    // Builds a HID++ 2.0 mouse whose battery feature reports the given level and status.
    auto mouse = [](uint8_t level, uint8_t status) {
        Hidpp20Mouse m;
        m.battery->changeLevel(*m.model, {level, 0, status});
        return m.Paired();
    };
    const Case cases[] = {
        {"0x0D", [] { return Hidpp10(); }, 3},
        {"0x07 when 0x0D fails",
         [] {
             PairedDevice d = Hidpp10();
             d.hidpp10.battery0D.reset();
             d.hidpp10.battery07 = std::array<uint8_t, 3>{1, 0, 0};
             return d;
         },
         2},
        {"neither",
         [] {
             PairedDevice d = Hidpp10();
             d.hidpp10.battery0D.reset();
             d.hidpp10.battery07.reset();
             return d;
         },
         0},
        {"0x1000 low", [&] { return mouse(20, 0); }, 2},
        {"0x1000 good", [&] { return mouse(31, 0); }, 3},
        {"0x1000 charging", [&] { return mouse(50, 1); }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverRig rig;
        const uint64_t handle = rig.StartWith(c.make());
        EXPECT_EQ(rig.host.Info(handle).Battery, c.battery);
        // The battery read at arrival raises no BATTERY_STATUS event.
        EXPECT_EQ(rig.host.Count(DJ_EVENT_BATTERY_STATUS), 0u);  // not before its arrival
    }
}

// After more than ten failed battery reads the answer is 1; the stored status stays.
TEST(PairedDevice, BatteryAfterTooManyFailedReads)
{
    ReceiverRig rig;
    PairedDevice paired = Hidpp10();
    paired.hidpp10.battery0D.reset();
    paired.hidpp10.battery07.reset();
    const uint64_t handle = rig.StartWith(paired);
    // At arrival, register 0x07 is read once after 0x0D fails.
    EXPECT_EQ(rig.model->accessCount(0x81, 0x07, 1), 1u);  // the first failure, at its arrival
    auto device = rig.Take(1);
    ASSERT_TRUE(device);
    // Refreshes 2 through 10 give 0, and from the eleventh failure on they give 1. Eleven
    // refreshes plus the read at arrival make 12 reads of 0x0D.
    for (int failures = 2; failures <= 12; ++failures)
        EXPECT_EQ(device->RefreshBatteryStatus(nullptr, 0), failures > 10 ? 1u : 0u) << failures;
    // The stored status stays 0 throughout.
    EXPECT_EQ(rig.host.Info(handle).Battery, 0u);
    EXPECT_EQ(rig.model->accessCount(0x81, 0x0D, 1), 12u);
}

// A device whose link is down answers 10 without a request; a register
// command still goes out.
TEST(PairedDevice, LinkDownRefusesRequests)
{
    ReceiverRig rig;
    const uint64_t handle = rig.StartWith(Hidpp10());
    // The link goes down through the receiver's notification, and the event's parameter is 1.
    rig.model->setLink(1, false);
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS));
    EXPECT_EQ(rig.host.Events(DJ_EVENT_WIRELESS_STATUS).back(), (Event{DJ_EVENT_WIRELESS_STATUS, handle, 1}));
    auto device = rig.Take(1);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetLinkState(), CWirelessDevice::kNotLinked);
    // Counts the reports written to the receiver, to show that refused requests send nothing.
    auto writes = [&] { return rig.world.backend->written(rig.unit->receiverId()).size(); };
    const size_t before = writes();
    uint8_t data[16] = {1};
    int status = 0;
    EXPECT_EQ(device->GetRegister(0xF1, 3, data, &status), DJ_LINK_LOSS);
    EXPECT_EQ(status, HPP_ERR_LINK_LOSS);
    EXPECT_EQ(device->SetRegister(0xF0, 3, data, &status), DJ_LINK_LOSS);
    EXPECT_EQ(device->Function(0, 1, 16, data, &status), DJ_LINK_LOSS);
    EXPECT_EQ(writes(), before);
    // WaitForEvent gives 0 when the event is set, so link-lost is set and connected is not.
    EXPECT_EQ(neosmart::WaitForEvent(device->GetLinkLostEvent().get(), 0), 0);
    EXPECT_NE(neosmart::WaitForEvent(device->GetConnectedEvent().get(), 0), 0);
    // A register command is sent all the same; the lost link ends its wait,
    // unless the receiver's error reply (4: the device is away) came first.
    EXPECT_NE(device->SetRegisterCommand(0xF0, 3, data, 3, data, &status), DJ_SUCCESS);
    EXPECT_TRUE(status == HPP_ERR_LINK_LOSS || status == HPP_ERR_CONNECT_FAIL) << status;
    // Exactly one report went out for the register command.
    EXPECT_EQ(writes(), before + 1);

    // Once the link is back, the event parameter is 0, connected is set and reads succeed again.
    rig.model->setLink(1, true);
    ASSERT_TRUE(rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS, 2));
    EXPECT_EQ(rig.host.Events(DJ_EVENT_WIRELESS_STATUS).back(), (Event{DJ_EVENT_WIRELESS_STATUS, handle, 0}));
    EXPECT_EQ(neosmart::WaitForEvent(device->GetConnectedEvent().get(), 0), 0);
    EXPECT_EQ(device->GetRegister(0xF1, 3, data, &status), DJ_SUCCESS);
}

// A device whose link state is not known yet is read but not written.
TEST(PairedDevice, UnknownLinkRefusesWrites)
{
    ReceiverRig rig;
    // Protocol 2 leaves the link state unknown, matching the InitByLinkProtocol row that does no
    // full read.
    rig.StartWith(Hidpp10(2));
    auto device = rig.Take(1);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetLinkState(), CWirelessDevice::kLinkUnknown);
    uint8_t data[3] = {1};
    int status = 0;
    EXPECT_EQ(device->GetRegister(0xF1, 3, data, &status), DJ_SUCCESS);
    EXPECT_EQ(device->SetRegister(0xF0, 3, data, &status), DJ_LINK_LOSS);
}

TEST(PairedDevice, ActivateUpdateMode)
{
    struct Case {
        const char* name;
        bool hidpp20;
        std::function<void(ReceiverRig&, Hidpp20Mouse&)> arrange;
        // HID++ 2.0 cases arrange the model before pairing, so the feature set is in place when
        // the device is read. HID++ 1.0 cases arrange it after pairing.
        bool passSelf;  // a HID++ 1.0 device writes through the device given
        DJ_STATUS result;
    };
    const Case cases[] = {
        {"HID++ 1.0", false, {}, true, DJ_SUCCESS},
        {"HID++ 1.0 without a device to write through", false, {}, false, DJ_INVALID_HANDLE},
        {"HID++ 1.0, no reply", false,
         [](ReceiverRig& rig, Hidpp20Mouse&) {
             // The register timeout is short so that the no-reply case ends quickly. Its expected
             // result is still DJ_SUCCESS.
             GetDJSettings().registerTimeoutMs = 20;
             rig.model->addFault(RegisterFault::silence().on(0xF0).at(1).always());
         },
         true, DJ_SUCCESS},
        {"HID++ 1.0, link down", false,
         [](ReceiverRig& rig, Hidpp20Mouse&) {
             rig.model->setLink(1, false);
             rig.host.WaitFor(DJ_EVENT_WIRELESS_STATUS);
         },
         true, DJ_LINK_LOSS},
        {"HID++ 1.0, write failure", false,
         [](ReceiverRig& rig, Hidpp20Mouse&) {
             sim::hid::TransportFaults faults;
             faults.failWrites = -1;
             rig.world.backend->setFaults(rig.unit->receiverId(), faults);
         },
         true, DJ_DEVICE_ERROR},
        {"HID++ 1.0, receiver stopped", false, [](ReceiverRig& rig, Hidpp20Mouse&) { rig.receiver->HPPStop(); }, true,
         DJ_DEVICE_ERROR},
        {"HID++ 2.0", true, {}, false, DJ_SUCCESS},
        {"HID++ 2.0 without 0x00C0", true, [](ReceiverRig&, Hidpp20Mouse& m) { m.model->removeFeature(0x00C0); }, false,
         DJ_INVALID_HANDLE},
        {"an unknown protocol", true, [](ReceiverRig&, Hidpp20Mouse& m) { m.model->setProtocol(3, 0); }, false,
         DJ_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverRig rig;
        Hidpp20Mouse mouse;
        if (c.hidpp20 && c.arrange)
            c.arrange(rig, mouse);  // before the device is known
        ASSERT_NE(rig.StartWith(c.hidpp20 ? mouse.Paired() : Hidpp10()), 0u);
        if (!c.hidpp20 && c.arrange)
            c.arrange(rig, mouse);
        auto device = rig.Take(1);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->ActivateDFUModeOnDevice(c.passSelf ? device.get() : nullptr), c.result);
        // c.name is a const char*, so it is compared as a std::string.
        if (c.name == std::string("HID++ 1.0")) {
            const auto writes = rig.model->accesses();
            // The last access is the write to 0xF0 at index 1 with "OTA".
            EXPECT_EQ(writes.back().address, 0xF0);
            EXPECT_EQ(writes.back().deviceIndex, 1);
            EXPECT_EQ(writes.back().params, (Bytes{'O', 'T', 'A'}));
        }
        if (c.name == std::string("HID++ 2.0")) {
            // The HID++ 2.0 path entered update mode once, through the bootloader control feature.
            EXPECT_EQ(mouse.dfu->entries(), 1u);
        }
    }
}

// ---- the bootloader device ----

TEST(BootloaderDevice, RecordAndVersionTexts)
{
    struct Case {
        const char* name;
        std::function<void(sim::ReceiverBootloader&)> arrange;
        const char* bl;
        uint16_t blVersion, blBuild;
        bool silent = false;  // the version request meets its reply timeout
    };
    // Builds a bootloader report: 0x90, two zero bytes, the given length byte, then the text.
    auto reply = [](std::string text, uint8_t length) {
        Bytes r{0x90, 0, 0, length};
        r.insert(r.end(), text.begin(), text.end());
        return r;
    };
    const Case cases[] = {
        {"plain", {}, "BL_002_015", 2, 0x15},
        {"other text", [](sim::ReceiverBootloader& b) { b.setVersionText("RQR.1a_B00ff"); }, "BL_01a_0ff", 0x1A, 0xFF},
        {"no tokens", [](sim::ReceiverBootloader& b) { b.setVersionText("garbage"); }, "", 0, 0},
        {"no third token", [](sim::ReceiverBootloader& b) { b.setVersionText("BOT.02"); }, "", 0, 0},
        {"third token without digits", [](sim::ReceiverBootloader& b) { b.setVersionText("BOT.02_B"); }, "", 0, 0},
        {"length byte beyond the report, no terminator",
         [&](sim::ReceiverBootloader& b) { b.setVersionReply(reply("BOT.03_B0042XXXXXXXXXXXXXXXXYYYY", 0xFF)); },
         "BL_003_042", 3, 0x42},
        {"length byte cutting the text",
         [&](sim::ReceiverBootloader& b) { b.setVersionReply(reply("BOT.05_B0001", 6)); }, "", 0, 0},
        // Not the answer: the request still waits out its reply timeout.
        {"another command's report",
         [&](sim::ReceiverBootloader& b) {
             b.setVersionReply({0x91, 0, 0, 4, 'A', '.', '1', '_'});
         },
         "", 0, 0, true},
        {"silent", [](sim::ReceiverBootloader& b) { b.setSilent(true); }, "", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverRig rig;
        // Short only where the timeout is what the case waits for: an answer
        // ends the wait at once, however loaded the machine.
        GetDJSettings().bootloaderReplyTimeoutMs = c.silent ? 50 : 5000;
        if (c.arrange)
            c.arrange(*rig.unit->bootloader);
        // The unit switches to its bootloader, and OfferBootloader builds the bootloader device
        // from it.
        rig.unit->enterBootloader();
        CHidDevice* bootloader = rig.host.OfferBootloader(rig.world.Device(rig.unit->bootloaderId()));
        ASSERT_NE(bootloader, nullptr);
        const _DJ_DEVICEINFO info = rig.host.Info(bootloader->GetHandle());
        // BL comes from the version text. For example, "RQR.1a_B00ff" gives "BL_01a_0ff", with a
        // version of 0x1A and a build of 0xFF.
        EXPECT_STREQ(info.BL, c.bl);
        EXPECT_STREQ(info.FW, "UNK_000_000_00000");
        // These record fields are the same in every case, whatever the version text.
        EXPECT_EQ(info.DevType, 4u);
        EXPECT_EQ(info.RadioType, 4u);
        EXPECT_EQ(info.RadioStatus, 3u);
        EXPECT_EQ(info.Battery, 1u);
        EXPECT_EQ(info.Parent, 0u);
        EXPECT_EQ(info.ModelID, 0x2F5A5D07u);
        EXPECT_EQ(info.ProductID, 0x5D07);
        EXPECT_EQ(std::string(info.Name).rfind("Ambrel receiver [", 0), 0u);
        EXPECT_NE(std::string(info.Name).find("] (DFU mode)"), std::string::npos);
        const FirmwareVersion version = bootloader->GetFirmwareVersion();
        EXPECT_STREQ(version.prefix, "UNK");
        EXPECT_EQ(version.blVersion, c.blVersion);
        EXPECT_EQ(version.blBuild, c.blBuild);
        // The version command went out as a whole zero-padded report.
        const auto written = rig.world.backend->written(rig.unit->bootloaderId());
        ASSERT_FALSE(written.empty());
        // The expected command is 32 bytes, with 0x90 first and zeros after.
        Bytes expected(32, 0);
        expected[0] = 0x90;
        EXPECT_EQ(written.back(), expected);
    }
}

TEST(BootloaderDevice, FailedOpenEndsStartAtOnce)
{
    ReceiverRig rig;
    rig.unit->enterBootloader();
    sim::hid::TransportFaults faults;
    // With the bootloader's open set to fail, no device, arrival or handle is made.
    faults.failOpens = 1;
    rig.world.backend->setFaults(rig.unit->bootloaderId(), faults);
    EXPECT_EQ(rig.host.OfferBootloader(rig.world.Device(rig.unit->bootloaderId())), nullptr);
    EXPECT_EQ(rig.host.Count(DJ_EVENT_DEVICE_ARRIVAL), 0u);
    EXPECT_TRUE(rig.host.Handles().empty());
}

// The receiver turns into its bootloader on 0xF0 "KWX" and back on the bootloader's 0x70.
TEST(BootloaderDevice, SwitchAndReturn)
{
    ReceiverRig rig;
    ASSERT_NE(rig.StartWith(Hidpp10()), 0u);
    const uint64_t receiverHandle = rig.receiver->GetHandle();
    const uint8_t kwx[3] = {0x76, 0x80, 0x39};
    int status = -1;
    // The write succeeds with a status of 0, and the simulated unit then switches to bootloader
    // mode.
    EXPECT_EQ(rig.receiver->SetRegister(0xF0, 3, kwx, &status), DJ_SUCCESS);
    EXPECT_EQ(status, 0);
    // Blocks until the simulated unit reports bootloader mode.
    ASSERT_TRUE(rig.unit->waitForMode(sim::ReceiverUnit::Mode::Bootloader));
    EXPECT_EQ(rig.model->bootloaderRequests(), 1u);

    // The enumerator removes the receiver that left: its paired device first.
    rig.host.RemoveDevice(receiverHandle);
    const auto removals = rig.host.Events(DJ_EVENT_DEVICE_REMOVAL);
    ASSERT_EQ(removals.size(), 2u);
    // The first removal is the paired device, whose parameter is 1. The receiver follows with 0.
    EXPECT_EQ(removals[0].parameter, 1u);
    EXPECT_EQ(removals[1], (Event{DJ_EVENT_DEVICE_REMOVAL, receiverHandle, 0}));

    CHidDevice* bootloader = rig.host.OfferBootloader(rig.world.Device(rig.unit->bootloaderId()));
    ASSERT_NE(bootloader, nullptr);
    EXPECT_STREQ(rig.host.Info(bootloader->GetHandle()).BL, "BL_002_015");
    const uint8_t leave[1] = {0x70};
    uint8_t reply[32] = {};
    // The leave command gets no reply, so the 20 ms wait ends with 0.
    EXPECT_EQ(bootloader->SendCommand(0, leave, sizeof leave, sizeof reply, reply, 20), 0);  // no answer
    ASSERT_TRUE(rig.unit->waitForMode(sim::ReceiverUnit::Mode::Receiver));
    // The unit is back as a receiver, with a non-zero receiver ID.
    EXPECT_NE(rig.unit->receiverId(), 0u);
}
