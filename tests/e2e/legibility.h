// Whether the texts of a window can be read where they are drawn: each
// text's box on the X server's screen, its background the colour most of
// the box has, its text the pixel that stands out most from it, and their
// contrast against the least a reader needs (4.5:1, or 3:1 for large text:
// 18 points, or 14 points bold, and for a mark that is no text).
#pragma once

#include <algorithm>
#include <map>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>

#include "atspi_tree.h"
#include "x11_picture.h"

namespace e2etest {

// The looks every window is read in: light, the program's own dark theme,
// and the desktop's dark GTK theme.
struct Look {
  const char* name;
  const char* gtkTheme;  // GTK_THEME, where set
  bool ownDark;          // the program's option "theme" = "dark"
};
inline void PrintTo(const Look& look, std::ostream* os) { *os << look.name; }
inline constexpr Look kLooks[] = {
    {"Light", nullptr, false},
    {"TheProgramsDarkTheme", nullptr, true},
    {"GtkThemeAdwaitaDark", "Adwaita:dark", false},
};

// Large text as a reader sees it, from the text's font attributes.
inline bool large_text(const std::map<std::string, std::string>& attributes) {
  const auto size = attributes.find("size"), weight = attributes.find("weight");
  const double points = size == attributes.end() ? 0 : std::atof(size->second.c_str());
  const bool bold = weight != attributes.end() && std::atoi(weight->second.c_str()) >= 700;
  return points >= 18 || (bold && points >= 14);
}

// The texts of `nodes` on the screen of `display` below the contrast they
// need, one a line ("no text measured" when none could be); `where` leads
// each line. A text scrolled out of its view, or outside its window, is
// not on the screen whatever its place says; a text that cannot be used
// (insensitive, a locked page's) needs 3:1, as GNOME's own themes keep it.
inline std::string faint_texts(const AtspiBus& bus, const std::string& display,
                               const std::vector<AccessibleNode>& nodes, const std::string& where) {
  const ScreenPicture pic = grab_screen(display);
  if (pic.empty()) return where + ": the screen cannot be read\n";
  std::string out;
  int measured = 0;
  std::vector<const AccessibleNode*> clips;
  for (const auto& n : nodes) {
    while (!clips.empty() && clips.back()->depth >= n.depth) clips.pop_back();
    if (n.role == "scroll pane" || n.role == "viewport" || n.role == "frame" || n.role == "dialog")
      clips.push_back(&n);
    if (!n.showing || n.role != "label" || n.name.empty() || n.width < 4 || n.height < 4) continue;
    const bool inside = std::all_of(clips.begin(), clips.end(), [&](const AccessibleNode* c) {
      return c == &n || (n.x >= c->x && n.y >= c->y && n.x + n.width <= c->x + c->width &&
                         n.y + n.height <= c->y + c->height);
    });
    if (!inside) continue;
    const TextColours c = text_colours(pic, n.x, n.y, n.width, n.height);
    if (!c.found) continue;
    ++measured;
    // A glyph that is no text (a handle's dots) is a mark of a control,
    // which needs 3:1 as large text does.
    bool words = false;
    for (const char* c = n.name.c_str(); *c && !words; c = g_utf8_next_char(c))
      words = g_unichar_isalnum(g_utf8_get_char(c));
    const double least = !n.sensitive || !words || large_text(bus.text_attributes(n)) ? 3.0 : 4.5;
    if (c.ratio >= least) continue;
    char line[200];
    std::snprintf(line, sizeof line, "%s: %.2f:1 (%.1f needed) #%06X on #%06X at %d,%d: ", where.c_str(), c.ratio,
                  least, static_cast<unsigned>(c.text), static_cast<unsigned>(c.background), n.x, n.y);
    out += line + n.name + "\n";
  }
  return measured == 0 ? where + ": no text measured\n" : out;
}

}  // namespace e2etest
