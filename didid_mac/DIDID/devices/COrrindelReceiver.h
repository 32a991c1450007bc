// COrrindelReceiver: one of the receiver families.
#pragma once

#include "CReceiver.h"
