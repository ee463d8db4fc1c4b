// Every window and dialog of the program, in light, in its own dark theme
// and in Adwaita:dark, as a screen-reader and keyboard-only user meets it:
// each opened by the real program and read with the window check
// (window_check.h). A window fails on a control without a name, an internal
// key read out as one, a toggle that does not say whether it is on, a
// focusable control without an action, a shown control off the screen, a
// text under 4.5:1 (insensitive under 3:1), and a Tab order against the
// reading order or one that leaves a control out.
//
// The windows, a test each so that they run side by side:
//   the connection manager with a peer, the file-transfer window and the
//     note it asks for at its close;
//   the terminal, port-forward and camera windows;
//   the session's password, wrong-password and second-factor dialogs, the
//     session window with its toolbar, each of its menus, the OS password
//     dialog, and the host's connection manager with the session's card;
//   the main window with each page, the settings with each page, Login,
//     the second factor's set-up, Add ID and Add Tag;
//   the install page and the administrator prompt (Authentication
//     Required) its Accept opens.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_windows.h"
#include "account_api_routes.h"
#include "account_window.h"
#include "atspi_tree.h"
#include "book_api_routes.h"
#include "install_page.h"
#include "keyboard_walk.h"
#include "legibility.h"
#include "script_check.h"
#include "second_factor.h"
#include "test_api_server.h"
#include "test_support.h"
#include "state_checks.h"
#include "ui_program.h"
#include "window_check.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2etest::AccessibleNode;
using e2etest::Look;

// `report`, with what was read printed first (the log tells which window
// a failure's lines belong to).
std::string reported(const std::string& report, const std::string& read) {
  std::cout << "[ READ     ] " << read << "\n";
  return report;
}

std::string look_name(const ::testing::TestParamInfo<Look>& i) { return i.param.name; }

// The nodes of the first shown popup menu; empty while none shows.
std::vector<AccessibleNode> shown_popup(const std::vector<AccessibleNode>& all) {
  std::vector<AccessibleNode> out;
  int depth = -1;
  for (const auto& n : all) {
    if (depth >= 0 && n.depth <= depth) break;
    if (depth < 0 && n.role == "popup menu" && n.showing) depth = n.depth;
    if (depth >= 0) out.push_back(n);
  }
  return out;
}

// The windows of a session, on the client's display and the host's.
class UiEveryWindow : public e2etest::AccessWindowsTest {
 protected:
  std::string read(const std::string& display, const std::function<std::vector<AccessibleNode>()>& nodes,
                   const std::string& where, const e2etest::WalkPlan& plan = {}) {
    const std::string in = where + " in " + GetParam().name;
    return reported(e2etest::window_check(bus_, display, nodes, in, plan), in);
  }
  // The client's window titled `title`, once it shows a node of `role`
  // named `name`.
  std::string read_titled(const std::string& title, const std::string& role, const std::string& name,
                          const e2etest::WalkPlan& plan = {}) {
    if (auto missing = raise_when_shown(title, role, name); !missing.empty()) return missing;
    return read(local_x_.display(), [&] { return window(title); }, "the window " + title, plan);
  }
  std::string read_dialog(const std::string& which) {
    return read(local_x_.display(), [&] { return e2etest::shown_dialog(bus_.tree()); }, which);
  }
  void key(const std::string& k) { e2etest::run_x_tool(local_x_.display(), {"xdotool", "key", k}); }
  void type(const std::string& text) {
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "type", "--delay", "20", text});
  }
  bool dialog_focus_on(const std::string& role, const std::string& name, std::chrono::seconds within = 90s) {
    return testsupport::wait_until(
        [&] { return e2etest::focus_on(e2etest::shown_dialog(bus_.tree()), role, name); }, within, 200ms);
  }

  // The session's keys that show, hide and pin its toolbar, bound before the
  // program starts (a keyboard user's way into the toolbar).
  static constexpr const char* kToggleToolbarKeys = "ctrl+alt+shift+t";
  static constexpr const char* kPinToolbarKeys = "ctrl+alt+shift+p";
  // The pin's names, which tell its key.
  static constexpr const char* kPin = "Pin toolbar (Ctrl+Alt+Shift+P)";
  static constexpr const char* kUnpin = "Unpin toolbar (Ctrl+Alt+Shift+P)";
  void bind_toggle_toolbar() {
    const fs::path dir = home_.path() / ".config/norvalis";
    fs::create_directories(dir);
    testsupport::write_file(dir / "NorValis_local.toml",
                            "[options]\nkeyboard-shortcuts = '"
                            R"({"enabled":true,"pass_through":false,"bindings":[)"
                            R"({"action":"toggle_toolbar","mods":["primary","alt","shift"],"key":"t"},)"
                            R"({"action":"pin_toolbar","mods":["primary","alt","shift"],"key":"p"}]})"
                            "'\n");
  }
  // The pinned toolbar's pin says it is on.
  std::string pin_state_faults() {
    const auto nodes = session_window();
    const auto* pin = e2etest::find_node(nodes, "toggle button", kUnpin);
    if (!pin) pin = e2etest::find_node(nodes, "push button", kUnpin);
    if (!pin) return "no pin shown:\n" + e2etest::describe(nodes);
    if (!e2etest::is_on_off(*pin) || !pin->checkable || !pin->checked)
      return "the pinned toolbar's " + pin->role + " '" + pin->name + "' does not say that it is on\n";
    return "";
  }
  // A copy of the session window's node that has the keyboard.
  std::optional<AccessibleNode> session_focus() const {
    const auto nodes = session_window();
    const auto* f = e2etest::focused_node(nodes);
    return f ? std::optional<AccessibleNode>(*f) : std::nullopt;
  }
  // From the remote view, the toolbar's key hides the toolbar, and pressed
  // again shows it with the keyboard on its first button.
  std::string toolbar_way_in_faults() {
    std::string out;
    const auto nodes = session_window();
    const bool told = std::any_of(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
      return n.name.find("Toggle toolbar (") != std::string::npos;
    });
    if (!told) out += "the toolbar does not tell the key that shows it\n";
    // The remote view takes the keys while the pointer is over it.
    const auto* view = e2etest::find_node(nodes, "drawing area", "Remote computer");
    if (!view) return out + "no remote view\n";
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "mousemove", std::to_string(view->centre_x()),
                                             std::to_string(view->centre_y() + view->height / 4)});
    key(kToggleToolbarKeys);
    if (!testsupport::wait_until([&] { return !session_button(kUnpin, 0s); }, 20s, 200ms))
      return out + "the toolbar's key did not hide it\n" + app_->stderr_so_far();
    key(kToggleToolbarKeys);
    if (!session_button(kUnpin, 20s)) return out + "the toolbar's key did not show it again\n";
    const bool focused = testsupport::wait_until(
        [&] {
          const auto f = session_focus();
          return f && e2etest::is_control(*f) && f->name == kUnpin;
        },
        20s, 200ms);
    if (!focused) {
      const auto f = session_focus();
      return out + "the toolbar shown from the keyboard has not the keyboard (on " +
             (f ? e2etest::focus_key(*f) : std::string("nothing")) + ")\n";
    }
    return out + keys_in_toolbar_faults();
  }
  // With the keyboard in the toolbar the session's keys still work (the pin
  // key unpins and pins) and Escape gives the remote view the keyboard. The
  // pointer is away from the view: over it the core takes every key.
  std::string keys_in_toolbar_faults() {
    const auto nodes = session_window();
    const auto tab = std::find_if(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
      return n.role == "page tab" && n.showing && n.width > 0;
    });
    if (tab == nodes.end()) return "no session tab\n";
    e2etest::run_x_tool(local_x_.display(),
                        {"xdotool", "mousemove", std::to_string(tab->centre_x()), std::to_string(tab->centre_y())});
    const auto on = [&] {
      const auto f = session_focus();
      return " (the keyboard is on " + (f ? e2etest::focus_key(*f) : std::string("nothing")) + ")\n";
    };
    key(kPinToolbarKeys);
    if (!session_button(kPin, 20s)) return "the pin key in the toolbar did not unpin it" + on();
    key(kPinToolbarKeys);
    if (!session_button(kUnpin, 20s)) return "the pin key in the toolbar did not pin it" + on();
    key("Escape");
    const bool back = testsupport::wait_until(
        [&] {
          const auto f = session_focus();
          return f && f->role == "drawing area" && f->name == "Remote computer";
        },
        20s, 200ms);
    if (!back) return "Escape in the toolbar did not give the remote view the keyboard" + on();
    return session_button(kUnpin, 0s) ? "" : "Escape in the toolbar hid it\n";
  }
  // A connection refused: the session's "Connection error" box, which
  // Escape must leave (closing the session, as its OK does).
  std::string connection_error_escape_faults() {
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (closed < 0 || ::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return "no closed port to connect to\n";
    start_app({"--connect", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
    const auto box = [&] {
      const auto d = e2etest::shown_dialog(bus_.tree());
      return e2etest::find_node(d, "label", "Connection error") ? d : std::vector<AccessibleNode>{};
    };
    std::string out;
    if (!testsupport::wait_until([&] { return e2etest::focused_node(box()) != nullptr; }, 90s, 200ms)) {
      out = "no connection error box with the keyboard in it:\n" + e2etest::describe(bus_.tree()) +
            app_->stderr_so_far();
    } else {
      key("Escape");
      if (!testsupport::wait_until([&] { return !app_->running() || box().empty(); }, 20s, 200ms))
        out = "Escape left the connection error box open\n" + e2etest::describe(box());
    }
    ::close(closed);
    return out;
  }
};

TEST_P(UiEveryWindow, ConnectionManagerFileTransferAndTheNote) {
  testsupport::TestApiServer api(testsupport::TestApiServer::Scheme::Https);
  ASSERT_EQ(api.error(), "");
  testsupport::AccountApiRoutes routes(api);
  ASSERT_NO_FATAL_FAILURE(start_file_transfer_with_audit(api, routes, "guid-every-1"));
  EXPECT_EQ(read(host_.display(), [&] { return cm_window(); }, "the connection manager asking"), "");

  const auto accept = [&] {
    for (const auto& n : cm_window())
      if (n.role == "push button" && n.name == "Accept" && n.showing) return std::optional<AccessibleNode>(n);
    return std::optional<AccessibleNode>();
  };
  for (int attempt = 0; attempt < 3 && accept(); ++attempt) {
    if (const auto a = accept()) bus_.do_action(*a, "click");
    testsupport::wait_until([&] { return !accept(); }, 15s, 200ms);
  }
  // The connection manager with its peer in: the permissions, Disconnect.
  // Admitted, the peer needs the owner no more and the window minimises
  // itself: the owner brings it back.
  raise_cm_window();
  const auto cm_peer = [&] { return cm_window("Disconnect"); };
  // Read once it has built the peer's card: two looks alike in a row.
  std::string before;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto now = cm_peer();
        const std::string seen = now.empty() ? "" : e2etest::describe(now);
        const bool same = !seen.empty() && seen == before;
        before = seen;
        return same;
      },
      60s, 500ms))
      << "the connection manager shows no peer:\n" << e2etest::describe(bus_.tree());
  EXPECT_EQ(read(host_.display(), cm_peer, "the connection manager with its peer"), "");

  EXPECT_EQ(read_titled("File Transfer", "label", "Remote computer"), "");

  // The note, asked at the close once the server gave the session's record
  // its GUID.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return app_->stderr_so_far().find("Successfully retrieved audit GUID") != std::string::npos; }, 60s,
      200ms))
      << app_->stderr_so_far();
  std::optional<AccessibleNode> close;
  for (const auto& n : window("File Transfer"))
    if (n.role == "push button" && n.name == "Close" && n.showing && (!close || n.y < close->y)) close = n;
  ASSERT_TRUE(close) << e2etest::describe(window("File Transfer"));
  click(*close);
  ASSERT_TRUE(dialog_focus_on("text", "Note", 30s)) << "closing the window asked for no note:\n"
                                                     << e2etest::describe(bus_.tree()) << app_->stderr_so_far();
  EXPECT_EQ(read_dialog("the end-of-session note"), "");
}

TEST_P(UiEveryWindow, TerminalPortForwardAndCamera) {
  e2etest::UserHost::Environment env = camera_env();
  const bool camera = !env.empty();
  env["SHELL"] = "/bin/sh";
  ASSERT_NO_FATAL_FAILURE(start_host(env));
  const std::string password = e2etest::kAccessPassword;
  start_app({"--terminal", host_.address(), "--password", password});
  // The shell keeps Tab; Ctrl+Tab leaves it.
  // Each window is titled by its peer and its name.
  EXPECT_EQ(read_titled(" - NorValis", "terminal", "Terminal", {.keeps_tab = "terminal"}), "");
  start_app({"--port-forward", host_.address(), "--password", password});
  EXPECT_EQ(read_titled(" - Port Forward - NorValis", "text", "Remote host"), "");
  EXPECT_EQ(connection_error_escape_faults(), "");
  if (!camera) GTEST_SKIP() << "the fake camera is not built: the camera window was not read";
  start_app({"--view-camera", host_.address(), "--password", password});
  EXPECT_EQ(read_titled("View Camera", "push button", "Fullscreen"), "");
}

// The host asks for a second factor: its secret stored as the program
// stores it (sealed with this machine's key).
TEST_P(UiEveryWindow, SessionDialogsWindowToolbarAndMenus) {
  const e2etest::SecondFactor factor;
  ASSERT_FALSE(factor.option.empty());
  ASSERT_NO_FATAL_FAILURE(start_host({}, {{"2fa", factor.option}}));

  bind_toggle_toolbar();
  start_app({"--connect", host_.address()});
  ASSERT_TRUE(dialog_focus_on("password text", "Password")) << "no password dialog with the keyboard on its field\n"
                                                            << e2etest::describe(bus_.tree()) << app_->stderr_so_far();
  EXPECT_EQ(read_dialog("the password dialog"), "");
  ASSERT_TRUE(dialog_focus_on("password text", "Password", 20s)) << e2etest::describe(bus_.tree());
  type("not-the-password");
  key("Return");
  ASSERT_TRUE(dialog_focus_on("push button", "Retry")) << "the wrong-password box is not on Retry\n"
                                                       << e2etest::describe(bus_.tree());
  EXPECT_EQ(read_dialog("the wrong-password box"), "");
  ASSERT_TRUE(dialog_focus_on("push button", "Retry", 20s)) << e2etest::describe(bus_.tree());
  key("Return");
  ASSERT_TRUE(dialog_focus_on("password text", "Password")) << "Retry asked for no password\n"
                                                            << e2etest::describe(bus_.tree());
  type(e2etest::kAccessPassword);
  key("Return");
  ASSERT_TRUE(dialog_focus_on("text", "Verification code")) << "no second-factor dialog on its field\n"
                                                            << e2etest::describe(bus_.tree());
  EXPECT_EQ(read_dialog("the second-factor dialog"), "");
  ASSERT_TRUE(dialog_focus_on("text", "Verification code", 20s)) << e2etest::describe(bus_.tree());
  type(factor.code_now());
  key("Return");

  const auto session = [&] { return session_window(); };
  const auto button = [&](const std::string& name, std::chrono::seconds within = 90s) {
    return session_button(name, within);
  };
  // Pinned, so that the strip stays with the pointer away.
  ASSERT_TRUE(button(kPin)) << e2etest::describe(bus_.tree()) << app_->stderr_so_far();
  for (int attempt = 0; attempt < 3 && !button(kUnpin, 0s); ++attempt) {
    if (const auto pin = button(kPin, 10s)) click(*pin);
    button(kUnpin, 10s);
  }
  ASSERT_TRUE(button(kUnpin, 0s)) << e2etest::describe(session());
  EXPECT_EQ(pin_state_faults(), "");
  // Tab from the window's first control through the toolbar to the remote
  // view, which passes Tab on to the peer.
  {
    // Once the pinned toolbar is rebuilt (a control of the strip before
    // may be gone).
    std::vector<AccessibleNode> nodes;
    std::string tried;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          nodes = session();
          const auto first = std::find_if(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
            return n.focusable && n.showing && n.sensitive && n.width > 0 && n.role != "frame";
          });
          if (first != nodes.end()) tried = e2etest::focus_key(*first);
          return first != nodes.end() && bus_.grab_focus(*first);
        },
        20s, 300ms))
        << tried << "\n" << e2etest::describe(nodes);
    EXPECT_EQ(read(local_x_.display(), session, "the session window",
                   {.ends_at = [](const AccessibleNode& n) { return n.role == "drawing area"; }}),
              "");
  }
  // The walk left the keyboard in the remote view: the toolbar's key is the
  // way back into the toolbar.
  EXPECT_EQ(toolbar_way_in_faults(), "");
  ASSERT_TRUE(button(kUnpin)) << e2etest::describe(session());

  const auto open_menu = [&](const std::string& menu) {
    std::vector<AccessibleNode> popup;
    for (int attempt = 0; attempt < 3 && popup.empty(); ++attempt) {
      const auto b = button(menu);
      if (!b) break;
      click(*b);
      testsupport::wait_until(
          [&] {
            popup = shown_popup(bus_.tree());
            return std::any_of(popup.begin(), popup.end(), [](const AccessibleNode& n) { return n.width > 0; });
          },
          8s, 100ms);
    }
    return popup;
  };
  const auto menu_closed = [&] {
    return testsupport::wait_until([&] { return shown_popup(bus_.tree()).empty(); }, 10s, 100ms);
  };
  for (const char* menu : {"Select monitor", "Control actions", "Display settings", "Keyboard settings", "Chat"}) {
    if (!button(menu, 0s)) continue;  // not offered for this peer
    ASSERT_FALSE(open_menu(menu).empty()) << menu << " opened no menu\n" << e2etest::describe(bus_.tree());
    EXPECT_EQ(read(local_x_.display(), [&] { return shown_popup(bus_.tree()); }, std::string("the menu ") + menu,
                   {.tab = false}),
              "");
    key("Escape");
    EXPECT_TRUE(menu_closed()) << "Escape left the menu " << menu << " open";
  }

  // The arrow keys reach every entry of the display menu, its submenus too.
  ASSERT_FALSE(open_menu("Display settings").empty()) << e2etest::describe(bus_.tree());
  EXPECT_EQ(e2etest::arrow_skipped_entries(local_x_.display(), [&] { return shown_popup(bus_.tree()); }), "");
  key("Escape");
  EXPECT_TRUE(menu_closed()) << "Escape left the display menu open";
  // Return on the chat menu's "Text chat" opens the chat, and closes it.
  const auto chat_shown = [&] {
    const auto nodes = session();
    return e2etest::find_node(nodes, "text", "Write a message") != nullptr;
  };
  for (const bool open : {true, false}) {
    ASSERT_FALSE(open_menu("Chat").empty()) << e2etest::describe(bus_.tree());
    for (int i = 0; i < 4 && !e2etest::focus_on(shown_popup(bus_.tree()), "menu item", "Text chat"); ++i) {
      key("Down");
      testsupport::wait_until([&] { return e2etest::focus_on(shown_popup(bus_.tree()), "menu item", "Text chat"); },
                              2s, 50ms);
    }
    ASSERT_TRUE(e2etest::focus_on(shown_popup(bus_.tree()), "menu item", "Text chat"))
        << e2etest::describe(shown_popup(bus_.tree()));
    key("Return");
    EXPECT_TRUE(testsupport::wait_until([&] { return chat_shown() == open; }, 10s, 100ms))
        << "Return on Text chat did not " << (open ? "open" : "close") << " the chat\n" << e2etest::describe(session());
    if (!menu_closed()) key("Escape");
  }

  // The OS password, from the Control menu.
  const auto popup = open_menu("Control actions");
  const auto* entry = e2etest::find_node(popup, "menu item", "OS password");
  ASSERT_TRUE(entry) << e2etest::describe(popup);
  click(*entry);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto* f = e2etest::focused_node(e2etest::shown_dialog(bus_.tree()));
        return f && f->role == "password text";
      },
      30s, 100ms))
      << "the OS password dialog has no focus on its field:\n" << e2etest::describe(bus_.tree());
  EXPECT_EQ(read_dialog("the OS password dialog"), "");
  key("Escape");

  // On the host, the connection manager with this session's card: its
  // permissions are toggles that say whether each is granted. It minimised
  // itself once the session was in: the owner brings it back.
  raise_cm_window();
  const auto cm = [&] { return cm_window("Disconnect"); };
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto nodes = cm();
        return std::any_of(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
          return n.role == "toggle button" && n.showing;
        });
      },
      60s, 300ms))
      << "the connection manager shows no permissions:\n" << e2etest::describe(bus_.tree());
  raise_cm_window();
  EXPECT_EQ(read(host_.display(), cm, "the connection manager of a session"), "");
}

INSTANTIATE_TEST_SUITE_P(Looks, UiEveryWindow, ::testing::ValuesIn(e2etest::kLooks), look_name);

// The main window and its settings, signed in to the stand-in API server
// with an address book.
class UiEveryMainWindow : public e2etest::AccountWindowTest, public ::testing::WithParamInterface<Look> {
 protected:
  void SetUp() override {
    AccountWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fillWorkBook(books_);
    e2etest::UserHost::Environment env;
    e2etest::use_look(GetParam(), ui_.home(), env);
    ASSERT_NO_FATAL_FAILURE(startProgram(env));
  }
  void TearDown() override { books_.releaseReplies(); }

  std::string read(const std::string& where, bool dialog = false) {
    const auto nodes = [this, dialog] { return dialog ? e2etest::shown_dialog(window()) : window(); };
    const std::string in = where + " in " + GetParam().name;
    std::string report = e2etest::window_check(bus_, ui_.display(), nodes, in);
    if (dialog && !report.empty()) {
      // Where the keyboard was outside the dialog, and the program's windows.
      const auto all = window();
      const AccessibleNode* f = e2etest::focused_node(all);
      report += "the focus in the whole program: " + (f ? e2etest::focus_key(*f) : std::string("none")) + "\n";
      for (const auto& n : all)
        if (n.depth == 1) report += "a window of it: " + e2etest::focus_key(n) + (n.showing ? "" : " (not showing)") + "\n";
    }
    return reported(report, in);
  }
  bool dialog_shown(const std::string& title) {
    return testsupport::wait_until(
        [&] {
          const auto d = e2etest::shown_dialog(window());
          return !d.empty() && d.front().name == title;
        },
        30s, 100ms);
  }
  // Works the control of that role (any when empty) and name through its
  // action, as a screen reader does, wherever it says it is; one without
  // an action (a page tab) is clicked. False when there is none.
  bool act(const std::string& role, const std::string& name) {
    std::optional<AccessibleNode> target;
    std::vector<std::string> actions;
    testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if ((role.empty() || n.role == role) && n.name == name && n.sensitive && n.width > 0 &&
                (n.showing || !bus_.actions(n).empty())) {
              target = n;
              actions = bus_.actions(n);
              if (!actions.empty()) break;
            }
          return target.has_value();
        },
        30s, 200ms);
    if (!target) return false;
    if (actions.empty()) {
      click(*target);
      return true;
    }
    return bus_.do_action(*target, actions.front());
  }
  // The address book's menu of its tags: the button beside the "Tags" head.
  std::optional<AccessibleNode> tags_menu_button() {
    std::optional<AccessibleNode> got;
    testsupport::wait_until(
        [&] {
          const auto nodes = window();
          const auto* head = e2etest::find_node(nodes, "label", "Tags");
          for (const auto& n : nodes)
            if (head && e2etest::is_pressable(n) && n.showing && n.width > 0 && n.x > head->x &&
                std::abs(n.centre_y() - head->centre_y()) < 16)
              got = n;
          return got.has_value();
        },
        30s, 200ms);
    return got;
  }
  // The address book's book selector takes the keyboard when a screen
  // reader gives it, and says it has it.
  std::string book_selector_focus_faults() {
    std::optional<AccessibleNode> selector;
    testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if (n.role == "combo box" && n.showing && n.width > 0) selector = n;
          return selector.has_value();
        },
        30s, 200ms);
    if (!selector) return "no book selector shown\n";
    bus_.grab_focus(*selector);
    const bool focused = testsupport::wait_until(
        [&] {
          const auto* f = e2etest::focused_node(window());
          return f && f->role == selector->role && f->name == selector->name;
        },
        10s, 100ms);
    if (focused) return "";
    const auto* f = e2etest::focused_node(window());
    return "the book selector did not take the keyboard (on " + (f ? e2etest::focus_key(*f) : std::string("nothing")) +
           ")\n";
  }
  // The ID/Relay server dialog of the Network page: read like every dialog
  // (its fields named), then left with Escape.
  void read_and_escape_server_dialog() {
    ASSERT_TRUE(act("push button", "Network")) << failure_context();
    ASSERT_TRUE(act("", "ID/Relay server")) << failure_context();
    ASSERT_TRUE(dialog_shown("ID/Relay server")) << failure_context();
    EXPECT_EQ(read("the dialog ID/Relay server", true), "");
    escape_dialog("the dialog ID/Relay server");
  }
  void escape_dialog(const std::string& which) {
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Escape"});
    EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::shown_dialog(window()).empty(); }, 20s, 100ms))
        << "Escape left " << which << " open";
  }

  testsupport::BookApiRoutes books_{api_, ""};
};

TEST_P(UiEveryMainWindow, MainWindowPagesLoginAndTheAddressBooksDialogs) {
  const std::vector<std::string> pages{"Recent sessions", "Favorites", "Discovered", "Address book"};
  for (const auto& page : pages) {
    ASSERT_TRUE(act("", page)) << failure_context();
    EXPECT_EQ(read("the main window's page " + page), "");
    // The list tabs say which list is shown.
    EXPECT_EQ(e2etest::choice_faults(window(), pages, page), "") << page;
  }

  // Login, then signed in.
  open_settings();
  ASSERT_TRUE(act("push button", "Account")) << failure_context();
  ASSERT_TRUE(act("push button", "Login")) << failure_context();
  ASSERT_TRUE(dialog_shown("Login")) << failure_context();
  EXPECT_EQ(read("the Login dialog", true), "");
  type("E-mail", "ann");
  type("Password", "pw");
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  ASSERT_TRUE(waitShown("Logout (Ann (@ann))")) << failure_context();

  // The address book's Add ID and Add Tag, from the menu of its tags.
  ASSERT_TRUE(act("page tab", "Home")) << failure_context();
  ASSERT_TRUE(act("", "Address book")) << failure_context();
  ASSERT_TRUE(waitShown("Office PC (123456789)")) << failure_context();
  EXPECT_EQ(e2etest::glyph_named_controls(window()), "");
  EXPECT_EQ(book_selector_focus_faults(), "");
  for (const char* title : {"Add ID", "Add tag"}) {
    const auto more = tags_menu_button();
    ASSERT_TRUE(more) << failure_context();
    EXPECT_EQ(more->name, "More");
    click(*more);
    click(shown_node("menu item", title));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dialog_shown(title)) << failure_context();
    EXPECT_EQ(read(std::string("the dialog ") + title, true), "");
    escape_dialog(title);
  }
}

// (The General page has the most controls of all: a test of its own.)
TEST_P(UiEveryMainWindow, SettingsGeneral) {
  open_settings();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(act("push button", "General")) << failure_context();
  EXPECT_EQ(read("the settings page General"), "");
  // The theme's choices say which one is chosen (the look's own dark theme,
  // else the system's).
  EXPECT_EQ(e2etest::choice_faults(window(), {"Light", "Dark", "Follow system"},
                                   GetParam().ownDark ? "Dark" : "Follow system"),
            "");
}

TEST_P(UiEveryMainWindow, SettingsSecurityAndTheSecondFactorsSetUp) {
  open_settings();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(act("push button", "Security")) << failure_context();
  EXPECT_EQ(read("the settings page Security"), "");
  ASSERT_TRUE(act("check box", "Enable two-factor authentication")) << failure_context();
  ASSERT_TRUE(testsupport::wait_until([&] { return !e2etest::shown_dialog(window()).empty(); }, 30s, 100ms))
      << failure_context();
  EXPECT_EQ(read("the second factor's set-up", true), "");
  escape_dialog("the second factor's set-up");
}

TEST_P(UiEveryMainWindow, SettingsNetworkDisplayAccountAndAbout) {
  open_settings();
  if (HasFatalFailure()) return;
  for (const char* page : {"Network", "Display", "Account", "About"}) {
    ASSERT_TRUE(act("push button", page)) << failure_context();
    EXPECT_EQ(read(std::string("the settings page ") + page), "");
  }
  read_and_escape_server_dialog();
}

// The main window keeps the width it was given from page to page, the
// address book's with and without a book; the Login dialog keeps its own
// when it shows a failure, which stays legible; and a switch of the theme
// while the program runs repaints every page built before it (the
// settings' pages, the address book's cards and tags), as legible as in a
// window started so.
TEST_P(UiEveryMainWindow, WindowsKeepTheirWidthARefusalIsLegibleAndAThemeSwitchRepaintsEveryOpenPage) {
  const int width = e2etest::frame_width(window());
  ASSERT_GT(width, 0) << failure_context();
  const auto kept = [&](const std::string& what) {
    // A page that widens the window does so as it lays itself out.
    return testsupport::wait_until([&] { return e2etest::frame_width(window()) != width; }, 2s, 200ms)
               ? what + " widened the window from " + std::to_string(width) + " to " +
                     std::to_string(e2etest::frame_width(window())) + "\n"
               : "";
  };
  ASSERT_TRUE(act("", "Address book")) << failure_context();
  EXPECT_EQ(kept("the address book"), "");
  open_settings();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(act("push button", "Network")) << failure_context();
  ASSERT_TRUE(waitShown("Network")) << failure_context();
  EXPECT_EQ(kept("the settings"), "");

  ASSERT_TRUE(act("push button", "Account")) << failure_context();
  ASSERT_TRUE(act("push button", "Login")) << failure_context();
  ASSERT_TRUE(dialog_shown("Login")) << failure_context();
  const auto dialog = [&] { return e2etest::shown_dialog(window()); };
  const int dialog_width = dialog().front().width;
  // A refusal, then a server that hangs up: "Unknown Error: " and the
  // library's own text (each said from its start).
  const auto failed = [&](const std::string& password, const std::string& says) {
    type("Password", password);
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
    if (!testsupport::wait_until(
            [&] {
              const auto d = dialog();
              return std::any_of(d.begin(), d.end(), [&](const AccessibleNode& n) {
                return n.role == "label" && n.showing && n.name.rfind(says, 0) == 0;
              });
            },
            30s, 100ms))
      return "no '" + says + "' shown:\n" + failure_context();
    std::string faults;
    if (testsupport::wait_until([&] { return dialog().front().width != dialog_width; }, 2s, 200ms))
      faults += "'" + says + "' widened the Login dialog from " + std::to_string(dialog_width) + " to " +
                std::to_string(dialog().front().width) + "\n";
    e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", "0", "0"});
    return faults + e2etest::faint_texts(bus_, ui_.display(), dialog(),
                                         "the Login dialog saying '" + says + "' in " + GetParam().name);
  };
  type("E-mail", "ann");
  EXPECT_EQ(failed("not-the-password", "Wrong e-mail address or password."), "");
  api_.push("POST", "/api/login", {.status = 200, .body = "", .headers = {}, .hang_up = true});
  EXPECT_EQ(failed("pw", "Unknown Error: "), "");
  // Then signed in, for the address book with its peer.
  type("Password", "pw");
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  ASSERT_TRUE(waitShown("Logout (Ann (@ann))")) << failure_context();

  // To the other theme, with the Network page already built.
  const bool dark = GetParam().ownDark || GetParam().gtkTheme;
  ASSERT_TRUE(act("push button", "General")) << failure_context();
  // The canvas in the window's corner, to see the switch made.
  const auto corner = [&] {
    AccessibleNode frame;
    for (const auto& n : window())
      if (n.role == "frame" && n.showing) frame = n;
    const auto pic = e2etest::grab_screen(ui_.display());
    const int x = frame.x + frame.width - 4, y = frame.y + frame.height - 4;
    return pic.empty() || x < 0 || y < 0 || x >= pic.width || y >= pic.height ? 0u : pic.at(x, y);
  };
  e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", "0", "0"});
  const auto before = corner();
  ASSERT_TRUE(act("", dark ? "Light" : "Dark")) << failure_context();
  ASSERT_TRUE(act("push button", "Network")) << failure_context();
  ASSERT_TRUE(waitShown("Network")) << failure_context();
  e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", "0", "0"});
  ASSERT_TRUE(testsupport::wait_until([&] { return corner() != before; }, 30s, 200ms))
      << "the window kept its canvas after the switch";
  EXPECT_EQ(e2etest::faint_texts(bus_, ui_.display(), window(),
                                 std::string("the Network page after switching from ") + GetParam().name),
            "");
  // Every other page built before the switch too, each read once it shows
  // its title beside the navigation.
  for (const char* page : {"General", "Security", "Display", "Account", "About"}) {
    std::optional<AccessibleNode> entry;
    for (const auto& n : window())
      if (n.role == "push button" && n.name == page && n.showing) entry = n;
    if (!entry) continue;  // a page this build or state hides
    ASSERT_TRUE(act("push button", page)) << failure_context();
    e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", "0", "0"});
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if (n.role == "label" && n.name == page && n.showing && n.x >= entry->x + entry->width) return true;
          return false;
        },
        30s, 100ms))
        << "the page " << page << " did not open:\n" << failure_context();
    EXPECT_EQ(e2etest::faint_texts(bus_, ui_.display(), window(),
                                   std::string("the page ") + page + " after switching from " + GetParam().name),
              "");
  }

  ASSERT_TRUE(act("page tab", "Home")) << failure_context();
  ASSERT_TRUE(act("", "Address book")) << failure_context();
  ASSERT_TRUE(waitShown("Office PC (123456789)")) << failure_context();
  EXPECT_EQ(kept("the address book with its peer"), "");
  e2etest::run_x_tool(ui_.display(), {"xdotool", "mousemove", "0", "0"});
  EXPECT_EQ(e2etest::faint_texts(bus_, ui_.display(), window(),
                                 std::string("the address book after switching from ") + GetParam().name),
            "");
}

INSTANTIATE_TEST_SUITE_P(Looks, UiEveryMainWindow, ::testing::ValuesIn(e2etest::kLooks), look_name);

// The install page, and the administrator prompt its Accept opens.
class UiEveryInstallWindow : public e2etest::InstallPageTest, public ::testing::WithParamInterface<Look> {
 protected:
  UiEveryInstallWindow() {
    if (GetParam().gtkTheme) extra_env_["GTK_THEME"] = GetParam().gtkTheme;
    if (GetParam().ownDark) local_toml_ = "[options]\ntheme = 'dark'\n";
    systemctl_ = "exit 0\n";
  }
  std::string read(const std::string& where, const std::function<std::vector<AccessibleNode>()>& nodes) {
    const std::string in = where + " in " + GetParam().name;
    return reported(e2etest::window_check(bus_, ui_.display(), nodes, in), in);
  }
};

TEST_P(UiEveryInstallWindow, InstallPageAndTheAdministratorPrompt) {
  const auto all = [&] { return bus_.tree(); };
  // No window manager here: the page is given the keyboard.
  const std::string id = wait_window("NorValis");
  ASSERT_FALSE(id.empty()) << context();
  xdo({"windowfocus", "--sync", id});
  EXPECT_EQ(read("the install page", all), "");

  click(enabled_button("Accept and install"));
  ASSERT_NO_FATAL_FAILURE(focus_prompt());
  // The prompt: the shown dialog that says what it asks for.
  const auto prompt = [&] {
    const auto d = e2etest::shown_dialog(bus_.tree());
    return e2etest::find_node(d, "label", "Authentication Required") ? d : std::vector<AccessibleNode>{};
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return !prompt().empty(); }, 30s, 200ms)) << context();
  EXPECT_EQ(read("the administrator prompt", prompt), "");
}

INSTANTIATE_TEST_SUITE_P(Looks, UiEveryInstallWindow, ::testing::ValuesIn(e2etest::kLooks), look_name);

}  // namespace
