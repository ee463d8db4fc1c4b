#include "common/image_url.h"

#include <algorithm>

namespace common {

std::string image_data_url(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  if (text.size() < 22) return "";
  std::string head(text.substr(0, 32));
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view prefixes[] = {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/jpg;base64,",
                                           "data:image/gif;base64,", "data:image/webp;base64,"};
  for (std::string_view prefix : prefixes) {
    if (!std::string_view(head).starts_with(prefix)) continue;
    const std::string_view payload = text.substr(prefix.size());
    const bool plain_base64 = !payload.empty() && std::all_of(payload.begin(), payload.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/' ||
             c == '=';
    });
    return plain_base64 ? std::string(text) : "";
  }
  return "";
}

}  // namespace common
