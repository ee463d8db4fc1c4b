// The fixture of the tests that read the windows a session opens: a host
// server with its connection manager on one X display, the client program
// on another, each with a window manager, every program on one
// accessibility bus, in the look the test is given.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account_api_routes.h"
#include "atspi_tree.h"
#include "clicks.h"
#include "keyboard_walk.h"
#include "legibility.h"
#include "test_api_server.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"

namespace e2etest {

// The host's permanent password.
inline constexpr const char* kAccessPassword = "Access-Windows-3";

// Makes the programs run with `env` in their home `home` show `look`.
inline void use_look(const Look& look, const std::filesystem::path& home, std::map<std::string, std::optional<std::string>>& env) {
  if (look.gtkTheme) env["GTK_THEME"] = look.gtkTheme;
  if (look.ownDark) {
    std::filesystem::create_directories(home / ".config/norvalis");
    const std::filesystem::path toml = home / ".config/norvalis/NorValis_local.toml";
    // Beside the options a test wrote there already.
    const std::string before = std::filesystem::exists(toml) ? testsupport::read_file(toml) : "[options]\n";
    testsupport::write_file(toml, before + "theme = 'dark'\n");
    // The home's user keeps writing its options there.
    struct stat st {};
    if (::stat(home.c_str(), &st) == 0)
      for (const std::filesystem::path& p : {home / ".config", home / ".config/norvalis", toml})
        if (::chown(p.c_str(), st.st_uid, st.st_gid) != 0) ADD_FAILURE() << "cannot hand " << p << " to its user";
  }
}

class AccessWindowsTest : public ::testing::TestWithParam<Look> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host user's identity needs root";
    if (!std::filesystem::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
      GTEST_SKIP() << "the UI application is not built";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(local_x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    for (const auto& display : {host_.display(), local_x_.display()}) {
      testsupport::ProcessOptions wm;
      wm.env["DISPLAY"] = display;
      wms_.push_back(std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, wm));
    }
  }

  void TearDown() override {
    stop_app();
    for (auto& wm : wms_) {
      wm->signal(SIGTERM);
      wm->wait(std::chrono::seconds(10));
    }
  }

  // The host with its connection manager on the test's bus; sessions by
  // password and by a click of its user; `options` beside.
  void start_host(UserHost::Environment env = {}, UserHost::OptionList options = {}) {
    for (const auto& [k, v] : bus_.program_env()) env[k] = v;
    use_look(GetParam(), host_.home(), env);
    host_.set_permanent_password(kAccessPassword);
    options.emplace_back("approve-mode", "both");
    auto st = host_.start(options, env);
    ASSERT_TRUE(st) << st.error();
  }

  void start_app(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    stop_app();
    testsupport::ProcessOptions o = ui_process_options(home_.path(), local_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    for (const auto& [k, v] : env) o.env[k] = v;
    use_look(GetParam(), home_.path(), o.env);
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    app_ = std::make_unique<testsupport::Child>(argv, o);
  }
  void stop_app() {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait(std::chrono::seconds(10));
    }
    app_.reset();
  }

  // A file-transfer session to the host, by a client signed in as "ann" to
  // `api`, a server that keeps an audit record of connections (the one of
  // this session `guid`), the client asking for a note at its end; returns
  // once the host's connection manager asks its user, raised.
  void start_file_transfer_with_audit(testsupport::TestApiServer& api, testsupport::AccountApiRoutes& routes,
                                      const std::string& guid) {
    routes.addUser({.name = "ann", .password = "pw", .displayName = "Ann"});
    api.set("GET", "/api/audit/conn/active", {200, "\"" + guid + "\""});
    api.set("PUT", "/api/audit", {200, ""});
    const std::filesystem::path config = home_.path() / ".config/norvalis";
    std::filesystem::create_directories(config);
    testsupport::write_file(config / "NorValis2.toml", "[options]\napi-server = \"" + api.url() + "\"\n");
    testsupport::write_file(config / "NorValis_local.toml", "[options]\naccess_token = \"" + routes.issueToken("ann") +
                                                                "\"\nallow-ask-for-note = \"Y\"\n");
    ASSERT_NO_FATAL_FAILURE(start_host());
    start_app({"--file-transfer", host_.address()}, {{"SSL_CERT_FILE", api.cert_file()}});
    ASSERT_TRUE(testsupport::wait_until([&] { return !cm_window().empty(); }, std::chrono::seconds(90),
                                        std::chrono::milliseconds(300)))
        << "no connection manager asks:\n" << describe(bus_.tree()) << host_.logs();
    raise_cm_window();
  }
  // Gives the connection manager's window the keyboard on the host's display,
  // bringing it back through the window manager when it minimised itself
  // (as it does once a peer is in), until it is on the screen.
  void raise_cm_window() {
    const auto managed = [&] {
      // The window the manager handles: the one of the program's windows
      // that carries a state (Normal or Iconic).
      std::istringstream ids(
          run_x_tool(host_.display(), {"xdotool", "search", "--pid", std::to_string(host_.cm_pid())}).out);
      for (std::string id; std::getline(ids, id);) {
        const std::string state = run_x_tool(host_.display(), {"xprop", "-id", id, "WM_STATE"}).out;
        if (state.find("Normal") != std::string::npos || state.find("Iconic") != std::string::npos)
          return std::pair{id, state.find("Normal") != std::string::npos};
      }
      return std::pair{std::string(), false};
    };
    testsupport::wait_until(
        [&] {
          const auto [id, normal] = managed();
          if (id.empty()) return false;
          run_x_tool(host_.display(), {"xdotool", "windowactivate", "--sync", id});
          return normal;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200));
  }

  // The nodes of the shown window (frame) whose title holds `title`,
  // of any program on the bus; empty while there is none.
  std::vector<AccessibleNode> window(const std::string& title) const {
    const auto all = bus_.tree();
    std::vector<AccessibleNode> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].role != "frame" || !all[i].showing || all[i].name.find(title) == std::string::npos) continue;
      out.push_back(all[i]);
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) out.push_back(all[j]);
      break;
    }
    return out;
  }
  // The nodes of the connection manager's window: the host program's frame,
  // found by its shown push button `marker` (Accept while it asks).
  std::vector<AccessibleNode> cm_window(const std::string& marker = "Accept") const {
    const auto all = bus_.tree();
    std::string app;
    for (const auto& n : all)
      if (n.role == "push button" && n.name == marker && n.showing) app = n.app;
    std::vector<AccessibleNode> out;
    for (std::size_t i = 0; i < all.size() && !app.empty(); ++i) {
      if (all[i].app != app || all[i].role != "frame" || !all[i].showing) continue;
      out.push_back(all[i]);
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) out.push_back(all[j]);
      break;
    }
    return out;
  }
  // The nodes of the session's window: the frame that holds the toolbar.
  std::vector<AccessibleNode> session_window() const {
    const auto all = bus_.tree();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].role != "frame" || !all[i].showing) continue;
      std::vector<AccessibleNode> out{all[i]};
      bool toolbar = false;
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) {
        out.push_back(all[j]);
        // The pin's name tells its key once one is bound.
        const auto& name = all[j].name;
        const bool pin = name.starts_with("Pin toolbar") || name.starts_with("Unpin toolbar");
        toolbar = toolbar || (is_control(all[j]) && pin);
      }
      if (toolbar) return out;
    }
    return {};
  }
  // The session window's shown button `name` (a push or toggle button),
  // waiting for it that long.
  std::optional<AccessibleNode> session_button(const std::string& name,
                                               std::chrono::seconds within = std::chrono::seconds(90)) const {
    std::optional<AccessibleNode> got;
    testsupport::wait_until(
        [&] {
          for (const auto& n : session_window())
            if (is_control(n) && n.name == name && n.showing && n.width > 0) got = n;
          return got.has_value();
        },
        within, std::chrono::milliseconds(300));
    return got;
  }

  // Waits until the window titled `title` shows a node of `role` named
  // `name` (any name when empty: its content is there) and raises it;
  // what it showed instead when it does not.
  std::string raise_when_shown(const std::string& title, const std::string& role, const std::string& name) {
    const bool shown = testsupport::wait_until(
        [&] {
          const auto w = window(title);
          return std::any_of(w.begin(), w.end(), [&](const AccessibleNode& n) {
            return n.role == role && (name.empty() || n.name == name) && n.showing && n.width > 0;
          });
        },
        std::chrono::seconds(90), std::chrono::milliseconds(300));
    if (!shown) {
      std::string seen;
      for (const auto& n : window(title))
        seen += n.role + " '" + n.name + "'" + (n.showing ? " showing " : " hidden ") + std::to_string(n.width) + "x" +
                std::to_string(n.height) + "\n";
      return "the window '" + title + "' did not show its " + role + " '" + name + "':\n" + seen +
             (app_ ? app_->stderr_so_far() : "");
    }
    activate(local_x_.display(), title);
    return "";
  }

  // Waits for the window as `raise_when_shown` does and answers its faults.
  std::string check(const std::string& title, const std::string& role, const std::string& name,
                    const std::string& keeps_tab = {}) {
    if (auto missing = raise_when_shown(title, role, name); !missing.empty()) return missing;
    std::string faults =
        window_faults(bus_, local_x_.display(), [&] { return window(title); }, "the window " + title, keeps_tab);
    // Read where the walk left the focus, with the pointer off the window.
    run_x_tool(local_x_.display(), {"xdotool", "mousemove", "0", "0"});
    return faults + faint_texts(bus_, local_x_.display(), window(title), title + " in " + GetParam().name);
  }

  // What the host needs for a camera: the fake device (no camera exists on
  // the test machines), readable by the host's user; nothing when the fake
  // is not built.
  UserHost::Environment camera_env() {
    UserHost::Environment env;
    const std::filesystem::path fake = testsupport::build_path("tests/support/libfake_v4l2.so");
    if (!std::filesystem::exists(fake)) return env;
    namespace fs = std::filesystem;
    fs::permissions(camera_dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    testsupport::write_file(camera_dir_.path() / "camera", "/dev/video0 YUYV 640 480 still Fake camera\n");
    ::chmod((camera_dir_.path() / "camera").c_str(), 0644);
    // The host runs as another user, who may not enter the build tree's
    // folders (a checkout others cannot enter): it preloads a copy beside
    // the camera's description.
    const fs::path copy = camera_dir_.path() / "libfake_v4l2.so";
    fs::copy_file(fake, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    env["LD_PRELOAD"] = copy.string();
    env["NORVALIS_FAKE_V4L2"] = (camera_dir_.path() / "camera").string();
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    return env;
  }

  void activate(const std::string& display, const std::string& title) {
    std::string id = run_x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", title}).out;
    id = id.substr(0, id.find('\n'));
    if (!id.empty()) run_x_tool(display, {"xdotool", "windowactivate", "--sync", id});
  }

  AtspiBus bus_;
  UserHost host_{"1280x800x24"};
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  Clicker click{bus_, [this] { return local_x_.display(); }};
  testsupport::TempDir home_{"NvAccessHome"};  // no key-like name: the file window reads its folders out
  testsupport::TempDir camera_dir_{"nv-ui-access-camera"};
  std::vector<std::unique_ptr<testsupport::Child>> wms_;
  std::unique_ptr<testsupport::Child> app_;
};

}  // namespace e2etest
