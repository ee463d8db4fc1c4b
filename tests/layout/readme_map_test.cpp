// The README's "Where things are" table, held to the tree: a newcomer looks a
// feature up there, so every path it names must exist, and every folder of
// src/, app/, libs/ and runner/ must be in some row (itself or a path below
// it), or the map has a hole where new code went.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace readmemap {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeading = "### Where things are";

// The paths in backticks in the rows of the table under the heading; the
// table ends at its first line that is no row.
std::vector<std::string> table_paths(const std::string& readme) {
  std::vector<std::string> out;
  const auto at = readme.find(kHeading);
  if (at == std::string::npos) return out;
  std::istringstream lines(readme.substr(at));
  std::string line;
  std::getline(lines, line);  // the heading
  bool in_table = false;
  static const std::regex quoted("`([^`]+)`");
  while (std::getline(lines, line)) {
    if (line.starts_with("|")) {
      in_table = true;
      for (auto it = std::sregex_iterator(line.begin(), line.end(), quoted); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    } else if (in_table) {
      break;
    }
  }
  return out;
}

// What the table gets wrong against the tree at `root`, one fault a line.
std::vector<std::string> map_faults(const fs::path& root, const std::string& readme) {
  std::vector<std::string> out;
  const auto paths = table_paths(readme);
  if (paths.empty()) return {std::string("the README has no \"") + kHeading + "\" table"};
  std::set<std::string> named;
  for (std::string p : paths) {
    if (p.ends_with("/")) p.pop_back();
    named.insert(p);
    if (!fs::exists(root / p)) out.push_back("named in the map but not in the tree: " + p);
  }
  for (const char* top : {"src", "app", "libs", "runner"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& e : fs::directory_iterator(root / top)) {
      if (!e.is_directory() || e.path().filename().string().starts_with(".")) continue;
      const std::string folder = std::string(top) + "/" + e.path().filename().string();
      bool found = false;
      for (const auto& p : named)
        if (p == folder || p.starts_with(folder + "/")) found = true;
      if (!found) out.push_back("a folder in no row of the map: " + folder);
    }
  }
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream whole;
  whole << in.rdbuf();
  return whole.str();
}

TEST(ReadmeMap, EveryPathExistsAndEveryFolderIsInARow) {
  const fs::path root(NORVALIS_SOURCE_DIR);
  for (const auto& f : map_faults(root, read(root / "README.md"))) ADD_FAILURE() << f;
}

// A small tree and its map: a path that is gone, a folder no row names, and
// the table's end (a path in the text after it counts for nothing).
TEST(ReadmeMap, APathGoneAndAFolderInNoRowFail) {
  const fs::path root = fs::temp_directory_path() / ("readme_map_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* dir : {"src/lan", "src/tray", "app/pages", "libs/kcp/src", "runner/host"})
    fs::create_directories(root / dir);
  std::ofstream(root / "src/lan/lan.cpp") << "";
  const std::string readme = std::string("# X\n\n") + kHeading +
                             "\n\n| Feature | Host |\n|---|---|\n"
                             "| LAN | `src/lan/lan.cpp`, `src/lan/gone.cpp` |\n"
                             "| Windows | `app/pages/`, `runner/host/`, `libs/kcp/` |\n"
                             "\nAfter the table: `src/tray/`.\n";
  const auto faults = map_faults(root, readme);
  fs::remove_all(root);
  EXPECT_EQ(faults, (std::vector<std::string>{"named in the map but not in the tree: src/lan/gone.cpp",
                                              "a folder in no row of the map: src/tray"}));
  EXPECT_EQ(map_faults(fs::temp_directory_path(), "# no map\n").size(), 1u);
}

}  // namespace
}  // namespace readmemap
