// The pairing filter's list of paired devices ("paired.xml"): a new filter
// reads it when its folder is named and writes it back. Two Bluetooth
// devices are paired to the filter's radio ("bt@1", and "ble@1" over
// Bluetooth Low Energy), so that entries naming them become devices. What it
// writes reads back to the same list.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "CDevio.h"
#include "DeviceManager.h"
#include "FuzzSupport.h"
#include "PairingBus.h"
#include "sim/bus/FakeBluetooth.h"
#include "sim/bus/FakeBus.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    std::filesystem::create_directories(fuzz::PrivateFolder() + "/paired");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    fuzz::WriteFile("paired/paired.xml", fuzz::Text(data + 1, size - 1));
    auto manager = devio::cdevio.getimpl();
    manager->config_set(devio::ConfigUseBlepp, (data[0] & 1) != 0);
    {
        auto radio = std::make_shared<sim::FakeBluetoothRadio>("radio1");
        auto inner = std::make_shared<sim::FakeBus>();
        inner->set_hides_pairing({radio});
        const struct {
            const char* path;
            devio::BusType type;
        } known[] = {{"bt@1", devio::BusTypeBluetooth}, {"ble@1", devio::BusTypeBle}};
        for (const auto& k : known) {
            auto bt = sim::FakeBluetoothDevice::create({k.path, "BT Mouse", k.type});
            bt->set_radio("radio1");
            bt->set_connected((data[0] & 2) != 0);
            radio->add(k.path, bt);
        }
        const std::string folder = fuzz::PrivateFolder() + "/paired/";
        auto bus = std::make_shared<devio::PairingBus>(manager, inner);
        bus->persistent_data_directory(folder);
        bus->devices();
        // What the filter wrote, a new filter reads and writes again unchanged.
        const std::string written = fuzz::ReadFile("paired/paired.xml");
        auto again = std::make_shared<devio::PairingBus>(manager, inner);
        again->persistent_data_directory(folder);
        if (fuzz::ReadFile("paired/paired.xml") != written)
            std::abort();
    }
    for (int i = 0; i < 1000 && manager->runloop_events_pending() > 0; ++i)
        devio::cdevio.call_event_from_runloop();
    manager.reset();
    devio::cdevio.reset();
    return 0;
}
