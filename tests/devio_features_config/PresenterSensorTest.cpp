// Presenter control (0x1A00) and the 3D sensor (0x1A01): the setting blocks
// with their big-endian fields, the shorter read-back blocks, and the
// three-axis events.
#include "ConfigFixture.h"
#include "Feature1A00PresenterControl.h"
#include "Feature1A013DSensor.h"

namespace config_test {
namespace {

using devio::IFeature1A00PresenterControl;
using devio::IFeature1A013DSensor;
using sim::Fault;

// Records each three-axis callback by name with its signed x, y and z, for comparison with the
// expected strings given to runEvents.
struct Sensor : Recording<IFeature1A013DSensor::RawXYZReport, IFeature1A013DSensor::Notif1Report> {
    void onRawXYZReport(short x, short y, short z) override { add("onRawXYZReport", x, y, z); }
    void onNotif1(short x, short y, short z) override { add("onNotif1", x, y, z); }
};

// The seven outputs of each read-back block, in order.
struct PresenterBlock {
    Byte o1 = 0;
    short o2 = 0;
    Byte o3 = 0;
    short o4 = 0;
    Byte o5 = 0, o6 = 0, o7 = 0;
    // The Byte and short fields add up to the nine bytes of the presenter read-back
    // (1+2+1+2+1+1+1). values() widens them to int so a whole block compares in one check.
    std::vector<int> values() const { return {o1, o2, o3, o4, o5, o6, o7}; }
};
// The fields take eleven bytes (1+2+1+1+2+2+2), the length of the sensor read-back, which is one
// byte shorter than the twelve-byte setting block.
struct SensorBlock {
    Byte o1 = 0;
    short o2 = 0;
    Byte o3 = 0, o4 = 0;
    short o5 = 0, o6 = 0, o7 = 0;
    std::vector<int> values() const { return {o1, o2, o3, o4, o5, o6, o7}; }
};

TEST_F(ConfigFeatureTest, PresenterControl1A00)
{
    auto f = open<IFeature1A00PresenterControl>();
    ASSERT_TRUE(f);
    // The reply 0xFF, 0xFE is read as a big-endian signed short, so GetFeatureInfo must yield -2.
    // Function 2 stores what it receives in the settings register that is checked at the end.
    table->reply(0, {0xFF, 0xFE});
    table->reply(1, {});
    table->write(2, "settings");
    table->reply(3, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
    short info = 0;
    PresenterBlock b;
    runTable({
        {"GetFeatureInfo: signed",
         [&] { return f->GetFeatureInfo(&info); },
         {{0, {0x00}}},
         true,
         -1,
         [&] { EXPECT_EQ(info, -2); }},
        {"Vibrate(0x0102, 3)", [&] { return f->Vibrate(0x0102, 3); }, {{1, {0x01, 0x02, 0x03}}}},
        {"Vibrate(-1, 0)", [&] { return f->Vibrate(-1, 0); }, {{1, {0xFF, 0xFF, 0x00}}}},
        {"SetPresenterSettings: ten bytes",
         [&] { return f->SetPresenterSettings(0x01, 0x02, 0x0304, 0x05, 0x0607, 0x08, 0x09, 0x0A); },
         {{2, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}}},
         true,
         -1,
         [&] { EXPECT_TRUE(sentTo(0x0020).empty()); }},
        {"GetPresenterSettings: nine bytes",
         [&] { return f->GetPresenterSettings(&b.o1, &b.o2, &b.o3, &b.o4, &b.o5, &b.o6, &b.o7); },
         {{3, {0x00}}},
         true,
         -1,
         [&] {
             // Two-byte fields are read high byte first, so bytes 02 03 become 0x0203 and 05 06
             // become 0x0506.
             EXPECT_EQ(b.values(), (std::vector<int>{1, 0x0203, 4, 0x0506, 7, 8, 9}));
         }},
        {"every output null",
         [&] {
             // Null outputs are accepted: both getters still send their requests and succeed.
             return f->GetFeatureInfo(nullptr) &&
                    f->GetPresenterSettings(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         {{0, {0x00}}, {3, {0x00}}}},
        {"GetPresenterSettings on a short report: untouched",
         [&] {
             // The reply is cut short, so the getter must fail with CommandResponseTooShort and
             // write none of the outputs, which were reset just before.
             model->addFault(Fault::truncate(7).on(0x1A00, 3));
             b = PresenterBlock{};
             return f->GetPresenterSettings(&b.o1, &b.o2, &b.o3, &b.o4, &b.o5, &b.o6, &b.o7);
         },
         {{3, {0x00}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(b.values(), PresenterBlock{}.values()); }},
        {"GetPresenterSettings on 8 bytes",
         [&] {
             // Cutting to 4 + 8 leaves eight bytes, one fewer than the block needs. b still holds
             // the defaults set in the previous entry, so any partial write would show.
             model->addFault(Fault::truncate(4 + 8).on(0x1A00, 3));
             return f->GetPresenterSettings(&b.o1, &b.o2, &b.o3, &b.o4, &b.o5, &b.o6, &b.o7);
         },
         {{3, {0x00}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(b.values(), PresenterBlock{}.values()); }},
        {"Vibrate refused",
         [&] {
             // The request is still sent, and the device's refusal makes the call return false
             // with kHardwareError.
             table->queueError(sim::Hpp20Error::HardwareError);
             return f->Vibrate(1, 1);
         },
         {{1, {0x00, 0x01, 0x01}}},
         false,
         kHardwareError},
    });
    // Only SetPresenterSettings writes to function 2, so the register ends up holding its ten
    // bytes.
    EXPECT_EQ(table->reg("settings"), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}));
}

TEST_F(ConfigFeatureTest, Sensor3D1A01Requests)
{
    auto f = open<IFeature1A013DSensor>();
    ASSERT_TRUE(f);
    table->write(0, "parameters");
    // Eleven bytes fill one SensorBlock. Function 3 stores the mode in a register that is checked
    // at the end.
    table->reply(1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B});
    table->reply(2, {0x03});
    table->write(3, "mode");
    table->reply(4, {0x81});
    SensorBlock b;
    Byte modes = 0, state = 0;
    const Bytes twelve = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    runTable({
        {"SetParameters: twelve bytes",
         [&] { return f->SetParameters(1, 2, 0x0304, 5, 6, 0x0708, 0x090A, 0x0B0C); },
         {{0, twelve}}},
        {"SetParameters on a short report",
         [&] {
             // The setter checks its reply length as well. A reply cut here, or to 4 + 11 in the
             // next entry, makes SetParameters fail with CommandResponseTooShort even though all
             // twelve bytes were sent.
             model->addFault(Fault::truncate(7).on(0x1A01, 0));
             return f->SetParameters(1, 2, 0x0304, 5, 6, 0x0708, 0x090A, 0x0B0C);
         },
         {{0, twelve}},
         false,
         devio::CommandResponseTooShort},
        {"SetParameters on 11 bytes",
         [&] {
             model->addFault(Fault::truncate(4 + 11).on(0x1A01, 0));
             return f->SetParameters(1, 2, 0x0304, 5, 6, 0x0708, 0x090A, 0x0B0C);
         },
         {{0, twelve}},
         false,
         devio::CommandResponseTooShort},
        {"SetParameters: negative values",
         [&] { return f->SetParameters(0, 0, -1, 0, 0, -2, 0, -32768); },
         {{0, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x80, 0x00}}}},
        {"GetParameters: eleven bytes",
         [&] { return f->GetParameters(&b.o1, &b.o2, &b.o3, &b.o4, &b.o5, &b.o6, &b.o7); },
         {{1, {0x00}}},
         true,
         -1,
         [&] {
             // Fields are decoded high byte first into the 1,2,1,1,2,2,2 byte layout, so 06 07
             // becomes 0x0607 and 0A 0B becomes 0x0A0B.
             EXPECT_EQ(b.values(), (std::vector<int>{1, 0x0203, 4, 5, 0x0607, 0x0809, 0x0A0B}));
         }},
        {"GetParameters on 10 bytes: untouched",
         [&] {
             // Ten bytes are one short of the block, so none of the reset outputs may be written.
             model->addFault(Fault::truncate(4 + 10).on(0x1A01, 1));
             b = SensorBlock{};
             return f->GetParameters(&b.o1, &b.o2, &b.o3, &b.o4, &b.o5, &b.o6, &b.o7);
         },
         {{1, {0x00}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(b.values(), SensorBlock{}.values()); }},
        {"GetNumOfModes",
         [&] { return f->GetNumOfModes(&modes); },
         {{2, {0x00}}},
         true,
         -1,
         [&] { EXPECT_EQ(modes, 3); }},
        {"SetMode(2)",
         [&] { return f->SetMode(2); },
         {{3, {0x02}}},
         true,
         -1,
         [&] { EXPECT_TRUE(sentTo(0x0020).empty()); }},
        {"Get3DSensorState",
         [&] { return f->Get3DSensorState(&state); },
         {{4, {0x00}}},
         true,
         -1,
         [&] { EXPECT_EQ(state, 0x81); }},
        {"every output null",
         [&] {
             // Null outputs are accepted by all three getters, which still send their requests.
             return f->GetParameters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
                    f->GetNumOfModes(nullptr) && f->Get3DSensorState(nullptr);
         },
         {{1, {0x00}}, {2, {0x00}}, {4, {0x00}}}},
        {"GetNumOfModes refused: untouched",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             // modes is set to 9 first, which shows that a refused getter leaves its output as it
             // was.
             modes = 9;
             return f->GetNumOfModes(&modes);
         },
         {{2, {0x00}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(modes, 9); }},
    });
    // SetMode(2) is the only write to function 3, leaving 0x02 in the register.
    EXPECT_EQ(table->reg("mode"), (Bytes{0x02}));
}

TEST_F(ConfigFeatureTest, Sensor3D1A01Events)
{
    auto f = open<IFeature1A013DSensor>();
    ASSERT_TRUE(f);
    Sensor rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Fields are big-endian signed shorts: FF FF is -1, 00 01 is 1 and 80 00 is -32768. The two
    // trailing bytes do not reach the callback.
    const Bytes xyz = {0xFF, 0xFF, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00};
    // Function 0 maps to onRawXYZReport and function 1 to onNotif1. The seven-byte and three-byte
    // reports on function 0, and any report on function 2, must record nothing.
    runEvents(rec, {
                       {0, xyz, {"onRawXYZReport(-1,1,-32768)"}},
                       {1, xyz, {"onNotif1(-1,1,-32768)"}},
                       {0, {0x7F, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x00}, {}},
                       {0, {0xFF, 0xFF, 0x00}, {}},
                       {2, xyz, {}},
                   });
    // Run-loop delivery must give the same callbacks. 7F FF decodes as 32767, and a six-byte
    // report is enough for onNotif1.
    expectThroughRunLoop<Sensor>(f, [&] { table->notify(0, xyz); }, {"onRawXYZReport(-1,1,-32768)"});
    expectThroughRunLoop<Sensor>(f,
                                 [&] {
                                     table->notify(1, {0x7F, 0xFF, 0x00, 0x00, 0x00, 0x02});
                                 },
                                 {"onNotif1(32767,0,2)"});
}

}  // namespace
}  // namespace config_test
