// The simulated mouse end to end: bootloader entry, the firmware transfer
// into the flash model, the restart into the new firmware.
#include <algorithm>
#include <mutex>

#include "Feature0003FirmwareInfo.h"
#include "Feature00c2DFUControl.h"
#include "Feature00d0DFU.h"
#include "MouseFixture.h"
#include "ProductIds.h"
#include "TransferDriver.h"

namespace devio_test {
namespace {

using Mode = sim::SimMouse::Mode;

// Produces deterministic pseudo-random bytes from a linear congruential step. The seed is
// scrambled first so different seeds give unrelated images, and each byte is bits 16 to 23 of the
// state. The same size and seed always give the same image.
Bytes makeImage(std::size_t size, unsigned seed)
{
    Bytes image(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = Byte(x >> 16);
    }
    return image;
}

// Records each plug and unplug with the device's product ID. The mutex lets got() copy the list
// while callbacks may still be appending.
struct BusListener : devio::Subscriber<devio::IHardwareBus::PlugUnplug> {
    void onPlug(std::shared_ptr<devio::IHardwareDevice> d) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back("plug " + std::to_string(d->pid()));
    }
    void onUnplug(std::shared_ptr<devio::IHardwareDevice> d) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back("unplug " + std::to_string(d->pid()));
    }
    std::vector<std::string> got()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

class FwMouseUpdateTest : public FwMouseTest {
protected:
    // After startDFU the old device object is stale. reattach drops it, waits for the bootloader
    // and builds a new one, so afterwards `device` and `hw` refer to the bootloader.
    void enterBootloader()
    {
        auto control = device->feature<devio::IFeature00c2DFUControl>();
        ASSERT_TRUE(control) << devio::errcode;
        ASSERT_TRUE(control->startDFU(true, 0));
        reattach(Mode::Bootloader);
    }

    // Sends one image and runs the status events until it is done or fails.
    void send(const Bytes& image, TransferDriver& driver)
    {
        // The result of the wait below is not checked; callers judge the outcome by finished() and
        // failed().
        ASSERT_TRUE(driver.start());
        // Seconds: the image goes packet by packet, each awaited, and a loaded
        // machine may be slow over every one of them.
        runUntil([&] { return driver.finished() || driver.failed(); }, std::chrono::seconds(20));
        (void)image;
    }

    // Returns "?" when the feature is missing or the read fails, so a test can compare one string
    // in either case.
    std::string version()
    {
        auto fw = device->feature<devio::IFeature0003FirmwareInfo>();
        std::string text;
        if (!fw || !fw->GetFwFormattedVersion(&text))
            return "?";
        return text;
    }
};

TEST_F(FwMouseUpdateTest, BootloaderEntrySwitchesTheMouse)
{
    BusListener bus;
    ASSERT_TRUE(bus.subscribe(mouse, devio::DeliveryImmediate));
    EXPECT_EQ(device->pid(), devio::pids::MouseApplication);
    EXPECT_TRUE(device->feature<devio::IFeature00c2DFUControl>());
    // Kept so the test can check that the application's hardware device reports itself
    // disconnected after the switch.
    const auto application = hw;

    enterBootloader();
    EXPECT_EQ(mouse->bootloaderControl->entries(), 1u);
    EXPECT_EQ(device->pid(), devio::pids::MouseBootloader);
    EXPECT_FALSE(application->connected());
    // The application goes away before the bootloader appears.
    EXPECT_EQ(bus.got(), (std::vector<std::string>{"unplug " + std::to_string(devio::pids::MouseApplication),
                                                   "plug " + std::to_string(devio::pids::MouseBootloader)}));
    EXPECT_TRUE(device->feature<devio::IFeature00d0DFU>());
    EXPECT_FALSE(device->feature<devio::IFeature00c2DFUControl>());
    EXPECT_EQ(version(), "?");  // the bootloader has no application entity
}

TEST_F(FwMouseUpdateTest, ImagesArriveIntactAndRestartBringsTheNewFirmware)
{
    EXPECT_EQ(version(), "1.0.1");
    enterBootloader();
    // 40 and 21 packets of 16 bytes; the different seeds keep the two images apart.
    const Bytes main = makeImage(16 * 40, 1);
    const Bytes radio = makeImage(16 * 21, 2);
    mouse->flash->setImageSizes({main.size(), radio.size()});
    auto dfu = device->feature<devio::IFeature00d0DFU>();
    ASSERT_TRUE(dfu);

    TransferDriver first(dfu, main);
    send(main, first);
    EXPECT_TRUE(first.finished());
    EXPECT_FALSE(first.failed());
    TransferDriver second(dfu, radio);
    send(radio, second);
    EXPECT_TRUE(second.finished());

    const auto images = mouse->flash->images();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0], main);
    EXPECT_EQ(images[1], radio);
    // Function 4 starts each image; packet k goes with function k & 3.
    auto requests = requestsTo(0x00D0);
    // Retries (a reply that a loaded machine delivered late) are the same
    // request, whatever software ID they carry.
    const auto sameRequest = [](const Bytes& a, const Bytes& b) {
        // Two requests are equal when they match in size, in the first three bytes, in the
        // function held in the high nibble of byte 3, and in every later byte. The low nibble, the
        // software ID, is ignored.
        return a.size() == b.size() && a.size() > 3 && std::equal(a.begin(), a.begin() + 3, b.begin()) &&
               (a[3] >> 4) == (b[3] >> 4) && std::equal(a.begin() + 4, a.end(), b.begin() + 4);
    };
    // unique collapses only neighbours, which is where a retry sits next to its original.
    requests.erase(std::unique(requests.begin(), requests.end(), sameRequest), requests.end());
    ASSERT_EQ(requests.size(), 40u + 21u);
    for (std::size_t k = 0; k < 40; ++k)
        EXPECT_EQ(requests[k][3] >> 4, k == 0 ? 4u : k & 3) << k;

    ASSERT_TRUE(dfu->Restart(0));
    reattach(Mode::Application);
    EXPECT_EQ(device->pid(), devio::pids::MouseApplication);
    EXPECT_EQ(version(), "2.0.2");
    EXPECT_EQ(mouse->flash->restarts(), 1u);
}

TEST_F(FwMouseUpdateTest, BusyAndLostRepliesStillDeliverTheWholeImage)
{
    useRoomyTimeout(1000);  // the lost reply waits for one timeout
    enterBootloader();
    const Bytes image = makeImage(16 * 24, 3);
    mouse->flash->setImageSizes({image.size()});
    // The driver has to get past both faults. The packet whose reply is lost is sent again after
    // the timeout, which the repeat count below confirms.
    mouse->flash->busyAt(5);
    mouse->flash->loseReplyAt(9);
    auto dfu = device->feature<devio::IFeature00d0DFU>();
    ASSERT_TRUE(dfu);
    TransferDriver driver(dfu, image);
    send(image, driver);
    EXPECT_TRUE(driver.finished());
    EXPECT_FALSE(driver.failed());
    EXPECT_EQ(std::count(driver.statuses().begin(), driver.statuses().end(), 3u), 1);
    EXPECT_EQ(mouse->flash->repeats(), 1u);  // the packet whose reply was lost came again
    ASSERT_EQ(mouse->flash->images().size(), 1u);
    EXPECT_EQ(mouse->flash->images()[0], image);
}

TEST_F(FwMouseUpdateTest, ErrorStatusAtAPacketStopsTheTransfer)
{
    enterBootloader();
    const Bytes image = makeImage(16 * 12, 4);
    mouse->flash->setImageSizes({image.size()});
    // Packet 4 answers with status 0x21.
    mouse->flash->errorAt(4, 0x21);
    auto dfu = device->feature<devio::IFeature00d0DFU>();
    ASSERT_TRUE(dfu);
    TransferDriver driver(dfu, image);
    send(image, driver);
    EXPECT_TRUE(driver.failed());
    EXPECT_EQ(driver.failedAt(), 4u);
    EXPECT_EQ(driver.statuses().back(), 0x21u);
    // Only packets 0 to 3, that is 4 * 16 = 64 bytes, reached the flash, and the image stays
    // incomplete.
    EXPECT_EQ(mouse->flash->images()[0], Bytes(image.begin(), image.begin() + 4 * 16));
    EXPECT_FALSE(mouse->flash->lastImageComplete());
}

TEST_F(FwMouseUpdateTest, ShortStatusEventIsNotPassedOn)
{
    enterBootloader();
    mouse->flash->shortEventAfterStart();
    auto dfu = device->feature<devio::IFeature00d0DFU>();
    ASSERT_TRUE(dfu);
    const Bytes image = makeImage(16 * 4, 5);
    TransferDriver driver(dfu, image);
    ASSERT_TRUE(driver.start());
    // waitIdle followed by drain makes sure the short event has been handled before the statuses
    // are checked, so an empty list shows it was dropped.
    ASSERT_TRUE(hw->waitIdle());
    drain();
    EXPECT_TRUE(driver.statuses().empty());
    // The start packet was still stored.
    EXPECT_EQ(mouse->flash->images()[0].size(), 16u);
}

TEST_F(FwMouseUpdateTest, FlashChecksThePacketOrder)
{
    enterBootloader();
    auto dfu = device->feature<devio::IFeature00d0DFU>();
    ASSERT_TRUE(dfu);
    // The per-function data calls are reached through the concrete class, not through the
    // interface.
    auto* impl = dynamic_cast<devio::Feature00d0DFU*>(dfu.get());
    ASSERT_TRUE(impl);
    const Bytes p(16, 0x5A);
    devio::DfuStatus status = 0;
    // Data sent before any start is refused with NotStarted and is not stored.
    ASSERT_TRUE(impl->DfuCmdData1(p, status, nullptr));
    EXPECT_EQ(status, sim::FirmwareTransferFeature::NotStarted);
    ASSERT_TRUE(dfu->DfuStart(p, status, nullptr));
    EXPECT_EQ(status, 1u);
    ASSERT_TRUE(impl->DfuCmdData2(p, status, nullptr));  // packet 1 needs function 1
    EXPECT_EQ(status, sim::FirmwareTransferFeature::OutOfOrder);
    ASSERT_TRUE(impl->DfuCmdData1(p, status, nullptr));
    EXPECT_EQ(status, 1u);
    // 32 bytes: the start packet and the one accepted data packet. The refused packets left
    // nothing behind.
    EXPECT_EQ(mouse->flash->images()[0].size(), 32u);
}

TEST_F(FwMouseUpdateTest, BootloaderThatNeverAppears)
{
    mouse->setBootloaderNeverAppears(true);
    auto control = device->feature<devio::IFeature00c2DFUControl>();
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->startDFU(true, 0));
    // The application goes away even though no bootloader will follow.
    EXPECT_TRUE(mouse->waitForMode(Mode::Away));
    // The mouse's switch has gone as far as it goes: no bootloader came.
    EXPECT_TRUE(mouse->waitUntilSettled());
    EXPECT_EQ(mouse->mode(), Mode::Away);
    // Afterwards the mouse lists no hardware device at all.
    EXPECT_TRUE(mouse->devices().empty());
}

}  // namespace
}  // namespace devio_test
