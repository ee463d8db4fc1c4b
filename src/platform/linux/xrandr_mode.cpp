#include "platform/linux/xrandr_mode.h"

#include <charconv>
#include <regex>
#include <sstream>
#include <string_view>

#include "platform/linux/session.h"
#include "vexo_common/log.h"

namespace platform::linux {

namespace {

std::optional<std::uint32_t> parse_u32(const std::string& s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> current_mode_of(const std::string& query_output,
                                                                        const std::string& name) {
  static const std::regex geometry(R"((\d+)x(\d+)\+(\d+)\+(\d+))");
  std::istringstream lines(query_output);
  std::string line;
  while (std::getline(lines, line)) {
    // The name is compared as text: a peer's name is never a pattern.
    if (name.empty() || !line.starts_with(name)) continue;
    std::string_view rest(line);
    rest.remove_prefix(name.size());
    const std::size_t gap = rest.find_first_not_of(" \t");
    if (gap == 0 || gap == std::string_view::npos) continue;
    rest.remove_prefix(gap);
    if (!rest.starts_with("connected")) continue;
    rest.remove_prefix(std::string_view("connected").size());
    // At least one character between "connected" and the geometry.
    if (rest.empty()) return std::nullopt;
    const std::string after(rest.substr(1));
    std::smatch m;
    if (!std::regex_search(after, m, geometry)) return std::nullopt;
    auto w = parse_u32(m[1].str());
    auto h = parse_u32(m[2].str());
    if (!w || !h) return std::nullopt;
    return std::make_pair(*w, *h);
  }
  return std::nullopt;
}

vexo_common::Status change_resolution_xrandr(const std::string& name, std::uint32_t width, std::uint32_t height) {
  auto query = run_program("xrandr", {"--query"});
  if (!query) return query.err();
  if (!query->success()) return vexo_common::Err("xrandr --query failed: " + trimmed(query->err));
  const auto current = current_mode_of(query->out, name);
  if (!current) return vexo_common::Err("Failed to find current resolution for " + name);
  if (current->first == width && current->second == height) return vexo_common::Ok();
  NV_WARN(XRANDR_LOG_TARGET, "Change resolution of '{}' to ({},{})", name, width, height);
  auto set = run_program("xrandr", {"--output", name, "--mode", std::to_string(width) + "x" + std::to_string(height)});
  if (!set) return set.err();
  // A mode the output lacks makes xrandr fail: that is no change.
  if (!set->success()) {
    std::string text = trimmed(set->err);
    if (text.empty()) text = "xrandr exited with status " + std::to_string(set->status);
    return vexo_common::Err(text);
  }
  return vexo_common::Ok();
}

}  // namespace platform::linux
