// Headset sidetone (0x8300) and equaliser (0x8310), with the equaliser's
// version read from the device's root feature.
#include "ConfigFixture.h"
#include "Feature8300Sidetone.h"
#include "Feature8310Equalizer.h"

namespace config_test {
namespace {

using devio::IFeature8300Sidetone;
using devio::IFeature8310Equalizer;

TEST_F(ConfigFeatureTest, Sidetone8300)
{
    auto f = open<IFeature8300Sidetone>();
    ASSERT_TRUE(f);
    // Function 1 stores into the register "level" and function 0 reads it, so a get returns what
    // the last set wrote.
    table->write(1, "level").read(0, "level");
    int level = 0;
    std::string trace;
    // 300 is 0x12C, so only 0x2C (44) is sent; -1 goes out as 0xFF.
    runTable({
        {"setSidetoneLevel(300): the low 8 bits", [&] { return f->setSidetoneLevel(300); }, {{1, {0x2C}}}},
        {"getSidetoneLevel",
         [&] { return traceCall(trace, [&] { return f->getSidetoneLevel(level); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(level, 0x2C);
             EXPECT_NE(trace.find("(level = 44)"), std::string::npos) << trace;
         }},
        {"setSidetoneLevel(-1)", [&] { return f->setSidetoneLevel(-1); }, {{1, {0xFF}}}},
        {"a refused getSidetoneLevel leaves the level",
         [&] {
             // The register now holds 0xFF from the -1 write; the refused read must keep 0x2C from
             // the earlier get.
             table->queueError(sim::Hpp20Error::HardwareError);
             return f->getSidetoneLevel(level);
         },
         {{0, {}}},
         false,
         devio::ErrHpp20Base + sim::Hpp20Error::HardwareError,
         [&] { EXPECT_EQ(level, 0x2C); }},
    });
}

class EqualizerTest : public ConfigFeatureTest {
protected:
    // The equaliser with `bands` bands (gain range 12, capabilities 3) at
    // feature version `version`.
    std::shared_ptr<IFeature8310Equalizer> openEqualizer(Byte bands, Byte version = 0)
    {
        core = std::make_shared<sim::CoreDevice>(false);
        featureId = IFeature8310Equalizer::FeatureId;
        table = sim::TableFeature::addTo(core, featureId, version);
        // Function 0 answers the band count, gain range and capabilities that getEQInfo reads.
        table->reply(0, {bands, 0x0C, 0x03});
        buildOver(core);
        log->attach(device);
        auto made = device->feature<IFeature8310Equalizer>();
        EXPECT_TRUE(made) << "error " << devio::errcode;
        return made;
    }
    // Counts the requests to the root feature's function 0, where the version is looked up.
    std::size_t rootLookups() const { return model->requestCount(0x0000, 0); }
};

TEST_F(EqualizerTest, Bands)
{
    auto f = openEqualizer(10);
    ASSERT_TRUE(f);
    // Ten bands at 100, 200 ... 1000 Hz; the reply to function 1 holds seven
    // of them, whatever the start.
    Bytes frequencies{0x00};
    for (int i = 1; i <= 7; ++i) {
        frequencies.push_back(Byte((i * 100) >> 8));
        frequencies.push_back(Byte(i * 100));
    }
    // Gains are signed bytes, so 0xFA is -6 and 0x80 is -128; the last two bytes lie beyond the
    // ten bands and are not taken.
    table->reply(1, frequencies).reply(2, {0xFA, 0x06, 0x80, 0x7F, 0, 0, 0, 0, 0, 0, 0x01, 0x02}).reply(3, {});
    int count = 0, dbRange = 0, capabilities = 0;
    // Pre-filled so the checks show that getFrequencies replaces the list instead of appending to
    // it.
    std::vector<int> values{9, 9};
    std::string trace;
    // getFrequencies sends no function 0 request here, because getEQInfo's answer is kept. From
    // start 7 only three bands remain, so only three of the seven replied values are kept.
    runTable({
        {"getEQInfo twice: asked once",
         [&] {
             return traceCall(trace, [&] {
                 return f->getEQInfo(count, dbRange, capabilities) && f->getEQInfo(count, dbRange, capabilities);
             });
         },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(count, 10);
             EXPECT_EQ(dbRange, 12);
             EXPECT_EQ(capabilities, 3);
             EXPECT_NE(trace.find("(count = 10, dbRange = 12, capabilities = 3)"), std::string::npos) << trace;
         }},
        {"getFrequencies(0): seven, replacing",
         [&] { return f->getFrequencies(0, values); },
         {{1, {0x00}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(values, (std::vector<int>{100, 200, 300, 400, 500, 600, 700}));
         }},
        {"getFrequencies(7): three (the bands left)",
         [&] { return f->getFrequencies(7, values); },
         {{1, {0x07}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(values, (std::vector<int>{100, 200, 300}));
         }},
        {"getFrequencies(10): nothing sent",
         [&] {
             // Cleared first, so the expected error 0 shows that the call set none.
             devio::clearError();
             return f->getFrequencies(10, values);
         },
         {},
         false,
         0,
         [&] { EXPECT_EQ(values.size(), 3u); }},
        {"getFrequencies(-1): nothing sent", [&] { return f->getFrequencies(-1, values); }, {}, false, 0},
        {"getFrequencyGains: signed, one per band, appended",
         [&] {
             // The 42 stays in front: gains are appended, ten per call.
             values = {42};
             return f->getFrequencyGains(values) && f->getFrequencyGains(values);
         },
         {{2, {}}, {2, {}}},
         true,
         -1,
         [&] {
             const std::vector<int> once{-6, 6, -128, 127, 0, 0, 0, 0, 0, 0};
             std::vector<int> expected{42};
             expected.insert(expected.end(), once.begin(), once.end());
             expected.insert(expected.end(), once.begin(), once.end());
             EXPECT_EQ(values, expected);
         }},
        {"setFrequencyGains(1, {-3, 4})",
         [&] {
             // -3 goes out as 0xFD after the start band.
             return f->setFrequencyGains(1, {-3, 4});
         },
         {{3, {0x01, 0xFD, 0x04}}}},
        {"setFrequencyGains(0x1FF, {}): the lead's low 8 bits",
         [&] { return f->setFrequencyGains(0x1FF, {}); },
         {{3, {0xFF}}}},
    });
}

TEST_F(EqualizerTest, TwoBandsAndNoiseReduction)
{
    auto f = openEqualizer(2);
    ASSERT_TRUE(f);
    // Two bands: 0x0064 and 0x03E8 are 100 and 1000. The gains reply has one byte more than there
    // are bands.
    table->reply(1, {0x00, 0x00, 0x64, 0x03, 0xE8}).reply(2, {0xFA, 0x06, 0x11}).reply(4, {0x01}).write(5, "noise");
    std::vector<int> values;
    int noise = 0;
    const auto setNoise = [&](int v) {
        // v is captured by value because the lambda outlives this call of setNoise; error 99 shows
        // whether the setter overwrites the error.
        return [&f, v] {
            devio::setError(99);
            return f->setMicNoiseReduction(v);
        };
    };
    // Here getFrequencies asks function 0 first, since no band count is known yet.
    runTable({
        {"getFrequencies(0) of two bands",
         [&] { return f->getFrequencies(0, values); },
         {{0, {}}, {1, {0x00}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(values, (std::vector<int>{100, 1000}));
         }},
        {"getFrequencyGains: two of the three bytes",
         [&] {
             values.clear();
             return f->getFrequencyGains(values);
         },
         {{2, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(values, (std::vector<int>{-6, 6}));
         }},
        {"getMicNoiseReduction",
         [&] { return f->getMicNoiseReduction(noise); },
         {{4, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(noise, 1); }},
        {"setMicNoiseReduction 1 and 0", [&] { return setNoise(1)() && setNoise(0)(); }, {{5, {0x01}}, {5, {0x00}}}},
        {"setMicNoiseReduction(2): nothing sent", setNoise(2), {}, false, devio::ErrInvalidArgument},
        {"setMicNoiseReduction(-1): nothing sent", setNoise(-1), {}, false, devio::ErrInvalidArgument},
        {"a refused getFrequencies keeps the list",
         [&] {
             // The refused read leaves values as the gains call left them.
             table->queueError(sim::Hpp20Error::HardwareError);
             return f->getFrequencies(1, values);
         },
         {{1, {0x01}}},
         false,
         devio::ErrHpp20Base + sim::Hpp20Error::HardwareError,
         [&] {
             EXPECT_EQ(values, (std::vector<int>{-6, 6}));
         }},
    });
}

// The version comes from the root feature, asked until it answers and never
// after.
TEST_F(EqualizerTest, VersionFromTheRoot)
{
    auto f = openEqualizer(2, 3);
    ASSERT_TRUE(f);
    auto feature = std::dynamic_pointer_cast<devio::Feature8310Equalizer>(f);
    ASSERT_TRUE(feature);
    // The root lookup fails once, so version() answers 255 and asks again next time; after that it
    // keeps 3 without asking.
    model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x0000, 0));
    std::size_t before = rootLookups();
    EXPECT_EQ(feature->version(), 255u);
    EXPECT_EQ(rootLookups(), before + 1);
    EXPECT_EQ(feature->version(), 3u);
    EXPECT_EQ(rootLookups(), before + 2);
    EXPECT_EQ(feature->version(), 3u);
    EXPECT_EQ(rootLookups(), before + 2);
}

TEST_F(EqualizerTest, VersionOf255IsKept)
{
    auto f = openEqualizer(2, 255);
    ASSERT_TRUE(f);
    auto feature = std::dynamic_pointer_cast<devio::Feature8310Equalizer>(f);
    ASSERT_TRUE(feature);
    // A device that really reports 255 is kept too: two calls make one lookup.
    const std::size_t before = rootLookups();
    EXPECT_EQ(feature->version(), 255u);
    EXPECT_EQ(feature->version(), 255u);
    EXPECT_EQ(rootLookups(), before + 1);
}

}  // namespace
}  // namespace config_test
