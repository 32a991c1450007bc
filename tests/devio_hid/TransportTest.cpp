// The HID device transport over the simulated HID stack: report choice and
// padding, write errors and their mapping, the exclusive-access recovery,
// input filtering, the input-thread rules, response timing and the
// Bluetooth Low Energy input path.
#include <cerrno>

#include "HidFixture.h"
#include "sim/models/CoreFeatures.h"

namespace hidtest {
namespace {

// Usage page 0xFF00 with usage 1, 2 or 4; the cases below show these give report 0x10 of 7 bytes,
// 0x11 of 20 bytes and 0x12 of 64 bytes.
constexpr Collection kShort{0xFF00, 1};
constexpr Collection kLong{0xFF00, 2};
constexpr Collection kVeryLong{0xFF00, 4};
// Usage page 0xFF43 with a mask as usage: mask 3 offers the short and long reports, mask 4 only
// the very long one.
constexpr Collection vendorPage(uint32_t mask) { return {0xFF43, mask}; }

// Replaces the default collections of the spec entirely, so a test controls which reports the
// transport may use.
SimDeviceSpec specWith(std::vector<Collection> collections, std::string transport = "USB", uint32_t pid = 0x5A30)
{
    auto spec = SimDeviceSpec::hidpp(pid, "Transport Test", false, false, false);
    spec.collections = std::move(collections);
    spec.transport = std::move(transport);
    return spec;
}

// A classic Bluetooth node that the Bluetooth double knows as paired and connected.
SimDeviceSpec pairedBluetoothSpec(const std::string& address, uint32_t pid = 0xB030)
{
    // Side effect: registers the address with the Bluetooth double as paired and connected, so
    // call it before plugging the node.
    auto spec = specWith({kShort, kLong}, "Bluetooth", pid);
    spec.extraStrings["DeviceAddress"] = address;
    platform::bluetooth::AddPairedDevice(address, "Q620", true, 0x2F5A, static_cast<uint16_t>(pid));
    return spec;
}

// ---- report choice: collections x request size ----

struct ReportCase {
    const char* name;
    std::vector<Collection> collections;
    size_t size;
    // Written over the request's first byte, which the transport replaces with the report ID it
    // chooses.
    Byte firstByte;
    Byte expectedId;  // 0: refused with error 1
    // The full written length after zero padding.
    size_t expectedLength;
};

class ReportChoice : public HidTest, public ::testing::WithParamInterface<ReportCase> {};

// The report is chosen by request size and the collections present, not by the first byte. For
// example, 8 bytes with short and long present go out as 0x11 padded with zeros from byte 8 to
// byte 19, 20 bytes in all.
TEST_P(ReportChoice, SmallestSupportedReportPaddedWithZeros)
{
    const ReportCase& c = GetParam();
    const uint64_t node = world->plug(specWith(c.collections), nullptr);
    auto device = transportFor(node);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->open());
    // Filling with 0xA5 makes the zero padding distinguishable from the request's own bytes.
    Bytes request(c.size, 0xA5);
    request[0] = c.firstByte;
    const bool ok = device->write(request, false);
    // A request no offered report can carry fails with ErrGeneric and nothing is written.
    if (c.expectedId == 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(devio::errcode, devio::ErrGeneric);
        EXPECT_TRUE(world->written(node).empty());
        return;
    }
    ASSERT_TRUE(ok) << "error " << devio::errcode;
    Bytes expected = request;
    expected[0] = c.expectedId;
    expected.resize(c.expectedLength, 0);
    EXPECT_EQ(world->written(node), std::vector<Bytes>{expected});
}

// Page 0xFF00 with usage 3 matches none of the three reports, while vendor page 0xFF43 with mask 3
// gives short and long; a 21-byte request needs the very long report. The last argument names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(
    SizesAndCollections, ReportChoice,
    ::testing::Values(ReportCase{"FiveBytesOnAllThreeGoShort", {kShort, kLong, kVeryLong}, 5, 0x10, 0x10, 7},
                      ReportCase{"SevenBytesMarkedLongStillGoShort", {kShort, kLong, kVeryLong}, 7, 0x11, 0x10, 7},
                      ReportCase{"EightBytesGoLong", {kShort, kLong}, 8, 0x10, 0x11, 20},
                      ReportCase{"TwentyOneBytesWithoutVeryLongAreRefused", {kShort, kLong}, 21, 0x11, 0, 0},
                      ReportCase{"TwentyOneBytesGoVeryLong", {kShort, kLong, kVeryLong}, 21, 0x11, 0x12, 64},
                      ReportCase{"LongOnlyCarriesShortRequests", {kLong}, 5, 0x10, 0x11, 20},
                      ReportCase{"ShortOnlyRefusesEightBytes", {kShort}, 8, 0x10, 0, 0},
                      ReportCase{"VeryLongOnlyCarriesTwentyBytes", {kVeryLong}, 20, 0x11, 0x12, 64},
                      ReportCase{"VendorPageMaskThreeIsShort", {vendorPage(3)}, 5, 0x11, 0x10, 7},
                      ReportCase{"VendorPageMaskThreeIsLong", {vendorPage(3)}, 20, 0x11, 0x11, 20},
                      ReportCase{"VendorPageMaskThreeRefusesVeryLong", {vendorPage(3)}, 21, 0x12, 0, 0},
                      ReportCase{"VendorPageMaskFourIsVeryLongOnly", {vendorPage(4)}, 5, 0x10, 0x12, 64},
                      ReportCase{
                          "OtherPagesAndUsagesChangeNothing", {{0xFF01, 1}, {0xFF00, 3}, kLong}, 5, 0x10, 0x11, 20},
                      ReportCase{"NoHidppCollectionRefusesEverything", {{0xFF00, 3}}, 5, 0x10, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- write errors: errno x bus type ----

struct WriteErrorCase {
    const char* name;
    // The errno the simulated transport returns for the failed write.
    int error;
    const char* transport;
    devio::ErrorCode expected;
    // The value expected in errcode_sys.
    std::uint64_t system;
    // Whether the failure should start the exclusive-access recovery.
    bool recovery;
};

class WriteErrors : public HidTest, public ::testing::WithParamInterface<WriteErrorCase> {};

// One write fails with the case's errno; the error code, the system code, the write event and any
// disconnect must agree. Only EBUSY on Bluetooth starts recovery and reports NotConnected with
// system code 0.
TEST_P(WriteErrors, MapToErrorSystemCodeAndRecovery)
{
    const WriteErrorCase& c = GetParam();
    // Bluetooth cases use the paired spec so the transport can find the node's address in the
    // Bluetooth double.
    const bool bluetooth = std::string(c.transport) == "Bluetooth";
    const uint64_t node = world->plug(
        bluetooth ? pairedBluetoothSpec("10-20-30-40-50-61") : specWith({kShort, kLong}, c.transport), nullptr);
    sim::hid::TransportFaults faults;
    faults.failWrites = 1;
    faults.writeErrno = c.error;
    world->setFaults(node, faults);
    auto device = transportFor(node);
    ASSERT_TRUE(device->open());
    WriteLog writes;
    ConnectLog connects;
    ASSERT_TRUE(writes.attach(device));
    ASSERT_TRUE(connects.attach(device));

    EXPECT_FALSE(device->write({0x10, 0xFF, 0x00, 0x1F}, false));
    EXPECT_EQ(devio::errcode, c.expected);
    EXPECT_EQ(devio::errcode_sys, c.system);
    EXPECT_EQ(device->inRecovery(), c.recovery);
    ASSERT_EQ(writes.log.size(), 1u);
    const WriteEvent event = writes.log.values()[0];
    // The event carries the report as sent: four bytes padded to the 7-byte short report.
    EXPECT_EQ(event.report, (Bytes{0x10, 0xFF, 0x00, 0x1F, 0, 0, 0}));
    EXPECT_EQ(event.error, c.expected);
    EXPECT_EQ(event.system, static_cast<unsigned>(c.system));
    EXPECT_EQ(connects.log.values(), c.recovery ? std::vector<std::string>{"disconnect"} : std::vector<std::string>{});
    EXPECT_EQ(device->connected(), !c.recovery);
    writes.detach();
    connects.detach();
}

INSTANTIATE_TEST_SUITE_P(
    ErrnoByBusType, WriteErrors,
    ::testing::Values(
        WriteErrorCase{"PipeUsbIsSpurious", EPIPE, "USB", devio::ErrSpuriousWrite, 0xE000404F, false},
        WriteErrorCase{"InterruptUsbIsSpurious", EINTR, "USB", devio::ErrSpuriousWrite, 0xE00002EB, false},
        WriteErrorCase{"IoUsbIsWriteError", EIO, "USB", devio::ErrWriteFailed, 0xE00002BC, false},
        WriteErrorCase{"BusyUsbIsWriteError", EBUSY, "USB", devio::ErrWriteFailed, 0xE00002C5, false},
        WriteErrorCase{"NoDeviceUsbIsWriteError", ENODEV, "USB", devio::ErrWriteFailed, 0xE00002C0, false},
        WriteErrorCase{"BusyBluetoothStartsRecovery", EBUSY, "Bluetooth", devio::NotConnected, 0, true},
        WriteErrorCase{"PipeBluetoothIsSpurious", EPIPE, "Bluetooth", devio::ErrSpuriousWrite, 0xE000404F, false},
        WriteErrorCase{"IoBluetoothIsWriteError", EIO, "Bluetooth", devio::ErrWriteFailed, 0xE00002BC, false},
        WriteErrorCase{"NoDeviceBluetoothIsWriteError", ENODEV, "Bluetooth", devio::ErrWriteFailed, 0xE00002C0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// On Bluetooth an EBUSY write starts recovery, which pings every recovery period until a write
// succeeds and then reports connected again.
TEST_F(HidTest, ExclusiveAccessOnBluetoothPingsUntilAWriteSucceeds)
{
    // A 10 ms period keeps the ping rounds short enough to pump through.
    devio::MacOSDevice::setRecoveryPeriodMs(10);
    const uint64_t node = world->plug(pairedBluetoothSpec("10-20-30-40-50-62"), nullptr);
    sim::hid::TransportFaults faults;
    faults.failWrites = 4;  // the request and three pings
    faults.writeErrno = EBUSY;
    world->setFaults(node, faults);
    auto device = transportFor(node);
    ASSERT_TRUE(device->open());
    ConnectLog connects;
    ASSERT_TRUE(connects.attach(device));

    // The refused request carries 0x02 0x1A; the ping seen below is 0x00 0x1F, so recovery sends
    // its own ping rather than repeating the request.
    EXPECT_FALSE(device->write({0x10, 0xFF, 0x02, 0x1A}, true));
    EXPECT_EQ(devio::errcode, devio::NotConnected);
    EXPECT_TRUE(device->inRecovery());
    EXPECT_FALSE(device->connected());
    // A second refusal while recovering starts nothing new.
    EXPECT_FALSE(device->write({0x10, 0xFF, 0x02, 0x1A}, true));

    ASSERT_TRUE(pumpUntil([&] { return !device->inRecovery(); }));
    EXPECT_EQ(connects.log.values(), (std::vector<std::string>{"disconnect", "connect"}));
    // Only the ping that got through reached the device.
    EXPECT_EQ(world->written(node), (std::vector<Bytes>{{0x10, 0xFF, 0x00, 0x1F, 0, 0, 0}}));
    EXPECT_TRUE(device->connected());
    // With recovery over, writes go through again; the 30 ms pump spans three recovery periods,
    // and the count of two shows no ping came after recovery.
    EXPECT_TRUE(device->write({0x10, 0xFF, 0x02, 0x1A}, false));
    pumpFor(30ms);  // no further ping once recovered
    EXPECT_EQ(world->written(node).size(), 2u);
    connects.detach();
}

// With every write failing, only the Bluetooth disconnect can end recovery; it ends it with a
// second disconnect event and no connect.
TEST_F(HidTest, BluetoothDisconnectEndsRecoveryWithoutConnect)
{
    devio::MacOSDevice::setRecoveryPeriodMs(10);
    const uint64_t node = world->plug(pairedBluetoothSpec("10-20-30-40-50-60"), nullptr);
    sim::hid::TransportFaults faults;
    // A negative count keeps writes failing, so no ping can succeed.
    faults.failWrites = -1;
    faults.writeErrno = EBUSY;
    world->setFaults(node, faults);
    auto device = transportFor(node);
    ASSERT_TRUE(device->open());
    // The address comes from the node's DeviceAddress string.
    EXPECT_EQ(device->getBTAddress(), "10-20-30-40-50-60");
    ConnectLog connects;
    ASSERT_TRUE(connects.attach(device));
    EXPECT_FALSE(device->write({0x10, 0xFF, 0x00, 0x1F}, false));
    ASSERT_TRUE(device->inRecovery());

    platform::bluetooth::SetConnected("10-20-30-40-50-60", false);
    ASSERT_TRUE(pumpUntil([&] { return connects.log.size() == 2; }));
    EXPECT_FALSE(device->inRecovery());
    EXPECT_EQ(connects.log.values(), (std::vector<std::string>{"disconnect", "disconnect"}));
    EXPECT_FALSE(device->connected());
    connects.detach();
}

// ---- input ----

TEST_F(HidTest, OnlyHidppReportsAreProducedAndUserInputIsNotLogged)
{
    // Only HID++ reports, and empty ones, reach subscribers; other report IDs are dropped, and
    // traces show them by ID and length only so their payload bytes never appear in the log.
    const uint64_t node = world->plug(specWith({kShort, kLong}), nullptr);
    auto device = transportFor(node);
    ReadLog reads;
    ASSERT_TRUE(reads.attach(device));  // the subscription opens the device
    ASSERT_TRUE(device->isReady());
    traceToConsole(4);
    // Stderr is captured at trace level 4 to check what the input path traces.
    testing::internal::CaptureStderr();
    world->inject(node, {0x02, 0xC1, 0xC2});              // dropped untraced
    world->inject(node, {0x20, 0xD1, 0xD2, 0xD3, 0xD4});  // traced by ID and length, not produced
    world->inject(node, {0x01, 0xE1, 0xE2});              // the same
    world->inject(node, {});                              // produced empty
    world->inject(node, {0x10, 0xFF, 0x00, 0x1F, 0x01, 0x02, 0x03});
    world->inject(node, Bytes(20, 0x11));
    const bool arrived = waitUntil([&] { return reads.log.size() == 3; });
    // The capture is read and traces restored before the ASSERT, so a timeout cannot leave stderr
    // captured.
    const std::string traces = testing::internal::GetCapturedStderr();
    restoreTraces();
    ASSERT_TRUE(arrived);
    const auto events = reads.log.values();
    EXPECT_EQ(events[0].report, Bytes{});
    EXPECT_EQ(events[0].length, 0u);
    EXPECT_EQ(events[1].report, (Bytes{0x10, 0xFF, 0x00, 0x1F, 0x01, 0x02, 0x03}));
    EXPECT_EQ(events[1].length, 7u);
    EXPECT_EQ(events[2].report, Bytes(20, 0x11));
    EXPECT_EQ(events[2].length, 20u);
    for (const auto& e : events) {
        EXPECT_FALSE(e.flag);
        EXPECT_EQ(e.number, 0u);
        // Reports are delivered on the device's input thread, never the test's own.
        EXPECT_NE(e.thread, std::this_thread::get_id());
    }
    EXPECT_NE(traces.find("[R]: 10 ff 00 1f 01 02 03"), std::string::npos) << traces;
    EXPECT_NE(traces.find("[R]: 20 (5 bytes)"), std::string::npos) << traces;
    EXPECT_NE(traces.find("[R]: 01 (3 bytes)"), std::string::npos) << traces;
    // None of the payload bytes of non-HID++ reports appear, and the 0x02 report leaves no trace
    // line at all.
    for (const char* hidden : {"d1", "e1", "c1", "[R]: 02"})
        EXPECT_EQ(traces.find(hidden), std::string::npos) << hidden;
    reads.detach();
}

// The device stays open while any read subscriber remains, with one session shared by both; the
// last detach closes it.
TEST_F(HidTest, TheLastReadSubscriberClosesTheDevice)
{
    const uint64_t node = world->plug(specWith({kShort, kLong}), nullptr);
    auto device = transportFor(node);
    ReadLog first, second;
    ASSERT_TRUE(first.attach(device));
    ASSERT_TRUE(second.attach(device, devio::DeliveryQueued));
    EXPECT_EQ(world->openSessions(node), 1u);
    first.detach();
    EXPECT_TRUE(device->isReady());
    EXPECT_EQ(world->openSessions(node), 1u);
    second.detach();
    EXPECT_FALSE(device->isReady());
    EXPECT_EQ(world->openSessions(node), 0u);
}

// A write that awaits a reply needs the input thread running, and must not be made from that
// thread, since the reply could never be read there.
TEST_F(HidTest, AReplyAwaitedWriteNeedsTheInputThreadAndAnotherThread)
{
    const uint64_t node = world->plug(specWith({kShort, kLong}), nullptr);
    auto device = transportFor(node);
    // Not open: a command cannot get its reply (27); a plain write is refused with 1.
    EXPECT_FALSE(device->write({0x10, 0xFF, 0x00, 0x1F}, true));
    EXPECT_EQ(devio::errcode, devio::ErrReaderNotRunning);
    EXPECT_FALSE(device->write({0x10, 0xFF, 0x00, 0x1F}, false));
    EXPECT_EQ(devio::errcode, devio::ErrGeneric);
    // An empty request is refused with ErrGeneric as well.
    EXPECT_FALSE(device->write({}, false));
    EXPECT_EQ(devio::errcode, devio::ErrGeneric);

    ReadLog reads;
    Log<devio::ErrorCode> fromHandler;
    Log<bool> inputThread;
    // The handler runs on the input thread, so its reply-awaited write must fail with
    // ErrWriteOnReaderThread and send nothing.
    reads.handler = [&](const Bytes&) {
        inputThread.add(device->on_input_thread());
        fromHandler.add(device->write({0x10, 0xFF, 0x00, 0x1F}, true) ? 0 : devio::errcode);
    };
    ASSERT_TRUE(reads.attach(device));
    world->inject(node, {0x10, 0xFF, 0x00, 0x1F, 0, 0, 0});
    ASSERT_TRUE(waitUntil([&] { return reads.log.size() == 1; }));
    EXPECT_EQ(fromHandler.values(), std::vector<devio::ErrorCode>{devio::ErrWriteOnReaderThread});
    EXPECT_EQ(inputThread.values(), std::vector<bool>{true}) << "the device knows its input thread";
    EXPECT_FALSE(device->on_input_thread());
    EXPECT_TRUE(world->written(node).empty());
    reads.detach();
}

// The handler detaches the only subscriber, so the device closes from its own input thread;
// afterwards it can be opened again and written to.
TEST_F(HidTest, AHandlerMayCloseTheDeviceOnItsOwnInputThread)
{
    const uint64_t node = world->plug(specWith({kShort, kLong}), nullptr);
    auto device = transportFor(node);
    ReadLog reads;
    reads.handler = [&](const Bytes&) { reads.detach(); };  // the last subscriber leaves: close on the input thread
    ASSERT_TRUE(reads.attach(device));
    world->inject(node, {0x10, 0xFF, 0x00, 0x1F, 0, 0, 0});
    ASSERT_TRUE(waitUntil([&] { return reads.log.size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return world->openSessions(node) == 0; }));
    EXPECT_FALSE(device->isReady());
    // It opens again with a new input thread.
    ASSERT_TRUE(device->open());
    EXPECT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1F}, false));
}

// ---- timing ----

TEST(ResponseTiming, TheTimeoutIsRaisedOnceForASlowDevice)
{
    // Only the first reply slower than the default 3000 ms raises the timeout, to 1.5 times that
    // reply, truncated. For example, 3000 leaves 3000, 3001 gives 4501, and a later 9000 still
    // leaves 4501; 4000 gives 6000 and 5000 then changes nothing.
    struct Case {
        std::vector<int> replies;
        std::vector<int> timeouts;
    };
    const Case cases[] = {
        {{4000, 5000}, {6000, 6000}}, {{3000, 3001, 9000}, {3000, 4501, 4501}}, {{100, 10000}, {3000, 15000}}};
    for (const auto& c : cases) {
        // A device with no handles is enough here, as only the timing arithmetic is used.
        devio::MacOSDevice device(nullptr, nullptr, nullptr);
        EXPECT_EQ(device.commandTimeoutInMs(), 3000);
        for (size_t i = 0; i < c.replies.size(); ++i) {
            device.setActualResponseTimeMs(c.replies[i]);
            EXPECT_EQ(device.commandTimeoutInMs(), c.timeouts[i]) << "after " << c.replies[i] << " ms";
        }
    }
}

// The time is measured from storeCommandTime to the last input report, so the injected 40 ms
// latency sets a lower bound.
TEST_F(HidTest, ResponseTimeRunsFromTheCommandToTheLastInputReport)
{
    // The model answers the ping, giving an input report to time.
    auto model = std::make_shared<sim::CoreDevice>();
    const uint64_t node = world->plug(specWith({kShort, kLong}), model);
    sim::hid::TransportFaults faults;
    faults.latency = 40ms;
    world->setFaults(node, faults);
    auto device = transportFor(node);
    ReadLog reads;
    ASSERT_TRUE(reads.attach(device));
    device->storeCommandTime();
    ASSERT_TRUE(device->write({0x10, 0xFF, 0x00, 0x1A}, false));  // root ping, software ID 10
    ASSERT_TRUE(waitUntil([&] { return reads.log.size() == 1; }));
    EXPECT_GE(device->lastResponseTimeMs(), 40);
    EXPECT_LT(device->lastResponseTimeMs(), 2000);
    reads.detach();
}

// ---- Bluetooth Low Energy input ----

TEST_F(HidTest, BleppPayloadsBecomeLongReportsOnTheInputThread)
{
    // Payloads handed to onBleppReport are produced as long reports: 0x11 0xFF followed by the
    // payload, without padding. 18 bytes give 20 in all; 19 would give 21, beyond the 20-byte long
    // report, and is dropped, as are -1 and 40.
    struct Case {
        int length;
        bool produced;
    };
    const uint64_t node = world->plug(specWith({kShort, kLong}, "Bluetooth Low Energy", 0xB020), nullptr);
    auto device = transportFor(node);
    ReadLog reads;
    ASSERT_TRUE(reads.attach(device));
    unsigned char payload[32];
    for (int i = 0; i < 32; ++i)
        payload[i] = static_cast<unsigned char>(0x40 + i);
    for (const Case c : {Case{18, true}, Case{19, false}, Case{-1, false}, Case{3, true}, Case{40, false}})
        device->onBleppReport(payload, c.length);
    // The marker arrives third, so the two payloads that were kept were delivered in call order,
    // ahead of it.
    world->inject(node, Bytes(7, 0x10));  // a marker through the HID road, after the BLE ones
    ASSERT_TRUE(waitUntil([&] { return reads.log.size() == 3; }));
    const auto events = reads.log.values();
    Bytes eighteen{0x11, 0xFF};
    eighteen.insert(eighteen.end(), payload, payload + 18);
    EXPECT_EQ(events[0].report, eighteen);
    EXPECT_EQ(events[1].report, (Bytes{0x11, 0xFF, 0x40, 0x41, 0x42}));
    EXPECT_EQ(events[2].report, Bytes(7, 0x10));
    // The BLE reports come on the same input thread as the HID marker.
    EXPECT_EQ(events[0].thread, events[2].thread);  // the input thread
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
    reads.detach();
}

}  // namespace
}  // namespace hidtest
