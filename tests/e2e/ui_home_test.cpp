// The home page in the real program: the norvalis UI with the real core on
// the X server of a real host server (same user, same home), registered
// with the test rendezvous server. The page's controls and texts are found
// by their accessible names on the test's own accessibility bus; xdotool
// clicks them, the X server's clipboard is read back, and pixels only where
// a colour is what is checked (the status dot, the mask). The last test
// drives this machine's pointer from a real client session over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "login_watch.h"
#include "real_host.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "x11_window.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "ui_program.h"

// Last: Xlib defines macros that clash with names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ProcessOptions;
using e2etest::AccessibleNode;
using e2etest::LoginWatch;
using e2etest::XScreen;

std::string ui_home_trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  return s;
}

// An ID as the home page shows it: digits in groups of three from the end.
std::string ui_home_grouped(const std::string& id) {
  std::string out;
  const std::size_t first = id.size() % 3 == 0 ? 3 : id.size() % 3;
  out = id.substr(0, first);
  for (std::size_t i = first; i < id.size(); i += 3) out += " " + id.substr(i, 3);
  return out;
}

double brightness(std::uint32_t rgb) { return ((rgb >> 16) & 0xFF) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF); }

class UiHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start(kPassword, {{"key", srv_.key()}, {"custom-rendezvous-server", srv_.address()}});
    ASSERT_TRUE(st) << st.error();
    x_ = std::make_unique<XScreen>(host_.display());
    ASSERT_TRUE(x_->ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
  }

  void TearDown() override {
    // NORVALIS_UI_SHOTS names a folder for a screenshot of the end of each test.
    if (const char* dir = std::getenv("NORVALIS_UI_SHOTS"); dir && ui_)
      shot(std::string(dir) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
    if (ui_) {
      ui_->signal(SIGTERM);
      auto r = ui_->wait(10s);
      if (std::getenv("NORVALIS_UI_SHOTS")) std::cerr << r.out << r.err;
    }
  }

  // The UI of the host's user on the host's screen.
  void start_ui() {
    testsupport::ProcessOptions o = e2etest::ui_process_options(host_.home(), host_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    ui_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string()}, o);
    std::string id = xdo({"search", "--sync", "--onlyvisible", "--name", "^norvalis$"});
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    std::istringstream in(xdo({"getwindowgeometry", "--shell", id}));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("X=", 0) == 0) wx_ = std::stoi(l.substr(2));
      if (l.rfind("Y=", 0) == 0) wy_ = std::stoi(l.substr(2));
      if (l.rfind("HEIGHT=", 0) == 0) wh_ = std::stoi(l.substr(7));
      if (l.rfind("WIDTH=", 0) == 0) ww_ = std::stoi(l.substr(6));
    }
    // The sidebar drawn: the ID's Copy button and the password (the label
    // may show a moment after the button).
    ASSERT_TRUE(testsupport::wait_until([&] { return find("push button", "Copy") && password_label(); }, 60s, 100ms))
        << "the home page's sidebar is not shown\n" << e2etest::describe(bus_.tree());
  }

  std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.env["DISPLAY"] = host_.display();
    o.timeout = 30s;
    return testsupport::run_process(argv, o).out;
  }
  // A pixel of the screen, (x, y) from the window's corner.
  std::uint32_t at(int x, int y) { return x_->pixel(wx_ + x, wy_ + y); }
  void shot(const std::string& path) {
    ProcessOptions o;
    o.env["DISPLAY"] = host_.display();
    o.timeout = 30s;
    testsupport::run_process({"/usr/bin/import", "-window", "root", path}, o);
  }

  // ---- the page's widgets by accessible name ----
  std::optional<AccessibleNode> find(const std::string& role, const std::string& name) const {
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == role && n.name == name) return n;
    return std::nullopt;
  }
  std::optional<AccessibleNode> wait_for(const std::string& role, const std::string& name,
                                         std::chrono::seconds within = 20s) const {
    std::optional<AccessibleNode> got;
    testsupport::wait_until([&] { return (got = find(role, name)).has_value(); }, within, 100ms);
    return got;
  }
  AccessibleNode need(const std::string& role, const std::string& name) {
    auto n = wait_for(role, name);
    EXPECT_TRUE(n) << role << " '" << name << "' is not shown\n" << e2etest::describe(bus_.tree());
    return n.value_or(AccessibleNode{});
  }
  // The password's text: the label after "ONE-TIME PASSWORD".
  std::optional<AccessibleNode> password_label() const {
    const auto all = bus_.tree();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].role != "label" || all[i].name != "ONE-TIME PASSWORD") continue;
      for (std::size_t j = i + 1; j < all.size(); ++j)
        if (all[j].role == "label" && all[j].showing) return all[j];
    }
    return std::nullopt;
  }
  std::string password_text() const {
    const auto l = password_label();
    return l ? l->name : std::string();
  }
  static bool bullets(const std::string& s) {
    if (s.empty() || s.size() % 3 != 0) return false;
    for (std::size_t i = 0; i < s.size(); i += 3)
      if (s.compare(i, 3, "\u2022") != 0) return false;
    return true;
  }

  // What the clipboard holds after `action`, once it changed from `before`.
  std::string copied_after(const std::function<void()>& action, const std::string& before = "") {
    std::string now;
    testsupport::wait_until(
        [&] {
          action();
          now = x_->clipboard();
          return !now.empty() && now != before;
        },
        20s, 500ms);
    return now;
  }
  // A double click on the password copies it.
  std::string copy_password(const std::string& before = "") {
    return copied_after(
        [&] {
          if (auto l = password_label()) click(*l, {.times = 2, .delay_ms = 60});
        },
        before);
  }

  static constexpr const char* kPassword = "Home-Pass-4";
  e2etest::RealHost host_{"1280x800x24"};
  testsupport::TestRendezvousServer srv_;
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return host_.display(); }};
  std::unique_ptr<XScreen> x_;
  std::unique_ptr<Child> ui_;
  int wx_ = 0, wy_ = 0, ww_ = 0, wh_ = 0;
};

TEST_F(UiHome, ShowsTheIdAndTheMaskedPasswordThatRevealAndRefreshChange) {
  ASSERT_NO_FATAL_FAILURE(start_ui());
  const std::string id = ui_home_trim(host_.command({"--get-id"}).out);
  ASSERT_FALSE(id.empty());

  // Copy puts the ID as shown (in groups of three) on the clipboard, with a toast.
  EXPECT_FALSE(find("label", "Copied"));
  EXPECT_EQ(copied_after([&] { click(need("push button", "Copy")); }), ui_home_grouped(id));
  EXPECT_TRUE(wait_for("label", "Copied", 10s)) << "no toast";

  // The one-time password is masked: bullets, never the password's letters.
  std::string password = copy_password(ui_home_grouped(id));
  ASSERT_NE(password, "-");
  ASSERT_GE(password.size(), 6u);
  const std::string masked = password_text();
  EXPECT_TRUE(bullets(masked)) << masked;
  click(need("push button", "Show password"));
  ASSERT_TRUE(testsupport::wait_until([&] { return password_text() != masked; }, 10s, 100ms));
  const std::string revealed = password_text();
  EXPECT_EQ(revealed, password);

  // Refresh: the core makes a new password, which the page shows.
  click(need("push button", "Refresh password"));
  ASSERT_TRUE(testsupport::wait_until([&] { return password_text() != revealed; }, 20s, 200ms));
  const std::string fresh = copy_password(password);
  EXPECT_NE(fresh, password);
  EXPECT_EQ(fresh.size(), password.size());
  EXPECT_EQ(password_text(), fresh);
}

TEST_F(UiHome, StatusLineFollowsTheService) {
  // Full access: the page never asks for the remote pointer's time, so the
  // window's start alone has to set the status reading going.
  auto full = host_.command({"--option", "access-mode", "full"});
  ASSERT_EQ(full.exit_code, 0) << full.out << full.err;
  ASSERT_NO_FATAL_FAILURE(start_ui());
  // "Ready": the green dot (left of the text), no link.
  std::optional<AccessibleNode> status;
  auto dot = [&] { return status ? x_->pixel(status->x - 14, status->centre_y()) : 0u; };
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        status = find("label", "Ready");
        const auto d = dot();
        return status && ((d >> 8) & 0xFF) > ((d >> 16) & 0xFF) + 40;
      },
      60s, 200ms))
      << std::hex << dot() << host_.logs() << e2etest::describe(bus_.tree());
  EXPECT_FALSE(find("push button", "Start service"));

  // Stopping the service shows it within about a second, with "Start service".
  auto r = host_.command({"--option", "stop-service", "Y"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto start = wait_for("push button", "Start service", 5s);
  ASSERT_TRUE(start) << e2etest::describe(bus_.tree());
  EXPECT_FALSE(find("label", "Ready"));
  const auto stopped = x_->pixel(status->x - 14, status->centre_y());
  EXPECT_GT((stopped >> 16) & 0xFF, (stopped >> 8) & 0xFF) << std::hex << stopped;

  // "Start service" turns it on again.
  click(*start);
  EXPECT_TRUE(testsupport::wait_until([&] { return !find("push button", "Start service"); }, 10s, 100ms));
  EXPECT_TRUE(wait_for("label", "Ready", 20s));
}

// A rendezvous server that cannot be reached (no network, a name no
// resolver knows) keeps the line at "Connecting": it says why, and the
// reason goes once the server is reached again.
TEST_F(UiHome, ConnectingSaysWhyTheRendezvousServerIsNotReached) {
  ASSERT_NO_FATAL_FAILURE(start_ui());
  ASSERT_TRUE(wait_for("label", "Ready", 60s)) << host_.logs() << e2etest::describe(bus_.tree());
  auto r = host_.command({"--option", "custom-rendezvous-server", "nv-unreachable.invalid"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string why = "The rendezvous server cannot be reached (nv-unreachable.invalid: ";
  const auto says_why = [&]() -> std::optional<AccessibleNode> {
    for (const auto& n : bus_.tree())
      if (n.showing && n.role == "label" && n.name.find(why) != std::string::npos) return n;
    return std::nullopt;
  };
  std::optional<AccessibleNode> line;
  ASSERT_TRUE(testsupport::wait_until([&] { return (line = says_why()).has_value(); }, 60s, 200ms))
      << host_.logs() << e2etest::describe(bus_.tree());
  EXPECT_EQ(line->name.rfind("Connecting to the NorValis network...", 0), 0u) << line->name;

  r = host_.command({"--option", "custom-rendezvous-server", srv_.address()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(wait_for("label", "Ready", 60s)) << e2etest::describe(bus_.tree());
  EXPECT_FALSE(says_why());
}

// A settings file that cannot be read is set aside as "<file>.bad" and the
// defaults take its place: the main window says which file and where it is
// kept, whichever process read the file first (the window itself, or the
// host server storing a change), once, and the log has it as a warning.
TEST_F(UiHome, ASettingsFileThatCannotBeReadIsNamedWithWhereItIsKept) {
  std::filesystem::path file;
  for (const auto& e : std::filesystem::directory_iterator(host_.home() / ".config/norvalis"))
    if (e.path().filename().string().ends_with("2.toml")) file = e.path();
  ASSERT_FALSE(file.empty()) << "the host server wrote its options";
  const std::string kept = file.string() + ".bad";
  const auto said = [&] {
    for (const auto& n : bus_.tree())
      if (n.showing && n.role == "label" && n.name.find(file.string() + " ") != std::string::npos &&
          n.name.find(kept) != std::string::npos)
        return true;
    return false;
  };
  const auto restart_ui = [&] {
    ui_->signal(SIGTERM);
    (void)ui_->wait(10s);
    ASSERT_NO_FATAL_FAILURE(start_ui());
  };
  struct Case {
    std::string what;
    std::string damage;
    // A change stored by the host server, which then sets the file aside
    // before the window reads it; none: either may read it first.
    std::vector<std::string> command;
  } cases[] = {
      {"whoever reads it first", "[options\nnot toml at all\n", {}},
      {"the host server first", "[options\nbroken again\n", {"--option", "preset-note", "set aside"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::write_file(file, c.damage);
    if (!c.command.empty()) {
      const auto r = host_.command(c.command);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      ASSERT_EQ(testsupport::read_file(kept), c.damage) << "the host server did not set it aside";
    }
    if (ui_) {
      ASSERT_NO_FATAL_FAILURE(restart_ui());
    } else {
      ASSERT_NO_FATAL_FAILURE(start_ui());
    }
    ASSERT_TRUE(testsupport::wait_until(said, 30s, 200ms)) << e2etest::describe(bus_.tree());
    EXPECT_EQ(testsupport::read_file(kept), c.damage);
    // Told once: the next window has nothing to say of it.
    ASSERT_NO_FATAL_FAILURE(restart_ui());
    EXPECT_FALSE(said()) << e2etest::describe(bus_.tree());
  }
  // The process that set it aside has it in its log as a warning.
  const std::string logs = host_.logs();
  bool warned = false;
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);)
    warned = warned || (line.find("WARN [libs/vexo_common/src/") != std::string::npos &&
                        line.find("'" + file.string() + "'") != std::string::npos &&
                        line.find("'" + kept + "'") != std::string::npos);
  EXPECT_TRUE(warned) << logs;
}

}  // namespace

namespace {

namespace cfg = vexo_common::config;

class UiHomeRemote : public UiHome {
 protected:
  void SetUp() override {
    UiHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The client side lives in this process, with a home and a screen of its own.
    ASSERT_TRUE(local_x_.ok());
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_SESSION_TYPE", std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("DISPLAY", local_x_.display()));
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    if (session_) session_->close_and_join();
    session_.reset();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    UiHome::TearDown();
  }
  // Logs in with the one-time password the home page shows.
  void connect(const std::string& password) {
    session_.emplace(client::Session::add(client::make_client_context(), {host_.address(), client::DEFAULT_CONN, password, false, {}, {}, ""}));
    session_->ui_handler().add_window({1}, watch_.handler());
    session_->start();
    ASSERT_TRUE(watch_.logged_in()) << host_.logs();
  }
  // The remote user moves this machine's pointer along a line, in steps.
  void remote_move(int x0, int y0, int x1, int y1) {
    const int steps = 20;
    for (int i = 0; i <= steps; ++i) {
      client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), wx_ + x0 + (x1 - x0) * i / steps,
                         wy_ + y0 + (y1 - y0) * i / steps, false, false, false, false, *session_);
      std::this_thread::sleep_for(10ms);
    }
  }
  void remote_click(int x, int y) {
    client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), wx_ + x, wy_ + y, false, false, false, false,
                       *session_);
    client::send_mouse(client::mouse_mask(client::kMouseTypeDown, 1), wx_ + x, wy_ + y, false, false, false, false,
                       *session_);
    client::send_mouse(client::mouse_mask(client::kMouseTypeUp, 1), wx_ + x, wy_ + y, false, false, false, false,
                       *session_);
  }
  // The right pane's canvas, halved by the mask while the page is blocked.
  bool masked() { return brightness(at(600, 340)) < 0.7 * canvas_; }

  testsupport::Xvfb local_x_{{"320x240x24"}};
  testsupport::TempDir client_home_{"nv-e2e-ui-home"};
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  LoginWatch watch_;
  std::optional<client::Session> session_;
  double canvas_ = 0;
};

TEST_F(UiHomeRemote, RemotePointerBlocksTheHomePageUnlessAccessIsFull) {
  ASSERT_NO_FATAL_FAILURE(start_ui());
  canvas_ = brightness(at(600, 340));
  // The password the page shows is the one the host accepts.
  const std::string password = copy_password();
  const AccessibleNode reveal = need("push button", "Show password");
  const int rx = reveal.centre_x() - wx_, ry = reveal.centre_y() - wy_;
  // The local pointer leaves the window, and the "Copied" toast goes.
  xdo({"mousemove", std::to_string(wx_ + 400), std::to_string(wy_ + wh_ + 100)});
  ASSERT_TRUE(testsupport::wait_until([&] { return !find("label", "Copied"); }, 30s, 100ms));
  ASSERT_NO_FATAL_FAILURE(connect(password));

  // Entering the page with the remote pointer blocks it under the mask.
  remote_move(400, wh_ + 100, 400, 340);
  ASSERT_TRUE(testsupport::wait_until([&] { return masked(); }, 30s, 50ms)) << std::hex << at(600, 340);
  // Its clicks are ignored: the reveal button does nothing.
  remote_click(rx, ry);
  EXPECT_FALSE(testsupport::wait_until([&] { return !masked(); }, 1s, 50ms));
  // Leaving clears the block at once; the password is still hidden.
  remote_move(rx, ry, 400, wh_ + 100);
  ASSERT_TRUE(testsupport::wait_until([&] { return !masked(); }, 30s, 50ms));
  // The accessibility tree takes the unmasked row back a moment later.
  EXPECT_TRUE(testsupport::wait_until([&] { return bool(find("push button", "Show password")); }, 30s, 100ms));
  // The row's password label may show a moment after the status line below
  // it, which the lookup then finds first: wait for the password itself.
  std::string shown;
  testsupport::wait_until(
      [&] {
        shown = password_text();
        return bullets(shown) || shown == password;
      },
      30s, 100ms);
  EXPECT_TRUE(bullets(shown)) << shown;

  // With full access the remote user may change settings: no block, once
  // the UI has the new option (entering again until it does).
  auto r = host_.command({"--option", "access-mode", "full"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const bool unblocked = testsupport::wait_until(
      [&] {
        remote_move(400, wh_ + 100, 400, 340);
        const bool blocked = testsupport::wait_until([&] { return masked(); }, 1s, 50ms);
        remote_move(400, 340, 400, wh_ + 100);
        testsupport::wait_until([&] { return !masked(); }, 5s, 50ms);
        return !blocked;
      },
      60s, 10ms);
  EXPECT_TRUE(unblocked);
}

// Direct access on a port another program holds (the program's default one:
// this test program's network is its own): the command that turns it on
// fails and names the port on standard error, the status line says it, and
// the host server listens there soon after the port is free, with no option
// changed and no restart.
TEST_F(UiHome, BusyDirectPortIsSaidAndTakenOnceFree) {
  constexpr std::uint16_t kPort = 21118;
  auto r = host_.command({"--option", "direct-server", "N"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(testsupport::wait_until([&] { return !testsupport::tcp_port_open(host_.port()); }, 30s, 100ms));
  // Held on both stacks, as a program that knows nothing of reuse holds it.
  const int squatter = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(squatter, 0);
  const int zero = 0;
  ASSERT_EQ(::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(kPort);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(squatter, 4), 0);
  bool closed = false;
  const auto release = [&] {
    if (!std::exchange(closed, true)) ::close(squatter);
  };
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } at_end{release};

  r = host_.command({"--option", "direct-access-port", std::to_string(kPort)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = host_.command({"--option", "direct-server", "Y"});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("port " + std::to_string(kPort)), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  ASSERT_NO_FATAL_FAILURE(start_ui());
  const auto says_port = [&]() -> std::optional<AccessibleNode> {
    for (const auto& n : bus_.tree())
      if (n.showing && n.role == "label" && n.name.find("port " + std::to_string(kPort)) != std::string::npos)
        return n;
    return std::nullopt;
  };
  EXPECT_TRUE(testsupport::wait_until([&] { return says_port().has_value(); }, 30s, 200ms))
      << host_.logs() << e2etest::describe(bus_.tree());

  release();
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::tcp_port_open(kPort); }, 5s, 50ms))
      << host_.logs();
  // The line says so no longer.
  EXPECT_TRUE(wait_for("label", "Ready", 20s)) << e2etest::describe(bus_.tree());
  r = host_.command({"--option", "direct-server", "Y"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace

namespace {

// The README's settings commands beside a main window that runs the host
// server itself: root, no "--server" process and no login manager to name
// a desktop session. The password and the options (direct access on a port
// of the test's) reach the window's host server, which then listens there;
// reading an option back gives what was set.
TEST(UiHomeSettingsCommands, ReachTheHostServerInsideTheMainWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  e2etest::RealHost host("640x480x24");
  ASSERT_TRUE(host.x_ok());
  host.use_main_window();
  auto st = host.start("Main-Window-Pass-7");
  ASSERT_TRUE(st) << st.error();
  auto r = host.command({"--option", "direct-access-port"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ui_home_trim(r.out), std::to_string(host.port())) << r.err;
}

}  // namespace

namespace {

// The software centre's screenshot is published with the program: the main
// window it pictures runs on a scratch configuration whose device ID is
// nobody's. In the picture taker's place, a stand-in asks the program the ID
// that window has; it is not the ID this machine's network address makes (the
// program asked from an empty home).
TEST(UiHomeScreenshot, TheBuildsPictureShowsAnIdThatIsNobodys) {
  if (!std::filesystem::exists("/usr/bin/xvfb-run") || !std::filesystem::exists("/usr/bin/dbus-run-session"))
    GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed (scripts/install-deps installs them)";
  testsupport::TempDir dir("nv-shot-id");
  const std::string program = testsupport::build_path("runner/norvalis").string();
  const auto asker = dir.path() / "ask-id";
  testsupport::write_file(asker, "#!/bin/sh\nexec \"" + program + "\" --get-id >\"$2\"\n");
  std::filesystem::permissions(asker, std::filesystem::perms(0755));
  const auto shown = dir.path() / "shown-id";
  testsupport::ProcessOptions o;
  o.timeout = 120s;
  auto r = testsupport::run_process(
      {std::string(NORVALIS_SOURCE_DIR) + "/res/tools/make-screenshot", program, asker.string(), shown.string()}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string id = ui_home_trim(testsupport::read_file(shown));

  testsupport::TempDir fresh("nv-shot-own");
  testsupport::ProcessOptions own;
  own.env["HOME"] = fresh.path().string();
  own.env["XDG_CONFIG_HOME"] = std::nullopt;
  const std::string machines = ui_home_trim(testsupport::run_process({program, "--get-id"}, own).out);
  EXPECT_FALSE(id.empty());
  EXPECT_NE(id, machines);
  // A made ID is below 2^29 and a chosen one starts with a letter.
  EXPECT_GE(std::atoll(id.c_str()), 1LL << 29) << id;
}

}  // namespace
