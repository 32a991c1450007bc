#pragma once
// The update controller's trace lines (tag "Q620DFU").
#include "xlog.h"

#define DLG_TRACE(level, ...) devio::xTrace2a("Q620DFU", level, __PRETTY_FUNCTION__, __VA_ARGS__)
