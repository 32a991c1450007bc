// The pairing filter's list of paired devices ("paired.xml"): a new filter
// reads it when its folder is named and writes it back. Bluetooth devices are
// paired to the filter's radio ("radio1": classic ones at "bt@1" to "bt@3",
// Bluetooth Low Energy ones at "ble@1" and "ble@2", none with a name of its
// own), so that entries naming them become devices.
//
// The first byte: bit 0 the manager's Bluetooth Low Energy setting (which of
// its two interfaces the filter takes), bit 1 whether the devices are
// connected, bit 2 how the rest is read:
// - as the file's text: what the filter wrote reads back to the same devices,
//   with the same fields (a name as the file can carry it), and is written
//   again as the same text;
// - as entries of a well-formed file the harness writes, each a device the
//   filter keeps: every one reads back, and reads back again from what the
//   filter wrote, with its path, product ID, name, radio and interface, and no
//   other. An entry: the path's index, the product ID (2 bytes, high first),
//   how it is written (bit 0 lowercase, bits 1-2 leading zeros), the name's
//   length and its characters (indexes into kNameCharacters); an entry whose
//   path an earlier one took is left out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "CDevio.h"
#include "DeviceManager.h"
#include "FuzzSupport.h"
#include "PairingBus.h"
#include "PairingDevice.h"
#include "platform/io/Xml.h"
#include "sim/bus/FakeBluetooth.h"
#include "sim/bus/FakeBus.h"

namespace {

struct Known {
    const char* path;
    devio::BusType type;
};
constexpr Known kKnown[] = {{"bt@1", devio::BusTypeBluetooth},
                            {"bt@2", devio::BusTypeBluetooth},
                            {"bt@3", devio::BusTypeBluetooth},
                            {"ble@1", devio::BusTypeBle},
                            {"ble@2", devio::BusTypeBle}};
const char* const kRadio = "radio1";

// What a name is made of: letters, digits, a space, the characters XML
// escapes, and characters of two and three UTF-8 bytes; each as it is and as
// the file writes it.
struct NameCharacter {
    const char* text;
    const char* inFile;
};
constexpr NameCharacter kNameCharacters[] = {{"a", "a"},
                                             {"Z", "Z"},
                                             {"0", "0"},
                                             {"9", "9"},
                                             {" ", " "},
                                             {"&", "&amp;"},
                                             {"<", "&lt;"},
                                             {">", "&gt;"},
                                             {"\"", "&quot;"},
                                             {"'", "&apos;"},
                                             {"-", "-"},
                                             {"\xc3\xa9", "\xc3\xa9"},
                                             {"\xe2\x82\xac", "&#x20AC;"}};

// A device of the list as the filter has it.
struct Entry {
    int pid = 0;
    std::string name, radio, interface;
};
using Entries = std::map<std::string, Entry>;

std::string interfaceOf(devio::BusType type, bool blepp)
{
    if (type != devio::BusTypeBle)
        return "bluetooth";
    return blepp ? "blepp" : "blehidpp";
}

// The devices a filter lists, by path.
Entries listed(devio::PairingBus& bus)
{
    Entries entries;
    for (const auto& hw : bus.devices()) {
        auto device = std::dynamic_pointer_cast<devio::PairingDevice>(hw);
        if (!device)
            fuzz::Fail("the filter listed a device of another kind at %s", hw->path().c_str());
        entries[device->path()] = Entry{device->pid(), device->name(), device->pairing(),
                                        interfaceOf(device->bus_type(), device->is_blepp())};
    }
    return entries;
}

std::string hex(int pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(pid));
    return text;
}

// Where two lists first differ ("" when they are the same).
std::string difference(const Entries& expected, const Entries& found)
{
    for (const auto& [path, entry] : expected) {
        const auto it = found.find(path);
        if (it == found.end())
            return path + " (product ID " + hex(entry.pid) + ") is missing";
        const Entry& other = it->second;
        if (other.pid != entry.pid)
            return path + ": product ID " + hex(entry.pid) + " became " + hex(other.pid);
        if (other.name != entry.name)
            return path + ": name \"" + entry.name + "\" became \"" + other.name + "\"";
        if (other.radio != entry.radio)
            return path + ": radio \"" + entry.radio + "\" became \"" + other.radio + "\"";
        if (other.interface != entry.interface)
            return path + ": interface " + entry.interface + " became " + other.interface;
    }
    for (const auto& [path, entry] : found)
        if (!expected.count(path))
            return path + " was added";
    return {};
}

// The entries of the input (after its first byte) and the file that holds them.
std::string fileOf(const std::uint8_t* data, std::size_t size, bool blepp, Entries& entries)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<devices>\n";
    std::size_t at = 0;
    auto next = [&] { return at < size ? data[at++] : std::uint8_t(0); };
    while (at < size) {
        const Known& known = kKnown[next() % std::size(kKnown)];
        const int high = next();
        const int pid = high << 8 | next();
        const std::uint8_t form = next();
        std::string name, nameInFile;
        for (std::size_t n = next() % 32; n > 0 && at < size; --n) {
            const NameCharacter& c = kNameCharacters[next() % std::size(kNameCharacters)];
            name += c.text;
            nameInFile += c.inFile;
        }
        if (entries.count(known.path))
            continue;
        char digits[16];
        std::snprintf(digits, sizeof digits, (form & 1) ? "%0*x" : "%0*X", 1 + (form >> 1 & 3), pid);
        const Entry entry{pid, name, kRadio, interfaceOf(known.type, blepp)};
        entries[known.path] = entry;
        text += std::string("\t<device path=\"") + known.path + "\" pid=\"" + digits + "\" name=\"" + nameInFile +
                "\" radio=\"" + kRadio + "\" interface=\"" + entry.interface + "\"/>\n";
    }
    return text + "</devices>\n";
}

}  // namespace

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
    const bool blepp = (data[0] & 1) != 0;
    const bool entriesGiven = (data[0] & 4) != 0;
    Entries expected;
    const std::string text =
        entriesGiven ? fileOf(data + 1, size - 1, blepp, expected) : fuzz::Text(data + 1, size - 1);
    fuzz::WriteFile("paired/paired.xml", text);
    auto manager = devio::cdevio.getimpl();
    manager->config_set(devio::ConfigUseBlepp, blepp);
    {
        auto radio = std::make_shared<sim::FakeBluetoothRadio>(kRadio);
        auto inner = std::make_shared<sim::FakeBus>();
        inner->set_hides_pairing({radio});
        for (const Known& k : kKnown) {
            auto bt = sim::FakeBluetoothDevice::create({k.path, "", k.type});
            bt->set_radio(kRadio);
            bt->set_connected((data[0] & 2) != 0);
            radio->add(k.path, bt);
        }
        const std::string folder = fuzz::PrivateFolder() + "/paired/";
        auto bus = std::make_shared<devio::PairingBus>(manager, inner);
        bus->persistent_data_directory(folder);
        const Entries read = listed(*bus);
        if (entriesGiven)
            if (const std::string d = difference(expected, read); !d.empty())
                fuzz::Fail("the filter's devices are not the file's: %s", d.c_str());
        // What the filter wrote, a new filter reads to the same devices and
        // writes again unchanged.
        const std::string written = fuzz::ReadFile("paired/paired.xml");
        auto again = std::make_shared<devio::PairingBus>(manager, inner);
        again->persistent_data_directory(folder);
        Entries carried = read;  // its names as the file carries them
        for (auto& [path, entry] : carried)
            platform::io::MakeXmlText(entry.name);
        if (const std::string d = difference(carried, listed(*again)); !d.empty())
            fuzz::Fail("the devices read back from what the filter wrote are not the ones it had: %s", d.c_str());
        if (fuzz::ReadFile("paired/paired.xml") != written)
            fuzz::Fail("the list read back was written as another text");
    }
    for (int i = 0; i < 1000 && manager->runloop_events_pending() > 0; ++i)
        devio::cdevio.call_event_from_runloop();
    manager.reset();
    devio::cdevio.reset();
    return 0;
}
