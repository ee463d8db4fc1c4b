// The norvalis program's loading of the core, and the core's exported symbols.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "cli_test.h"
#include "vexo_common/version.h"

namespace fs = std::filesystem;
using clitest::Home;

namespace {

// A copy of the norvalis program in a directory of its own, with the
// libraries it links and whatever "lib/libnorvalis.so" the test puts beside it.
class LoneRunner {
 public:
  LoneRunner() : dir_("norvalis-runner") {
    fs::copy_file(clitest::runner(), program());
    for (const auto& lib : testsupport::runner_libraries()) {
      fs::create_directories((dir_.path() / lib).parent_path());
      fs::copy_file(testsupport::build_path("runner/" + lib), dir_.path() / lib);
    }
  }
  fs::path program() const { return dir_.path() / "norvalis"; }
  fs::path core() const { return dir_.path() / "lib" / "libnorvalis.so"; }
  void put_core(const fs::path& from) {
    fs::create_directories(core().parent_path());
    fs::copy_file(from, core(), fs::copy_options::overwrite_existing);
  }
  // A PATH directory holding empty executables of the given names.
  std::string fake_path(const std::vector<std::string>& programs) const {
    fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    for (const auto& p : programs) {
      testsupport::write_file(bin / p, "#!/bin/sh\n");
      fs::permissions(bin / p, fs::perms::owner_all);
    }
    return bin.string();
  }

 private:
  testsupport::TempDir dir_;
};

testsupport::ProcessResult run_lone(const LoneRunner& r, const Home& home, const std::string& path_env,
                                    std::vector<std::string> args = {"--version"}) {
  testsupport::ProcessOptions o = home.options();
  o.env["PATH"] = path_env;
  args.insert(args.begin(), r.program().string());
  return testsupport::run_process(args, o);
}

TEST(Runner, MissingCoreFailsWithAHint) {
  Home home;
  LoneRunner lone;
  struct Case {
    std::vector<std::string> programs;
    std::string hint;
  } cases[] = {
      {{"pacman", "apt"}, "Please run \"apt-file search libnorvalis.so\" to search and install the pkg.\n"},
      {{"pacman"}, "Please run \"pacman -Qo libnorvalis.so\" to search and install the pkg.\n"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto r = run_lone(lone, home, lone.fake_path(c.programs));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Failed to load \"libnorvalis.so\"\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("cannot open shared object file"), std::string::npos) << r.err;
    if (c.hint.empty()) {
      EXPECT_EQ(r.err.find("Please run"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
    }
    fs::remove_all(fs::path(lone.fake_path({})));
  }
}

TEST(Runner, BrokenCoreBesideTheProgramIsReported) {
  Home home;
  LoneRunner lone;
  fs::create_directories(lone.core().parent_path());
  testsupport::write_file(lone.core(), "not a shared library");
  auto r = run_lone(lone, home, "/usr/bin:/bin");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Failed to load \"" + lone.core().string() + "\": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to load \"libnorvalis.so\""), std::string::npos) << r.err;
}

TEST(Runner, CoreWithoutEntryIsReported) {
  Home home;
  LoneRunner lone;
  lone.put_core(CORE_WITHOUT_ENTRY);
  auto r = run_lone(lone, home, "/usr/bin:/bin");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Program entry \"norvalis_core_main\" is not found: "), std::string::npos) << r.err;
}

TEST(Runner, LoadsTheCoreBesideItself) {
  Home home;
  LoneRunner lone;
  lone.put_core(testsupport::build_path("runner/lib/libnorvalis.so"));
  auto r = run_lone(lone, home, "/usr/bin:/bin");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(vexo_common::VERSION) + "\n");
}

// The runner's entry point leaves the core library (the whole export set is
// compared with the export table in tests/bridge).
TEST(CoreLibrary, ExportsOnlyItsEntryPoints) {
  const fs::path lib = testsupport::build_path("runner/lib/libnorvalis.so");
  auto r = testsupport::run_process({"/usr/bin/nm", "-D", "--defined-only", lib.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> symbols;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string addr, type, name;
    if (fields >> addr >> type >> name) symbols.insert(name);
  }
  EXPECT_TRUE(symbols.contains("norvalis_core_main"));
}

}  // namespace
