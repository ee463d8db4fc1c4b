// The calling thread's own libxdo context, kept for the thread's life, and the
// pointer read through it.
#pragma once

#include "enigo/xdo_library.h"

namespace enigo {

// The calling thread's own libxdo context, made on first use on that thread;
// null when libxdo or the display is not available.
xdo_handle* init_xdo_context();

// Reads the pointer through the calling thread's own context; (0, 0) when the
// entry point is missing, nothing without a context.
bool xdo_pointer_location(int& x, int& y);

}  // namespace enigo
