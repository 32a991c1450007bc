#pragma once
// The window stand-in: application, windows, views, and the backend below them.
#include "platform/AppKit/Backend.h"
#include "platform/AppKit/NSApplication.h"
#include "platform/AppKit/NSView.h"
#include "platform/AppKit/NSWindow.h"
