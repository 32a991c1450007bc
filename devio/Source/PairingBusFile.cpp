// The pairing filter's list of paired devices, "paired.xml" in the persistent
// data folder: read when the folder is named, rewritten after every change.
// rapidxml's node pool trips a false maybe-uninitialized warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "Hex.h"
#include "PairingBus.h"
#include "PairingDevice.h"
#include "xlog.h"

#define PB_TRACE(level, ...) ::devio::xTrace2a("PairingBus", (level), __PRETTY_FUNCTION__, __VA_ARGS__)

namespace devio {

namespace {

const char* const kFileName = "paired.xml";
const char* const kBadSuffix = ".bad";

// Turns an errno value into its text for the trace.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Missing and Unreadable leave the file alone and add nothing; TooLarge moves the file aside.
enum class ReadOutcome { Missing, Unreadable, TooLarge, Read };

// Reads at most `limit` bytes of a regular file.
ReadOutcome read_bounded(const std::string& file, std::size_t limit, std::string& text)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    struct stat info {};
    // A directory, device or FIFO counts as Unreadable and is never read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return ReadOutcome::Unreadable;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return ReadOutcome::Unreadable;
        }
        if (n == 0)
            break;
        // Checked before appending, so text never exceeds limit: a file of exactly limit bytes is
        // read whole, one byte more is TooLarge, and the rest is not read.
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return ReadOutcome::TooLarge;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadOutcome::Read;
}

bool starts_at(const std::string& text, std::size_t at, const char* literal)
{
    // Near the end of text the shorter tail compares unequal, so a truncated "<!-" matches none of
    // the longer forms.
    return text.compare(at, std::char_traits<char>::length(literal), literal) == 0;
}

// The deepest nesting of elements in the text, found without the (recursive)
// parser by skipping what it skips: declarations and processing
// instructions, comments, character data, document types and other "<!"
// forms. A construct left open ends the scan: the parser rejects it.
int element_depth(const std::string& text)
{
    const std::size_t npos = std::string::npos;
    int depth = 0;
    int deepest = 0;
    std::size_t i = 0;
    auto skip_past = [&](std::size_t from, const char* end) {
        const std::size_t found = text.find(end, from);
        return found == npos ? npos : found + std::char_traits<char>::length(end);
    };
    // Trace for "<a><b/></a>": <a> raises depth to 1, <b/> is empty and not counted, and </a>
    // drops it to 0, so the result is 1.
    while (i < text.size() && (i = text.find('<', i)) != npos) {
        if (starts_at(text, i, "<?")) {
            i = skip_past(i + 2, "?>");
        } else if (starts_at(text, i, "<!--")) {
            i = skip_past(i + 4, "-->");
        } else if (starts_at(text, i, "<![CDATA[")) {
            i = skip_past(i + 9, "]]>");
        } else if (starts_at(text, i, "<!DOCTYPE") && i + 9 < text.size() &&
                   (text[i + 9] == ' ' || text[i + 9] == '\t' || text[i + 9] == '\r' || text[i + 9] == '\n')) {
            std::size_t j = i + 9;
            int brackets = 0;
            // Brackets are counted so that a '>' inside the internal subset does not end the
            // declaration.
            for (; j < text.size(); ++j) {
                if (text[j] == '[')
                    ++brackets;
                else if (text[j] == ']' && brackets > 0)
                    --brackets;
                else if (text[j] == '>' && brackets == 0)
                    break;
            }
            i = j < text.size() ? j + 1 : npos;
        } else if (starts_at(text, i, "<!")) {
            i = skip_past(i + 2, ">");
        } else if (starts_at(text, i, "</")) {
            // Stray end tags can drive depth below zero; only deepest is returned.
            --depth;
            i = skip_past(i + 2, ">");
        } else {
            // A start tag runs to its '>' outside quoted attribute values.
            char quote = 0;
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // An unterminated start tag ends the scan with the deepest value found so far.
            if (j >= text.size())
                break;
            // A '/' just before '>' marks an empty element such as <b/>, which adds no nesting.
            if (text[j - 1] != '/' && ++depth > deepest)
                deepest = depth;
            i = j + 1;
        }
        if (i == npos)
            break;
    }
    return deepest;
}

// A product ID: hexadecimal digits only, at most 0xFFFF.
bool parse_pid(const std::string& text, int& pid)
{
    // An empty string is rejected, not read as 0.
    if (text.empty())
        return false;
    unsigned value = 0;
    for (const char c : text) {
        const int digit = hexValue(static_cast<unsigned char>(c));
        // Any character that hexValue rejects, such as a sign, a space or an "0x" prefix, fails
        // the whole ID.
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(digit);
        // Checked after each digit, so "1F" gives 31, while "10000" fails at its fifth digit and a
        // long string cannot overflow.
        if (value > 0xFFFF)
            return false;
    }
    pid = static_cast<int>(value);
    return true;
}

bool write_all(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    // Short writes resume where they stopped; a write of zero bytes counts as failure, so the loop
    // cannot spin.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool PairingBus::replace_data_file(const std::string& temporary, const std::string& target)
{
    // Under POSIX, rename replaces the target in one step when both names are on the same file
    // system, as the temporary beside the list is.
    return ::rename(temporary.c_str(), target.c_str()) == 0;
}

// Every change rewrites the whole file.
void PairingBus::pairing_changed() { write_data(); }

void PairingBus::write_data()
{
    PB_TRACE(2, "writing data cache to file %s", _data_file.c_str());
    // With no folder named, nothing is written.
    if (_data_file.empty()) {
        PB_TRACE(2, "data cache path is empty");
        return;
    }

    rapidxml::xml_document<> doc;
    auto* declaration = doc.allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(doc.allocate_attribute("version", "1.0"));
    declaration->append_attribute(doc.allocate_attribute("encoding", "utf-8"));
    doc.append_node(declaration);
    auto* root = doc.allocate_node(rapidxml::node_element, "devices");
    doc.append_node(root);
    auto attribute = [&doc](rapidxml::xml_node<>* node, const char* name, const std::string& value) {
        // allocate_string copies the value into the document's pool, so the node does not point
        // into a temporary string; the final argument gives the length without the terminator.
        node->append_attribute(doc.allocate_attribute(name, doc.allocate_string(value.c_str(), value.size() + 1),
                                                      0, value.size()));
    };
    for (const auto& entry : _devices) {
        const std::shared_ptr<PairingDevice>& pd = entry.second;
        const std::string radio = pd->pairing();
        // Corded devices and devices that lost their pairing are not kept.
        if (!pd->is_bluetooth() || radio.empty())
            continue;
        const std::string pid = to_hex(static_cast<unsigned>(pd->pid()));
        const std::string name = pd->name();
        const char* interface = "bluetooth";
        // BLE entries record "blepp" or "blehidpp"; on reading, only "blepp" is told apart.
        if (pd->is_bluetooth()->bus_type() == BusTypeBle)
            interface = pd->is_blepp() ? "blepp" : "blehidpp";
        PB_TRACE(2, "xml write zpath=%s", entry.first.c_str());
        PB_TRACE(2, "xml write  zpid=%s", pid.c_str());
        PB_TRACE(2, "xml write   zname=%s", name.c_str());
        PB_TRACE(2, "xml write    zradio=%s", radio.c_str());
        PB_TRACE(2, "xml write     zinterface=%s", interface);
        auto* device = doc.allocate_node(rapidxml::node_element, "device");
        attribute(device, "path", entry.first);
        attribute(device, "pid", pid);
        attribute(device, "name", name);
        attribute(device, "radio", radio);
        attribute(device, "interface", interface);
        root->append_node(device);
    }
    std::string text;
    rapidxml::print(std::back_inserter(text), doc);

    // A private temporary file beside the list is filled and then renamed over
    // it, so that a failure leaves the old list whole.
    std::string temporary = _data_file + ".XXXXXX";
    // mkostemp replaces the X characters to make a unique name and creates the file with mode
    // 0600.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        PB_TRACE(1, "could not write paired cache to file %s: %s", _data_file.c_str(), errno_text(errno).c_str());
        return;
    }
    bool ok = write_all(fd, text);
    // errno is taken at once, before later calls can change it.
    int error = ok ? 0 : errno;
    // The data reaches the disk before the rename points the list's name at it.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
    // A close failure counts only when nothing failed earlier, so the first error is the one
    // reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && !replace_data_file(temporary, _data_file)) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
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
    // Reading first merges the saved list into _devices; the write right after stores that merged
    // set, so entries that were skipped or found unpaired drop out of the file.
    read_data();
    write_data();
    PB_TRACE(2, "PairingBus::persistent_data_directory exit");
}

void PairingBus::keep_bad_data_file(const char* reason)
{
    // Example: "paired.xml" becomes "paired.xml.bad", and rename replaces any earlier .bad file.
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
    // A missing or unreadable file gives an empty start and is left where it is.
    switch (read_bounded(_data_file, kMaxDataFileSize, text)) {
    case ReadOutcome::Missing:
    case ReadOutcome::Unreadable:
        return;
    case ReadOutcome::TooLarge:
        keep_bad_data_file("larger than 64 KiB");
        return;
    case ReadOutcome::Read:
        break;
    }
    // Checked before parsing, so a deeply nested file never reaches rapidxml and is moved aside.
    if (element_depth(text) > kMaxDataFileDepth) {
        keep_bad_data_file("elements nested too deeply");
        return;
    }
    // rapidxml parses in place and needs a NUL-terminated buffer; names and values point into
    // text, which therefore lives until the entries have been copied out.
    text.push_back('\0');

    // Nothing of a file that does not parse is used; entries are collected
    // first and applied once the whole file has parsed.
    struct Entry {
        std::string path, pid, name, radio, interface;
    };
    std::vector<Entry> entries;
    try {
        rapidxml::xml_document<> doc;
        doc.parse<rapidxml::parse_default>(text.data());
        const rapidxml::xml_node<>* root = doc.first_node("devices");
        // Without a "devices" root nothing is read and the file is kept as it is.
        if (!root)
            return;
        for (const rapidxml::xml_node<>* node = root->first_node("device"); node;
             node = node->next_sibling("device")) {
            Entry entry;
            const char* missing = nullptr;
            bool too_long = false;
            // Records only the first missing name and flags any value that is too long; both are
            // judged after all five reads, so every attribute is traced.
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
            if (missing) {
                PB_TRACE(1, "PairingBus::persistent_data_directory skipping a device without %s", missing);
                continue;
            }
            if (too_long) {
                PB_TRACE(1, "PairingBus::persistent_data_directory skipping a device with an attribute longer than %zu",
                         kMaxAttributeLength);
                continue;
            }
            // Only entries with all five attributes, each within the length limit, are kept.
            entries.push_back(std::move(entry));
        }
    } catch (const rapidxml::parse_error& e) {
        // On a parse error none of the collected entries are applied, and the file is moved aside.
        const std::string reason = std::string("malformed XML (") + e.what() + ")";
        keep_bad_data_file(reason.c_str());
        return;
    } catch (const std::exception& e) {
        keep_bad_data_file(e.what());
        return;
    }
    // Applied only after the whole file has parsed.
    for (const Entry& entry : entries)
        read_data_entry(entry.path, entry.pid, entry.name, entry.radio, entry.interface);
}

void PairingBus::read_data_entry(const std::string& path, const std::string& pidText, const std::string& name,
                                 const std::string& radio, const std::string& interface)
{
    // For a duplicate path the known device keeps its data and gains only the name; pid, radio and
    // interface are not checked.
    auto known = _devices.find(path);
    if (known != _devices.end()) {
        PB_TRACE(2, "Already a device present that matches %s", path.c_str());
        known->second->add_name(name);
        return;
    }
    int pid = 0;
    if (!parse_pid(pidText, pid)) {
        PB_TRACE(1, "PairingBus::persistent_data_directory skipping %s: product ID %s is not a hexadecimal number up "
                    "to FFFF",
                 path.c_str(), pidText.c_str());
        return;
    }
    // Any interface other than "blepp", including "bluetooth", counts as not blepp.
    const bool blepp = interface == "blepp";
    const std::shared_ptr<IBluetoothDevice> bt = bluetooth_device_paired_on_path(path);
    if (!bt)
        return;
    // A BLE device whose saved kind differs from the use_blepp setting is skipped.
    if (bt->bus_type() == BusTypeBle && blepp != use_blepp)
        return;
    // The bus type is BusTypeBlepp for blepp entries and BusTypeUsb for all others.
    const auto pd = std::make_shared<PairingDevice>(shared_from_this(), nullptr, path, pid, name, bt, radio,
                                                    blepp ? BusTypeBlepp : BusTypeUsb);
    // Unpaired devices are not stored, so the next write_data leaves them out.
    if (pd->detect_device_unpaired()) {
        PB_TRACE(2, "PairingBus::persistent_data_directory device is unpaired: %s", path.c_str());
        return;
    }
    PB_TRACE(2, "PairingBus::persistent_data_directory device is paired: %s", path.c_str());
    PB_TRACE(2, "PairingBus::persistent_data_directory device is paired to: %s", radio.c_str());
    // Stored first, then exposed if it is visible.
    _devices[path] = pd;
    expose_device_if_visible(pd);
}

}  // namespace devio

#pragma GCC diagnostic pop
