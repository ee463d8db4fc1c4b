#include "platform/linux/utf8_text.h"

#include <glib.h>

namespace platform::linux {

namespace {
// A copy of a text that GLib allocated, which is then freed.
std::string take_glib_text(gchar* text) {
  std::string out(text);
  g_free(text);
  return out;
}
}  // namespace

std::string lossy_utf8(std::string_view text) {
  // An empty view may carry no pointer at all, which GLib refuses.
  if (text.empty()) return {};
  return take_glib_text(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

std::string to_lower_utf8(std::string_view text) {
  std::string valid = lossy_utf8(text);
  return take_glib_text(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
}

std::size_t char_count(std::string_view text) {
  std::string valid = lossy_utf8(text);
  return static_cast<std::size_t>(g_utf8_strlen(valid.data(), static_cast<gssize>(valid.size())));
}

}  // namespace platform::linux
