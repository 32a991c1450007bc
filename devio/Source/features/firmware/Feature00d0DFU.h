#pragma once
// Firmware transfer feature 0x00D0: carries a firmware image, packet by
// packet, into a device that runs its bootloader. Stateless: the packet
// numbers are the caller's, and the status byte is the caller's to read.
#include <cstdint>

#include "Feature.h"

namespace devio {

// Reply parameter byte 4 of an exchange. The device's meaning: 1 packet
// accepted, 2 image complete, 3 busy (a status event follows), else an error.
using DfuStatus = std::uint32_t;

class IFeature00d0DFU {
public:
    static constexpr int FeatureId = 0x00D0;

    class Report {
    public:
        using Source = IFeature00d0DFU;
        virtual ~Report() = default;
        // packet: the packet number; data: the whole reply or event parameters.
        virtual void onDfuStatus(unsigned int /*packet*/, std::vector<Byte> /*data*/) {}
    };

    virtual ~IFeature00d0DFU() = default;
    virtual bool DfuStart(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply) = 0;
    virtual bool DFUSendPacket(unsigned int packet, std::vector<Byte> data) = 0;
    virtual bool Restart(int mode) = 0;
};

DEVIO_FEATURE_ANCHOR(00d0)

class Feature00d0DFU : public Feature, public IFeature00d0DFU, public Producer<IFeature00d0DFU::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature00d0DFU)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kDfuCmdData0 = 0,
        kDfuCmdData1 = 1,
        kDfuCmdData2 = 2,
        kDfuCmdData3 = 3,
        kDfuStart = 4,
        kRestart = 5,
    };

    bool DfuStart(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply) override;
    // Sends the data with function (packet + 1) & 3 and, on a reply, produces
    // onDfuStatus(packet + 1, reply) before returning.
    bool DFUSendPacket(unsigned int packet, std::vector<Byte> data) override;
    bool Restart(int mode) override;

    bool DfuCmdData0(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply);
    bool DfuCmdData1(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply);
    bool DfuCmdData2(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply);
    bool DfuCmdData3(std::vector<Byte> params, DfuStatus& status, std::vector<Byte>* reply);

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

private:
    bool sendData(int fn, const char* name, const std::vector<Byte>& params, DfuStatus& status,
                  std::vector<Byte>* reply);
};

}  // namespace devio
