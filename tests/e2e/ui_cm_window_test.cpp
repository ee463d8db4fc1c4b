// The connection-manager window for every way a host runs and every approval
// mode: the real program on an X server with a window manager, the core's
// client session in this process dialling the host by address. The host
// starts its own `norvalis --cm` as the desktop user; its window must map at
// the top right, show the peer's card, minimise itself once the peer is
// admitted (its card still there for a screen reader), come back through the
// window manager and end the session with the card's Disconnect.
//
// The host runs as the main window (its host server inside), as the user's
// `--server`, as root's `--server` for the user's desktop (the connection
// manager started through sudo) and as the root service, which starts the
// user's server through sudo. The two root ways need a login manager that
// names the user's session: the fake logind on a private system bus. Where
// sudo keeps the caller's environment, a connection manager started through
// it finds the test's accessibility bus there; where sudo resets it, where a
// desktop publishes the bus, on the X server's root window.
#include <gtest/gtest.h>

#include <cstdio>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "atspi_tree.h"
#include "clicks.h"
#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "client_home.h"
#include "dbus_fixture.h"
#include "fake_logind.h"
#include "machine_apart.h"
#include "session_window.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"

// Last: Xlib defines macros (Status, Bool) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef Bool

namespace {

namespace fs = std::filesystem;
using client::Session;
using e2etest::AccessibleNode;
using Window = e2etest::SessionWindow;

constexpr int kUiCmWindowScreenW = 1280;
constexpr const char* kUiCmWindowPassword = "Window-Pass-4";

enum class HostKind { MainWindow, UserServer, RootServer, RootService };

struct Case {
  const char* name;
  HostKind host;
  const char* approve_mode;  // "password", "click" or "both"
  bool by_click;             // the owner admits the client; else its password does
};

std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

// The connection manager's top-level window on the X server: found by the
// process id it carries and its size, with whether it is mapped now.
struct CmXWindow {
  ::Window id = 0;
  int map_state = IsUnmapped;
  int width = 0, height = 0;
};

std::optional<CmXWindow> find_cm_window(const std::string& display, pid_t pid) {
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  std::optional<CmXWindow> found;
  // Depth first: with a window manager the client window is a child of its frame.
  std::vector<::Window> todo{DefaultRootWindow(dpy)};
  while (!todo.empty() && !found && pid_atom != None) {
    const ::Window w = todo.back();
    todo.pop_back();
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data) {
      const bool ours = format == 32 && n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      XFree(data);
      XWindowAttributes a{};
      // The UI's own window (the toolkit's leader window carries the id too).
      if (ours && XGetWindowAttributes(dpy, w, &a) && a.height == 490 && (a.width == 300 || a.width == 700))
        found = CmXWindow{w, a.map_state, a.width, a.height};
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) todo.push_back(children[i]);
      if (children) XFree(children);
    }
  }
  XCloseDisplay(dpy);
  return found;
}

// The established TCP connections to the host's direct-access port, in this
// test's own network.
int connections_to(std::uint16_t port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

class CmWindowForEveryHost : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    if (!fs::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
      GTEST_SKIP() << "the UI application is not built";
    const Case& c = GetParam();
    const bool root_way = c.host == HostKind::RootServer || c.host == HostKind::RootService;
    if (root_way) {
      if (!testsupport::prepare_private_systemd_run_dir())
        GTEST_SKIP() << "cannot make a mount namespace of its own for the fake logind";
      if (!fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "sudo is not installed (scripts/install-deps installs it)";
    }
    ASSERT_TRUE(bus_.ok()) << bus_.error();

    // The desktop user: an account of its own, so that sudo finds its name
    // and home.
    user_ = "nvcmw" + std::to_string(::getpid());
    testsupport::run_process({"/usr/sbin/userdel", "-f", user_});
    const std::string uid = std::to_string(testsupport::own_account_uid());
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          return testsupport::run_process({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", "-u",
                                           uid, user_})
                     .exit_code == 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100)));
    passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_TRUE(pw);
    host_ = std::make_unique<e2etest::UserHost>("1280x800x24", pw->pw_uid);
    ASSERT_TRUE(host_->x_ok());
    // usermod refuses (status 8) while processes of the uid run: the host's
    // first processes may still be starting under it.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          return testsupport::run_process({"/usr/sbin/usermod", "-d", host_->home().string(), user_}).exit_code == 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100)))
        << "usermod -d refused";

    // A desktop publishes its accessibility bus on the X server's root window
    // too: programs started through a sudo that resets the environment find
    // it there.
    ASSERT_EQ(e2etest::run_x_tool(host_->display(),
                                  {"xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", bus_.address()})
                  .exit_code,
              0);
    testsupport::ProcessOptions wm;
    wm.env["DISPLAY"] = host_->display();
    wm.env["HOME"] = wm_home_.path().string();
    openbox_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/bin/openbox"}, wm);

    if (root_way) {
      // The user's runtime folder, as the login manager makes it.
      const fs::path run = "/run/user/" + std::to_string(pw->pw_uid);
      fs::create_directories(run);
      ASSERT_EQ(::chown(run.c_str(), pw->pw_uid, pw->pw_gid), 0);
      ::chmod(run.c_str(), 0700);
      system_bus_ = std::make_unique<dbustest::PrivateBus>();
      ASSERT_TRUE(system_bus_->ok());
      logind_ = std::make_unique<testsupport::FakeLogind>(system_bus_->address());
      ASSERT_TRUE(logind_->ok());
      env_bus_ = std::make_unique<testsupport::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address());
      testsupport::FakeSession session;
      session.id = "5";
      session.uid = pw->pw_uid;
      session.user = user_;
      session.display = host_->display();
      logind_->set_sessions({session});
    }

    const e2etest::UserHost::OptionList options{{"approve-mode", c.approve_mode}};
    if (!c.by_click) host_->set_permanent_password(kUiCmWindowPassword);
    vexo_common::Status st;
    switch (c.host) {
      case HostKind::MainWindow: st = host_->start_main_window(options, bus_.program_env()); break;
      case HostKind::UserServer: st = host_->start(options, bus_.program_env()); break;
      case HostKind::RootServer: st = host_->start_as_root(options, bus_.program_env()); break;
      case HostKind::RootService: st = host_->start_service(options, bus_.program_env()); break;
    }
    ASSERT_TRUE(st) << st.error();
    client_.emplace();
  }

  void TearDown() override {
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
    if (host_) (void)host_->stop();
    if (openbox_) {
      openbox_->signal(SIGTERM);
      openbox_->wait(std::chrono::seconds(5));
    }
    client_.reset();
    // What the desktop user still runs (a session bus its programs started
    // on demand) goes with the test.
    if (host_)
      for (const pid_t pid : host_->processes()) ::kill(pid, SIGKILL);
    host_.reset();
    if (!user_.empty()) testsupport::run_process({"/usr/sbin/userdel", "-f", user_});
  }

  Session connect(Window& w, const std::string& password) {
    Session s = Session::add(client::make_client_context(), {host_->address(), client::DEFAULT_CONN, password, false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler());
    sessions_.push_back(s);
    s.start();
    return s;
  }

  std::string x(const std::vector<std::string>& args) {
    return e2etest::run_x_tool(host_->display(), args, std::chrono::seconds(20)).out;
  }

  // The connection manager's window once the host started one; nothing when
  // no window of its process comes within the time.
  std::optional<CmXWindow> cm_window(std::chrono::seconds within = std::chrono::seconds(60)) {
    std::optional<CmXWindow> w;
    testsupport::wait_until(
        [&] {
          const pid_t cm = host_->cm_pid();
          return cm != 0 && (w = find_cm_window(host_->display(), cm)).has_value();
        },
        within, std::chrono::milliseconds(200));
    return w;
  }
  // Waits until the window is mapped (on the screen, not withdrawn nor
  // minimised); its last state.
  std::optional<CmXWindow> wait_mapped(std::chrono::seconds within = std::chrono::seconds(30)) {
    std::optional<CmXWindow> w;
    testsupport::wait_until(
        [&] {
          const pid_t cm = host_->cm_pid();
          w = cm ? find_cm_window(host_->display(), cm) : std::nullopt;
          return w && w->map_state == IsViewable;
        },
        within, std::chrono::milliseconds(200));
    return w;
  }

  std::optional<AccessibleNode> find(const std::string& role, const std::string& name, bool prefix = false) const {
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == role && (prefix ? n.name.starts_with(name) : n.name == name)) return n;
    return std::nullopt;
  }
  std::optional<AccessibleNode> wait_for(const std::string& role, const std::string& name, bool prefix = false,
                                         std::chrono::seconds within = std::chrono::seconds(30)) const {
    std::optional<AccessibleNode> got;
    testsupport::wait_until([&] { return (got = find(role, name, prefix)).has_value(); }, within,
                            std::chrono::milliseconds(100));
    return got;
  }
  std::string dump() const { return e2etest::describe(bus_.tree()) + host_->logs(); }

  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return host_->display(); }};
  std::string user_;
  std::unique_ptr<e2etest::UserHost> host_;
  testsupport::TempDir wm_home_{"nv-e2e-cmw-wm"};
  std::unique_ptr<testsupport::Child> openbox_;
  std::unique_ptr<dbustest::PrivateBus> system_bus_;
  std::unique_ptr<testsupport::FakeLogind> logind_;
  std::unique_ptr<testsupport::ScopedEnv> env_bus_;
  std::optional<e2etest::ClientHome> client_;
  std::vector<Session> sessions_;
};

TEST_P(CmWindowForEveryHost, TheWindowShowsThePeerUntilItsDisconnectEndsTheSession) {
  const Case& c = GetParam();
  Window w;
  Session s = connect(w, c.by_click ? "" : kUiCmWindowPassword);
  const auto logged_in = [](const Window& w) { return w.has("peer_info"); };

  // The window comes up at the top right with the peer's card.
  auto win = wait_mapped(std::chrono::seconds(90));
  ASSERT_TRUE(win && win->map_state == IsViewable)
      << (win ? "the window stayed unmapped" : "no connection-manager window") << "\n" << dump();
  EXPECT_EQ(win->width, 300);
  ASSERT_TRUE(wait_for("label", "INCOMING CONNECTION")) << dump();

  if (c.by_click) {
    EXPECT_FALSE(w.has("peer_info"));
    // The owner clicks Accept until the client is in: a click that lands
    // while the window is still moving to its corner is lost.
    bool in = false;
    for (int attempt = 0; attempt < 3 && !in; ++attempt) {
      x({"xdotool", "windowactivate", "--sync", std::to_string(win->id)});
      auto accept = wait_for("push button", "Accept");
      if (!accept) break;
      click(*accept);
      in = w.wait(logged_in, std::chrono::seconds(15));
    }
    ASSERT_TRUE(in || w.wait(logged_in)) << w.dump() << dump();
  } else {
    ASSERT_TRUE(w.wait(logged_in, std::chrono::seconds(60))) << w.dump() << dump();
  }

  // Admitted, the client needs the owner no more: the window minimises
  // itself (at once after Accept, 3 s after a login by password).
  const auto iconic = [&] {
    win = find_cm_window(host_->display(), host_->cm_pid());
    return win && x({"xprop", "-id", std::to_string(win->id), "WM_STATE"}).find("Iconic") != std::string::npos;
  };
  EXPECT_TRUE(testsupport::wait_until(iconic, std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << (win ? x({"xprop", "-id", std::to_string(win->id), "WM_STATE"}) : "no window") << dump();

  // Minimised, the window still holds the admitted client's card, as a
  // screen reader reads it (nothing of it on the screen now): connected,
  // counting its time, with its Disconnect.
  const auto in_card = [&](const std::string& role, const std::string& name) {
    const auto tree = bus_.tree();
    return std::any_of(tree.begin(), tree.end(), [&](const AccessibleNode& n) { return n.role == role && n.name == name; });
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return in_card("label", "Connected") && in_card("push button", "Disconnect"); },
                                      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << dump();
  // Five seconds or more on the session's clock: one read of the main
  // window's whole tree can take longer than the second a time is shown.
  const auto five_seconds_in = [&] {
    for (const auto& n : bus_.tree()) {
      int h = 0, m = 0, s = 0;
      char rest = 0;
      if (n.role == "label" && std::sscanf(n.name.c_str(), "%d:%d:%d%c", &h, &m, &s, &rest) == 3 &&
          h * 3600 + m * 60 + s >= 5)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::wait_until(five_seconds_in, std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << dump();
  // The owner brings it back through the window manager, as a taskbar
  // entry or its window list does.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        win = find_cm_window(host_->display(), host_->cm_pid());
        if (win) x({"xdotool", "windowactivate", "--sync", std::to_string(win->id)});
        win = find_cm_window(host_->display(), host_->cm_pid());
        return win && win->map_state == IsViewable;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << "the window did not come back\n" << dump();
  // Named for the program (after the peer once its tab is selected), not
  // with the runner's lower-case name.
  std::string title = x({"xdotool", "getwindowname", std::to_string(win->id)});
  while (!title.empty() && (title.back() == '\n' || title.back() == ' ')) title.pop_back();
  EXPECT_TRUE(title == "NorValis" || title.ends_with(" - NorValis")) << title;

  // Disconnect ends the session: the host keeps no connection.
  ASSERT_GT(connections_to(host_->port()), 0);
  auto disconnect = wait_for("push button", "Disconnect");
  ASSERT_TRUE(disconnect) << dump();
  click(*disconnect);
  EXPECT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.st->events)
      if (e.value("name", "") == "msgbox" && e.value("text", "") == "Closed manually by the peer") return true;
    return false;
  })) << w.dump();
  EXPECT_TRUE(testsupport::wait_until([&] { return connections_to(host_->port()) == 0; }, std::chrono::seconds(30)))
      << connections_to(host_->port()) << " connections left";
  s.close_and_join();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, CmWindowForEveryHost,
    ::testing::Values(Case{"MainWindowPassword", HostKind::MainWindow, "password", false},
                      Case{"MainWindowClick", HostKind::MainWindow, "click", true},
                      Case{"UserServerPassword", HostKind::UserServer, "password", false},
                      Case{"UserServerClick", HostKind::UserServer, "click", true},
                      Case{"UserServerBothByPassword", HostKind::UserServer, "both", false},
                      Case{"UserServerBothByClick", HostKind::UserServer, "both", true},
                      Case{"RootServerPassword", HostKind::RootServer, "password", false},
                      Case{"RootServerClick", HostKind::RootServer, "click", true},
                      Case{"RootServicePassword", HostKind::RootService, "password", false},
                      Case{"RootServiceClick", HostKind::RootService, "click", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
