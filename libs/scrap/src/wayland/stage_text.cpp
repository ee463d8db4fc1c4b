#include "stage_text.h"

#include <glib.h>

#include "vexo_common/utf8.h"

namespace scrap::wayland {

namespace {

bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string wl_stage_text(const std::string& stage, const std::string& reason, const std::string& detail) {
  // Invalid UTF-8 from a library message becomes U+FFFD rather than being
  // passed on to logs and peers.
  gchar* valid = g_utf8_make_valid(detail.data(), static_cast<gssize>(detail.size()));
  std::u32string kept;
  for (const gchar* p = valid; *p && kept.size() < 200; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = ' ';
    if (c == '{' || c == '}') continue;
    kept.push_back(c);
  }
  g_free(valid);
  size_t begin = 0, end = kept.size();
  while (begin < end && is_white_space(kept[begin])) ++begin;
  while (end > begin && is_white_space(kept[end - 1])) --end;
  std::string out = kStagePrefix + stage + ":" + reason + ":";
  for (size_t i = begin; i < end; ++i) vexo_common::append_utf8(out, kept[i]);
  return out;
}

std::string dbus_error_stage_text(const std::string& stage, const std::optional<std::string>& name,
                                  const std::optional<std::string>& message) {
  auto usable = [](const std::optional<std::string>& v) -> std::string {
    if (!v || !g_utf8_validate(v->data(), static_cast<gssize>(v->size()), nullptr)) return {};
    return *v;
  };
  const std::string n = usable(name), m = usable(message);
  std::string detail;
  if (!n.empty() && !m.empty()) {
    detail = n + ": " + m;
  } else if (!n.empty()) {
    detail = n;
  } else {
    detail = m;
  }
  const bool unsupported =
      n == "org.freedesktop.DBus.Error.UnknownMethod" || n == "org.freedesktop.DBus.Error.UnknownInterface";
  return wl_stage_text(stage, unsupported ? "unsupported" : "dbus", detail);
}

void keep_first_failure(FirstFailure& slot, vexo_common::Err err) {
  std::lock_guard lock(slot.mu);
  if (!slot.err) slot.err = std::move(err);
}

}  // namespace scrap::wayland
