#include "Feature1806ConfigurableDeviceProperties.h"

#include <algorithm>

#include "ErrorCode.h"
#include "xlog.h"

namespace devio {

namespace {
constexpr unsigned kPieceSize = 15;
}

DEVIO_FEATURE_ANCHOR_IMPL(1806, "Feature1806ConfigurableDeviceProperties")
DEVIO_REGISTER_FEATURE(Feature1806ConfigurableDeviceProperties)

Feature1806ConfigurableDeviceProperties::Feature1806ConfigurableDeviceProperties(Byte index,
                                                                                 std::weak_ptr<IDevice> device)
    : Feature(FeatureId, index, std::move(device))
{
}

std::shared_ptr<Feature> Feature1806ConfigurableDeviceProperties::create_feature(Byte index,
                                                                                 std::weak_ptr<IDevice> device)
{
    return std::make_shared<Feature1806ConfigurableDeviceProperties>(index, std::move(device));
}

bool Feature1806ConfigurableDeviceProperties::getDeviceNameMaxCount(unsigned& count)
{
    count = 0;
    std::vector<Byte> reply;
    if (!query(0, {}, reply, 1, UseCache))
        return false;
    count = reply[0];
    return true;
}

bool Feature1806ConfigurableDeviceProperties::setDeviceName(unsigned offset, std::vector<Byte> name, unsigned chunk)
{
    const std::size_t count = std::min<std::size_t>(kPieceSize, name.size());
    std::vector<Byte> params;
    params.reserve(count + 1);
    params.push_back(static_cast<Byte>(offset));
    params.insert(params.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<Byte> reply;
    if (!sendFeatureCommand(1, params, reply, NoCache))
        return false;
    if (name.size() <= kPieceSize)
        return true;
    // The next piece continues where this one ended, counted from the caller's offset.
    std::vector<Byte> rest(name.begin() + kPieceSize, name.end());
    return setDeviceName(offset + kPieceSize, std::move(rest), chunk + 1);
}

bool Feature1806ConfigurableDeviceProperties::setDeviceNameCommit(unsigned length)
{
    unsigned maxCount = 0;
    if (!getDeviceNameMaxCount(maxCount))
        return false;
    std::vector<Byte> reply;
    return sendFeatureCommand(2, {static_cast<Byte>(std::min(maxCount, length))}, reply, NoCache);
}

bool Feature1806ConfigurableDeviceProperties::setDeviceProperties(unsigned value)
{
    std::vector<Byte> reply;
    return sendFeatureCommand(3, {static_cast<Byte>(value)}, reply, NoCache);
}

}  // namespace devio
