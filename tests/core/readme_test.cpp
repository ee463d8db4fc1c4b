// The README's example commands, run as written and in the order given, on a
// fresh home: scripts/run with BUILD_DIR set to this build tree (so nothing
// is built again) installs it under /usr/local and runs the installed program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "cli_test.h"

namespace fs = std::filesystem;

namespace {

struct Example {
  std::string line;               // as written, comment included
  std::vector<std::string> args;  // what follows "scripts/run"
  bool background = false;        // ends with "&"
};

// The indented command lines that run scripts/run ("bash scripts/run ..." or
// "echo ... | bash scripts/run ..."), in the order they stand.
std::vector<Example> examples(const std::string& readme) {
  static constexpr std::string_view kRun = "bash scripts/run";
  std::vector<Example> out;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("    ") || line.size() < 5 || line[4] == ' ') continue;
    const std::string text = line.substr(4);
    const size_t run = text.find(kRun);
    if (run == std::string::npos) continue;
    if (run != 0 && !(text.starts_with("echo ") && text.substr(0, run).ends_with(" | "))) continue;
    std::string code = text.substr(run + kRun.size());
    if (!code.empty() && code[0] != ' ') continue;
    code = code.substr(0, code.find(" #"));  // the comment is no part of it
    while (!code.empty() && code.back() == ' ') code.pop_back();
    Example e;
    e.line = text;
    if (code.ends_with("&")) {
      e.background = true;
      code.pop_back();
    }
    std::istringstream words(code);
    for (std::string w; words >> w;) e.args.push_back(w);
    out.push_back(std::move(e));
  }
  return out;
}

// Whether `child` (a shell running scripts/run, which ends by exec) has
// become the program scripts/run installed.
bool runs_installed_program(testsupport::Child& child) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec);
  const fs::path installed = fs::weakly_canonical("/usr/local/bin/norvalis", ec);
  // A program whose file a later install replaced shows as " (deleted)".
  return !exe.empty() && !installed.empty() && exe.string().starts_with(installed.string());
}

TEST(Readme, ExamplesParse) {
  auto got = examples(
      "text\n"
      "    bash scripts/run --server &   # first\n"
      "    bash scripts/run --option k v # note\n"
      "    echo 'x' | bash scripts/run --password -\n"
      "    bash scripts/build\n"
      "  bash scripts/run --get-id\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].background);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"--server"});
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"--option", "k", "v"}));
  EXPECT_FALSE(got[1].background);
  EXPECT_EQ(got[2].line, "echo 'x' | bash scripts/run --password -");
}

TEST(Readme, ExampleCommandsWorkAsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "scripts/run installs under /usr/local, which needs root";
  // The host server and the commands run in a network of their own: the ID
  // is the same on every machine, and the direct-access port the example
  // turns on is no other test's.
  testsupport::PrivateNetwork net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  const auto commands = examples(testsupport::read_file(fs::path(NORVALIS_SOURCE_DIR) / "README.md"));
  ASSERT_FALSE(commands.empty()) << "README.md shows no scripts/run example";
  ASSERT_EQ(commands[0].args, std::vector<std::string>{"--server"}) << "the host server must be started first";

  clitest::Home home;
  testsupport::ProcessOptions options = home.options();
  options.env["BUILD_DIR"] = NORVALIS_BINARY_DIR;
  options.cwd = NORVALIS_SOURCE_DIR;
  options.timeout = std::chrono::seconds(90);
  auto shell = [&](const std::string& line) { return testsupport::run_process({"/bin/bash", "-c", line}, options); };

  std::unique_ptr<testsupport::Child> host;
  for (const Example& c : commands) {
    SCOPED_TRACE(c.line);
    if (c.background) {
      ASSERT_EQ(c.args, std::vector<std::string>{"--server"}) << "only the host server runs in the background";
      std::string code = c.line.substr(0, c.line.rfind('&'));
      host = std::make_unique<testsupport::Child>(std::vector<std::string>{"/bin/bash", "-c", "exec " + code}, options);
      // scripts/run brings the build tree up to date and installs it before
      // it becomes the installed program, which in a sanitizer tree on a
      // loaded machine alone can take longer than the host server's start:
      // the wait for the channel begins once the program runs.
      ASSERT_TRUE(testsupport::wait_until([&] { return runs_installed_program(*host) || !host->running(); },
                                          std::chrono::minutes(5)))
          << "scripts/run did not start the installed program";
      // As the reader does, wait until it runs before the next command.
      ASSERT_TRUE(clitest::wait_for_main_channel(*host));
      ASSERT_TRUE(host->running()) << host->wait().err;
      continue;
    }
    auto r = shell(c.line);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string& sw = c.args.at(0);
    if (sw == "--get-id") {
      EXPECT_EQ(r.out, std::to_string(vexo_common::config::auto_id_from_mac(testsupport::PrivateNetwork::kMac)) + "\n");
    } else if (sw == "--option" && c.args.size() == 3) {
      EXPECT_EQ(r.out, "");
      // The host server now holds the value.
      auto back = shell("bash scripts/run --option " + c.args[1]);
      EXPECT_EQ(back.out, c.args[2] + "\n") << back.err;
    } else if (sw == "--password") {
      EXPECT_EQ(r.out, "Done!\n") << r.err;
    } else {
      ADD_FAILURE() << "this test has no expectation for the example";
    }
  }
  ASSERT_TRUE(host) << "no example starts the host server";
  if (!host->running()) {
    auto ended = host->wait();
    std::string logs;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home.log_dir(), ec)) {
      if (e.is_regular_file()) logs += testsupport::read_file(e.path());
    }
    FAIL() << "the host server ended, status " << ended.exit_code << ", signal " << ended.signal << ": "
           << ended.err << logs;
  }
  host->signal(SIGINT);
  auto done = host->wait(std::chrono::seconds(10));
  EXPECT_EQ(done.exit_code, 0) << done.err;

  // Then the README's uninstall, as written: every file the install listed
  // is gone, even after the same tree was installed elsewhere since, which
  // rewrote the tree's own list of the last install (nothing else installs
  // beside this test).
  const std::string readme = testsupport::read_file(fs::path(NORVALIS_SOURCE_DIR) / "README.md");
  const size_t at = readme.find("\n    bash scripts/uninstall");
  ASSERT_NE(at, std::string::npos) << "README.md shows no uninstall";
  std::string line = readme.substr(at + 5, readme.find('\n', at + 1) - at - 5);
  line = line.substr(0, line.find(" #"));
  std::istringstream manifest(testsupport::read_file(fs::path(NORVALIS_BINARY_DIR) / "install_manifest.txt"));
  std::vector<fs::path> files;
  for (std::string f; std::getline(manifest, f);) {
    if (!f.empty()) files.emplace_back(f);
  }
  ASSERT_FALSE(files.empty()) << "the install listed nothing";
  ASSERT_TRUE(files.front().string().starts_with("/usr/local/")) << files.front();
  testsupport::TempDir elsewhere("nv-readme-prefix");
  auto other = testsupport::run_process(
      {NORVALIS_CMAKE_COMMAND, "--install", NORVALIS_BINARY_DIR, "--prefix", elsewhere.path().string()}, options);
  ASSERT_EQ(other.exit_code, 0) << other.out << other.err;
  auto removed = shell(line);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(removed.err.ends_with("NorValis is removed from /usr/local\n")) << removed.err;
  for (const fs::path& f : files) {
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(f, ec))) << f << " is left after " << line;
  }
  EXPECT_FALSE(fs::exists("/usr/local/lib/norvalis")) << "the program's folder is left";
}

}  // namespace
