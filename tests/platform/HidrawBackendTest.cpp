/*
 * Checks the Linux hidraw backend's report-descriptor parsing and USB location encoding against
 * fixed expectations. Each DescriptorCase runs one descriptor through both
 * ParseTopLevelCollections and ParseReportSizes, comparing the (usage page, usage) pairs in order
 * and the largest input and output report sizes. The cases cover a normal two-collection
 * descriptor, a cut-off descriptor, an extended usage, and two size overflows that must clamp to
 * kMaxHidrawReportSize. A separate test checks how UsbLocationId packs a bus number and port path.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/hid/linux/HidrawBackend.h"

namespace {

// HID++ short (0x10, 7 bytes) and long (0x11, 20 bytes) vendor collections.
const std::vector<uint8_t> kHidppDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xC0,  //
    0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11, 0x75, 0x08, 0x95, 0x13, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x09, 0x02, 0x81, 0x00, 0x09, 0x02, 0x91, 0x00, 0xC0};

struct DescriptorCase {
    const char* name;
    std::vector<uint8_t> descriptor;
    std::vector<std::pair<uint32_t, uint32_t>> collections;  // (usage page, usage)
    // Sizes are in bytes: the HID++ case expects 20 for the long report, and the truncated case
    // expects 7 for the short one.
    uint32_t maxInput;
    uint32_t maxOutput;
};

// Lets gtest name a failing parameter by its case name instead of dumping the descriptor bytes.
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class HidrawDescriptor : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(HidrawDescriptor, TopLevelCollectionsAndReportSizes)
{
    auto& c = GetParam();
    auto collections = platform::hid::ParseTopLevelCollections(c.descriptor.data(), c.descriptor.size());
    // Copies the pairs out so the whole ordered list is compared at once, catching missing, extra
    // or reordered collections.
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (auto& col : collections)
        got.emplace_back(col.usagePage, col.usage);
    EXPECT_EQ(got, c.collections);
    // Zeroed first, so the expected 0 for a descriptor with no Input or Output items is well
    // defined even if the parser only raises these values.
    uint32_t in = 0, out = 0;
    platform::hid::ParseReportSizes(c.descriptor.data(), c.descriptor.size(), in, out);
    EXPECT_EQ(in, c.maxInput);
    EXPECT_EQ(out, c.maxOutput);
}

// The ceiling that both overflow cases expect, rather than a wrapped or truncated size.
constexpr uint32_t kMax = platform::hid::kMaxHidrawReportSize;

// The name generator reuses each case name as the test suffix, so the names must stay unique and
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidrawDescriptor,
    ::testing::Values(DescriptorCase{"HidppShortAndLong", kHidppDescriptor, {{0xFF00, 1}, {0xFF00, 2}}, 20, 20},
                      // Read up to where it breaks off: the first collection and three bytes of the second.
                      DescriptorCase{"Truncated",
                                     std::vector<uint8_t>(kHidppDescriptor.begin(), kHidppDescriptor.begin() + 30),
                                     {{0xFF00, 1}},
                                     7,
                                     7},
                      // An extended usage names its own page; the global Usage Page stays for the next collection.
                      DescriptorCase{"ExtendedUsageKeepsTheGlobalPage",
                                     {0x05, 0x01, 0x0B, 0x01, 0x00, 0x00, 0xFF, 0xA1, 0x01, 0xC0,  //
                                      0x09, 0x02, 0xA1, 0x01, 0xC0},
                                     {{0xFF00, 1}, {0x0001, 2}},
                                     0,
                                     0},
                      // Report Size 2^16 times Report Count 2^16 is 2^32 bits: no wrap to 0, the largest report.
                      DescriptorCase{"HugeProductIsClamped",
                                     {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x77, 0x00, 0x00, 0x01,
                                      0x00, 0x97, 0x00, 0x00, 0x01, 0x00, 0x81, 0x02, 0x91, 0x02, 0xC0},
                                     {{0xFF00, 1}},
                                     kMax,
                                     kMax},
                      // Two inputs of 2^31 bits each add up past 32 bits.
                      DescriptorCase{"HugeSumIsClamped",
                                     {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x05, 0x77, 0x00, 0x00, 0x00,
                                      0x80, 0x95, 0x01, 0x81, 0x02, 0x81, 0x02, 0x75, 0x08, 0x91, 0x02, 0xC0},
                                     {{0xFF00, 1}},
                                     kMax,
                                     2}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

TEST(HidrawLocation, BusInTheTopBytePortsOneNibbleEach)
{
    // Bus 1 fills the top byte as 0x01, and ports 2 and 3 take one nibble each, giving 0x01230000.
    // Bus 3 with port 1 gives 0x03100000.
    EXPECT_EQ(platform::hid::UsbLocationId(1, "2.3"), 0x01230000u);
    EXPECT_EQ(platform::hid::UsbLocationId(3, "1"), 0x03100000u);
}

}  // namespace
