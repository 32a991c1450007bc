// The HID bus on its own (made directly over the facade's manager): classic
// Bluetooth branches over the platform doubles, the product-ID cache, the
// Bluetooth Low Energy transport rule, hidden Bluetooth nodes, and a
// substitute platform call wrapper.
#include <cerrno>
#include <map>
#include <optional>

#include "HidFixture.h"
#include "MacOS/MacOSBlepp.h"
#include "platform/CoreFoundation/CFPropertyList.h"
#include "platform/CoreServices/FSEvents.h"
#include "sim/models/CoreFeatures.h"

namespace hidtest {
namespace {

// Only this path is watched: a file-system event on another path leaves the paired devices
// unchecked, and an event on this one makes the bus compare its list with the pairing records
// again.
constexpr const char* kBluetoothPreferences = "/Library/Preferences/com.apple.Bluetooth.plist";

// Returns the cache file's entries as address-to-PID pairs, with keys as spelled in the file; a
// missing or unreadable file, or one whose top level is not a dictionary, gives an empty map.
std::map<std::string, int> readPidCache(const std::string& path)
{
    std::map<std::string, int> out;
    CFPropertyListRef list = platform::ReadPropertyListFile(path);
    if (!list)
        return out;
    // Each value is read as a 32-bit signed number; if a value fails to convert, its entry keeps
    // 0.
    if (CFGetTypeID(list) == CFDictionaryGetTypeID()) {
        for (const auto& [key, value] : static_cast<CFDictionaryRef>(list)->entries) {
            SInt32 pid = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &pid);
            out[platform::toStdString(key)] = pid;
        }
    }
    // Released after reading, whether or not the list was a dictionary; the early return above
    // covers the case where there is no list to release.
    CFRelease(list);
    return out;
}

void writePidCache(const std::string& path, const std::map<std::string, int>& entries)
{
    // The CFType callbacks make the dictionary retain each key and value, so the local references
    // can be released in the loop and the dictionary stays the only owner.
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    for (const auto& [address, pid] : entries) {
        CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, address.c_str(), kCFStringEncodingUTF8);
        SInt32 v = pid;
        CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
        CFDictionarySetValue(dict, key, value);
        CFRelease(key);
        CFRelease(value);
    }
    // Writes the whole map at once, replacing any earlier file contents.
    platform::WritePropertyListFile(path, dict);
    CFRelease(dict);
}

// A Bluetooth HID node of the mouse as the HID manager presents it.
SimDeviceSpec bluetoothNode(const std::string& address, uint32_t pid = 0xB021)
{
    // The default PID matches the product in the paired-device records used below, so a node made
    // from this spec and a pairing record describe the same mouse.
    auto spec = SimDeviceSpec::hidpp(pid, "Q620 Vorth Lumisk BT");
    spec.transport = "Bluetooth";
    // The bus joins the HID node to its pairing record by this address; test callers pass it in
    // capitals and in lower case, so matching must ignore case.
    spec.extraStrings["DeviceAddress"] = address;
    return spec;
}

class BluetoothBus : public HidTest {
protected:
    void SetUp() override
    {
        HidTest::SetUp();
        // Classic Bluetooth support must be on before each test makes its bus, because the paired,
        // absent devices are listed only with it.
        ASSERT_TRUE(manager->config_set(devio::ConfigBluetoothActive, true));
    }
};

// ---- paired devices that are away ----

struct AbsentCase {
    const char* name;
    // Empty means the pairing record has no device-identification entry at all.
    std::optional<uint16_t> vendor;  // the device-identification record
    std::optional<uint16_t> product;
    // Empty means no cache file is written.
    std::optional<int> cached;  // in "ble_pids.xml"
    bool connected;
    // Empty means the device must not be listed and no arrival may be announced.
    std::optional<int> listedPid;
};

class AbsentPairedDevices : public BluetoothBus, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(AbsentPairedDevices, AreListedWithTheirProductId)
{
    const AbsentCase& c = GetParam();
    const std::string address = "aa-bb-cc-00-00-01";
    platform::bluetooth::AddPairedDevice(address, "Q620 BT", c.connected, c.vendor, c.product);
    TempFolder folder;
    // The cache key is in capitals while the paired address is lower case, so a PID taken from the
    // cache shows that lookups ignore case.
    if (c.cached)
        writePidCache(folder.file("ble_pids.xml"), {{"AA-BB-CC-00-00-01", *c.cached}});
    auto bus = makeBus();
    PlugLog plugs;
    ASSERT_TRUE(plugs.attach(bus));
    bus->persistent_data_directory(folder.path());  // reads the cache and lists the devices
    const auto listed = bus->devices();             // a second look adds nothing
    if (!c.listedPid) {
        EXPECT_TRUE(listed.empty());
        EXPECT_TRUE(plugs.log.values().empty());
        return;
    }
    ASSERT_EQ(listed.size(), 1u);
    auto device = std::dynamic_pointer_cast<devio::MacOSDevice>(listed[0]);
    EXPECT_EQ(device->path(), "/Bluetooth/" + address);
    EXPECT_EQ(device->pid(), *c.listedPid);
    EXPECT_EQ(device->bus_type(), devio::BusTypeBluetooth);
    EXPECT_EQ(device->name(), "Q620 BT");
    // An absent device has no HID handle and reports itself as disconnected, yet stays listed.
    EXPECT_EQ(device->handle(), nullptr);
    EXPECT_FALSE(device->connected());
    EXPECT_TRUE(device->open()) << "an absent paired device opens as nothing";
    // Exactly one arrival, although the devices were looked up twice.
    EXPECT_EQ(plugs.log.values(), std::vector<std::string>{"+/Bluetooth/" + address});
    plugs.detach();
}

// Outcomes by case: a record with the expected vendor gives its product, even over a different
// cached value; without a record the cache decides; with neither, or with another vendor, nothing
// is listed; a connected device is left to HID, and no HID node is plugged here.
INSTANTIATE_TEST_SUITE_P(
    RecordOrCache, AbsentPairedDevices,
    ::testing::Values(AbsentCase{"RecordGivesThePid", 0x2F5A, 0xB021, std::nullopt, false, 0xB021},
                      AbsentCase{"RecordWinsOverTheCache", 0x2F5A, 0xB021, 0xB029, false, 0xB021},
                      AbsentCase{"CacheWithoutRecord", std::nullopt, std::nullopt, 0xB022, false, 0xB022},
                      AbsentCase{"UnknownWithoutRecord", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
                      AbsentCase{"OtherVendorIgnored", 0x1234, 0xB021, 0xB021, false, std::nullopt},
                      AbsentCase{"ConnectedOnesArriveThroughHid", 0x2F5A, 0xB021, std::nullopt, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluetoothBus, APairedDeviceStaysListedWhileAwayAndReconnectsOnReturn)
{
    const std::string address = "aa-bb-cc-00-00-02";
    platform::bluetooth::AddPairedDevice(address, "Q620 BT", true, 0x2F5A, 0xB021);
    auto model = std::make_shared<sim::CoreDevice>();
    // The pairing record uses lower case, so a single listed device shows that both sides were
    // joined despite the case difference.
    const auto spec = bluetoothNode("AA-BB-CC-00-00-02");  // the HID side writes it in capitals
    const uint64_t first = world->plug(spec, model);
    auto bus = makeBus();
    PlugLog plugs;
    ASSERT_TRUE(plugs.attach(bus));
    const auto listed = bus->devices();
    ASSERT_EQ(listed.size(), 1u);
    auto device = std::dynamic_pointer_cast<devio::MacOSDevice>(listed[0]);
    EXPECT_EQ(device->path(), "/Bluetooth/" + address);
    ASSERT_TRUE(device->open());
    EXPECT_EQ(device->getBTAddress(), address);
    EXPECT_TRUE(device->connected());
    ConnectLog connects;
    ASSERT_TRUE(connects.attach(device));

    // Unplugging the node only drops the handle; the device object, its path and its place in the
    // list stay as they were.
    world->unplug(first);
    ASSERT_TRUE(pumpUntil([&] { return device->handle() == nullptr; }));
    // Gives any late unplug announcement time to arrive before the log is checked.
    pumpFor(20ms);
    EXPECT_EQ(plugs.log.values(), std::vector<std::string>{"+/Bluetooth/" + address}) << "no unplug";
    EXPECT_EQ(bus->devices(), listed);
    EXPECT_FALSE(device->connected());

    // The same spec plugged again is a new node; the existing device object takes it over and
    // announces a connect instead of a new arrival.
    const uint64_t second = world->plug(spec, model);
    ASSERT_TRUE(pumpUntil([&] { return connects.log.size() == 1; }));
    EXPECT_EQ(connects.log.values(), std::vector<std::string>{"connect"});
    EXPECT_NE(device->handle(), nullptr);
    EXPECT_TRUE(device->isReady());
    EXPECT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1A}, false));
    // The write reaches the new node, which proves the handle was rebound and is not a stale one.
    EXPECT_EQ(world->written(second).size(), 1u);
    EXPECT_EQ(bus->devices(), listed);
    connects.detach();
    plugs.detach();
}

TEST_F(BluetoothBus, PreferencesChangeChecksPairingAndUnpairingUnplugs)
{
    const std::string address = "aa-bb-cc-00-00-03";
    platform::bluetooth::AddPairedDevice(address, "Q620 BT", false, 0x2F5A, 0xB021);
    auto bus = makeBus();
    PlugLog plugs;
    ASSERT_TRUE(plugs.attach(bus));
    ASSERT_EQ(bus->devices().size(), 1u);  // listed, and the preferences monitor runs

    // An event for the preferences file while the pairing is unchanged must cause no unplug.
    platform::fsevents::PostEvent(kBluetoothPreferences, 0x10);  // still paired: nothing
    pumpFor(20ms);
    // Unpairing alone, followed only by an event for an unrelated file, must not be noticed yet.
    platform::bluetooth::Unpair(address);
    platform::fsevents::PostEvent("/Library/Preferences/com.example.other.plist", 0x10);  // another file
    pumpFor(20ms);
    // Still only the first arrival.
    EXPECT_EQ(plugs.log.size(), 1u);
    EXPECT_EQ(bus->devices().size(), 1u);

    platform::fsevents::PostEvent(kBluetoothPreferences, 0x10);
    // Only after the preferences event does the bus notice that the pairing is gone; it unplugs
    // the device and drops it from the list.
    ASSERT_TRUE(pumpUntil([&] { return plugs.log.size() == 2; }));
    EXPECT_EQ(plugs.log.values().back(), "-/Bluetooth/" + address);
    EXPECT_TRUE(bus->devices().empty());
    plugs.detach();
}

TEST_F(BluetoothBus, WakeGivesBluetoothDevicesTheirHandlesBeforeItIsAnnounced)
{
    const std::string address = "aa-bb-cc-00-00-06";
    platform::bluetooth::AddPairedDevice(address, "Q620 BT", true, 0x2F5A, 0xB021);
    world->plug(bluetoothNode(address), nullptr);
    auto bus = makeBus();
    ASSERT_EQ(bus->devices().size(), 1u);
    auto device = std::dynamic_pointer_cast<devio::MacOSDevice>(bus->devices()[0]);
    ASSERT_TRUE(device->open());
    // Drops the handle and closes the device, so the power message handler has to reopen it.
    device->invalidateHandle();  // as if the sleep had cost the handle
    device->close();
    PlugLog plugs;
    Log<bool> hadHandle;
    // Records, at the moment the wake is announced, whether the device already has its handle
    // back; a single true shows the reopen happens before the announcement.
    plugs.onPower = [&](bool) { hadHandle.add(device->handle() != nullptr); };
    ASSERT_TRUE(plugs.attach(bus));
    platform::power::PostSystemPowerMessage(kIOMessageSystemHasPoweredOn, 0x60);
    ASSERT_TRUE(pumpUntil([&] { return plugs.log.size() == 1; }));
    EXPECT_EQ(plugs.log.values(), std::vector<std::string>{"wake"});
    EXPECT_EQ(hadHandle.values(), std::vector<bool>{true});
    EXPECT_TRUE(platform::power::AllowedPowerChanges().empty()) << "a wake is not answered";
    plugs.detach();
}

// ---- the product-ID cache ----

TEST_F(HidTest, PidCacheIsWrittenOnlyWhenItChanges)
{
    TempFolder folder;
    const std::string file = folder.file("ble_pids.xml");
    auto bus = makeBus();
    // A trailing slash is accepted here, and no slash at the end is accepted at the end of this
    // test.
    bus->persistent_data_directory(folder.path() + "/");
    // Setting the directory creates the cache file even while the cache is empty.
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(readPidCache(file).empty());

    bus->cachePid("aa-bb-cc-00-00-04", 0xB021);
    EXPECT_EQ(readPidCache(file), (std::map<std::string, int>{{"aa-bb-cc-00-00-04", 0xB021}}));
    // After the file is removed, its absence shows whether the next calls rewrite it.
    std::filesystem::remove(file);
    bus->cachePid("aa-bb-cc-00-00-04", 0xB021);
    // The same address in capitals with the same PID counts as unchanged, so the key comparison
    // ignores case.
    bus->cachePid("AA-BB-CC-00-00-04", 0xB021);
    EXPECT_FALSE(std::filesystem::exists(file)) << "the same value wrote the file";

    // A new address rewrites the file with every entry, the old one included.
    bus->cachePid("aa-bb-cc-00-00-05", 0xB022);
    EXPECT_EQ(readPidCache(file),
              (std::map<std::string, int>{{"aa-bb-cc-00-00-04", 0xB021}, {"aa-bb-cc-00-00-05", 0xB022}}));
    // A changed PID for a known address also rewrites the file.
    bus->cachePid("aa-bb-cc-00-00-04", 0xB023);
    EXPECT_EQ(readPidCache(file)["aa-bb-cc-00-00-04"], 0xB023);
    int pid = 0;
    // Lookup ignores case too, and an unknown address returns false.
    EXPECT_TRUE(bus->lookupPid("AA-BB-CC-00-00-05", pid));
    EXPECT_EQ(pid, 0xB022);
    EXPECT_FALSE(bus->lookupPid("aa-bb-cc-00-00-09", pid));

    // Another bus on the same folder starts from the file.
    auto next = makeBus();
    // The new bus loads its cache from the file when the directory is set, without any cachePid
    // call.
    next->persistent_data_directory(folder.path());
    EXPECT_TRUE(next->lookupPid("aa-bb-cc-00-00-04", pid));
    EXPECT_EQ(pid, 0xB023);
}

// ---- the Bluetooth Low Energy transport ----

struct VersionCase {
    // Empty means the file is removed before the case runs.
    const char* text;  // null: no system version file
    // The minor version the bus is expected to report; in these cases a missing file and a non-10
    // version such as "11" also report 8.
    int minor;
    // Whether a bus made under this version gets a Bluetooth Low Energy transport.
    bool blepp;
};

TEST_F(HidTest, BleTransportNeedsTheItemsAndASystemNewerThanTenEight)
{
    TempFolder folder;
    const std::string path = folder.file("SystemVersion.plist");
    ASSERT_TRUE(manager->config_set(devio::ConfigBleActive, true));
    ASSERT_TRUE(manager->config_set(devio::ConfigUseBlepp, true));
    for (const VersionCase c :
         {VersionCase{"10.8.5", 8, false}, VersionCase{"10.9", 9, true}, VersionCase{"10.15.7", 15, true},
          VersionCase{"11", 8, false}, VersionCase{nullptr, 8, false}}) {
        // Removes the previous case's file, so that a case with no text really finds no file.
        std::filesystem::remove(path);
        if (c.text)
            writeSystemVersion(path, c.text);
        // Set on every pass, because the bus reads the version when it is made.
        devio::MacOSBus::setSystemVersionPath(path);
        EXPECT_EQ(devio::MacOSBus::systemMinorVersion(path), c.minor) << (c.text ? c.text : "no file");
        EXPECT_EQ(makeBus()->blepp() != nullptr, c.blepp) << (c.text ? c.text : "no file");
    }

    // The transport needs Bluetooth Low Energy enabled and at least one of monitoring or writing;
    // either alone is enough, while enabling with neither, or both without enabling, gives none.
    struct ItemsCase {
        bool ble, monitor, write, blepp;
    };
    writeSystemVersion(path, "10.15.7");
    for (const ItemsCase c : {ItemsCase{true, true, false, true}, ItemsCase{true, false, true, true},
                              ItemsCase{true, false, false, false}, ItemsCase{false, true, true, false}}) {
        // The return values are not checked here, unlike in the setup above.
        manager->config_set(devio::ConfigBleActive, c.ble);
        manager->config_set(devio::ConfigBleMonitor, c.monitor);
        manager->config_set(devio::ConfigUseBlepp, c.write);
        EXPECT_EQ(makeBus()->blepp() != nullptr, c.blepp) << c.ble << c.monitor << c.write;
    }
}

TEST_F(HidTest, WithoutTheSystemVersionFileThereIsNoBleTransport)
{
    ASSERT_TRUE(manager->config_set(devio::ConfigBleActive, true));
    ASSERT_TRUE(manager->config_set(devio::ConfigUseBlepp, true));
    // A path that cannot be read behaves like an old system: no transport, even with both settings
    // on.
    devio::MacOSBus::setSystemVersionPath("/nonexistent/SystemVersion.plist");
    EXPECT_FALSE(makeBus()->blepp());
}

// ---- Bluetooth nodes without Bluetooth support ----

TEST_F(HidTest, WithoutBluetoothSupportBluetoothNodesAreNeverListed)
{
    struct NodeCase {
        const char* transport;
        uint32_t pid;
        bool listed;
    };
    // In this table only the last two nodes are listed: both Bluetooth transports are excluded,
    // and so are the 0xB0 PIDs even under USB or an empty transport.
    const NodeCase cases[] = {{"Bluetooth Low Energy", 0x5A40, false},
                              {"", 0xB040, false},
                              {"Bluetooth", 0x5A41, false},
                              {"USB", 0xB041, false},
                              {"USB", 0x5A42, true},
                              {"", 0x5A43, true}};
    auto plugAll = [&](const char* suffix) {
        for (const auto& c : cases) {
            // The suffix and PID keep every node name distinct across both batches.
            auto spec = SimDeviceSpec::hidpp(c.pid, std::string("Node ") + suffix + std::to_string(c.pid));
            spec.transport = c.transport;
            world->plug(spec, nullptr);
        }
    };
    auto expectedPids = [&] {
        std::vector<int> pids;
        for (const auto& c : cases)
            if (c.listed)
                pids.push_back(static_cast<int>(c.pid));
        return pids;
    };
    // Sorted, because enumeration order is not fixed; expectedPids follows table order, which is
    // already ascending.
    auto pidsOf = [](const std::vector<std::shared_ptr<devio::IHardwareDevice>>& devices) {
        std::vector<int> pids;
        for (const auto& d : devices)
            pids.push_back(d->pid());
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    plugAll("before ");
    auto bus = makeBus();
    PlugLog plugs;
    ASSERT_TRUE(plugs.attach(bus));
    EXPECT_EQ(pidsOf(bus->devices()), expectedPids()) << "first enumeration";
    // Counted after attaching, so that announcements of the first enumeration, if any, do not
    // distort the count of later arrivals.
    const size_t announced = plugs.log.size();
    plugAll("after ");
    ASSERT_TRUE(pumpUntil([&] { return plugs.log.size() == announced + expectedPids().size(); }));
    // Waits a little longer, so that a late arrival of an excluded node would still show up in the
    // count.
    pumpFor(20ms);
    EXPECT_EQ(plugs.log.size(), announced + expectedPids().size()) << "arrivals";
    // The listed devices from both batches, each batch contributing one device per listed PID.
    EXPECT_EQ(bus->devices().size(), 2 * expectedPids().size());
    plugs.detach();
}

// ---- a substitute platform call wrapper ----

class SubstituteLayer : public MacOSAbstractionLayerImpl {
public:
    CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef manager) override
    {
        // The platform's full set is copied first; the filter below narrows what the bus will
        // enumerate.
        CFSetRef all = MacOSAbstractionLayerImpl::IOHIDManagerCopyDevices(manager);
        std::vector<const void*> values(static_cast<size_t>(CFSetGetCount(all)));
        CFSetGetValues(all, values.data());
        std::vector<const void*> chosen;
        for (auto v : values) {
            // Reads the serial through the global call, not through this layer, so the filter does
            // not pass through the wrapper itself.
            auto serial = platform::toStdString(::IOHIDDeviceGetProperty(
                static_cast<IOHIDDeviceRef>(const_cast<void*>(v)), CFSTR(kIOHIDSerialNumberKey)));
            // An empty serial is skipped; only serials starting with 'S' pass.
            if (!serial.empty() && serial[0] == 'S')
                chosen.push_back(v);
        }
        ::CFRelease(all);
        return CFSetCreate(kCFAllocatorDefault, chosen.data(), static_cast<CFIndex>(chosen.size()),
                           &kCFTypeSetCallBacks);
    }
    IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportID, const uint8_t* report,
                                  CFIndex length) override
    {
        {
            // The lock guards the record, since writes may arrive from a thread other than the
            // test's.
            std::lock_guard<std::mutex> lock(mutex);
            setReports.push_back({reportID, Bytes(report, report + length)});
        }
        // Forwards the write after recording it, so the simulated node still receives it.
        return MacOSAbstractionLayerImpl::IOHIDDeviceSetReport(device, type, reportID, report, length);
    }
    std::mutex mutex;
    std::vector<std::pair<CFIndex, Bytes>> setReports;
};

TEST_F(HidTest, ASubstituteLayerDecidesWhatTheBusSeesAndGetsEveryWrite)
{
    auto chosenSpec = SimDeviceSpec::hidpp(0x5A50, "Chosen");
    chosenSpec.serialNumber = "S-1";
    auto otherSpec = SimDeviceSpec::hidpp(0x5A51, "Other");
    otherSpec.serialNumber = "X-1";
    const uint64_t chosen = world->plug(chosenSpec, nullptr);
    world->plug(otherSpec, nullptr);
    SubstituteLayer substitute;
    devio::MacOSAbstractionLayer::SetAbstractionLayerImpl(&substitute);
    {
        auto bus = makeBus();
        const auto listed = bus->devices();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]->path(), pathOf(chosen));
        ASSERT_TRUE(listed[0]->open());
        // A long report with 8 bytes; the wrapper sees it grown to 20 bytes, which shows that
        // padding happens before the platform call.
        ASSERT_TRUE(listed[0]->write({0x11, 0xFF, 0x00, 0x1A, 1, 2, 3, 4}, false));
        ASSERT_TRUE(listed[0]->write({0x10, 0xFF, 0x00, 0x1A}, false));
    }
    // The bus is gone with its scope before the wrapper is reset, so no call can reach the wrapper
    // while its record is read.
    devio::MacOSAbstractionLayer::SetAbstractionLayerImpl(nullptr);
    ASSERT_EQ(substitute.setReports.size(), 2u);
    EXPECT_EQ(substitute.setReports[0].first, 0x11);
    EXPECT_EQ(substitute.setReports[0].second.size(), 20u);
    EXPECT_EQ(substitute.setReports[1].first, 0x10);
    // Both writes also reached the node, so recording them did not consume them.
    EXPECT_EQ(world->written(chosen).size(), 2u);
}

}  // namespace
}  // namespace hidtest
