// Shows a known picture on an X server, for tests that check what a host
// captures.
#pragma once

#include <cstdint>
#include <string>

namespace e2etest {

// Paints rectangles of solid colours (0xRRGGBB) as the root window's
// background of `display`, kept after this connection closes. Quadrant i of
// a width x height screen gets colours[i] (left to right, top to bottom).
bool paint_quadrants(const std::string& display, std::uint32_t width, std::uint32_t height,
                     const std::uint32_t colours[4]);

}  // namespace e2etest
