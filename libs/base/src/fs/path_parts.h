// Splitting a path text into components: repeated separators collapse, a "."
// after the first component is dropped and a leading '/' is the root. Used by
// the name checks, which must not depend on how std::filesystem iterates
// (it keeps "." and trailing empty parts).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/password_security.h"

namespace base::fs {

struct PathPart {
  enum class Kind { Root, Current, Parent, Normal };
  Kind kind;
  std::string_view text;
};

inline std::vector<PathPart> split_path(std::string_view p) {
  std::vector<PathPart> out;
  std::size_t i = 0;
  if (!p.empty() && p.front() == '/') {
    out.push_back({PathPart::Kind::Root, p.substr(0, 1)});
    i = 1;
  }
  bool first = out.empty();
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(i, end - i);
    i = end + 1;
    if (seg.empty()) continue;
    if (seg == ".") {
      if (first) out.push_back({PathPart::Kind::Current, seg});
    } else if (seg == "..") {
      out.push_back({PathPart::Kind::Parent, seg});
    } else {
      out.push_back({PathPart::Kind::Normal, seg});
    }
    first = false;
  }
  return out;
}

// The path without its last component; none for the root alone or an empty
// path ("" for a single relative component).
inline std::optional<std::string> parent_of(std::string_view p) {
  auto parts = split_path(p);
  if (parts.empty() || parts.back().kind == PathPart::Kind::Root) return std::nullopt;
  parts.pop_back();
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (parts[k].kind == PathPart::Kind::Root) {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[k].text;
  }
  return out;
}

// The last component when it is a normal name in valid UTF-8.
inline std::optional<std::string> final_name(std::string_view p) {
  auto parts = split_path(p);
  if (parts.empty() || parts.back().kind != PathPart::Kind::Normal) return std::nullopt;
  if (!vexo_common::password_security::is_valid_utf8(parts.back().text)) return std::nullopt;
  return std::string(parts.back().text);
}

}  // namespace base::fs
