/*
 * Implements the fixture's setup and helpers over the simulated device. SetUp builds the device
 * with a long reply timeout and subscribes a Connect watcher, and disconnect drops that watcher
 * before the device. script adds a scripted handler for a feature ID, and sentTo picks the model's
 * recorded requests by that feature's index. IsRequest checks one request's report ID, function,
 * parameters and zero padding.
 */
#include "InfoFixture.h"

#include "Device.h"

namespace info_test {

void InfoFixture::SetUp()
{
    DeviceTest::SetUp();
    // No test here waits for a timeout: every request is answered, so a
    // roomy reply timeout (the hardware's, the longer one counts) costs
    // nothing, and a loaded machine's slow answer is not taken for none.
    options.commandTimeoutMs = 5000;
    build();
    connectWatch_ = std::make_unique<ConnectWatch>();
    // Subscribing needs the device that build() made, so it comes after build.
    ASSERT_TRUE(connectWatch_->subscribe(device, devio::DeliveryQueued));
}

void InfoFixture::TearDown()
{
    connectWatch_.reset();
    DeviceTest::TearDown();
}

std::shared_ptr<sim::ScriptedFeature> InfoFixture::script(std::uint16_t id, Byte version)
{
    return add(std::make_shared<sim::ScriptedFeature>(id, version));
}

std::vector<Bytes> InfoFixture::sentTo(std::uint16_t id) const
{
    const Byte index = model->indexOf(id);
    std::vector<Bytes> out;
    // Index 0 means the model lacks the feature, so an empty list is returned.
    if (index == 0)
        return out;
    for (auto& report : model->requests())
        if (report.size() > 3 && report[2] == index)
            out.push_back(report);
    return out;
}

void InfoFixture::disconnect()
{
    // Drops the watcher, log, rigged and device in that order, then drain runs whatever was
    // already queued.
    connectWatch_.reset();
    log.reset();
    rigged.reset();
    device.reset();
    drain();
}

::testing::AssertionResult IsRequest(const Bytes& report, unsigned function, const Bytes& params)
{
    // Four header bytes plus the parameters: with two parameters length is 6, report ID 0x10 and
    // at most 7 bytes; with sixteen, length is 20 and the ID is 0x11.
    const std::size_t length = 4 + params.size();
    const Byte id = length >= 8 ? 0x11 : 0x10;
    const std::size_t padded = id == 0x11 ? 20 : 7;
    auto describe = [&] {
        std::string text;
        // Four bytes hold "%02X " and its terminating NUL.
        char buf[4];
        for (Byte b : report) {
            std::snprintf(buf, sizeof buf, "%02X ", b);
            text += buf;
        }
        return text;
    };
    if (report.size() < length || report.size() > std::max(length, padded))
        return ::testing::AssertionFailure() << "length " << report.size() << ": " << describe();
    // The function is the high nibble of byte 3.
    if (report[0] != id || report[1] != 0xFF || (report[3] >> 4) != function)
        return ::testing::AssertionFailure() << "header: " << describe();
    for (std::size_t i = 0; i < params.size(); ++i)
        if (report[4 + i] != params[i])
            return ::testing::AssertionFailure() << "parameter " << i << ": " << describe();
    for (std::size_t i = length; i < report.size(); ++i)
        if (report[i] != 0)
            return ::testing::AssertionFailure() << "padding " << i << ": " << describe();
    return ::testing::AssertionSuccess();
}

}  // namespace info_test
