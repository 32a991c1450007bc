// The device object's reply cache and its XML file.
// rapidxml's node pool trips a false maybe-uninitialized warning.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <functional>
#include <iterator>

#include "Device.h"
#include "Hex.h"
#include "Timer.h"
#include "platform/io/Files.h"
#include "platform/io/Xml.h"

namespace devio {

namespace {
constexpr const char* kTag = "Device";

// The key and the stored reply carry software ID 0xA, whatever was in use.
std::vector<Byte> with_swid(std::vector<Byte> bytes, unsigned swid)
{
    // Only a report of at least 4 bytes is rewritten. The low nibble of byte 3 takes the software
    // ID and the high nibble is kept, so 0x1B with software ID 0xA becomes 0x1A. Shorter vectors
    // come back unchanged.
    if (bytes.size() >= 4)
        bytes[3] = static_cast<Byte>((bytes[3] & 0xF0) | (swid & 0x0F));
    return bytes;
}
}  // namespace

#define DTRACE(level, ...) xTrace2a(kTag, (level), __PRETTY_FUNCTION__, __VA_ARGS__)

std::size_t Device::cache_size()
{
    std::lock_guard<std::mutex> guard(cache_mutex_);
    return cache_.size();
}

// Requests sent with any software ID find the same entry, because the key is the request rewritten
// to software ID 0xA.
bool Device::cache_lookup(const std::vector<Byte>& request, std::vector<Byte>& reply)
{
    std::vector<Byte> found;
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        auto it = cache_.find(with_swid(request, 0xA));
        if (it == cache_.end())
            return false;
        // The reply is copied under the cache mutex and rewritten after it is released, so swid()
        // is never called while that mutex is held.
        found = it->second;
    }
    // The stored reply carries 0xA and is given the software ID that swid() answers now, so that
    // it matches the caller's header. For example, byte 3 of 0x2A with software ID 3 becomes 0x23.
    reply = with_swid(std::move(found), swid());
    return true;
}

void Device::cache_store(const std::vector<Byte>& request, const std::vector<Byte>& reply)
{
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        // A second store under the same normalised key overwrites the earlier reply, and the cache
        // is marked unsaved.
        cache_[with_swid(request, 0xA)] = with_swid(reply, 0xA);
        cache_unsaved_ = true;
    }
    // The file write is scheduled cacheWriteDelayMs later (10 s by default). Without a timer,
    // nothing is scheduled here.
    if (timers_[CacheWriteTimer])
        timers_[CacheWriteTimer]->start_if_inactive(settings_.cacheWriteDelayMs);
}

std::string Device::cache_file_path()
{
    std::string directory;
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        directory = persistent_dir_;
    }
    // The hash of the path is cut to 32 bits and put into the name next to the pid. Two devices
    // with the same pid at different paths therefore get different files.
    const auto hash = static_cast<unsigned>(std::hash<std::string>{}(path()) & 0xFFFFFFFFu);
    // The directory is joined without a separator, so it must end with one itself.
    return directory + to_hex(static_cast<unsigned>(pid())) + "_" + to_hex(hash) + ".xml";
}

std::string Device::cache_file_path_generic()
{
    std::lock_guard<std::mutex> guard(cache_mutex_);
    // The generic file is named by the pid alone and can be shared by devices with that pid at any
    // path.
    return persistent_dir_ + to_hex(static_cast<unsigned>(pid())) + ".xml";
}

void Device::persistent_data_directory(std::string directory)
{
    DTRACE(2, "Device::persistent_data_directory(%s)", directory.c_str());
    // An empty directory is ignored: the earlier directory stays and nothing is read.
    if (directory.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        persistent_dir_ = directory;
    }
    // Setting a directory reads its file at once and merges it into the cache in memory.
    perform_cache_read();
}

void Device::perform_cache_write()
{
    ReplyCache snapshot;
    std::string directory;
    bool generic;
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        // The flag is cleared before the write, so a store made during the write sets it again and
        // is not lost. Only a failed write sets it back below.
        cache_unsaved_ = false;
        directory = persistent_dir_;
        generic = generic_cache_;
        // The copy lets the XML be built and written without holding the cache mutex.
        snapshot = cache_;
    }
    // Neither this early return nor the firmware one restores the unsaved flag.
    if (directory.empty()) {
        DTRACE(2, "perform_cache_write: feature cache path is empty");
        return;
    }
    // Each file is tagged with the firmware text. A later read with known firmware discards a file
    // whose tag differs.
    const std::string fw = firmware_text();
    if (fw.empty()) {
        DTRACE(2, "perform_cache_write: fwinfo is empty");
        return;
    }
    const std::string devicePath = path();

    rapidxml::xml_document<> doc;
    platform::io::AppendXmlDeclaration(doc);
    auto* root = doc.allocate_node(rapidxml::node_element, "cache");
    root->append_attribute(doc.allocate_attribute("fw", doc.allocate_string(fw.c_str())));
    root->append_attribute(doc.allocate_attribute("path", doc.allocate_string(devicePath.c_str())));
    doc.append_node(root);
    for (const auto& entry : snapshot) {
        auto* command = doc.allocate_node(rapidxml::node_element, "command");
        // Keys and replies are written as hex, both carrying software ID 0xA.
        command->append_attribute(doc.allocate_attribute("cmd", doc.allocate_string(toHex(entry.first).c_str())));
        command->append_attribute(doc.allocate_attribute("rsp", doc.allocate_string(toHex(entry.second).c_str())));
        root->append_node(command);
    }
    std::string text;
    rapidxml::print(std::back_inserter(text), doc);

    // Each file is replaced whole (a temporary file renamed into place). A
    // failed write leaves the cache unsaved, so that it is written again at
    // the next timer event or at destruction.
    bool failed = false;
    const std::string file = cache_file_path();
    if (platform::io::WriteFileAtomically(file, text)) {
        DTRACE(2, "wrote feature cache to file %s", file.c_str());
    } else {
        DTRACE(0, "could not write feature cache to file %s", file.c_str());
        failed = true;
    }
    if (generic) {
        const std::string genericFile = cache_file_path_generic();
        if (platform::io::WriteFileAtomically(genericFile, text)) {
            DTRACE(2, "wrote feature cache to generic file %s", genericFile.c_str());
        } else {
            DTRACE(0, "could not write feature cache to generic file %s", genericFile.c_str());
            failed = true;
        }
    }
    if (failed) {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        cache_unsaved_ = true;
    }
}

void Device::perform_cache_read()
{
    std::string directory;
    bool generic;
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        directory = persistent_dir_;
        generic = generic_cache_;
    }
    DTRACE(2, "Device::perform_cache_read enter persistent_path=%s", directory.c_str());
    if (directory.empty()) {
        DTRACE(2, "data cache dir is empty");
        return;
    }
    std::string file = cache_file_path();
    DTRACE(2, "Device::perform_cache_read reading file %s", file.c_str());
    std::string text;
    // The read is bounded by the XML file size limit.
    platform::io::ReadStatus status = platform::io::ReadRegularFile(file, platform::io::kXmlFileLimit, text);
    // Only a missing device-specific file falls back to the generic file, and only when generic
    // caching is on. Any other failure of the specific file rejects it without trying the generic
    // one.
    if (status == platform::io::ReadStatus::Missing) {
        if (!generic) {
            DTRACE(2, "cache file does not exist");
            return;
        }
        file = cache_file_path_generic();
        DTRACE(2, "file does not exist, trying generic file %s", file.c_str());
        status = platform::io::ReadRegularFile(file, platform::io::kXmlFileLimit, text);
        if (status == platform::io::ReadStatus::Missing) {
            DTRACE(2, "generic file does not exist either");
            return;
        }
    }
    // This check covers every status other than Ok, from whichever file was read last.
    if (status != platform::io::ReadStatus::Ok) {
        DTRACE(1, "cache file %s rejected: %s", file.c_str(), platform::io::Describe(status));
        return;
    }

    // A file we cannot trust leaves the map as it was.
    ReplyCache loaded;
    try {
        platform::io::XmlDocument doc;
        std::string problem;
        if (!doc.parse(std::move(text), &problem)) {
            DTRACE(1, "cache file %s rejected: %s", file.c_str(), problem.c_str());
            return;
        }
        // A file without a cache root element loads nothing.
        auto* root = doc.first_node("cache");
        if (!root)
            return;
        const std::string fw = firmware_text();
        auto* fwAttr = root->first_attribute("fw");
        const std::string fileFw = fwAttr ? std::string(fwAttr->value(), fwAttr->value_size()) : std::string();
        // A file is refused only when the current firmware is known and differs. A file with no fw
        // attribute compares as empty, so it is refused too. Marking the cache unsaved lets the
        // next write replace that file. When the current firmware is unknown, any file is
        // accepted.
        if (!fw.empty() && fileFw != fw) {
            DTRACE(2, "cache is incorrect version (%s != %s)... invalidating", fileFw.c_str(), fw.c_str());
            std::lock_guard<std::mutex> guard(cache_mutex_);
            cache_unsaved_ = true;
            return;
        }
        // When a command key appears twice, the later entry wins.
        for (auto* node = root->first_node("command"); node; node = node->next_sibling("command")) {
            auto* cmd = node->first_attribute("cmd");
            auto* rsp = node->first_attribute("rsp");
            std::vector<Byte> key = toBin(cmd ? std::string(cmd->value(), cmd->value_size()) : std::string());
            std::vector<Byte> value = toBin(rsp ? std::string(rsp->value(), rsp->value_size()) : std::string());
            // A single reply without a software-ID byte rejects the whole file, and nothing from
            // it is merged.
            if (value.size() < 4) {
                DTRACE(1, "cache file %s rejected: a reply is shorter than 4 bytes", file.c_str());
                return;
            }
            loaded[std::move(key)] = std::move(value);
        }
    } catch (const std::exception& e) {
        DTRACE(1, "cache file %s rejected: %s", file.c_str(), e.what());
        return;
    }
    {
        std::lock_guard<std::mutex> guard(cache_mutex_);
        // File entries overwrite in-memory entries with the same key. Entries held only in memory
        // are kept, and the unsaved flag is left as it was.
        for (auto& entry : loaded)
            cache_[entry.first] = std::move(entry.second);
    }
    DTRACE(2, "Device::perform_cache_read exit");
}

}  // namespace devio

#pragma GCC diagnostic pop
