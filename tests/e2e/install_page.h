// The install window of the real norvalis program ("--install") run by a
// user of its own on an X display without a window manager, read through
// the accessibility bus, with stand-ins for sudo (and, where a test gives
// one, systemctl) on its PATH: the fixture of the install page's tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "clicks.h"
#include "private_run.h"
#include "keyboard_walk.h"
#include "legibility.h"
#include "test_support.h"
#include "x11_picture.h"
#include "ui_program.h"
#include "user_host.h"
#include "x11_window.h"

namespace e2etest {

// The processes with `arg` among their arguments whose HOME is `home`.
inline std::vector<pid_t> programs_with(const std::string& arg, const std::filesystem::path& home) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = testsupport::read_file(e.path() / "cmdline");
    const std::string environ = testsupport::read_file(e.path() / "environ");
    if (cmdline.find(std::string(1, '\0') + arg) == std::string::npos) continue;
    if (environ.find("HOME=" + home.string() + std::string(1, '\0')) == std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

inline constexpr const char* kNotEmptyTip =
    "The selected folder is not empty. Installation may delete existing data. Consider choosing a different folder.";

class InstallPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    // The folder chooser opens in the program's folder (its home), not in
    // "Recent", where a typed folder cannot be chosen.
    const auto keyfile = ui_.home() / ".config/glib-2.0/settings";
    std::filesystem::create_directories(keyfile);
    std::ofstream(keyfile / "keyfile") << "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n";
    auto env = bus_.program_env();
    env["GSETTINGS_BACKEND"] = "keyfile";
    env["PATH"] = tools_path();
    for (const auto& [k, v] : extra_env_) env[k] = v;
    if (!local_toml_.empty()) {
      std::filesystem::create_directories(ui_.home() / ".config/norvalis");
      testsupport::write_file(ui_.home() / ".config/norvalis/NorValis_local.toml", local_toml_);
    }
    auto st = ui_.start_program({"--install"}, env);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return shown("push button", "Accept and install").has_value(); }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(200)))
        << context();
  }
  void TearDown() override {
    // The program started again by the test's click is the test's to end.
    for (pid_t p : programs_with("--noinstall", ui_.home())) ::kill(p, SIGKILL);
  }

  // The program's PATH: the test's tools first. Unless a test gives a
  // systemctl, the machine has none: the folder then holds only what the
  // program and its shell run, linked to the machine's.
  std::string tools_path() {
    const auto bin = folders_.path() / "bin";
    std::filesystem::create_directories(bin);
    for (const auto& p : {folders_.path(), bin}) std::filesystem::permissions(p, std::filesystem::perms(0755));
    // sudo as the administrator prompt runs it: the password asked with the
    // terminal's echo off, then the command.
    write_tool(bin / "sudo", "stty -echo; printf '[sudo] password for nobody: '; IFS= read -r pw || exit 1\n"
                             "stty echo; printf '\\n'; exec \"$@\"\n");
    if (!systemctl_.empty()) {
      write_tool(bin / "systemctl", "echo \"$@\" >> " + (ui_.home() / "systemctl-calls").string() + "\n" + systemctl_);
      // The stand-in stands for a running systemd too, which the program
      // sees by /run/systemd/system: made in this program's own /run only.
      if (std::filesystem::exists(testsupport::kPrivateRunMarker)) {
        std::error_code ec;
        std::filesystem::create_directories("/run/systemd/system", ec);
      }
      return bin.string() + ":/usr/bin:/bin";
    }
    for (const char* tool : {"which", "sh", "stty", "mkdir", "cp", "cat", "sleep", "dbus-daemon"}) {
      std::error_code ec;
      std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, bin / tool, ec);
    }
    return bin.string();
  }
  static void write_tool(const std::filesystem::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(file, std::filesystem::perms(0755));
  }
  // The administrator prompt's processes: the program run with "-gtk-sudo"
  // by this test's program.
  std::vector<pid_t> prompt_pids() const { return programs_with("-gtk-sudo", ui_.home()); }
  // No window manager here: the prompt's shown window gets the keyboard.
  void focus_prompt() {
    std::string window;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          for (const pid_t pid : prompt_pids()) {
            std::istringstream in(xdo({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
            std::getline(in, window);
            if (!window.empty()) return true;
          }
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << context();
    xdo({"windowfocus", "--sync", window});
  }
  std::string systemctl_calls() const { return testsupport::read_file(ui_.home() / "systemctl-calls"); }

  std::optional<AccessibleNode> shown(const std::string& role, const std::string& name) const {
    for (const auto& n : bus_.tree())
      if ((role.empty() || n.role == role) && n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  // The button `name` once it shows and takes a press, waited for 30
  // seconds (then as it shows); nothing, a failure of the test, when it
  // does not show.
  std::optional<AccessibleNode> enabled_button(const std::string& name) const {
    std::optional<AccessibleNode> n;
    testsupport::wait_until([&] { return (n = shown("push button", name)) && n->sensitive; },
                            std::chrono::seconds(30), std::chrono::milliseconds(100));
    if (!n) ADD_FAILURE() << name << " not shown\n" << context();
    return n;
  }
  std::string context() const { return describe(bus_.tree()) + ui_.logs(); }
  bool wait_shown(const std::string& role, const std::string& name, std::chrono::seconds within = std::chrono::seconds(30)) const {
    return testsupport::wait_until([&] { return shown(role, name).has_value(); }, within, std::chrono::milliseconds(100));
  }
  bool wait_gone(const std::string& role, const std::string& name, std::chrono::seconds within = std::chrono::seconds(30)) const {
    return testsupport::wait_until([&] { return !shown(role, name).has_value(); }, within, std::chrono::milliseconds(100));
  }
  bool accept_enabled() const {
    auto b = shown("push button", "Accept and install");
    return b && b->sensitive;
  }
  std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_x_tool(ui_.display(), argv).out;
  }
  // The first shown window whose title is `name`; empty when none comes.
  std::string wait_window(const std::string& name, std::chrono::seconds within = std::chrono::seconds(30)) {
    std::string id;
    testsupport::wait_until(
        [&] {
          std::istringstream in(xdo({"search", "--onlyvisible", "--name", "^" + name + "$"}));
          std::getline(in, id);
          return !id.empty();
        },
        within, std::chrono::milliseconds(100));
    return id;
  }
  // "Change path", then `folder` typed into the folder chooser and chosen.
  void choose_folder(const std::filesystem::path& folder) {
    click(enabled_button("Change path"));
    const std::string chooser = wait_window("Change path");
    ASSERT_FALSE(chooser.empty()) << context();
    // No window manager here: the chooser gets the keyboard directly.
    xdo({"windowfocus", "--sync", chooser});
    xdo({"key", "ctrl+l"});
    const std::string typed = folder.string() + "/";
    xdo({"type", typed});
    // Once it has listed the folder, the chooser proposes its sole entry,
    // selected after the typed text: wait for that proposal (on a busy
    // machine it comes late) and drop it, so the folder itself is chosen.
    const auto location = [&]() -> std::string {
      for (const auto& n : bus_.tree())
        if (n.role == "text" && n.focused) return bus_.text(n).value_or("");
      return "";
    };
    ASSERT_TRUE(testsupport::wait_until([&] { return location().size() > typed.size(); }, std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << location() << "\n" << context();
    xdo({"key", "Delete"});
    ASSERT_TRUE(testsupport::wait_until([&] { return location() == typed; }, std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << location() << "\n" << context();
    shot("chooser");
    xdo({"key", "Return"});
    ASSERT_TRUE(testsupport::wait_until([&] { return xdo({"search", "--onlyvisible", "--name", "^Change path$"}).empty(); },
                                        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << context();
  }
  // With NV_INSTALL_SHOTS set, the screen saved as <dir>/<name>.png.
  void shot(const std::string& name) {
    const char* dir = getenv("NV_INSTALL_SHOTS");
    if (!dir) return;
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = ui_.display();
    testsupport::run_process({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"}, o);
  }
  // A folder of the test, open to the program's user, that holds `name`.
  std::filesystem::path parent_with(const std::string& name) {
    const auto parent = folders_.path() / "parent";
    std::filesystem::create_directories(parent / name);
    for (const auto& p : {folders_.path(), parent})
      std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    return parent;
  }

  // A folder whose "NorValis" holds a file, chosen: the page warns under the
  // path. Returns the folder chosen below it.
  std::filesystem::path choose_a_folder_that_is_not_empty() {
    const auto parent = parent_with("NorValis");
    std::ofstream(parent / "NorValis" / "left-over") << "x";
    choose_folder(parent);
    if (::testing::Test::HasFatalFailure()) return {};
    EXPECT_TRUE(wait_shown("label", kNotEmptyTip)) << context();
    return parent / "NorValis";
  }

  // Set by a derived fixture before SetUp starts the program: what the
  // test's systemctl does after noting its arguments (none when empty).
  std::string systemctl_;
  std::map<std::string, std::string> extra_env_;
  std::string local_toml_;
  AtspiBus bus_;
  UserHost ui_{"1280x800x24"};
  Clicker click{bus_, [this] { return ui_.display(); }};
  testsupport::TempDir folders_{"nv-install-folders"};
};

}  // namespace e2etest
