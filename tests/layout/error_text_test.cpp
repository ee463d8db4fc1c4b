// No control flow of the product depends on the wording of an error: an
// error has a kind for callers that branch on what went wrong and a text for
// people, so an error's text (`r.error()`, `r.err().text`, `e.what()`,
// `err.text`, whole, as a string or view, or a substr of it) is never compared
// with a literal or a named text constant, on either side (`==`, `!=`,
// `starts_with`, `ends_with`, `find`, `rfind`, `compare`). A
// reworded message would otherwise change what the program does. Read from
// the sources (no build needed); comments and literals do not count.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "source_text.h"

namespace errortext {
namespace {

namespace fs = std::filesystem;

// Each comparison of an error's text with a literal in `text`, as
// "line: code": the text first (bare, made a string or a view, or a part of
// it cut out with substr) or the literal first.
std::vector<std::string> comparisons(const std::string& text) {
  static const std::string error_text = R"((\.error\(\)|\.err\(\)\.text|\.what\(\)|\berr(?:or)?\.text))";
  static const std::string wrapped = R"((?:std::)?\bstring(?:_view)?\s*\(\s*[\w.:>-]*)";
  static const std::regex text_first(
      "(?:" + wrapped + error_text + R"(\s*\)|)" + error_text + ")" + R"((?:\.substr\s*\([^()]*\))?\s*)" +
      R"(((==|!=)\s*|\.\s*(starts_with|ends_with|rfind|find|compare)\s*\(\s*)("|(\w+::)*k[A-Z]\w*\b))");
  static const std::regex literal_first(R"(("([^"\\\n]|\\.)*"|(\w+::)*\bk[A-Z]\w*)\s*(==|!=)\s*)" + std::string("(?:") +
                                        wrapped + ")?" + R"([\w.:>-]*)" + error_text + R"((?![\w.(\[]))");
  const std::string code = sourcetext::code_only(text);
  std::vector<std::string> out;
  const auto note = [&](std::size_t at, std::string what) {
    if (code[at] == ' ') return;  // inside a comment or a literal
    const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    out.push_back(std::to_string(line) + ": " + std::move(what));
  };
  for (auto it = std::sregex_iterator(text.begin(), text.end(), text_first); it != std::sregex_iterator(); ++it)
    note(static_cast<std::size_t>(it->position()), it->str());
  for (auto it = std::sregex_iterator(text.begin(), text.end(), literal_first); it != std::sregex_iterator(); ++it) {
    // Where the error's text starts (the literal's quotes are blanked).
    const std::size_t last = it->size() - 1;
    note(static_cast<std::size_t>(it->position(last)), it->str());
  }
  return out;
}

bool is_source(const fs::path& p) {
  const auto e = p.extension();
  return e == ".h" || e == ".cpp" || e == ".hpp" || e == ".cc" || e == ".inc" || e == ".inl" ||
         p.filename().string().ends_with(".cpp.in");
}

TEST(ErrorTexts, NoProductCodeComparesAnErrorsTextWithALiteral) {
  const fs::path root(NORVALIS_SOURCE_DIR);
  for (const char* dir : {"src", "libs", "app", "runner"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file() || !is_source(e.path())) continue;
      std::ifstream in(e.path());
      std::stringstream whole;
      whole << in.rdbuf();
      for (const auto& c : comparisons(whole.str()))
        ADD_FAILURE() << fs::relative(e.path(), root).string() << ":" << c
                      << ": an error's text decides the control flow; give the error a kind (or a field) and "
                         "compare that";
    }
  }
}

struct Case {
  const char* name;
  const char* text;
  std::size_t found;
};

const Case kCases[] = {
    {"a prefix of the text", R"(if (conn.error().starts_with("connection manager refused")) return;)", 1},
    {"the text equal to a constant", "if (r.err().text == async_util::kDeadlineElapsed) retry();", 1},
    {"an exception's words and an error's field",
     R"(if (std::string(e.what()) == "x" || e.what() != "y" || err.text.find("refused") != npos) {})", 3},
    {"a search with spaces", R"(ok = r.error() . rfind ( "wl-stage:", 0) == 0;)", 1},
    {"the literal or the constant first",
     R"(if ("connection manager refused" == conn.error() || kStagePrefix != st.err().text) {})"
     "\n"
     R"(if (async_util::kDeadlineElapsed == std::string_view(r.err().text)) {})",
     3},
    {"a cut-out prefix", R"(if (st.error().substr(0, 9) == "wl-stage:" || std::string_view(st.error()).starts_with(kStagePrefix)) {})", 2},
    {"what only looks like one",
     "// r.error() == \"x\" in a comment\n"
     R"(log("r.error() == \"x\""); if (r.is(ErrorKind::Timeout)) {} EXPECT_EQ(r.error(), expected);)"
     "\nif (r.error().empty()) {} auto n = r.error().size(); if (r.error() == other.error()) {}\n"
     R"(if ("x" == name && r.error().empty()) {} if (kind_of(r.error()) == kTimeout || kLimit == err.text.size()) {})",
     0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ErrorTextCase : public ::testing::TestWithParam<Case> {};

TEST_P(ErrorTextCase, FindsEachComparisonWithALiteral) {
  EXPECT_EQ(comparisons(GetParam().text).size(), GetParam().found) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(ErrorTexts, ErrorTextCase, ::testing::ValuesIn(kCases), [](const auto& info) {
  return sourcetext::case_name(info.param.name);
});

}  // namespace
}  // namespace errortext
