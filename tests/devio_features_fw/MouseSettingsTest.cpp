// The simulated mouse end to end: onboard profile memory, LED settings and the
// start-up lighting read, changed and written back, also across an update.
#include <functional>
#include <map>

#include "Feature00c2DFUControl.h"
#include "Feature00d0DFU.h"
#include "Feature1300LEDControl.h"
#include "Feature8070ColorLEDEffects.h"
#include "Feature8100OnboardProfiles.h"
#include "MouseFixture.h"
#include "TransferDriver.h"

namespace devio_test {
namespace {

using Mode = sim::SimMouse::Mode;
using Effects = devio::IFeature8070ColorLEDEffects;

// What the updater keeps of the mouse's settings.
struct Backup {
    // Sector s of the profile memory starts at s * 256 here, because backupProfiles appends the
    // sectors in order and restoreProfiles reads them back by that offset. It must hold at least
    // 16 * 256 bytes before a restore.
    Bytes profileData;
    devio::ProfileId profile = 0;
    int resolution = 0;
    // Keyed by type, not by index, so a restore matches LEDs by type. If two LEDs share a type,
    // the one read later wins.
    std::map<unsigned, devio::LEDNvConfig> ledByType;  // LED type -> setting
    bool bootUp = false;
};

class FwMouseSettingsTest : public FwMouseTest {
protected:
    // Reads the active profile, its resolution and 16 sectors of 256 bytes; the info call only has
    // to succeed. Each ReadData advances the address by the size of the block it returned, so with
    // 16-byte blocks a sector takes 16 reads and the whole copy is 4096 bytes. Any failure returns
    // false and keeps whatever was read so far.
    bool backupProfiles(Backup& b)
    {
        auto op = device->feature<devio::IFeature8100OnboardProfiles>();
        devio::OnboardProfilesInfo info;
        if (!op || !op->GetOnboardProfilesInfo(info) || !op->GetActiveProfile(b.profile) ||
            !op->GetActiveProfileResolution(b.resolution))
            return false;
        // Cleared so that a reused Backup does not keep bytes from an earlier read.
        b.profileData.clear();
        for (int sector = 0; sector < 16; ++sector) {
            for (int address = 0; address < 256;) {
                Bytes block;
                if (!op->ReadData(sector, address, block))
                    return false;
                b.profileData.insert(b.profileData.end(), block.begin(), block.end());
                address += int(block.size());
            }
        }
        return true;
    }

    // Writes each sector in its own session of BeginWrite, 16 WriteData chunks of 16 bytes, then
    // EndWrite. After all sectors it sets the profile and the resolution; the first failure skips
    // everything after it.
    bool restoreProfiles(const Backup& b)
    {
        auto op = device->feature<devio::IFeature8100OnboardProfiles>();
        if (!op)
            return false;
        for (int sector = 0; sector < 16; ++sector) {
            if (!op->BeginWrite(sector, 0, 256))
                return false;
            for (int offset = 0; offset < 256; offset += 16) {
                const auto at = b.profileData.begin() + sector * 256 + offset;
                int result = 0;
                if (!op->WriteData(Bytes(at, at + 16), result))
                    return false;
                // The device answers 1 for a chunk and 2 for the chunk that completes the
                // announced 256 bytes, which is the one at offset 240, since 240 + 16 = 256. Any
                // other answer counts as failure before EndWrite is sent.
                if (result != (offset == 240 ? 2 : 1))
                    return false;
            }
            if (!op->EndWrite())
                return false;
        }
        return op->SetActiveProfile(b.profile) && op->SetActiveProfileResolution(b.resolution);
    }

    // Calls `each` with every LED's information; false when a request fails.
    bool forEachLed(const std::function<bool(devio::IFeature1300LEDControl&, const devio::LEDInfo&)>& each)
    {
        // Stops at the first failing request or the first callback that returns false, so a
        // callback can end the walk.
        auto led = device->feature<devio::IFeature1300LEDControl>();
        int count = 0;
        if (!led || !led->GetLEDCount(count))
            return false;
        for (int i = 0; i < count; ++i) {
            devio::LEDInfo info;
            if (!led->GetLEDInfo(i, info) || !each(*led, info))
                return false;
        }
        return true;
    }

    bool backupLeds(Backup& b)
    {
        return forEachLed([&](devio::IFeature1300LEDControl& led, const devio::LEDInfo& info) {
            devio::LEDNvConfig nv{};
            if (!led.GetNvConfig(int(info.index), nv))
                return false;
            b.ledByType[info.type] = nv;
            return true;
        });
    }

    bool restoreLeds(const Backup& b)
    {
        return forEachLed([&](devio::IFeature1300LEDControl& led, const devio::LEDInfo& info) {
            auto it = b.ledByType.find(info.type);
            // An LED whose type was not backed up is left alone and still counts as success.
            return it == b.ledByType.end() || led.SetNvConfig(int(info.index), it->second);
        });
    }

    // The updater's rule: the third byte when the second or third is set, else the first.
    bool bootUpEnabled(bool& on)
    {
        auto fx = device->feature<Effects>();
        unsigned char a = 0, b = 0, c = 0;
        if (!fx || !fx->GetNvConfig(Effects::NvCapability(1), &a, &b, &c))
            return false;
        // Worked cases: {1,0,0} uses a = 1, so on; {1,0,2} has c set, so c = 2 decides, off;
        // {0,0,1} gives c = 1, on; {2,0,0} gives a = 2, off.
        on = ((b != 0 || c != 0) ? c : a) == 1;
        return true;
    }

    bool setBootUp(bool on)
    {
        auto fx = device->feature<Effects>();
        // On stores 1 and off stores 2, with the other two bytes 0, so bootUpEnabled reads the
        // first byte back.
        return fx && fx->SetNvConfig(Effects::NvCapability(1), on ? 1 : 2, 0, 0);
    }
};

TEST_F(FwMouseSettingsTest, ProfileMemoryReadSectorBySectorAndWrittenBack)
{
    // A known pattern with a non-default profile and resolution, so the backup can be compared
    // with the model.
    mouse->profiles->fillPattern(7);
    mouse->profiles->setActiveProfile(3);
    mouse->profiles->setActiveResolution(2);
    Backup saved;
    ASSERT_TRUE(backupProfiles(saved)) << devio::errcode;
    EXPECT_EQ(saved.profileData, mouse->profiles->memory());
    EXPECT_EQ(saved.profile, 3u);
    EXPECT_EQ(saved.resolution, 2);

    mouse->profiles->fillPattern(8);
    mouse->profiles->setActiveProfile(1);
    mouse->profiles->setActiveResolution(0);
    // Patterns 8 and 7 must differ; otherwise the check after the restore would prove nothing.
    ASSERT_NE(mouse->profiles->memory(), saved.profileData);
    ASSERT_TRUE(restoreProfiles(saved)) << devio::errcode;
    EXPECT_EQ(mouse->profiles->memory(), saved.profileData);
    EXPECT_EQ(mouse->profiles->endWrites(), 16u);
    EXPECT_EQ(mouse->profiles->activeProfile(), 3);
    EXPECT_EQ(mouse->profiles->activeResolution(), 2);
}

TEST_F(FwMouseSettingsTest, WriteRefusedByTheDeviceChangesNothing)
{
    auto op = device->feature<devio::IFeature8100OnboardProfiles>();
    ASSERT_TRUE(op);
    mouse->profiles->fillPattern(1);
    const Bytes before = mouse->profiles->memory();
    // Offset 250 plus 16 bytes runs past the end of the 256-byte sector.
    EXPECT_FALSE(op->BeginWrite(0, 250, 16));  // does not fit its sector
    // The device's error number reaches errcode offset by 44.
    EXPECT_EQ(devio::errcode, 44u + sim::Hpp20Error::InvalidArgument);
    ASSERT_TRUE(op->BeginWrite(1, 0, 32));
    int result = 0;
    ASSERT_TRUE(op->WriteData(Bytes(16, 0xAB), result));
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(op->EndWrite());  // only half of the announced bytes came
    // Neither the refused begin nor the incomplete session changed the model's memory.
    EXPECT_EQ(mouse->profiles->memory(), before);
}

TEST_F(FwMouseSettingsTest, LedSettingsReadAndRestored)
{
    Backup saved;
    ASSERT_TRUE(backupLeds(saved)) << devio::errcode;
    EXPECT_EQ(saved.ledByType,
              (std::map<unsigned, devio::LEDNvConfig>{
                  {1u, devio::LEDNvAlwaysOn}, {2u, devio::LEDNvOnThenOff}, {3u, devio::LEDNvAlwaysOff}}));
    // Raw value 3 matches none of the saved settings, so the restore has to write every LED.
    for (std::size_t i = 0; i < 3; ++i)
        mouse->leds->setNvConfig(i, 3);
    ASSERT_TRUE(restoreLeds(saved)) << devio::errcode;
    // In raw values AlwaysOn is 2 and OnThenOff is 4 (see the request and reply tests in
    // SettingsFeaturesTest), so LEDs 0 to 2 carry types 1 to 3.
    EXPECT_EQ(mouse->leds->nvConfig(0), 2);
    EXPECT_EQ(mouse->leds->nvConfig(1), 4);
    EXPECT_EQ(mouse->leds->nvConfig(2), 1);
}

TEST_F(FwMouseSettingsTest, StartUpLightingReadAndSet)
{
    struct Case {
        std::array<Byte, 3> stored;
        bool on;
    };
    for (const Case c :
         {Case{{1, 0, 0}, true}, Case{{1, 0, 2}, false}, Case{{0, 0, 1}, true}, Case{{2, 0, 0}, false}}) {
        mouse->lighting->setNvConfig(1, c.stored);
        // Starts opposite to the expected value, so a call that writes nothing fails the check.
        bool on = !c.on;
        ASSERT_TRUE(bootUpEnabled(on));
        EXPECT_EQ(on, c.on) << int(c.stored[0]) << int(c.stored[1]) << int(c.stored[2]);
    }
    ASSERT_TRUE(setBootUp(false));
    EXPECT_EQ(mouse->lighting->nvConfig(1), (std::array<Byte, 3>{2, 0, 0}));
    ASSERT_TRUE(setBootUp(true));
    EXPECT_EQ(mouse->lighting->nvConfig(1), (std::array<Byte, 3>{1, 0, 0}));
}

TEST_F(FwMouseSettingsTest, SettingsSurviveAnUpdateThroughBackupAndRestore)
{
    mouse->profiles->fillPattern(9);
    mouse->profiles->setActiveProfile(2);
    mouse->profiles->setActiveResolution(3);
    mouse->leds->setNvConfig(2, 4);
    // First byte 2 with the others 0 means boot-up lighting off, unlike the firmware default
    // checked after the update.
    mouse->lighting->setNvConfig(1, {2, 0, 0});

    Backup saved;
    // Everything is saved while the application firmware runs; the restore later relies on these
    // values alone.
    ASSERT_TRUE(bootUpEnabled(saved.bootUp));
    ASSERT_TRUE(backupLeds(saved));
    ASSERT_TRUE(backupProfiles(saved));
    const Bytes memory = mouse->profiles->memory();

    auto control = device->feature<devio::IFeature00c2DFUControl>();
    ASSERT_TRUE(control);
    // Starting DFU re-enumerates the mouse, so the device object is rebuilt over the bootloader
    // before the DFU feature is requested.
    ASSERT_TRUE(control->startDFU(true, 0));
    reattach(Mode::Bootloader);
    // Eight 16-byte packets. The flash must be given the image size before the transfer starts.
    const Bytes image(16 * 8, 0x3C);
    mouse->flash->setImageSizes({image.size()});
    auto dfu = device->feature<devio::IFeature00d0DFU>();
    ASSERT_TRUE(dfu);
    TransferDriver driver(dfu, image);
    ASSERT_TRUE(driver.start());
    ASSERT_TRUE(runUntil([&] { return driver.finished() || driver.failed(); }));
    ASSERT_TRUE(driver.finished());
    ASSERT_TRUE(dfu->Restart(0));
    reattach(Mode::Application);

    // The new firmware came up with its defaults ...
    EXPECT_NE(mouse->profiles->memory(), memory);
    EXPECT_EQ(mouse->leds->nvConfig(2), 2);
    EXPECT_EQ(mouse->lighting->nvConfig(1), (std::array<Byte, 3>{1, 0, 0}));

    // ... and the restore brings every setting back.
    ASSERT_TRUE(setBootUp(saved.bootUp));
    ASSERT_TRUE(restoreLeds(saved));
    ASSERT_TRUE(restoreProfiles(saved));
    EXPECT_EQ(mouse->profiles->memory(), memory);
    EXPECT_EQ(mouse->profiles->activeProfile(), 2);
    EXPECT_EQ(mouse->profiles->activeResolution(), 3);
    EXPECT_EQ(mouse->leds->nvConfig(2), 4);
    EXPECT_EQ(mouse->lighting->nvConfig(1), (std::array<Byte, 3>{2, 0, 0}));
}

}  // namespace
}  // namespace devio_test
