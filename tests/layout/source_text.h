// What the layout checks share: the text of a source file as they read it
// (comments, string and character literals and preprocessor lines blanked,
// newlines kept, so that braces and words inside them do not count), which
// of its blocks hold declarations, and the names of their table-driven cases.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>

namespace sourcetext {

// Comments and string and character literals blanked, so that braces and
// words inside them do not count.
inline std::string code_only(const std::string& text) {
  std::string out = text;
  for (std::size_t i = 0; i < out.size();) {
    if (out.compare(i, 2, "//") == 0) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      const auto end = out.find("*/", i + 2);
      const auto stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else if (out.compare(i, 2, "R\"") == 0) {
      const auto open = out.find('(', i);
      const std::string close = ")" + out.substr(i + 2, open == std::string::npos ? 0 : open - i - 2) + "\"";
      const auto end = open == std::string::npos ? std::string::npos : out.find(close, open);
      const auto stop = end == std::string::npos ? out.size() : end + close.size();
      for (; i < stop; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else if (out[i] == '"' || (out[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(out[i - 1]))))) {
      const char q = out[i];
      out[i++] = ' ';
      while (i < out.size() && out[i] != q && out[i] != '\n') {
        if (out[i] == '\\' && i + 1 < out.size()) out[i++] = ' ';
        out[i++] = ' ';
      }
      if (i < out.size() && out[i] == q) out[i++] = ' ';
    } else {
      ++i;
    }
  }
  return out;
}

// The code without its preprocessor lines (includes, macros with their
// continued lines), which are not declarations.
inline std::string declarations_only(const std::string& text) {
  std::string code = code_only(text);
  for (std::size_t i = 0; i < code.size();) {
    const auto end = std::min(code.find('\n', i), code.size());
    const auto first = code.find_first_not_of(" \t", i);
    if (first < end && code[first] == '#') {
      bool more = true;
      while (more) {
        const auto stop = std::min(code.find('\n', i), code.size());
        more = stop > i && code[stop - 1] == '\\';
        std::fill(code.begin() + i, code.begin() + stop, ' ');
        i = stop + 1;
        if (i >= code.size()) break;
      }
      continue;
    }
    i = end + 1;
  }
  return code;
}

// A block that holds declarations, not code: a namespace, a class, an enum
// or an extern block (`head`: the code from the end of the last statement
// to the block's brace).
inline bool is_scope_head(std::string head) {
  static const std::regex labels(R"((^|\s)(public|private|protected)\s*:)");
  head = std::regex_replace(head, labels, " ");
  static const std::regex scope(
      R"(^\s*(template\s*<[^{]*>\s*)?((inline\s+)?namespace\b|class\b|struct\b|union\b|enum\b|extern\s*$))");
  return std::regex_search(head, scope);
}

// Calls `each(rel, text)` with the path relative to `root` and the text of
// every file under `root`'s `dirs` whose relative path `wanted` accepts.
template <class Wanted, class Each>
void for_each_file(const std::filesystem::path& root, std::initializer_list<const char*> dirs, Wanted wanted,
                   Each each) {
  for (const char* dir : dirs) {
    if (!std::filesystem::exists(root / dir)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), root).string();
      if (!wanted(rel)) continue;
      std::ifstream in(e.path());
      std::stringstream whole;
      whole << in.rdbuf();
      each(rel, whole.str());
    }
  }
}

// A case's description as a test name: its letters and digits, words joined
// by '_', at most 60 characters.
inline std::string case_name(const std::string& description) {
  std::string name;
  for (const char ch : description) {
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.substr(0, 60);
}

}  // namespace sourcetext
