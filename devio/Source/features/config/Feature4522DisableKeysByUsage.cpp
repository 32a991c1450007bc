#include "Feature4522DisableKeysByUsage.h"

#include <algorithm>

#include "FeatureSettings.h"

namespace devio {

namespace {
constexpr std::size_t kDisablePerRequest = 15;

// The first n usages as low bytes, then the 0 byte that ends the list.
std::vector<Byte> usageList(const std::vector<int>& usages, std::size_t n)
{
    std::vector<Byte> params;
    params.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i)
        params.push_back(static_cast<Byte>(usages[i] & 0xFF));
    params.push_back(0);
    return params;
}
}  // namespace

DEVIO_FEATURE(4522, Feature4522DisableKeysByUsage)

bool Feature4522DisableKeysByUsage::GetCapabilities(int& maxCount)
{
    return settings::getByte(*this, kGetCapabilities, {}, &maxCount, NoCache);
}

bool Feature4522DisableKeysByUsage::DisableKeys(const std::vector<int>& usages)
{
    const std::size_t n = std::min(usages.size(), kDisablePerRequest);
    if (!command(kDisableKeys, usageList(usages, n)))
        return false;
    if (n == usages.size())
        return true;
    const std::vector<int> rest(usages.begin() + static_cast<std::ptrdiff_t>(n), usages.end());
    return static_cast<IFeature4522DKU*>(this)->DisableKeys(rest);
}

bool Feature4522DisableKeysByUsage::EnableKeys(const std::vector<int>& usages)
{
    int maxCount = 0;
    if (!GetCapabilities(maxCount))
        return false;
    const std::size_t n = std::min(usages.size(), static_cast<std::size_t>(maxCount));
    if (!command(kEnableKeys, usageList(usages, n)))
        return false;
    // The usages beyond the device's count were not sent: the caller must not
    // take them for switched on.
    if (n < usages.size()) {
        setError(ErrInvalidArgument);
        return false;
    }
    return true;
}

bool Feature4522DisableKeysByUsage::EnableAllKeys() { return command(kEnableAllKeys); }

}  // namespace devio
