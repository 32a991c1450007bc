// Firmware information (0x0003): BCD repair, formatted versions, the
// firmware text of the device object.
#include "DeviceFixture.h"
#include "Feature0003FirmwareInfo.h"

namespace devio_test {
namespace {

using devio::Feature0003FirmwareInfo;
using devio::IFeature0003FirmwareInfo;
using Entity = sim::FirmwareInfoFeature::Entity;
using sim::Fault;

// Values whose nibbles are all decimal pass unchanged. Others are read as binary and rewritten in
// BCD, with anything above 9999 clamped to 0x9999. For example, 0x002D is 45, giving 0x0045, and
// 0xA000 is 40960, giving 0x9999. toBCDString prints the four hex digits as they are.
TEST(FirmwareInfo, RepairsBcd)
{
    struct Case {
        unsigned short in, out;
    };
    const Case cases[] = {
        {0x0203, 0x0203}, {0x9999, 0x9999}, {0x0000, 0x0000}, {0x002D, 0x0045}, {0xFFFF, 0x9999},
        {0x0A00, 0x2560}, {0xA000, 0x9999}, {0x00FA, 0x0250}, {0x100A, 0x4106},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Feature0003FirmwareInfo::convertToBCDIfNeeded(c.in), c.out) << std::hex << c.in;
    EXPECT_EQ(Feature0003FirmwareInfo::toBCDString(0x0203), "0203");
    EXPECT_EQ(Feature0003FirmwareInfo::toBCDString(0xABCD), "ABCD");
}

// As the cases show, a three-character prefix starting with U and ending in a space counts,
// whatever its middle character. Two characters or a different last character do not.
TEST(FirmwareInfo, RecognisesUsbPrefixes)
{
    EXPECT_TRUE(Feature0003FirmwareInfo::isUSBPrefix("U1 "));
    EXPECT_TRUE(Feature0003FirmwareInfo::isUSBPrefix("U  "));
    EXPECT_FALSE(Feature0003FirmwareInfo::isUSBPrefix("U1X"));
    EXPECT_FALSE(Feature0003FirmwareInfo::isUSBPrefix("MPM"));
    EXPECT_FALSE(Feature0003FirmwareInfo::isUSBPrefix("U1"));
}

class FirmwareInfoTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Every request is answered (a cut reply too): no test here waits for a timeout.
        devio::Device::set_default_settings(answeredSettings());
    }
    // Sets the model's entities before the first lookup, so the feature reads them; the second
    // lookup covers a first one that fails.
    std::shared_ptr<IFeature0003FirmwareInfo> fw(std::vector<Entity> entities)
    {
        build();
        core->firmware->setEntities(std::move(entities));
        auto f = device->feature<IFeature0003FirmwareInfo>();
        if (!f)  // a device whose firmware text cannot be read fails its first lookup
            f = device->feature<IFeature0003FirmwareInfo>();
        EXPECT_TRUE(f);
        return f;
    }
    static Entity entity(Byte type, std::string prefix, unsigned short version, unsigned short build)
    {
        Entity e;
        e.type = type;
        e.prefix = std::move(prefix);
        e.version = version;
        e.build = build;
        return e;
    }
};

// The text is built from the repaired version's two bytes and the build, without leading zeros.
// For example, 0x0A00 becomes 0x2560, giving "25.60.1". Prefix "U1 " makes major 2 into 102 while
// "U  " leaves 2. Only the type 0 entity is used, so a lone bootloader gives false.
TEST_F(FirmwareInfoTest, FormatsTheApplicationVersion)
{
    struct Case {
        std::vector<Entity> entities;
        const char* text;  // nullptr: no application entity
    };
    const Case cases[] = {
        {{entity(0, "MPM", 0x0203, 0x0045)}, "2.3.45"},
        {{entity(0, "U1 ", 0x0203, 0x0045)}, "102.3.45"},
        {{entity(0, "U  ", 0x0203, 0x0045)}, "2.3.45"},
        {{entity(0, "MPM", 0x0A00, 0x0001)}, "25.60.1"},
        {{entity(0, "MPM", 0x002D, 0x0000)}, "0.45.0"},
        {{entity(1, "BOT", 0x0101, 0x0002), entity(0, "MPK", 0x1234, 0x0107)}, "12.34.107"},
        {{entity(1, "BOT", 0x0101, 0x0002)}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        auto f = fw(c.entities);
        ASSERT_TRUE(f);
        std::string text;
        EXPECT_EQ(f->GetFwFormattedVersion(&text), c.text != nullptr);
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
        // A null text pointer fails even when an application entity exists.
        EXPECT_FALSE(f->GetFwFormattedVersion(nullptr));
        TearDown();
        SetUp();
    }
}

// GetFwVersionInfo selects by entity type: type 3 finds the BOT entity, and no entity has type 7.
TEST_F(FirmwareInfoTest, SelectsEntitiesByKind)
{
    auto f = fw({entity(3, "BOT", 0x0110, 0x0020), entity(0, "MPM", 0x0203, 0x0045)});
    std::string text;
    unsigned short build = 0, version = 0;
    unsigned rdnf = 9;
    ASSERT_TRUE(f->GetFwFormattedVersion(devio::firmwareApplication, &text, &build, &version, &rdnf));
    EXPECT_EQ(text, "2.3.45");
    EXPECT_EQ(build, 0x0045);
    EXPECT_EQ(version, 0x0203);
    EXPECT_EQ(rdnf, 0u);
    ASSERT_TRUE(f->GetFwFormattedVersion(devio::firmwareBootloader, &text, nullptr, nullptr, nullptr));
    EXPECT_EQ(text, "1.10.20") << "found by its prefix, whatever its type";
    // No entity here matches kind 2, so nothing is formatted.
    EXPECT_FALSE(f->GetFwFormattedVersion(static_cast<devio::firmwareType>(2), &text, nullptr, nullptr, nullptr));

    std::string prefix;
    unsigned short v = 0, b = 0;
    ASSERT_TRUE(f->GetFwVersionInfo(3, &prefix, &v, &b, nullptr, nullptr));
    EXPECT_EQ(prefix, "BOT");
    EXPECT_EQ(v, 0x0110);
    EXPECT_FALSE(f->GetFwVersionInfo(7, &prefix, &v, &b, nullptr, nullptr));
}

// Prefix bytes 0x00 and 0x7F become spaces while 'A' stays, and type 0x51 reads as 1. rdnf and the
// seven extra bytes pass through, and version and build come back as four-digit strings. Entity
// index 4 does not exist, so the device answers an error.
TEST_F(FirmwareInfoTest, ReadsEntityFieldsAndSanitisesThePrefix)
{
    Entity e = entity(0x51, std::string("\x00\x41\x7F", 3), 0x0203, 0x0045);
    e.rdnf = 5;
    e.extra = {1, 2, 3, 4, 5, 6, 7};
    auto f = fw({e});
    int type = 0;
    std::string prefix, version, build;
    unsigned rdnf = 0;
    Bytes extra;
    ASSERT_TRUE(f->GetFwInfo(0, &type, &prefix, &version, &build, &rdnf, &extra, devio::NoCache));
    EXPECT_EQ(type, 1) << "the high nibble is ignored";
    EXPECT_EQ(prefix, " A ");
    EXPECT_EQ(version, "0203");
    EXPECT_EQ(build, "0045");
    EXPECT_EQ(rdnf, 5u);
    EXPECT_EQ(extra, (Bytes{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(f->GetFwInfo(4, &type, &prefix, &version, &build, &rdnf, &extra, devio::NoCache));
    EXPECT_EQ(devio::errcode, 46u) << "HID++ 2.0 invalid argument";

    core->firmware->setTransport(0x0102);
    core->firmware->setModelIds(0xABCD);
    core->firmware->setExtendedModelId(7);
    device->forget();  // the entity count is cached
    f = device->feature<IFeature0003FirmwareInfo>();
    ASSERT_TRUE(f);
    unsigned model = 0, ext = 0;
    ASSERT_TRUE(f->GetModelId(&model));
    // The transport fills the high 16 bits and the model ID the low 16, so 0x0102 and 0xABCD give
    // 0x0102ABCD.
    EXPECT_EQ(model, 0x0102ABCDu);
    ASSERT_TRUE(f->GetExtendedModelId(&ext, devio::NoCache));
    EXPECT_EQ(ext, 7u);
}

// With no model IDs set on the model, GetModelId returns the product ID, here testPid(). A null
// pointer still succeeds.
TEST_F(FirmwareInfoTest, ModelIdFallsBackToTheProductId)
{
    auto f = fw({entity(0, "MPM", 0x0100, 0x0001)});
    unsigned model = 0;
    ASSERT_TRUE(f->GetModelId(&model));
    EXPECT_EQ(model, static_cast<unsigned>(options.pid));
    EXPECT_TRUE(f->GetModelId(nullptr));
}

TEST_F(FirmwareInfoTest, ShortRepliesFailWithError2)
{
    auto f = fw({entity(0, "MPM", 0x0100, 0x0001)});
    // Cuts the entity-count reply to header plus 13 parameter bytes; the firmware-info reply below
    // is cut to header plus 15. Both fail as too short.
    model->addFault(Fault::truncate(4 + 13).on(0x0003, 0));
    unsigned count = 0;
    EXPECT_FALSE(f->GetEntityCount(&count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    model->addFault(Fault::truncate(4 + 15).on(0x0003, 1));
    int type = 0;
    EXPECT_FALSE(f->GetFwInfo(0, &type, nullptr, static_cast<unsigned short*>(nullptr), nullptr, nullptr, nullptr,
                              devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
}

// The bootloader is listed first, but the text uses the application entity (rdnf 1): type digit,
// prefix, version, build, then unit ID ABC. The 0x0020 lookup loads the table first.
TEST_F(FirmwareInfoTest, DeviceFirmwareTextUsesTheMarkedEntityAndTheUnitId)
{
    Entity boot = entity(1, "BOT", 0x0101, 0x0002);
    Entity app = entity(0, "MPM", 0x0203, 0x0045);
    app.rdnf = 1;
    build();
    core->firmware->setEntities({boot, app});
    core->firmware->setUnitId(0xABC);
    ASSERT_TRUE(device->feature_by_id(0x0020));
    EXPECT_EQ(device->firmware_text(), "0MPM02030045ABC");
}

// V0 forwards every call to the same handler, but its table entry declares version 0. The text
// then uses the first entity and leaves out the unit ID.
TEST_F(FirmwareInfoTest, VersionZeroFeatureGivesTheFirstEntityWithoutUnitId)
{
    core = std::make_shared<sim::CoreDevice>();
    core->removeFeature(0x0003);
    struct OldFirmwareInfo : sim::FirmwareInfoFeature {
        OldFirmwareInfo() { setEntities({entity(0, "MPM", 0x0203, 0x0045)}); }
    };
    auto old = std::make_shared<OldFirmwareInfo>();
    core->addFeatureAt(2, old);
    // The version byte of the table entry is the handler's: make it 0.
    struct V0 : sim::FeatureHandler {
        std::shared_ptr<sim::FirmwareInfoFeature> inner;
        explicit V0(std::shared_ptr<sim::FirmwareInfoFeature> i) : FeatureHandler(0x0003, 0), inner(std::move(i)) {}
        sim::Answer call(sim::HidppDevice& d, const sim::Request& rq) override { return inner->call(d, rq); }
    };
    core->addFeatureAt(2, std::make_shared<V0>(old));
    buildOver(core);
    ASSERT_TRUE(device->feature_by_id(0x0020));
    EXPECT_EQ(device->firmware_text(), "0MPM02030045");
}

TEST_F(FirmwareInfoTest, DeviceWithoutFirmwareInfoIsNotPresent)
{
    core = std::make_shared<sim::CoreDevice>();
    core->removeFeature(0x0003);
    buildOver(core);
    ASSERT_TRUE(device->feature_by_id(0x0020));
    // With no 0x0003 feature on the model, the text is the fixed word NotPresent.
    EXPECT_EQ(device->firmware_text(), "NotPresent");
}

// Firmware info is absent both before and after the reconnect. The lifecycle is then just
// disconnect and connect0, with no firmware event, and the loaded table is kept.
TEST_F(FirmwareInfoTest, MissingFirmwareInfoOnBothSidesIsNoFirmwareChange)
{
    core = std::make_shared<sim::CoreDevice>();
    core->removeFeature(0x0003);
    buildOver(core);
    log->attach(device);
    ASSERT_TRUE(device->connected());
    ASSERT_TRUE(device->feature_by_id(0x0020));
    ASSERT_EQ(device->firmware_text(), "NotPresent");
    EXPECT_EQ(reconnect(), (std::vector<std::string>{"disconnect", "connect0"}));
    EXPECT_EQ(device->firmware_text(), "NotPresent");
    EXPECT_TRUE(device->feature_by_id(0x0020)) << "the table was kept";
}

}  // namespace
}  // namespace devio_test
