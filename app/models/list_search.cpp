#include "models/list_search.h"

#include <glib.h>

namespace app::models {

std::string lowerText(std::string_view text) {
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

ListSearchAction TimeoutStringBuffer::input(std::string_view text) {
  const std::string key = lowerText(text);
  const std::int64_t now = clock_.monotonic_ms();
  const bool expired = !started_ || now - last_ > kTimeoutMs;
  started_ = true;
  last_ = now;
  if (expired) {
    buffer_ = key;
    return ListSearchAction::search;
  }
  if (key == buffer_) return ListSearchAction::next;
  buffer_ += key;
  return ListSearchAction::search;
}

bool isSearchText(std::string_view text) {
  if (text.empty()) return false;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  const gchar* end = g_utf8_next_char(text.data());
  if (static_cast<std::size_t>(end - text.data()) == text.size()) {
    const gunichar c = g_utf8_get_char(text.data());
    if (c <= 31 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

bool handleListSearchKey(TimeoutStringBuffer& buffer, std::string_view text,
                         const std::function<void(const std::string&)>& onNext,
                         const std::function<void(const std::string&)>& onSearch) {
  if (!isSearchText(text)) return false;
  if (buffer.input(text) == ListSearchAction::next) {
    if (onNext) onNext(buffer.buffer());
  } else {
    if (onSearch) onSearch(buffer.buffer());
  }
  return true;
}

}  // namespace app::models
