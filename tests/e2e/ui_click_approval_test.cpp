// A host whose user admits sessions by a click only ("approve-mode"
// "click"): the real host server run by a user of its own, with its
// connection manager, on an X server with a window manager, and the real
// `norvalis` program on another. The client asks for no password: its
// session window and its port-forward window (once a local program uses the
// tunnel) each tell their user to wait for the host's owner with the box
// titled "Prompt", which stays until the owner's Accept lets them in. The
// windows and their dialogs are found by their accessible names on the
// test's own accessibility bus.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atspi_tree.h"
#include "echo_server.h"
#include "keyboard_walk.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"
#include "x11_picture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2etest::AccessibleNode;
using testsupport::Child;
using testsupport::ProcessOptions;

constexpr const char* kWaitText = "Please wait for the remote side to accept your session request...";
constexpr std::uint32_t kHostColours[4] = {0x2040E0, 0xE0C020, 0xD02020, 0x20C040};

std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A local program's connection to a port on loopback; -1 when refused.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{90, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class UiClickApproval : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host user's identity needs root";
    if (!fs::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
      GTEST_SKIP() << "the UI application is not built";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(local_x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    for (const auto& display : {host_.display(), local_x_.display()}) {
      ProcessOptions wm;
      wm.env["DISPLAY"] = display;
      wms_.push_back(std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, wm));
    }
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 1280, 800, kHostColours));
    auto st = host_.start({{"approve-mode", "click"}}, bus_.program_env());
    ASSERT_TRUE(st) << st.error();
  }

  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait(10s);
    }
    for (auto& wm : wms_) {
      wm->signal(SIGTERM);
      wm->wait(10s);
    }
  }

  void start_app(const std::vector<std::string>& args) {
    ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    app_ = std::make_unique<Child>(argv, o);
  }
  std::string log() const { return app_ ? app_->stderr_so_far() : std::string(); }

  // The bus name of the connection manager: the program that shows Accept.
  std::string cm_app() const {
    for (const auto& n : bus_.tree())
      if (n.role == "push button" && n.name == "Accept" && n.showing) return n.app;
    return "";
  }
  // The client's dialogs on screen (role dialog, named by their title),
  // each with what it holds.
  std::vector<std::vector<AccessibleNode>> client_dialogs() const {
    const auto all = bus_.tree();
    const std::string cm = cm_app();
    std::vector<std::vector<AccessibleNode>> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].role != "dialog" || !all[i].showing || (!cm.empty() && all[i].app == cm)) continue;
      std::vector<AccessibleNode> d{all[i]};
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) d.push_back(all[j]);
      out.push_back(std::move(d));
    }
    return out;
  }
  std::string dialog_names() const {
    std::string s;
    for (const auto& d : client_dialogs()) s += "'" + d.front().name + "' ";
    return s.empty() ? "none" : s;
  }
  bool dialog_shown(const std::string& title) const {
    const auto all = client_dialogs();
    return std::any_of(all.begin(), all.end(), [&](const auto& d) { return d.front().name == title; });
  }
  // The waiting box as the user reads it: titled "Prompt", the text, and
  // Cancel its one button.
  std::string waiting_box_faults() const {
    for (const auto& d : client_dialogs()) {
      if (d.front().name != "Prompt") continue;
      const bool text = std::any_of(d.begin(), d.end(), [](const AccessibleNode& n) { return n.name == kWaitText; });
      std::vector<std::string> buttons;
      for (const auto& n : d)
        if (n.role == "push button" && n.showing && n.name != "Close") buttons.push_back(n.name);
      std::string faults;
      if (!text) faults += "the box does not say to wait\n";
      if (buttons != std::vector<std::string>{"Cancel"})
        faults += "the box's buttons: " + ::testing::PrintToString(buttons) + "\n";
      return faults.empty() ? "" : faults + e2etest::describe(d);
    }
    return "no box titled Prompt; shown: " + dialog_names();
  }
  // The waiting box comes (`what` names the window's user) and is what
  // shows once the password dialog the client asked for at its login was
  // either shown or dropped for what the host said after it.
  void expect_waiting_box(const std::string& what) {
    ASSERT_TRUE(testsupport::wait_until([&] { return dialog_shown("Prompt"); }, 90s, 200ms))
        << what << " is told nothing to wait for; shown: " << dialog_names() << "\n" << log();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const std::string l = log();
          return l.find("-login dropped: another dialog came first") != std::string::npos ||
                 l.find("-login \"Password required\"") != std::string::npos;
        },
        90s, 200ms))
        << log();
    EXPECT_FALSE(dialog_shown("Password required")) << "the password dialog covers the waiting box\n" << log();
    EXPECT_EQ(waiting_box_faults(), "");
  }
  // The owner's Accept in the connection manager.
  void accept_on_host() {
    const auto accept = [&]() -> std::optional<AccessibleNode> {
      for (const auto& n : bus_.tree())
        if (n.role == "push button" && n.name == "Accept" && n.showing) return n;
      return std::nullopt;
    };
    ASSERT_TRUE(testsupport::wait_until([&] { return accept().has_value(); }, 90s, 300ms))
        << "no connection manager asks:\n" << host_.logs();
    // The page is built again on each change of its models: a reading
    // between two builds finds no button, so the click took only once the
    // button stays away for several readings in a row.
    const auto gone = [&] {
      int without = 0;
      return testsupport::wait_until(
          [&] {
            without = accept() ? 0 : without + 1;
            return without >= 5;
          },
          15s, 200ms);
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (const auto a = accept()) bus_.do_action(*a, "click");
      if (gone()) return;
    }
    FAIL() << "Accept did not take\n" << host_.logs();
  }

  e2etest::AtspiBus bus_;
  e2etest::UserHost host_{"1280x800x24"};
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-click-approval"};
  std::vector<std::unique_ptr<Child>> wms_;
  std::unique_ptr<Child> app_;
};

// The session window: the waiting box, not the password dialog, stays
// until the owner accepts; then the host's picture shows with no box over it.
TEST_F(UiClickApproval, TheSessionWindowWaitsForTheOwnerAndNotForAPassword) {
  start_app({"--connect", host_.address()});
  ASSERT_NO_FATAL_FAILURE(expect_waiting_box("the session's user"));

  ASSERT_NO_FATAL_FAILURE(accept_on_host());
  EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::shows_quadrant_colours(local_x_.display(), kHostColours); },
                                      90s, 300ms))
      << "no picture of the host\n" << log();
  EXPECT_TRUE(testsupport::wait_until([&] { return client_dialogs().empty(); }, 30s, 200ms))
      << "a box stays over the session: " << dialog_names();
}

// The port-forward window: a local program's connection through the tunnel
// brings the waiting box, and the owner's Accept lets its bytes through.
TEST_F(UiClickApproval, ATunnelsUserIsToldToWaitForTheOwner) {
  testsupport::EchoServer echo;
  const std::uint16_t local = unused_port();
  start_app({"--port-forward", host_.address()});
  // The three fields of the window's input row, left to right, and Enter.
  std::vector<AccessibleNode> fields;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        fields.clear();
        for (const auto& n : bus_.tree())
          if (n.role == "text" && n.showing && n.width > 0 && n.app != cm_app()) fields.push_back(n);
        return fields.size() == 3;
      },
      90s, 300ms))
      << e2etest::describe(bus_.tree()) << log();
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
  const std::string texts[3] = {std::to_string(local), "127.0.0.1", std::to_string(echo.port())};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(bus_.grab_focus(fields[i])) << fields[i].name;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto all = bus_.tree();
          const AccessibleNode* f = e2etest::focused_node(all);
          return f && f->path == fields[i].path;
        },
        20s, 100ms));
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "type", "--delay", "20", texts[i]});
  }
  e2etest::run_x_tool(local_x_.display(), {"xdotool", "key", "Return"});

  // The tunnel listens once it is added; a local program connects and writes.
  int fd = -1;
  ASSERT_TRUE(testsupport::wait_until([&] { return (fd = connect_to(local)) >= 0; }, 60s, 300ms))
      << "the tunnel does not listen on " << local << "\n" << log();
  const std::string ping = "through the tunnel";
  ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  ASSERT_NO_FATAL_FAILURE(expect_waiting_box("the tunnel's user"));

  ASSERT_NO_FATAL_FAILURE(accept_on_host());
  std::string back(ping.size(), '\0');
  std::size_t got = 0;
  while (got < back.size()) {
    const ssize_t r = ::recv(fd, back.data() + got, back.size() - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  EXPECT_EQ(back.substr(0, got), ping) << log();
  EXPECT_TRUE(testsupport::wait_until([&] { return client_dialogs().empty(); }, 30s, 200ms))
      << "a box stays over the tunnels: " << dialog_names();
}

}  // namespace
