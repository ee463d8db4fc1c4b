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

// A text of a window as it stands out on the screen, and the contrast it
// needs: 4.5:1, or 3:1 for large text, for a mark that is no text (a
// handle's dots: a mark of a control) and for a text that cannot be used
// (insensitive), which need only be seen as there.
struct MeasuredText {
  AccessibleNode node;
  TextColours colours;
  double least = 4.5;
};

// The labels of `nodes` that `pic` shows, measured; insensitive ones only
// with `insensitive_too`. A text scrolled out of its view, or outside its
// window, is not on the screen whatever its place says.
inline std::vector<MeasuredText> measure_texts(const AtspiBus& bus, const ScreenPicture& pic,
                                               const std::vector<AccessibleNode>& nodes, bool insensitive_too) {
  std::vector<MeasuredText> out;
  std::vector<const AccessibleNode*> clips;
  for (const auto& n : nodes) {
    while (!clips.empty() && clips.back()->depth >= n.depth) clips.pop_back();
    if (n.role == "scroll pane" || n.role == "viewport" || n.role == "frame" || n.role == "dialog")
      clips.push_back(&n);
    if (!n.showing || (!n.sensitive && !insensitive_too) || n.role != "label" || n.name.empty() || n.width < 4 ||
        n.height < 4)
      continue;
    const bool inside = std::all_of(clips.begin(), clips.end(), [&](const AccessibleNode* c) {
      return c == &n || (n.x >= c->x && n.y >= c->y && n.x + n.width <= c->x + c->width &&
                         n.y + n.height <= c->y + c->height);
    });
    if (!inside) continue;
    const TextColours c = text_colours(pic, n.x, n.y, n.width, n.height);
    if (!c.found) continue;
    bool words = false;
    for (const char* ch = n.name.c_str(); *ch && !words; ch = g_utf8_next_char(ch))
      words = g_unichar_isalnum(g_utf8_get_char(ch));
    const double least = !words || !n.sensitive || large_text(bus.text_attributes(n)) ? 3.0 : 4.5;
    out.push_back({n, c, least});
  }
  return out;
}

// The measured texts below the contrast they need, one a line; `where`
// leads each line.
inline std::string faint_lines(const std::vector<MeasuredText>& texts, const std::string& where) {
  std::string out;
  for (const auto& t : texts) {
    if (t.colours.ratio >= t.least) continue;
    char line[200];
    std::snprintf(line, sizeof line, "%s: %.2f:1 (%.1f needed) #%06X on #%06X at %d,%d: ", where.c_str(),
                  t.colours.ratio, t.least, static_cast<unsigned>(t.colours.text),
                  static_cast<unsigned>(t.colours.background), t.node.x, t.node.y);
    out += line + t.node.name + (t.node.sensitive ? "" : " (insensitive)") + "\n";
  }
  return out;
}

// The texts of `nodes` on the screen of `display` below the contrast they
// need, one a line ("no text measured" when none could be); `where` leads
// each line. A text that cannot be used (insensitive, a locked page's)
// needs 3:1, as GNOME's own themes keep it.
inline std::string faint_texts(const AtspiBus& bus, const std::string& display,
                               const std::vector<AccessibleNode>& nodes, const std::string& where) {
  const ScreenPicture pic = grab_screen(display);
  if (pic.empty()) return where + ": the screen cannot be read\n";
  const auto texts = measure_texts(bus, pic, nodes, true);
  return texts.empty() ? where + ": no text measured\n" : faint_lines(texts, where);
}

}  // namespace e2etest
