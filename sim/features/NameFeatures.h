#pragma once
// Simulated name features: 0x0005 (marketing name and type), 0x0007 (friendly
// name) and 0x1806 (configurable device name and property byte).
#include <mutex>
#include <string>

#include "sim/models/HidppDevice.h"

namespace sim {

// 0x0005: fn 0 name length, fn 1 the name from an offset (one long report's worth), fn 2 type.
class DeviceNameTypeFeature : public FeatureHandler {
public:
    explicit DeviceNameTypeFeature(std::string name = "Q620 Vorth Lumisk", Byte type = 3);
    Answer call(HidppDevice& device, const Request& request) override;

private:
    const std::string name_;
    const Byte type_;
};

// 0x0007: friendly name and default name, read and written in 15-byte chunks.
class FriendlyNameFeature : public FeatureHandler {
public:
    FriendlyNameFeature(std::string defaultName, Byte maxLength);
    Answer call(HidppDevice& device, const Request& request) override;

    std::string name() const;
    void setName(std::string name);

private:
    Bytes chunk(const std::string& text, Byte index) const;

    mutable std::mutex mutex_;
    const std::string default_;
    const Byte maxLength_;
    std::string name_;
};

// 0x1806: a name buffer written in pieces and committed with its length, and a property byte.
class ConfigurablePropertiesFeature : public FeatureHandler {
public:
    explicit ConfigurablePropertiesFeature(Byte maxNameLength);
    Answer call(HidppDevice& device, const Request& request) override;

    std::string committedName() const;
    Byte property() const;

private:
    mutable std::mutex mutex_;
    const Byte maxNameLength_;
    Bytes buffer_;
    std::string committed_;
    Byte property_ = 0;
};

}  // namespace sim
