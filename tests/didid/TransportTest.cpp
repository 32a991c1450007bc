// The HID++ transport against the simulated receiver: the bytes of each
// request kind per collection order, reply matching, retries, time-outs,
// contention, stop, link loss, the notification ring and a failed open.
#include "ReceiverHost.h"

#include "CHPPDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace didid_test;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using sim::CollectionOrder;
using sim::RegisterFault;

namespace {

// A transport whose notifications are counted; the first one can be held
// back until the test lets it go.
class CountingTransport : public CHPPDevice {
public:
    // Counts every notification handed to ProcessSpontaneous, the held first one included; tests
    // poll it with WaitUntil.
    std::atomic<int> seen{0};
    // Must be set before the first notification arrives; it is read only during that first call.
    std::atomic<bool> holdFirst{false};
    // Fulfilled from inside the first call, only when holdFirst is set. A promise can be set once,
    // and seen++ == 0 is true for one call only.
    std::promise<void> firstArrived;
    std::promise<void> release;
    // Guards reports, which is filled on the transport's delivering thread while the test thread
    // reads it.
    std::mutex mutex;
    std::vector<Bytes> reports;

protected:
    // The copy is made and the lock dropped before any hold. The held first report is therefore
    // already in reports, and the test can lock the mutex while that call is blocked.
    void ProcessSpontaneous(const uint8_t* report, size_t length) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.emplace_back(report, report + length);
        }
        // seen is incremented on every call because it is tested first. Blocking here stalls
        // delivery, so later notifications pile up in the transport's ring.
        if (seen++ == 0 && holdFirst) {
            firstArrived.set_value();
            release.get_future().wait();
        }
    }
};

// Usage 1 collections get report ID 0x10 and every other usage gets 0x11, matching the short and
// long reports whose bytes the tests expect.
uint8_t ReportIdOf(const HID_CollectionInfo& c) { return c.usage == 1 ? 0x10 : 0x11; }

// One receiver node with a bare transport over it.
struct TransportRig {
    // order picks which collections the simulated receiver reports and in what order. start =
    // false leaves HPPStart to the test, so it can inspect slots or fault the open first. tune
    // edits the settings before the transport is made.
    explicit TransportRig(CollectionOrder order = CollectionOrder::ShortLong, bool start = true,
                          const std::function<void(DJSettings&)>& tune = {})
        : transportOwner(MakeTransport(tune))
    {
        model = std::make_shared<sim::ReceiverModel>();
        paired = std::make_shared<sim::CoreDevice>(true);
        model->pair(1, sim::PairedDevice::hidpp20Device(paired));
        // Plugs the model into the simulated backend under the given spec. The returned node keys
        // every later query of writes, faults and sessions.
        node = world.backend->plug(sim::ReceiverModel::spec(0x5B07, order), model);
        device = world.Device(node);
        HID_DeviceInfo info;
        std::vector<HID_CollectionInfo> collections;
        // Fills collections in the order the simulated device reports them; InitCollection gives
        // each one the next free slot.
        HIDReadDevice(device, info, collections);
        for (const auto& c : collections)
            transport.InitCollection(device, c, ReportIdOf(c));
        if (start)
            started = transport.HPPStart();
    }
    // The stop runs in the destructor body, while world and model still exist, before any member
    // is destroyed.
    ~TransportRig() { transport.HPPStop(); }

    // The transport reads its settings when it is made: tuned before.
    static std::unique_ptr<CountingTransport> MakeTransport(const std::function<void(DJSettings&)>& tune)
    {
        if (tune)
            tune(GetDJSettings());
        return std::make_unique<CountingTransport>();
    }

    // The last report the backend accepted for this node. It is empty when nothing was written, so
    // a case that expects no write compares equal to Bytes{}.
    Bytes LastWritten() const
    {
        const auto written = world.backend->written(node);
        return written.empty() ? Bytes{} : written.back();
    }
    size_t Writes() const { return world.backend->written(node).size(); }

    ShortTimes times;
    std::unique_ptr<CountingTransport> transportOwner;
    // Bound to *transportOwner, so it must stay declared after transportOwner; above it, the
    // reference would be made from a null pointer.
    CountingTransport& transport = *transportOwner;
    HidWorld world;
    std::shared_ptr<sim::ReceiverModel> model;
    std::shared_ptr<sim::CoreDevice> paired;
    uint64_t node = 0;
    IOHIDDeviceRef device = nullptr;
    int started = 0;
};

// Zero-fills up to length, for example a 4-byte head becomes a 20-byte long report. resize would
// also cut a longer input.
Bytes Padded(Bytes bytes, size_t length)
{
    bytes.resize(length, 0);
    return bytes;
}

long ElapsedMs(Clock::time_point start)
{
    // Whole milliseconds, truncated.
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

TEST(HppStatus, TextsAndClientCodes)
{
    struct Case {
        int status;
        const char* text;
        DJ_STATUS client;
    };
    // The probes include both ends outside the named range (-10 and 13), 0, which has no text but
    // maps to success, and the gaps between named codes. Only -9, 0 and 5 map to a client code
    // other than DJ_DEVICE_ERROR.
    const Case cases[] = {
        {-10, "HPP Status Unknown", DJ_DEVICE_ERROR},
        {-9, "HPP_ERR_LINK_LOSS", DJ_LINK_LOSS},
        {-8, "HPP_ERR_DEVICE_STOPPING", DJ_DEVICE_ERROR},
        {-7, "HPP_ERR_COLLECTION", DJ_DEVICE_ERROR},
        {-6, "HPP_ERR_LOW_RESSOURCES", DJ_DEVICE_ERROR},
        {-5, "HPP_ERR_CONTENTION", DJ_DEVICE_ERROR},
        {-4, "HPP_ERR_IO_FAILED", DJ_DEVICE_ERROR},
        {-3, "HPP_ERR_DEVICE_REMOVAL", DJ_DEVICE_ERROR},
        {-2, "HPP_ERR_NOT_RESPONDING", DJ_DEVICE_ERROR},
        {-1, "HPP_ERR_UNKNOWN", DJ_DEVICE_ERROR},
        {0, "HPP Status Unknown", DJ_SUCCESS},
        {1, "HPP_ERR_INVALID_SUBID", DJ_DEVICE_ERROR},
        {5, "HPP_ERR_TOO_MANY_DEVICES", DJ_TOO_MANY_DEVICES},
        {7, "HPP_ERR_BUZY", DJ_DEVICE_ERROR},
        {12, "HPP_ERR_INVALID_PIN_CODE", DJ_DEVICE_ERROR},
        {13, "HPP Status Unknown", DJ_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(HPPStatusToString(c.status), c.text) << c.status;
        EXPECT_EQ(HPPStatusToDJStatus(c.status), c.client) << c.status;
    }
}

TEST(HppCollection, SizesAndSubIdsFromTheCollection)
{
    struct Case {
        uint32_t page, usage;
        uint32_t out, in;
        uint8_t set, get;
    };
    // On page 0xFF00 the lengths depend on the usage alone (7, 20, 64). On 0xFF43 they come from
    // the info: out 33 and in 34. Usages 1, 2 and 3 get the sub-ID pairs 0x80/0x81, 0x82/0x83 and
    // 0x84/0x85, and the other usages tested get 0.
    const Case cases[] = {
        {0xFF00, 1, 7, 7, 0x80, 0x81},   {0xFF00, 2, 20, 20, 0x82, 0x83}, {0xFF00, 4, 64, 64, 0, 0},
        {0xFF43, 1, 33, 34, 0x80, 0x81}, {0xFF43, 2, 33, 34, 0x82, 0x83}, {0xFF43, 3, 33, 34, 0x84, 0x85},
        {0xFF43, 5, 33, 34, 0, 0},
    };
    for (const Case& c : cases) {
        HID_CollectionInfo info{0x42, c.usage, c.page, 34, 33, 0};
        // A null device is enough, because the lengths, sub-IDs and tag come from the info alone.
        CHPPCol col(nullptr, info, 0x10);
        EXPECT_EQ(col.outputLength, c.out) << c.page << "/" << c.usage;
        EXPECT_EQ(col.inputLength, c.in) << c.page << "/" << c.usage;
        EXPECT_EQ(col.setSubId, c.set) << c.page << "/" << c.usage;
        EXPECT_EQ(col.getSubId, c.get) << c.page << "/" << c.usage;
        EXPECT_EQ(col.tag, 0x42u);
    }
}

TEST(HppTransport, CollectionSlotsAndTags)
{
    // Not started, so only the slots filled from the device's two collections are examined.
    TransportRig rig(CollectionOrder::LongShort, false);
    CHPPDevice& t = rig.transport;
    EXPECT_TRUE(t.HasCollection(0x10));
    EXPECT_TRUE(t.HasCollection(0x11));
    EXPECT_FALSE(t.HasCollection(0x12));
    // The argument is a bit mask of slots: 3 asks for slots 0 and 1.
    EXPECT_TRUE(t.HasAllCollections(3));
    EXPECT_FALSE(t.HasAllCollections(0xB));  // slot 3 never exists
    // LongShort lists the long collection first, so slot 0 holds report ID 0x11.
    EXPECT_EQ(t.GetCollection(0)->reportId, 0x11);
    EXPECT_TRUE(t.IsIOHIDDevice(rig.device));
    EXPECT_TRUE(t.IsIOHIDCollection(HIDCollectionTag(rig.device, 1)));
    // The device has two collections, tags 0 and 1, so tag 2 is unknown until it is added.
    EXPECT_FALSE(t.IsIOHIDCollection(HIDCollectionTag(rig.device, 2)));
    // A third collection, usage 4 on page 0xFF00, fills the last free slot.
    HID_CollectionInfo third{HIDCollectionTag(rig.device, 2), 4, 0xFF00, 64, 64, 0};
    EXPECT_EQ(t.InitCollection(rig.device, third, 0x11), 1);
    EXPECT_EQ(t.InitCollection(rig.device, third, 0x11), 0);  // all three slots taken
}

// Each request kind, byte for byte, on each collection order.
TEST(HppTransport, RequestBytesByCollectionOrder)
{
    enum Kind { Set3, Set16, SetWait3, Get3, Get16, Call };
    struct Case {
        CollectionOrder order;
        Kind kind;
        int status;
        Bytes written;  // empty: nothing is written
    };
    // A short set: report 0x10, device index 0xFF, set sub-ID 0x80, address 0x00, then the three
    // data bytes. A 16-byte set must use the long report 0x11 with sub-ID 0x82, padded to 20.
    const Bytes set3{0x10, 0xFF, 0x80, 0x00, 0x01, 0x02, 0x03};
    const Bytes set16 = Padded({0x11, 0xFF, 0x82, 0x00, 0x01, 0x02, 0x03}, 20);
    // Three-byte sets need the short collection in every order and fail without writing when only
    // the long one exists. Gets and function calls go out on whichever collection comes first. The
    // call's 0x12 byte packs function 1 in the high nibble and the transport's software ID 2 in
    // the low one.
    const Case cases[] = {
        {CollectionOrder::ShortLong, Set3, 0, set3},
        {CollectionOrder::ShortLong, Set16, 0, set16},
        {CollectionOrder::ShortLong, SetWait3, 0, set3},
        {CollectionOrder::ShortLong, Get3, 0, {0x10, 0xFF, 0x81, 0x02, 0, 0, 0}},
        {CollectionOrder::ShortLong, Get16, 0, {0x10, 0xFF, 0x83, 0xB5, 0x03, 0, 0}},
        {CollectionOrder::ShortLong, Call, 0, {0x10, 0x01, 0x00, 0x12, 0, 0, 0}},
        {CollectionOrder::LongShort, Set3, 0, set3},
        {CollectionOrder::LongShort, Set16, 0, set16},
        {CollectionOrder::LongShort, SetWait3, 0, set3},
        {CollectionOrder::LongShort, Get3, 0, Padded({0x11, 0xFF, 0x81, 0x02}, 20)},
        {CollectionOrder::LongShort, Get16, 0, Padded({0x11, 0xFF, 0x83, 0xB5, 0x03}, 20)},
        {CollectionOrder::LongShort, Call, 0, Padded({0x11, 0x01, 0x00, 0x12}, 20)},
        {CollectionOrder::LongOnly, Set3, HPP_ERR_COLLECTION, {}},
        {CollectionOrder::LongOnly, Set16, 0, set16},
        {CollectionOrder::LongOnly, SetWait3, HPP_ERR_COLLECTION, {}},
        {CollectionOrder::LongOnly, Get3, HPP_ERR_COLLECTION, {}},
        {CollectionOrder::LongOnly, Get16, 0, Padded({0x11, 0xFF, 0x83, 0xB5, 0x03}, 20)},
        {CollectionOrder::LongOnly, Call, 0, Padded({0x11, 0x01, 0x00, 0x12}, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << int(c.order) << " kind " << c.kind);
        // A fresh rig per case, so writes from one case never show in the next.
        TransportRig rig(c.order);
        ASSERT_EQ(rig.started, 1);
        CHPPDevice& t = rig.transport;
        const uint32_t timeout = 1000;
        const uint8_t data3[3] = {1, 2, 3};
        uint8_t data16[16] = {1, 2, 3};
        uint8_t out[16] = {};
        int status = 0;
        switch (c.kind) {
            case Set3:
                status = t.SetRegister(0xFF, 0x00, 3, data3, timeout);
                break;
            case Set16:
                status = t.SetRegister(0xFF, 0x00, 16, data16, timeout);
                break;
            case SetWait3:
                // Seeds out[0] with a value the reply does not hold, so reading 0 afterwards
                // proves the acknowledgement was copied.
                out[0] = 0xEE;
                status = t.SetRegisterAndWaitForResponse(0xFF, 0x00, 3, data3, 3, out, timeout);
                if (status == 0) {
                    EXPECT_EQ(out[0], 0);  // the acknowledgement's byte 4
                }
                break;
            case Get3:
                status = t.GetRegister(0xFF, 0x02, 3, out, timeout);
                if (status == 0) {
                    EXPECT_EQ(out[1], 1);  // one paired device
                }
                break;
            case Get16:
                // The first byte is sent as the get's parameter and comes back first in the reply.
                out[0] = 0x03;
                status = t.GetRegister(0xFF, 0xB5, 16, out, timeout);
                if (status == 0) {
                    EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x03, 0x5B, 0x07, 0xC0, 0xDE}));
                }
                break;
            case Call:
                status = t.Function(0x01, 0x00, 1, 16, out, sizeof out, timeout);
                if (status == 0) {
                    EXPECT_EQ(Bytes(out, out + 2), (Bytes{4, 2}));  // protocol 4.2
                }
                break;
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(rig.LastWritten(), c.written);
    }
}

// GetRegister compares the sub-ID, the address and the leading non-zero parameters.
TEST(HppTransport, GetRegisterComparesLeadingNonZeroParameters)
{
    struct Case {
        Bytes params;
        std::array<uint8_t, 3> value;
        int status;
        size_t writes;
    };
    // Four writes are the first send plus three resends, each of whose replies was dropped for a
    // mismatch. A match takes one write.
    const Case cases[] = {
        {{0x00, 0x05, 0x00}, {0x00, 0x11, 0x22}, 0, 1},                       // compares 2 bytes
        {{0x05, 0x00, 0x00}, {0x05, 0x11, 0x22}, 0, 1},                       // compares 3, and they match
        {{0x05, 0x00, 0x00}, {0x00, 0x11, 0x22}, HPP_ERR_NOT_RESPONDING, 4},  // compares 3: never the reply
        {{0x05, 0x11, 0x00}, {0x05, 0x12, 0x22}, HPP_ERR_NOT_RESPONDING, 4},  // compares 4
    };
    for (const Case& c : cases) {
        TransportRig rig;
        // The three bytes register 0x00 answers with. data carries the parameters in and the reply
        // out.
        rig.model->setFlagsRegister(c.value);
        uint8_t data[3] = {c.params[0], c.params[1], c.params[2]};
        // Short only where no reply will match: a due reply is never taken for silence.
        const uint32_t timeoutMs = c.status == 0 ? 2000 : 30;
        EXPECT_EQ(rig.transport.GetRegister(0xFF, 0x00, 3, data, timeoutMs), c.status);
        EXPECT_EQ(rig.Writes(), c.writes);
        if (c.status == 0) {
            EXPECT_EQ(Bytes(data, data + 3), Bytes(c.value.begin(), c.value.end()));
        }
    }
}

// What a request to register 0x02 answers when the receiver misbehaves. The
// time-out is short only where it is meant to run out: a reply that is due
// must not be taken for silence on a loaded machine.
TEST(HppTransport, RepliesErrorsAndRetries)
{
    // A proper reply and an error for register 0xF1, injected ahead of the real reply to register
    // 0x02. Neither may end the wait.
    const Bytes otherRegister = sim::ReceiverModel::getReply(0xFF, 0x81, 0xF1, {1, 0x12, 0x03});
    const Bytes otherError = sim::ReceiverModel::errorReply(0xFF, 0x81, 0xF1, 2);
    constexpr uint32_t kAnswered = 2000;  // never runs out
    constexpr uint32_t kOnce = 400;       // runs out once, then the resend is answered
    constexpr uint32_t kSilent = 40;      // runs out every time
    struct Case {
        const char* name;
        std::vector<RegisterFault> faults;
        uint32_t timeoutMs;
        int status;
        size_t writes;
    };
    // Busy (7) answers are resent: two are survived in three writes, four exhaust the four writes.
    // Error 2 is final at once. Truncated replies are ignored until the 400 ms wait runs out, then
    // the resend's full reply counts. Stray reports placed ahead of the reply neither end the wait
    // nor cause a resend.
    const Case cases[] = {
        {"answered", {}, kAnswered, 0, 1},
        {"busy twice, then answered", {RegisterFault::error(7).on(0x02).count(2)}, kAnswered, 0, 3},
        {"busy four times", {RegisterFault::error(7).on(0x02).count(4)}, kAnswered, HPP_ERR_BUZY, 4},
        {"other error", {RegisterFault::error(2).on(0x02)}, kAnswered, HPP_ERR_INVALID_ADDRESS, 1},
        {"silent", {RegisterFault::silence().on(0x02).always()}, kSilent, HPP_ERR_NOT_RESPONDING, 4},
        {"reply cut below the bytes read", {RegisterFault::truncate(6).on(0x02)}, kOnce, 0, 2},
        {"reply cut below the bytes compared", {RegisterFault::truncate(3).on(0x02)}, kOnce, 0, 2},
        {"error reply without its code first",
         {RegisterFault::before({0x10, 0xFF, 0x8F, 0x81, 0x02}).on(0x02)},
         kAnswered,
         0,
         1},
        {"another register's reply first", {RegisterFault::before(otherRegister).on(0x02)}, kAnswered, 0, 1},
        {"another register's error first", {RegisterFault::before(otherError).on(0x02)}, kAnswered, 0, 1},
        {"a report under 3 bytes first", {RegisterFault::before({0x10, 0xFF}).on(0x02)}, kAnswered, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportRig rig;
        for (const auto& f : c.faults)
            rig.model->addFault(f);
        uint8_t data[3] = {};
        EXPECT_EQ(rig.transport.GetRegister(0xFF, 0x02, 3, data, c.timeoutMs), c.status);
        EXPECT_EQ(rig.Writes(), c.writes);
        if (c.status == 0) {
            EXPECT_EQ(data[1], 1);
        }
    }
}

TEST(HppTransport, BusyAnswersArePausedBetween)
{
    TransportRig rig;
    // Set after the transport is made, and the pause still shows, so this value is read while the
    // request runs.
    GetDJSettings().busyPauseMs = 60;
    rig.model->addFault(RegisterFault::error(7).on(0x02).count(4));
    uint8_t data[3] = {};
    const auto start = Clock::now();
    EXPECT_EQ(rig.transport.GetRegister(0xFF, 0x02, 3, data, 1000), HPP_ERR_BUZY);
    // Four busy answers have three pauses between them: at least 3 × 60 ms.
    EXPECT_GE(ElapsedMs(start), 3 * 60);
}

TEST(HppTransport, ForeignHidpp20ReplyIsNotTheAnswer)
{
    TransportRig rig;
    sim::Request foreign;
    foreign.reportId = 0x11;
    foreign.deviceIndex = 0x01;
    foreign.featureIndex = 0x00;
    foreign.function = 1;
    foreign.swid = 5;
    // Same report, index, feature and function as the transport's call, but software ID 5 instead
    // of 2. It arrives before the real reply.
    rig.paired->addFault(sim::Fault::before(sim::HidppDevice::makeReply(foreign, {9, 9, 9})));
    uint8_t data[16] = {};
    EXPECT_EQ(rig.transport.Function(0x01, 0x00, 1, 16, data, sizeof data, 1000), 0);
    EXPECT_EQ(data[0], 4);
    // One request means the foreign reply neither ended nor restarted the wait.
    EXPECT_EQ(rig.paired->requestCount(), 1u);
    // The other program's reply went to the notifications.
    ASSERT_TRUE(WaitUntil([&] { return rig.transport.seen.load() == 1; }));
    std::lock_guard<std::mutex> lock(rig.transport.mutex);
    // Byte 3 of the report, 0x15, is function 1 with software ID 5.
    EXPECT_EQ(rig.transport.reports[0][3], 0x15);
}

TEST(HppTransport, TimeoutAboveTheLimitBecomesTheDefault)
{
    TransportRig rig;
    // The default is also read at request time. 70000 ms is above the limit, so 30 ms applies:
    // four sends of 30 ms each stay well under the 1000 ms checked.
    GetDJSettings().defaultCommandTimeoutMs = 30;
    rig.model->setSilent(true);
    uint8_t data[3] = {};
    const auto start = Clock::now();
    EXPECT_EQ(rig.transport.GetRegister(0xFF, 0x02, 3, data, 70000), HPP_ERR_NOT_RESPONDING);
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(rig.Writes(), 4u);
}

TEST(HppTransport, ZeroTimeoutSendsWithoutWaiting)
{
    TransportRig rig;
    rig.model->setSilent(true);
    const uint8_t data[3] = {1, 2, 3};
    // With a zero time-out the send alone decides the result, even though the receiver never
    // answers.
    EXPECT_EQ(rig.transport.SetRegister(0xFF, 0x00, 3, data, 0), 0);
    EXPECT_EQ(rig.Writes(), 1u);
}

TEST(HppTransport, ThreeFailedWritesThenTheNextRequestWorks)
{
    TransportRig rig;
    sim::hid::TransportFaults faults;
    faults.failWrites = 3;
    rig.world.backend->setFaults(rig.node, faults);
    uint8_t data[3] = {};
    // The backend rejects the writes, so none is recorded. The faults are then spent and the next
    // request is answered.
    EXPECT_EQ(rig.transport.GetRegister(0xFF, 0x02, 3, data, 1000), HPP_ERR_IO_FAILED);
    EXPECT_EQ(rig.Writes(), 0u);
    EXPECT_EQ(rig.transport.GetRegister(0xFF, 0x02, 3, data, 1000), 0);
    EXPECT_EQ(data[1], 1);
}

// A second caller gives up after the contention budget, which grows by its
// step after each overrun up to its limit; a stop ends the waiting caller.
TEST(HppTransport, ContentionBudgetAndStop)
{
    // With no retries the holder's silent request makes exactly one write, then waits up to 20 s
    // and keeps the transport busy.
    TransportRig rig(CollectionOrder::ShortLong, true, [](DJSettings& s) {
        s.contentionBudgetMs = 20;
        s.contentionBudgetStepMs = 10;
        s.contentionBudgetMaxMs = 50;
        s.commandRetries = 0;
    });
    CountingTransport& t = rig.transport;
    EXPECT_EQ(t.GetContentionBudget(), 20u);
    rig.model->addFault(RegisterFault::silence().on(0x02).always());
    auto holder = std::async(std::launch::async, [&] {
        uint8_t data[3] = {};
        return t.GetRegister(0xFF, 0x02, 3, data, 20000);
    });
    // Waiting for that write makes sure the holder owns the transport before the others contend.
    ASSERT_TRUE(WaitUntil([&] { return rig.Writes() == 1; }));
    // Each overrun adds the 10 ms step to the 20 ms start: 30, 40, 50, then held at the 50 ms
    // limit.
    const uint32_t expected[] = {30, 40, 50, 50};
    for (uint32_t budget : expected) {
        uint8_t data[3] = {};
        EXPECT_EQ(t.GetRegister(0xFF, 0x00, 3, data, 1000), HPP_ERR_CONTENTION);
        EXPECT_EQ(t.GetContentionBudget(), budget);
    }
    const auto start = Clock::now();
    t.HPPStop();
    // The stop wakes the waiting holder at once instead of letting its 20 s run out.
    EXPECT_EQ(holder.get(), HPP_ERR_DEVICE_REMOVAL);
    EXPECT_LT(ElapsedMs(start), 1000);
    uint8_t data[3] = {};
    EXPECT_EQ(t.GetRegister(0xFF, 0x00, 3, data, 1000), HPP_ERR_DEVICE_STOPPING);
    // Only the holder ever wrote: contending and post-stop requests give up before sending.
    EXPECT_EQ(rig.Writes(), 1u);
}

TEST(HppTransport, LinkLossEndsTheRequestOfItsIndex)
{
    TransportRig rig;
    // Only the paired device at index 1 is silent; the receiver itself still answers.
    rig.paired->setSilent(true);
    SharedEvent lost = MakeSharedEvent(true);
    rig.transport.SetLinkLossEvent(1, lost);
    EXPECT_EQ(rig.transport.GetLinkLossEvent(1), lost);
    // An index with no event set answers nullptr.
    EXPECT_EQ(rig.transport.GetLinkLossEvent(7), nullptr);
    auto caller = std::async(std::launch::async, [&] {
        uint8_t data[16] = {};
        return rig.transport.Function(0x01, 0x00, 1, 16, data, sizeof data, 20000);
    });
    ASSERT_TRUE(WaitUntil([&] { return rig.Writes() == 1; }));
    const auto start = Clock::now();
    // Signalling the index-1 event ends the call waiting on that index well before its time-out.
    neosmart::SetEvent(lost.get());
    EXPECT_EQ(caller.get(), HPP_ERR_LINK_LOSS);
    EXPECT_LT(ElapsedMs(start), 1000);
    // The receiver's own requests do not wait on it.
    uint8_t data[3] = {};
    EXPECT_EQ(rig.transport.GetRegister(0xFF, 0x02, 3, data, 1000), 0);
    // Withdrawing another event leaves it; withdrawing this one clears it.
    rig.transport.WithdrawLinkLossEvent(1, MakeSharedEvent(true));
    EXPECT_EQ(rig.transport.GetLinkLossEvent(1), lost);
    rig.transport.WithdrawLinkLossEvent(1, lost);
    EXPECT_EQ(rig.transport.GetLinkLossEvent(1), nullptr);
}

// Notifications wait in a ring of 100; one more is dropped, none is lost
// or reordered otherwise, and a reply with a sub-ID of 0x80 or above is
// never a notification.
TEST(HppTransport, NotificationRingHoldsOneHundred)
{
    TransportRig rig;
    CountingTransport& t = rig.transport;
    // The first notification blocks the delivering thread, so the next 101 must wait in the ring.
    t.holdFirst = true;
    rig.model->send({0x10, 0x01, 0x4B, 0, 0, 0, 0});
    t.firstArrived.get_future().wait();
    for (int i = 0; i < 101; ++i)
        rig.model->send({0x10, 0x01, 0x4B, uint8_t(i), 0, 0, 0});
    // A reply sub-ID with no request waiting for it, dropped rather than delivered.
    rig.model->send({0x10, 0xFF, 0x81, 0x00, 0, 0, 0});  // an unmatched reply: dropped
    // The receiver answers in order, so this reply comes after every notification.
    uint8_t data[3] = {};
    // Answered while delivery is still blocked, so replies are matched apart from the ring.
    // Because the receiver answers in order, every notification above has already reached the
    // transport.
    ASSERT_EQ(t.GetRegister(0xFF, 0x02, 3, data, 1000), 0);
    t.release.set_value();
    // 101 is the held first one plus the 100 the ring kept; the 102nd, parameter 100, was dropped.
    ASSERT_TRUE(WaitUntil([&] { return t.seen.load() == 101; }));
    // A notification sent after them all comes next: nothing else was kept.
    rig.model->send({0x10, 0x01, 0x4B, 0xEE, 0, 0, 0});
    ASSERT_TRUE(WaitUntil([&] { return t.seen.load() >= 102; }));
    EXPECT_EQ(t.seen.load(), 102);
    std::lock_guard<std::mutex> lock(t.mutex);
    // reports[0] is the held first one. Entries 1 to 100 carry parameters 0 to 99 in the order
    // sent.
    for (int i = 1; i <= 100; ++i)
        EXPECT_EQ(t.reports[size_t(i)][3], uint8_t(i - 1));
    EXPECT_EQ(t.reports[101][3], 0xEE);  // the one after the last kept
}

TEST(HppTransport, FailedOpenEndsStartAtOnce)
{
    TransportRig rig(CollectionOrder::ShortLong, false);
    sim::hid::TransportFaults faults;
    // Only the first open fails, so a quiet retry of the open would succeed. The test shows
    // HPPStart gives up instead.
    faults.failOpens = 1;
    rig.world.backend->setFaults(rig.node, faults);
    EXPECT_EQ(rig.transport.HPPStart(), 0);
    EXPECT_FALSE(rig.transport.IsTransportStarted());
    uint8_t data[3] = {};
    EXPECT_EQ(rig.transport.GetRegister(0xFF, 0x02, 3, data, 1000), HPP_ERR_DEVICE_STOPPING);
    // The failed start leaves no session open on the device.
    EXPECT_EQ(rig.world.backend->openSessions(rig.node), 0u);
}

TEST(HppTransport, StopClosesTheDevice)
{
    TransportRig rig;
    EXPECT_EQ(rig.world.backend->openSessions(rig.node), 1u);
    rig.transport.HPPStop();
    EXPECT_EQ(rig.world.backend->openSessions(rig.node), 0u);
    // The rig's destructor stops a third time.
    rig.transport.HPPStop();  // a second stop does nothing
}
