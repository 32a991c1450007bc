// CDFUMintraBrassel: one of the block-mode bootloader engines.
#pragma once

#include "CDFUBlockHid.h"
