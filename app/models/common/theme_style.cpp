#include "models/common/theme_style.h"

#include <cmath>
#include <cstdio>

namespace app::theme {

namespace {

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

std::string px(double v) { return num(v) + "px"; }

// One rule; `selectors` are comma-separated, each scoped by the class:
// "" names the scoped window itself, "@x" a separate toplevel (tooltip,
// menu) that carries the class itself.
class CssWriter {
 public:
  explicit CssWriter(std::string_view scope) : scope_(scope) {}

  void rule(std::string_view selectors, std::string_view body) {
    std::string sel;
    size_t start = 0;
    while (start <= selectors.size()) {
      size_t end = selectors.find(',', start);
      if (end == std::string_view::npos) end = selectors.size();
      std::string_view s = selectors.substr(start, end - start);
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      if (!sel.empty()) sel += ", ";
      if (s.empty()) {
        sel += "." + scope_;
      } else if (s.front() == '@') {
        s.remove_prefix(1);
        sel += std::string(s) + "." + scope_;
      } else {
        sel += "." + scope_ + " " + std::string(s);
      }
      start = end + 1;
    }
    out_ += sel + " {" + std::string(body) + "}\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string scope_;
  std::string out_;
};

std::string decl(std::string_view prop, const std::string& value) {
  return " " + std::string(prop) + ": " + value + ";";
}
std::string bg(Color c) { return decl("background-color", cssColor(c)) + decl("background-image", "none"); }
std::string fg(Color c) { return decl("color", cssColor(c)); }
std::string border(double width, Color c) { return decl("border", px(width) + " solid " + cssColor(c)); }

}  // namespace

std::string cssColor(Color c) {
  char buf[64];
  if (c.alpha() == 255) {
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.red(), c.green(), c.blue());
  } else {
    std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%s)", c.red(), c.green(), c.blue(), num(c.opacity()).c_str());
  }
  return buf;
}

std::string cssFont(const TextStyle& s) {
  std::string families;
  auto add = [&](std::string_view f) {
    if (!families.empty()) families += ", ";
    families += "\"" + std::string(f) + "\"";
  };
  add(s.family);
  for (auto f : s.fallback) add(f);
  std::string out = decl("font-family", families) + decl("font-size", px(s.size)) +
                    decl("font-weight", std::to_string(s.weight));
  if (s.letterSpacing) out += decl("letter-spacing", px(*s.letterSpacing));
  return out;
}

std::string cssShadows(const std::vector<BoxShadow>& shadows) {
  if (shadows.empty()) return "none";
  std::string out;
  for (const auto& s : shadows) {
    if (!out.empty()) out += ", ";
    out += px(s.dx) + " " + px(s.dy) + " " + px(s.blur) + " " + px(s.spread) + " " + cssColor(s.color);
  }
  return out;
}

std::string_view themeClass(Brightness b) { return b == Brightness::dark ? "vq-dark" : "vq-light"; }

std::string gtkCss(const ThemeData& theme, std::string_view scopeClass) {
  const VqPalette& p = VqPalette::of(theme);
  const bool dark = p.isDark();
  CssWriter w(scopeClass);
  auto font = [](const TextStyle& s) { return cssFont(s); };

  // The window: the page background and the base text of every label below,
  // sized in px.
  w.rule("", bg(p.canvas) + fg(p.text) + font(VqType::body));
  // A window whose root paints the canvas over all of it: the window's own
  // fill would be painted over anyway, and under a session's picture it was
  // a whole extra fill of every frame.
  w.rule("@window.root-painted", decl("background-color", "transparent") + decl("background-image", "none"));
  w.rule("separator", bg(p.border) + decl("min-width", "1px") + decl("min-height", "1px"));
  w.rule("image", fg(p.textSecondary));
  w.rule("button image, menuitem image, modelbutton image", decl("color", "inherit"));
  w.rule("selection, *:selected", bg(dark ? p.accent.o(0.45) : p.accent.o(0.22)) + fg(p.text));
  w.rule("entry, textview", decl("caret-color", cssColor(p.accentText)));

  // Header bars (the toolkit's app bars).
  w.rule("headerbar", bg(p.surface) + fg(p.text) + decl("box-shadow", "none") + decl("border", "none"));
  w.rule("headerbar .title", font(VqType::title) + fg(p.text));
  w.rule("headerbar image", fg(p.textSecondary));

  // Input fields: filled, 8 px radius, 12 px padding; the outline thickens to
  // 1.5 px when focused (a half-pixel inset shadow on the 1 px border).
  w.rule("entry", bg(p.surfaceSunken) + fg(p.text) + border(1, p.borderStrong) + decl("border-radius", "8px") +
                      decl("padding", "12px") + decl("box-shadow", "none") + font(VqType::body));
  w.rule("entry:focus", decl("border-color", cssColor(p.focus)) +
                            decl("box-shadow", "inset 0 0 0 0.5px " + cssColor(p.focus)));
  w.rule("entry:disabled", decl("border-color", cssColor(p.border)) + fg(p.textDisabled));
  w.rule("entry.error", decl("border-color", cssColor(p.danger)));
  w.rule("entry.error:focus", decl("border-color", cssColor(p.danger)) +
                                  decl("box-shadow", "inset 0 0 0 0.5px " + cssColor(p.danger)));
  w.rule("entry image", fg(p.textMuted));

  // Buttons: a plain button is the outlined kind, "suggested-action" the
  // filled one, "flat" the text one, an image-only button the icon one.
  const std::string buttonBase = decl("border-radius", "8px") + decl("box-shadow", "none") +
                                 decl("text-shadow", "none") + decl("-gtk-icon-shadow", "none") +
                                 decl("outline-color", cssColor(p.focus));
  w.rule("button", buttonBase + bg(p.surface) + fg(p.text) + border(1, p.borderStrong) + decl("min-height", "36px") +
                       decl("min-width", "64px") + decl("padding", "0 16px") + font(VqType::button));
  w.rule("button label", font(VqType::button));
  w.rule("button:hover", bg(p.hover) + decl("border-color", cssColor(p.textMuted)));
  w.rule("button:disabled", fg(p.textDisabled) + decl("border-color", cssColor(p.border)));
  w.rule("button.suggested-action", bg(p.accent) + fg(p.onAccent) + decl("border-color", cssColor(p.accent)));
  w.rule("button.suggested-action:hover", bg(p.accentHover) + decl("border-color", cssColor(p.accentHover)));
  // Pressed wins over hovered: this rule comes later.
  w.rule("button.suggested-action:active, button.suggested-action:checked",
         bg(p.accentPressed) + decl("border-color", cssColor(p.accentPressed)));
  w.rule("button.suggested-action:disabled",
         bg(p.active) + fg(p.textDisabled) + decl("border-color", cssColor(p.active)));
  w.rule("button.flat", bg(kTransparent) + fg(p.accentText) + decl("border-color", "transparent") +
                            decl("min-width", "48px") + decl("padding", "0 12px"));
  w.rule("button.flat:hover", bg(p.hover));
  w.rule("button.flat:disabled", fg(p.textDisabled));
  w.rule("button.image-button", bg(kTransparent) + fg(p.textSecondary) + decl("border-color", "transparent") +
                                    decl("min-width", "36px") + decl("padding", "0"));
  w.rule("button.image-button:hover", bg(p.hover));

  // Toggles.
  w.rule("check", bg(kTransparent) + border(1.5, p.borderStrong) + decl("border-radius", "6px") + fg(p.onAccent) +
                      decl("box-shadow", "none"));
  w.rule("check:checked, check:indeterminate", bg(p.accent) + decl("border-color", cssColor(p.accent)));
  w.rule("check:checked:disabled, check:indeterminate:disabled",
         bg(p.textDisabled) + decl("border-color", cssColor(p.textDisabled)));
  w.rule("radio", bg(kTransparent) + border(1.5, p.borderStrong) + fg(p.accent) + decl("box-shadow", "none"));
  w.rule("radio:checked", decl("border-color", cssColor(p.accent)) + fg(p.accent));
  w.rule("radio:disabled", decl("border-color", cssColor(p.textDisabled)) + fg(p.textDisabled));
  w.rule("switch", bg(p.borderStrong) + decl("border-color", cssColor(p.borderStrong)) +
                       decl("border-radius", "999px") + decl("box-shadow", "none") + fg(p.onAccent));
  w.rule("switch:checked", bg(p.accent) + decl("border-color", cssColor(p.accent)));
  w.rule("switch:checked:disabled", bg(p.accent.o(0.4)) + decl("border-color", cssColor(p.accent.o(0.4))));
  w.rule("switch slider", bg(kWhite) + decl("border-color", cssColor(kWhite)) + decl("border-radius", "999px") +
                              decl("box-shadow", "none"));
  w.rule("switch:disabled slider", bg(p.active) + decl("border-color", cssColor(p.active)));

  // Sliders and progress.
  w.rule("scale trough", bg(p.border) + decl("border", "none") + decl("min-height", "3px") +
                             decl("min-width", "3px"));
  w.rule("scale highlight", bg(p.accent) + decl("border", "none"));
  w.rule("scale slider", bg(p.accent) + decl("border-color", cssColor(p.accent)) + decl("box-shadow", "none"));
  w.rule("progressbar trough", bg(p.border) + decl("border", "none"));
  w.rule("progressbar progress", bg(p.accent) + decl("border-color", cssColor(p.accent)));
  w.rule("spinner", fg(p.accent));

  // Tooltips: the inverse surface.
  w.rule("tooltip, @tooltip", bg(p.inverse) + decl("border-radius", "6px") + decl("padding", "6px 10px") +
                                  decl("box-shadow", "none") + decl("text-shadow", "none"));
  w.rule("tooltip label, @tooltip label", fg(p.onInverse) + font(VqType::caption.withWeight(500)));

  // Menus and popovers.
  w.rule("menu, .menu, popover, @menu, @popover",
         bg(p.surface) + border(1, p.border) + decl("border-radius", "10px") + decl("padding", "8px 0"));
  w.rule("menuitem, modelbutton", fg(p.text) + font(VqType::body));
  w.rule("menuitem:hover, modelbutton:hover", bg(p.hover));
  w.rule("menubar", bg(p.surface));

  // Lists.
  w.rule("list", bg(kTransparent));
  w.rule("list row", decl("border-radius", "8px") + fg(p.text));
  w.rule("list row:hover", bg(p.hover));
  w.rule("list row:selected", bg(p.active) + fg(p.text));

  // Scroll bars: a 6 px thumb, 3 px from the edge.
  w.rule("scrollbar", bg(kTransparent) + decl("border", "none"));
  w.rule("scrollbar slider", bg(p.borderStrong) + decl("border", "none") + decl("border-radius", "3px") +
                                 decl("min-width", "6px") + decl("min-height", "6px") + decl("margin", "3px"));
  w.rule("scrollbar slider:hover", bg(p.textDisabled));
  w.rule("scrollbar slider:active", bg(p.textMuted));

  // Dialog windows show the surface colour.
  w.rule("@window.dialog, @dialog", bg(p.surface));

  // The type scale, for plain labels.
  for (const auto& t : VqType::tokens()) w.rule(std::string(".vq-type-") + t.name, font(*t.style));
  return w.take();
}

PangoAttrListPtr pangoAttributes(const TextStyle& s) {
  PangoAttrListPtr list(pango_attr_list_new());
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, s.familyList().c_str());
  pango_font_description_set_weight(desc, PangoWeight(s.weight));
  pango_font_description_set_absolute_size(desc, s.size * PANGO_SCALE);
  pango_attr_list_insert(list.get(), pango_attr_font_desc_new(desc));
  pango_font_description_free(desc);
  if (s.letterSpacing) {
    pango_attr_list_insert(list.get(), pango_attr_letter_spacing_new(int(std::lround(*s.letterSpacing * PANGO_SCALE))));
  }
  // The line height is a multiple of the size (not of the font's own line
  // height); Pango spreads the extra evenly above and below.
  pango_attr_list_insert(list.get(), pango_attr_line_height_new_absolute(int(std::lround(s.height * s.size * PANGO_SCALE))));
  if (s.color) {
    auto ch = [](uint8_t v) { return guint16(v * 257); };
    pango_attr_list_insert(list.get(), pango_attr_foreground_new(ch(s.color->red()), ch(s.color->green()),
                                                                 ch(s.color->blue())));
    pango_attr_list_insert(list.get(), pango_attr_foreground_alpha_new(ch(s.color->alpha())));
  }
  return list;
}

}  // namespace app::theme
