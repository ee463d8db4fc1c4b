#include "common/initials.h"

#include <glib.h>
#include <pango/pango.h>

#include <vector>

namespace app {

namespace {

bool is_separator(gunichar c) {
  return g_unichar_isspace(c) || c == 0xFEFF || c == '@' || c == '.' || c == '_' || c == '-';
}

// The first grapheme cluster of a non-empty UTF-8 text.
std::string first_grapheme(const std::string& part) {
  const glong chars = g_utf8_strlen(part.c_str(), static_cast<gssize>(part.size()));
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
  pango_get_log_attrs(part.c_str(), static_cast<int>(part.size()), -1, pango_language_get_default(), attrs.data(),
                      static_cast<int>(attrs.size()));
  glong end = 1;
  while (end < chars && !attrs[static_cast<std::size_t>(end)].is_cursor_position) ++end;
  const char* stop = g_utf8_offset_to_pointer(part.c_str(), end);
  return std::string(part.c_str(), stop);
}

}  // namespace

std::string avatarInitials(std::string_view name) {
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return "?";
  std::vector<std::string> parts;
  std::string current;
  const char* p = name.data();
  const char* end = name.data() + name.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    if (is_separator(c)) {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.append(p, next);
    }
    p = next;
  }
  if (!current.empty()) parts.push_back(std::move(current));
  if (parts.empty()) return "?";
  std::string initials = first_grapheme(parts[0]);
  if (parts.size() >= 2) initials += first_grapheme(parts[1]);
  gchar* upper = g_utf8_strup(initials.c_str(), static_cast<gssize>(initials.size()));
  std::string out(upper);
  g_free(upper);
  return out;
}

}  // namespace app
