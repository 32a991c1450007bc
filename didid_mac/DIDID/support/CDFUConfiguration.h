// CDFUConfiguration: the update capability table by id.
#pragma once

#include "DFUConfiguration.h"
