// The pairing filter's list of paired devices, "paired.xml" in the persistent
// data folder: read when the folder is named, rewritten after every change.
// rapidxml's node pool trips a false maybe-uninitialized warning.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "Hex.h"
#include "PairingBus.h"
#include "PairingDevice.h"
#include "platform/io/Files.h"
#include "platform/io/Xml.h"
#include "xlog.h"

// Each trace is tagged "PairingBus" with the enclosing function's signature, and the level is
// passed through to xTrace2a.
#define PB_TRACE(level, ...) ::devio::xTrace2a("PairingBus", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

namespace {

const char* const kFileName = "paired.xml";
// An unreadable list is renamed to its name plus this suffix. The write that
// persistent_data_directory runs next then starts a new list, while the unreadable one stays for
// inspection.
const char* const kBadSuffix = ".bad";

// Turns an errno value into the generic category's message for the traces.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A product ID: hexadecimal digits only, at most 0xFFFF.
bool parse_pid(const std::string& text, int& pid)
{
    // Empty text is refused instead of being read as zero.
    if (text.empty())
        return false;
    unsigned value = 0;
    for (const char c : text) {
        const int digit = hexValue(static_cast<unsigned char>(c));
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(digit);
        // The limit is checked after each digit, so the value cannot overflow. Example: "10000"
        // reaches 0x10000 at its fifth digit and is refused, while "0000FFFF" passes because the
        // value never exceeds 0xFFFF.
        if (value > 0xFFFF)
            return false;
    }
    // pid is written only on success, so a failed parse leaves the caller's value as it was.
    pid = static_cast<int>(value);
    return true;
}

}  // namespace

bool PairingBus::replace_data_file(const std::string& temporary, const std::string& target)
{
    // Returns false with errno left by rename when the replacement fails.
    return ::rename(temporary.c_str(), target.c_str()) == 0;
}

// Any pairing change rewrites the whole list; no entry is updated in place.
void PairingBus::pairing_changed() { write_data(); }

void PairingBus::write_data()
{
    PB_TRACE(2, "writing data cache to file %s", _data_file.c_str());
    // Before persistent_data_directory names a folder, or after it names an empty one, changes are
    // not saved.
    if (_data_file.empty()) {
        PB_TRACE(2, "data cache path is empty");
        return;
    }

    rapidxml::xml_document<> doc;
    platform::io::AppendXmlDeclaration(doc);
    auto* root = doc.allocate_node(rapidxml::node_element, "devices");
    doc.append_node(root);
    // rapidxml stores pointers rather than copies, so each value is copied into the document's
    // pool with its terminator before it is attached. A name size of 0 makes rapidxml measure the
    // literal name.
    auto attribute = [&doc](rapidxml::xml_node<>* node, const char* name, const std::string& value) {
        node->append_attribute(
            doc.allocate_attribute(name, doc.allocate_string(value.c_str(), value.size() + 1), 0, value.size()));
    };
    // _devices is keyed by path, so entries are written in path order.
    for (const auto& entry : _devices) {
        const std::shared_ptr<PairingDevice>& pd = entry.second;
        const std::string radio = pd->pairing();
        // Corded devices and devices that lost their pairing are not kept.
        if (!pd->is_bluetooth() || radio.empty())
            continue;
        const std::string pid = to_hex(static_cast<unsigned>(pd->pid()));
        const std::string name = pd->name();
        const char* interface = "bluetooth";
        // Classic Bluetooth is written as "bluetooth". When read back, only "blepp" is told apart,
        // and any other interface counts as non-blepp.
        if (pd->is_bluetooth()->bus_type() == BusTypeBle)
            interface = pd->is_blepp() ? "blepp" : "blehidpp";
        PB_TRACE(2, "xml write zpath=%s", entry.first.c_str());
        PB_TRACE(2, "xml write  zpid=%s", pid.c_str());
        PB_TRACE(2, "xml write   zname=%s", name.c_str());
        PB_TRACE(2, "xml write    zradio=%s", radio.c_str());
        PB_TRACE(2, "xml write     zinterface=%s", interface);
        auto* device = doc.allocate_node(rapidxml::node_element, "device");
        const std::pair<const char*, std::string> values[] = {
            {"path", entry.first}, {"pid", pid}, {"name", name}, {"radio", radio}, {"interface", interface}};
        // The pair is taken by value, so MakeXmlText edits a copy and not the device's data.
        for (auto [attributeName, value] : values) {
            // The file is UTF-8 XML 1.0 whatever a name holds: what it cannot carry is replaced.
            if (const std::size_t replaced = platform::io::MakeXmlText(value))
                PB_TRACE(1, "xml write %s: %zu characters that the list cannot carry replaced (%s)", attributeName,
                         replaced, value.c_str());
            attribute(device, attributeName, value);
        }
        root->append_node(device);
    }
    std::string text;
    // The whole document is printed to memory first, so nothing touches the file until the text is
    // complete.
    rapidxml::print(std::back_inserter(text), doc);

    // A private temporary file beside the list is filled and then renamed over
    // it, so that a failure leaves the old list whole. The folder is not made.
    platform::io::AtomicWriteOptions options;
    options.create_folders = false;
    options.replace = [this](const std::string& temporary, const std::string& target) {
        return replace_data_file(temporary, target);
    };
    int error = 0;
    // On failure the old list is kept and error holds the errno value; the next change tries
    // again.
    if (!platform::io::WriteFileAtomically(_data_file, text, options, &error)) {
        PB_TRACE(1, "could not write paired cache to file %s: %s", _data_file.c_str(), errno_text(error).c_str());
        return;
    }
    PB_TRACE(2, "wrote paired cache to file %s", _data_file.c_str());
}

void PairingBus::persistent_data_directory(std::string folder)
{
    PB_TRACE(2, "PairingBus::persistent_data_directory enter dir=%s", folder.c_str());
    if (folder.empty()) {
        PB_TRACE(2, "data cache dir is empty");
        _data_file.clear();
        return;
    }
    // The folder text ends with its separator (the manager adds one).
    _data_file = folder + kFileName;
    // Reading merges the file into the device list, and writing then shrinks the file to what
    // survived. Entries that were skipped, unknown to every radio or no longer paired drop out of
    // the file here.
    read_data();
    write_data();
    PB_TRACE(2, "PairingBus::persistent_data_directory exit");
}

void PairingBus::keep_bad_data_file(const char* reason)
{
    const std::string kept = _data_file + kBadSuffix;
    if (::rename(_data_file.c_str(), kept.c_str()) == 0)
        PB_TRACE(1, "paired device list %s not read: %s; kept as %s", _data_file.c_str(), reason, kept.c_str());
    else
        PB_TRACE(1, "paired device list %s not read: %s; could not keep it as %s: %s", _data_file.c_str(), reason,
                 kept.c_str(), errno_text(errno).c_str());
}

void PairingBus::read_data()
{
    std::string text;
    // A missing, non-regular or unreadable file is left as it is and nothing is loaded; only an
    // oversized file is set aside.
    switch (platform::io::ReadRegularFile(_data_file, kMaxDataFileSize, text)) {
        case platform::io::ReadStatus::Missing:
        case platform::io::ReadStatus::NotRegular:
        case platform::io::ReadStatus::Failed:
            return;
        case platform::io::ReadStatus::TooLarge:
            keep_bad_data_file("larger than 64 KiB");
            return;
        case platform::io::ReadStatus::Ok:
            break;
    }
    // Read as UTF-8, as the list is written: a list in another encoding is
    // converted first, or not read.
    std::string encoding;
    // On failure, encoding names the declared encoding that could not be converted.
    if (!platform::io::XmlTextToUtf8(text, &encoding)) {
        const std::string reason = "encoding " + encoding + " not read";
        keep_bad_data_file(reason.c_str());
        return;
    }
    // Only an exact "utf-8" is considered the list's own encoding when deciding whether to trace
    // the conversion.
    if (!encoding.empty() && encoding != "utf-8")
        PB_TRACE(2, "paired device list %s read from %s", _data_file.c_str(), encoding.c_str());

    // Nothing of a file that does not parse is used; entries are collected
    // first and applied once the whole file has parsed.
    struct Entry {
        std::string path, pid, name, radio, interface;
    };
    std::vector<Entry> entries;
    try {
        platform::io::XmlDocument doc;
        std::string problem;
        if (!doc.parse(std::move(text), &problem)) {
            const std::string reason =
                doc.parser_message().empty() ? problem : "malformed XML (" + doc.parser_message() + ")";
            keep_bad_data_file(reason.c_str());
            return;
        }
        const rapidxml::xml_node<>* root = doc.first_node("devices");
        // A file without a "devices" root loads nothing and is not set aside, so the following
        // write replaces it.
        if (!root)
            return;
        // Only "device" children of the root are read; any other node is ignored.
        for (const rapidxml::xml_node<>* node = root->first_node("device"); node; node = node->next_sibling("device")) {
            Entry entry;
            const char* missing = nullptr;
            bool too_long = false;
            // Only the first missing attribute is named in the trace. An attribute that is too
            // long leaves its field empty and marks the whole device for skipping.
            auto read = [&](const char* name, std::string& out) {
                const rapidxml::xml_attribute<>* attr = node->first_attribute(name);
                if (!attr) {
                    if (!missing)
                        missing = name;
                    return;
                }
                if (attr->value_size() > kMaxAttributeLength) {
                    too_long = true;
                    return;
                }
                out.assign(attr->value(), attr->value_size());
            };
            read("path", entry.path);
            read("pid", entry.pid);
            read("name", entry.name);
            read("radio", entry.radio);
            read("interface", entry.interface);
            PB_TRACE(2, "xml read zpath=%s", entry.path.c_str());
            PB_TRACE(2, "xml read  zpid=%s", entry.pid.c_str());
            PB_TRACE(2, "xml read   zname=%s", entry.name.c_str());
            PB_TRACE(2, "xml read    zradio=%s", entry.radio.c_str());
            PB_TRACE(2, "xml read     zinterface=%s", entry.interface.c_str());
            // A missing or too-long attribute skips only that device; the rest of the file is
            // still used.
            if (missing) {
                PB_TRACE(1, "PairingBus::persistent_data_directory skipping a device without %s", missing);
                continue;
            }
            if (too_long) {
                PB_TRACE(1, "PairingBus::persistent_data_directory skipping a device with an attribute longer than %zu",
                         kMaxAttributeLength);
                continue;
            }
            entries.push_back(std::move(entry));
        }
    } catch (const std::exception& e) {
        // An exception from the XML reader, such as nesting beyond its limit, sets the whole file
        // aside.
        keep_bad_data_file(e.what());
        return;
    }
    // Entries are applied only after the try block, so a file that fails partway loads no device
    // at all.
    for (const Entry& entry : entries)
        read_data_entry(entry.path, entry.pid, entry.name, entry.radio, entry.interface);
}

void PairingBus::read_data_entry(const std::string& path, const std::string& pidText, const std::string& name,
                                 const std::string& radio, const std::string& interface)
{
    // A path that is already listed, by the wrapped bus or by an earlier entry of the file, only
    // lends its name when the device has none yet.
    auto known = _devices.find(path);
    if (known != _devices.end()) {
        PB_TRACE(2, "Already a device present that matches %s", path.c_str());
        known->second->add_name(name);
        return;
    }
    int pid = 0;
    if (!parse_pid(pidText, pid)) {
        PB_TRACE(1,
                 "PairingBus::persistent_data_directory skipping %s: product ID %s is not a hexadecimal number up "
                 "to FFFF",
                 path.c_str(), pidText.c_str());
        return;
    }
    const bool blepp = interface == "blepp";
    const std::shared_ptr<IBluetoothDevice> bt = bluetooth_device_paired_on_path(path);
    // A path that no radio knows is dropped, and the write after reading removes it from the file.
    if (!bt)
        return;
    // A BLE entry written under the other BLE mode is ignored. Example: with use_blepp true, an
    // entry whose interface is "blehidpp" is dropped.
    if (bt->bus_type() == BusTypeBle && blepp != use_blepp)
        return;
    // No hardware device is given, so the device is listed while it is away and waits for
    // data_connect.
    const auto pd = std::make_shared<PairingDevice>(shared_from_this(), nullptr, path, pid, name, bt, radio,
                                                    blepp ? BusTypeBlepp : BusTypeUsb);
    // The stored radio is checked against the Bluetooth device; a device whose pairing is gone is
    // not added.
    if (pd->detect_device_unpaired()) {
        PB_TRACE(2, "PairingBus::persistent_data_directory device is unpaired: %s", path.c_str());
        return;
    }
    PB_TRACE(2, "PairingBus::persistent_data_directory device is paired: %s", path.c_str());
    PB_TRACE(2, "PairingBus::persistent_data_directory device is paired to: %s", radio.c_str());
    _devices[path] = pd;
    expose_device_if_visible(pd);
}

}  // namespace devio

#pragma GCC diagnostic pop
