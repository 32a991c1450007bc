// Bootloader control (0x00C0, 0x00C1, 0x00C2) and firmware transfer (0x00D0):
// the requests they write and how they read replies and events.
#include <atomic>
#include <mutex>

#include "Feature00c0DFUControl.h"
#include "Feature00c1DFUControl.h"
#include "Feature00c2DFUControl.h"
#include "Feature00d0DFU.h"
#include "ScriptedFixture.h"

namespace devio_test {
namespace {

// Exercises the bootloader-control features 0x00C0, 0x00C1 and 0x00C2 and firmware transfer 0x00D0
// against a scripted simulated device. Each test scripts replies, silences or errors on the handle
// from scripted(), fetches the feature object from the device, then checks the bytes written
// (through runTable or direct calls) and the values, error codes and subscriber events that come
// back. Listeners record deliveries under a mutex, and tests read copies through got(). DFU is the
// fixed three-byte tail expected after the parameters of the bootloader requests; SetDFUMode sends
// it alone.
const Bytes DFU = {0x44, 0x46, 0x55};

// a is taken by value and b is appended, so the literal prefix comes first: cat({0x01, 0x01, 0x02,
// 0x03}, DFU) is seven bytes.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(FwFeatureTest, BootloaderControlRequests)
{
    scripted(0x00C0);
    auto c0 = device->feature<devio::IFeature00c0DFUControl>();
    ASSERT_TRUE(c0) << devio::errcode;
    // SetDFUMode goes out on function 0 with only the three DFU bytes as parameters.
    runTable({{"SetDFUMode", [&] { return c0->SetDFUMode(); }, 0, DFU}});
}

TEST_F(FwFeatureTest, BootloaderControlValueRequests)
{
    auto h = scripted(0x00C1);
    // GetDFUControl reads byte 1 of this reply, so control should become 0x7E; the 0x11 in byte 2
    // plays no part.
    h->reply(0, {0x00, 0x7E, 0x11});
    auto c1 = device->feature<devio::IFeature00c1DFUControl>();
    ASSERT_TRUE(c1) << devio::errcode;
    unsigned control = 0;
    // SetDFUControl uses function 1 and keeps only the low byte of each number: 0x1FF becomes 0xFF
    // and 0x100 becomes 0x00. A null output pointer must fail with ErrInvalidArgument.
    runTable({
        {"SetDFUControl(true, 1, 2, 3)", [&] { return c1->SetDFUControl(true, 1, 2, 3); }, 1,
         cat({0x01, 0x01, 0x02, 0x03}, DFU)},
        {"SetDFUControl takes the low bytes", [&] { return c1->SetDFUControl(false, 0x1FF, 0, 0x100); }, 1,
         cat({0x00, 0xFF, 0x00, 0x00}, DFU)},
        {"GetDFUControl", [&] { return c1->GetDFUControl(&control); }, 0, {}},
        {"GetDFUControl(null)", [&] { return c1->GetDFUControl(nullptr); }, -1, {}, false, devio::ErrInvalidArgument},
    });
    EXPECT_EQ(control, 0x7Eu);

    // A failed request keeps the device's error and leaves the value alone.
    h->error(0, sim::Hpp20Error::InvalidArgument);
    EXPECT_FALSE(c1->GetDFUControl(&control));
    // A device error surfaces as 44 plus the device's own error code.
    EXPECT_EQ(devio::errcode, 44u + sim::Hpp20Error::InvalidArgument);
    EXPECT_EQ(control, 0x7Eu);
}

TEST_F(FwFeatureTest, BootloaderEntryRequestsAndStatus)
{
    auto h = scripted(0x00C2);
    h->silent(1);  // the device restarts instead of answering
    auto c2 = device->feature<devio::IFeature00c2DFUControl>();
    ASSERT_TRUE(c2) << devio::errcode;
    bool status = false;
    // getDFUStatus uses function 0. startDFU uses function 1 with its flag byte, the low byte of
    // its number (0x102 gives 0x02) and two zero bytes, then DFU.
    runTable({
        {"getDFUStatus", [&] { return c2->getDFUStatus(status); }, 0, {}},
        // No reply is awaited: with a silent device this returns at once.
        {"startDFU(true, 0)", [&] { return c2->startDFU(true, 0); }, 1, cat({0x01, 0x00, 0x00, 0x00}, DFU)},
        {"startDFU(false, 0x102)", [&] { return c2->startDFU(false, 0x102); }, 1, cat({0x00, 0x02, 0x00, 0x00}, DFU)},
    });

    struct Case {
        Byte byte2;
        bool expected;
    };
    // The status is bit 0 of byte 2: 0x03 and 0x01 give true, 0x02 and 0xFE give false.
    for (const Case c : {Case{0x03, true}, Case{0x02, false}, Case{0x01, true}, Case{0xFE, false}}) {
        SCOPED_TRACE(int(c.byte2));
        h->reply(0, {0x00, 0x00, c.byte2});
        // Presetting status to the opposite of the expected value proves the call writes it.
        status = !c.expected;
        ASSERT_TRUE(c2->getDFUStatus(status));
        EXPECT_EQ(status, c.expected);
    }
}

TEST_F(FwFeatureTest, BootloaderEntryFailuresReportGenericError)
{
    auto h = scripted(0x00C2);
    auto c2 = device->feature<devio::IFeature00c2DFUControl>();
    ASSERT_TRUE(c2);
    h->error(0, sim::Hpp20Error::InvalidArgument);
    bool status = true;
    EXPECT_FALSE(c2->getDFUStatus(status));
    // Unlike 0x00C1, a device error here is reported as ErrGeneric with errcode_sys 0, and status
    // keeps its old value.
    EXPECT_EQ(devio::errcode, devio::ErrGeneric);
    EXPECT_EQ(devio::errcode_sys, 0u);
    EXPECT_TRUE(status);

    // A write failure carrying system code 0x1234 is also reported as ErrGeneric, with errcode_sys
    // cleared.
    hw->setWriteError(devio::ErrWriteFailed, 0x1234);
    EXPECT_FALSE(c2->startDFU(true, 0));
    EXPECT_EQ(devio::errcode, devio::ErrGeneric);
    EXPECT_EQ(devio::errcode_sys, 0u);
}

// A subscriber of the bootloader-control configuration report.
template <class Iface>
struct ConfigListener : devio::Subscriber<typename Iface::ConfigReport> {
    // Deliveries may come from a thread other than the test's, so each call is appended under the
    // lock, and got() returns a copy for the same reason.
    void onConfigReport(unsigned swid, unsigned short value) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back({swid, value});
    }
    std::vector<std::pair<unsigned, unsigned>> got()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::pair<unsigned, unsigned>> calls;
};

TEST_F(FwFeatureTest, OtherProgramsModeReplyReachesImmediateSubscribersOnly)
{
    scripted(0x00C0);
    auto c0 = device->feature<devio::IFeature00c0DFUControl>();
    ASSERT_TRUE(c0);
    ConfigListener<devio::IFeature00c0DFUControl> immediate, queued;
    ASSERT_TRUE(immediate.subscribe(c0, devio::DeliveryImmediate));
    ASSERT_TRUE(queued.subscribe(c0, devio::DeliveryQueued));

    // inject takes function, swid and parameter bytes; function 1 carries a big-endian value, so
    // 0x12 0x34 arrives as 0x1234 with swid 5.
    inject(1, 5, {0x12, 0x34});
    inject(0, 6, {0x56, 0x78});  // function 0: only traced
    drain();
    EXPECT_EQ(immediate.got(), (std::vector<std::pair<unsigned, unsigned>>{{5u, 0x1234u}}));
    // Even after drain() the queued subscriber has nothing: this report reaches immediate
    // subscribers only.
    EXPECT_TRUE(queued.got().empty());
}

// A handler that unsubscribes itself while the feature walks its subscribers.
struct LeavingListener : devio::Subscriber<devio::IFeature00c0DFUControl::ConfigReport> {
    // Unsubscribes from inside the callback. The feature is held weakly and locked only for this
    // call; if it is already gone, the call is just counted.
    void onConfigReport(unsigned, unsigned short) override
    {
        ++calls;
        if (auto f = feature.lock())
            unsubscribe(f);
    }
    std::weak_ptr<devio::IFeature00c0DFUControl> feature;
    std::atomic<int> calls{0};
};

TEST_F(FwFeatureTest, ModeReplySubscriberMayLeaveDuringTheCall)
{
    scripted(0x00C0);
    auto c0 = device->feature<devio::IFeature00c0DFUControl>();
    ASSERT_TRUE(c0);
    LeavingListener a, b;
    a.feature = b.feature = c0;
    ASSERT_TRUE(a.subscribe(c0, devio::DeliveryImmediate));
    ASSERT_TRUE(b.subscribe(c0, devio::DeliveryImmediate));
    inject(1, 5, {0x00, 0x01});
    inject(1, 5, {0x00, 0x02});
    // Each listener counts one: both received the first report and left during it, so the second
    // report found no subscribers.
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
}

// --- 0x00D0 ---

struct StatusListener : devio::Subscriber<devio::IFeature00d0DFU::Report> {
    // Records the packet number and reply bytes of each status event under the lock.
    void onDfuStatus(unsigned packet, std::vector<Byte> data) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back({packet, data});
    }
    std::vector<std::pair<unsigned, Bytes>> got()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::pair<unsigned, Bytes>> events;
};

Bytes packetBytes(Byte first)
{
    // Sixteen bytes counting up from first, wrapping in Byte: packetBytes(0x40) gives 0x40 through
    // 0x4F.
    Bytes b(16);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = Byte(first + i);
    return b;
}

TEST_F(FwFeatureTest, FirmwareTransferRequests)
{
    auto h = scripted(0x00D0);
    auto dfu = device->feature<devio::IFeature00d0DFU>();
    ASSERT_TRUE(dfu) << devio::errcode;
    devio::DfuStatus status = 0;
    const Bytes p = packetBytes(0x40);
    // DfuStart uses function 4. DFUSendPacket takes its function from the packet number: 0→1, 1→2,
    // 2→3 and 3→0, so 0xFFFFFFFF lands on 0 and 4 on 1. Packets are sent as given, even two bytes
    // long. Restart uses function 5 with the low byte of its argument, so 511 gives 0xFF.
    runTable({
        {"DfuStart", [&] { return dfu->DfuStart(p, status, nullptr); }, 4, p},
        {"DFUSendPacket(0)", [&] { return dfu->DFUSendPacket(0, p); }, 1, p},
        {"DFUSendPacket(1)", [&] { return dfu->DFUSendPacket(1, p); }, 2, p},
        {"DFUSendPacket(2)", [&] { return dfu->DFUSendPacket(2, p); }, 3, p},
        {"DFUSendPacket(3)", [&] { return dfu->DFUSendPacket(3, p); }, 0, p},
        {"DFUSendPacket(max) wraps", [&] { return dfu->DFUSendPacket(0xFFFFFFFFu, p); }, 0, p},
        {"a packet is sent as given",
         [&] {
             return dfu->DFUSendPacket(4, {0xAA, 0xBB});
         },
         1,
         {0xAA, 0xBB}},
        {"Restart(0)", [&] { return dfu->Restart(0); }, 5, {0x00}},
        {"Restart(511)", [&] { return dfu->Restart(511); }, 5, {0xFF}},
    });
}

TEST_F(FwFeatureTest, FirmwareTransferStatusAndEvents)
{
    auto h = scripted(0x00D0);
    auto dfu = device->feature<devio::IFeature00d0DFU>();
    ASSERT_TRUE(dfu);
    StatusListener now;
    ASSERT_TRUE(now.subscribe(dfu, devio::DeliveryImmediate));
    const Bytes p = packetBytes(0);

    // DfuStart: status from byte 4, reply copied only when asked.
    h->reply(4, {0, 0, 0, 0, 0x01, 0x99});
    devio::DfuStatus status = 0;
    // The status comes from byte 4, here 1; with nullptr no reply is copied.
    ASSERT_TRUE(dfu->DfuStart(p, status, nullptr));
    EXPECT_EQ(status, 1u);
    Bytes reply;
    ASSERT_TRUE(dfu->DfuStart(p, status, &reply));
    // The copy holds all sixteen parameter bytes, not just the six scripted, so 0x99 stays at
    // index 5.
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(reply[5], 0x99);
    EXPECT_TRUE(now.got().empty());  // DfuStart produces nothing

    // A reply too short to hold the status fails and leaves everything alone.
    model->addFault(sim::Fault::truncate(7).on(0x00D0, 4));
    status = 77;
    reply = {1, 2};
    EXPECT_FALSE(dfu->DfuStart(p, status, &reply));
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);
    EXPECT_EQ(status, 77u);
    EXPECT_EQ(reply, (Bytes{1, 2}));

    // An error status still returns true and produces the event with the reply.
    h->reply(0, {0, 0, 0, 4, 0x05});
    // Packet 3 goes out on function 0. The event's packet number comes from bytes 0–3 big-endian
    // (0, 0, 0, 4 gives 4), and the whole 16-byte reply travels with it, holding status 0x05 in
    // byte 4.
    ASSERT_TRUE(dfu->DFUSendPacket(3, p));
    auto events = now.got();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 4u);
    ASSERT_EQ(events[0].second.size(), 16u);
    EXPECT_EQ(events[0].second[4], 0x05);

    // A failing packet produces nothing.
    h->error(1, sim::Hpp20Error::HardwareError);
    // Packet 0 goes out on function 1, made to fail here; the event count stays at one.
    EXPECT_FALSE(dfu->DFUSendPacket(0, p));
    EXPECT_EQ(devio::errcode, 44u + sim::Hpp20Error::HardwareError);
    EXPECT_EQ(now.got().size(), 1u);

    // Device events: four bytes and more are produced, shorter ones are not.
    inject(0, 0, {0x00, 0x00, 0x12, 0x34});
    inject(2, 0, {0x00, 0x00, 0x00}, 0x10);  // a short report: 3 parameter bytes
    events = now.got();
    // Only the four-byte event is added; the three-byte one is dropped.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, 0x1234u);
    EXPECT_EQ(Bytes(events[1].second.begin(), events[1].second.begin() + 4), (Bytes{0x00, 0x00, 0x12, 0x34}));
}

TEST_F(FwFeatureTest, QueuedStatusArrivesAfterTheSend)
{
    auto h = scripted(0x00D0);
    auto dfu = device->feature<devio::IFeature00d0DFU>();
    ASSERT_TRUE(dfu);
    StatusListener later;
    ASSERT_TRUE(later.subscribe(dfu, devio::DeliveryQueued));
    // Packet 1 goes out on function 2, and this reply names packet 2.
    h->reply(2, {0, 0, 0, 2, 0x01});
    ASSERT_TRUE(dfu->DFUSendPacket(1, packetBytes(0)));
    // With queued delivery nothing arrives until drain() runs the queue.
    EXPECT_TRUE(later.got().empty());
    drain();
    ASSERT_EQ(later.got().size(), 1u);
    EXPECT_EQ(later.got()[0].first, 2u);
}

}  // namespace
}  // namespace devio_test
