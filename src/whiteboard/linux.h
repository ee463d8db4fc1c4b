// The "--whiteboard" process: a transparent, click-through window over all
// displays on X11 (directly or through Xwayland) that draws what the
// channel server posts. The window has the 32-bit TrueColor visual, is
// override-redirect and of the dock type, and has an empty input shape;
// frames are drawn by cairo into shared memory and put with XShmPutImage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "whiteboard/display_rect.h"
#include "whiteboard/draw.h"

namespace whiteboard::linux {

// The whole overlay process; returns when the overlay has ended (0) or
// could not be shown (1: no display, no X11, no window).
int run();

// The X display name of a running Xwayland ("pgrep -a Xwayland": the first
// listed process's first argument, when it begins with ':').
std::optional<std::string> get_xwayland_display();
// The same from the command's output.
std::optional<std::string> xwayland_display_from(const std::string& pgrep_output);

// The rectangle that covers every display (the window's place and size).
DisplayRect union_of(const std::vector<DisplayRect>& displays);

}  // namespace whiteboard::linux
