// The reply cache and its XML file.
#include <rapidxml/rapidxml.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DeviceFixture.h"
#include "Hex.h"

namespace devio_test {
namespace {

namespace fs = std::filesystem;

// Adds a private temporary directory per test on top of the device fixture, removed once the
// device fixture is torn down.
class CacheTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used when set and not empty, otherwise /tmp. mkdtemp fills in the XXXXXX
        // inside the buffer, so pattern itself ends up holding the created path.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devio_cache_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern + "/";
    }
    void TearDown() override
    {
        // The base teardown comes first, so a device that writes its cache when destroyed does so
        // before the directory goes.
        DeviceTest::TearDown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string deviceFile() const
    {
        // The device file is named from the pid and the low 32 bits of std::hash of the path, both
        // in to_hex's uppercase form without leading zeros: pid 0x1234 with hash 0xBEEF gives
        // 1234_BEEF.xml.
        const auto hash = static_cast<unsigned>(std::hash<std::string>{}(options.path) & 0xFFFFFFFFu);
        return dir + devio::to_hex(static_cast<unsigned>(options.pid)) + "_" + devio::to_hex(hash) + ".xml";
    }
    // The generic file carries the pid only, as in 1234.xml.
    std::string genericFile() const { return dir + devio::to_hex(static_cast<unsigned>(options.pid)) + ".xml"; }
    static void writeFile(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The (cmd, rsp) pairs and the fw attribute of a cache file.
    static std::vector<std::pair<std::string, std::string>> entries(const std::string& path, std::string* fw = nullptr)
    {
        std::string text = readFile(path);
        // rapidxml parses in place and needs a writable, null-terminated buffer, so the text is
        // copied and a terminator added.
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        rapidxml::xml_document<> doc;
        doc.parse<0>(buffer.data());
        std::vector<std::pair<std::string, std::string>> out;
        auto* root = doc.first_node("cache");
        // A file without a cache root gives no entries.
        if (!root)
            return out;
        if (fw)
            *fw = root->first_attribute("fw") ? root->first_attribute("fw")->value() : "";
        for (auto* n = root->first_node("command"); n; n = n->next_sibling("command"))
            out.emplace_back(n->first_attribute("cmd")->value(), n->first_attribute("rsp")->value());
        return out;
    }

    std::string dir;
};

TEST_F(CacheTest, WritesTheFileAndANewDeviceAnswersFromIt)
{
    build();
    device->persistent_data_directory(dir);
    EXPECT_EQ(device->cache_file_path(), deviceFile());
    ASSERT_TRUE(device->feature_by_id(0x0020));
    ASSERT_GT(device->cache_size(), 0u);
    // The file does not appear within feature_by_id, so the test keeps running until it exists.
    ASSERT_TRUE(runUntil([&] { return fs::exists(deviceFile()); }));

    std::string fw;
    const auto stored = entries(deviceFile(), &fw);
    EXPECT_EQ(fw, device->firmware_text());
    ASSERT_FALSE(stored.empty());
    for (const auto& e : stored) {
        const auto cmd = devio::toBin(e.first), rsp = devio::toBin(e.second);
        ASSERT_GE(cmd.size(), 4u);
        ASSERT_GE(rsp.size(), 4u);
        // Every stored request and reply has 0x0A in the low four bits of byte 3, whatever
        // software ID the device used.
        EXPECT_EQ(cmd[3] & 0x0F, 0x0A) << e.first;
        EXPECT_EQ(rsp[3] & 0x0F, 0x0A) << e.second;
        // No stored request has 0x80 or above in byte 2.
        EXPECT_LT(cmd[2], 0x80);
    }
    EXPECT_NE(readFile(deviceFile()).find("<?xml version=\"1.0\" encoding=\"utf-8\"?>"), std::string::npos);

    // A later run, with another software ID.
    log.reset();
    rigged.reset();
    device.reset();
    // The new device runs under software ID 7, so a cached answer must come back with 7, not with
    // the stored value.
    manager->swid(7);
    device = devio::Device::CreateDevice(manager, hw);
    device->initDevice(manager);
    device->persistent_data_directory(dir);
    // The new device loads exactly the entries in the file.
    EXPECT_EQ(device->cache_size(), stored.size());
    model->clearRequests();
    const auto before = hw->written().size();
    Bytes reply;
    ASSERT_TRUE(device->sendSynchronousCommand({0x10, 0xFF, 0x00, 0x07, 0x00, 0x20}, reply, devio::UseCache));
    // Nothing new was written to the hardware.
    EXPECT_EQ(hw->written().size(), before) << "answered from the cache";
    EXPECT_EQ(reply[3], 0x07) << "with the current software ID";
    EXPECT_EQ(reply[4], model->indexOf(0x0020));
}

TEST_F(CacheTest, OnlyCachedRequestsBelowIndex0x80AreStored)
{
    build();
    struct High : sim::FeatureHandler {
        High() : FeatureHandler(0x4444) {}
        sim::Answer call(sim::HidppDevice&, const sim::Request& rq) override { return sim::Answer::reply(rq.params); }
    };
    // The feature at index 0x80 answers any call, so only the cache rules decide what is stored.
    model->addFeatureAt(0x80, std::make_shared<High>());
    ASSERT_TRUE(device->feature_by_id(0x0020));
    const auto size = device->cache_size();
    Bytes reply;
    const Byte swid = static_cast<Byte>(device->swid());
    model->clearRequests();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(device->sendSynchronousCommand({0x10, 0xFF, 0x80, static_cast<Byte>(0x10 | swid), 5}, reply,
                                                   devio::UseCache));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(device->sendSynchronousCommand({0x10, 0xFF, echoIndex, static_cast<Byte>(0x10 | swid), 5}, reply,
                                                   devio::NoCache));
    // The two UseCache requests at 0x80 and the two NoCache requests each reach the device, four
    // in all, and none of them is stored.
    EXPECT_EQ(model->requestCount(), 4u);
    EXPECT_EQ(device->cache_size(), size);
    // Two requests that differ only in the software ID share one entry.
    ASSERT_TRUE(device->sendSynchronousCommand({0x10, 0xFF, echoIndex, static_cast<Byte>(0x20 | swid), 6}, reply,
                                               devio::UseCache));
    // 0x21 and 0x20|swid differ only in the low four bits, so the second request is answered from
    // the entry the first stored: five requests, one new entry.
    ASSERT_TRUE(device->sendSynchronousCommand({0x10, 0xFF, echoIndex, 0x21, 6}, reply, devio::UseCache));
    EXPECT_EQ(model->requestCount(), 5u);
    EXPECT_EQ(device->cache_size(), size + 1);
}

TEST_F(CacheTest, CachedReplyNeedsNoDevice)
{
    build();
    ASSERT_TRUE(device->feature_by_id(0x0020));  // the root's lookup is stored
    const Byte swid = static_cast<Byte>(device->swid());
    // With the hardware disconnected and the model silent, only the cache can answer.
    hw->setConnected(false);
    model->setSilent(true);
    model->clearRequests();
    const auto before = hw->written().size();
    Bytes reply;
    ASSERT_TRUE(device->sendSynchronousCommand({0x10, 0xFF, 0x00, static_cast<Byte>(swid), 0x00, 0x20}, reply,
                                               devio::UseCache));
    EXPECT_EQ(hw->written().size(), before);
    EXPECT_EQ(model->requestCount(), 0u);
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply[3], swid);
    EXPECT_EQ(reply[4], model->indexOf(0x0020));
}

TEST_F(CacheTest, RejectsFilesItCannotTrust)
{
    const std::string good =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cache fw=\"\" path=\"p\">\n"
        "\t<command cmd=\"10FF000A0020\" rsp=\"11FF000A0203000000\"/>\n</cache>\n";
    struct Case {
        const char* what;
        std::string text;
        std::size_t size;  // entries afterwards
    };
    // Each case writes the file and points the device at the directory again, which loads it into
    // the same map. The good file gives 1, each bad file leaves that 1 in place, and only the last
    // good file adds a second entry.
    const Case cases[] = {
        {"good", good, 1},
        {"malformed XML", "<cache fw=\"\"><command cmd=", 1},
        {"reply shorter than 4 bytes",
         "<cache fw=\"\" path=\"p\"><command cmd=\"10FF000A0003\" rsp=\"11FF000A0102\"/>"
         "<command cmd=\"10FF000A0004\" rsp=\"110F\"/></cache>",
         1},
        {"no cache element", "<other/>", 1},
        {"binary junk", std::string("\x01\xFF<\x00>", 5), 1},
        {"empty file", "", 1},
        {"missing attributes", "<cache><command/></cache>", 1},
        // Refused before the parse, which recurses once per level.
        {"nested too deeply",
         "<cache fw=\"\">" +
             [] {
                 std::string t;
                 // 100000 opening tags with no closing ones follow the cache root.
                 for (int i = 0; i < 100000; ++i)
                     t += "<a>";
                 return t;
             }(),
         1},
        {"larger than 1 MiB",
         "<cache fw=\"\"><command cmd=\"10FF000A0005\" rsp=\"11FF000A0102\"/>" + std::string(1 << 20, ' ') + "</cache>",
         1},
        {"a second good file adds to the map",
         "<cache fw=\"\"><command cmd=\"10FF000A0003\" rsp=\"11FF000A0102\"/></cache>", 2},
    };
    build();
    // In the short-reply case the first entry is well formed, yet the file adds nothing. Likewise
    // the file past 1 MiB adds nothing, although its entry is valid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(deviceFile(), c.text);
        device->persistent_data_directory(dir);
        EXPECT_EQ(device->cache_size(), c.size);
    }
}

TEST_F(CacheTest, FileOfOtherFirmwareIsReplaced)
{
    build();
    ASSERT_TRUE(device->feature_by_id(0x0020));
    const std::string fw = device->firmware_text();
    ASSERT_FALSE(fw.empty());
    const auto size = device->cache_size();
    // The fw attribute differs from the device's firmware text, so the file is not loaded.
    writeFile(deviceFile(), "<cache fw=\"0MPM99990001\"><command cmd=\"10FF000A0077\" rsp=\"11FF000A0102\"/></cache>");
    device->persistent_data_directory(dir);
    EXPECT_EQ(device->cache_size(), size) << "nothing loaded";
    log.reset();
    rigged.reset();
    // On destruction the file is written with the device's own firmware text and entries,
    // replacing the other firmware's file.
    device.reset();  // writes the unsaved cache
    std::string written;
    const auto stored = entries(deviceFile(), &written);
    EXPECT_EQ(written, fw);
    EXPECT_EQ(stored.size(), size);
}

TEST_F(CacheTest, GenericFileIsReadWhenTheDeviceFileIsMissingAndWrittenBeside)
{
    // Generic caching is switched on in the manager before the device is built.
    devio::cdevio.getimpl()->config_set(devio::ConfigGenericCache, true);
    build();
    writeFile(genericFile(), "<cache fw=\"\"><command cmd=\"10FF000A0099\" rsp=\"11FF000A0102\"/></cache>");
    // No device file exists yet, so the one entry comes from the generic file.
    device->persistent_data_directory(dir);
    EXPECT_EQ(device->cache_size(), 1u);
    ASSERT_TRUE(device->feature_by_id(0x0020));
    device->perform_cache_write();
    EXPECT_TRUE(fs::exists(deviceFile()));
    // After the write, the device file and the generic file hold the same text.
    EXPECT_EQ(readFile(deviceFile()), readFile(genericFile()));
}

TEST_F(CacheTest, FileThatIsNoRegularFileIsNotWaitedOn)
{
    build();
    // A FIFO with no writer would block a read for good. The empty cache shows that the file was
    // passed over.
    ASSERT_EQ(::mkfifo(deviceFile().c_str(), 0600), 0);  // without a writer a blocking read never returns
    device->persistent_data_directory(dir);
    EXPECT_EQ(device->cache_size(), 0u);
}

// A failed write leaves the cache unsaved: it is written again later (here at
// destruction), and nothing is left behind.
TEST_F(CacheTest, FailedWriteLeavesTheCacheUnsaved)
{
    build();
    device->persistent_data_directory(dir);
    ASSERT_TRUE(device->feature_by_id(0x0020));
    // A directory at the file's name makes the write fail.
    fs::create_directory(deviceFile());  // the file's place is taken
    device->perform_cache_write();
    EXPECT_TRUE(fs::is_directory(deviceFile()));
    // Only that directory remains in the temporary directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
    fs::remove(deviceFile());
    log.reset();
    rigged.reset();
    device.reset();
    // The cache stayed unsaved, so destruction wrote it once the name was free again.
    EXPECT_FALSE(entries(deviceFile()).empty());
}

// The file is replaced whole (a new file renamed into place), never written
// through whatever stands at its name.
TEST_F(CacheTest, FileIsReplacedNotWrittenThrough)
{
    build();
    device->persistent_data_directory(dir);
    ASSERT_TRUE(device->feature_by_id(0x0020));
    const std::string other = dir + "other";
    writeFile(other, "keep");
    // A symlink at the file's name points to another file, which must keep its text after the
    // write.
    fs::create_symlink(other, deviceFile());
    device->perform_cache_write();
    EXPECT_EQ(readFile(other), "keep");
    EXPECT_FALSE(fs::is_symlink(deviceFile()));
    EXPECT_FALSE(entries(deviceFile()).empty());
}

TEST_F(CacheTest, NoDirectoryNoFile)
{
    build();
    // With an empty directory nothing is written: after a write, the temporary directory is still
    // empty.
    device->persistent_data_directory("");
    ASSERT_TRUE(device->feature_by_id(0x0020));
    device->perform_cache_write();
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace devio_test
