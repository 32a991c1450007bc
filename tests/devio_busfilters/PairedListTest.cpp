// The pairing filter's list of paired devices, "paired.xml": what is written,
// what is read back by a new filter, elements that are skipped, files that
// are not read at all, and write failures.
#include <cerrno>
#include <cstdio>

#include "FilterFixture.h"
#include "platform/io/Xml.h"

namespace filtertest {
namespace {

using devio::PairingBus;
using devio::PairingDevice;
using sim::FakeBluetoothDevice;
using sim::FakeBluetoothRadio;
using sim::FakeBus;
using sim::FakeHardwareDevice;
using Events = std::vector<std::string>;

// Tests how the pairing filter saves and loads its list of paired devices in "paired.xml". Each
// test sets up paired fake Bluetooth devices and hardware devices through the fixture and calls
// start(). It then points the filter at a TempFolder with persistent_data_directory, which is
// expected both to read any list already there and to write the list back. Expected text is built
// with device() and listFile(), so the exact bytes are checked: the tab indent, the attribute
// order and the trailing blank line. Files the filter refuses are expected to survive as
// "paired.xml.bad". Python's XML library, run through popen, checks that lists from another
// program can be read and written. kDeclaration is the first line expected in every written list,
// and it also starts the hand-made input files.
const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Attributes always come in the order path, pid, name, radio, interface, and values are pasted in
// without escaping. Expected output therefore passes already-escaped text (for example "Mouse
// &amp; &lt;Co&gt;"), while deliberately bad input can pass anything.
std::string device(const std::string& path, const std::string& pid, const std::string& name, const std::string& radio,
                   const std::string& interface)
{
    return "\t<device path=\"" + path + "\" pid=\"" + pid + "\" name=\"" + name + "\" radio=\"" + radio +
           "\" interface=\"" + interface + "\"/>\n";
}

// An empty vector gives the self-closing form, kDeclaration + "<devices/>\n\n". Otherwise the
// result is "<devices>\n", then each element line as given, then "</devices>\n\n".
std::string listFile(const std::vector<std::string>& devices)
{
    if (devices.empty())
        return std::string(kDeclaration) + "<devices/>\n\n";
    std::string text = std::string(kDeclaration) + "<devices>\n";
    for (const auto& d : devices)
        text += d;
    return text + "</devices>\n\n";
}

// A filter whose replacement of the list file can be made to fail.
class FailingReplaceBus : public PairingBus {
public:
    using PairingBus::PairingBus;
    // While true, the override reports failure with errno set to EACCES and skips the base call,
    // so the target is never replaced.
    bool fail = false;

protected:
    // Only the last step of a write is overridden: putting the temporary file in place of the
    // target. A failure here shows whether the filter removes the temporary file and leaves the
    // old list alone.
    bool replace_data_file(const std::string& temporary, const std::string& target) override
    {
        if (fail) {
            errno = EACCES;
            return false;
        }
        return PairingBus::replace_data_file(temporary, target);
    }
};

// For example, repeated("<a>", 64) gives 64 opening tags; after "<devices>" that nests 65 levels,
// which is the "nested 65 deep" case.
std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Gives two lowercase digits per byte, high nibble first, so "One" becomes "4f6e65". Lowercase
// matches Python's bytes.hex(), so reader output compares directly. Hex also lets control and
// non-ASCII bytes pass on a shell command line unharmed.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// Lists written, and read back, by Python's XML library (xml.etree), run at
// test time, once for all lists. Names travel as the hexadecimal of their
// UTF-8 bytes.
//
// Arguments: for each list its file, encoding, device name and whether the
// device holds a child element (1 or 0).
const char* const kPythonWriter = R"(import sys
import xml.etree.ElementTree as ET
jobs = sys.argv[1:]
for at in range(0, len(jobs), 4):
    out, encoding, name, child = jobs[at:at + 4]
    root = ET.Element('devices')
    ET.SubElement(root, 'device', {'path': 'bt@1', 'pid': '1', 'name': 'One', 'radio': 'radio1',
                                   'interface': 'bluetooth'})
    nine = ET.SubElement(root, 'device', {'path': 'bt@9', 'pid': '2A', 'name': bytes.fromhex(name).decode('utf-8'),
                                          'radio': 'radio1', 'interface': 'bluetooth'})
    if child == '1':
        ET.SubElement(nine, 'note').text = 'kept by another program'
    ET.ElementTree(root).write(out, encoding=encoding, xml_declaration=True)
)";

// Arguments: the files. Prints "<file number> <path> <name>" for each device,
// or "<file number> not well-formed: <why>".
const char* const kPythonReader = R"(import sys
import xml.etree.ElementTree as ET
for number, name in enumerate(sys.argv[1:]):
    try:
        for device in ET.parse(name).getroot().iter('device'):
            print(number, device.get('path'), device.get('name').encode('utf-8').hex())
    except ET.ParseError as e:
        print(number, 'not well-formed:', e)
)";

// Runs one of the scripts above; its output, and whether it ended well.
bool runPython(const TempFolder& scripts, const char* script, const std::string& arguments, std::string& output)
{
    // Each call writes its script to the same file, so a second call replaces the first script.
    // `arguments` is appended straight after the script path, so it must begin with a space.
    // Stderr is merged into `output` so Python errors show up in the assertion message.
    scripts.write("script.py", script);
    output.clear();
    FILE* pipe = ::popen(("python3 " + scripts.file("script.py") + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return false;
    char buffer[256];
    // Reads in 256-byte chunks until fread returns 0, at end of output or on error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    // pclose returns the wait status of the shell, which is 0 only when Python exited normally
    // with code 0.
    return ::pclose(pipe) == 0;
}

// The lines of `output` that start with `number`, without it.
std::string linesOf(const std::string& output, std::size_t number)
{
    // The prefix carries its trailing space, so number 1 does not pick up the lines of file 10.
    // rfind(prefix, 0) == 0 tests "starts with". getline strips each "\n", so it is put back. For
    // example, "0 bt@1 4f6e65" with number 0 gives "bt@1 4f6e65\n".
    std::string found;
    std::stringstream in(output);
    const std::string prefix = std::to_string(number) + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0)
            found += line.substr(prefix.size()) + "\n";
    }
    return found;
}

class PairedListTest : public PairingFixture {
protected:
    std::string stored() { return folder.read("paired.xml"); }

    TempFolder folder;
};

// With no paired devices, pointing at the folder still writes an empty list at once, and only
// paired.xml is left, with no temporary file beside it.
TEST_F(PairedListTest, EmptyListIsTheDeclarationAndAnEmptyDevicesElement)
{
    start();
    bus->persistent_data_directory(folder.path());
    EXPECT_EQ(stored(), listFile({}));
    EXPECT_EQ(folder.names(), Events{"paired.xml"});
}

// With the transport off, the low energy device is written with interface "blehidpp". bt@3 has no
// known radio, so it is written with radio "unknown" but not listed. bt@4 loses its pairing before
// the write, so it is left out. The corded usb@1 is never written. Names come from the Bluetooth
// devices ("BT Mouse"), except for bt@2, whose name is escaped as entities.
TEST_F(PairedListTest, PairedBluetoothDevicesAreWrittenAndReadBackByANewFilter)
{
    manager->config_set(devio::ConfigUseBlepp, false);
    auto classic = paired("bt@2");
    classic->set_name("Mouse & <Co>");
    auto ble = paired("ble@1", true, devio::BusTypeBle, "ble-1");
    paired("bt@3", false);  // its radio is not known yet
    auto unpairedBt = paired("bt@4");
    inner->plug({"bt@2", 0x2A, devio::BusTypeBluetooth, "Mouse"}, false);
    inner->plug({"ble@1", 0xB0F, devio::BusTypeBluetooth, "Ble"}, false);
    inner->plug(btInfo("bt@3"), false);
    inner->plug(btInfo("bt@4"), false);
    inner->plug(cordedInfo("usb@1"), false);
    start();
    ASSERT_EQ(listedPaths(), (Events{"ble@1", "bt@2", "bt@4", "usb@1"}));
    unpairedBt->set_radio("");
    radio->arrive();  // bt@4 has lost its pairing
    drain();
    bus->persistent_data_directory(folder.path());
    const std::string expected = listFile({
        device("ble@1", "B0F", "BT Mouse", "radio1", "blehidpp"),
        device("bt@2", "2A", "Mouse &amp; &lt;Co&gt;", "radio1", "bluetooth"),
        device("bt@3", "B01A", "BT Mouse", "unknown", "bluetooth"),
    });
    EXPECT_EQ(stored(), expected);

    // A new filter over the same folder lists the paired devices before their
    // hardware devices come.
    auto newInner = std::make_shared<FakeBus>();
    newInner->set_hides_pairing({radio});
    auto newBus = std::make_shared<PairingBus>(manager, newInner);
    PlugRecorder plugs;
    ASSERT_TRUE(plugs.subscribe(newBus, devio::DeliveryImmediate));
    newBus->persistent_data_directory(folder.path());
    EXPECT_EQ(plugs.events(), (Events{"+ble@1", "+bt@2"}));  // bt@3 stays hidden until its radio is known
    const auto devices = newBus->devices();
    ASSERT_EQ(devices.size(), 2u);
    // The list is ordered by path, so index 1 is bt@2 and index 0 is ble@1.
    auto fromFile = std::dynamic_pointer_cast<PairingDevice>(devices[1]);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->pid(), 0x2A);
    EXPECT_EQ(fromFile->name(), "Mouse & <Co>");
    EXPECT_EQ(fromFile->pairing(), "radio1");
    EXPECT_FALSE(fromFile->connected());
    // Low energy over HID is expected to report bus port 1.
    EXPECT_EQ(std::dynamic_pointer_cast<PairingDevice>(devices[0])->bus_port(), 1);
    // Reading the list and writing it back again leaves the file byte for byte the same.
    EXPECT_EQ(folder.read("paired.xml"), expected);

    // The hardware device comes: the same object connects.
    auto hw = newInner->plug(btInfo("bt@2"));
    drain();
    EXPECT_TRUE(fromFile->connected());
    EXPECT_EQ(plugs.events().size(), 2u);
}

// With the transport on and the hardware device on the Blepp bus type, the interface is written as
// "blepp".
TEST_F(PairedListTest, BlePairingsOverTheTransportAreWrittenAsBlepp)
{
    manager->config_set(devio::ConfigUseBlepp, true);
    paired("ble@1", true, devio::BusTypeBle, "ble-1");
    inner->plug({"ble@1", 0xB0F, devio::BusTypeBlepp, "Ble"}, false);
    start();
    ASSERT_EQ(listedPaths(), Events{"ble@1"});
    bus->persistent_data_directory(folder.path());
    EXPECT_EQ(stored(), listFile({device("ble@1", "B0F", "BT Mouse", "radio1", "blepp")}));
}

// "2a" and "2A" both read as 0x2A. The rewrite uses capitals, and the names stored in the file are
// replaced by the Bluetooth devices' names.
TEST_F(PairedListTest, ProductIdsReadWithoutRegardToCaseAndWrittenInCapitals)
{
    paired("bt@1");
    paired("bt@2");
    folder.write("paired.xml", listFile({device("bt@1", "2a", "One", "radio1", "bluetooth"),
                                         device("bt@2", "2A", "Two", "radio1", "bluetooth")}));
    start();
    bus->persistent_data_directory(folder.path());
    const auto devices = bus->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->pid(), 0x2A);
    EXPECT_EQ(devices[1]->pid(), 0x2A);
    EXPECT_EQ(stored(), listFile({device("bt@1", "2A", "BT Mouse", "radio1", "bluetooth"),
                                  device("bt@2", "2A", "BT Mouse", "radio1", "bluetooth")}));
}

// Both devices are listed before the file is read. For a path already known, the product ID (0x11)
// and pairing (radio1) from the live device stay, and the stored name fills in only where the live
// name is empty. bt@2 keeps its hardware name "Live".
TEST_F(PairedListTest, AKnownPathOnlyGainsAMissingName)
{
    auto nameless = paired("bt@1");
    nameless->set_name("");
    auto named = paired("bt@2");
    named->set_name("");
    inner->plug({"bt@1", 0x11, devio::BusTypeBluetooth, ""}, false);
    inner->plug({"bt@2", 0x12, devio::BusTypeBluetooth, "Live"}, false);
    start();
    ASSERT_EQ(listedPaths(), (Events{"bt@1", "bt@2"}));
    folder.write("paired.xml", listFile({device("bt@1", "99", "Stored", "radio2", "bluetooth"),
                                         device("bt@2", "98", "Stored", "radio2", "bluetooth")}));
    bus->persistent_data_directory(folder.path());
    const auto devices = bus->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->name(), "Stored");
    EXPECT_EQ(devices[0]->pid(), 0x11);
    EXPECT_EQ(std::dynamic_pointer_cast<PairingDevice>(devices[0])->pairing(), "radio1");
    EXPECT_EQ(devices[1]->name(), "Live");
}

// Each element is read next to a good one: a bad element loses only itself.
TEST_F(PairedListTest, ElementTable)
{
    // One character over the limit, so the whole element is dropped.
    const std::string tooLong(PairingBus::kMaxAttributeLength + 1, 'n');
    const struct {
        const char* name;
        std::string element;
        bool listed;
        devio::BusType btType;
        bool btPaired;
    } cases[] = {
        {"a good element", device("bt@9", "2A", "Nine", "radio1", "bluetooth"), true, devio::BusTypeBluetooth, true},
        {"missing radio", "\t<device path=\"bt@9\" pid=\"2A\" name=\"Nine\" interface=\"bluetooth\"/>\n", false,
         devio::BusTypeBluetooth, true},
        {"missing path", "\t<device pid=\"2A\" name=\"Nine\" radio=\"radio1\" interface=\"bluetooth\"/>\n", false,
         devio::BusTypeBluetooth, true},
        {"low energy over HID", device("bt@9", "2A", "Nine", "radio1", "blehidpp"), true, devio::BusTypeBle, true},
        {"low energy over the transport while it is off", device("bt@9", "2A", "Nine", "radio1", "blepp"), false,
         devio::BusTypeBle, true},
        {"no longer paired", device("bt@9", "2A", "Nine", "radio1", "bluetooth"), false, devio::BusTypeBluetooth,
         false},
        {"paired to nothing in the file", device("bt@9", "2A", "Nine", "", "bluetooth"), false, devio::BusTypeBluetooth,
         true},
        {"product ID not hexadecimal", device("bt@9", "zz", "Nine", "radio1", "bluetooth"), false,
         devio::BusTypeBluetooth, true},
        {"product ID with a prefix", device("bt@9", "0x2A", "Nine", "radio1", "bluetooth"), false,
         devio::BusTypeBluetooth, true},
        {"product ID above FFFF", device("bt@9", "10000", "Nine", "radio1", "bluetooth"), false,
         devio::BusTypeBluetooth, true},
        {"product ID FFFF", device("bt@9", "FFFF", "Nine", "radio1", "bluetooth"), true, devio::BusTypeBluetooth, true},
        {"empty product ID", device("bt@9", "", "Nine", "radio1", "bluetooth"), false, devio::BusTypeBluetooth, true},
        {"overlong name", device("bt@9", "2A", tooLong, "radio1", "bluetooth"), false, devio::BusTypeBluetooth, true},
        {"no radio knows the path", device("bt@8", "2A", "Eight", "radio1", "bluetooth"), false,
         devio::BusTypeBluetooth, true},
    };
    // Each case starts from fresh(). bt@9 is paired but not connected, so only the file can list
    // it, and btType decides whether it is a low energy device. No hardware device is plugged, so
    // bt@1 is also listed only through the file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        paired("bt@1");
        auto nine = paired("bt@9", false, c.btType);
        if (!c.btPaired)
            nine->set_radio("");
        folder.write("paired.xml", listFile({device("bt@1", "1", "One", "radio1", "bluetooth"), c.element}));
        start();
        bus->persistent_data_directory(folder.path());
        // bt@1, from the good element beside the case, must be listed every time.
        const Events expected = c.listed ? Events{"bt@1", "bt@9"} : Events{"bt@1"};
        EXPECT_EQ(listedPaths(), expected);
        // A skipped element is also left out when the list is written again.
        EXPECT_EQ(stored().find("bt@9") != std::string::npos, c.listed);
        // A bad element never makes the whole file count as bad.
        EXPECT_FALSE(folder.exists("paired.xml.bad"));
    }
}

TEST_F(PairedListTest, FilesThatAreNotReadAreKeptAsBad)
{
    const std::string valid = device("bt@9", "2A", "Nine", "radio1", "bluetooth");
    std::string deep = kDeclaration;
    // Twenty thousand opening tags, far past the depth limit that the 65-deep case reaches.
    for (int i = 0; i < 20000; ++i)
        deep += "<a>";
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"not well-formed", std::string(kDeclaration) + "<devices>\n" + valid + "<device", "malformed XML"},
        {"larger than 64 KiB", listFile({valid, "<!--" + std::string(PairingBus::kMaxDataFileSize, 'x') + "-->\n"}),
         "larger than"},
        {"nested 65 deep", std::string(kDeclaration) + "<devices>" + repeated("<a>", 64), "nested"},
        {"nested twenty thousand deep", deep, "nested"},
    };
    // The folder is kept across cases, so the last case's .bad file is removed first; each check
    // then sees only this case's copy.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        paired("bt@1");
        paired("bt@9");
        inner->plug(btInfo("bt@1"), false);
        std::filesystem::remove(folder.file("paired.xml.bad"));
        folder.write("paired.xml", c.text);
        start();
        ASSERT_EQ(listedPaths(), Events{"bt@1"});
        TraceCapture traces;
        bus->persistent_data_directory(folder.path());
        // Exactly one trace line must name both the file and the reason.
        const auto lines = traces.lines_with({folder.file("paired.xml"), c.reason});
        EXPECT_EQ(lines.size(), 1u) << traces.text();
        EXPECT_EQ(listedPaths(), Events{"bt@1"});  // nothing of the file was taken
        // The refused file is kept byte for byte as paired.xml.bad.
        EXPECT_EQ(folder.read("paired.xml.bad"), c.text);
        // The new list holds only the live device bt@1, with the Bluetooth device's name and
        // product ID B01A.
        EXPECT_EQ(stored(), listFile({device("bt@1", "B01A", "BT Mouse", "radio1", "bluetooth")}));
    }
}

// A list written by another program in another encoding, or holding names
// that XML cannot carry, is read and written again as well-formed UTF-8 XML
// 1.0 that Python's library reads, with the names as they were (what XML
// cannot carry replaced, with a trace); a list in an encoding that is not read
// is kept as "paired.xml.bad".
TEST_F(PairedListTest, ListsOfOtherProgramsAreRewrittenAsWellFormedUtf8)
{
    // The byte pair C3 AD is the UTF-8 for i acute.
    const std::string souris = "Sour\xC3\xADs";  // Souris with an i acute
    // The UTF-8 bytes of U+FFFD, the replacement character.
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string encoding;  // Python writes the list in it; empty: `raw` is the list
        std::string raw;
        std::string deviceName;
        bool child;  // the device holds a child element of another program
        bool read;
        std::string written;  // the name written back
        bool replacedTrace;
    } cases[] = {
        {"ISO-8859-1", "iso-8859-1", "", souris, false, true, souris, false},
        {"ISO-8859-1 named latin-1", "latin-1", "", souris, false, true, souris, false},
        {"US-ASCII with character references", "us-ascii", "", souris, false, true, souris, false},
        {"UTF-8", "utf-8", "", souris, false, true, souris, false},
        {"a device holding a child element", "utf-8", "", souris, true, true, souris, false},
        {"a control character in a name", "utf-8", "", "Sour\x01s", false, true, "Sour" + replacement + "s", true},
        {"a byte that is not UTF-8 under a UTF-8 declaration", "",
         listFile({device("bt@1", "1", "One", "radio1", "bluetooth"),
                   device("bt@9", "2A", "Sour\xEDs", "radio1", "bluetooth")}),
         "", false, true, "Sour" + replacement + "s", true},
        {"UTF-16", "utf-16", "", souris, false, false, "", false},
        {"windows-1252", "cp1252", "", souris, false, false, "", false},
    };
    // All Python-written lists are made in one run, and `files` follows case order, so the
    // reader's file number i matches cases[i]. Raw cases are written directly, and `jobs` holds
    // groups of four arguments, as the writer script reads them.
    const std::size_t count = std::size(cases);
    std::vector<std::unique_ptr<TempFolder>> folders;
    std::string jobs, files;
    for (const auto& c : cases) {
        folders.push_back(std::make_unique<TempFolder>());
        const std::string file = folders.back()->file("paired.xml");
        files += " " + file;
        if (c.encoding.empty())
            folders.back()->write("paired.xml", c.raw);
        else
            jobs += " " + file + " " + c.encoding + " " + hex(c.deviceName) + (c.child ? " 1" : " 0");
    }
    TempFolder scripts;
    std::string output;
    // The test needs python3 on the path; without it this assertion stops the test.
    ASSERT_TRUE(runPython(scripts, kPythonWriter, jobs, output)) << output;

    std::vector<std::string> originals;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& c = cases[i];
        const TempFolder& lists = *folders[i];
        SCOPED_TRACE(c.name);
        fresh();
        paired("bt@1")->set_name("");  // the names come from the list
        paired("bt@9")->set_name("");
        // The original bytes are captured before the filter reads the list, because a refused list
        // is renamed to paired.xml.bad.
        originals.push_back(lists.read("paired.xml"));
        start();
        TraceCapture traces;
        bus->persistent_data_directory(lists.path());
        EXPECT_EQ(traces.lines_with({"characters that the list cannot carry replaced"}).size(),
                  c.replacedTrace ? 1u : 0u)
            << traces.text();
        if (c.read) {
            EXPECT_EQ(listedPaths(), (Events{"bt@1", "bt@9"}));
            EXPECT_FALSE(lists.exists("paired.xml.bad"));
        } else {
            EXPECT_TRUE(listedPaths().empty());
            EXPECT_EQ(lists.read("paired.xml.bad"), originals.back());
            // The trace names the encoding as it is declared in the file, such as "cp1252".
            EXPECT_EQ(traces.lines_with({"encoding " + c.encoding + " not read"}).size(), 1u) << traces.text();
        }
        std::string text = lists.read("paired.xml");
        // Even after a refused file, paired.xml is written again, starting with the declaration.
        EXPECT_EQ(text.rfind(kDeclaration, 0), 0u) << text;
        EXPECT_EQ(platform::io::MakeXmlText(text), 0u) << "UTF-8 that XML 1.0 can carry";
    }

    // A refused list was rewritten without devices, so the reader prints nothing for it and its
    // expected text is empty.
    ASSERT_TRUE(runPython(scripts, kPythonReader, files, output)) << output;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string expected =
            cases[i].read ? "bt@1 " + hex("One") + "\nbt@9 " + hex(cases[i].written) + "\n" : "";
        EXPECT_EQ(linesOf(output, i), expected);
    }
}

// A device outside a devices element, an empty file, and a document type or a comment holding tags
// all give no devices. They are not kept as bad, and the list is rewritten as empty.
TEST_F(PairedListTest, ContentOutsideTheListIsIgnored)
{
    paired("bt@9");
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no devices element",
         std::string(kDeclaration) + "<other>" + device("bt@9", "2A", "Nine", "radio1", "bluetooth") + "</other>"},
        {"an empty file", ""},
        {"comments and a document type",
         std::string(kDeclaration) + "<!DOCTYPE devices [ <!ELEMENT devices ANY> ]>\n<!-- <a><b><c> -->\n<devices/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.write("paired.xml", c.text);
        start();
        bus->persistent_data_directory(folder.path());
        EXPECT_TRUE(bus->devices().empty());
        EXPECT_EQ(stored(), listFile({}));
    }
    EXPECT_FALSE(folder.exists("paired.xml.bad"));
}

// The failing filter is built by hand, so the bus and recorder are replaced directly;
// listedPaths() then reads from the failing filter.
TEST_F(PairedListTest, FailedWritesAreTracedAndLeaveTheOldFileWhole)
{
    paired("bt@1");
    paired("bt@2");
    inner->plug(btInfo("bt@1"), false);
    auto failing = std::make_shared<FailingReplaceBus>(manager, inner);
    bus = failing;
    recorder = std::make_unique<PlugRecorder>();
    ASSERT_TRUE(recorder->subscribe(bus, devio::DeliveryImmediate));
    ASSERT_EQ(listedPaths(), Events{"bt@1"});
    bus->persistent_data_directory(folder.path());
    const std::string before = stored();
    ASSERT_NE(before.find("bt@1"), std::string::npos);

    // From here, the write prompted by bt@2's plug fails at the replace step and must be traced
    // exactly once.
    failing->fail = true;
    {
        TraceCapture traces;
        inner->plug(btInfo("bt@2"));
        drain();
        EXPECT_EQ(traces.lines_with({"could not write", folder.file("paired.xml")}).size(), 1u) << traces.text();
    }
    // A failed write does not undo the change in the list.
    EXPECT_EQ(listedPaths(), (Events{"bt@1", "bt@2"}));
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(folder.names(), Events{"paired.xml"});  // no temporary file left

    failing->fail = false;
    // write_data writes on demand, and now succeeds with bt@2 in the list.
    bus->write_data();
    EXPECT_NE(stored().find("bt@2"), std::string::npos);

    // A folder that cannot hold files: traced, nothing written, nothing thrown.
    folder.write("plain", "a file, not a folder");
    TraceCapture traces;
    bus->persistent_data_directory(folder.file("plain") + "/");
    EXPECT_EQ(traces.lines_with({"could not write", folder.file("plain/paired.xml")}).size(), 1u) << traces.text();
    EXPECT_EQ(folder.names(), (Events{"paired.xml", "plain"}));
}

// persistent_data_directory joins the folder text and "paired.xml" with no separator added.
// folder.path() + "sub" therefore names "subpaired.xml" inside the folder.
TEST_F(PairedListTest, FolderTextIsUsedAsGiven)
{
    start();
    // Without its separator the file name is glued to the last folder name.
    bus->persistent_data_directory(folder.path() + "sub");
    EXPECT_EQ(folder.names(), Events{"subpaired.xml"});

    // An empty folder stops the writing.
    paired("bt@1");
    // After the folder is emptied, bt@1's plug lists the device but changes nothing on disk; the
    // file still holds the empty list.
    bus->persistent_data_directory("");
    inner->plug(btInfo("bt@1"));
    drain();
    EXPECT_EQ(listedPaths(), Events{"bt@1"});
    EXPECT_EQ(folder.read("subpaired.xml"), listFile({}));
    EXPECT_EQ(folder.names(), Events{"subpaired.xml"});
}

}  // namespace
}  // namespace filtertest
