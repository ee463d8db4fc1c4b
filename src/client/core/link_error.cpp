#include "client/core/link_error.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vexo_common/websocket.h"

namespace client {

std::optional<int> os_error_of(std::string_view error) {
  // The descriptions of the system's error numbers, longest first so that a
  // description that contains another one wins.
  static const std::vector<std::pair<std::string, int>> table = [] {
    std::vector<std::pair<std::string, int>> t;
    for (int e = 1; e < 134; ++e) {
      const char* d = strerrordesc_np(e);
      if (d && *d) t.emplace_back(d, e);
    }
    std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return t;
  }();
  for (const auto& [desc, code] : table)
    if (error.find(desc) != std::string_view::npos) return code;
  return std::nullopt;
}

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string lower_ascii(std::string_view text) {
  std::string s(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool relay_may_help(std::string_view error) {
  if (os_error_of(error) == ECONNRESET || contains(error, "104")) return true;
  if (contains(error, "Failed")) return false;
  return contains(error, "deadline");
}

bool retry_may_help(std::string_view error, bool direct_link_silent) {
  if (direct_link_silent && (contains(error, "10054") || contains(error, "104"))) return true;
  const std::string l = lower_ascii(error);
  if (contains(l, "offline") || contains(l, "not exist")) return false;
  if (contains(l, "handshake") &&
      !(contains(l, "connection reset without closing handshake") && vexo_common::websocket::allow_websocket()))
    return false;
  // A name the resolver does not know ("Cannot find the host ...", whatever
  // the resolver's reason) is typed again, not tried again: the same name
  // fails the same way.
  for (const char* word : {"failed", "resolve", "cannot find the host", "mismatch", "manually", "restricted",
                           "incoming only", "not allowed"})
    if (contains(l, word)) return false;
  return true;
}

}  // namespace client
