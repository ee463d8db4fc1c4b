// The README's way from one machine to another, as a reader follows it: the
// host machine runs the README's settings commands against its host server
// (direct connections on, the permanent password), which then listens on the
// default port; the other machine, in a network of its own joined to the
// first by a veth pair, runs the README's "norvalis --connect" line with the
// first machine's address in place of the example's, and types the password
// when the session window asks. The host's picture then shows on the other
// machine's screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "keyboard_walk.h"
#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"
#include "veth_pair.h"
#include "x11_picture.h"

using namespace std::chrono_literals;

namespace {

using testsupport::Child;
using testsupport::InNetns;

constexpr int kFirstMachineW = 640, kFirstMachineH = 480;
constexpr std::uint32_t kFirstMachineColours[4] = {0xC02040, 0x30B050, 0x3050D0, 0xD0B030};

// The README's indented command lines, comments cut.
std::vector<std::string> readme_command_lines(const std::string& readme) {
  std::vector<std::string> out;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("    ") || line.size() < 5 || line[4] == ' ') continue;
    std::string code = line.substr(4, line.find(" #") == std::string::npos ? std::string::npos : line.find(" #") - 4);
    while (!code.empty() && code.back() == ' ') code.pop_back();
    out.push_back(code);
  }
  return out;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(ReadmeConnect, AnotherMachineConnectsByAddressAsTheReadmeSays) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces and the host's settings commands need root";
  const std::string readme = testsupport::read_file(std::filesystem::path(NORVALIS_SOURCE_DIR) / "README.md");
  // What the host machine is told to run (after "bash scripts/run", which
  // runs the installed program with the same arguments), and the password
  // its example sets.
  std::vector<std::vector<std::string>> settings;
  std::string password, connect;
  for (const std::string& line : readme_command_lines(readme)) {
    const std::string run = "bash scripts/run ";
    const size_t at = line.find(run);
    if (at != std::string::npos && !line.ends_with("&")) {
      auto args = split_words(line.substr(at + run.size()));
      if (args.at(0) == "--password" && line.starts_with("echo '")) password = line.substr(6, line.find('\'', 6) - 6);
      if (args.at(0) == "--option" && args.size() == 3) settings.push_back(args);
    }
    if (line.starts_with("norvalis --connect ")) connect = line;
  }
  ASSERT_FALSE(password.empty()) << "the README sets no permanent password";
  ASSERT_FALSE(settings.empty()) << "the README turns no option on";
  const auto connect_args = split_words(connect);
  ASSERT_EQ(connect_args.size(), 3u) << "the README shows no \"norvalis --connect ADDRESS\" line: " << connect;

  testsupport::VethPair net{"nvr", "10.233.0."};
  ASSERT_EQ(net.set_up(), "");
  testsupport::Xvfb local_x{{"1280x800x24"}};
  ASSERT_TRUE(local_x.ok());
  e2etest::AtspiBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  testsupport::TempDir home{"nv-readme-connect"};

  // The first machine: its host server with the README's settings, on the
  // default port. (The test host sets the password and direct access
  // itself; the README's commands then change nothing and must succeed.)
  e2etest::RealHost host("640x480x24");
  host.use_default_port();
  {
    InNetns in_host(net.host());
    ASSERT_TRUE(in_host.ok());
    auto st = host.start(password);
    ASSERT_TRUE(st) << st.error();
    for (const auto& args : settings) {
      auto r = host.command(args);
      EXPECT_EQ(r.exit_code, 0) << args[1] << ": " << r.out << r.err;
    }
    auto r = host.command({"--password", "-"}, password + "\n");
    EXPECT_EQ(r.out, "Done!\n") << r.err;
  }
  ASSERT_EQ(host.port(), 21118) << "the README names port 21118";
  ASSERT_TRUE(e2etest::paint_quadrants(host.display(), kFirstMachineW, kFirstMachineH, kFirstMachineColours));

  // The other machine: the README's line, the first machine's address in
  // place of the example's.
  std::unique_ptr<Child> app;
  {
    InNetns in_other(net.other());
    ASSERT_TRUE(in_other.ok());
    testsupport::ProcessOptions o = e2etest::ui_process_options(home.path(), local_x.display());
    for (const auto& [k, v] : bus.program_env()) o.env[k] = v;
    app = std::make_unique<Child>(
        std::vector<std::string>{testsupport::build_path("runner/norvalis").string(), connect_args[1], net.host_ip()}, o);
  }
  // "Type the password when the session window asks for it."
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto nodes = bus.tree();
        const e2etest::AccessibleNode* f = e2etest::focused_node(nodes);
        return f && f->role == "password text";
      },
      60s, 200ms))
      << app->stderr_so_far() << host.logs();
  e2etest::run_x_tool(local_x.display(), {"xdotool", "type", "--delay", "30", password});
  e2etest::run_x_tool(local_x.display(), {"xdotool", "key", "Return"});
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return e2etest::shows_quadrant_colours(local_x.display(), kFirstMachineColours); }, 60s, 200ms))
      << "no picture of the host\n"
      << app->stderr_so_far() << host.logs();
  app->signal(SIGTERM);
  app->wait(10s);
}

}  // namespace
