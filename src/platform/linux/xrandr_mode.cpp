#include "platform/linux/xrandr_mode.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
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

// A compiled PCRE2 expression and its matches with named groups.
class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err, &offset, nullptr);
    if (code_) data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Regex() {
    if (data_) pcre2_match_data_free(data_);
    if (code_) pcre2_code_free(code_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool ok() const { return code_ && data_; }
  // The next match at or after `from`; its end when there is one.
  std::optional<std::size_t> search(std::string_view text, std::size_t from) {
    if (!ok() || from > text.size()) return std::nullopt;
    if (pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data_, nullptr) < 0)
      return std::nullopt;
    return pcre2_get_ovector_pointer(data_)[1];
  }
  // A named group of the last match; none when it took no part in it.
  std::optional<std::string_view> group(std::string_view text, const char* name) const {
    const int n = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(name));
    if (n < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    if (ov[2 * n] == PCRE2_UNSET) return std::nullopt;
    return text.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// (width, height) of the last match of `re`.
std::optional<ScreenMode> parse_resolution(const Regex& re, std::string_view text) {
  auto w = re.group(text, "width");
  auto h = re.group(text, "height");
  if (!w || !h) return std::nullopt;
  auto wv = parse_i32(*w);
  auto hv = parse_i32(*h);
  if (!wv || !hv) return std::nullopt;
  return ScreenMode{*wv, *hv};
}

// What follows "connected" on output `name`'s own line; none for another
// line. The name is compared as text: a peer's name is never a pattern.
std::optional<std::string_view> after_connected(std::string_view line, const std::string& name) {
  if (name.empty() || !line.starts_with(name)) return std::nullopt;
  line.remove_prefix(name.size());
  const std::size_t gap = line.find_first_not_of(" \t");
  if (gap == 0 || gap == std::string_view::npos) return std::nullopt;
  line.remove_prefix(gap);
  if (!line.starts_with("connected")) return std::nullopt;
  line.remove_prefix(std::string_view("connected").size());
  return line;
}

}  // namespace

std::vector<ScreenMode> parse_xrandr_resolutions(const std::string& listing, const std::string& output) {
  // The output's own line, then the block of mode lines below it.
  Regex block("(?m)^" + output +
              R"(\s+connected.+?(?P<width>\d+)x(?P<height>\d+)\+(?P<x>\d+)\+(?P<y>\d+).*?\n)"
              R"((?P<resolutions>(\s*\d+x\d+\S*\s+\d+.*\n)+))");
  if (!block.ok() || !block.search(listing, 0)) return {};
  const auto modes_text = block.group(listing, "resolutions");
  if (!modes_text) return {};
  // A mode of the server's own naming ("1024x768_60", "1920x1080i") is
  // listed by its size like the others.
  Regex mode_line(R"(\s*(?P<width>\d+)x(?P<height>\d+)\S*\s+(?P<rates>(\d+\.\d+\D*)+)\s*\n)");
  if (!mode_line.ok()) {
    NV_ERROR("libnorvalis::platform::linux", "Regex new failed");
    return {};
  }
  std::vector<ScreenMode> modes;
  std::size_t at = 0;
  while (auto end = mode_line.search(*modes_text, at)) {
    if (auto m = parse_resolution(mode_line, *modes_text); m && std::find(modes.begin(), modes.end(), *m) == modes.end())
      modes.push_back(*m);
    at = *end;
  }
  return modes;
}

std::vector<ScreenMode> xrandr_resolutions(const std::string& output) {
  auto listing = run_shell_command("xrandr --query | tr -s ' '");
  if (!listing) {
    NV_ERROR("libnorvalis::platform::linux", "Failed to run xrandr query, {}", listing.error());
    return {};
  }
  return parse_xrandr_resolutions(*listing, output);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> current_mode_of(const std::string& query_output,
                                                                        const std::string& name) {
  static const std::regex geometry(R"((\d+)x(\d+)\+(\d+)\+(\d+))");
  std::istringstream lines(query_output);
  std::string line;
  while (std::getline(lines, line)) {
    auto connected = after_connected(line, name);
    if (!connected) continue;
    std::string_view rest = *connected;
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

std::optional<std::string> mode_name_of(const std::string& query_output, const std::string& name, std::uint32_t width,
                                        std::uint32_t height) {
  std::istringstream lines(query_output);
  std::string line;
  bool in_block = false;
  while (std::getline(lines, line)) {
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (!indented) {
      // The output's own line, compared as text; its modes follow indented.
      in_block = after_connected(line, name).has_value();
      continue;
    }
    if (!in_block) continue;
    const std::size_t start = line.find_first_not_of(" \t");
    const std::size_t end = line.find_first_of(" \t", start);
    const std::string mode = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t x = mode.find('x');
    if (x == std::string::npos) continue;
    std::size_t digits = x + 1;
    while (digits < mode.size() && mode[digits] >= '0' && mode[digits] <= '9') ++digits;
    const auto w = parse_u32(mode.substr(0, x));
    const auto h = parse_u32(mode.substr(x + 1, digits - x - 1));
    if (w && h && *w == width && *h == height) return mode;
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
  // The output's own mode of that size, which the server may have named
  // otherwise ("1024x768_60"); the bare size where it lists none.
  const std::string mode = mode_name_of(query->out, name, width, height)
                               .value_or(std::to_string(width) + "x" + std::to_string(height));
  auto set = run_program("xrandr", {"--output", name, "--mode", mode});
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
