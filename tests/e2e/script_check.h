// How a window's texts stand in the user's language and script: every
// character drawn by an installed font (none shows as a box), an ID or an
// address read left to right in a window laid out right to left, and a
// window that keeps its width as its pages change.
#pragma once

#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "atspi_tree.h"

namespace e2etest {

// The characters of the shown nodes' texts that no installed font draws
// (the screen shows a box for each), one line per text; `known` keeps what
// was asked of fontconfig across the calls of a test.
inline std::string box_glyphs(const std::vector<AccessibleNode>& nodes, std::map<gunichar, bool>& known) {
  const auto drawn = [&known](gunichar c) {
    if (const auto it = known.find(c); it != known.end()) return it->second;
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* set = FcCharSetCreate();
    FcCharSetAddChar(set, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, set);
    FcObjectSet* family = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, family);
    const bool any = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(family);
    FcCharSetDestroy(set);
    FcPatternDestroy(pattern);
    return known[c] = any;
  };
  std::string out;
  for (const auto& n : nodes) {
    if (!n.showing || n.width <= 0 || !g_utf8_validate(n.name.c_str(), -1, nullptr)) continue;
    std::string missing;
    for (const char* p = n.name.c_str(); *p; p = g_utf8_next_char(p)) {
      const gunichar c = g_utf8_get_char(p);
      // Spaces, joiners and marks of direction are drawn as nothing.
      if (c < 0x80 || g_unichar_isspace(c) || g_unichar_type(c) == G_UNICODE_FORMAT) continue;
      if (drawn(c)) continue;
      char hex[16];
      g_snprintf(hex, sizeof hex, " U+%04X", c);
      missing += hex;
    }
    if (!missing.empty()) out += n.role + " '" + n.name + "' shows boxes for" + missing + "\n";
  }
  return out;
}

// An ID ("330 521 176"), an address ("10.0.0.2:21118") or a size ("1.5 MB"
// aside): a text of digit groups and the marks between them, no letters.
inline bool number_text(const std::string& s) {
  int digits = 0, groups = 0;
  bool in_group = false;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      ++digits;
      if (!in_group) ++groups;
      in_group = true;
    } else if (c == ' ' || c == '.' || c == ':' || c == '-') {
      in_group = false;
    } else {
      return false;
    }
  }
  return digits >= 6 && groups >= 2;
}

// The shown labels that hold an ID or an address whose characters do not
// stand left to right on the screen (in a right-to-left window their digit
// groups swap places), one a line.
inline std::string backward_numbers(const AtspiBus& bus, const std::vector<AccessibleNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (n.role != "label" || !n.showing || n.width <= 0 || !number_text(n.name)) continue;
    const auto boxes = bus.character_boxes(n);
    if (boxes.size() != n.name.size()) continue;  // the text changed under the reading
    std::optional<int> last;
    bool forward = true;
    for (size_t i = 0; i < boxes.size() && forward; ++i) {
      if (n.name[i] == ' ' || boxes[i].width <= 0) continue;
      forward = !last || boxes[i].x > *last;
      last = boxes[i].x;
    }
    if (!forward) out += "the number '" + n.name + "' reads backwards at " + std::to_string(n.x) + "," +
                         std::to_string(n.y) + "\n";
  }
  return out;
}

// The width of the program's frame among `nodes`; 0 without one.
inline int frame_width(const std::vector<AccessibleNode>& nodes) {
  for (const auto& n : nodes)
    if (n.role == "frame" && n.showing && n.width > 0) return n.width;
  return 0;
}

}  // namespace e2etest
