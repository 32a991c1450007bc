#pragma once
// Simulated multi-host features: 0x1814 (change host) and 0x1815 (hosts information).
#include <mutex>
#include <string>
#include <vector>

#include "sim/models/HidppDevice.h"

namespace sim {

// The host slots of a multi-host device, shared by its 0x1814 and 0x1815 handlers.
struct HostTable {
    struct Host {
        Byte status = 0;  // 0 empty, 1 paired ...
        std::string name;
        Byte osType = 0;
        Byte osMajor = 0;
        std::uint16_t osMinor = 0, osPatch = 0;
        Bytes descriptor;  // pages of 16 bytes
    };
    std::vector<Host> hosts;
    Byte current = 0;
    std::vector<Byte> cookies;  // one per host
    std::mutex mutex;
};

// 0x1814: host count and current host, switching host, per-host cookies.
class ChangeHostFeature : public FeatureHandler {
public:
    explicit ChangeHostFeature(std::shared_ptr<HostTable> table, Byte flags = 0);
    Answer call(HidppDevice& device, const Request& request) override;

private:
    std::shared_ptr<HostTable> table_;
    const Byte flags_;
};

// 0x1815: capabilities, per-host information, descriptors, names (14-byte chunks) and OS versions.
class HostsInfoFeature : public FeatureHandler {
public:
    explicit HostsInfoFeature(std::shared_ptr<HostTable> table, std::uint16_t capabilities = 0x0003);
    Answer call(HidppDevice& device, const Request& request) override;

private:
    std::shared_ptr<HostTable> table_;
    const std::uint16_t capabilities_;
};

}  // namespace sim
