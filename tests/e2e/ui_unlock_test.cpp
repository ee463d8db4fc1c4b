// The Security tab's lock on an installed program: the build is bind-mounted
// under /usr in the test's own mount namespace (nothing is installed,
// InstalledCopy), and the real norvalis main window runs from there as root. With a PIN set by
// "--set-unlock-pin", a wrong PIN shows "Wrong PIN" and the right one
// unlocks the tab; without one, the administrator prompt ("-gtk-sudo", here
// asking through a stand-in sudo) opens, and Escape there leaves the tab
// locked without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "installed_copy.h"
#include "test_support.h"
#include "ui_program.h"
#include "vexo_common/config.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;
namespace fs = std::filesystem;

constexpr const char* kUnlock = "Unlock security settings";  // as the English table words it

class UiInstalledUnlock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a bind mount under /usr needs root";
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    installed_ = std::make_unique<e2etest::InstalledCopy>();
    ASSERT_EQ(installed_->error(), "");
    // sudo as the administrator check runs it: it asks for a password (with
    // the terminal's echo off, as sudo asks) and refuses when none comes.
    const fs::path sudo = bin_ / "sudo";
    std::ofstream(sudo) << "#!/bin/sh\n[ \"$1\" = \"-S\" ] && shift\nstty -echo\nprintf '[sudo] password for root: '\n"
                           "IFS= read -r pw || exit 1\necho 'sudo: 1 incorrect password attempt'\nexit 1\n";
    fs::permissions(sudo, fs::perms(0755));
  }
  void TearDown() override {
    for (auto* c : {app_.get(), server_.get()}) {
      if (c && c->running()) {
        c->signal(SIGTERM);
        c->wait(10s);
      }
    }
    installed_.reset();
  }

  // Connecting succeeds only while a server listens on the main channel (a
  // killed one leaves its socket file behind).
  static bool host_server_listens() {
    const std::string path = vexo_common::config::Config::ipc_path("");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::string program() const { return installed_->program(); }
  testsupport::ProcessOptions options() const {
    auto o = e2etest::ui_process_options(home_.path(), x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    o.env["PATH"] = bin_.path().string() + ":/usr/bin:/bin";
    return o;
  }
  // The host server as the installed service runs it, before the desktop
  // starts the main window. (A window started first runs a host server of
  // its own, and the service's one then takes over through a restart that
  // only the service does.)
  void start_main_window() {
    server_ = std::make_unique<testsupport::Child>(std::vector<std::string>{program(), "--server"}, options());
    ASSERT_TRUE(testsupport::wait_until([] { return host_server_listens(); }, 60s, 100ms))
        << server_->stderr_so_far();
    app_ = std::make_unique<testsupport::Child>(std::vector<std::string>{program()}, options());
    ASSERT_TRUE(wait_shown("label", "Your Desktop", 60s)) << context();
  }

  std::optional<AccessibleNode> shown(const std::string& role, const std::string& name) const {
    for (const auto& n : bus_.tree())
      if (n.role == role && n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  bool wait_shown(const std::string& role, const std::string& name, std::chrono::seconds within = 30s) const {
    return testsupport::wait_until([&] { return shown(role, name).has_value(); }, within, 100ms);
  }
  // The shown node, once it shows; nothing, a fatal failure of the test,
  // when it does not within 30 seconds.
  std::optional<AccessibleNode> shown_node(const std::string& role, const std::string& name) {
    std::optional<AccessibleNode> n;
    if (!testsupport::wait_until([&] { return (n = shown(role, name)).has_value(); }, 30s, 100ms))
      [&] { FAIL() << name << "\n" << context(); }();
    return n;
  }
  void type(const std::string& text) { e2etest::run_x_tool(x_.display(), {"xdotool", "type", text}); }
  void key(const std::string& k) { e2etest::run_x_tool(x_.display(), {"xdotool", "key", k}); }
  void open_security() {
    // A click that lands while the window manager still places the window goes
    // elsewhere: press again until the settings' navigation shows.
    for (int i = 0; i < 5 && !shown("push button", "Security"); ++i) {
      click(shown_node("push button", "Settings"));
      if (HasFatalFailure()) return;
      wait_shown("push button", "Security", 6s);
    }
    click(shown_node("push button", "Security"));
    ASSERT_TRUE(wait_shown("push button", kUnlock)) << context();
  }
  // The administrator prompt's processes: the program run with "-gtk-sudo".
  static std::vector<pid_t> prompt_pids() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (testsupport::read_file(e.path() / "cmdline").find(std::string("\0-gtk-sudo\0", 11)) != std::string::npos)
        out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }
  // What the window shows, and when the program has ended, how it ended
  // and its logs (a start that lost to the host server once ended silently).
  std::string context() {
    std::string out = e2etest::describe(bus_.tree()) + (app_ ? app_->stderr_so_far() : std::string());
    if (!app_ || app_->running()) return out;
    const auto r = app_->wait(std::chrono::milliseconds(100));
    out += "\nthe main window ended: code " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".log")
        out += "\n" + it->path().string() + ":\n" + testsupport::read_file(it->path());
    return out;
  }

  testsupport::Xvfb x_{{"1280x800x24"}};
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return x_.display(); }};
  testsupport::TempDir home_{"nv-unlock-home"};
  testsupport::TempDir bin_{"nv-unlock-bin"};
  std::unique_ptr<e2etest::InstalledCopy> installed_;
  std::unique_ptr<testsupport::Child> server_, app_;
};

TEST_F(UiInstalledUnlock, AWrongPinIsRefusedAndTheRightOneUnlocks) {
  ASSERT_NO_FATAL_FAILURE(start_main_window());
  // The host server keeps the PIN; the command reaches it once it listens.
  auto o = options();
  o.timeout = 20s;
  testsupport::ProcessResult set;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        set = testsupport::run_process({program(), "--set-unlock-pin", "4711"}, o);
        return set.out.find("Done!") != std::string::npos;
      },
      60s, 500ms))
      << set.out << set.err;
  ASSERT_NO_FATAL_FAILURE(open_security());

  click(shown_node("push button", kUnlock));
  ASSERT_TRUE(wait_shown("label", "PIN")) << context();
  type("1234");
  key("Return");
  ASSERT_TRUE(wait_shown("label", "Wrong PIN")) << context();
  EXPECT_TRUE(shown("push button", kUnlock));

  key("ctrl+a");
  type("4711");
  key("Return");
  EXPECT_TRUE(testsupport::wait_until([&] { return !shown("push button", kUnlock); }, 20s, 100ms)) << context();
  EXPECT_FALSE(shown("label", "Wrong PIN"));
}

TEST_F(UiInstalledUnlock, WithoutAPinTheAdministratorPromptOpensAndEscapeLeavesTheTabLocked) {
  ASSERT_NO_FATAL_FAILURE(start_main_window());
  ASSERT_NO_FATAL_FAILURE(open_security());
  click(shown_node("push button", kUnlock));
  // The prompt is a program of its own on the bus.
  std::optional<AccessibleNode> prompt;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : bus_.tree())
          if (n.role == "password text" && n.showing) {
            prompt = n;
            return true;
          }
        return false;
      },
      30s, 200ms))
      << context();
  EXPECT_FALSE(shown("label", "PIN"));
  EXPECT_EQ(prompt->name, "Password") << "the field is named for a screen reader";
  // It names the user whose password sudo asks for: the one the program
  // runs as; the pencil that changes it is named too.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : bus_.tree())
          if (n.app == prompt->app && n.role == "label" && n.name == "root" && n.showing) return true;
        return false;
      },
      10s, 200ms))
      << context();
  const auto nodes = bus_.tree();
  EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [&](const AccessibleNode& n) {
    return n.app == prompt->app && n.role == "push button" && n.name == "Edit";
  })) << context();
  // No window manager here: the prompt's window is given the keyboard.
  std::string window;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const pid_t pid : prompt_pids()) {
          std::istringstream in(e2etest::run_x_tool(
              x_.display(), {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}).out);
          std::getline(in, window);
          if (!window.empty()) return true;
        }
        return false;
      },
      30s, 200ms))
      << context();
  // Escape again while the prompt stays: on a busy machine the first may
  // come before the prompt takes keys.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : bus_.tree())
          if (n.role == "password text" && n.showing) {
            e2etest::run_x_tool(x_.display(), {"xdotool", "windowfocus", "--sync", window});
            key("Escape");
            return false;
          }
        return true;
      },
      30s, 500ms))
      << context();
  EXPECT_TRUE(shown("push button", kUnlock)) << context();
}

}  // namespace
