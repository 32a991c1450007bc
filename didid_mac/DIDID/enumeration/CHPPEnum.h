// CHPPEnum: the dispatch of HID collections to the HID++ and bootloader paths.
#pragma once

#include "CHIDEnum.h"
