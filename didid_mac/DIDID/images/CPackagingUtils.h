// CPackagingUtils: the encrypted firmware package.
#pragma once

#include "PackagingUtils.h"
