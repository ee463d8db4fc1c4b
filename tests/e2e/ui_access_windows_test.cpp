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
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_windows.h"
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

constexpr const char* kPassword = e2etest::kAccessPassword;

using e2etest::Look;
using e2etest::kLooks;

class UiAccessWindows : public e2etest::AccessWindowsTest {};

// The host's connection manager while it asks its user to admit a
// file-transfer client, then the file-transfer window once admitted, and
// the note it asks for at its close: signed in to a server that keeps an
// audit record of connections.
TEST_P(UiAccessWindows, ConnectionManagerFileTransferAndItsEndOfSessionNote) {
  testsupport::TestApiServer api(testsupport::TestApiServer::Scheme::Https);
  ASSERT_EQ(api.error(), "");
  testsupport::AccountApiRoutes routes(api);
  ASSERT_NO_FATAL_FAILURE(start_file_transfer_with_audit(api, routes, "guid-access-1"));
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
  EXPECT_EQ(check("File Transfer", "label", "Remote computer"), "");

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
    click(*close);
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
  const auto session = [&] { return session_window(); };
  const auto button = [&](const std::string& name, std::chrono::seconds within = 90s) {
    return session_button(name, within);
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
  e2etest::UserHost::Environment env = camera_env();
  const bool camera = !env.empty();
  env["SHELL"] = "/bin/sh";
  ASSERT_NO_FATAL_FAILURE(start_host(env));

  start_app({"--terminal", host_.address(), "--password", kPassword});
  // The shell keeps Tab; Ctrl+Tab leaves it.
  EXPECT_EQ(check(" - NorValis", "terminal", "Terminal", "terminal"), "");
  start_app({"--port-forward", host_.address(), "--password", kPassword});
  EXPECT_EQ(check(" - Port Forward - NorValis", "text", "Remote host"), "");
  if (!camera) GTEST_SKIP() << "the fake camera is not built: the camera window was not checked";
  start_app({"--view-camera", host_.address(), "--password", kPassword});
  EXPECT_EQ(check("View Camera", "push button", "Fullscreen"), "");
}

INSTANTIATE_TEST_SUITE_P(Looks, UiAccessWindows, ::testing::ValuesIn(kLooks),
                         [](const ::testing::TestParamInfo<Look>& i) { return std::string(i.param.name); });

}  // namespace
