// Name features: 0x0005 device name and type, 0x0007 friendly name, 0x1806 configurable properties.
#include "Feature0005DeviceNameType.h"
#include "Feature0007DeviceFriendlyName.h"
#include "Feature1806ConfigurableDeviceProperties.h"
#include "InfoFixture.h"
#include "sim/features/NameFeatures.h"

namespace info_test {
namespace {

using devio::IFeature0005DeviceNameType;
using devio::IFeature0007DeviceFriendlyName;
using devio::IFeature1806ConfigurableDeviceProperties;

// Builds n bytes counting up from first and wrapping every 26. letters(16) is "A".."P". From a
// late start the bytes run past the letters: letters(15, 'x') continues after "xyz" with '{'.
// Tests using it only look at its first three bytes.
Bytes letters(std::size_t n, char first = 'A')
{
    Bytes out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<Byte>(first + i % 26));
    return out;
}

// a is taken by value, so the caller's vector is not changed.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Has no bounds check. Callers keep from + n within b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// ---- 0x0005 ----

class DeviceNameTypeTest : public InfoFixture {};

TEST_F(DeviceNameTypeTest, NameIsAssembledFromPiecesAndCutToTheCount)
{
    auto handler = script(0x0005);
    const Bytes first = letters(16), second = letters(16, 'a');
    // The count reply says 20, and each piece reply carries 16 bytes. The name becomes all of the
    // first piece plus 4 bytes of the second ("abcd"). The piece requests go out as function 1
    // with offset 0 and then offset 16.
    handler->queueReply({20});
    handler->queueReply(first);
    handler->queueReply(second);
    auto names = feature<IFeature0005DeviceNameType>();
    ASSERT_TRUE(names);

    std::string name;
    ASSERT_TRUE(names->GetDeviceName(&name));
    EXPECT_EQ(name, std::string(first.begin(), first.end()) + "abcd");
    const auto sent = sentTo(0x0005);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(IsRequest(sent[0], 0, {}));
    EXPECT_TRUE(IsRequest(sent[1], 1, {0x00}));
    EXPECT_TRUE(IsRequest(sent[2], 1, {0x10}));

    // Kept: the second call sends nothing.
    std::string again;
    ASSERT_TRUE(names->GetDeviceName(&again));
    EXPECT_EQ(again, name);
    EXPECT_EQ(sentCount(0x0005), 3u);
}

TEST_F(DeviceNameTypeTest, LongNameEndsAlthoughTheOffsetPassesAByte)
{
    // 250 bytes in pieces of 16: the offsets run 0, 16, ... 240 and the next one
    // (256) is past the count, not back at 0.
    auto handler = script(0x0005);
    handler->queueReply({250});
    // The standing answer replies to every piece request with the same 16 letters. The expected
    // total is one count request plus 16 piece requests (offsets 0 to 240), and the last piece is
    // cut to 250 - 240 = 10 bytes.
    handler->setStanding(sim::Answer::reply(letters(16)));
    auto names = feature<IFeature0005DeviceNameType>();
    std::string name;
    ASSERT_TRUE(names->GetDeviceName(&name));
    EXPECT_EQ(name.size(), 250u);
    const auto sent = sentTo(0x0005);
    ASSERT_EQ(sent.size(), 1u + 16u);
    EXPECT_TRUE(IsRequest(sent.back(), 1, {240}));
}

TEST_F(DeviceNameTypeTest, FailedPieceIsAssembledAgainFromTheStart)
{
    add(std::make_shared<sim::DeviceNameTypeFeature>("Lumisk wireless mouse", 3));
    // A HardwareError fault on function 1 of 0x0005 makes a piece read fail. The failed call must
    // leave the caller's string alone. The next call must return the whole name, so no partial
    // name survives between calls.
    model->addFault(sim::Fault::hpp20Error(sim::Hpp20Error::HardwareError).on(0x0005, 1).skipping(1));
    auto names = feature<IFeature0005DeviceNameType>();
    std::string name = "untouched";
    EXPECT_FALSE(names->GetDeviceName(&name));
    EXPECT_EQ(devio::errcode, 48u);
    EXPECT_EQ(name, "untouched");

    ASSERT_TRUE(names->GetDeviceName(&name));
    EXPECT_EQ(name, "Lumisk wireless mouse");
}

TEST_F(DeviceNameTypeTest, CountAndTypeReadTheFirstByte)
{
    auto handler = script(0x0005);
    handler->queueReply({17});
    // The count reply is consumed by GetCount. Both GetDeviceType overloads then read the first
    // byte of the standing {0x03} reply.
    handler->setStanding(sim::Answer::reply({0x03}));
    auto names = feature<IFeature0005DeviceNameType>();
    // A null pointer still asks the device.
    ASSERT_TRUE(names->GetCount(nullptr));
    EXPECT_EQ(sentCount(0x0005), 1u);

    Byte type = 0;
    ASSERT_TRUE(names->GetDeviceType(&type));
    EXPECT_EQ(type, 3);
    IFeature0005DeviceNameType::Type wide{};
    ASSERT_TRUE(names->GetDeviceType(wide));
    EXPECT_EQ(static_cast<unsigned>(wide), 3u);
}

TEST_F(DeviceNameTypeTest, EndToEndWithTheSimulatedName)
{
    add(std::make_shared<sim::DeviceNameTypeFeature>("Q620 Vorth Lumisk gaming mouse", 3));
    auto names = feature<IFeature0005DeviceNameType>();
    ASSERT_TRUE(names);
    std::string name;
    ASSERT_TRUE(names->GetDeviceName(&name));
    EXPECT_EQ(name, "Q620 Vorth Lumisk gaming mouse");
    Byte type = 0;
    ASSERT_TRUE(names->GetDeviceType(&type));
    EXPECT_EQ(type, 3);
}

// ---- 0x0007 ----

class FriendlyNameTest : public InfoFixture {
protected:
    // Uses the handler set up by scripted(). It queues the function-0 lengths reply {nameLen,
    // maxLen, defaultLen}, and every later request gets the standing {0x00} unless something is
    // queued ahead of it.
    std::shared_ptr<IFeature0007DeviceFriendlyName> withLengths(Byte nameLen, Byte maxLen, Byte defaultLen)
    {
        auto names = scripted<IFeature0007DeviceFriendlyName>();
        handler->queueReply({nameLen, maxLen, defaultLen});
        handler->setStanding(sim::Answer::reply({0x00}));
        return names;
    }
    // The chunk writes (function 3) sent so far.
    std::vector<Bytes> chunkWrites()
    {
        std::vector<Bytes> out;
        for (const auto& r : sentTo(0x0007))
            if ((r[3] >> 4) == 3)
                out.push_back(r);
        return out;
    }
};

TEST_F(FriendlyNameTest, LengthsAndChunkReads)
{
    auto names = withLengths(5, 32, 9);
    unsigned short len = 0, maxLen = 0, defLen = 0;
    ASSERT_TRUE(names->GetFriendlyNameLen(&len, &maxLen, &defLen));
    EXPECT_EQ(len, 5);
    EXPECT_EQ(maxLen, 32);
    EXPECT_EQ(defLen, 9);

    const Bytes text = letters(15);
    // A chunk reply is the echoed index byte followed by 15 text bytes, and only the text reaches
    // the caller. GetFriendlyName(3) sends function 1 with {3}, and GetDefaultFriendlyName(4)
    // sends function 2 with {4}.
    handler->queueReply(concat({3}, text));
    std::vector<Byte> chunk;
    ASSERT_TRUE(names->GetFriendlyName(3, &chunk));
    EXPECT_EQ(chunk, text);
    // A wrong echoed index is only traced; the chunk is used.
    handler->queueReply(concat({7}, text));
    ASSERT_TRUE(names->GetDefaultFriendlyName(4, &chunk));
    EXPECT_EQ(chunk, text);
    // A chunk read needs 16 bytes.
    model->addFault(sim::Fault::truncate(19).on(0x0007, 1));
    chunk = {1};
    EXPECT_FALSE(names->GetFriendlyName(0, &chunk));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    EXPECT_EQ(chunk, Bytes{1});

    const auto sent = sentTo(0x0007);
    // The four requests are the lengths read, the two chunk reads and the truncated read. The
    // failed read also left chunk at {1}.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(IsRequest(sent[1], 1, {3}));
    EXPECT_TRUE(IsRequest(sent[2], 2, {4}));
}

TEST_F(FriendlyNameTest, WholeNameReadIsCutToItsLength)
{
    auto names = withLengths(20, 32, 0);
    const Bytes first = letters(15), second = letters(15, 'a');
    // The reported length is 20, so chunks are read at indices 0 and 15. The second chunk is cut
    // to 5 bytes, "abcde".
    handler->queueReply(concat({0}, first));
    handler->queueReply(concat({15}, second));
    std::string name;
    ASSERT_TRUE(names->GetFriendlyName(&name));
    EXPECT_EQ(name, std::string(first.begin(), first.end()) + "abcde");
    const auto sent = sentTo(0x0007);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(IsRequest(sent[1], 1, {0}));
    EXPECT_TRUE(IsRequest(sent[2], 1, {15}));
}

TEST_F(FriendlyNameTest, WholeNameReadEdges)
{
    // Length 0: one request, the empty name.
    auto names = withLengths(0, 32, 0);
    std::string name = "x";
    ASSERT_TRUE(names->GetFriendlyName(&name));
    EXPECT_EQ(name, "");
    EXPECT_EQ(sentCount(0x0007), 1u);

    // A chunk starting with a zero byte ends the read early.
    handler->queueReply({30, 32, 12});
    handler->queueReply(concat({0}, letters(15)));
    // Each whole-name read asks for the lengths again, so the lengths reply is queued again before
    // each read. Here the length is 30, but the second chunk's text starts with a zero byte, so
    // only the first 15 letters are kept.
    handler->queueReply(Bytes(16, 0));
    ASSERT_TRUE(names->GetFriendlyName(&name));
    EXPECT_EQ(name, "ABCDEFGHIJKLMNO");

    // The default name reads the default length through function 2.
    clearSent();
    handler->queueReply({0, 32, 3});
    handler->queueReply(concat({0}, letters(15, 'x')));
    ASSERT_TRUE(names->GetDefaultFriendlyName(&name));
    EXPECT_EQ(name, "xyz");
    const auto sent = sentTo(0x0007);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(IsRequest(sent[1], 2, {0}));

    // A null string pointer makes the whole-name read fail.
    EXPECT_FALSE(names->GetFriendlyName(static_cast<std::string*>(nullptr)));
}

// maxLen is the maximum length the scripted device reports. name is the string handed to
// SetFriendlyName, and chunks are the function-3 writes expected, in order.
struct WriteCase {
    const char* what;
    Byte maxLen;
    std::string name;
    std::vector<std::pair<Byte, Bytes>> chunks;  // index and the 15 bytes sent
};
// Test listings show the case by its description, not its bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

// Pads to 15 bytes with zeros, or cuts anything longer.
Bytes padded(Bytes b)
{
    b.resize(15, 0);
    return b;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

class FriendlyNameWriteTest : public FriendlyNameTest, public ::testing::WithParamInterface<WriteCase> {};

// SetFriendlyName first reads the lengths, then cuts the name to maxLen without splitting a
// multi-byte UTF-8 sequence. It writes the result as function-3 requests, each an index byte plus
// 15 zero-padded bytes.
TEST_P(FriendlyNameWriteTest, WritesChunksCutAtACharacterBoundary)
{
    const WriteCase& c = GetParam();
    auto names = withLengths(0, c.maxLen, 0);
    ASSERT_TRUE(names->SetFriendlyName(c.name)) << c.what;
    const auto writes = chunkWrites();
    ASSERT_EQ(writes.size(), c.chunks.size()) << c.what;
    for (std::size_t i = 0; i < writes.size(); ++i)
        EXPECT_TRUE(IsRequest(writes[i], 3, concat({c.chunks[i].first}, c.chunks[i].second))) << c.what << " #" << i;
}

// 33 bytes with a maximum of 32 need chunks at 0, 15 and 30. The last chunk holds only 2 bytes,
// and the 33rd byte is dropped.
const Bytes kAscii33 = letters(33);
// The 3-byte sequence occupies bytes 14 to 16, which crosses the limit of 16. It is dropped whole,
// leaving one chunk of 14 padded letters.
const std::string kEuroAt14 = str(letters(14)) + "\xE2\x82\xAC" + "zz";
// The 2-byte sequence occupies bytes 14 and 15 and ends exactly at 16, so it is kept. Its second
// byte spills into the chunk at index 15.
const std::string kTwoByteAt14 = str(letters(14)) + "\xC3\xA9" + "zz";

// Neither the empty name nor the lone 3-byte sequence against a maximum of 2 produces any chunk
// write, yet SetFriendlyName still returns true in both cases. The generated test names are case0
// to case4, after the index.
INSTANTIATE_TEST_SUITE_P(
    Cases, FriendlyNameWriteTest,
    ::testing::Values(
        WriteCase{"33 ASCII bytes, max 32",
                  32,
                  str(kAscii33),
                  {{0, slice(kAscii33, 0, 15)}, {15, slice(kAscii33, 15, 15)}, {30, padded(slice(kAscii33, 30, 2))}}},
        WriteCase{"3-byte character across the limit", 16, kEuroAt14, {{0, padded(letters(14))}}},
        WriteCase{"2-byte character ending at the limit",
                  16,
                  kTwoByteAt14,
                  {{0, concat(letters(14), {0xC3})}, {15, padded({0xA9})}}},
        WriteCase{"empty name", 16, "", {}}, WriteCase{"only a character that does not fit", 2, "\xE2\x82\xAC", {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(FriendlyNameTest, WholeNameWriteStopsAtTheFirstFailingChunk)
{
    auto names = withLengths(0, 40, 0);
    // The lengths reply from withLengths answers the lengths read, {0} answers the first chunk,
    // and the error answers the second. The write then stops, so no third chunk goes out for 40
    // letters. The error code 47 is expected.
    handler->queueReply({0});
    handler->queue(sim::Answer::error(sim::Hpp20Error::OutOfRange));
    EXPECT_FALSE(names->SetFriendlyName(str(letters(40))));
    EXPECT_EQ(devio::errcode, 47u);
    EXPECT_EQ(chunkWrites().size(), 2u);
}

TEST_F(FriendlyNameTest, ResetSendsFunctionFour)
{
    auto names = withLengths(0, 0, 0);
    // The reset is a single function-4 request with no lengths read before it.
    ASSERT_TRUE(names->ResetFriendlyName());
    const auto sent = sentTo(0x0007);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(IsRequest(sent[0], 4, {}));
}

TEST_F(FriendlyNameTest, EndToEndWithTheSimulatedFriendlyName)
{
    auto sim = add(std::make_shared<sim::FriendlyNameFeature>("Q620 Vorth Lumisk", 32));
    auto names = feature<IFeature0007DeviceFriendlyName>();
    ASSERT_TRUE(names);
    std::string name;
    ASSERT_TRUE(names->GetFriendlyName(&name));
    EXPECT_EQ(name, "Q620 Vorth Lumisk");

    // The new name is 29 bytes, which fits the simulated maximum of 32.
    ASSERT_TRUE(names->SetFriendlyName("Office mouse on the left desk"));
    EXPECT_EQ(sim->name(), "Office mouse on the left desk");
    ASSERT_TRUE(names->GetFriendlyName(&name));
    EXPECT_EQ(name, "Office mouse on the left desk");

    // After the reset, both the current name and the default name read back as the name the
    // simulated feature was built with.
    ASSERT_TRUE(names->ResetFriendlyName());
    ASSERT_TRUE(names->GetFriendlyName(&name));
    EXPECT_EQ(name, "Q620 Vorth Lumisk");
    ASSERT_TRUE(names->GetDefaultFriendlyName(&name));
    EXPECT_EQ(name, "Q620 Vorth Lumisk");
}

// ---- 0x1806 ----

class ConfigurablePropertiesTest : public InfoFixture {
protected:
    // Hides the template argument, since every test in this fixture scripts 0x1806.
    std::shared_ptr<IFeature1806ConfigurableDeviceProperties> scripted()
    {
        return InfoFixture::scripted<IFeature1806ConfigurableDeviceProperties>();
    }
};

struct PieceCase {
    const char* what;
    unsigned offset;
    std::size_t length;
    std::vector<std::pair<Byte, std::pair<std::size_t, std::size_t>>> pieces;  // offset byte, [from, count)
};
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.what; }

class SetDeviceNameTest : public ConfigurablePropertiesTest, public ::testing::WithParamInterface<PieceCase> {};

// setDeviceName sends one function-1 request per piece of up to 15 bytes. Each piece is its offset
// byte followed by its slice of the name. The offset starts at the given value and grows by 15,
// for example 5 and then 20 (0x14).
TEST_P(SetDeviceNameTest, PiecesFollowTheStartingOffset)
{
    const PieceCase& c = GetParam();
    auto props = scripted();
    const Bytes name = letters(c.length);
    ASSERT_TRUE(props->setDeviceName(c.offset, name, 0)) << c.what;
    const auto sent = sentTo(0x1806);
    ASSERT_EQ(sent.size(), c.pieces.size()) << c.what;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& [offset, range] = c.pieces[i];
        EXPECT_TRUE(IsRequest(sent[i], 1, concat({offset}, slice(name, range.first, range.second))))
            << c.what << " #" << i;
    }
}

// An empty name still sends one piece holding just its offset byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetDeviceNameTest,
    ::testing::Values(PieceCase{"40 bytes from 0", 0, 40, {{0x00, {0, 15}}, {0x0F, {15, 15}}, {0x1E, {30, 10}}}},
                      PieceCase{"15 bytes from 0", 0, 15, {{0x00, {0, 15}}}},
                      PieceCase{"20 bytes from 5", 5, 20, {{0x05, {0, 15}}, {0x14, {15, 5}}}},
                      PieceCase{"empty name", 3, 0, {{0x03, {0, 0}}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Each piece carries its offset in one byte: a name whose last piece would
// start past 255 is refused whole, before anything is sent.
TEST_F(ConfigurablePropertiesTest, NamesBeyondTheOneByteOffsetsAreRefused)
{
    struct Case {
        const char* what;
        unsigned offset;
        std::size_t length;
        bool ok;
        std::size_t pieces;
    };
    // 270 bytes from offset 0 need 18 pieces, and the last starts at 17 * 15 = 255. 271 bytes
    // would need a 19th piece at 270. Starting at 250, the second piece would be at 265. Every
    // refused case must send nothing.
    const Case cases[] = {
        {"last piece at 255", 0, 270, true, 18},
        {"one byte more", 0, 271, false, 0},
        {"from 250, second piece at 265", 250, 16, false, 0},
        {"from 255, one piece", 255, 15, true, 1},
        {"offset past 255", 256, 1, false, 0},
        {"a very long name", 0, 1000000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto props = scripted();
        // Clears any earlier error, so the errcode check reads only this call's error.
        devio::clearError();
        EXPECT_EQ(props->setDeviceName(c.offset, letters(c.length), 0), c.ok);
        const auto sent = sentTo(0x1806);
        EXPECT_EQ(sent.size(), c.pieces);
        if (!c.ok) {
            EXPECT_EQ(devio::errcode, devio::ErrInvalidArgument);
        }
        if (c.ok && !sent.empty()) {
            const Bytes& last = sent.back();
            ASSERT_GT(last.size(), 4u);
            // For the 270-byte case the last piece's offset byte is 0 + 17 * 15 = 255.
            EXPECT_EQ(last[4], Byte(c.offset + (c.pieces - 1) * 15));
        }
        // The cases share one test body, so the fixture is rebuilt for each one to get a fresh
        // handler and an empty request log.
        TearDown();
        SetUp();
    }
}

TEST_F(ConfigurablePropertiesTest, FailedPieceStopsTheName)
{
    auto props = scripted();
    // The first piece gets an empty successful reply and the second gets InvalidArgument. The
    // third piece of the 40 bytes is never sent, and the error code 46 is expected.
    handler->queueReply({});
    handler->queue(sim::Answer::error(sim::Hpp20Error::InvalidArgument));
    EXPECT_FALSE(props->setDeviceName(0, letters(40), 0));
    EXPECT_EQ(devio::errcode, 46u);
    EXPECT_EQ(sentCount(0x1806), 2u);
}

TEST_F(ConfigurablePropertiesTest, CommitIsCutToTheMaximumCount)
{
    auto props = scripted();
    handler->queueReply({24});
    // The commit first reads the maximum count (function 0), then sends function 2 with the
    // smaller of 30 and 24, which is 24 (0x18).
    ASSERT_TRUE(props->setDeviceNameCommit(30));
    auto sent = sentTo(0x1806);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(IsRequest(sent[0], 0, {}));
    EXPECT_TRUE(IsRequest(sent[1], 2, {0x18}));

    // Only the low byte of 0x1FF, 0xFF, goes out under function 3.
    ASSERT_TRUE(props->setDeviceProperties(0x1FF));
    sent = sentTo(0x1806);
    EXPECT_TRUE(IsRequest(sent.back(), 3, {0xFF}));
}

TEST_F(ConfigurablePropertiesTest, CommitWithAZeroMaximumSendsZero)
{
    auto props = scripted();
    handler->queueReply({0});
    ASSERT_TRUE(props->setDeviceNameCommit(30));
    const auto sent = sentTo(0x1806);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(IsRequest(sent[1], 2, {0x00}));
}

TEST_F(ConfigurablePropertiesTest, CommitWithoutMaximumSendsNothing)
{
    auto props = scripted();
    handler->queue(sim::Answer::error(sim::Hpp20Error::HardwareError));
    unsigned count = 99;
    // A failed maximum read sets the out-count to 0 rather than leaving 99.
    EXPECT_FALSE(props->getDeviceNameMaxCount(count));
    EXPECT_EQ(count, 0u);
    handler->queue(sim::Answer::error(sim::Hpp20Error::HardwareError));
    EXPECT_FALSE(props->setDeviceNameCommit(10));
    EXPECT_EQ(devio::errcode, 48u);
    // When the maximum cannot be read, the commit is never sent, so every request seen is a
    // function-0 read.
    for (const auto& r : sentTo(0x1806))
        EXPECT_EQ(r[3] >> 4, 0);
}

TEST_F(ConfigurablePropertiesTest, EndToEndWithTheSimulatedProperties)
{
    auto sim = add(std::make_shared<sim::ConfigurablePropertiesFeature>(32));
    auto props = feature<IFeature1806ConfigurableDeviceProperties>();
    ASSERT_TRUE(props);
    const std::string name = "Lumisk in the meeting room";
    // The 26-byte name fits in two pieces and within the simulated maximum of 32.
    ASSERT_TRUE(props->setDeviceName(0, Bytes(name.begin(), name.end()), 0));
    ASSERT_TRUE(props->setDeviceNameCommit(static_cast<unsigned>(name.size())));
    EXPECT_EQ(sim->committedName(), name);
    ASSERT_TRUE(props->setDeviceProperties(7));
    EXPECT_EQ(sim->property(), 7);
    unsigned count = 0;
    ASSERT_TRUE(props->getDeviceNameMaxCount(count));
    EXPECT_EQ(count, 32u);
}

}  // namespace
}  // namespace info_test
