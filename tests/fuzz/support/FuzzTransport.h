#pragma once
// A hardware device whose replies and unsolicited reports are fuzz input
// (FuzzReplies.h). Every write that waits for a reply takes its answer from
// the input and delivers it before write returns. So a run never depends on
// thread timing: the device object finds the reply already there when it
// starts to wait, and silence costs only its (minimum) time-out.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzReplies.h"
#include "IHardwareDevice.h"
#include "IPairedDevice.h"
#include "Producer.h"

namespace fuzz {

class FuzzTransport : public devio::IHardwareDevice,
                      public devio::IPairedDevice,
                      public devio::Producer<devio::IHardwareDevice::Read>,
                      public devio::Producer<devio::IHardwareDevice::Write>,
                      public devio::Producer<devio::IHardwareDevice::Connect>,
                      public std::enable_shared_from_this<FuzzTransport> {
public:
    FuzzTransport(FuzzedDataProvider& input, devio::BusType busType, int productId);

    // The feature index that unsolicited reports favour.
    void setFavouriteIndex(std::uint8_t index) { dialect_.subIds = {index}; }
    // The link goes down or comes back (Connect events).
    void setConnected(bool connected);
    // One unsolicited report from the input.
    void injectUnsolicited();
    // Any report, as if the device had sent it.
    void deliver(const Bytes& report);

    // devio::IHardwareDevice
    bool connected() override { return connected_; }
    bool open() override { return true; }
    void close() override {}
    bool write(std::vector<devio::Byte> report, bool awaitReply) override;
    std::weak_ptr<devio::IHardwareBus> bus() override { return {}; }
    std::string path() override { return "Q620 Vorth Lumisk@14100000/IOUSBHostInterface@2"; }
    int pid() override { return pid_; }
    std::string name() override { return "Q620 Vorth Lumisk"; }
    std::uint32_t activity() override { return 0; }
    devio::BusType bus_type() override { return busType_; }
    int bus_port() override { return busType_ == devio::BusTypeReceiver ? 1 : 0; }
    int commandTimeoutInMs() override { return 0; }
    bool verify_connection_following_timeout() override { return connected_; }
    int piece_max_write_size() override { return 64; }

    // devio::IPairedDevice
    bool set_configured() override { return answerBool(); }
    bool set_pending() override { return answerBool(); }
    bool shutdown() override { return answerBool(); }

private:
    bool answerBool() { return input_.remaining_bytes() == 0 || input_.ConsumeBool(); }

    FuzzedDataProvider& input_;
    const devio::BusType busType_;
    const int pid_;
    bool connected_ = true;
    Dialect dialect_{{0xFF}, {}, true};
};

}  // namespace fuzz
