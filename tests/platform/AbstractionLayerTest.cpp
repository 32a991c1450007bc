/*
 * Checks that a HID user built on MacOSAbstractionLayer sends every call through the
 * implementation set with SetAbstractionLayerImpl. A substitute decides which simulated devices
 * are listed and records every write. Setting null brings back the built-in implementation. The
 * fixture plugs three simulated devices into a simulated HID backend and removes both the backend
 * and any substitute after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "MacOS/MacOSAbstractionLayer.h"
#include "TestSupport.h"
#include "sim/hid/SimHidBackend.h"

using platform_test::WaitUntil;
using sim::hid::SimDeviceSpec;

namespace {

// A substitute HID stack: it lists only the devices it chooses (here: those
// with a serial number starting with "S") and records every SetReport.
class SubstituteLayer : public MacOSAbstractionLayerImpl {
public:
    CFSetRef IOHIDManagerCopyDevices(IOHIDManagerRef manager) override
    {
        // The test reads this counter to learn whether a listing reached the substitute or the
        // built-in implementation.
        ++copies;
        CFSetRef all = MacOSAbstractionLayerImpl::IOHIDManagerCopyDevices(manager);
        // The vector is sized from the set's count before CFSetGetValues fills it.
        std::vector<const void*> values(static_cast<size_t>(CFSetGetCount(all)));
        CFSetGetValues(all, values.data());
        std::vector<const void*> chosen;
        for (auto v : values) {
            auto serial = platform::toStdString(::IOHIDDeviceGetProperty(
                static_cast<IOHIDDeviceRef>(const_cast<void*>(v)), CFSTR(kIOHIDSerialNumberKey)));
            if (!serial.empty() && serial[0] == 'S')
                chosen.push_back(v);
        }
        // kCFTypeSetCallBacks makes the new set retain the chosen devices, so they stay alive when
        // `all` is released below. Under the Copy rule, the caller owns `result`.
        CFSetRef result =
            CFSetCreate(kCFAllocatorDefault, chosen.data(), static_cast<CFIndex>(chosen.size()), &kCFTypeSetCallBacks);
        ::CFRelease(all);
        // `returned` and `setReports` are read by the test thread while the stack may call in from
        // elsewhere, so both are only touched under `m`.
        std::lock_guard<std::mutex> l(m);
        returned.assign(chosen.begin(), chosen.end());
        return result;
    }
    IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportID, const uint8_t* report,
                                  CFIndex length) override
    {
        {
            std::lock_guard<std::mutex> l(m);
            // The call is recorded before it is forwarded, so it appears in the list even if the
            // built-in write fails.
            setReports.push_back({device, reportID, std::vector<uint8_t>(report, report + length)});
        }
        return MacOSAbstractionLayerImpl::IOHIDDeviceSetReport(device, type, reportID, report, length);
    }
    struct SetReportCall {
        IOHIDDeviceRef device;
        CFIndex reportID;
        std::vector<uint8_t> report;
    };
    std::mutex m;
    std::atomic<int> copies{0};
    std::vector<const void*> returned;
    std::vector<SetReportCall> setReports;
};

// A user of the wrapper in the shape of the HID bus: every call goes through
// the forwarding base.
class LayerUser : public devio::MacOSAbstractionLayer {
public:
    std::vector<IOHIDDeviceRef> devices()
    {
        if (manager_ == nullptr) {
            // The manager is made on first use and kept until the user is destroyed. A null
            // matching dictionary matches every device.
            manager_ = IOHIDManagerCreate(kCFAllocatorDefault, 0);
            IOHIDManagerSetDeviceMatching(manager_, nullptr);
        }
        CFSetRef set = IOHIDManagerCopyDevices(manager_);
        std::vector<IOHIDDeviceRef> out;
        CFSetApplyFunction(
            set,
            [](const void* v, void* ctx) {
                static_cast<std::vector<IOHIDDeviceRef>*>(ctx)->push_back(
                    static_cast<IOHIDDeviceRef>(const_cast<void*>(v)));
            },
            &out);
        // Each device is retained so it outlives the set released below. The caller must release
        // every device it gets back, as each test does.
        for (auto d : out)
            CFRetain(d);
        CFRelease(set);
        return out;
    }
    IOReturn write(IOHIDDeviceRef d, std::vector<uint8_t> report)
    {
        // Byte 0 of the report is passed as the report ID, so the report must not be empty.
        return IOHIDDeviceSetReport(d, kIOHIDReportTypeOutput, report[0], report.data(),
                                    static_cast<CFIndex>(report.size()));
    }
    ~LayerUser()
    {
        if (manager_ != nullptr)
            CFRelease(manager_);
    }

private:
    IOHIDManagerRef manager_ = nullptr;
};

class AbstractionLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = std::make_shared<sim::hid::SimHidBackend>();
        platform::hid::SetBackend(world);
        // Only S-1 and S-3 pass the substitute's filter, so a listing has two devices through it
        // and three through the built-in implementation.
        for (auto serial : {"S-1", "X-2", "S-3"}) {
            auto spec = SimDeviceSpec::hidpp(0x5A20, std::string("Mouse ") + serial);
            spec.serialNumber = serial;
            world->plug(spec, std::make_shared<sim::HidppDevice>());
        }
    }
    void TearDown() override
    {
        // A test's substitute is a local object, so it is unset here in case the test ended early
        // on a failed ASSERT.
        devio::MacOSAbstractionLayer::SetAbstractionLayerImpl(nullptr);
        platform::hid::SetBackend(nullptr);
    }
    std::shared_ptr<sim::hid::SimHidBackend> world;
};

}  // namespace

TEST_F(AbstractionLayer, SubstituteDecidesTheDeviceListAndSeesEveryWrite)
{
    SubstituteLayer substitute;
    devio::MacOSAbstractionLayer::SetAbstractionLayerImpl(&substitute);
    {
        LayerUser user;
        auto devices = user.devices();
        // One devices() call makes exactly one IOHIDManagerCopyDevices call on the substitute.
        ASSERT_EQ(substitute.copies, 1);
        ASSERT_EQ(devices.size(), 2u);
        {
            std::lock_guard<std::mutex> l(substitute.m);
            EXPECT_EQ(std::vector<const void*>(devices.begin(), devices.end()), substitute.returned);
        }
        for (auto d : devices)
            ASSERT_EQ(user.IOHIDDeviceOpen(d, 0), kIOReturnSuccess);
        // A 7-byte short report with ID 0x10 and a 20-byte long report with ID 0x11, each sent to
        // a different device.
        std::vector<uint8_t> shortReport = {0x10, 0xFF, 0x00, 0x1A, 0, 0, 0x33};
        std::vector<uint8_t> longReport(20, 0);
        longReport[0] = 0x11;
        longReport[1] = 0xFF;
        longReport[3] = 0x1A;
        EXPECT_EQ(user.write(devices[0], shortReport), kIOReturnSuccess);
        EXPECT_EQ(user.write(devices[1], longReport), kIOReturnSuccess);
        {
            std::lock_guard<std::mutex> l(substitute.m);
            ASSERT_EQ(substitute.setReports.size(), 2u);
            EXPECT_EQ(substitute.setReports[0].device, devices[0]);
            EXPECT_EQ(substitute.setReports[0].reportID, 0x10);
            EXPECT_EQ(substitute.setReports[0].report, shortReport);
            EXPECT_EQ(substitute.setReports[1].reportID, 0x11);
            EXPECT_EQ(substitute.setReports[1].report, longReport);
        }
        for (auto d : devices) {
            user.IOHIDDeviceClose(d, 0);
            user.CFRelease(d);
        }
    }
    // Restored: the built-in implementation lists every device again.
    devio::MacOSAbstractionLayer::SetAbstractionLayerImpl(nullptr);
    LayerUser user;
    auto all = user.devices();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(substitute.copies, 1);
    for (auto d : all)
        user.CFRelease(d);
}

TEST_F(AbstractionLayer, ForwardsReferenceCountsTypesAndRegistryPaths)
{
    LayerUser user;
    auto devices = user.devices();
    ASSERT_FALSE(devices.empty());
    IOHIDDeviceRef d = devices[0];
    // A device from the wrapper has the HID device type. Retaining it through the wrapper raises
    // its retain count by exactly one.
    EXPECT_EQ(user.CFGetTypeID(d), IOHIDDeviceGetTypeID());
    CFIndex before = user.CFGetRetainCount(d);
    user.CFRetain(d);
    EXPECT_EQ(user.CFGetRetainCount(d), before + 1);
    user.CFRelease(d);
    char path[512] = {};
    ASSERT_EQ(user.IORegistryEntryGetPath(user.IOHIDDeviceGetService(d), kIOServicePlane, path), kIOReturnSuccess);
    // The registry path of the simulated device's service ends in its interface entry.
    EXPECT_NE(std::string(path).find("/Interface@2"), std::string::npos);
    for (auto dev : devices)
        user.CFRelease(dev);
}

// Setting the implementation while other threads call through the wrapper is
// safe (the pointer is published atomically).
TEST_F(AbstractionLayer, ImplementationCanBeSwappedWhileCallsRun)
{
    SubstituteLayer substitute;
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        LayerUser user;
        while (!stop) {
            auto devices = user.devices();
            for (auto d : devices)
                user.CFRelease(d);
        }
    });
    // Alternates 200 times between the substitute and the built-in implementation while `caller`
    // keeps listing devices.
    for (int i = 0; i < 200; ++i)
        devio::MacOSAbstractionLayer::SetAbstractionLayerImpl(i % 2 == 0 ? &substitute : nullptr);
    devio::MacOSAbstractionLayer::SetAbstractionLayerImpl(nullptr);
    stop = true;
    // The thread is joined before `substitute` goes out of scope, so no call still in progress can
    // use it after it is destroyed.
    caller.join();
    SUCCEED();
}
