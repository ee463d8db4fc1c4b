// The windows a session opens, as a screen-reader user meets them: the
// connection manager on the host, the file-transfer window (and the note it
// asks for at its close), the terminal, port-forward and camera windows on
// the client, each opened by the real program against a real host server
// and walked with Tab and the accessibility tree. A window fails on a
// control without a name a person would say, an internal key read out, a
// control that Tab cannot reach or a screen reader cannot press, an on/off
// control that does not say which it is, a text cut short without its whole
// text as a tooltip, and a text its look makes hard to read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_api_routes.h"
#include "atspi_tree.h"
#include "keyboard_walk.h"
#include "legibility.h"
#include "test_api_server.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2etest::AccessibleNode;
using testsupport::Child;
using testsupport::ProcessOptions;

constexpr const char* kPassword = "Access-Windows-3";

using e2etest::Look;
using e2etest::kLooks;

void use_look(const Look& look, const fs::path& home, std::map<std::string, std::optional<std::string>>& env) {
  if (look.gtkTheme) env["GTK_THEME"] = look.gtkTheme;
  if (look.ownDark) {
    fs::create_directories(home / ".config/norvalis");
    const fs::path toml = home / ".config/norvalis/NorValis_local.toml";
    // Beside the options a test wrote there already.
    const std::string before = fs::exists(toml) ? testsupport::read_file(toml) : "[options]\n";
    testsupport::write_file(toml, before + "theme = 'dark'\n");
    // The home's user keeps writing its options there.
    struct stat st {};
    if (::stat(home.c_str(), &st) == 0)
      for (const fs::path& p : {home / ".config", home / ".config/norvalis", toml})
        if (::chown(p.c_str(), st.st_uid, st.st_gid) != 0) ADD_FAILURE() << "cannot hand " << p << " to its user";
  }
}

class UiAccessWindows : public ::testing::TestWithParam<Look> {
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
  }

  void TearDown() override {
    stop_app();
    for (auto& wm : wms_) {
      wm->signal(SIGTERM);
      wm->wait(10s);
    }
  }

  // The host with its connection manager on the test's bus; sessions by
  // password and by a click of its user.
  void start_host(e2etest::UserHost::Environment env = {}) {
    for (const auto& [k, v] : bus_.program_env()) env[k] = v;
    use_look(GetParam(), host_.home(), env);
    host_.set_permanent_password(kPassword);
    auto st = host_.start({{"approve-mode", "both"}}, env);
    ASSERT_TRUE(st) << st.error();
  }

  void start_app(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    stop_app();
    ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    for (const auto& [k, v] : env) o.env[k] = v;
    use_look(GetParam(), home_.path(), o.env);
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    app_ = std::make_unique<Child>(argv, o);
  }
  void stop_app() {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait(10s);
    }
    app_.reset();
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
  // The nodes of the connection manager's window: the host program's frame.
  std::vector<AccessibleNode> cm_window() const {
    const auto all = bus_.tree();
    std::string app;
    for (const auto& n : all)
      if (n.role == "push button" && n.name == "Accept" && n.showing) app = n.app;
    std::vector<AccessibleNode> out;
    for (std::size_t i = 0; i < all.size() && !app.empty(); ++i) {
      if (all[i].app != app || all[i].role != "frame" || !all[i].showing) continue;
      out.push_back(all[i]);
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) out.push_back(all[j]);
      break;
    }
    return out;
  }

  // Waits until the window titled `title` shows a node of `role` named
  // `name` (any name when empty: its content is there), raises it, and
  // answers its faults.
  std::string check(const std::string& title, const std::string& role, const std::string& name,
                    const std::string& keeps_tab = {}) {
    const bool shown = testsupport::wait_until(
        [&] {
          const auto w = window(title);
          return std::any_of(w.begin(), w.end(), [&](const AccessibleNode& n) {
            return n.role == role && (name.empty() || n.name == name) && n.showing && n.width > 0;
          });
        },
        90s, 300ms);
    if (!shown) {
      std::string seen;
      for (const auto& n : window(title))
        seen += n.role + " '" + n.name + "'" + (n.showing ? " showing " : " hidden ") + std::to_string(n.width) + "x" +
                std::to_string(n.height) + "\n";
      return "the window '" + title + "' did not show its " + role + " '" + name + "':\n" + seen +
             (app_ ? app_->stderr_so_far() : "");
    }
    activate(local_x_.display(), title);
    std::string faults =
        e2etest::window_faults(bus_, local_x_.display(), [&] { return window(title); }, "the window " + title, keeps_tab);
    // Read where the walk left the focus, with the pointer off the window.
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "mousemove", "0", "0"});
    return faults + e2etest::faint_texts(bus_, local_x_.display(), window(title), title + " in " + GetParam().name);
  }

  void activate(const std::string& display, const std::string& title) {
    std::string id = e2etest::run_x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", title}).out;
    id = id.substr(0, id.find('\n'));
    if (!id.empty()) e2etest::run_x_tool(display, {"xdotool", "windowactivate", "--sync", id});
  }

  e2etest::AtspiBus bus_;
  e2etest::UserHost host_{"1280x800x24"};
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-access-windows"};
  testsupport::TempDir camera_dir_{"nv-ui-access-camera"};
  std::vector<std::unique_ptr<Child>> wms_;
  std::unique_ptr<Child> app_;
};

// The host's connection manager while it asks its user to admit a
// file-transfer client, then the file-transfer window once admitted, and
// the note it asks for at its close: signed in to a server that keeps an
// audit record of connections.
TEST_P(UiAccessWindows, ConnectionManagerFileTransferAndItsEndOfSessionNote) {
  testsupport::TestApiServer api(testsupport::TestApiServer::Scheme::Https);
  ASSERT_EQ(api.error(), "");
  testsupport::AccountApiRoutes routes(api);
  routes.addUser({.name = "ann", .password = "pw", .displayName = "Ann"});
  api.set("GET", "/api/audit/conn/active", {200, "\"guid-access-1\""});
  api.set("PUT", "/api/audit", {200, ""});
  const fs::path config = home_.path() / ".config/norvalis";
  fs::create_directories(config);
  testsupport::write_file(config / "NorValis2.toml", "[options]\napi-server = \"" + api.url() + "\"\n");
  testsupport::write_file(config / "NorValis_local.toml", "[options]\naccess_token = \"" + routes.issueToken("ann") +
                                                              "\"\nallow-ask-for-note = \"Y\"\n");

  ASSERT_NO_FATAL_FAILURE(start_host());
  start_app({"--file-transfer", host_.address()}, {{"SSL_CERT_FILE", api.cert_file()}});
  ASSERT_TRUE(testsupport::wait_until([&] { return !cm_window().empty(); }, 90s, 300ms))
      << "no connection manager asks:\n" << e2etest::describe(bus_.tree()) << host_.logs();
  {
    std::string id =
        e2etest::run_x_tool(host_.display(), {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(host_.cm_pid())})
            .out;
    id = id.substr(0, id.find('\n'));
    if (!id.empty()) e2etest::run_x_tool(host_.display(), {"xdotool", "windowactivate", "--sync", id});
  }
  EXPECT_EQ(e2etest::window_faults(bus_, host_.display(), [&] { return cm_window(); }, "the connection manager"), "");
  e2etest::run_x_tool(host_.display(), {"xdotool", "mousemove", "0", "0"});
  EXPECT_EQ(e2etest::faint_texts(bus_, host_.display(), cm_window(),
                                 std::string("the connection manager in ") + GetParam().name),
            "");

  // Admitted from the keyboard: the walk ended where it began; Tab to
  // Accept and press it.
  const auto accept = [&] {
    for (const auto& n : cm_window())
      if (n.role == "push button" && n.name == "Accept" && n.showing) return std::optional<AccessibleNode>(n);
    return std::optional<AccessibleNode>();
  };
  for (int attempt = 0; attempt < 3 && accept(); ++attempt) {
    const auto a = accept();
    if (a) bus_.do_action(*a, "click");
    testsupport::wait_until([&] { return !accept(); }, 15s, 200ms);
  }
  EXPECT_EQ(check("File Transfer", "label", "Remote"), "");

  // The note: asked once the server gave the session's record its GUID.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return app_->stderr_so_far().find("Successfully retrieved audit GUID") != std::string::npos; }, 60s,
      200ms))
      << app_->stderr_so_far();
  const auto note_dialog = [&] { return e2etest::shown_dialog(window("File Transfer")); };
  // The window's own Close, in its top bar.
  const auto ask_to_close = [&] {
    std::optional<AccessibleNode> close;
    for (const auto& n : window("File Transfer"))
      if (n.role == "push button" && n.name == "Close" && n.showing && (!close || n.y < close->y)) close = n;
    ASSERT_TRUE(close) << e2etest::describe(window("File Transfer"));
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "mousemove", std::to_string(close->centre_x()),
                                             std::to_string(close->centre_y()), "click", "1"});
    ASSERT_TRUE(testsupport::wait_until([&] { return !note_dialog().empty(); }, 30s, 200ms))
        << "closing the window asked for no note:\n" << e2etest::describe(window("File Transfer"))
        << app_->stderr_so_far();
  };
  ASSERT_NO_FATAL_FAILURE(ask_to_close());
  // The keyboard starts in the note.
  EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::focus_on(note_dialog(), "text", "Note"); }, 20s, 100ms))
      << "the note has no focus:\n" << e2etest::describe(note_dialog());
  EXPECT_EQ(e2etest::window_faults(bus_, local_x_.display(), note_dialog, "the end-of-session note"), "");
  e2etest::run_x_tool(local_x_.display(), {"xdotool", "mousemove", "0", "0"});
  EXPECT_EQ(e2etest::faint_texts(bus_, local_x_.display(), note_dialog(),
                                 std::string("the end-of-session note in ") + GetParam().name),
            "");

  // Escape keeps the window and its session.
  e2etest::run_x_tool(local_x_.display(), {"xdotool", "key", "Escape"});
  ASSERT_TRUE(testsupport::wait_until([&] { return note_dialog().empty(); }, 20s, 200ms))
      << "Escape left the note open";
  EXPECT_TRUE(app_->running());
  EXPECT_TRUE(api.requests("PUT", "/api/audit").empty());

  // In the note Return is a new line; with the keyboard on OK it sends the
  // note and lets the window go.
  ASSERT_NO_FATAL_FAILURE(ask_to_close());
  e2etest::run_x_tool(local_x_.display(), {"xdotool", "type", "--delay", "20", "checked the logs"});
  const e2etest::TabWalker walk(local_x_.display(), note_dialog);
  const auto on_ok = walk.forward([](const AccessibleNode& n) { return n.role == "push button" && n.name == "OK"; });
  ASSERT_FALSE(on_ok.empty());
  ASSERT_TRUE(on_ok.back().starts_with("push button 'OK'")) << ::testing::PrintToString(on_ok);
  e2etest::run_x_tool(local_x_.display(), {"xdotool", "key", "Return"});
  ASSERT_TRUE(testsupport::wait_until([&] { return !api.requests("PUT", "/api/audit").empty(); }, 30s, 200ms))
      << "Return sent no note:\n" << e2etest::describe(note_dialog()) << app_->stderr_so_far();
  const auto sent = nlohmann::json::parse(api.requests("PUT", "/api/audit").front().body, nullptr, false);
  EXPECT_EQ(sent.value("note", ""), "checked the logs") << sent.dump();
  EXPECT_TRUE(testsupport::wait_until([&] { return window("File Transfer").empty(); }, 30s, 200ms));
}

// The session window with its toolbar, and each of the toolbar's menus, in
// the look: every text legible, every control named and workable. (The
// toolbar's Tab order is walked in the toolbar's own test: the remote view
// keeps Tab for the peer.)
TEST_P(UiAccessWindows, SessionWindowToolbarAndItsMenus) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  start_app({"--connect", host_.address(), "--password", kPassword});
  // The session's frame: the one that holds the toolbar.
  const auto session = [&] {
    const auto all = bus_.tree();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].role != "frame" || !all[i].showing) continue;
      std::vector<AccessibleNode> out{all[i]};
      bool toolbar = false;
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) {
        out.push_back(all[j]);
        toolbar = toolbar || (all[j].role == "push button" &&
                              (all[j].name == "Pin toolbar" || all[j].name == "Unpin toolbar"));
      }
      if (toolbar) return out;
    }
    return std::vector<AccessibleNode>{};
  };
  const auto button = [&](const std::string& name, std::chrono::seconds within = 90s) {
    std::optional<AccessibleNode> got;
    testsupport::wait_until(
        [&] {
          for (const auto& n : session())
            if (n.role == "push button" && n.name == name && n.showing && n.width > 0) got = n;
          return got.has_value();
        },
        within, 300ms);
    return got;
  };
  const auto click = [&](const AccessibleNode& n) {
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "mousemove", std::to_string(n.centre_x()),
                                             std::to_string(n.centre_y()), "click", "1"});
  };
  // Pinned, so that the strip stays with the pointer away.
  auto pin = button("Pin toolbar");
  ASSERT_TRUE(pin) << e2etest::describe(bus_.tree()) << (app_ ? app_->stderr_so_far() : "");
  for (int attempt = 0; attempt < 3 && !button("Unpin toolbar", 0s); ++attempt) {
    if ((pin = button("Pin toolbar", 10s))) click(*pin);
    button("Unpin toolbar", 10s);
  }
  ASSERT_TRUE(button("Unpin toolbar", 0s)) << e2etest::describe(session());
  e2etest::run_x_tool(local_x_.display(), {"xdotool", "mousemove", "0", "0"});
  const std::string where = std::string("the session window in ") + GetParam().name;
  {
    const auto nodes = session();
    EXPECT_EQ(e2etest::accessibility_faults(nodes) + e2etest::unworkable_controls(bus_, nodes) +
                  e2etest::cut_labels(bus_, nodes),
              "")
        << where;
    EXPECT_EQ(e2etest::faint_texts(bus_, local_x_.display(), nodes, where), "");
  }

  for (const char* menu : {"Control actions", "Display settings", "Keyboard settings"}) {
    std::vector<AccessibleNode> popup;
    for (int attempt = 0; attempt < 3 && popup.empty(); ++attempt) {
      const auto b = button(menu);
      ASSERT_TRUE(b) << menu << "\n" << e2etest::describe(session());
      click(*b);
      testsupport::wait_until(
          [&] {
            popup.clear();
            int depth = -1;
            for (const auto& n : bus_.tree()) {
              if (depth >= 0 && n.depth <= depth) break;
              if (depth >= 0) popup.push_back(n);
              if (depth < 0 && n.role == "popup menu" && n.showing) depth = n.depth;
            }
            return std::any_of(popup.begin(), popup.end(), [](const AccessibleNode& n) { return n.width > 0; });
          },
          8s, 100ms);
    }
    ASSERT_FALSE(popup.empty()) << menu << " opened no menu\n" << e2etest::describe(bus_.tree());
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "mousemove", "0", "0"});
    EXPECT_EQ(e2etest::accessibility_faults(popup) + e2etest::unworkable_controls(bus_, popup), "") << menu;
    EXPECT_EQ(e2etest::faint_texts(bus_, local_x_.display(), popup, std::string("the menu ") + menu + " in " +
                                                                        GetParam().name),
              "");
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "key", "Escape"});
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          for (const auto& n : bus_.tree())
            if (n.role == "popup menu" && n.showing) return false;
          return true;
        },
        10s, 100ms))
        << "Escape left the menu " << menu << " open";
  }
}

// The session's login dialogs in the look: the password dialog, then the
// wrong-password box, each walked and read like every window; Return
// submits the password, Escape in the box gives the session up.
TEST_P(UiAccessWindows, SessionLoginDialogs) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  start_app({"--connect", host_.address()});
  const auto dialog = [&] { return e2etest::shown_dialog(bus_.tree()); };
  const auto dialog_with = [&](const std::string& role, const std::string& name) {
    return testsupport::wait_until([&] { return e2etest::focus_on(dialog(), role, name); }, 90s, 200ms);
  };
  const auto read = [&](const std::string& which) {
    const std::string where = which + " in " + GetParam().name;
    std::string faults = e2etest::window_faults(bus_, local_x_.display(), dialog, where);
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "mousemove", "0", "0"});
    return faults + e2etest::faint_texts(bus_, local_x_.display(), dialog(), where);
  };
  const auto key = [&](const std::string& k) { e2etest::run_x_tool(local_x_.display(), {"xdotool", "key", k}); };

  ASSERT_TRUE(dialog_with("password text", "Password")) << "no password dialog with the keyboard on its field\n"
                                                        << e2etest::describe(bus_.tree()) << app_->stderr_so_far();
  EXPECT_EQ(read("the password dialog"), "");
  // The walk came round to the field.
  ASSERT_TRUE(dialog_with("password text", "Password")) << e2etest::describe(dialog());
  e2etest::run_x_tool(local_x_.display(), {"xdotool", "type", "--delay", "20", "not-the-password"});
  key("Return");
  ASSERT_TRUE(dialog_with("push button", "Retry")) << "the wrong-password box is not on Retry\n"
                                                   << e2etest::describe(dialog());
  EXPECT_EQ(read("the wrong-password box"), "");
  key("Escape");
  EXPECT_TRUE(testsupport::wait_until([&] { return !app_->running() || dialog().empty(); }, 30s, 200ms))
      << "Escape left the wrong-password box open\n" << e2etest::describe(dialog());
}

// The terminal, the port-forward and the camera windows, each of its own
// program run.
TEST_P(UiAccessWindows, TerminalPortForwardAndCamera) {
  // A camera for the host: the fake device (no camera exists on the test
  // machines), readable by the host's user.
  fs::permissions(camera_dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(camera_dir_.path() / "camera") << "/dev/video0 YUYV 640 480 still Fake camera\n";
  ::chmod((camera_dir_.path() / "camera").c_str(), 0644);
  const fs::path fake = testsupport::build_path("tests/support/libfake_v4l2.so");
  e2etest::UserHost::Environment env{{"SHELL", "/bin/sh"}};
  if (fs::exists(fake)) {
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
  }
  ASSERT_NO_FATAL_FAILURE(start_host(env));

  start_app({"--terminal", host_.address(), "--password", kPassword});
  // The shell keeps Tab; Ctrl+Tab leaves it.
  EXPECT_EQ(check("Terminal", "terminal", "Terminal", "terminal"), "");
  start_app({"--port-forward", host_.address(), "--password", kPassword});
  EXPECT_EQ(check("Port Forward", "text", "Remote host"), "");
  if (!fs::exists(fake)) GTEST_SKIP() << "the fake camera is not built: the camera window was not checked";
  start_app({"--view-camera", host_.address(), "--password", kPassword});
  EXPECT_EQ(check("View Camera", "push button", "Fullscreen"), "");
}

INSTANTIATE_TEST_SUITE_P(Looks, UiAccessWindows, ::testing::ValuesIn(kLooks),
                         [](const ::testing::TestParamInfo<Look>& i) { return std::string(i.param.name); });

}  // namespace
