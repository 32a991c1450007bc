// Report HID usages (0x1BC0): usage requests in pieces of 2 to 6, and usage events.
#include "ConfigFixture.h"
#include "Feature1BC0ReportHIDUsages.h"

namespace config_test {
namespace {

using devio::IFeature1BC0ReportHIDUsages;
using Package = IFeature1BC0ReportHIDUsages::UsagePackage;

struct Usages : Recording<IFeature1BC0ReportHIDUsages::Report> {
    // Records the page and the usage list of each usage event.
    void OnUsageEvent(const Package& p) override { add("OnUsageEvent", p.usagePage, p.usages); }
};

// Builds a package on `page` with n consecutive usages starting at `first`.
Package package(unsigned page, unsigned first, std::size_t n)
{
    Package p;
    p.usagePage = page;
    for (std::size_t i = 0; i < n; ++i)
        p.usages.push_back(static_cast<std::uint32_t>(first + i));
    return p;
}

// The request of function 1 for `leading`, `page` and usages first, first + 1 ...
Bytes usageRequest(Byte leading, unsigned page, unsigned first, std::size_t n)
{
    // The page and each usage go out as two big-endian bytes; the Byte casts keep only their low
    // 16 bits.
    Bytes params{leading, Byte(page >> 8), Byte(page)};
    for (std::size_t i = 0; i < n; ++i) {
        params.push_back(Byte((first + i) >> 8));
        params.push_back(Byte(first + i));
    }
    return params;
}

TEST_F(ConfigFeatureTest, ReportHIDUsages1BC0)
{
    auto f = open<IFeature1BC0ReportHIDUsages>();
    ASSERT_TRUE(f);
    table->reply(1, {});
    table->reply(2, {});
    // Requests carry at most six usages; a remainder of one is not sent. Twelve usages make two
    // requests, at 0x100 and 0x106.
    runTable({
        {"getInfo sends nothing", [&] { return f->getInfo(); }, {}},
        {"1 usage: nothing sent, the last error untouched",
         [&] {
             // A preset error of 99 shows that the one-usage call fails without setting an error
             // of its own.
             devio::setError(99);
             return f->reportUsages(0x01, package(0x0C, 0xE9, 1));
         },
         {},
         false,
         99},
        {"2 usages: one request of 7 bytes",
         [&] { return f->reportUsages(0x01, package(0x0C, 0xE9, 2)); },
         {{1, usageRequest(0x01, 0x0C, 0xE9, 2)}}},
        {"12 usages: two requests of 6",
         [&] { return f->reportUsages(0x02, package(0x0C, 0x100, 12)); },
         {{1, usageRequest(0x02, 0x0C, 0x100, 6)}, {1, usageRequest(0x02, 0x0C, 0x106, 6)}}},
        {"7 usages: 6 sent, the seventh alone is not",
         [&] {
             // Cleared first, so the expected 0 shows that the unsent seventh usage fails the call
             // but sets no error.
             devio::clearError();
             return f->reportUsages(0x00, package(0x07, 0x04, 7));
         },
         {{1, usageRequest(0x00, 0x07, 0x04, 6)}},
         false,
         0},
        {"numbers wider than 16 bits: their low 16 bits",
         [&] { return f->reportUsages(0x00, package(0x1000C, 0x100E9, 2)); },
         {{1, usageRequest(0x00, 0x0C, 0xE9, 2)}}},
        {"a refused request ends it",
         [&] {
             // Eight usages make requests of six and two. The refusal of the first stops the
             // second, and the error is ErrHpp20Base plus the device's code.
             table->queueError(sim::Hpp20Error::InvalidArgument);
             return f->reportUsages(0x01, package(0x0C, 0xE9, 8));
         },
         {{1, usageRequest(0x01, 0x0C, 0xE9, 6)}},
         false,
         devio::ErrHpp20Base + sim::Hpp20Error::InvalidArgument},
        {"resetAllUsages", [&] { return f->resetAllUsages(); }, {{2, {}}}},
    });

    Usages rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // In events each usage is one byte after the two-byte page: fourteen usages from 0xE0, that is
    // 224 to 237.
    Bytes sixteen{0x00, 0x0C};
    for (int i = 0; i < 14; ++i)
        sixteen.push_back(Byte(0xE0 + i));
    // Function 1 raises nothing. Shorter payloads give just the usages present, and a payload that
    // is only the page gives an empty list.
    runEvents(rec, {
                       {0, sixteen, {"OnUsageEvent(12,[224,225,226,227,228,229,230,231,232,233,234,235,236,237])"}},
                       {1, sixteen, {}},
                       {0, {0x00, 0x0C, 0xE9}, {"OnUsageEvent(12,[233])"}},
                       {0, {0x00, 0x0C}, {"OnUsageEvent(12,[])"}},
                   });
    // A long report's zero bytes come through as usages.
    expectThroughRunLoop<Usages>(f,
                                 [&] {
                                     table->notify(0, {0x00, 0x0C, 0xE9});
                                 },
                                 {"OnUsageEvent(12,[233,0,0,0,0,0,0,0,0,0,0,0,0,0])"});
}

}  // namespace
}  // namespace config_test
