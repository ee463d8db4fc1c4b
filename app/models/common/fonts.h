// The design's fonts and logo mark on this system.
#pragma once

#include <cairo.h>

namespace app::theme {

// Adds the application's font aliases ("InterTight" is drawn with Inter,
// "JetBrainsMono" with JetBrains Mono) to this process's fontconfig
// configuration, in memory only. Must run before the first text in those
// families is laid out (Pango keeps what it matched). Runs once per process;
// answers whether fontconfig took the rules.
bool loadFontAliases();

// Draws the logo mark scaled into the square at (x, y) of side `size`.
// Answers false when the image cannot be read or drawn.
bool renderLogoMark(cairo_t* cr, double x, double y, double size);

}  // namespace app::theme
