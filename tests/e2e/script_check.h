// How a window's texts stand in the user's language and script: every
// character drawn by an installed font (none shows as a box), an ID, an
// address or a size read left to right in a window laid out right to left,
// alone or inside a sentence, and a
// window that keeps its width as its pages change.
#pragma once

#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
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

// The values inside a text that keep their left-to-right order in any
// sentence, as [first, last) ranges of its characters: an ID's digit groups
// ("123 456 789"), an address ("10.0.0.2:21118"), and a number with its size
// unit ("1.50 MB", "12.00 KB/s"). A lone count ("3", "2/2") has no order to
// lose.
inline std::vector<std::pair<size_t, size_t>> ordered_values(const std::vector<gunichar>& text) {
  const auto digit = [&text](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  const auto at = [&text](size_t i, const char* word) {
    for (size_t k = 0; word[k]; ++k)
      if (i + k >= text.size() || text[i + k] != gunichar(word[k])) return false;
    return true;
  };
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < text.size();) {
    if (!digit(i) || (i > 0 && digit(i - 1))) {
      ++i;
      continue;
    }
    size_t end = i, digits = 0, groups = 1;
    for (; end < text.size(); ++end) {
      if (digit(end)) {
        ++digits;
      } else if ((text[end] == ' ' || text[end] == '.' || text[end] == ':' || text[end] == '-' || text[end] == '/') &&
                 digit(end + 1)) {
        ++groups;
      } else {
        break;
      }
    }
    bool unit = false;
    if (end < text.size() && text[end] == ' ')
      for (const char* u : {"KB", "MB", "GB", "TB", "B"})
        if (at(end + 1, u) && !(end + 1 + strlen(u) < text.size() && g_unichar_isalpha(text[end + 1 + strlen(u)]))) {
          end += 1 + strlen(u) + (at(end + 1 + strlen(u), "/s") ? 2 : 0);
          unit = true;
          break;
        }
    if (unit || (digits >= 6 && groups >= 2)) out.emplace_back(i, end);
    i = end;
  }
  return out;
}

// The shown labels whose IDs, addresses or sizes do not stand left to right
// on the screen, the whole label or a value inside its sentence (in a
// right-to-left window an ID's digit groups swap places, a size's unit goes
// before its number), one a line.
inline std::string backward_numbers(const AtspiBus& bus, const std::vector<AccessibleNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (n.role != "label" || !n.showing || n.width <= 0 || !g_utf8_validate(n.name.c_str(), -1, nullptr)) continue;
    std::vector<gunichar> text;
    for (const char* p = n.name.c_str(); *p; p = g_utf8_next_char(p)) text.push_back(g_utf8_get_char(p));
    const auto values = ordered_values(text);
    if (values.empty()) continue;
    const auto boxes = bus.character_boxes(n);
    if (boxes.size() != text.size()) continue;  // the text changed under the reading
    for (const auto& [first, last] : values) {
      std::optional<int> x;
      bool forward = true;
      for (size_t i = first; i < last && forward; ++i) {
        if (text[i] == ' ' || boxes[i].width <= 0 || boxes[i].y != boxes[first].y) continue;
        forward = !x || boxes[i].x > *x;
        x = boxes[i].x;
      }
      if (!forward)
        out += "'" + n.name.substr(g_utf8_offset_to_pointer(n.name.c_str(), glong(first)) - n.name.c_str(),
                                   g_utf8_offset_to_pointer(n.name.c_str(), glong(last)) -
                                       g_utf8_offset_to_pointer(n.name.c_str(), glong(first))) +
               "' reads backwards in the label '" + n.name + "' at " + std::to_string(n.x) + "," +
               std::to_string(n.y) + "\n";
    }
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
