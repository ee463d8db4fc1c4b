// The window tests click through one helper: the GTK fixture's for the
// widgets of the test process, the one beside it for the real program's
// windows, both aiming the way tests/support/aimed_click.h aims (once the
// widget's place holds). A test of its own that tells xdotool to click has
// none of that wait, and clicks that landed at a widget's first place, before
// it was laid out again, made tests fail under load. So only the shared
// helpers' files tell xdotool to click; read from the sources (no build
// needed).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "source_text.h"
#include "test_support.h"

namespace clickhelper {
namespace {

namespace fs = std::filesystem;

// The files of the one helper, which run xdotool's click themselves.
const std::set<std::string> kSharedHelper = {"tests/app_views/gtk_fixture.cpp", "tests/e2e/clicks.h"};

// The text without its comments; string literals kept, since the click is
// one ("click", then a button or an option of xdotool's click).
std::string without_comments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      const auto end = text.find("*/", i + 2);
      for (const auto stop = end == std::string::npos ? text.size() : end + 2; i < stop; ++i)
        if (text[i] == '\n') out += '\n';
    } else if (text[i] == '"') {
      // The literal whole, so that a "//" inside it is no comment.
      out += text[i++];
      while (i < text.size() && text[i] != '"' && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < text.size()) out += text[i++];
        out += text[i++];
      }
      if (i < text.size()) out += text[i++];
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool is_code(const std::string& rel) {
  const auto ext = fs::path(rel).extension();
  return ext == ".cpp" || ext == ".h";
}

// "file:line" of each xdotool click in a test file outside the shared
// helper's, in the order the files are read.
std::vector<std::string> own_clicks(const fs::path& root) {
  static const std::regex click(R"re("click"\s*,\s*("[0-9]+"|"--[a-z]+"|std::to_string\())re");
  std::vector<std::string> out;
  sourcetext::for_each_file(root, {"tests"}, is_code, [&](const std::string& rel, const std::string& text) {
    if (kSharedHelper.count(rel)) return;
    const std::string code = without_comments(text);
    for (auto it = std::sregex_iterator(code.begin(), code.end(), click); it != std::sregex_iterator(); ++it) {
      const auto at = static_cast<std::size_t>(it->position());
      const auto line = 1 + std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n');
      out.push_back(rel + ":" + std::to_string(line));
    }
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClickHelper, OnlyTheSharedHelperTellsXdotoolToClick) {
  for (const auto& at : own_clicks(NORVALIS_SOURCE_DIR))
    ADD_FAILURE() << at << ": a click of its own; click through gtktest::click / gtktest::click_here or "
                  << "e2etest::Clicker / e2etest::press_here, which aim once the widget's place holds";
}

TEST(ClickHelper, APlantedClickOfItsOwnFailsAndTheWordsThatAreNoClickDoNot) {
  const testsupport::TempDir tree{"click-helper"};
  const fs::path& root = tree.path();
  testsupport::write_file(root / "tests/app_x/view_test.cpp",
                          "void press(Gtk::Widget& w) {\n"
                          "  gtktest::point_at(w);\n"
                          "  gtktest::xdotool({\"click\", \"1\"});\n"
                          "}\n"
                          "auto wheel = [&] {\n"
                          "  x({\"xdotool\", \"mousemove\", \"5\", \"5\", \"click\", \"--repeat\", \"2\", \"5\"});\n"
                          "};\n"
                          "void tap(int b) { xdotool({\"click\", std::to_string(b)}); }\n");
  // An option's value, an accessible's action, a comment and a URL: no click.
  testsupport::write_file(root / "tests/app_x/other_test.cpp",
                          "const Options o = {{\"approve-mode\", \"click\"}};\n"
                          "bus.do_action(n, \"click\");  // xdotool({\"click\", \"1\"}) in a comment\n"
                          "/* {\"click\", \"1\"} */ const char* u = \"https://x\"; f(\"click\", \"--\");\n");
  testsupport::write_file(root / "tests/app_views/gtk_fixture.cpp", "xdotool({\"click\", std::to_string(button)});\n");
  testsupport::write_file(root / "src/not_a_test.cpp", "xdotool({\"click\", \"1\"});\n");
  EXPECT_EQ(own_clicks(root), (std::vector<std::string>{"tests/app_x/view_test.cpp:3", "tests/app_x/view_test.cpp:6",
                                                       "tests/app_x/view_test.cpp:8"}));
}

}  // namespace
}  // namespace clickhelper
