// The terminal and port-forward windows end to end: a real host server
// (`norvalis --server`, its shells /bin/sh, a permanent password) on one X
// server, and the real `norvalis` program started with "--terminal" or
// "--port-forward" and the password on another, under a window manager.
// The terminal tab opens the peer's shell; its header says "Connected" and
// the size (the window is sized to 80 × 24 cells, which the shell's
// `stty size` confirms); the shell's prompt and output are read back from
// the screen through select-all and copy; Ctrl+Shift+T adds a second tab
// with a shell of its own; a program's OSC 52 clipboard write raises the
// consent notice and leaves the clipboard alone until "Enable", after which
// writes go straight to the clipboard. An administrator terminal asks for
// the peer's system account first. The port-forward window
// adds a tunnel row from its input row, and a connection to its local port
// reaches an echo server behind the peer. Screens are checked in wait_until
// loops; with NORVALIS_UI_SHOTS set they are saved there as PNG files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <sodium.h>

#include "echo_server.h"
#include "keyboard_walk.h"
#include "x11_picture.h"
#include "atspi_tree.h"
#include "clicks.h"
#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"
#include "x11_window.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/password_security.h"

namespace {

using namespace std::chrono_literals;
using e2etest::XScreen;
using testsupport::Child;
using testsupport::ProcessOptions;

// A terminal window is titled by its peer and the application's name alone.
constexpr const char* kTerminalTitle = "^[^ ]+ - NorValis$";

// The terminal's background (it stays dark in the light theme).
constexpr std::uint32_t kTerminalDark = 0x0E0E10, kTerminalLight = 0x17141A;

class UiTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    if (!std::filesystem::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
      GTEST_SKIP() << "the UI application is not built";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(ui_x_.ok());
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    ProcessOptions wm;
    wm.env["DISPLAY"] = ui_x_.display();
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, wm);
    screen_ = std::make_unique<XScreen>(ui_x_.display());
    ASSERT_TRUE(screen_->ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
  }

  void TearDown() override {
    shot("end");
    for (auto* c : {ui_.get(), wm_.get()}) {
      if (c && c->running()) {
        c->signal(SIGTERM);
        c->wait(10s);
      }
    }
  }

  void start_ui(const std::string& kind) {
    ProcessOptions o = e2etest::ui_process_options(ui_home_.path(), ui_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    ui_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(), kind,
                                                           host_.address(), "--password", kPassword},
                                  o);
  }

  std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2etest::run_x_tool(ui_x_.display(), argv).out;
  }

  struct Geometry {
    std::string id;
    int x = 0, y = 0, w = 0, h = 0;
  };
  // The visible window whose title matches `name`.
  Geometry window(const std::string& name) {
    Geometry g;
    testsupport::wait_until(
        [&] {
          std::istringstream in(xdo({"search", "--onlyvisible", "--name", name}));
          std::getline(in, g.id);
          return !g.id.empty();
        },
        90s, 200ms);
    if (g.id.empty()) return g;
    std::istringstream in(xdo({"getwindowgeometry", "--shell", g.id}));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (k == "X") g.x = v;
      if (k == "Y") g.y = v;
      if (k == "WIDTH") g.w = v;
      if (k == "HEIGHT") g.h = v;
    }
    return g;
  }

  std::string log() { return ui_ ? ui_->stderr_so_far() : std::string(); }
  bool logged(const std::string& needle) { return log().find(needle) != std::string::npos; }
  bool wait_log(const std::string& needle, std::chrono::seconds limit = 60s) {
    return testsupport::wait_until([&] { return logged(needle); }, limit, 100ms);
  }

  void shot(const std::string& name) {
    const char* dir = std::getenv("NORVALIS_UI_SHOTS");
    if (!dir || !ui_) return;
    ProcessOptions o;
    o.env["DISPLAY"] = ui_x_.display();
    o.timeout = 30s;
    std::ofstream(std::string(dir) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log")
        << log();
    testsupport::run_process({"/usr/bin/import", "-window", "root",
                              std::string(dir) + "/" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name +
                                  ".png"},
                             o);
  }

  // The terminal's whole text, through select-all and copy.
  std::string terminal_text(const Geometry& g) {
    xdo({"windowactivate", "--sync", g.id});
    xdo({"key", "ctrl+a"});
    xdo({"key", "ctrl+shift+c"});
    return screen_->clipboard();
  }

  // What this side remembers of the host is another key than the host's
  // own, as after the host's user changed: the next connection warns.
  void pin_another_host_key() {
    namespace cfg = vexo_common::config;
    {
      testsupport::ScopedEnv home("HOME", ui_home_.path().string());
      testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
      cfg::reset_for_tests();
      cfg::reset_local_config_for_tests();
      cfg::reset_user_default_and_status_for_tests();
      std::vector<std::uint8_t> key(32);
      randombytes_buf(key.data(), key.size());
      auto rec = cfg::PeerConfig::load(host_.address());
      rec.options["direct-host-key"] = vexo_common::password_security::base64_encode(key);
      rec.store(host_.address());
    }
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
  }
  // The shown dialogs' names (a dialog is named by its title).
  std::vector<std::string> dialogs() {
    std::vector<std::string> out;
    for (const auto& n : bus_.tree())
      if (n.role == "dialog" && n.showing) out.push_back(n.name);
    return out;
  }
  // The button `name` of the shown dialog titled `title`; nothing when
  // that dialog does not show it.
  std::optional<e2etest::AccessibleNode> dialog_button(const std::string& title, const std::string& name) const {
    const auto all = bus_.tree();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].role != "dialog" || !all[i].showing || all[i].name != title) continue;
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j)
        if (all[j].role == "push button" && all[j].name == name && all[j].showing && all[j].width > 0) return all[j];
    }
    return std::nullopt;
  }
  bool window_gone() {
    return !ui_->running() || trim_out(xdo({"search", "--onlyvisible", "--name", kTerminalTitle})).empty();
  }
  static std::string trim_out(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  }

  static constexpr const char* kPassword = "Terminal-Pass-7";
  testsupport::ScopedEnv shell_{"SHELL", "/bin/sh"};
  e2etest::RealHost host_{"320x240x24"};
  testsupport::Xvfb ui_x_{{"1280x800x24"}};
  testsupport::TempDir ui_home_{"nv-e2e-ui-terminal"};
  std::unique_ptr<Child> wm_, ui_;
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return ui_x_.display(); }};
  std::unique_ptr<XScreen> screen_;
};

// A port on 127.0.0.1 that nothing listens on now.
int ui_terminal_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Sends `text` to 127.0.0.1:`port` and answers what comes back (at most 2 s).
std::string ui_terminal_round_trip(int port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buf[256];
    while (got.size() < text.size()) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// The last "Terminal resized to CxR (pixel: WxH)" of terminal views.
bool last_resize(const std::string& log, int& cols, int& rows, int& cw, int& ch) {
  const std::string key = "Terminal resized to ";
  const auto at = log.rfind(key);
  if (at == std::string::npos) return false;
  return std::sscanf(log.c_str() + at + key.size(), "%dx%d (pixel: %dx%d)", &cols, &rows, &cw, &ch) == 4;
}

TEST_F(UiTerminal, ShellPromptOutputHeaderNewTabAndClipboardNotice) {
  start_ui("--terminal");
  Geometry g = window(kTerminalTitle);
  ASSERT_FALSE(g.id.empty()) << log();
  ASSERT_TRUE(wait_log("[TerminalModel] Terminal 1 opened: true")) << log() << host_.logs();

  // Size the window so that the view holds 80 × 24 cells.
  int cols = 0, rows = 0, cw = 0, ch = 0;
  ASSERT_TRUE(testsupport::wait_until([&] { return last_resize(log(), cols, rows, cw, ch); }, 30s, 100ms)) << log();
  for (int attempt = 0; attempt < 5 && (cols != 80 || rows != 24); ++attempt) {
    g = window(kTerminalTitle);
    xdo({"windowsize", g.id, std::to_string(g.w + (80 - cols) * cw), std::to_string(g.h + (24 - rows) * ch)});
    testsupport::wait_until(
        [&] {
          int c = 0, r = 0;
          return last_resize(log(), c, r, cw, ch) && (c != cols || r != rows) && (cols = c, rows = r, true);
        },
        30s, 100ms);
  }
  ASSERT_EQ(cols, 80) << log();
  ASSERT_EQ(rows, 24) << log();
  EXPECT_TRUE(wait_log("[TerminalPage] Terminal 1 header: Connected 80 \u00d7 24")) << log();

  // The shell's prompt and output, read back from the screen.
  xdo({"windowactivate", "--sync", g.id});
  ASSERT_TRUE(wait_log("[TerminalPage] Terminal 1 has the keys")) << log();
  xdo({"type", "--delay", "20", "echo hello-$((6*7)); stty size\n"});
  std::string text;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        text = terminal_text(g);
        return text.find("hello-42") != std::string::npos && text.find("24 80") != std::string::npos;
      },
      60s, 500ms))
      << text << "\n" << log();
  // The prompt of the host's /bin/sh (run as root here).
  EXPECT_NE(text.find("# echo hello-$((6*7))"), std::string::npos) << text;
  // The view is on screen: its dark background fills most of the window.
  g = window(kTerminalTitle);
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        return screen_->count_near(kTerminalDark, g.x, g.y, g.x + g.w, g.y + g.h, 6) +
                   screen_->count_near(kTerminalLight, g.x, g.y, g.x + g.w, g.y + g.h, 6) >
               (g.w / 4) * (g.h / 4) / 2;
      },
      30s, 200ms));
  shot("shell");

  // Ctrl+Shift+T: a second tab with a shell of its own.
  xdo({"windowactivate", "--sync", g.id});
  xdo({"key", "ctrl+shift+t"});
  ASSERT_TRUE(wait_log("[TerminalModel] Terminal 2 opened: true")) << log();
  EXPECT_TRUE(wait_log("[TerminalPage] Terminal 2 header: Connected")) << log();
  // The new tab's terminal takes the keys once its page is in front.
  ASSERT_TRUE(wait_log("[TerminalPage] Terminal 2 has the keys")) << log();
  shot("second-tab");

  // A program asks to put text on the clipboard: the notice asks first.
  xdo({"windowactivate", "--sync", g.id});
  xdo({"type", "--delay", "20", "printf '\\033]52;c;%s\\007' $(printf notice-text | base64)\n"});
  ASSERT_TRUE(wait_log("[NorValisTerminal] Blocked OSC 52 write pending consent")) << log();
  EXPECT_TRUE(wait_log("[TerminalTabPage] Clipboard notice shown: Decline / Enable")) << log();
  // The notice at the top of the window, with its two answers.
  const auto answer = [&](const std::string& name) {
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == "label" && n.name == name && n.y < g.y + g.h / 3)
        return std::optional<e2etest::AccessibleNode>(n);
    return std::optional<e2etest::AccessibleNode>();
  };
  std::optional<e2etest::AccessibleNode> enable;
  EXPECT_TRUE(testsupport::wait_until([&] { return answer("Decline") && (enable = answer("Enable")); }, 30s, 200ms))
      << e2etest::describe(bus_.tree());
  shot("notice");
  EXPECT_EQ(screen_->clipboard().find("notice-text"), std::string::npos);

  // "Enable" writes the held text and allows later writes, which then go
  // straight to the clipboard.
  ASSERT_TRUE(enable);
  click(*enable);
  EXPECT_TRUE(testsupport::wait_until([&] { return screen_->clipboard() == "notice-text"; }, 30s, 300ms))
      << screen_->clipboard();
  // The held text is written before the permission is stored; the notice
  // closes once it is, and only then do later writes go straight through.
  EXPECT_TRUE(testsupport::wait_until([&] { return !answer("Enable"); }, 30s, 200ms)) << e2etest::describe(bus_.tree());
  xdo({"windowactivate", "--sync", g.id});
  xdo({"type", "--delay", "20", "printf '\\033]52;c;%s\\007' $(printf second-text | base64)\n"});
  EXPECT_TRUE(testsupport::wait_until([&] { return screen_->clipboard() == "second-text"; }, 30s, 300ms))
      << screen_->clipboard() << "\n" << log();
}

// "--terminal-admin" carries the administrator request from the launch
// through the terminal window's start into the core's session: the login
// then asks for the peer's system account (even with the password given)
// instead of opening a shell.
TEST_F(UiTerminal, AdministratorTerminalAsksForThePeersSystemAccount) {
  start_ui("--terminal-admin");
  Geometry g = window(kTerminalTitle);
  ASSERT_FALSE(g.id.empty()) << log();
  ASSERT_TRUE(wait_log("[Session dialogs] terminal-admin-login \"\"")) << log() << host_.logs();
  EXPECT_TRUE(wait_log("-login \"Password required\"")) << log();
  shot("terminal-admin-login");
  EXPECT_FALSE(logged("[TerminalModel] Terminal 1 opened")) << log();
}

// A host whose key is not the one remembered for it: the terminal window
// asks about it as the remote-desktop window does, with nothing over the
// question. Continue opens the shell; at the next start Disconnect closes
// the window; and while a frozen host keeps the window on "Connecting...",
// Cancel there closes it too.
TEST_F(UiTerminal, HostKeyChangedContinuesToTheShellAndItsWayOutsCloseTheWindow) {
  const std::string changed = "Host Key Changed";
  const auto asked = [&] {
    return testsupport::wait_until(
        [&] {
          const auto d = dialogs();
          return std::find(d.begin(), d.end(), changed) != d.end();
        },
        90s, 200ms);
  };
  // Whatever the window shows first, the question ends up alone on screen.
  const auto alone = [&] {
    return testsupport::wait_until([&] { return dialogs() == std::vector<std::string>{changed}; }, 10s, 200ms);
  };

  pin_another_host_key();
  start_ui("--terminal");
  ASSERT_TRUE(asked()) << ::testing::PrintToString(dialogs()) << "\n" << log();
  // The page's start has run: its "Connecting..." would be up by now.
  ASSERT_TRUE(wait_log("[TerminalPage] Terminal 1 started")) << log();
  EXPECT_TRUE(alone()) << "shown: " << ::testing::PrintToString(dialogs());
  ASSERT_TRUE(click(dialog_button(changed, "Continue"))) << e2etest::describe(bus_.tree());
  EXPECT_TRUE(wait_log("[TerminalModel] Terminal 1 opened: true")) << log() << host_.logs();
  EXPECT_TRUE(wait_log("[TerminalPage] Terminal 1 header: Connected")) << log();
  ui_->signal(SIGTERM);
  ui_->wait(10s);

  pin_another_host_key();
  start_ui("--terminal");
  ASSERT_TRUE(asked()) << ::testing::PrintToString(dialogs()) << "\n" << log();
  ASSERT_TRUE(wait_log("[TerminalPage] Terminal 1 started")) << log();
  ASSERT_TRUE(alone()) << "shown: " << ::testing::PrintToString(dialogs());
  ASSERT_TRUE(click(dialog_button(changed, "Disconnect")));
  EXPECT_TRUE(testsupport::wait_until([&] { return window_gone(); }, 30s, 200ms))
      << "Disconnect left the window: " << ::testing::PrintToString(dialogs()) << "\n" << log();
  ui_->signal(SIGTERM);
  ui_->wait(10s);

  host_.signal(SIGSTOP);
  struct Thaw {
    e2etest::RealHost& host;
    ~Thaw() { host.signal(SIGCONT); }
  } thaw{host_};
  start_ui("--terminal");
  const bool connecting = testsupport::wait_until(
      [&] {
        const auto d = dialogs();
        return std::find(d.begin(), d.end(), "Connecting...") != d.end();
      },
      90s, 200ms);
  if (connecting) {
    EXPECT_TRUE(click(dialog_button("Connecting...", "Cancel")));
  }
  EXPECT_TRUE(connecting) << ::testing::PrintToString(dialogs()) << "\n" << log();
  EXPECT_TRUE(testsupport::wait_until([&] { return window_gone(); }, 30s, 200ms))
      << "Cancel left the window: " << ::testing::PrintToString(dialogs()) << "\n" << log();
}

TEST_F(UiTerminal, PortForwardWindowAddsATunnelRowThatCarriesConnections) {
  testsupport::EchoServer echo;
  const int local = ui_terminal_free_port();
  ASSERT_GT(local, 0);
  start_ui("--port-forward");
  Geometry g = window(" - Port Forward - NorValis$");
  ASSERT_FALSE(g.id.empty()) << log();
  ASSERT_TRUE(wait_log("[Port Forward] 0 tunnels shown")) << log();
  // The local-port field has the focus; Tab goes on to the host (left
  // empty: "localhost") and the remote port, Enter adds.
  xdo({"windowactivate", "--sync", g.id});
  xdo({"type", "--delay", "20", std::to_string(local) + "\t\t" + std::to_string(echo.port())});
  xdo({"key", "Return"});
  ASSERT_TRUE(wait_log("[Port Forward] 1 tunnels shown")) << log();
  shot("row");
  // The tunnel is in the peer's stored record, as the row says.
  bool stored = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ui_home_.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(std::to_string(local)) != std::string::npos) stored = true;
  }
  EXPECT_TRUE(stored);
  // A connection to the local port reaches the echo server behind the peer.
  std::string back;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        back = ui_terminal_round_trip(local, "through the tunnel");
        return back == "through the tunnel";
      },
      60s, 500ms))
      << back << "\n" << log();
}

}  // namespace
