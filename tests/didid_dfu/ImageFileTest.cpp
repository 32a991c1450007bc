// Firmware files as the bootloader engines read them: the Intel HEX images
// that objcopy wrote and cases derived from them, the signature, version
// texts, and the choice of engine from the update capability table.
#include "CDFUBlockHid.h"
#include "CDFULite1.h"
#include "CDFUPureHid.h"
#include "DFUConfiguration.h"
#include "DFUFactory.h"
#include "EngineRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>

using namespace didid_test;

namespace {

// One line of data as the tests compare it. The defaulted == compares address and bytes, so two
// vectors of Line are equal only when every line matches in order.
struct Line {
    uint32_t address;
    Data data;
    bool operator==(const Line&) const = default;
};

// Copies each DataLine's `count` bytes out of its data pointer into a Line, so the engine's output
// can be compared by value with what Cut builds.
std::vector<Line> LinesOf(const DataLines& lines)
{
    std::vector<Line> out;
    for (const DataLine& line : lines)
        out.push_back(Line{line.address, Data(line.data, line.data + line.count)});
    return out;
}

// The binary cut into lines of `size` bytes from `address` on.
std::vector<Line> Cut(const Data& binary, uint32_t address, size_t size, size_t from = 0, size_t to = SIZE_MAX)
{
    // Lines start at `from`, `from + size`, and so on, and each is labelled `address + at`.
    // Example: a 40-byte binary with size 16 gives lines at 0, 16 and 32, of 16, 16 and 8 bytes.
    std::vector<Line> out;
    // A `to` past the end is clamped, so the default SIZE_MAX means up to the end of the binary.
    to = std::min(to, binary.size());
    for (size_t at = from; at < to; at += size) {
        // Only the last line can come out shorter than `size`. It ends at the clamped `to`, not
        // past it.
        const size_t end = std::min(at + size, to);
        out.push_back(
            Line{uint32_t(address + at), Data(binary.begin() + ptrdiff_t(at), binary.begin() + ptrdiff_t(end))});
    }
    return out;
}

// Copies the bytes one to one into a std::string, so the text can be edited with string calls.
std::string Text(const Data& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The reverse of Text: each char becomes one byte, with no terminator added.
Data Of(const std::string& text) { return Data(text.begin(), text.end()); }

// The image's text with a change.
Data Edited(const std::function<void(std::string&)>& edit)
{
    // Each call reads image.hex afresh, so one case's edit never leaks into another case.
    std::string text = Text(ImageFile("image.hex"));
    edit(text);
    return Of(text);
}

// Offset of the start of record `n` (0-based).
size_t RecordAt(const std::string& text, size_t n)
{
    // Record 0 is taken to start at offset 0. Each further step finds the next ':' after the
    // current one, so RecordAt(t, 2) is the offset of the third record's colon.
    size_t at = 0;
    for (size_t i = 0; i < n; ++i)
        at = text.find(':', at + 1);
    return at;
}

// One reader case: the text to parse, the capability that picks the engine through MakeProtocol,
// and the address window handed to SetAddressWindow.
struct ReaderCase {
    const char* name;
    std::function<Data()> text;
    uint32_t capability;
    // Both ends of the window are addresses a line may occupy. With 0x0100 to 0x01FF, the line at
    // 0x01F0 (bytes 0x01F0 to 0x01FF) is kept.
    uint16_t start, end;
    // The lines, or none when the file is refused (11).
    std::function<std::optional<std::vector<Line>>()> lines;
};

}  // namespace

TEST(IntelHexReader, FixturesAndDerivedCases)
{
    const Data image = ImageFile("image.bin");
    const Data started = ImageFile("started.bin");
    const Data tail = ImageFile("tail.bin");
    // whole(size) gives a factory that cuts the whole image from address 0 into lines of `size`
    // bytes. The factory captures `image` by reference, so it must run inside this test.
    auto whole = [&](size_t size) { return [&, size] { return std::optional(Cut(image, 0, size)); }; };
    // An empty optional marks a case the reader must refuse: DJ_RESOURCE_ERROR and no lines left
    // behind.
    auto refused = [] { return std::optional<std::vector<Line>>(); };
    const ReaderCase cases[] = {
        {"objcopy image, HID engine", [] { return ImageFile("image.hex"); }, DFU_CAP_PURE_HID, 0, 0xFFFF, whole(16)},
        {"objcopy image, block engine", [] { return ImageFile("image.hex"); }, DFU_CAP_WENDLE_HID, 0, 0xFFFF,
         whole(16)},
        {"start address record ignored", [] { return ImageFile("started.hex"); }, DFU_CAP_PURE_HID, 0, 0xFFFF,
         [&] { return std::optional(Cut(started, 0, 16)); }},
        {"segment records: nothing beyond 0xFFFF lands low", [] { return ImageFile("segment.hex"); }, DFU_CAP_PURE_HID,
         0, 0xFFFF, [&] { return std::optional(Cut(tail, 0xFFF8, 8, 0, 8)); }},
        {"linear records: all beyond the window", [] { return ImageFile("linear.hex"); }, DFU_CAP_PURE_HID, 0, 0xFFFF,
         refused},
        {"window keeps whole lines inside it", [] { return ImageFile("image.hex"); }, DFU_CAP_PURE_HID, 0x0100, 0x01FF,
         [&] { return std::optional(Cut(image, 0, 16, 0x100, 0x200)); }},
        {"a line ending past the window is dropped whole", [] { return ImageFile("image.hex"); }, DFU_CAP_PURE_HID, 0,
         0x0017, [&] { return std::optional(Cut(image, 0, 16, 0, 16)); }},
        {"lowercase digits",
         [] {
             // Lowercases every character, so the hex digits become lowercase; all else in an
             // objcopy file is already in that case or unaffected.
             return Edited([](std::string& t) {
                 std::transform(t.begin(), t.end(), t.begin(), [](char c) { return char(std::tolower(c)); });
             });
         },
         DFU_CAP_PURE_HID, 0, 0xFFFF, whole(16)},
        {"LF, blanks and tabs between records",
         [] {
             return Edited([](std::string& t) {
                 // Each CRLF becomes the three characters "\n \t". The next search starts at at +
                 // 3, just past the replacement. Example: a CRLF at 44 fills 44 to 46, so the
                 // search resumes at 47.
                 for (size_t at = t.find("\r\n"); at != std::string::npos; at = t.find("\r\n", at + 3))
                     t.replace(at, 2, "\n \t");
             });
         },
         DFU_CAP_PURE_HID, 0, 0xFFFF, whole(16)},
        {"anything after the end record ignored", [] { return Edited([](std::string& t) { t += "junk\x01"; }); },
         DFU_CAP_PURE_HID, 0, 0xFFFF, whole(16)},
        {"32-byte record, HID engine: lines of 28 and 4",
         [&] {
             return Edited([&](std::string& t) {
                 // Everything before the third record is replaced by one 32-byte record at address
                 // 0. The expected lines below therefore take the first two records to hold bytes
                 // 0 to 31.
                 t.replace(0, RecordAt(t, 2), HexRecord(0, 0, Data(image.begin(), image.begin() + 32)));
             });
         },
         DFU_CAP_PURE_HID, 0, 0xFFFF,
         [&] {
             // The HID engine splits the 32 bytes into 0 to 27 and 28 to 31. The rest of the image
             // then follows in 16-byte lines from 32.
             std::vector<Line> lines = Cut(image, 0, 28, 0, 32);
             for (const Line& l : Cut(image, 0, 16, 32))
                 lines.push_back(l);
             return std::optional(lines);
         }},
        {"32-byte record, block engine: lines of 16",
         [&] {
             return Edited([&](std::string& t) {
                 // The same 32-byte record as in the HID case. With the Mintra capability the
                 // expected result is the plain 16-byte cut.
                 t.replace(0, RecordAt(t, 2), HexRecord(0, 0, Data(image.begin(), image.begin() + 32)));
             });
         },
         DFU_CAP_MINTRA_BRASSEL, 0, 0xFFFF, whole(16)},
        {"a checksum digit changed",
         [] {
             return Edited([](std::string& t) {
                 // The '\r' after record 3's start ends that record, so the character before it is
                 // the last checksum digit. Flipping it between '0' and '1' always changes it.
                 const size_t end = t.find('\r', RecordAt(t, 3));
                 t[end - 1] = t[end - 1] == '0' ? '1' : '0';
             });
         },
         DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
        {"a data digit changed",
         [] {
             return Edited([](std::string& t) {
                 // Offset 12 from the colon lies in the data field, which starts at 9 (colon, 2
                 // count digits, 4 address digits, 2 type digits). It is the second digit of the
                 // second data byte.
                 const size_t at = RecordAt(t, 7) + 12;
                 t[at] = t[at] == '0' ? '1' : '0';
             });
         },
         DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
        {"cut in the middle of a record",
         [] { return Edited([](std::string& t) { t.resize(RecordAt(t, 100) + 20); }); }, DFU_CAP_PURE_HID, 0, 0xFFFF,
         refused},
        {"no end record", [] { return Edited([](std::string& t) { t.resize(t.rfind(':')); }); }, DFU_CAP_PURE_HID, 0,
         0xFFFF, refused},
        {"record type 06", [] { return Edited([](std::string& t) { t.insert(RecordAt(t, 5), HexRecord(6, 0, {})); }); },
         DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
        {"a character between records", [] { return Edited([](std::string& t) { t.insert(RecordAt(t, 5), "x"); }); },
         DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
        {"a record longer than its count",
         [] { return Edited([](std::string& t) { t.insert(t.find('\r', RecordAt(t, 5)), "00"); }); }, DFU_CAP_PURE_HID,
         0, 0xFFFF, refused},
        {"a record crossing its 64 KiB segment",
         [] { return Of(HexRecord(0, 0xFFF8, Data(16, 0x5A)) + kHexEndRecord); }, DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
        {"an end record with data", [] { return Of(HexRecord(0, 0, Data(16, 1)) + HexRecord(1, 0, {0})); },
         DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
        {"a start address record (03) of 2 bytes",
         [] {
             // A record of type 03 carrying 2 bytes, where the reader refuses it.
             return Of(HexRecord(0, 0, Data(16, 1)) + HexRecord(3, 0, {0, 0}) + kHexEndRecord);
         },
         DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
        {"a start address record (05) of 5 bytes",
         [] {
             // A record of type 05 carrying 5 bytes, again refused.
             return Of(HexRecord(0, 0, Data(16, 1)) + HexRecord(5, 0, {0, 0, 0, 0, 0}) + kHexEndRecord);
         },
         DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
        {"an address record of the wrong size",
         [] { return Of(HexRecord(4, 0, {0}) + HexRecord(0, 0, Data(16, 1)) + kHexEndRecord); }, DFU_CAP_PURE_HID, 0,
         0xFFFF, refused},
        {"empty", [] { return Data(); }, DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
        {"only the end record", [] { return Of(kHexEndRecord); }, DFU_CAP_PURE_HID, 0, 0xFFFF, refused},
    };
    TestHost testHost;
    EngineHost host(testHost);
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case, block capabilities included, must yield an engine that casts to CDFUPureHid.
        // The ASSERT ends the test if one does not.
        auto engine = DFUFactory::MakeProtocol(c.capability, &host, 0);
        auto* hid = dynamic_cast<CDFUPureHid*>(engine.get());
        ASSERT_NE(hid, nullptr);
        hid->SetAddressWindow(c.start, c.end, 0x800);
        const Data text = c.text();
        DataLines lines;
        // The size is narrowed to unsigned, which suits these small texts.
        const DJ_STATUS status = hid->FilterHexData(text.data(), unsigned(text.size()), lines);
        const auto expected = c.lines();
        // A refusal must leave `lines` empty, so no partial result from the records read before
        // the fault survives.
        if (!expected) {
            EXPECT_EQ(status, DJ_RESOURCE_ERROR);
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(status, DJ_SUCCESS);
            // The message prints both counts, because the vectors of lines themselves are not
            // printable.
            EXPECT_TRUE(LinesOf(lines) == *expected) << lines.size() << " lines, " << expected->size() << " expected";
        }
    }
}

TEST(IntelHexReader, RefusalReasonsGoToTheEngineLog)
{
    TestHost testHost;
    EngineHost host(testHost);
    CDFUPureHid engine(0, &host);
    engine.SetAddressWindow(0, 0xFFFF, 0x800);
    // A sound data record comes before the type 07 record, so the refusal happens partway through
    // the file.
    const Data text = Of(HexRecord(0, 0x0010, Data(4, 1)) + HexRecord(7, 0, {}) + kHexEndRecord);
    DataLines lines;
    EXPECT_EQ(engine.FilterHexData(text.data(), unsigned(text.size()), lines), DJ_RESOURCE_ERROR);
    // The log must name the record type in hex, as "0x07".
    EXPECT_NE(EngineLogText().find("Firmware file refused: record type 0x07"), std::string::npos);
}

// What each engine needs of an image besides a sound file, checked before anything is sent.
TEST(IntelHexReader, LayoutEachEngineNeeds)
{
    const Data image = ImageFile("image.bin");
    // Each piece is a data record at the given address holding the first `size` bytes of the
    // image, so every piece repeats the same bytes. The end record follows.
    auto records = [&](std::vector<std::pair<uint16_t, size_t>> pieces) {
        std::string text;
        for (auto [address, size] : pieces)
            text += HexRecord(0, address, Data(image.begin(), image.begin() + ptrdiff_t(size)));
        return Of(text + kHexEndRecord);
    };
    struct Case {
        const char* name;
        Data text;
        // Expected status for the PureHid engine, and one shared status for both block engines,
        // Wendle and Mintra.
        DJ_STATUS hid, block;
    } cases[] = {
        {"the objcopy image", ImageFile("image.hex"), DJ_SUCCESS, DJ_SUCCESS},
        {"no data at address 0", records({{0x10, 16}, {0x20, 16}}), DJ_RESOURCE_ERROR, DJ_SUCCESS},
        {"address 0 last", records({{0x10, 16}, {0x20, 16}, {0, 16}}), DJ_RESOURCE_ERROR, DJ_RESOURCE_ERROR},
        {"a gap inside a block", records({{0, 16}, {0x10, 16}, {0x30, 16}}), DJ_SUCCESS, DJ_RESOURCE_ERROR},
        {"a gap between blocks",
         records({{0, 16},
                  {0x10, 16},
                  {0x20, 16},
                  {0x30, 16},
                  {0x40, 16},
                  {0x50, 16},
                  {0x60, 16},
                  {0x70, 16},
                  {0x400, 16}}),
         DJ_SUCCESS, DJ_SUCCESS},
        {"a short line last", records({{0, 16}, {0x10, 5}}), DJ_SUCCESS, DJ_SUCCESS},
        {"a short line before the last", records({{0, 16}, {0x10, 5}, {0x20, 16}}), DJ_SUCCESS, DJ_RESOURCE_ERROR},
        // Its short line at 0xFFF8 would go out as 16 bytes by the block engines.
        {"segment records", ImageFile("segment.hex"), DJ_RESOURCE_ERROR, DJ_RESOURCE_ERROR},
        {"linear records", ImageFile("linear.hex"), DJ_RESOURCE_ERROR, DJ_RESOURCE_ERROR},
    };
    TestHost testHost;
    EngineHost host(testHost);
    // The answer of the parse of the files by the engine's rules.
    auto parsed = [](const DFUProtocol& engine, const Data& image, const Data* signature = nullptr) {
        DJ_STATUS status = DJ_SUCCESS;
        ImageOf(engine, image, signature, &status);
        return status;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each engine is a temporary built for the one call, so nothing carries over between
        // cases.
        EXPECT_EQ(parsed(CDFUPureHid(0, &host), c.text), c.hid);
        EXPECT_EQ(parsed(CDFUWendleHid(0, &host), c.text), c.block);
        EXPECT_EQ(parsed(CDFUMintraBrassel(0, &host), c.text), c.block);
    }
    EXPECT_EQ(parsed(CDFUPureHid(0, &host), {}), DJ_RESOURCE_ERROR);
    const Data shortSignature(15, 1);
    // A 15-byte signature is refused even though the image itself is sound. The signature test
    // below shows 15 bytes make no full 16-byte line.
    EXPECT_EQ(parsed(CDFUPureHid(0, &host), ImageFile("image.hex"), &shortSignature), DJ_RESOURCE_ERROR);
    EXPECT_EQ(parsed(CDFULite1(0, &host), {}), DJ_SUCCESS);
}

TEST(SignatureFile, SixteenByteLinesUpToAddress256)
{
    const struct {
        size_t size;
        size_t lines;
    } cases[] = {{256, 16}, {300, 17}, {272, 17}, {1000, 17}, {31, 1}, {15, 0}, {0, 0}};
    TestHost testHost;
    EngineHost host(testHost);
    CDFUPureHid engine(0, &host);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Data signature(c.size);
        // Bytes follow i*7+3, so neighbouring lines differ and a line at the wrong address fails
        // the comparison.
        for (size_t i = 0; i < c.size; ++i)
            signature[i] = uint8_t(i * 7 + 3);
        DataLines lines;
        EXPECT_EQ(engine.FilterSignedHexData(signature.data(), unsigned(signature.size()), lines),
                  c.lines ? DJ_SUCCESS : DJ_RESOURCE_ERROR);
        // The expected lines are the first c.lines*16 bytes cut into 16s. When refused, this is an
        // empty vector.
        EXPECT_TRUE(LinesOf(lines) == Cut(signature, 0, 16, 0, c.lines * 16));
    }
}

TEST(VersionText, FieldsAtTheirPlaces)
{
    const struct {
        const char* text;
        size_t length;
        bool ok;
        const char* prefix;
        unsigned major, minor, build;
    } cases[] = {
        {"BOT01.05_B0023", 14, true, "BOT", 1, 5, 0x23},
        {"BOT03.02_B0009", 24, true, "BOT", 3, 2, 9},
        {"RQR39.04_B1234", 24, true, "RQR", 0x39, 4, 0x1234},  // all 16 bits of the build
        {"rqr3a.0f_Babcd", 24, true, "rqr", 0x3A, 0x0F, 0xABCD},
        {"BOT01.05_B002", 13, false, "", 0, 0, 0},  // the reply ends before the build
        {"BOTx1.05_B0023", 24, false, "", 0, 0, 0},
        {"BOT01.05_B00g3", 24, false, "", 0, 0, 0},
    };
    TestHost testHost;
    EngineHost host(testHost);
    CDFUPureHid engine(0, &host);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The zeroed 32-byte buffer lets a length of 24 run past the 14 text characters into
        // zeros, not past the buffer.
        char text[32] = {};
        std::memcpy(text, c.text, std::strlen(c.text));
        FirmwareVersion version;
        // A failed parse is only checked for its result; the version fields are not compared then.
        ASSERT_EQ(engine.ParseFWString(text, c.length, &version), c.ok);
        if (!c.ok)
            continue;
        EXPECT_STREQ(version.prefix, c.prefix);
        EXPECT_EQ(version.major, c.major);
        EXPECT_EQ(version.minor, c.minor);
        EXPECT_EQ(version.build, c.build);
    }
}

// ---- engine selection ----

namespace {

// Builds a device record. snprintf cuts `fw` to the size of FW and always terminates it.
_DJ_DEVICEINFO Record(uint32_t devType, const char* fw, uint32_t modelId = 0)
{
    _DJ_DEVICEINFO info{};
    info.DevType = devType;
    info.ModelID = modelId;
    std::snprintf(info.FW, sizeof info.FW, "%s", fw);
    return info;
}

enum class Engine { None, Lite1, PureHid, Wendle, Mintra };

// The block engines also cast to CDFUPureHid, which the reader test relies on. So they are tested
// before it, or they would be reported as PureHid.
Engine KindOf(const DFUProtocol* engine)
{
    if (!engine)
        return Engine::None;
    if (dynamic_cast<const CDFUMintraBrassel*>(engine))
        return Engine::Mintra;
    if (dynamic_cast<const CDFUWendleHid*>(engine))
        return Engine::Wendle;
    if (dynamic_cast<const CDFUPureHid*>(engine))
        return Engine::PureHid;
    if (dynamic_cast<const CDFULite1*>(engine))
        return Engine::Lite1;
    return Engine::None;
}

}  // namespace

TEST(EngineSelection, ByDeviceKindAndTable)
{
    const struct {
        const char* name;
        _DJ_DEVICEINFO record;
        Engine engine;
    } cases[] = {
        {"paired device", Record(2, "RQM_005_001_00020"), Engine::Lite1},
        {"paired device with a receiver's firmware", Record(1, "RQR_012_003_00045"), Engine::Lite1},
        {"receiver, HID family", Record(0, "RQR_012_003_00045"), Engine::PureHid},
        {"receiver, other prefix of the same family", Record(0, "RQM_012_003_00045"), Engine::PureHid},
        {"receiver, block family", Record(0, "RQR_013_001_00001"), Engine::Wendle},
        {"the mouse's receiver", Record(0, "RQR_039_004_00036"), Engine::Mintra},
        {"receiver of a device-firmware row", Record(0, "RQR_005_000_00001"), Engine::Lite1},
        {"receiver, unknown major", Record(0, "RQR_077_001_00001"), Engine::None},
        {"receiver, firmware unknown", Record(0, "UNK_000_000_00000"), Engine::None},
        {"bootloader 0x5D01", Record(4, "", 0x2F5A5D01), Engine::PureHid},
        {"bootloader 0x5D03 (its family's caps differ)", Record(4, "", 0x2F5A5D03), Engine::Mintra},
        {"bootloader 0x5D05", Record(4, "", 0x2F5A5D05), Engine::Wendle},
        {"bootloader of the mouse's receiver", Record(4, "RQR_012_000_00000", 0x2F5A5D07), Engine::Mintra},
        {"bootloader not in the table", Record(4, "", 0x2F5A5DFF), Engine::None},
    };
    TestHost testHost;
    EngineHost host(testHost);
    // Each case gets a fresh handle, starting at 0x101, so no case reads an earlier record.
    uint64_t handle = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.SetRecord(++handle, c.record);
        auto engine = DFUFactory::GetDFUProtocol(&host, handle, 3);
        EXPECT_EQ(KindOf(engine.get()), c.engine);
        if (engine) {
            // The flags argument (3) is stored as given, and all three handles stay zero.
            EXPECT_EQ(engine->flags, 3u);
            EXPECT_EQ(engine->targetHandle | engine->deviceHandle | engine->parentHandle, 0u);
        }
    }
    // A handle with no record gives no engine.
    EXPECT_EQ(DFUFactory::GetDFUProtocol(&host, 0xDEAD, 0), nullptr);
}

TEST(EngineSelection, LowestCapabilityBitWins)
{
    const struct {
        uint32_t caps, bit;
        Engine engine;
    } cases[] = {
        {0, 0, Engine::None},     {1, 1, Engine::Lite1},    {2, 2, Engine::None},     {2 | 4 | 8, 2, Engine::None},
        {3, 1, Engine::Lite1},    {4, 4, Engine::PureHid},  {12, 4, Engine::PureHid}, {24, 8, Engine::Wendle},
        {16, 16, Engine::Mintra}, {48, 16, Engine::Mintra}, {32, 0, Engine::None},
    };
    TestHost testHost;
    EngineHost host(testHost);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps);
        EXPECT_EQ(DFUFactory::GetBestProtocolMatch(c.caps), c.bit);
        EXPECT_EQ(KindOf(DFUFactory::MakeProtocol(DFUFactory::GetBestProtocolMatch(c.caps), &host, 0).get()), c.engine);
    }
}

TEST(EngineSelection, LaterRowWithTheSameIdReplacesTheEarlier)
{
    // Two rows share id 0x120000. The third row's values (0 and 16) must win, leaving two entries.
    const DFUCapabilityRow rows[] = {{2, 0x120000, 1, 4}, {3, 0x2F5A5D01, 0, 8}, {2, 0x120000, 0, 16}};
    const auto map = CDFUConfiguration::BuildMap(rows, 3);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(0x120000).caps, 16u);
    EXPECT_EQ(map.at(0x120000).flag, 0u);
    // An id with no row gives a row whose caps are 0.
    EXPECT_EQ(CDFUConfiguration::Find(0xABCDEF).caps, 0u);
}

TEST(EngineSelection, HostProtocolsFollowTheFlag)
{
    TestHost testHost;
    EngineHost host(testHost);
    host.SetRecord(1, Record(0, "RQR_039_004_00036"));  // flag 1
    host.SetRecord(2, Record(0, "RQR_005_000_00001"));  // a row with flag 0
    host.SetRecord(3, Record(0, "RQR_077_000_00001"));  // no row
    host.SetRecord(4, Record(2, "RQR_012_000_00001"));  // whatever the DevType
    std::vector<std::unique_ptr<DFUProtocol>> engines;
    // A list that is not empty must keep its contents. GetHostProtocols only appends.
    engines.push_back(std::make_unique<CDFUPureHid>(0, &host));  // kept: the list is not cleared
    DFUFactory::GetHostProtocols(&host, 1, engines);
    ASSERT_EQ(engines.size(), 2u);
    // The appended engine is Lite1 with flags 0, though the record's row is a receiver-firmware
    // family.
    EXPECT_EQ(KindOf(engines[1].get()), Engine::Lite1);
    EXPECT_EQ(engines[1]->flags, 0u);
    // A row with flag 0, no row at all, and an unknown handle must each add nothing.
    for (uint64_t handle : {2, 3, 0xDEAD})
        DFUFactory::GetHostProtocols(&host, handle, engines);
    EXPECT_EQ(engines.size(), 2u);
    // DevType 2 here still leads to an append, so only the firmware's row decides.
    DFUFactory::GetHostProtocols(&host, 4, engines);
    EXPECT_EQ(engines.size(), 3u);
}

// The table's shape: kinds, flags and capabilities, the bootloaders after their families.
TEST(EngineSelection, CapabilityTable)
{
    // Counts rows per kind and caps, so the whole table's shape is checked at once.
    std::map<uint32_t, std::map<uint32_t, int>> caps;  // kind -> caps -> rows
    for (const DFUCapabilityRow& row : g_supportedDFU) {
        caps[row.kind][row.caps] += 1;
        // Exactly the receiver-firmware rows carry flag 1.
        EXPECT_EQ(row.flag, row.kind == DFU_ROW_RECEIVER_FIRMWARE ? 1u : 0u);
        if (row.kind != DFU_ROW_BOOTLOADER) {
            // Ids of rows that are not bootloaders may only use bits 16 to 23, as in 0x390000.
            EXPECT_EQ(row.id & 0xFF00FFFF, 0u);
        }
    }
    EXPECT_EQ(caps[1], (std::map<uint32_t, int>{{1, 3}}));
    EXPECT_EQ(caps[2], (std::map<uint32_t, int>{{4, 2}, {8, 3}, {16, 4}}));
    EXPECT_EQ(caps[3], (std::map<uint32_t, int>{{4, 2}, {8, 3}, {16, 5}}));
    std::vector<uint16_t> expected;
    // The bootloader product ids must come out as 0x5D01 to 0x5D0A in order, ten in all.
    for (uint16_t pid = 0x5D01; pid <= 0x5D0A; ++pid)
        expected.push_back(pid);
    EXPECT_EQ(GetDFUBootloaderProductIds(), expected);
    // Families and their bootloaders: the caps differ in one group only; the
    // mouse's receiver (family 0x39) and 0x5D07 share theirs.
    int differing = 0;
    const DFUCapabilityRow* family = nullptr;
    // `family` is the latest receiver-firmware row seen, so each bootloader row must come after
    // one and is compared with it.
    for (const DFUCapabilityRow& row : g_supportedDFU) {
        if (row.kind == DFU_ROW_RECEIVER_FIRMWARE) {
            family = &row;
        } else if (row.kind == DFU_ROW_BOOTLOADER) {
            ASSERT_NE(family, nullptr);
            differing += row.caps != family->caps;
            if ((row.id & 0xFFFF) == 0x5D07) {
                EXPECT_EQ(family->id, 0x390000u);
                EXPECT_EQ(row.caps, family->caps);
            }
        }
    }
    // Exactly one bootloader's caps differ from its family's.
    EXPECT_EQ(differing, 1);
}
