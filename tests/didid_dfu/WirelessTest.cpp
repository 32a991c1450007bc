// Updates of a device paired behind the receiver, end to end: DJ_ForceDFU and
// DJ_DFUAction, the update worker, the wireless engine, the receiver's
// update mode and the device's update model in the simulator, which checks
// what it received.
#include "CDFULite1.h"
#include "DFUSettings.h"
#include "WirelessRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace didid_test;
using UpdateFault = sim::UpdateFault;
using FaultKind = sim::UpdateFault::Kind;

namespace {

const sim::Bytes kLeaveBytes{'X', 'I', 'T'};

sim::Bytes EnterBytes(uint8_t index) { return {0x4C, 0x54, index}; }

// The packages that carried image data, in order.
std::vector<sim::DeviceUpdate::Package> DataPackages(const sim::DeviceUpdate& update)
{
    std::vector<sim::DeviceUpdate::Package> out;
    for (const auto& p : update.packages())
        if ((p.control & (CDFULite1::kControlCheck | CDFULite1::kControlReset)) == 0 && !p.resend)
            out.push_back(p);
    return out;
}

size_t CountEvents(const std::vector<Event>& events, DJ_EVENTTYPE type, uint64_t parameter)
{
    return size_t(std::count_if(events.begin(), events.end(),
                                [&](const Event& e) { return e.type == type && e.parameter == parameter; }));
}

::testing::AssertionResult ProgressRises(const std::vector<uint64_t>& percents)
{
    for (size_t i = 1; i < percents.size(); ++i)
        if (percents[i] <= percents[i - 1])
            return ::testing::AssertionFailure() << "progress " << percents[i] << " after " << percents[i - 1];
    if (!percents.empty() && percents.back() > 100)
        return ::testing::AssertionFailure() << "progress " << percents.back();
    return ::testing::AssertionSuccess();
}

// The device's record holds the status the update ended with, unless it
// changed since: the worker's status pass changed it (the client heard of
// it), or the device left (a failed device reset by the recovery comes back
// in update mode, as another device).
::testing::AssertionResult RecordHolds(WirelessWorld& w, DJ_DFUSTATUS status)
{
    _DJ_DEVICEINFO info;
    if (DJ_GetDeviceInfo(w.device, &info) != DJ_SUCCESS) {
        if (IndexOfEvent(w.world.client.Events(), DJ_EVENT_DEVICE_REMOVAL, w.device) != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no record, and no removal";
    }
    if (info.DFUStatus == uint32_t(status))
        return ::testing::AssertionSuccess();
    const bool announced = WaitUntil([&] {
        const auto changes = w.world.client.Events(DJ_EVENT_DFU_STATUS_CHANGED);
        for (auto it = changes.rbegin(); it != changes.rend(); ++it)
            if (it->handle == w.device)
                return it->parameter == info.DFUStatus;
        return false;
    });
    if (announced)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the record holds " << info.DFUStatus << ", not " << status;
}

}  // namespace

// The whole update of each kind of device: the client sees it begin, the
// milestones and the progress, and its success; the device received exactly
// the file, nothing before it came up in update mode, the reset last, and
// comes back with the new firmware.
TEST(WirelessUpdate, EndToEnd)
{
    for (const bool hidpp20 : {true, false}) {
        SCOPED_TRACE(hidpp20 ? "HID++ 2.0" : "HID++ 1.0");
        WirelessWorld::Options options;
        options.hidpp20 = hidpp20;
        options.registerTimeoutMs = DFUTimes::kAnsweredMs;  // every reply comes, however late
        WirelessWorld w(options);
        const uint64_t d = w.device;
        const Data image = WirelessImage(4500);  // 300 packages
        w.world.client.Clear();
        ASSERT_EQ(w.Force(image), DJ_SUCCESS);
        ASSERT_EQ(w.Result(d), uint64_t(DJ_DFU_SUCCEEDED));

        const auto events = w.world.client.Events();
        const std::vector<size_t> order{
            IndexOfEvent(events, DJ_EVENT_DFU_STATUS_CHANGED, d, DJ_DFU_INITIATED),
            IndexOfEvent(events, DJ_EVENT_DFU_MILESTONE, d, 0),
            IndexOfEvent(events, DJ_EVENT_DFU_MILESTONE, d, 2),
            IndexOfEvent(events, DJ_EVENT_DFU_PROGRESS, d),
            IndexOfEvent(events, DJ_EVENT_DFU_MILESTONE, d, 3),
            IndexOfEvent(events, DJ_EVENT_DFU_MILESTONE, d, 4),
            IndexOfEvent(events, DJ_EVENT_DFU_STATUS_CHANGED, d, DJ_DFU_SUCCEEDED),
        };
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos)
            << ::testing::PrintToString(order);
        EXPECT_EQ(MilestonesOf(events), (std::vector<uint64_t>{0, 2, 3, 4}));
        const auto percents = Progress(events);
        EXPECT_TRUE(ProgressRises(percents));
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), 100u);
        EXPECT_EQ(IndexOfEvent(events, DJ_EVENT_DFU_BATTERY_CHECK, d), std::string::npos);

        EXPECT_EQ(w.update->received(), PaddedImage(image));
        EXPECT_EQ(w.Receiver().refusedPackages(), 0u);  // none before the link came up in update mode
        const auto packages = w.update->packages();
        ASSERT_FALSE(packages.empty());
        EXPECT_EQ(packages.front().control, CDFULite1::kControlStart);
        EXPECT_EQ(packages.back().control, CDFULite1::kControlReset);
        EXPECT_EQ(w.update->resets(), 1u);
        EXPECT_EQ(w.update->resends(), 0u);
        EXPECT_EQ(w.UpdateRegisterWrites(), (std::vector<sim::Bytes>{EnterBytes(1), kLeaveBytes}));
        if (hidpp20) {
            EXPECT_EQ(w.dfu->entries(), 1u);
        }

        // Back in application mode with the new firmware, the same device to the client.
        EXPECT_TRUE(WaitUntil([&] {
            const auto slot = w.Receiver().slot(1);
            return slot && slot->linked && !slot->inUpdateMode;
        }));
        EXPECT_TRUE(WaitUntil([&] { return w.world.Info(d).RadioStatus == 0; }));
        const FirmwareVersion version = w.DeviceVersion();
        EXPECT_EQ(version.major, 0x41);
        EXPECT_EQ(version.minor, 0x03);
        EXPECT_EQ(version.build, 0x0020);
        EXPECT_EQ(w.world.Info(d).DFUStatus, uint32_t(DJ_DFU_SUCCEEDED));

        const auto stats = w.LastStatistics();
        ASSERT_EQ(stats.size(), 10u);
        EXPECT_EQ(stats[1], "Lumisk");
        EXPECT_EQ(stats[3], "SUCCESS");
        EXPECT_EQ(stats[5], "299");  // the full packages
        EXPECT_EQ(stats[6], "0");
        EXPECT_EQ(stats[7], "0");
        EXPECT_EQ(stats[8], "0");
        EXPECT_EQ(stats[9], "");
    }
}

// How an image is cut into packages: 15 bytes each, the last one filled with
// 0xFF, control 0x02 first and then the toggle; progress only for images of
// 1500 bytes or more. A non-silent update leaves the device in update mode.
TEST(WirelessUpdate, Packages)
{
    const struct {
        size_t size;
        size_t packages;
        bool progress;
    } cases[] = {{1, 1, false},      {15, 1, false},    {30, 2, false},   {31, 3, false},
                 {1499, 100, false}, {1500, 100, true}, {4499, 300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        WirelessWorld w;
        const Data image = WirelessImage(c.size);
        w.world.client.Clear();
        ASSERT_EQ(w.Force(image, 0), DJ_SUCCESS);
        ASSERT_EQ(w.Result(w.device), uint64_t(DJ_DFU_SUCCEEDED));
        const auto packages = DataPackages(*w.update);
        ASSERT_EQ(packages.size(), c.packages);
        Data sent;
        for (size_t i = 0; i < packages.size(); ++i) {
            const uint8_t expected = i == 0 ? CDFULite1::kControlStart : uint8_t(i % 2);
            ASSERT_EQ(packages[i].control, expected) << "package " << i;
            ASSERT_EQ(packages[i].data.size(), 15u);
            sent.insert(sent.end(), packages[i].data.begin(), packages[i].data.end());
        }
        EXPECT_EQ(sent, PaddedImage(image));
        EXPECT_TRUE(w.update->imageGood());
        EXPECT_EQ(w.update->resets(), 0u);
        EXPECT_TRUE(w.Receiver().slot(1)->inUpdateMode);
        const auto percents = Progress(w.world.client.Events());
        EXPECT_TRUE(ProgressRises(percents));
        if (c.progress) {
            ASSERT_FALSE(percents.empty());
            EXPECT_EQ(percents.back(), 100u);
        } else {
            EXPECT_TRUE(percents.empty()) << ::testing::PrintToString(percents);
        }
    }
}

// What the device answers decides the end: resends, restarts counted every
// second request and bounded, the error bit, a lost link, an image check
// that never passes, the limits of the settings, a low battery.
TEST(WirelessUpdate, StatusScripts)
{
    struct Row {
        const char* name;
        std::function<void(WirelessWorld::Options&)> options;
        std::function<void(WirelessWorld&)> arrange;
        DJ_DFUSTATUS status;
        std::optional<DJ_STATUS> result;  // the transfer's, in the statistics line
        const char* restarts;             // counted (nullptr: not looked at)
        size_t restartMilestones;
        std::function<void(WirelessWorld&)> check;
    };
    auto fault = [](UpdateFault f) { return [f](WirelessWorld& w) { w.update->addFault(f); }; };
    auto none = [](WirelessWorld::Options&) {};
    auto stat = [](size_t field, const char* value) {
        return [field, value](WirelessWorld& w) { EXPECT_EQ(w.LastStatistics().at(field), value); };
    };
    const Row rows[] = {
        {"busy three times", none, fault(UpdateFault::at(FaultKind::Busy, 4, 3)), DJ_DFU_SUCCEEDED, DJ_SUCCESS, "0", 0,
         [](WirelessWorld& w) {
             EXPECT_EQ(w.update->resends(), 3u);
             EXPECT_EQ(w.LastStatistics().at(6), "3");
         }},
        {"one restart request", none, fault(UpdateFault::at(FaultKind::Restart, 5)), DJ_DFU_SUCCEEDED, DJ_SUCCESS, "0",
         0, [](WirelessWorld& w) { EXPECT_EQ(w.update->restarts(), 1u); }},
        {"two restart requests", none, fault(UpdateFault::at(FaultKind::Restart, 5, 2)), DJ_DFU_SUCCEEDED, DJ_SUCCESS,
         "1", 1, [](WirelessWorld& w) { EXPECT_EQ(w.update->restarts(), 2u); }},
        {"twelve restart requests", none, fault(UpdateFault::at(FaultKind::Restart, 5, 12)), DJ_DFU_FAILED,
         DJ_GENERIC_DFU_ERROR, "6", 11, [](WirelessWorld& w) { EXPECT_EQ(w.update->restarts(), 11u); }},
        {"a restart request on the last package counts", none, fault(UpdateFault::at(FaultKind::Restart, 19)),
         DJ_DFU_SUCCEEDED, DJ_SUCCESS, "1", 1, nullptr},
        // The request is taken: the device drops its link before its answer is back.
        {"the link drops before the answer to the request", [](WirelessWorld::Options& o) { o.hidpp20 = false; },
         [](WirelessWorld& w) { w.Receiver().addFault(sim::RegisterFault::delayBy(Millis(60)).on(0xF0, 0x80).at(1)); },
         DJ_DFU_SUCCEEDED, DJ_SUCCESS, "0", 0, nullptr},
        {"error bit", none, fault(UpdateFault::at(FaultKind::Error, 3)), DJ_DFU_UNRECOVERABLE, DJ_CRITICAL_ERROR, "0",
         0, [](WirelessWorld& w) { EXPECT_EQ(w.update->resets(), 1u); }},
        {"link lost, back in time", none, fault(UpdateFault::linkLoss(6, Millis(30))), DJ_DFU_SUCCEEDED, DJ_SUCCESS,
         "0", 0,
         [](WirelessWorld& w) {
             EXPECT_EQ(w.LastStatistics().at(7), "1");
             EXPECT_EQ(w.update->received(), PaddedImage(WirelessImage(300)));
         }},
        {"link lost, back too late", none,
         [](WirelessWorld& w) {
             GetDFUSettings().DefaultTotalAcceptableDelayInMS = 100;
             w.update->addFault(UpdateFault::linkLoss(6, Millis(500)));
         },
         DJ_DFU_FAILED, DJ_DEVICE_ERROR, "0", 0, nullptr},
        {"link lost for good", none,
         [](WirelessWorld& w) {
             GetDFUSettings().DefaultTotalAcceptableDelayInMS = 100;
             w.update->addFault(UpdateFault::linkLoss(6, std::nullopt));
         },
         DJ_DFU_FAILED, DJ_DEVICE_ERROR, "0", 0, nullptr},
        {"busy for ever", none,
         [](WirelessWorld& w) {
             // Short from the first package on: before, the same time bounds
             // the device's coming up in update mode.
             w.Receiver().addFault(sim::RegisterFault::call([] { GetDFUSettings().DefaultMaxDFUAckTimeInMS = 150; })
                                       .on(0xE2, 0x82)
                                       .at(1));
             w.update->addFault(UpdateFault::at(FaultKind::Busy, 2, -1));
         },
         DJ_DFU_FAILED, DJ_GENERIC_DFU_ERROR, "0", 0,
         [](WirelessWorld& w) {
             EXPECT_LT(std::stoi(w.LastStatistics().at(4)), 1500);  // milliseconds of the transfer
             EXPECT_GE(std::stoi(w.LastStatistics().at(6)), 2);
         }},
        {"an image check that never passes", [](WirelessWorld::Options& o) { o.update.checkNeverGood = true; },
         [](WirelessWorld&) {
             GetDFUSettings().DefaultMaxRestarts = 2;
             GetDFUSettings().DefaultMaxTimeRequiredForCRCInMS = 20;
         },
         DJ_DFU_FAILED, DJ_GENERIC_DFU_ERROR, "3", 3,
         [](WirelessWorld& w) {
             EXPECT_EQ(w.update->restarts(), 2u);
             EXPECT_GE(w.update->resets(), 3u);  // before each restart (the recovery's finds it away)
         }},
        {"a restart during the image check", none, fault(UpdateFault::checkRestart()), DJ_DFU_SUCCEEDED, DJ_SUCCESS,
         "1", 1, [](WirelessWorld& w) { EXPECT_EQ(w.update->restarts(), 1u); }},
        {"restarts off", [](WirelessWorld::Options& o) { o.update.checkNeverGood = true; },
         [](WirelessWorld&) {
             GetDFUSettings().DefaultMaxRestarts = 0;
             GetDFUSettings().DefaultMaxTimeRequiredForCRCInMS = 20;
         },
         DJ_DFU_FAILED, DJ_GENERIC_DFU_ERROR, "0", 0,
         [](WirelessWorld& w) {
             EXPECT_EQ(w.update->restarts(), 0u);
             EXPECT_EQ(w.update->resets(), 1u);  // the recovery's
         }},
        {"two sends at most, busy twice", none,
         [](WirelessWorld& w) {
             GetDFUSettings().DefaultMaxSinglePacketAttempts = 2;
             w.update->addFault(UpdateFault::at(FaultKind::Busy, 3, 2));
         },
         DJ_DFU_SUCCEEDED, DJ_SUCCESS, "0", 0, stat(6, "2")},
        {"two sends at most, busy three times", none,
         [](WirelessWorld& w) {
             GetDFUSettings().DefaultMaxSinglePacketAttempts = 2;
             w.update->addFault(UpdateFault::at(FaultKind::Busy, 3, 3));
         },
         DJ_DFU_FAILED, DJ_GENERIC_DFU_ERROR, "0", 0, stat(6, "2")},
        {"a lost reply", [](WirelessWorld::Options& o) { o.registerTimeoutMs = 300; },
         fault(UpdateFault::at(FaultKind::LostReply, 4)), DJ_DFU_SUCCEEDED, DJ_SUCCESS, "0", 0,
         [](WirelessWorld& w) {
             EXPECT_GE(w.update->resends(), 1u);
             EXPECT_TRUE(w.update->imageGood());  // not stored twice
         }},
        {"a device that never drops", [](WirelessWorld::Options& o) { o.update.dropsOnRequest = false; },
         [](WirelessWorld&) { GetDFUSettings().DefaultMaxDFUAckTimeInMS = 150; }, DJ_DFU_FAILED, std::nullopt, nullptr,
         0,
         [](WirelessWorld& w) {
             EXPECT_TRUE(DataPackages(*w.update).empty());
             EXPECT_EQ(MilestonesOf(w.world.client.Events()), (std::vector<uint64_t>{0}));
             EXPECT_EQ(w.UpdateRegisterWrites(), (std::vector<sim::Bytes>{EnterBytes(1), kLeaveBytes}));
         }},
        {"low battery", none,
         [](WirelessWorld& w) {
             w.battery->changeLevel(*w.mouse, {20, 10, 0});
         },
         DJ_DFU_AVAILABLE, std::nullopt, nullptr, 0,
         [](WirelessWorld& w) {
             EXPECT_EQ(w.world.client.Events(DJ_EVENT_DFU_BATTERY_CHECK),
                       (std::vector<Event>{{DJ_EVENT_DFU_BATTERY_CHECK, w.device, 1}}));
             EXPECT_EQ(w.dfu->entries(), 0u);
         }},
        {"charging", none,
         [](WirelessWorld& w) {
             w.battery->changeLevel(*w.mouse, {80, 60, 1});
         },
         DJ_DFU_AVAILABLE, std::nullopt, nullptr, 0,
         [](WirelessWorld& w) {
             EXPECT_EQ(w.world.client.Events(DJ_EVENT_DFU_BATTERY_CHECK),
                       (std::vector<Event>{{DJ_EVENT_DFU_BATTERY_CHECK, w.device, 2}}));
             EXPECT_EQ(w.dfu->entries(), 0u);
             EXPECT_EQ(w.UpdateRegisterWrites(), (std::vector<sim::Bytes>{kLeaveBytes}));  // the recovery's
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WirelessWorld::Options options;
        row.options(options);
        WirelessWorld w(options);
        row.arrange(w);
        const Data image = WirelessImage(300);  // 20 packages
        w.world.client.Clear();
        ASSERT_EQ(w.Force(image), DJ_SUCCESS);
        ASSERT_EQ(w.Result(w.device), uint64_t(row.status));
        EXPECT_TRUE(RecordHolds(w, row.status));
        const auto events = w.world.client.Events();
        EXPECT_EQ(CountEvents(events, DJ_EVENT_DFU_MILESTONE, 10), row.restartMilestones);
        if (row.result) {
            const auto stats = w.LastStatistics();
            ASSERT_EQ(stats.size(), 10u);
            EXPECT_EQ(stats[3], *row.result == DJ_SUCCESS ? "SUCCESS" : "FAILURE");
            EXPECT_EQ(stats[9], *row.result == DJ_SUCCESS ? "" : DJ_ErrorToString(*row.result));
            if (row.restarts) {
                EXPECT_EQ(stats[8], row.restarts);
            }
        } else {
            EXPECT_TRUE(w.StatisticsLines().empty());
        }
        if (row.status == DJ_DFU_SUCCEEDED) {
            EXPECT_TRUE(w.update->imageGood());
        }
        if (row.check)
            row.check(w);
    }
}

// The link drops and comes back while a package is being written, both
// handled by the library before the device's answer, which refuses the
// package with the link up: that return came after the write began and
// counts as the link back. The package goes again at once; the update does
// not wait for a return that already happened and give the link up for lost.
TEST(WirelessUpdate, ALinkReturnWhileAPackageIsWrittenCountsAsTheLinkBack)
{
    WirelessWorld w;
    // The sixth package write waits in the transport until the test lets it go.
    constexpr int kHeldPackage = 6;
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int packages = 0;
        bool holding = false, released = false;
        void release()
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    const auto gate = std::make_shared<Gate>();
    struct Release {
        std::shared_ptr<Gate> gate;
        ~Release() { gate->release(); }  // also when the test ends early
    } releaseAtEnd{gate};
    sim::hid::TransportFaults faults;
    faults.beforeWrite = [gate](const std::vector<uint8_t>& report) {
        const bool package = report.size() > 3 && report[1] == 1 && report[2] == 0x82 && report[3] == 0xE2;
        std::unique_lock<std::mutex> lock(gate->mutex);
        if (!package || ++gate->packages != kHeldPackage)
            return;
        gate->holding = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; });
    };
    w.world.backend->setFaults(w.unit->receiverId(), faults);
    w.Receiver().addFault(
        sim::RegisterFault::error(sim::Hpp10Error::InvalidValue).on(0xE2, 0x82).at(1).skipping(kHeldPackage - 1));
    const Data image = WirelessImage(300);
    ASSERT_EQ(w.Force(image), DJ_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->holding; }));
    }
    const size_t statuses = w.world.client.Count(DJ_EVENT_WIRELESS_STATUS);
    w.Receiver().setLink(1, false);
    ASSERT_TRUE(w.world.client.WaitFor(DJ_EVENT_WIRELESS_STATUS, statuses + 1));
    w.Receiver().setLink(1, true);
    ASSERT_TRUE(w.world.client.WaitFor(DJ_EVENT_WIRELESS_STATUS, statuses + 2));
    const auto news = w.world.client.Events(DJ_EVENT_WIRELESS_STATUS);
    ASSERT_EQ(news.size(), statuses + 2);
    EXPECT_EQ(news[statuses].parameter, 1u);      // the link lost ...
    EXPECT_EQ(news[statuses + 1].parameter, 0u);  // ... and back
    gate->release();
    ASSERT_EQ(w.Result(w.device), uint64_t(DJ_DFU_SUCCEEDED));
    EXPECT_TRUE(w.update->imageGood());
    const auto stats = w.LastStatistics();
    ASSERT_EQ(stats.size(), 10u);
    EXPECT_EQ(stats[3], "SUCCESS");
    EXPECT_EQ(stats[7], "1");  // one reconnection
}

// A cancel while a package is sent again and again: one more send, then the
// update fails, the device is reset and the receiver leaves update mode.
TEST(WirelessUpdate, CancelDuringResends)
{
    WirelessWorld w;
    GetDFUSettings().DefaultPingDelayInMS = 20;
    GetDFUSettings().DefaultMaxDFUAckTimeInMS = 5000;
    w.update->addFault(UpdateFault::at(FaultKind::Busy, 5, -1));
    auto busyAnswers = [&] {
        const auto packages = w.update->packages();
        return size_t(std::count_if(packages.begin(), packages.end(),
                                    [](const auto& p) { return p.status == sim::DeviceUpdate::kBusy; }));
    };
    ASSERT_EQ(w.Force(WirelessImage(300)), DJ_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return busyAnswers() >= 2; }));
    const size_t before = busyAnswers();
    EXPECT_EQ(DJ_DFUAction(w.device, 2, 0), DJ_SUCCESS);
    EXPECT_EQ(w.Result(w.device), uint64_t(DJ_DFU_FAILED));
    const size_t after = busyAnswers() - before;
    EXPECT_GE(after, 1u);
    EXPECT_LE(after, 2u);  // the send in flight, if one was, and one more
    EXPECT_EQ(w.LastStatistics().at(9), DJ_ErrorToString(DJ_GENERIC_DFU_ERROR));
    EXPECT_EQ(w.update->resets(), 1u);
    EXPECT_EQ(w.update->packages().back().control, CDFULite1::kControlReset);
    EXPECT_EQ(w.UpdateRegisterWrites().back(), kLeaveBytes);
}

// A cancel asked for before the update began does not end it. (Nothing is
// late here: every wait of the update is roomy, however loaded the machine.)
TEST(WirelessUpdate, EarlierCancel)
{
    WirelessWorld w;
    w.times.Answered();
    GetDFUSettings().DefaultMaxDFUAckTimeInMS = DFUTimes::kAnsweredMs;
    GetDFUSettings().DefaultTotalAcceptableDelayInMS = DFUTimes::kAnsweredMs;
    EXPECT_EQ(DJ_DFUAction(w.device, 2, 0), DJ_SUCCESS);
    ASSERT_EQ(w.Force(WirelessImage(300)), DJ_SUCCESS);
    EXPECT_EQ(w.Result(w.device), uint64_t(DJ_DFU_SUCCEEDED));
}

// DJ_Deinitialize while a package is sent again and again: the update ends
// at once, nothing is left running.
TEST(WirelessUpdate, DeinitializeDuringResends)
{
    WirelessWorld w;
    GetDFUSettings().DefaultPingDelayInMS = 200;
    GetDFUSettings().DefaultMaxDFUAckTimeInMS = 20000;
    w.update->addFault(UpdateFault::at(FaultKind::Busy, 5, -1));
    ASSERT_EQ(w.Force(WirelessImage(300)), DJ_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return w.update->resends() >= 1; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(DJ_Deinitialize(), DJ_SUCCESS);
    // Not at the end of the acknowledgement wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, Millis(GetDFUSettings().DefaultMaxDFUAckTimeInMS));
    EXPECT_FALSE(IsDFUWorkerInstalled());
}

// An empty file is no image: refused before the device is asked for anything.
TEST(WirelessUpdate, EmptyImage)
{
    WirelessWorld w;
    ASSERT_EQ(w.Force(Data{}), DJ_SUCCESS);
    EXPECT_EQ(w.Result(w.device), uint64_t(DJ_DFU_FAILED));
    EXPECT_EQ(w.dfu->entries(), 0u);
    EXPECT_TRUE(w.update->packages().empty());
    EXPECT_NE(EngineLogText().find("Firmware file could not be read"), std::string::npos);
}

// The worker's other operations on paired devices: recoveries of a device
// that sits in update mode, with and without the device known; the
// repository, which offers nothing, decides the updates it is asked for.
TEST(WirelessUpdate, WorkerOperations)
{
    {
        SCOPED_TRACE("paired recovery");
        WirelessWorld::Options options;
        options.inUpdateMode = true;
        WirelessWorld w(options);
        const uint64_t d = w.device;
        EXPECT_EQ(w.world.Info(d).ModelID, 0x30000u | devio::pids::MouseWirelessUpdate);
        w.world.client.Clear();
        ASSERT_EQ(DJ_DFUAction(d, 3, 0), DJ_SUCCESS);
        EXPECT_EQ(w.Result(d), uint64_t(DJ_DFU_NEWER_SW_NEEDED));
        EXPECT_EQ(w.world.Info(d).DFUStatus, uint32_t(DJ_DFU_NEWER_SW_NEEDED));
        EXPECT_STREQ(w.world.Info(d).FW, "RQM_041_002_00010");
        EXPECT_EQ(w.UpdateRegisterWrites(), (std::vector<sim::Bytes>{EnterBytes(1), kLeaveBytes}));
        EXPECT_TRUE(w.update->packages().empty());
    }
    {
        SCOPED_TRACE("unpaired recovery");
        WirelessWorld::Options options;
        options.inUpdateMode = true;
        options.linked = false;
        WirelessWorld w(options);
        const uint64_t r = w.receiver;
        const uint64_t old = w.device;
        w.world.client.Clear();
        ASSERT_EQ(DJ_DFUAction(r, 3, 0), DJ_SUCCESS);
        EXPECT_EQ(w.Result(r), uint64_t(DJ_DFU_NEWER_SW_NEEDED));
        EXPECT_EQ(w.UpdateRegisterWrites(), (std::vector<sim::Bytes>{EnterBytes(0x75), kLeaveBytes}));
        // The device came up in update mode as a new device, and is gone once the recovery ended.
        uint64_t found = 0;
        for (const Recorded& rec : w.world.client.All())
            if (rec.event.type == DJ_EVENT_DEVICE_ARRIVAL &&
                rec.info.ModelID == (0x30000u | devio::pids::MouseWirelessUpdate))
                found = rec.event.handle;
        ASSERT_NE(found, 0u);
        EXPECT_NE(found, old);
        EXPECT_TRUE(w.world.client.WaitFor(DJ_EVENT_DEVICE_REMOVAL, 2));
        const auto events = w.world.client.Events();
        EXPECT_LT(IndexOfEvent(events, DJ_EVENT_DEVICE_REMOVAL, old),
                  IndexOfEvent(events, DJ_EVENT_DEVICE_ARRIVAL, found));
        EXPECT_LT(IndexOfEvent(events, DJ_EVENT_DFU_STATUS_CHANGED, r, DJ_DFU_NEWER_SW_NEEDED),
                  IndexOfEvent(events, DJ_EVENT_DEVICE_REMOVAL, found));
        // Readable until deleted, which follows the removal event.
        _DJ_DEVICEINFO info;
        EXPECT_TRUE(WaitUntil([&] { return DJ_GetDeviceInfo(found, &info) != DJ_SUCCESS; }));
        CEnumerator& enumerator = w.world.Enumerator();
        CDevice* taken = enumerator.GetDevice(r);
        ASSERT_NE(taken, nullptr);
        EXPECT_FALSE(dynamic_cast<CReceiver*>(taken)->GetWaitForUpdateMode());
        enumerator.ReleaseDevice(taken);
    }
    const struct {
        const char* name;
        std::function<DJ_STATUS(WirelessWorld&)> request;
    } updates[] = {
        {"wireless update", [](WirelessWorld& w) { return DJ_DFUAction(w.device, 0, 0); }},
        {"the oldest firmware", [](WirelessWorld& w) { return DJ_ForceDFU(w.device, 0, 1, nullptr, 0, nullptr); }},
    };
    for (const auto& u : updates) {
        SCOPED_TRACE(u.name);
        WirelessWorld w;
        ASSERT_EQ(u.request(w), DJ_SUCCESS);
        EXPECT_EQ(w.Result(w.device), uint64_t(DJ_DFU_UPTODATE));
        EXPECT_EQ(w.dfu->entries(), 0u);
        EXPECT_TRUE(w.UpdateRegisterWrites().empty());
    }
}

// A firmware package's non-zero override fields replace the wireless
// engine's settings; zero fields leave them.
TEST(WirelessSettings, PackageOverrides)
{
    DFUTimes times;
    GetDFUSettings() = DFUSettings{};
    const DFUSettings& s = GetDFUSettings();
    EXPECT_EQ(uint32_t(s.DefaultMaxDFUAckTimeInMS), 20000u);
    EXPECT_EQ(uint32_t(s.DefaultTotalAcceptableDelayInMS), 5000u);
    EXPECT_EQ(uint32_t(s.DefaultPingDelayInMS), 500u);
    EXPECT_EQ(uint32_t(s.DefaultMaxTimeRequiredForCRCInMS), 5000u);
    EXPECT_EQ(uint32_t(s.DefaultMaxRestarts), 5u);
    EXPECT_EQ(uint32_t(s.DefaultMaxSinglePacketAttempts), 0u);
    const struct {
        uint32_t SFirmware::*field;
        const DFUSetting DFUSettings::*setting;
    } cases[] = {
        {&SFirmware::singlePacketAttempts, &DFUSettings::DefaultMaxSinglePacketAttempts},
        {&SFirmware::imageCheckTimeMs, &DFUSettings::DefaultMaxTimeRequiredForCRCInMS},
        {&SFirmware::pingDelayMs, &DFUSettings::DefaultPingDelayInMS},
        {&SFirmware::ackTimeMs, &DFUSettings::DefaultMaxDFUAckTimeInMS},
        {&SFirmware::totalAcceptableDelayMs, &DFUSettings::DefaultTotalAcceptableDelayInMS},
        {&SFirmware::restarts, &DFUSettings::DefaultMaxRestarts},
    };
    for (const auto& c : cases) {
        GetDFUSettings() = DFUSettings{};
        const DFUSettings defaults;
        SFirmware firmware;
        firmware.*c.field = 77;
        ApplyWirelessOverrides(firmware);
        for (const auto& other : cases) {
            const uint32_t expected = other.setting == c.setting ? 77u : uint32_t(defaults.*other.setting);
            EXPECT_EQ(uint32_t(s.*other.setting), expected);
        }
        EXPECT_EQ(uint32_t(s.DefaultMaxUSBEnumerationTimeInMS), uint32_t(defaults.DefaultMaxUSBEnumerationTimeInMS));
    }
}
