// The design tokens as GTK sees them: CSS text that styles every stock
// control of a window from a theme, and Pango attributes for a text style.
// Headless: the views load the text into a style provider and hand the
// attribute lists to their labels.
#pragma once

#include <pango/pango.h>

#include <memory>
#include <string>
#include <string_view>

#include "models/common/theme.h"

namespace app::theme {

// "#rrggbb" for an opaque colour, "rgba(r,g,b,a)" otherwise.
std::string cssColor(Color c);
// font-family, font-size (in px, so the desktop's text scale never enlarges
// it), font-weight and letter-spacing declarations of a style.
std::string cssFont(const TextStyle& style);
// The box-shadow value of a shadow list ("none" when empty).
std::string cssShadows(const std::vector<BoxShadow>& shadows);

// The style class a window carries while it shows a theme of this brightness.
std::string_view themeClass(Brightness b);

// GTK CSS for stock controls under a window that carries `scopeClass` (every
// selector is scoped by it, so windows of one process can show different
// themes from one style provider): the window's canvas background and base
// font, then entries, buttons, toggles, sliders, progress, tooltips, menus,
// lists, scroll bars, header bars, separators and text selection, all from
// the theme's palette; and one class per type token (".vq-type-title").
std::string gtkCss(const ThemeData& theme, std::string_view scopeClass);

struct PangoAttrListUnref {
  void operator()(PangoAttrList* l) const { pango_attr_list_unref(l); }
};
using PangoAttrListPtr = std::unique_ptr<PangoAttrList, PangoAttrListUnref>;

// The style as Pango attributes: the family with its fallbacks, the weight,
// an absolute size in pixels, letter spacing, the line height in pixels
// (height x size), and the colour
// (foreground and its alpha) when the style has one.
PangoAttrListPtr pangoAttributes(const TextStyle& style);

}  // namespace app::theme
