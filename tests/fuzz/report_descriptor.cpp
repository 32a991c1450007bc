// HID report descriptors as the Linux HID backend reads them: the top-level
// application collections and the largest input and output reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "platform/hid/linux/HidrawBackend.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::hid::ParseTopLevelCollections(data, size);
    std::uint32_t maxInput = 0, maxOutput = 0;
    platform::hid::ParseReportSizes(data, size, maxInput, maxOutput);
    if (maxInput > platform::hid::kMaxHidrawReportSize || maxOutput > platform::hid::kMaxHidrawReportSize)
        std::abort();  // sizes are clamped to what a hidraw node carries
    return 0;
}
