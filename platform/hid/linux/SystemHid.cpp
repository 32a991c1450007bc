#include "platform/hid/linux/SystemHid.h"

#include <memory>

#include "platform/hid/linux/HidrawBackend.h"

namespace platform::hid {

void InstallHidrawBackend() { SetBackend(std::make_shared<HidrawBackend>()); }

}  // namespace platform::hid
