// The reply-cache file: a device object reads it from its persistent data
// folder (the first part of the input is the file), then looks replies up
// in it while it loads its features over a transport whose answers are the
// rest of the input, and writes it back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "CDevio.h"
#include "Device.h"
#include "DeviceManager.h"
#include "FuzzSupport.h"
#include "FuzzTransport.h"
#include "ProductIds.h"

using namespace devio;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    std::filesystem::create_directories(fuzz::PrivateFolder() + "/cache");
    DeviceSettings s;
    s.commandTimeoutMs = 1;
    s.raisedCommandTimeoutMs = 1;
    s.retryCount = 0;
    s.pingBackoffBaseMs = 0;
    s.pingJitterMs = 0;
    s.fwCheckDelayMs = s.deactivationDelayMs = s.cacheWriteDelayMs = 24 * 3600 * 1000;
    Device::set_default_settings(s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string file = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, in.remaining_bytes()));
    const std::string folder = fuzz::PrivateFolder() + "/cache/";
    auto manager = cdevio.getimpl();
    {
        auto transport = std::make_shared<fuzz::FuzzTransport>(in, BusTypeUsb, pids::MouseApplication);
        auto device = Device::make<Device>(manager, transport);
        device->initDevice(manager);
        // The file where this device looks for it (its name, before the folder is set).
        fuzz::WriteFile("cache/" + device->cache_file_path(), file);
        device->persistent_data_directory(folder);
        device->features();
        device->feature_by_id(in.ConsumeIntegral<std::uint16_t>());
        device->perform_cache_write();
        device.reset();
    }
    manager.reset();
    cdevio.reset();
    return 0;
}
