// The fuzz targets are built with Debian's clang 14 over libstdc++ 12, which
// cannot compile a few things the regular compiler takes. The fuzz tree
// catches them only in the files it builds, and a normal build not at all;
// this check reads the whole source tree (no build needed) and names each use
// of them outside the one place allowed to hold it.
//
// Each construct below was tried as a one-line file with clang++-14
// -std=c++20 against this libstdc++, which refused it while g++ 12 took it:
// - std::source_location (its header needs a builtin clang 14 lacks): the
//   call-site helper offers NV_CALL_SITE instead;
// - the range views (std::views, std::ranges::views, std::ranges::subrange
//   and the *_view classes): none of filter, transform, split, lazy_split,
//   join, iota, reverse, keys, take, ref_view, iota_view or subrange
//   compiles. The std::ranges algorithms (sort, find, copy, any_of, ...)
//   do compile and are not listed;
// - a std::string in a constant expression (a constexpr or constinit
//   variable, or a constexpr function's result, of type std::string);
// - a struct built from parentheses: std::make_unique or std::make_shared of
//   an aggregate given two values or more (one may be a copy). An aggregate
//   is known here only as a struct of the same file with no constructor,
//   virtual or access label; other uses are still left to the fuzz build.
// - a lambda naming a structured binding in its capture list: `[a]` or `[&a]`
//   where `a` was bound by `auto [a, b] = ...` (or a range-for's binding)
//   earlier in a block that still holds the lambda. An init-capture
//   (`[a = a]`) compiles and is not counted.
// Refused as well, but left to the fuzz build: a binding captured implicitly
// (`[&]` or `[=]` and the body naming it; the text alone does not tell a
// binding in scope from a name of the lambda's own well enough to hold the
// tree to).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "source_text.h"

namespace oldercompiler {
namespace {

namespace fs = std::filesystem;

// Where in `code` (the text's code only) the construct is used.
using Finder = std::function<std::vector<std::size_t>(const std::string& code)>;

struct Construct {
  const char* what;
  // Words one of which every use holds: a file with none of them is not
  // searched (std::regex over the whole tree would take long).
  std::vector<std::string> words;
  Finder find;
  const char* instead;
  std::set<std::string> allowed_in;  // files that may hold it, from the top of the tree
};

Finder matches_of(std::regex pattern) {
  return [pattern = std::move(pattern)](const std::string& code) {
    std::vector<std::size_t> at;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), pattern); it != std::sregex_iterator(); ++it)
      at.push_back(static_cast<std::size_t>(it->position()));
    return at;
  };
}

// The position after the bracket that closes the one at `open` ('(' or '{'
// or '['), or the end of the text.
std::size_t after_closing(const std::string& code, std::size_t open) {
  const char o = code[open];
  const char c = o == '(' ? ')' : o == '[' ? ']' : '}';
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == o) ++depth;
    if (code[i] == c && --depth == 0) return i + 1;
  }
  return code.size();
}

// The comma-separated items of code[from, to), split where no bracket is
// open.
std::vector<std::string> top_level_items(const std::string& code, std::size_t from, std::size_t to) {
  std::vector<std::string> items(1);
  int depth = 0;
  for (std::size_t i = from; i < to && i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      items.emplace_back();
      continue;
    }
    items.back() += c;
  }
  return items;
}

// std::make_unique or std::make_shared of an aggregate of the same file,
// given its members' values.
std::vector<std::size_t> paren_aggregates(const std::string& code) {
  static const std::regex decl(R"(\bstruct\s+(\w+)\s*\{)");
  std::set<std::string> aggregates;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), decl); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    const std::size_t open = static_cast<std::size_t>(it->position() + it->length()) - 1;
    const std::string body = code.substr(open, after_closing(code, open) - open);
    const std::regex special("\\b(" + name + R"(\s*\(|virtual\b|private\s*:|protected\s*:|public\s*:))");
    if (!std::regex_search(body, special)) aggregates.insert(name);
  }
  std::vector<std::size_t> at;
  if (aggregates.empty()) return at;
  // Two values or more: a single one may be a copy.
  static const std::regex made(R"(\bmake_(?:unique|shared)\s*<\s*(\w+)\s*>\s*\()");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), made); it != std::sregex_iterator(); ++it) {
    if (!aggregates.count((*it)[1].str())) continue;
    const std::size_t open = static_cast<std::size_t>(it->position() + it->length()) - 1;
    if (top_level_items(code, open + 1, after_closing(code, open) - 1).size() >= 2)
      at.push_back(static_cast<std::size_t>(it->position()));
  }
  return at;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of the scope of a binding declared at `at`: the body of the range
// for whose parentheses hold it, otherwise the block that holds it.
std::size_t binding_scope_end(const std::string& code, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i-- > 0;) {
    const char c = code[i];
    if (c == ')' || c == '}') ++depth;
    if (c == '(' && depth-- == 0) {
      std::size_t w = i;
      while (w > 0 && std::isspace(static_cast<unsigned char>(code[w - 1]))) --w;
      if (w < 3 || code.compare(w - 3, 3, "for") != 0 || (w > 3 && is_word_char(code[w - 4]))) return code.size();
      std::size_t body = after_closing(code, i);
      while (body < code.size() && std::isspace(static_cast<unsigned char>(code[body]))) ++body;
      if (body < code.size() && code[body] == '{') return after_closing(code, body);
      const auto semi = code.find(';', body);
      return semi == std::string::npos ? code.size() : semi;
    }
    if (c == '{' && depth-- == 0) return after_closing(code, i);
  }
  return code.size();
}

// Lambdas whose capture list names a structured binding in scope.
std::vector<std::size_t> captured_bindings(const std::string& code) {
  struct Binding {
    std::string name;
    std::size_t from, to;
  };
  std::vector<Binding> bindings;
  static const std::regex decl(R"(\bauto\s*(?:&&?\s*)?\[([\w\s,]+)\])");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), decl); it != std::sregex_iterator(); ++it) {
    const std::size_t at = static_cast<std::size_t>(it->position());
    const std::size_t to = binding_scope_end(code, at);
    for (std::string item : top_level_items((*it)[1].str(), 0, std::string::npos)) {
      item.erase(std::remove_if(item.begin(), item.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
                 item.end());
      if (!item.empty()) bindings.push_back({item, at + static_cast<std::size_t>(it->length()), to});
    }
  }
  std::vector<std::size_t> at;
  if (bindings.empty()) return at;
  for (std::size_t open = code.find('['); open != std::string::npos; open = code.find('[', open + 1)) {
    // A lambda's introducer: not a subscript (after a name, ')' or ']'), an
    // attribute or a binding's own brackets, and followed by its parameters
    // or body.
    std::size_t p = open;
    while (p > 0 && std::isspace(static_cast<unsigned char>(code[p - 1]))) --p;
    if (p > 0 && (is_word_char(code[p - 1]) || code[p - 1] == ')' || code[p - 1] == ']' || code[p - 1] == '&')) {
      const bool keyword = p >= 6 && code.compare(p - 6, 6, "return") == 0 && (p == 6 || !is_word_char(code[p - 7]));
      if (!keyword) continue;
    }
    if (open + 1 < code.size() && code[open + 1] == '[') continue;
    const std::size_t close = after_closing(code, open);
    std::size_t next = close;
    while (next < code.size() && std::isspace(static_cast<unsigned char>(code[next]))) ++next;
    if (next >= code.size() || !(code[next] == '(' || code[next] == '{' || code[next] == '<' ||
                                 code.compare(next, 7, "mutable") == 0))
      continue;
    for (std::string item : top_level_items(code, open + 1, close - 1)) {
      if (item.find('=') != std::string::npos) continue;  // an init-capture, or a default
      item.erase(std::remove_if(item.begin(), item.end(),
                                [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '&'; }),
                 item.end());
      if (item.size() > 3 && item.ends_with("...")) item.resize(item.size() - 3);
      const bool bound = std::any_of(bindings.begin(), bindings.end(), [&](const Binding& b) {
        return b.name == item && b.from <= open && open < b.to;
      });
      if (bound) {
        at.push_back(open);
        break;
      }
    }
  }
  return at;
}

const std::vector<Construct>& constructs() {
  static const std::vector<Construct> list = {
      {"std::source_location", {"source_location"},
       matches_of(std::regex(R"(\bstd\s*::\s*source_location\b|#\s*include\s*<source_location>)")),
       "NV_CALL_SITE and vexo_common::CallSite of vexo_common/call_site.h",
       {"libs/vexo_common/src/call_site.h"}},
      {"a range view", {"views", "ranges"},
       matches_of(std::regex(R"(\bstd\s*::\s*(ranges\s*::\s*)?views\b|\bstd\s*::\s*ranges\s*::\s*(subrange|\w+_view)\b)")),
       "a loop, or the std::ranges algorithms",
       {}},
      {"a std::string in a constant expression", {"constexpr", "constinit"},
       matches_of(std::regex(
           R"(\bconst(?:expr|init)\s+(?:(?:static|inline|const)\s+)*std\s*::\s*(?:basic_)?string\b(?!_view))")),
       "const std::string, a std::string_view or a char array",
       {}},
      {"a struct built from parentheses", {"make_unique", "make_shared"}, paren_aggregates,
       "braces (std::make_unique<T>(T{...})) or a constructor", {}},
      {"a lambda capturing a structured binding", {"auto"}, captured_bindings,
       "an init-capture ([a = a], [&a = a])", {}},
  };
  return list;
}

// "line N: what (use instead)" for each use in `text` of the file `rel`.
std::vector<std::string> uses(const std::string& rel, const std::string& text) {
  std::vector<std::string> out;
  std::string code;
  for (const auto& c : constructs()) {
    if (c.allowed_in.count(rel)) continue;
    if (std::none_of(c.words.begin(), c.words.end(), [&](const auto& w) { return text.find(w) != std::string::npos; }))
      continue;
    if (code.empty()) code = sourcetext::code_only(text);
    for (const std::size_t at : c.find(code)) {
      const auto line = 1 + std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n');
      out.push_back("line " + std::to_string(line) + ": " + c.what + " (use " + c.instead + ")");
    }
  }
  return out;
}

bool is_source(const fs::path& p) {
  static const std::set<std::string> exts = {".h", ".hpp", ".hh", ".hxx", ".cpp", ".cc", ".cxx", ".ipp", ".tcc", ".inc"};
  return exts.count(p.extension().string()) > 0;
}

// A build tree (its own CMakeCache.txt) or a hidden folder is not read.
bool skipped_top(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return name.empty() || name[0] == '.' || fs::exists(dir / "CMakeCache.txt");
}

TEST(OlderCompiler, TheTreeUsesNothingClang14Refuses) {
  const fs::path root = NORVALIS_SOURCE_DIR;
  std::size_t read = 0;
  for (const auto& top : fs::directory_iterator(root)) {
    if (!top.is_directory() || skipped_top(top.path())) continue;
    for (const auto& e : fs::recursive_directory_iterator(top.path())) {
      if (!e.is_regular_file() || !is_source(e.path())) continue;
      std::ifstream in(e.path());
      std::stringstream whole;
      whole << in.rdbuf();
      const std::string rel = fs::relative(e.path(), root).string();
      for (const auto& u : uses(rel, whole.str())) ADD_FAILURE() << rel << ": " << u;
      ++read;
    }
  }
  EXPECT_GT(read, 100u) << "the source tree was not found under " << root;
}

// ---- what the reader catches: small texts made for it --------------------------------

struct Case {
  const char* name;
  const char* file;
  const char* text;
  std::size_t found;
};

const Case kCases[] = {
    {"a default argument of the caller s place", "src/a.cpp",
     "void log(std::source_location at = std::source_location::current());", 2},
    {"the header alone", "app/b.h", "#include <source_location>\n#  include   <source_location>\n", 2},
    {"spaced out and on a later line", "src/c.cpp", "int x;\nauto l = std :: source_location::current();", 1},
    {"a pipeline and a namespace alias", "src/d.cpp",
     "for (int i : v | std::views::filter(odd)) {}\nnamespace views = std::ranges::views;", 2},
    {"the view classes", "tests/e.cpp",
     "std::ranges::subrange r(a, b); std::ranges::iota_view<int, int> n(0, 3); std::ranges::ref_view w(v);", 3},
    {"the helper itself", "libs/vexo_common/src/call_site.h",
     "#include <source_location>\nstd::source_location::current()", 0},
    {"a view in the helper is still refused", "libs/vexo_common/src/call_site.h", "auto r = std::views::iota(0, 2);",
     1},
    {"what compiles, and words in comments and texts", "src/f.cpp",
     "std::ranges::sort(v); auto it = std::ranges::find(v, 2); std::string_view s;\n"
     "// std::source_location is not used here\nconst char* t = \"std::views::all\";\n"
     "struct my_source_location {}; int overviews; vexo_common::CallSite at = NV_CALL_SITE;",
     0},
    {"texts in constant expressions", "src/g.cpp",
     "constexpr std::string kName = \"x\";\nstatic constinit const std::string t;\n"
     "constexpr std::string name() { return {}; }",
     3},
    {"constant views and texts made at run time", "src/h.cpp",
     "constexpr std::string_view kName = \"x\";\nconst std::string t = \"y\";\nconstexpr const char* c = \"z\";", 0},
    {"an aggregate from parentheses", "src/k.cpp",
     "struct Pair { int a; int b; };\nauto p = std::make_unique<Pair>(1, 2);\nauto q = std::make_shared<Pair>( 3, 4);", 2},
    {"what is not an aggregate, or gets no values", "src/l.cpp",
     "struct Made { Made(int); int a; };\nstruct Base { virtual ~Base(); };\nstruct Hidden { private: int a; };\n"
     "struct Plain { int a; };\nauto m = std::make_unique<Made>(1);\nauto p = std::make_unique<Plain>();\n"
     "auto o = std::make_unique<Other>(1, 2);\nauto c = std::make_shared<Plain>(Plain{1});\n"
     "auto d = std::make_unique<Plain>(std::move(*made));",
     0},
    {"structured bindings in capture lists", "src/m.cpp",
     "void f() {\n  auto [a, b] = pair();\n  auto l = [a](int) { return a; };\n  run([&b, x] { use(b); });\n"
     "  for (const auto& [k, v] : map) post([k]() mutable {});\n}",
     3},
    {"captures that compile, and bindings out of scope", "src/n.cpp",
     "void f() {\n  auto [a, b] = pair();\n  auto l = [a = a, &b2 = b](int) { return a; };\n"
     "  int arr[3]; arr[a] = 1; auto x = v[b];\n  [[maybe_unused]] int y = 0;\n}\n"
     "void g() { int a = 1; auto l = [a] {}; }\n"
     "void h() { for (auto& [k, v] : map) {} int k = 0; auto l = [k] {}; }\n"
     "void i() { auto m = [](int) { auto [p, q] = pair(); return [&] { return p; }; }; }",
     0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConstructCase : public ::testing::TestWithParam<Case> {};

TEST_P(ConstructCase, NamesEachUse) {
  const Case& c = GetParam();
  const auto found = uses(c.file, c.text);
  EXPECT_EQ(found.size(), c.found) << c.name << "\n" << ::testing::PrintToString(found);
}

INSTANTIATE_TEST_SUITE_P(Texts, ConstructCase, ::testing::ValuesIn(kCases), [](const auto& info) {
  return sourcetext::case_name(info.param.name);
});

}  // namespace
}  // namespace oldercompiler
