// Onboard profiles (0x8100) and LED control (0x1300): the requests they write
// and how they read replies and events.
#include <mutex>

#include "Feature1300LEDControl.h"
#include "Feature8100OnboardProfiles.h"
#include "ScriptedFixture.h"

namespace devio_test {
namespace {

using devio::ErrInvalidArgument;

TEST_F(FwFeatureTest, OnboardProfilesRequests)
{
    scripted(0x8100);
    auto op = device->feature<devio::IFeature8100OnboardProfiles>();
    ASSERT_TRUE(op) << devio::errcode;
    devio::OnboardProfilesInfo info;
    bool onboard = false;
    devio::ProfileId profile = 0;
    Bytes data, crc;
    int result = 0, resolution = 0;
    // Five bytes go out zero-padded to 16, and sixteen holds 0xA0 to 0xAF, so the full-length
    // write can be checked byte for byte.
    const Bytes five = {1, 2, 3, 4, 5};
    Bytes sixteen(16);
    for (std::size_t i = 0; i < 16; ++i)
        sixteen[i] = Byte(0xA0 + i);
    Bytes fivePadded = five;
    fivePadded.resize(16, 0);

    // Encodings fixed by the rows: onboard mode on is 1 and off is 2. SetActiveProfile and the
    // first argument of ExecuteMacro keep only their low 16 bits, big-endian, so 0x10002 becomes
    // 00 02 and 0x10102 becomes 01 02. ReadData sends sector and address as 16-bit big-endian
    // values, and BeginWrite adds the length the same way, so 256 is 01 00. The resolution keeps
    // its low byte, so 0x103 sends 03. WriteData with no bytes or more than 16 fails with
    // ErrInvalidArgument and sends nothing.
    runTable({
        {"GetOnboardProfilesInfo", [&] { return op->GetOnboardProfilesInfo(info); }, 0, {}},
        {"SetOnboardMode(true)", [&] { return op->SetOnboardMode(true); }, 1, {0x01}},
        {"SetOnboardMode(false)", [&] { return op->SetOnboardMode(false); }, 1, {0x02}},
        {"IsOnboardMode", [&] { return op->IsOnboardMode(onboard); }, 2, {}},
        {"SetActiveProfile(0x10002)", [&] { return op->SetActiveProfile(0x10002); }, 3, {0x00, 0x02}},
        {"GetActiveProfile", [&] { return op->GetActiveProfile(profile); }, 4, {}},
        {"ReadData(3, 0x100)", [&] { return op->ReadData(3, 0x100, data); }, 5, {0x00, 0x03, 0x01, 0x00}},
        {"BeginWrite(2, 0, 256)", [&] { return op->BeginWrite(2, 0, 256); }, 6, {0x00, 0x02, 0x00, 0x00, 0x01, 0x00}},
        {"WriteData(5 bytes) pads", [&] { return op->WriteData(five, result); }, 7, fivePadded},
        {"WriteData(16 bytes)", [&] { return op->WriteData(sixteen, result); }, 7, sixteen},
        {"WriteData(17 bytes)", [&] { return op->WriteData(Bytes(17, 1), result); }, -1, {}, false, ErrInvalidArgument},
        {"WriteData(no bytes)", [&] { return op->WriteData({}, result); }, -1, {}, false, ErrInvalidArgument},
        {"EndWrite", [&] { return op->EndWrite(); }, 8, {}},
        {"ExecuteMacro", [&] { return op->ExecuteMacro(0x10102, 0x0304); }, 9, {0x01, 0x02, 0x03, 0x04}},
        {"GetCRC(7)", [&] { return op->GetCRC(7, crc); }, 10, {0x00, 0x07}},
        {"GetActiveProfileResolution", [&] { return op->GetActiveProfileResolution(resolution); }, 11, {}},
        {"SetActiveProfileResolution(0x103)", [&] { return op->SetActiveProfileResolution(0x103); }, 12, {0x03}},
    });
}

TEST_F(FwFeatureTest, OnboardProfilesReplies)
{
    auto h = scripted(0x8100);
    auto op = device->feature<devio::IFeature8100OnboardProfiles>();
    ASSERT_TRUE(op);

    struct Flags {
        Byte byte9;
        bool first, second;
    };
    // byte9 in binary: 1010 sets both flags, 0110 only the first, 0101 neither.
    for (const Flags f : {Flags{0x0A, true, true}, Flags{0x06, true, false}, Flags{0x05, false, false}}) {
        SCOPED_TRACE(int(f.byte9));
        // memoryModel comes from byte 0, sectorCount from byte 6, sectorSize from bytes 7 and 8
        // big-endian (01 00 = 256), and the flags from byte 9.
        h->reply(0, {1, 2, 3, 4, 5, 6, 7, 0x01, 0x00, f.byte9});
        devio::OnboardProfilesInfo info;
        ASSERT_TRUE(op->GetOnboardProfilesInfo(info));
        EXPECT_EQ(info.memoryModel, 1u);
        EXPECT_EQ(info.sectorCount, 7u);
        EXPECT_EQ(info.sectorSize, 0x100u);
        EXPECT_EQ(info.mechanicalLayoutFlag, f.first);
        EXPECT_EQ(info.variousInfoFlag, f.second);
    }

    // 0x02 reads as not onboard.
    h->reply(2, {0x02});
    bool onboard = true;
    ASSERT_TRUE(op->IsOnboardMode(onboard));
    EXPECT_FALSE(onboard);

    // Two bytes big-endian: 01 03 is 0x0103.
    h->reply(4, {0x01, 0x03});
    devio::ProfileId profile = 0;
    ASSERT_TRUE(op->GetActiveProfile(profile));
    EXPECT_EQ(profile, 0x0103u);

    // The result comes from two big-endian bytes: 00 02 is 2.
    h->reply(7, {0x00, 0x02});
    int result = 0;
    ASSERT_TRUE(op->WriteData({1}, result));
    EXPECT_EQ(result, 2);

    h->reply(11, {0x04});
    int resolution = 0;
    ASSERT_TRUE(op->GetActiveProfileResolution(resolution));
    EXPECT_EQ(resolution, 4);

    // A block of the profile memory comes whole from a long report.
    Bytes block(16);
    for (std::size_t i = 0; i < 16; ++i)
        block[i] = Byte(i * 3);
    h->reply(5, block);
    Bytes data;
    ASSERT_TRUE(op->ReadData(0, 0, data));
    EXPECT_EQ(data, block);

    // Replies too short for what is read fail with error 2 and leave the outputs alone.
    model->addFault(sim::Fault::truncate(4 + 15).on(0x8100, 5));
    Bytes kept = {9};
    EXPECT_FALSE(op->ReadData(0, 0, kept));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    // On failure the output keeps its old contents.
    EXPECT_EQ(kept, (Bytes{9}));
    // Nine parameter bytes, one short of the flags at byte 9.
    model->addFault(sim::Fault::truncate(4 + 9).on(0x8100, 0));
    devio::OnboardProfilesInfo info;
    EXPECT_FALSE(op->GetOnboardProfilesInfo(info));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);

    // A failed request keeps the device's error.
    h->error(12, sim::Hpp20Error::InvalidArgument);
    EXPECT_FALSE(op->SetActiveProfileResolution(9));
    // The device's error number, offset by 44 in errcode.
    EXPECT_EQ(devio::errcode, 44u + sim::Hpp20Error::InvalidArgument);
}

// Callbacks append under the lock and got() copies the list under it, as in BusListener.
struct ProfileListener : devio::Subscriber<devio::IFeature8100OnboardProfiles::Report> {
    void onProfileActivated(devio::ProfileId p) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back("profile " + std::to_string(p));
    }
    void onActiveProfileResolutionChanged(int r) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back("resolution " + std::to_string(r));
    }
    std::vector<std::string> got()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

TEST_F(FwFeatureTest, OnboardProfilesEvents)
{
    scripted(0x8100);
    auto op = device->feature<devio::IFeature8100OnboardProfiles>();
    ASSERT_TRUE(op);
    ProfileListener listener;
    ASSERT_TRUE(listener.subscribe(op, devio::DeliveryImmediate));
    // Three events go in but only two callbacks are expected, so one of events 1 and 2 produces no
    // callback. Delivery keeps the order of injection.
    inject(0, 0, {0x00, 0x03});
    inject(1, 0, {0x02});
    inject(2, 0, {0x01, 0x01});
    EXPECT_EQ(listener.got(), (std::vector<std::string>{"profile 3", "resolution 2"}));
}

TEST_F(FwFeatureTest, LedControlRequests)
{
    scripted(0x1300);
    auto led = device->feature<devio::IFeature1300LEDControl>();
    ASSERT_TRUE(led) << devio::errcode;
    int count = 0, first = 0, second = 0;
    bool on = false, flag = false;
    devio::LEDInfo info;
    devio::LEDCapability state{};
    devio::LEDNvConfig nv{};
    // 0x80 is the capability that LEDCapabilityToString below names Breathing.
    const auto breathing = devio::LEDCapability(0x80);

    // Every index must fit in one byte: -1, -2, -5, 256, 0x100, 0x101 and 0x1FF fail with
    // ErrInvalidArgument before anything is sent. GetLEDStateAdditionalInfo uses function 4, like
    // GetLEDState. SetLEDState writes the index, the capability as two big-endian bytes, 1000 as
    // 03 E8, then each zero as two bytes. SetNvConfig writes the index and the raw setting, which
    // is 2 for AlwaysOn.
    runTable({
        {"GetLEDCount", [&] { return led->GetLEDCount(count); }, 0, {}},
        {"GetLEDInfo(2)", [&] { return led->GetLEDInfo(2, info); }, 1, {0x02}},
        {"GetLEDInfo(-1)", [&] { return led->GetLEDInfo(-1, info); }, -1, {}, false, ErrInvalidArgument},
        {"GetLEDInfo(256)", [&] { return led->GetLEDInfo(256, info); }, -1, {}, false, ErrInvalidArgument},
        {"HasSWControl", [&] { return led->HasSWControl(on); }, 2, {}},
        {"SetSWControl(true)", [&] { return led->SetSWControl(true); }, 3, {0x01}},
        {"SetSWControl(false)", [&] { return led->SetSWControl(false); }, 3, {0x00}},
        {"GetLEDState(1)", [&] { return led->GetLEDState(1, state); }, 4, {0x01}},
        {"GetLEDState(-2)", [&] { return led->GetLEDState(-2, state); }, -1, {}, false, ErrInvalidArgument},
        {"GetLEDStateAdditionalInfo(3)",
         [&] { return led->GetLEDStateAdditionalInfo(3, state, first, flag, second); },
         4,
         {0x03}},
        {"GetLEDStateAdditionalInfo(0x1FF)",
         [&] { return led->GetLEDStateAdditionalInfo(0x1FF, state, first, flag, second); },
         -1,
         {},
         false,
         ErrInvalidArgument},
        {"SetLEDState(1, 0x80, 1000, 0, 0)",
         [&] { return led->SetLEDState(1, breathing, 1000, 0, 0); },
         5,
         {0x01, 0x00, 0x80, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x00}},
        {"SetLEDState(0x101)",
         [&] { return led->SetLEDState(0x101, breathing, 0, 0, 0); },
         -1,
         {},
         false,
         ErrInvalidArgument},
        {"GetNvConfig(0)", [&] { return led->GetNvConfig(0, nv); }, 6, {0x00}},
        {"GetNvConfig(-5)", [&] { return led->GetNvConfig(-5, nv); }, -1, {}, false, ErrInvalidArgument},
        {"SetNvConfig(0, 2)", [&] { return led->SetNvConfig(0, devio::LEDNvAlwaysOn); }, 7, {0x00, 0x02}},
        {"SetNvConfig(0x100, 2)",
         [&] { return led->SetNvConfig(0x100, devio::LEDNvAlwaysOn); },
         -1,
         {},
         false,
         ErrInvalidArgument},
    });
}

TEST_F(FwFeatureTest, LedControlReplies)
{
    auto h = scripted(0x1300);
    auto led = device->feature<devio::IFeature1300LEDControl>();
    ASSERT_TRUE(led);

    h->reply(0, {0x05});
    int count = -1;
    ASSERT_TRUE(led->GetLEDCount(count));
    EXPECT_EQ(count, 5);
    // 0x00 reads false and 0x02 reads true. `on` starts opposite each time, so the call must write
    // it.
    for (const Byte b : {Byte(0x00), Byte(0x02)}) {
        h->reply(2, {b});
        bool on = b == 0;
        ASSERT_TRUE(led->HasSWControl(on));
        EXPECT_EQ(on, b != 0);
    }
    h->reply(4, {0x01, 0x10, 0x00});
    devio::LEDCapability single = devio::LEDCapOff;
    ASSERT_TRUE(led->GetLEDState(1, single));
    EXPECT_EQ(single, devio::LEDCapRampUp);

    // Byte 0 is the index, byte 1 the type, byte 2 the physical LEDs, bytes 3 and 4 the
    // capabilities big-endian (00 06), and byte 5 the nv capabilities.
    h->reply(1, {0x02, 0x03, 0x01, 0x00, 0x06, 0x04});
    devio::LEDInfo info;
    ASSERT_TRUE(led->GetLEDInfo(2, info));
    EXPECT_EQ(info.index, 2u);
    EXPECT_EQ(info.type, 3u);
    EXPECT_EQ(info.physicalLEDs, 1u);
    EXPECT_EQ(info.capabilities, 0x0006u);
    EXPECT_EQ(info.nvCapabilities, 4u);

    struct Extra {
        Byte byte4, byte5;
        bool flag;
        int second;
    };
    // Only byte 4 = 1 sets the flag and takes the second value from byte 5. With 0 or 2 the second
    // value reads 0 even though byte 5 holds 9.
    for (const Extra e : {Extra{0, 9, false, 0}, Extra{1, 9, true, 9}, Extra{2, 9, false, 0}}) {
        SCOPED_TRACE(int(e.byte4));
        // 04 at byte 1 reads as Blink, and 00 07 at bytes 2 and 3 gives first = 7.
        h->reply(4, {0x03, 0x04, 0x00, 0x07, e.byte4, e.byte5});
        devio::LEDCapability state{};
        int first = -1, second = -1;
        bool flag = !e.flag;
        ASSERT_TRUE(led->GetLEDStateAdditionalInfo(3, state, first, flag, second));
        EXPECT_EQ(state, devio::LEDCapBlink);
        EXPECT_EQ(first, 7);
        EXPECT_EQ(flag, e.flag);
        EXPECT_EQ(second, e.second);
    }

    // Setting 4 reads as OnThenOff.
    h->reply(6, {0x00, 0x04});
    devio::LEDNvConfig nv{};
    ASSERT_TRUE(led->GetNvConfig(0, nv));
    EXPECT_EQ(nv, devio::LEDNvOnThenOff);

    // Short replies: error 2, outputs untouched.
    model->addFault(sim::Fault::truncate(4 + 5).on(0x1300, 1));
    info = devio::LEDInfo{};
    EXPECT_FALSE(led->GetLEDInfo(2, info));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    // info was reset beforehand, so type 0 shows that nothing was written.
    EXPECT_EQ(info.type, 0u);
    // Byte 4 = 1 announces a sixth byte that a 5-byte reply lacks.
    h->reply(4, {0x03, 0x04, 0x00, 0x07, 0x01, 0x09});
    model->addFault(sim::Fault::truncate(4 + 5).on(0x1300, 4));
    devio::LEDCapability state = devio::LEDCapOff;
    int first = -1, second = -1;
    bool flag = false;
    EXPECT_FALSE(led->GetLEDStateAdditionalInfo(3, state, first, flag, second));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    // first keeps -1, so nothing was written even though the first five bytes arrived.
    EXPECT_EQ(first, -1);
}

TEST(FwLedTexts, NamesOfTypesSettingsAndStates)
{
    using L = devio::Feature1300LEDControl;
    EXPECT_EQ(L::LEDTypeToString(devio::LEDType(3)), "Profile");
    // Type 6 has no name and reads Unknown.
    EXPECT_EQ(L::LEDTypeToString(devio::LEDType(6)), "Unknown");
    EXPECT_EQ(L::LEDNvConfigToString(4), "OnThenOff");
    // Both 3 and 0 have no name and read None.
    EXPECT_EQ(L::LEDNvConfigToString(3), "None");
    EXPECT_EQ(L::LEDNvConfigToString(0), "None");
    // Each set capability's name is followed by a space, so 0x06 lists two names and 0 gives an
    // empty string.
    EXPECT_EQ(L::LEDCapabilityToString(0x06), "On Blink ");
    EXPECT_EQ(L::LEDCapabilityToString(0x81), "Off Breathing ");
    EXPECT_EQ(L::LEDCapabilityToString(0), "");
    EXPECT_EQ(L::LEDStateToString(devio::LEDCapability(0x40)), "HeartBeat");
    // LEDStateToString names a single state: 0x06, which LEDCapabilityToString prints as On Blink,
    // reads Off here, and so does 0x01.
    EXPECT_EQ(L::LEDStateToString(devio::LEDCapability(0x06)), "Off");
    EXPECT_EQ(L::LEDStateToString(devio::LEDCapability(0x01)), "Off");
}

}  // namespace
}  // namespace devio_test
