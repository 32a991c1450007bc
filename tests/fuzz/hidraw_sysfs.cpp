// The Linux HID backend's view of sysfs: a hidraw device in umockdev's mocked
// sysfs whose HID device's uevent text (HID_ID, HID_NAME, HID_UNIQ and any
// other lines), report descriptor, USB attributes (bus and port numbers,
// interface number, release, product and maker strings) and hubs on the way
// are the input, described by the backend's enumeration. The program runs
// itself again under umockdev-wrapper when it was started without it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MockHidraw.h"
#include "platform/hid/linux/HidrawBackend.h"

namespace {

// One testbed for the whole run; the hubs it makes stay.
mock_hidraw::MockHidraw* bed = nullptr;

// A sysfs attribute value: one line, no NUL.
std::string attribute(FuzzedDataProvider& in)
{
    std::string text = in.ConsumeRandomLengthString(24);
    for (char& c : text)
        if (c == '\0' || c == '\n')
            c = ' ';
    return text;
}

void runUnderUmockdev(char** argv)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::string(preload).find("umockdev") != std::string::npos)
        return;
    // The preloaded library comes before the sanitizer runtime (tools/umockdev-test.sh).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
    for (char** a = argv; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    ::execvp("umockdev-wrapper", args.data());
    std::perror("umockdev-wrapper");
    std::exit(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv)
{
    runUnderUmockdev(*argv);
    fuzz::PrepareProcess();
    bed = new mock_hidraw::MockHidraw();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    mock_hidraw::HidrawSpec spec;
    spec.vendorId = in.ConsumeBool() ? 0x2F5A : in.ConsumeIntegral<std::uint16_t>();
    spec.productId = in.ConsumeIntegral<std::uint16_t>();
    spec.bcdDevice = in.ConsumeIntegral<std::uint16_t>();
    spec.bus = in.ConsumeIntegralInRange(1, 300);
    // Hubs take ports 1 to 7, the device a port above: a hub of one run is never the device of another.
    spec.port.clear();
    for (int hops = in.ConsumeIntegralInRange(0, 3); hops > 0; --hops)
        spec.port += std::to_string(in.ConsumeIntegralInRange(1, 7)) + ".";
    spec.port += std::to_string(in.ConsumeIntegralInRange(8, 300));
    spec.interfaceNumber = in.ConsumeIntegral<std::uint8_t>();
    spec.product = attribute(in);
    spec.manufacturer = attribute(in);
    spec.hidName = attribute(in);
    spec.serialNumber = attribute(in);
    spec.hubProducts = {attribute(in), attribute(in)};
    spec.hidraw = 7;
    spec.emulateIoctls = false;
    const bool ownUevent = in.ConsumeBool();
    const std::string uevent = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 512));
    spec.reportDescriptor = in.ConsumeRemainingBytes<std::uint8_t>();

    const mock_hidraw::MockDevice device = bed->add(spec);
    if (ownUevent && !device.hidPath.empty())
        std::ofstream(bed->rootDir() + device.hidPath + "/uevent", std::ios::binary | std::ios::trunc) << uevent;
    {
        platform::hid::HidrawBackend backend;
        bool found = false;
        for (const auto& node : backend.enumerate()) {
            if (node.maxInputReportSize > platform::hid::kMaxHidrawReportSize ||
                node.maxOutputReportSize > platform::hid::kMaxHidrawReportSize)
                std::abort();  // report sizes are clamped
            found = found || (node.vendorId == spec.vendorId && node.productId == spec.productId);
        }
        if (!ownUevent && !device.hidPath.empty() && !found)
            std::abort();  // a node with the usual uevent text is described with its IDs
    }
    bed->remove(device);
    return 0;
}
