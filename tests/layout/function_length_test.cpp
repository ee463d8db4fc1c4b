// The product's functions read in a screenful or two: a body over 150 lines
// is cut into named steps along what it does; and a file reads in one
// sitting: one over 1,000 lines is cut along what it holds. The bodies are read from the
// sources (no build needed) under src/, app/, libs/ and runner/; the
// translation tables (src/lang/table_*.cpp) hold texts, not code, and the
// generated code lives in the build tree.
//
// A body runs from the line of its opening brace to the line of its closing
// one. A lambda counts with the function it is written in; a lambda outside
// any function and a member function defined in its class count on their
// own. What is still to cut is listed below; a new long function fails, and
// so does a listed one that is no longer long, so the list only shrinks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "source_text.h"

namespace functionlength {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLines = 150;
constexpr int kMaxFileLines = 1000;

// ---- what is left -----------------------------------------------------------------

// "file: function" of each function still over the limit.
const std::set<std::string> kStillToCut = {};

// Each product file still over its limit.
const std::set<std::string> kFilesStillToCut = {};

// ---- the reader ---------------------------------------------------------------------

struct Body {
  std::string name;
  int lines;
};

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

// The name a function's head gives it: the qualified name before its first
// parenthesis outside template arguments, or the variable a lambda
// initialises.
std::string head_name(std::string head) {
  static const std::regex attributes(R"(\[\[[^\]]*\]\])");
  head = std::regex_replace(head, attributes, " ");
  int angle = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++angle;
    else if (c == '>') angle = std::max(0, angle - 1);
    else if (angle == 0 && (c == '(' || c == '=' || c == '[')) {
      static const std::regex name(R"(((?:[A-Za-z_]\w*(?:<[^<>()]*>)?::)*~?[A-Za-z_]\w*)\s*$)");
      const std::string before = head.substr(0, i);
      std::smatch m;
      return std::regex_search(before, m, name) ? m[1].str() : std::string("(lambda)");
    }
  }
  return "(lambda)";
}

// Whether a function-like head is a member's braced initialiser in a
// constructor's initialiser list (`Foo() : a_(1), b_{2}`): after its last
// parenthesis, a colon or comma and the member's name.
bool is_initialiser_item(const std::string& head) {
  static const std::regex item(R"(^\s*[:,]\s*[A-Za-z_][\w:]*\s*$)");
  const auto paren = head.rfind(')');
  return paren != std::string::npos && std::regex_search(head.substr(paren + 1), item);
}

// The bodies of the functions in `text`, in the order they close.
std::vector<Body> function_bodies(const std::string& text) {
  const std::string code = sourcetext::declarations_only(text);
  enum class Kind { scope, data, function, initialiser, inner };
  struct Open {
    Kind kind;
    int line;
    std::string name;
  };
  std::vector<Open> open;
  std::vector<Body> out;
  int in_function = 0;
  // A member's braced initialiser just closed: the constructor's body, or
  // the next member's initialiser, may follow.
  std::optional<std::string> after_initialiser;
  std::size_t stmt = 0;
  int line = 1;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\n') ++line;
    if (c == '{') {
      const std::string head = trimmed(code.substr(stmt, i - stmt));
      Open b{Kind::inner, line, ""};
      if (in_function > 0) {
        b.kind = Kind::inner;
      } else if (after_initialiser && (head.empty() || head.front() == ',')) {
        b = Open{head.empty() ? Kind::function : Kind::initialiser, line, *after_initialiser};
      } else if (sourcetext::is_scope_head(head)) {
        b.kind = Kind::scope;
      } else if (head.empty() || head.back() == '=' ||
                 (head.find('(') == std::string::npos && head.back() != ']')) {
        b.kind = Kind::data;
      } else {
        b = Open{is_initialiser_item(head) ? Kind::initialiser : Kind::function, line, head_name(head)};
      }
      if (b.kind == Kind::function || b.kind == Kind::initialiser) ++in_function;
      after_initialiser.reset();
      open.push_back(b);
      stmt = i + 1;
    } else if (c == '}') {
      if (!open.empty()) {
        const Open b = open.back();
        open.pop_back();
        if (b.kind == Kind::function || b.kind == Kind::initialiser) --in_function;
        if (b.kind == Kind::function) out.push_back({b.name, line - b.line + 1});
        if (b.kind == Kind::initialiser) after_initialiser = b.name;
      }
      stmt = i + 1;
    } else if (c == ';') {
      after_initialiser.reset();
      stmt = i + 1;
    }
  }
  return out;
}

// A product source that holds code: the translation tables hold texts.
bool is_code_source(const std::string& rel) {
  static const std::regex source(R"(\.(cpp|h|inl)(\.in)?$)");
  static const std::regex table(R"(^src/lang/table_[^/]*\.cpp$)");
  return std::regex_search(rel, source) && !std::regex_search(rel, table);
}

// "file: function" -> lines of each product function over the limit under
// `root`.
std::map<std::string, int> long_functions(const fs::path& root) {
  std::map<std::string, int> out;
  sourcetext::for_each_file(root, {"src", "app", "libs", "runner"}, is_code_source,
                            [&](const std::string& rel, const std::string& text) {
                              for (const auto& b : function_bodies(text)) {
                                if (b.lines <= kMaxLines) continue;
                                int& longest = out[rel + ": " + b.name];
                                longest = std::max(longest, b.lines);
                              }
                            });
  return out;
}

// What the check says of the tree under `root` with `listed` still to cut.
std::vector<std::string> complaints(const fs::path& root, const std::set<std::string>& listed) {
  std::vector<std::string> out;
  const auto found = long_functions(root);
  for (const auto& [where, lines] : found) {
    if (!listed.count(where))
      out.push_back(where + " is " + std::to_string(lines) + " lines, more than " + std::to_string(kMaxLines) +
                    ": cut it into named steps along what it does");
  }
  for (const auto& where : listed) {
    if (!found.count(where))
      out.push_back("listed but no longer over " + std::to_string(kMaxLines) + " lines, take it off the list: " + where);
  }
  return out;
}

// What the check says of the files under `root` with `listed` still to cut.
std::vector<std::string> file_complaints(const fs::path& root, const std::set<std::string>& listed) {
  std::vector<std::string> out;
  std::set<std::string> found;
  sourcetext::for_each_file(root, {"src", "app", "libs", "runner"}, is_code_source,
                            [&](const std::string& rel, const std::string& text) {
                              const auto lines = std::count(text.begin(), text.end(), '\n');
                              if (lines <= kMaxFileLines) return;
                              found.insert(rel);
                              if (!listed.count(rel))
                                out.push_back(rel + " is " + std::to_string(lines) + " lines, more than " +
                                              std::to_string(kMaxFileLines) + ": cut it along what it holds");
                            });
  for (const auto& rel : listed) {
    if (!found.count(rel))
      out.push_back("listed but no longer over " + std::to_string(kMaxFileLines) +
                    " lines, take it off the list: " + rel);
  }
  return out;
}

// ---- the real tree -------------------------------------------------------------------

TEST(FunctionLength, NoProductFunctionIsOverTheLimitOutsideTheList) {
  for (const auto& c : complaints(NORVALIS_SOURCE_DIR, kStillToCut)) ADD_FAILURE() << c;
}

TEST(FileLength, NoProductFileIsOverTheLimitOutsideTheList) {
  for (const auto& c : file_complaints(NORVALIS_SOURCE_DIR, kFilesStillToCut)) ADD_FAILURE() << c;
}

// ---- the check on a tree made for it -----------------------------------------------------

std::string long_function(const std::string& name, int body_lines) {
  std::string text = "void " + name + "() {\n";
  for (int i = 0; i < body_lines; ++i) text += "  step();\n";
  return text + "}\n";
}

TEST(FunctionLength, APlantedLongFunctionOrFileAndAListedOneThatWasCutFail) {
  const fs::path root = fs::temp_directory_path() / ("function-length-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("src/a/planted.cpp", long_function("planted", 150) + long_function("short_enough", 148));
  write("app/cut.cpp", long_function("was_long", 20));
  write("src/lang/table_xx.cpp", long_function("not_read", 400));
  write("tests/helper.cpp", long_function("not_product", 400));
  const auto said = complaints(root, {"app/cut.cpp: was_long"});
  const auto files_said = file_complaints(root, {"app/cut.cpp"});
  write("libs/x/long.h", long_function("long", 999));
  const auto files_then = file_complaints(root, {"app/cut.cpp"});
  fs::remove_all(root);
  // A planted file of 1,001 lines, the tables and tests not read.
  EXPECT_EQ(files_said, (std::vector<std::string>{"listed but no longer over 1000 lines, take it off the list: app/cut.cpp"}));
  EXPECT_EQ(files_then, (std::vector<std::string>{
                            "libs/x/long.h is 1001 lines, more than 1000: cut it along what it holds",
                            "listed but no longer over 1000 lines, take it off the list: app/cut.cpp"}));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "src/a/planted.cpp: planted is 152 lines, more than 150: cut it into named steps along what it "
                      "does",
                      "listed but no longer over 150 lines, take it off the list: app/cut.cpp: was_long"}));
}

// ---- what the reader counts: small texts made for it --------------------------------

struct Case {
  const char* name;
  const char* text;
  std::vector<std::string> found;  // name:lines of each body, in the order they close
};

const Case kCases[] = {
    {"a function and a member function defined in its class",
     "int f(int a) {\n  return a;\n}\nstruct S {\n public:\n  void g() const {\n  }\n};\n", {"f:3", "g:2"}},
    {"a lambda counts with its function and one outside any on its own",
     "void run() {\n  auto f = [] {\n  };\n}\nconst auto g = [](int) {\n  return 0;\n};\nauto h = [] {\n};\n",
     {"run:4", "g:3", "h:2"}},
    {"a body after an initialiser list that ends with braces",
     "Foo::Foo(int a) : a_{a}, b_(2), c_{3} {\n  x();\n}\nstruct T {\n  T() : v_{} {}\n};\n",
     {"Foo::Foo:3", "T:1"}},
    {"a qualified name, a template and an attribute",
     "template <typename F>\nstd::vector<int> ns::Cls<F>::make(F f) const {\n}\n[[nodiscard]] int k() {\n}\n",
     {"ns::Cls<F>::make:2", "k:2"}},
    {"blocks of declarations and data are no functions",
     "namespace a {\nextern \"C\" {\nenum class E { x };\n}\nconstexpr int t[] = {\n    1, 2};\n"
     "std::vector<int> v{1};\nstruct P { int x{0}; };\n}\n",
     {}},
    {"a lambda in a table of data",
     "const Entry kEntries[] = {\n    {\"a\", [](int) {\n       return 1;\n     }},\n};\n", {"(lambda):3"}},
    {"braces in comments, texts and preprocessor lines",
     "// void g() {\nconst char* s = \"{\";\n#define OPEN {\nvoid h() {\n  char c = '{';\n  /* } */\n}\n",
     {"h:4"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BodyReaderCase : public ::testing::TestWithParam<Case> {};

TEST_P(BodyReaderCase, CountsEachBody) {
  const Case& c = GetParam();
  std::vector<std::string> found;
  for (const auto& b : function_bodies(c.text)) found.push_back(b.name + ":" + std::to_string(b.lines));
  EXPECT_EQ(found, c.found) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Texts, BodyReaderCase, ::testing::ValuesIn(kCases), [](const auto& info) {
  return sourcetext::case_name(info.param.name);
});

}  // namespace
}  // namespace functionlength
