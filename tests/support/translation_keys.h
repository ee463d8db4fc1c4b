// Whether a text shown to the user looks like an untranslated key of the
// language tables: snake case ("input_source_1_tip"), a "-tip" key
// ("screenshot-action-tip") or lower-case words joined by hyphens
// ("swap-left-right-mouse"). Phrases such as "Insert Lock" are keys that
// read as they are written.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace testsupport {

inline bool looks_like_translation_key(std::string_view s) {
  if (s.find('_') != std::string_view::npos || s.ends_with("-tip")) return true;
  const bool lower = std::none_of(s.begin(), s.end(), [](unsigned char c) { return std::isupper(c); });
  return lower && s.find('-') != std::string_view::npos && s.find(' ') == std::string_view::npos;
}

}  // namespace testsupport
