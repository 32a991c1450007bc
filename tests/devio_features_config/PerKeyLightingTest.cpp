// Per-key lighting (0x8080) against the simulator's key table: colours read
// and written in chunks of 14 records, whole types set at once, flushes.
#include "ConfigFixture.h"
#include "Feature8080PerKeyLighting.h"
#include "sim/features/PerKeyLightingFeature.h"

namespace config_test {
namespace {

using devio::IFeature8080PerKeyLighting;
using Color = sim::PerKeyLightingFeature::Color;
using Record = IFeature8080PerKeyLighting::KeyColorCombination;
using KeyType = IFeature8080PerKeyLighting::KeyType;
using Options = IFeature8080PerKeyLighting::PersistenceOptions;

// "keyId:c1/c2/c3" per record.
std::vector<std::string> text(const std::vector<Record>& records)
{
    // Turning records into strings lets EXPECT_EQ compare whole lists and print each mismatching
    // key and colour readably when a check fails.
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(std::to_string(r.keyId) + ":" + std::to_string(r.component1) + "/" +
                      std::to_string(r.component2) + "/" + std::to_string(r.component3));
    return out;
}

// Keys first, first + 1 ... with the colour (key, key + 1, key + 2) + shade
// (the simulator's keys start with shade 0).
std::vector<Record> records(int first, int n, int shade = 0)
{
    std::vector<Record> out;
    for (int k = first; k < first + n; ++k)
        out.push_back(Record{Byte(k), Byte(k + shade), Byte(k + 1 + shade), Byte(k + 2 + shade)});
    return out;
}

// The parameters of a function-3 request for `type` with `list`.
Bytes setRequest(unsigned type, const std::vector<Record>& list)
{
    // The type and the record count each go out high byte first, followed by 4 bytes per record. A
    // chunk of 14 records therefore takes 4 + 56 = 60 bytes, and 3 records take 4 + 12 = 16.
    Bytes out{Byte(type >> 8), Byte(type), Byte(list.size() >> 8), Byte(list.size())};
    for (const auto& r : list)
        out.insert(out.end(), {r.keyId, r.component1, r.component2, r.component3});
    return out;
}

// The fixture keeps the simulator's feature object so tests can change its info, report sizes and
// key colours, and read back colours and flushes after each call.
class PerKeyLightingTest : public ConfigFeatureTest {
protected:
    // A device with the simulator's per-key lighting: type 1 with 20 keys,
    // type 2 with 3, type 3 with none.
    std::shared_ptr<IFeature8080PerKeyLighting> openLights()
    {
        lights = std::make_shared<sim::PerKeyLightingFeature>();
        // Type 1's three trailing values are what GetKeyTypeInfo returns as value1 to value3.
        lights->addKeyType(0x0001, 20, {0xA1, 0xA2, 0xA3});
        lights->addKeyType(0x0002, 3);
        // A type with zero keys exercises the path where no colour request follows the type info.
        lights->addKeyType(0x0003, 0);
        // Key k starts as (k, k+1, k+2), the same as records(1, 20) with shade 0. This lets reads
        // be checked with records() and shows which keys a failed write left untouched.
        for (int k = 1; k <= 20; ++k)
            lights->setColor(0x0001, Byte(k), Color{Byte(k), Byte(k + 1), Byte(k + 2)});
        core = std::make_shared<sim::CoreDevice>(false);
        core->addFeature(lights);
        featureId = sim::PerKeyLightingFeature::Id;
        // The device only exists after buildOver, so the log is attached after it, and the feature
        // is looked up only after that.
        buildOver(core);
        log->attach(device);
        auto made = device->feature<IFeature8080PerKeyLighting>();
        // If the feature cannot be made, devio::errcode is printed. The null result is still
        // returned so the caller's ASSERT_TRUE can stop the test.
        EXPECT_TRUE(made) << "error " << devio::errcode;
        return made;
    }

    // Shared with each test so it can inspect or alter the simulator's key table directly, without
    // going through the device.
    std::shared_ptr<sim::PerKeyLightingFeature> lights;
};

TEST_F(PerKeyLightingTest, Reads)
{
    auto f = openLights();
    ASSERT_TRUE(f);
    // Byte 2 (0xAA) sits between the first and second words and must not show up in any of them.
    lights->setInfo({0x01, 0x02, 0xAA, 0x03, 0x04, 0x05, 0x06});
    IFeature8080PerKeyLighting::LightingInfo info;
    IFeature8080PerKeyLighting::KeyTypeInfo typeInfo;
    std::vector<Record> colors;
    runTable({
        {"GetInfo skips byte 2",
         [&] { return f->GetInfo(info); },
         {{0, {}}},
         true,
         -1,
         [&] {
             // Each word is built high byte first from its own pair: bytes 0 and 1, then 3 and 4,
             // then 5 and 6.
             EXPECT_EQ(info.word0, 0x0102);
             EXPECT_EQ(info.word1, 0x0304);
             EXPECT_EQ(info.word2, 0x0506);
         }},
        {"GetKeyTypeInfo",
         [&] { return f->GetKeyTypeInfo(KeyType(1), typeInfo); },
         {{1, {0x00, 0x01}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(typeInfo.keyCount, 20);
             EXPECT_EQ(typeInfo.value1, 0xA1);
             EXPECT_EQ(typeInfo.value2, 0xA2);
             EXPECT_EQ(typeInfo.value3, 0xA3);
         }},
        {"GetKeyColors of 20 keys: 14, then 6, appended",
         [&] {
             // The list is seeded with key 99 to show that GetKeyColors appends after what is
             // already there instead of replacing it.
             colors = records(99, 1);
             // The expected requests show the flow: function 1 asks for the type's key count, then
             // function 2 reads from offset 0 and from offset 0x0E (14), so 20 keys come back as
             // 14 and then 6.
             return f->GetKeyColors(KeyType(1), colors);
         },
         {{1, {0x00, 0x01}}, {2, {0x00, 0x01, 0x00, 0x00}}, {2, {0x00, 0x01, 0x00, 0x0E}}},
         true,
         -1,
         [&] {
             auto expected = records(99, 1);
             const auto keys = records(1, 20);
             expected.insert(expected.end(), keys.begin(), keys.end());
             EXPECT_EQ(text(colors), text(expected));
         }},
        {"the options form: options byte in each request, the short value changes nothing",
         [&] {
             colors.clear();
             // On the expected wire the options add only their low byte (0x02), and only to the
             // function 2 requests. The 0x1234 value never appears.
             return f->GetKeyColors(KeyType(1), 0x1234, Options(0x102), colors);
         },
         {{1, {0x00, 0x01}}, {2, {0x00, 0x01, 0x00, 0x00, 0x02}}, {2, {0x00, 0x01, 0x00, 0x0E, 0x02}}},
         true,
         -1,
         [&] { EXPECT_EQ(text(colors), text(records(1, 20))); }},
        {"a type of 3 keys: one request",
         [&] {
             colors.clear();
             // Type 2's keys were never coloured, so they come back as 0/0/0.
             return f->GetKeyColors(KeyType(2), colors);
         },
         {{1, {0x00, 0x02}}, {2, {0x00, 0x02, 0x00, 0x00}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(text(colors), (std::vector<std::string>{"1:0/0/0", "2:0/0/0", "3:0/0/0"}));
         }},
        {"a type without keys: only the type info",
         [&] {
             colors = records(5, 1);
             // The seeded record is kept and nothing is added, because a key count of zero sends
             // no function 2 request.
             return f->GetKeyColors(KeyType(3), colors);
         },
         {{1, {0x00, 0x03}}},
         true,
         -1,
         [&] { EXPECT_EQ(colors.size(), 1u); }},
        {"an unknown type, sent big-endian",
         [&] {
             colors.clear();
             // 0x0102 goes out as 01 02. The simulator refuses the unknown type, so no colour
             // request follows and nothing is appended.
             return f->GetKeyColors(KeyType(0x0102), colors);
         },
         {{1, {0x01, 0x02}}},
         false,
         devio::ErrInvalidArgument,
         [&] { EXPECT_TRUE(colors.empty()); }},
        {"a refused second chunk keeps the first",
         [&] {
             colors.clear();
             // The refusal targets feature 0x8080 function 2 and lets one matching request pass,
             // so only the second chunk is refused.
             model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x8080, 2).skipping(1));
             // The first chunk's 14 records stay in the list even though the call returns false.
             return f->GetKeyColors(KeyType(1), colors);
         },
         {{1, {0x00, 0x01}}, {2, {0x00, 0x01, 0x00, 0x00}}, {2, {0x00, 0x01, 0x00, 0x0E}}},
         false,
         kHardwareError,
         [&] { EXPECT_EQ(text(colors), text(records(1, 14))); }},
    });
}

TEST_F(PerKeyLightingTest, Writes)
{
    auto f = openLights();
    ASSERT_TRUE(f);
    const std::vector<Record> two{{5, 0xFF, 0x00, 0x00}, {6, 0x00, 0xFF, 0x00}};
    // Thirty records are written to type 2, which has only 3 keys. The expected wire has no
    // function 1 request, so the record count is not checked against the type's key count before
    // sending.
    const auto thirty = records(101, 30);
    runTable({
        {"two records",
         [&] { return f->SetKeyColors(KeyType(1), two); },
         {{3, {0x00, 0x01, 0x00, 0x02, 0x05, 0xFF, 0x00, 0x00, 0x06, 0x00, 0xFF, 0x00}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(lights->color(1, 5), (Color{0xFF, 0x00, 0x00}));
             EXPECT_EQ(lights->color(1, 6), (Color{0x00, 0xFF, 0x00}));
             // Key 7 was not in the request, so it keeps the colour openLights gave it.
             EXPECT_EQ(lights->color(1, 7), (Color{7, 8, 9}));
         }},
        {"15 records: 14, then 1",
         [&] { return f->SetKeyColors(KeyType(1), records(1, 15)); },
         {{3, setRequest(1, records(1, 14))}, {3, setRequest(1, records(15, 1))}}},
        {"30 records: 14, 14, 2, in order",
         [&] { return f->SetKeyColors(KeyType(2), thirty); },
         {{3, setRequest(2, records(101, 14))},
          {3, setRequest(2, records(115, 14))},
          {3, setRequest(2, records(129, 2))}}},
        {"none: count 0", [&] { return f->SetKeyColors(KeyType(1), {}); }, {{3, {0x00, 0x01, 0x00, 0x00}}}},
        {"a refused second request stops the run; the first stays applied",
         [&] {
             // Function 3's first request passes and the second is refused. The third chunk is
             // never sent.
             model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x8080, 3).skipping(1));
             return f->SetKeyColors(KeyType(1), records(1, 30, 0x40));
         },
         {{3, setRequest(1, records(1, 14, 0x40))}, {3, setRequest(1, records(15, 14, 0x40))}},
         false,
         kHardwareError,
         [&] {
             // Key 14 came in the first chunk, so it holds its shaded colour. Key 15 was in the
             // refused chunk and keeps its starting colour.
             EXPECT_EQ(lights->color(1, 14), (Color{0x4E, 0x4F, 0x50}));
             EXPECT_EQ(lights->color(1, 15), (Color{15, 16, 17}));
         }},
        {"SetAllKeysToColor(2, 1, 2, 3)",
         [&] { return f->SetAllKeysToColor(KeyType(2), 1, 2, 3); },
         {{4, {0x00, 0x02, 0x01, 0x02, 0x03}}},
         true,
         -1,
         [&] {
             // The single function 4 request colours every key of type 2. It carries the type and
             // then the three components.
             for (Byte k = 1; k <= 3; ++k)
                 EXPECT_EQ(lights->color(2, k), (Color{1, 2, 3}));
         }},
        {"FlushLEDS, then with option 1",
         [&] { return f->FlushLEDS() && f->FlushLEDS(Options(0x101)); },
         {{5, {}}, {5, {0x01}}},
         true,
         -1,
         [&] {
             // The simulator records each flush's parameters: none for the plain call, and the low
             // byte 0x01 for Options(0x101).
             EXPECT_EQ(lights->flushes(), (std::vector<Bytes>{{}, {0x01}}));
         }},
    });
}

// Without very long reports a chunk of 14 records cannot go either way; a
// type of 3 keys still fits a long report.
TEST_F(PerKeyLightingTest, WithoutVeryLongReports)
{
    // This must be set before openLights builds the device. A 14-record write needs 60 bytes and
    // does not fit in 20, while 3 records need 16 and do.
    options.maxOutputReport = 20;
    auto f = openLights();
    ASSERT_TRUE(f);
    // From here on the simulator cannot reply with very long reports, so a 14-record read reply
    // (56 bytes of records) cannot come back.
    lights->setVeryLongReports(false);
    std::vector<Record> colors;
    runTable({
        {"SetKeyColors of 14 records",
         [&] { return f->SetKeyColors(KeyType(1), records(1, 14, 0x40)); },
         {},
         false,
         devio::ErrGeneric,
         [&] {
             // The too-large write failed before anything was sent, so key 1 keeps its starting
             // colour.
             EXPECT_EQ(lights->color(1, 1), (Color{1, 2, 3}));
         }},
        {"SetKeyColors of 3 records",
         [&] { return f->SetKeyColors(KeyType(1), records(50, 3)); },
         {{3, setRequest(1, records(50, 3))}}},
        {"GetKeyColors of 20 keys: the long reply is short",
         [&] { return f->GetKeyColors(KeyType(1), colors); },
         {{1, {0x00, 0x01}}, {2, {0x00, 0x01, 0x00, 0x00}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_TRUE(colors.empty()); }},
        {"GetKeyColors of 3 keys",
         [&] { return f->GetKeyColors(KeyType(2), colors); },
         {{1, {0x00, 0x02}}, {2, {0x00, 0x02, 0x00, 0x00}}},
         true,
         -1,
         [&] { EXPECT_EQ(colors.size(), 3u); }},
    });
}

}  // namespace
}  // namespace config_test
