// Trimming of ASCII white space, the form every command output, file line and
// option text of the system is read in.
#pragma once

#include <string>
#include <string_view>

namespace vexo_common {

// The text without leading and trailing ASCII white space (space, \t, \n, \v,
// \f, \r). Other bytes, UTF-8 white space included, are kept.
inline std::string_view trim_view(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }

}  // namespace vexo_common
