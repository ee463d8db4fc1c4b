// No control flow of the product depends on the wording of an error: an
// error has a kind for callers that branch on what went wrong and a text for
// people, so an error's text (`r.error()`, `r.err().text`, `e.what()`,
// `err.text`) is never compared with a literal or a named text constant
// (`==`, `!=`, `starts_with`, `ends_with`, `find`, `rfind`, `compare`). A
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
// "line: code".
std::vector<std::string> comparisons(const std::string& text) {
  static const std::regex compared(
      R"((\.error\(\)|\.err\(\)\.text|\.what\(\)|\berr(or)?\.text)\s*)"
      R"(((==|!=)\s*|\.\s*(starts_with|ends_with|rfind|find|compare)\s*\(\s*)("|(\w+::)*k[A-Z]\w*\b))");
  const std::string code = sourcetext::code_only(text);
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), compared); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position());
    if (code[at] == ' ') continue;  // inside a comment or a literal
    const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    out.push_back(std::to_string(line) + ": " + it->str());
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
     R"(if (std::string(e.what()) == "x" || e.what() != "y" || err.text.find("refused") != npos) {})", 2},
    {"a search with spaces", R"(ok = r.error() . rfind ( "wl-stage:", 0) == 0;)", 1},
    {"what only looks like one",
     "// r.error() == \"x\" in a comment\n"
     R"(log("r.error() == \"x\""); if (r.is(ErrorKind::Timeout)) {} EXPECT_EQ(r.error(), expected);)"
     "\nif (r.error().empty()) {} auto n = r.error().size(); if (r.error() == other.error()) {}\n",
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
