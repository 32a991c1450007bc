// Multi-host features: 0x1814 change host and 0x1815 hosts information.
#include <mutex>

#include "Feature1814ChangeHost.h"
#include "Feature1815HostsInfos.h"
#include "InfoFixture.h"
#include "sim/features/HostFeatures.h"

namespace info_test {
namespace {

using devio::IFeature1814ChangeHost;
using devio::IFeature1815HostsInfos;

// Records each cookie change as device, host and cookie; count() takes the mutex so the list can
// be read safely between drains.
struct CookieWatcher : devio::Subscriber<IFeature1814ChangeHost::CookieChange> {
    std::mutex mutex;
    std::vector<std::tuple<std::shared_ptr<devio::IDevice>, short, short>> seen;
    void onCookieChange(std::shared_ptr<devio::IDevice> device, short host, short cookie) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen.emplace_back(device, host, cookie);
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return seen.size();
    }
};

class ChangeHostTest : public InfoFixture {};

TEST_F(ChangeHostTest, HostInfoFlagsAreZeroUnlessSent)
{
    auto host = scripted<IFeature1814ChangeHost>();
    // The first reply has two bytes, so flags, the missing third byte, reads 0; the second reply
    // carries it as 5.
    handler->queueReply({0x03, 0x01});
    handler->queueReply({0x03, 0x02, 0x05});
    short nb = -1, curr = -1, flags = -1;
    ASSERT_TRUE(host->GetHostInfo(&nb, &curr, &flags));
    EXPECT_EQ(nb, 3);
    EXPECT_EQ(curr, 1);
    EXPECT_EQ(flags, 0);
    // A null pointer skips the host count.
    ASSERT_TRUE(host->GetHostInfo(nullptr, &curr, &flags));
    EXPECT_EQ(curr, 2);
    EXPECT_EQ(flags, 5);
}

TEST_F(ChangeHostTest, SwitchingHostWithoutReplyReturnsOnceWritten)
{
    auto host = scripted<IFeature1814ChangeHost>();
    handler->queue(sim::Answer::none());  // the device leaves without answering
    // SetCurrentHost succeeds once the request is written, even with no reply; the second call
    // gets an empty reply and also succeeds.
    ASSERT_TRUE(host->SetCurrentHost(2, false));
    handler->queueReply({});
    ASSERT_TRUE(host->SetCurrentHost(1, true));
    const auto sent = sentTo(0x1814);
    ASSERT_EQ(sent.size(), 2u);
    // Both requests are function 1 with just the host number; the boolean argument is not sent.
    EXPECT_TRUE(IsRequest(sent[0], 1, {0x02}));
    EXPECT_TRUE(IsRequest(sent[1], 1, {0x01}));
}

TEST_F(ChangeHostTest, CookiesNeedRoomForTheWholeReply)
{
    auto host = scripted<IFeature1814ChangeHost>();
    Bytes cookies(16);
    for (Byte i = 0; i < 16; ++i)
        cookies[i] = static_cast<Byte>(0xC0 + i);
    // Every GetCookies call gets the same sixteen cookie bytes, 0xC0 to 0xCF.
    handler->setStanding(sim::Answer::reply(cookies));

    short array[16] = {};
    short count = 3;
    // Count is the room in array: 3 is less than the sixteen cookies returned, so the call fails
    // and leaves count and array unchanged.
    EXPECT_FALSE(host->GetCookies(&count, array));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(array[0], 0);

    count = 16;
    // With room for 16, count becomes the number read and array[i] = 0xC0 + i.
    ASSERT_TRUE(host->GetCookies(&count, array));
    EXPECT_EQ(count, 16);
    EXPECT_EQ(array[0], 0xC0);
    EXPECT_EQ(array[15], 0xCF);

    // Bad arguments are refused before any request.
    const std::size_t before = sentCount(0x1814);
    // A zero count, a null array and a null count each fail before anything is sent; the zero
    // count sets ErrInvalidArgument.
    count = 0;
    EXPECT_FALSE(host->GetCookies(&count, array));
    EXPECT_EQ(devio::errcode, devio::ErrInvalidArgument);
    count = 4;
    EXPECT_FALSE(host->GetCookies(&count, nullptr));
    EXPECT_FALSE(host->GetCookies(nullptr, array));
    EXPECT_EQ(sentCount(0x1814), before);
}

TEST_F(ChangeHostTest, SetCookieProducesOneCookieChange)
{
    auto host = scripted<IFeature1814ChangeHost>();
    CookieWatcher watcher;
    ASSERT_TRUE(watcher.subscribe(host, devio::DeliveryQueued));
    handler->queueReply({0x01, 0x5A});
    // A successful SetCookie produces one CookieChange carrying the device, host and cookie.
    ASSERT_TRUE(host->SetCookie(1, 0x5A));
    handler->queue(sim::Answer::error(sim::Hpp20Error::InvalidArgument));
    // The error reply fails the call and produces no event, though its request is still sent.
    EXPECT_FALSE(host->SetCookie(7, 0x01));
    // drain delivers queued events before counting, so a missing second event is not just pending.
    drain();
    ASSERT_EQ(watcher.count(), 1u);
    EXPECT_EQ(std::get<0>(watcher.seen[0]), device);
    EXPECT_EQ(std::get<1>(watcher.seen[0]), 1);
    EXPECT_EQ(std::get<2>(watcher.seen[0]), 0x5A);
    const auto sent = sentTo(0x1814);
    ASSERT_EQ(sent.size(), 2u);
    // SetCookie is function 3 with host then cookie.
    EXPECT_TRUE(IsRequest(sent[0], 3, {0x01, 0x5A}));
}

class HostsInfoTest : public InfoFixture {};

TEST_F(HostsInfoTest, RepliesAreDecodedAsFarAsTheyGo)
{
    auto hosts = scripted<IFeature1815HostsInfos>();
    handler->queueReply({0x80, 0x01, 0x03, 0x00});
    int mask = 0;
    short nb = -1, curr = -1;
    // Mask is the first two bytes big-endian read as signed 16-bit, so 0x8001 becomes -32767; then
    // host count 3 and current host 0.
    ASSERT_TRUE(hosts->GetFeatureInfos(&mask, &nb, &curr));
    EXPECT_EQ(mask, -32767);
    EXPECT_EQ(nb, 3);
    EXPECT_EQ(curr, 0);

    handler->queueReply({0x02, 0x01, 0xA2, 0xA3, 0x09, 0xA5});
    short h = -1, status = -1, i2 = -1, i3 = -1, len = -1, i5 = -1;
    // Each of the six reply bytes fills one output in order.
    ASSERT_TRUE(hosts->GetHostInfos(2, &h, &status, &i2, &i3, &len, &i5));
    EXPECT_EQ((std::vector<short>{h, status, i2, i3, len, i5}), (std::vector<short>{2, 1, 0xA2, 0xA3, 9, 0xA5}));

    handler->queueReply({0x01, 0x02, 0x0A, 0x0F, 0x0A, 0x00, 0x03});
    short hostOut = -1, type = -1;
    unsigned major = 0, minor = 0, patch = 0;
    // Host 1, type 2, major 0x0A = 10, minor from 0x0F 0x0A = 0x0F0A, patch from 0x00 0x03 = 3.
    ASSERT_TRUE(hosts->GetHostOSVersion(1, &hostOut, &type, &major, &minor, &patch));
    EXPECT_EQ(hostOut, 1);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(major, 10u);
    EXPECT_EQ(minor, 0x0F0Au);
    EXPECT_EQ(patch, 3u);

    // Seven bytes are needed: a report cut to ten bytes carries six.
    handler->queueReply({0x01, 0x02, 0x0A, 0x0F, 0x0A, 0x00, 0x04});
    model->addFault(sim::Fault::truncate(10).on(0x1815, 7));
    EXPECT_FALSE(hosts->GetHostOSVersion(1, &hostOut, &type, &major, &minor, &patch));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    // The failed call leaves patch at 3 from before, not the queued 4.
    EXPECT_EQ(patch, 3u);

    handler->queueReply(Bytes(16, 0x44));
    Bytes descriptor;
    // The descriptor is the reply's sixteen bytes.
    ASSERT_TRUE(hosts->GetHostDescriptor(1, 2, &descriptor));
    EXPECT_EQ(descriptor, Bytes(16, 0x44));
    // Cut to nineteen bytes, the reply carries fifteen, one short of the descriptor.
    model->addFault(sim::Fault::truncate(19).on(0x1815, 2));
    EXPECT_FALSE(hosts->GetHostDescriptor(1, 2, &descriptor));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);

    // sent[0] is the feature-info request and sent[3] the failed OS version read; the checked ones
    // are host info for host 2, OS version for host 1, and the descriptor with parameters 1 and 2.
    const auto sent = sentTo(0x1815);
    EXPECT_TRUE(IsRequest(sent[1], 1, {0x02}));
    EXPECT_TRUE(IsRequest(sent[2], 7, {0x01}));
    EXPECT_TRUE(IsRequest(sent[4], 2, {0x01, 0x02}));
}

TEST_F(HostsInfoTest, WritesSendTheirExactParameters)
{
    auto hosts = scripted<IFeature1815HostsInfos>();
    Bytes name(20);
    for (Byte i = 0; i < 20; ++i)
        name[i] = static_cast<Byte>('a' + i);
    // A 20-byte name sends only its first 14 bytes after the host and offset bytes, filling a
    // 16-byte parameter block.
    ASSERT_TRUE(hosts->SetHostFriendlyName(0, 0, name));
    // Offset 14 with two bytes: the rest of the 14-byte name field is zero-padded, as sent[1]
    // checks.
    ASSERT_TRUE(hosts->SetHostFriendlyName(1, 14, {'x', 'y'}));
    ASSERT_TRUE(hosts->SetHostOSVersion(1, 2, 10, 0x0F0A, 3));
    ASSERT_TRUE(hosts->MoveHost(2, 0));
    ASSERT_TRUE(hosts->DeleteHost(1));
    const std::size_t sentBefore = sentCount(0x1815);
    // An empty name fails with ErrInvalidArgument and sends nothing.
    EXPECT_FALSE(hosts->SetHostFriendlyName(0, 0, {}));
    EXPECT_EQ(devio::errcode, devio::ErrInvalidArgument);
    EXPECT_EQ(sentCount(0x1815), sentBefore);

    const auto sent = sentTo(0x1815);
    ASSERT_EQ(sent.size(), 5u);
    Bytes first{0, 0};
    first.insert(first.end(), name.begin(), name.begin() + 14);
    EXPECT_TRUE(IsRequest(sent[0], 4, first));
    EXPECT_TRUE(IsRequest(sent[1], 4, {1, 14, 'x', 'y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(IsRequest(sent[2], 8, {0x01, 0x02, 0x0A, 0x0F, 0x0A, 0x00, 0x03}));
    EXPECT_TRUE(IsRequest(sent[3], 5, {0x02, 0x00}));
    EXPECT_TRUE(IsRequest(sent[4], 6, {0x01}));
}

TEST_F(HostsInfoTest, WholeNameIsReadInChunksAndCachedPerHost)
{
    auto hosts = scripted<IFeature1815HostsInfos>();
    // Function 1's reply gives the name length at byte 4: 20.
    handler->queueReply({0x00, 0x01, 0, 0, 20, 0});
    // Each chunk reply echoes host and offset, then fourteen characters; the offsets asked for are
    // 0 and 0x0E = 14.
    handler->queueReply({0x00, 0x00, 'O', 'f', 'f', 'i', 'c', 'e', ' ', 'l', 'a', 'p', 't', 'o', 'p', ' '});
    handler->queueReply({0x00, 0x0E, 'w', 'e', 's', 't', '#', '#', '#', '#', '#', '#', '#', '#', '#', '#'});
    std::string name;
    ASSERT_TRUE(hosts->GetHostFriendlyName(0, &name, true));
    // 14 characters from the first chunk plus 6 from the second make the length 20; the last eight
    // # of the second chunk lie past it and are dropped.
    EXPECT_EQ(name, "Office laptop west##");
    auto sent = sentTo(0x1815);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(IsRequest(sent[0], 1, {0x00}));
    EXPECT_TRUE(IsRequest(sent[1], 3, {0x00, 0x00}));
    EXPECT_TRUE(IsRequest(sent[2], 3, {0x00, 0x0E}));

    // From the cache: nothing sent.
    ASSERT_TRUE(hosts->GetHostFriendlyName(0, &name, true));
    EXPECT_EQ(name, "Office laptop west##");
    EXPECT_EQ(sentCount(0x1815), 3u);

    // Without the cache the name is read again and replaces the kept one.
    handler->queueReply({0x00, 0x01, 0, 0, 4, 0});
    handler->queueReply({0x00, 0x00, 'H', 'o', 'm', 'e'});
    // With the cache flag false the length and one chunk are read again, since 4 fits in one
    // chunk, and "Home" replaces the cached name.
    ASSERT_TRUE(hosts->GetHostFriendlyName(0, &name, false));
    EXPECT_EQ(name, "Home");
    EXPECT_EQ(sentCount(0x1815), 5u);
    ASSERT_TRUE(hosts->GetHostFriendlyName(0, &name, true));
    EXPECT_EQ(name, "Home");
    EXPECT_EQ(sentCount(0x1815), 5u);

    // Host index 20 is refused before any request.
    EXPECT_FALSE(hosts->GetHostFriendlyName(20, &name, true));
    // A negative index is refused the same way.
    EXPECT_FALSE(hosts->GetHostFriendlyName(-1, &name, true));
    EXPECT_EQ(sentCount(0x1815), 5u);
}

TEST_F(HostsInfoTest, NameIsCachedUnderTheHostItWasReadFor)
{
    auto hosts = scripted<IFeature1815HostsInfos>();
    // The device echoes host 5 for host 2: the chunks are asked for host 5 and the
    // name is kept for host 2.
    handler->queueReply({0x05, 0x01, 0, 0, 3, 0});
    handler->queueReply({0x05, 0x00, 'a', 'b', 'c'});
    std::string name;
    ASSERT_TRUE(hosts->GetHostFriendlyName(2, &name, true));
    EXPECT_EQ(name, "abc");
    // The second read comes from the cache kept under host 2: still two requests.
    ASSERT_TRUE(hosts->GetHostFriendlyName(2, &name, true));
    EXPECT_EQ(sentCount(0x1815), 2u);
    EXPECT_TRUE(IsRequest(sentTo(0x1815)[1], 3, {0x05, 0x00}));

    // Host 5 has no name kept: it is read.
    handler->queueReply({0x05, 0x01, 0, 0, 2, 0});
    handler->queueReply({0x05, 0x00, 'x', 'y'});
    ASSERT_TRUE(hosts->GetHostFriendlyName(5, &name, true));
    EXPECT_EQ(name, "xy");
    // Length request plus one chunk: four requests in all.
    EXPECT_EQ(sentCount(0x1815), 4u);
}

TEST_F(HostsInfoTest, FailedReadLeavesNothingBehindForTheNextRead)
{
    auto hosts = scripted<IFeature1815HostsInfos>();
    handler->queueReply({0x01, 0x01, 0, 0, 20, 0});
    handler->queueReply({0x01, 0x00, 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A'});
    // The second chunk fails with a HardwareError reply.
    handler->queue(sim::Answer::error(sim::Hpp20Error::HardwareError));
    std::string name = "kept";
    EXPECT_FALSE(hosts->GetHostFriendlyName(1, &name, true));
    EXPECT_EQ(devio::errcode, 48u);
    // The output keeps its old value on failure.
    EXPECT_EQ(name, "kept");

    handler->queueReply({0x01, 0x01, 0, 0, 4, 0});
    handler->queueReply({0x01, 0x00, 'B', 'B', 'B', 'B'});
    // Reading with the cache flag set sends requests again and returns the new name, so the failed
    // read cached nothing partial.
    ASSERT_TRUE(hosts->GetHostFriendlyName(1, &name, true));
    EXPECT_EQ(name, "BBBB");
}

TEST_F(HostsInfoTest, EndToEndWithTheSimulatedHosts)
{
    // One host table backs both simulated features, so a change made through one shows through the
    // other.
    auto table = std::make_shared<sim::HostTable>();
    table->hosts.resize(3);
    table->hosts[0] = {1, "Workstation under the desk", 1, 10, 15, 7, Bytes(32, 0x11)};
    table->hosts[1] = {1, "Laptop", 2, 14, 2, 0, {}};
    table->cookies = {0, 0, 0};
    add(std::make_shared<sim::ChangeHostFeature>(table));
    add(std::make_shared<sim::HostsInfoFeature>(table));
    auto change = feature<IFeature1814ChangeHost>();
    auto hosts = feature<IFeature1815HostsInfos>();
    ASSERT_TRUE(change && hosts);
    CookieWatcher watcher;
    ASSERT_TRUE(watcher.subscribe(change, devio::DeliveryQueued));

    std::string name;
    // The 26-character name takes more than one 14-byte chunk and comes back whole.
    ASSERT_TRUE(hosts->GetHostFriendlyName(0, &name, false));
    EXPECT_EQ(name, "Workstation under the desk");
    unsigned major = 0, minor = 0, patch = 0;
    // Null outputs skip host and type.
    ASSERT_TRUE(hosts->GetHostOSVersion(0, nullptr, nullptr, &major, &minor, &patch));
    EXPECT_EQ(major, 10u);
    EXPECT_EQ(minor, 15u);
    EXPECT_EQ(patch, 7u);

    // The write goes to the shared table, and the uncached read returns it.
    ASSERT_TRUE(hosts->SetHostFriendlyName(1, 0, {'T', 'a', 'b', 'l', 'e', 't'}));
    ASSERT_TRUE(hosts->GetHostFriendlyName(1, &name, false));
    EXPECT_EQ(name, "Tablet");

    ASSERT_TRUE(change->SetCookie(1, 0x77));
    // The cookies come in a long report: sixteen of them, the padding included.
    short cookies[16] = {};
    short count = 16;
    ASSERT_TRUE(change->GetCookies(&count, cookies));
    EXPECT_EQ(count, 16);
    EXPECT_EQ(cookies[1], 0x77);
    ASSERT_TRUE(change->SetCurrentHost(1, true));
    short nb = 0, curr = 0;
    // After the switch, host info reports the table's three hosts with host 1 current.
    ASSERT_TRUE(change->GetHostInfo(&nb, &curr, nullptr));
    EXPECT_EQ(nb, 3);
    EXPECT_EQ(curr, 1);
    drain();
    // Only the SetCookie call produced a cookie change; SetCurrentHost produced none.
    EXPECT_EQ(watcher.count(), 1u);
}

}  // namespace
}  // namespace info_test
