// FSRepository: the firmware repository in the update folder.
#pragma once

#include "FirmwareRepository.h"
