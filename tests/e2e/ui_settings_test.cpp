// The settings window on the real norvalis program, read through the
// accessibility bus: the navigation lists the build's tabs in a 232-wide
// column beside the selected tab's title, the About tab shows what
// `--version` and `--get-id` print, and the General tab's controls store
// their options ("theme", a local switch) where the program keeps them.
#include <gtest/gtest.h>
#include <liboath/oath.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_window.h"
#include "atspi_tree.h"
#include "clicks.h"
#include "keyboard_walk.h"
#include "pulse_fixture.h"
#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "client_home.h"
#include "session_window.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"
#include "veth_pair.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;

constexpr const char* kTabs[] = {"General", "Security", "Network", "Display", "Account", "About"};

class UiSettings : public e2etest::MainWindowTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    auto st = ui_.start_main_window(start_options(), start_env());
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return !window().empty(); }, 60s, 200ms)) << ui_.logs();
    open_settings();
  }

  // The device options the program starts with.
  virtual e2etest::UserHost::OptionList start_options() { return {}; }
  // Its environment beside the accessibility bus's.
  virtual e2etest::UserHost::Environment start_env() { return bus_.program_env(); }

  // A showing label right of the navigation (the title, a fact).
  std::optional<AccessibleNode> page_label(const std::string& name) const {
    const auto about = nav_entry("About");
    if (!about) return std::nullopt;
    for (const auto& n : window())
      if (n.role == "label" && n.name == name && n.showing && n.x > about->x + about->width) return n;
    return std::nullopt;
  }

  // A showing label anywhere in the window (dialogs included).
  bool page_label_any(const std::string& name) const {
    for (const auto& n : window())
      if (n.role == "label" && n.name == name && n.showing) return true;
    return false;
  }

  // A local option as the program stored it (its local settings file).
  std::string local_file() const {
    return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis_local.toml");
  }

  // What the program prints for `arg`, run as the program's user with its home.
  std::string program_output(const std::string& arg) {
    testsupport::ProgramForUser program(testsupport::build_path("runner/norvalis"), ui_.uid(), beside());
    EXPECT_TRUE(program.ok()) << program.error();
    testsupport::ProcessOptions o = e2etest::ui_process_options(ui_.home(), ui_.display());
    const std::string id = std::to_string(ui_.uid());
    auto r = testsupport::run_process(
        {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", program.path().string(), arg}, o);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  static std::vector<std::string> beside() {
    std::vector<std::string> b{"lib/libnorvalis.so"};
    for (const auto& lib : testsupport::runner_libraries()) b.push_back(lib);
    return b;
  }

  // With NV_SETTINGS_SHOTS set, the screen saved as <dir>/<name>.png.
  void shot(const std::string& name) {
    const char* dir = getenv("NV_SETTINGS_SHOTS");
    if (!dir) return;
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = ui_.display();
    testsupport::run_process({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"}, o);
  }
};

TEST_F(UiSettings, NavigationListsTheTabsInOneColumnAndTheTitleFollowsTheSelection) {
  std::vector<AccessibleNode> entries;
  for (const char* name : kTabs) {
    auto e = nav_entry(name);
    ASSERT_TRUE(e) << name << " missing:\n" << failure_context();
    entries.push_back(*e);
  }
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].x, entries[0].x) << entries[i].name << " is not in the column";
    EXPECT_GT(entries[i].y, entries[i - 1].y) << entries[i].name << " out of order";
    EXPECT_EQ(entries[i].height, 36) << entries[i].name;
  }
  // Entries sit inside the 232-wide column with 12 on each side.
  EXPECT_EQ(entries[0].width, 232 - 24);
  ASSERT_TRUE(testsupport::wait_until([&] { return page_label("General").has_value(); }, 20s, 100ms))
      << "the selected title:\n" << failure_context();

  click(entries[2]);  // Network
  EXPECT_TRUE(testsupport::wait_until([&] { return page_label("Network").has_value(); }, 20s, 100ms))
      << failure_context();
  EXPECT_FALSE(page_label("General").has_value());
}

// A page that scrolls, as a magnifier and flat review read it: a control
// showing is where the screen shows it, inside the page's view, with each
// part of it (its title, its switch); scrolled out of the view it is not
// showing. The Security page at its top, then scrolled down to "Change ID".
TEST_F(UiSettings, AScrolledPageShowsItsControlsExactlyWhileTheyAreInItsView) {
  click(shown_node("push button", "Security"));
  if (HasFatalFailure()) return;
  // The page's view: the widest viewport showing.
  const auto view_of = [](const std::vector<AccessibleNode>& nodes) {
    std::size_t view = nodes.size();
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].role == "viewport" && nodes[i].showing &&
          (view == nodes.size() || nodes[i].width > nodes[view].width))
        view = i;
    return view;
  };
  const auto inside = [](const AccessibleNode& n, const AccessibleNode& v) {
    return n.x >= v.x && n.y >= v.y && n.x + n.width <= v.x + v.width && n.y + n.height <= v.y + v.height;
  };
  // What the nodes in the page's view get wrong, one a line.
  const auto misplaced = [&](const std::vector<AccessibleNode>& nodes) {
    const std::size_t view = view_of(nodes);
    if (view == nodes.size()) return std::string("no view shows\n");
    const AccessibleNode& v = nodes[view];
    std::string out;
    // The innermost node wholly inside the view around each node: a part
    // of it is as much on the screen as it is.
    std::vector<const AccessibleNode*> whole;
    for (std::size_t i = view + 1; i < nodes.size() && nodes[i].depth > v.depth; ++i) {
      const AccessibleNode& n = nodes[i];
      while (!whole.empty() && whole.back()->depth >= n.depth) whole.pop_back();
      const std::string what = n.role + " '" + n.name + "' at " + std::to_string(n.x) + "," + std::to_string(n.y);
      const bool overlaps =
          n.x < v.x + v.width && n.x + n.width > v.x && n.y < v.y + v.height && n.y + n.height > v.y;
      if (n.showing && !overlaps) out += "showing outside the view: " + what + "\n";
      if (!n.showing && !whole.empty() && n.width > 1 && n.height > 1)
        out += "not showing inside the shown " + whole.back()->role + " '" + whole.back()->name + "': " + what + "\n";
      if (n.showing && inside(n, v)) whole.push_back(&n);
    }
    return out;
  };
  // The node of that role and name while it shows wholly inside the view.
  const auto in_view = [&](const std::string& role, const std::string& name) -> std::optional<AccessibleNode> {
    const auto nodes = window();
    const std::size_t view = view_of(nodes);
    for (const auto& n : nodes)
      if (view < nodes.size() && n.role == role && n.name == name && n.showing && inside(n, nodes[view])) return n;
    return std::nullopt;
  };
  const auto showing = [&](const std::string& role, const std::string& name) {
    for (const auto& n : window())
      if (n.role == role && n.name == name && n.showing) return true;
    return false;
  };
  std::string faults;
  EXPECT_TRUE(testsupport::wait_until([&] { return (faults = misplaced(window())).empty(); }, 20s, 200ms))
      << "the page at its top:\n" << faults << failure_context();
  EXPECT_FALSE(showing("push button", "Change ID")) << "below the view";

  // The wheel over the view's right margin, down to the page's last row.
  const char* last = "Keep screen awake during incoming sessions";
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (in_view("check box", last)) return true;
        const auto nodes = window();
        const std::size_t view = view_of(nodes);
        if (view == nodes.size()) return false;
        const AccessibleNode& v = nodes[view];
        click(v.x + v.width - 24, v.centre_y(), {.button = 5, .times = 2});
        return false;
      },
      30s, 300ms))
      << failure_context();
  EXPECT_TRUE(testsupport::wait_until([&] { return (faults = misplaced(window())).empty(); }, 20s, 200ms))
      << "the page scrolled down:\n" << faults << failure_context();
  EXPECT_TRUE(in_view("push button", "Change ID")) << failure_context();
  EXPECT_FALSE(showing("check box", "Enable keyboard/mouse")) << "scrolled out at the top";
}

// The wheel over a drop-down turns the page it sits on: the drop-down moves
// up from under the pointer and the option it shows stays as it was (one
// notch over "Access mode" would otherwise give every peer full access).
TEST_F(UiSettings, TheWheelOverADropDownTurnsThePageAndChangesNoOption) {
  struct Case {
    const char* tab;
    const char* combo;
    const char* file;  // where the option is kept, under the settings folder
    const char* key;
  };
  const Case cases[] = {
      {"General", "Language", "NorValis_local.toml", "lang"},
      // Down the page: the wheel below turns it on.
      {"Security", "Access mode", "NorValis2.toml", "access-mode"},
      {"Security", "Accept sessions", "NorValis2.toml", "approve-mode"},
  };
  const auto stored = [&](const Case& c) {
    const std::string f = testsupport::read_file(ui_.home() / ".config/norvalis" / c.file);
    const std::string key = std::string(c.key) + " = ";
    for (std::size_t at = f.find(key); at != std::string::npos; at = f.find(key, at + 1))
      if (at == 0 || f[at - 1] == '\n') return f.substr(at, f.find('\n', at) - at);
    return std::string();
  };
  const auto combo = [&](const char* name) -> std::optional<AccessibleNode> {
    for (const auto& n : window())
      if (n.role == "combo box" && n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combo);
    const auto entry = nav_entry(c.tab);
    ASSERT_TRUE(entry) << failure_context();
    click(*entry);
    ASSERT_TRUE(testsupport::wait_until([&] { return page_label(c.tab).has_value(); }, 20s, 100ms))
        << failure_context();
    ASSERT_NO_FATAL_FAILURE(reveal("combo box", c.combo));
    const auto before = combo(c.combo);
    ASSERT_TRUE(before) << failure_context();
    ASSERT_TRUE(before->sensitive) << "the drop-down takes no input here";
    const std::string was = stored(c);
    click(before->centre_x(), before->centre_y(), {.button = 5});
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          const auto now = combo(c.combo);
          return !now || now->y < before->y;
        },
        20s, 100ms))
        << "the page did not turn under the wheel:\n" << failure_context();
    EXPECT_EQ(stored(c), was) << "the wheel changed the option";
  }
}

TEST_F(UiSettings, AboutShowsTheProgramsVersionAndId) {
  const std::string version = program_output("--version");
  const std::string id = program_output("--get-id");
  ASSERT_FALSE(version.empty());
  ASSERT_FALSE(id.empty());
  click(*nav_entry("About"));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return page_label("About") && page_label(version) && page_label(id); }, 30s, 100ms))
      << "version " << version << ", id " << id << ":\n" << failure_context();
}

TEST_F(UiSettings, DarkStoresTheThemeAndSwitchesStoreTheirOptions) {
  click(shown_node("toggle button", "Dark"));
  EXPECT_TRUE(testsupport::wait_until([&] { return local_file().find("theme = 'dark'") != std::string::npos; }, 30s,
                                      100ms))
      << local_file();

  // A device "enable-" switch, on by default, stores "N" when switched off,
  // and an "allow-" one, off by default, stores "Y".
  const auto device_file = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml"); };
  click(shown_node("check box", "Enable hardware codec"));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("enable-hwcodec = 'N'") != std::string::npos; }, 30s, 100ms))
      << device_file();
  // Further down the page: the wheel over the page brings it up.
  const auto title = page_label("General");
  ASSERT_TRUE(title) << failure_context();
  click(title->centre_x(), title->centre_y() + 200, {.button = 5, .times = 4});
  click(shown_node("check box", "Automatically record incoming sessions"));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("allow-auto-record-incoming = 'Y'") != std::string::npos; }, 30s, 100ms))
      << device_file();
  // Read back after the store: the switch shows off.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : window())
          if (n.role == "check box" && n.name == "Enable hardware codec") return n.checkable && !n.checked;
        return false;
      },
      20s, 100ms))
      << failure_context();
}

}  // namespace

namespace {

// Stop stores "stop-service" for the host service and the home page's flag
// turns the button into Start; a language chosen in its list is stored and
// the window rebuilds with its Settings tab still open on the same page.
TEST_F(UiSettings, StopStoresStopServiceAndALanguageChoiceRebuildsTheWindow) {
  const auto device_file = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml"); };
  click(shown_node("push button", "Stop"));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("stop-service = 'Y'") != std::string::npos; }, 30s, 100ms))
      << device_file();
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : window())
          if (n.role == "push button" && n.name == "Start" && n.showing) return true;
        return false;
      },
      30s, 100ms))
      << failure_context();

  click(shown_node("combo box", "Language"));
  // Only languages with texts of their own are offered.
  EXPECT_TRUE(testsupport::wait_until([&] { return shown("Deutsch (de)").has_value(); }, 30s, 100ms))
      << failure_context();
  EXPECT_TRUE(shown("Dansk (da)").has_value()) << "Danish has a table, yet it is not offered";
  // The list of 53 languages is taller than the screen: an entry beyond its
  // edge until scrolled to is chosen through its action, as a screen reader
  // chooses it.
  {
    const auto german = shown("Deutsch (de)");
    ASSERT_TRUE(german) << failure_context();
    ASSERT_TRUE(bus_.do_action(*german, "Click")) << failure_context();
  }
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return local_file().find("lang = 'de'") != std::string::npos; }, 30s, 100ms))
      << local_file();
  // The window is built again in German with the Settings tab still open
  // on the same page.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto about = nav_entry("Über");
        if (!about) return false;
        for (const auto& n : window())
          if (n.role == "label" && n.name == "Allgemein" && n.showing && n.x > about->x + about->width) return true;
        return false;
      },
      60s, 100ms))
      << "the window was not rebuilt in German with its Settings tab:\n" << failure_context();
}

}  // namespace

namespace {

// The Display tab stores its choices as defaults of new sessions; the codecs
// are Auto, VP8, VP9, AV1 and, decoded by FFmpeg's software decoders where
// no hardware decoder is, H264 and H265.
TEST_F(UiSettings, DisplayStoresUserDefaultsAndOffersTheSoftwareCodecs) {
  click(*nav_entry("Display"));
  const auto defaults = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis_default.toml"); };
  const auto stored = [&] { return defaults().find("image_quality = 'custom'") != std::string::npos; };
  // A click that lands while the page is still being laid out goes
  // elsewhere: the choice is pressed again until it is stored.
  for (int i = 0; i < 3 && !stored(); ++i) {
    click(shown_node("radio button", "Custom"));
    if (HasFatalFailure()) return;
    testsupport::wait_until(stored, 20s, 100ms);
  }
  EXPECT_TRUE(stored()) << defaults();
  // The custom block comes with the rebuilt page.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : window())
          if (n.role == "check box" && n.name == "More" && n.showing) return true;
        return false;
      },
      30s, 100ms))
      << failure_context();

  // Read once the rebuilt page is whole in the accessibility tree.
  const std::vector<std::string> expected{"Auto", "VP8", "VP9", "AV1", "H264", "H265"};
  std::vector<std::string> codecs;
  testsupport::wait_until(
      [&] {
        codecs.clear();
        bool inCodecs = false;
        for (const auto& n : window()) {
          if (n.role == "label" && n.name == "Default codec") inCodecs = true;
          if (n.role == "label" && n.name == "Default trackpad speed") break;
          if (inCodecs && n.role == "radio button") codecs.push_back(n.name);
        }
        return codecs == expected;
      },
      30s, 200ms);
  EXPECT_EQ(codecs, expected) << failure_context();
}

}  // namespace

namespace {

// The proxy dialog of the Network tab (a portable program: unlocked) checks
// the server without its scheme and stores it as typed, trimmed.
TEST_F(UiSettings, ProxyIsStoredAsTypedAfterTheCheck) {
  click(*nav_entry("Network"));
  click(shown_node("push button", "SOCKS5/HTTP(S) proxy"));
  click(shown_node("text", "Server"));
  e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", " socks5://127.0.0.1:1080 "});
  click(shown_node("push button", "OK"));
  const auto device_file = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml"); };
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("socks5://127.0.0.1:1080'") != std::string::npos; }, 30s, 100ms))
      << device_file() << failure_context();
  EXPECT_TRUE(testsupport::wait_until([&] {
    for (const auto& n : window())
      if (n.role == "push button" && n.name == "OK" && n.showing) return false;
    return true;
  }, 20s, 100ms)) << "the dialog stays open";
}

}  // namespace

namespace {

// The Security tab's Password card on the real program: "Use permanent
// password" waits for a saved password (a refused one reports its failing
// rules), and the length choice is stored by the running host.
TEST_F(UiSettings, APermanentMethodIsStoredOnlyAfterASavedPassword) {
  const auto device_file = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml"); };
  click(*nav_entry("Security"));
  ASSERT_NO_FATAL_FAILURE(reveal("radio button", "Use permanent password"));
  click(shown_node("radio button", "8"));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("temporary-password-length = '8'") != std::string::npos; }, 30s, 100ms))
      << device_file();

  click(shown_node("radio button", "Use permanent password"));
  // The Set password dialog, walked and read like every window.
  ASSERT_TRUE(testsupport::wait_until([&] { return !e2etest::shown_dialog(window()).empty(); }, 30s, 100ms))
      << failure_context();
  EXPECT_EQ(e2etest::window_faults(bus_, ui_.display(), [&] { return e2etest::shown_dialog(window()); },
                                   "the Set password dialog"),
            "");
  const auto field = [&](const char* name, const char* text) {
    click(shown_node("password text", name));
    e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", text});
  };
  field("Password", "abcdefgh");
  field("Confirmation", "abcdefgh");
  click(shown_node("push button", "OK"));
  EXPECT_TRUE(testsupport::wait_until([&] { return page_label_any("digit, uppercase"); }, 30s, 100ms))
      << failure_context();
  EXPECT_EQ(device_file().find("verification-method"), std::string::npos) << device_file();

  // Both fields again, now meeting every rule.
  for (const char* name : {"Password", "Confirmation"}) {
    click(shown_node("password text", name));
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "ctrl+a", "BackSpace"});
    e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", "Abcdefg1"});
  }
  // Return in the field submits, as OK does.
  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Return"});
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("verification-method = 'use-permanent-password'") != std::string::npos; }, 30s,
      100ms))
      << device_file() << failure_context();
}

}  // namespace

namespace {

// The IP whitelist saved in its dialog reaches the host server inside the
// real program: a loopback client is refused under "10.0.0.0/8" and admitted
// under "127.0.0.1"; an impossible address is refused by the dialog.
class UiSettingsWhitelist : public UiSettings {
 protected:
  void TearDown() override {
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
    client_.reset();
  }
  // The first message box of a new loopback session.
  std::string login_answer() {
    if (!client_) client_.emplace();
    e2etest::SessionWindow w;
    client::Session s = client::Session::add(client::make_client_context(), {ui_.address(), client::DEFAULT_CONN, "", false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler());
    sessions_.push_back(s);
    s.start();
    if (!w.wait([](const e2etest::SessionWindow& w) { return w.has("msgbox"); }, std::chrono::seconds(60))) {
      return "no answer: " + w.dump();
    }
    return w.last("msgbox")->value("text", "");
  }
  void save_whitelist(const std::string& text) {
    click(shown_node("check box", "Use IP whitelisting"));
    click(shown_node("text", "IP Whitelisting"));
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "ctrl+a", "BackSpace"});
    e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", text});
    click(shown_node("push button", "OK"));
  }

  std::optional<e2etest::ClientHome> client_;
  std::vector<client::Session> sessions_;
};

TEST_F(UiSettingsWhitelist, TheSavedListDecidesWhoTheHostAdmits) {
  const auto device_file = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml"); };
  click(*nav_entry("Security"));
  ASSERT_NO_FATAL_FAILURE(reveal("check box", "Use IP whitelisting"));
  save_whitelist("300.1.1.1");
  EXPECT_TRUE(testsupport::wait_until([&] { return page_label_any("Invalid IP 300.1.1.1"); }, 30s, 100ms))
      << failure_context();
  click(shown_node("push button", "Cancel"));

  ASSERT_NO_FATAL_FAILURE(reveal("check box", "Use IP whitelisting"));
  save_whitelist("10.0.0.0/8");
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("whitelist = '10.0.0.0/8'") != std::string::npos; }, 30s, 100ms))
      << device_file() << failure_context();
  EXPECT_EQ(login_answer(), "Your ip is blocked by the peer");

  ASSERT_NO_FATAL_FAILURE(reveal("check box", "Use IP whitelisting"));
  save_whitelist("127.0.0.1");
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("whitelist = '127.0.0.1'") != std::string::npos; }, 30s, 100ms))
      << device_file() << failure_context();
  const auto answer = login_answer();
  EXPECT_NE(answer, "Your ip is blocked by the peer");
  EXPECT_EQ(answer.rfind("no answer", 0), std::string::npos) << answer;
}

// An incoming session whose peer does not move this computer's pointer
// leaves the main window to the person at it: with a logged-in peer
// receiving video (and settings it may not change), the Home tab's and the
// settings' controls stay sensitive and do what they do.
class UiSettingsIncoming : public UiSettingsWhitelist {
 protected:
  static constexpr const char* kPassword = "Incoming-7pw";
  void SetUp() override {
    ui_.set_permanent_password(kPassword);
    UiSettings::SetUp();
  }
};

TEST_F(UiSettingsIncoming, APeerThatDoesNotMoveThePointerBlocksNothing) {
  const auto device_file = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml"); };
  if (!client_) client_.emplace();
  e2etest::SessionWindow w;
  client::Session s = client::Session::add(client::make_client_context(),
                                           {ui_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""});
  s.ui_handler().add_window({1}, w.handler());
  sessions_.push_back(s);
  s.start();
  ASSERT_TRUE(w.wait([](const e2etest::SessionWindow& w) { return w.has("peer_info"); }, 60s)) << w.dump();
  ASSERT_TRUE(e2etest::ask_until_picture(s, w, 30)) << "no picture: " << w.dump();
  // Some seconds into the session on its own clock, the connection
  // manager's card: past the status rounds in which the window learns of the
  // session and its video.
  const auto seconds_in = [&] {
    for (const auto& n : bus_.tree()) {
      int h = 0, m = 0, sec = 0;
      char rest = 0;
      if (n.showing && n.role == "label" && std::sscanf(n.name.c_str(), "%d:%d:%d%c", &h, &m, &sec, &rest) == 3 &&
          h * 3600 + m * 60 + sec >= 4)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::wait_until(seconds_in, 60s, 100ms)) << "no session clock\n" << failure_context();

  // The Home tab and its way into the settings.
  click(shown_node("page tab", "Home"));
  ASSERT_TRUE(testsupport::wait_until([&] { return shown("Your Desktop").has_value(); }, 30s, 100ms))
      << failure_context();
  click(shown_node("push button", "Settings"));
  ASSERT_TRUE(testsupport::wait_until([&] { return page_label("General").has_value(); }, 30s, 100ms))
      << failure_context();
  click(shown_node("push button", "Security"));
  ASSERT_TRUE(testsupport::wait_until([&] { return page_label("Security").has_value(); }, 30s, 100ms))
      << "Security did not open:\n" << failure_context();
  click(shown_node("check box", "Enable keyboard/mouse"));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("enable-keyboard = 'N'") != std::string::npos; }, 30s, 100ms))
      << device_file() << failure_context();
  for (const char* tab : kTabs) {
    const auto e = nav_entry(tab);
    ASSERT_TRUE(e) << tab << failure_context();
    EXPECT_TRUE(e->sensitive) << tab << " is not sensitive";
  }
  EXPECT_TRUE(w.has("peer_info")) << "the session ended: " << w.dump();
}

// The General tab's shortcut card and the shortcuts page: switching on a
// never-configured record stores the ten defaults; on the page a
// combination is recorded from the keyboard, one bound elsewhere replaces
// that binding, Clear unbinds, and Reset asks first (a click outside writes
// nothing).
class UiShortcutSettings : public UiSettings {
 protected:
  // The stored record as the local settings file holds it.
  std::string record() const {
    const std::string f = local_file();
    const auto at = f.find("keyboard-shortcuts = '");
    if (at == std::string::npos) return {};
    const auto start = at + std::string("keyboard-shortcuts = '").size();
    return f.substr(start, f.find('\'', start) - start);
  }
  bool record_has(const std::string& part) const { return record().find(part) != std::string::npos; }

  // A showing node by role and name, none when absent.
  std::optional<AccessibleNode> shown(const std::string& role, const std::string& name) const {
    for (const auto& n : window())
      if ((role.empty() || n.role == role) && n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  // A shortcut row's button, by its name alone: each is named with its
  // row's action ("Edit All monitors"), not told apart by where it is.
  std::optional<AccessibleNode> row_button(const std::string& label, const std::string& name) const {
    return shown("push button", name + " " + label);
  }
  void keys(const std::string& combo) { e2etest::run_x_tool(ui_.display(), {"xdotool", "key", combo}); }
  void wait_shown(const std::string& role, const std::string& name) {
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(role, name).has_value(); }, 30s, 100ms))
        << name << " not shown:\n" << failure_context();
  }
  // Scrolls the page under the pointer down until `name` is on the screen.
  void scroll_to(const std::string& role, const std::string& name, int x, int y) {
    testsupport::wait_until(
        [&] {
          const auto frame = shown("frame", "NorValis");
          const int bottom = frame ? frame->y + frame->height - 10 : 780;
          if (auto n = shown(role, name); n && n->y > 0 && n->y + n->height < bottom) return true;
          click(x, y, {.button = 5, .times = 5});
          return false;
        },
        30s, 200ms);
  }
};

TEST_F(UiShortcutSettings, SwitchOnSeedsTheDefaultsAndThePageEditsTheBindings) {
  const auto title = page_label("General");
  ASSERT_TRUE(title) << failure_context();
  const int px = title->centre_x(), py = title->centre_y() + 200;
  scroll_to("check box", "Enable keyboard shortcuts in remote session", px, py);
  EXPECT_FALSE(shown("", "Configure shortcuts...")) << "shown while shortcuts are off";
  click(shown_node("check box", "Enable keyboard shortcuts in remote session"));
  ASSERT_TRUE(testsupport::wait_until([&] { return record_has(R"("enabled":true)"); }, 30s, 100ms))
      << local_file() << failure_context();
  const std::string seeded = record();
  EXPECT_EQ(seeded.rfind(R"({"enabled":true,"bindings":[{"action":"send_ctrl_alt_del","mods":["primary","alt","shift"],"key":"delete"})", 0), 0u)
      << seeded;
  std::size_t actions = 0;
  for (auto at = seeded.find("\"action\""); at != std::string::npos; at = seeded.find("\"action\"", at + 1)) ++actions;
  EXPECT_EQ(actions, 10u) << seeded;

  scroll_to("", "Configure shortcuts...", px, py);
  wait_shown("check box", "Pass-through to remote");
  click(shown_node("push button", "Configure shortcuts..."));
  wait_shown("label", "Monitor");
  EXPECT_FALSE(shown("label", "Reset canvas"));
  // Unbound rows say so and have no clear button; bound ones have one.
  EXPECT_TRUE(shown("label", "Not set"));
  shot("shortcuts-page");
  EXPECT_FALSE(row_button("Switch to next display", "Clear").has_value() &&
               row_button("All monitors", "Clear").has_value());

  // Control then K on "All monitors": Save stores it.
  std::optional<AccessibleNode> edit;
  testsupport::wait_until([&] { return (edit = row_button("All monitors", "Edit")).has_value(); }, 30s, 100ms);
  ASSERT_TRUE(edit) << failure_context();
  click(*edit);
  wait_shown("label", "Set shortcut");
  keys("ctrl+k");
  wait_shown("label", "Valid");
  shot("shortcut-recording");
  click(shown_node("push button", "Save"));
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return record_has(R"({"action":"switch_display_all","mods":["primary"],"key":"k"})"); }, 30s, 100ms))
      << record();

  // By the keyboard alone: the box is a dialog with the keyboard on its key
  // field; plain Tab moves to its buttons and back (Ctrl+Tab is recorded
  // below), and Return saves what the field holds.
  ASSERT_TRUE(testsupport::wait_until([&] { return (edit = row_button("All monitors", "Edit")).has_value(); }, 30s,
                                      100ms));
  click(*edit);
  const auto dialog = [&] { return e2etest::shown_dialog(window()); };
  const auto dialog_focus = [&] {
    const auto* f = e2etest::focused_node(dialog());
    return f ? f->role + " '" + f->name + "'" : std::string("nothing in a dialog");
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return e2etest::find_node(dialog(), "label", "Set shortcut"); }, 30s,
                                      100ms))
      << "the shortcut box is no dialog\n" << failure_context();
  const std::string field = dialog_focus();
  EXPECT_NE(field.find("'All monitors'"), std::string::npos) << field;
  keys("Tab");
  ASSERT_TRUE(testsupport::wait_until([&] { return dialog_focus().rfind("push button", 0) == 0; }, 30s, 100ms))
      << "Tab left the key field for " << dialog_focus();
  keys("shift+Tab");
  ASSERT_TRUE(testsupport::wait_until([&] { return dialog_focus() == field; }, 30s, 100ms))
      << "Shift+Tab went to " << dialog_focus();
  keys("ctrl+j");
  wait_shown("label", "Valid");
  keys("Return");
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return record_has(R"({"action":"switch_display_all","mods":["primary"],"key":"j"})"); }, 30s, 100ms))
      << record() << failure_context();
  ASSERT_TRUE(testsupport::wait_until([&] { return !shown("label", "Set shortcut"); }, 30s, 100ms));

  // What the dialog refuses, and Escape, which closes it unrecorded.
  click(*row_button("All monitors", "Edit"));
  wait_shown("label", "Set shortcut");
  keys("k");
  wait_shown("label", "Must include at least one modifier: Ctrl / Alt / Shift");
  keys("ctrl+minus");
  wait_shown("label", "\"-\" can't be used as a shortcut.");
  e2etest::run_x_tool(ui_.display(), {"xdotool", "keydown", "ISO_Level3_Shift", "key", "k", "keyup", "ISO_Level3_Shift"});
  wait_shown("label", "\"AltGr\" can't be used as a shortcut.");
  keys("ctrl+Tab");
  wait_shown("label", "Valid");
  keys("Escape");
  ASSERT_TRUE(testsupport::wait_until([&] { return !shown("label", "Set shortcut"); }, 30s, 100ms));
  EXPECT_TRUE(record_has(R"({"action":"switch_display_all","mods":["primary"],"key":"j"})")) << record();

  // The screenshot's combination on "All monitors" again: Replace unbinds it.
  click(*row_button("All monitors", "Edit"));
  wait_shown("label", "Set shortcut");
  keys("ctrl+alt+shift+p");
  wait_shown("label", "Already bound to \"Take screenshot\"");
  click(shown_node("push button", "Replace"));
  ASSERT_TRUE(testsupport::wait_until([&] { return !record_has(R"("action":"screenshot")"); }, 30s, 100ms)) << record();
  EXPECT_TRUE(record_has(R"({"action":"switch_display_all","mods":["primary","alt","shift"],"key":"p"})")) << record();

  // Clear unbinds; the others keep their order.
  const auto clear = row_button("All monitors", "Clear");
  ASSERT_TRUE(clear) << failure_context();
  click(*clear);
  ASSERT_TRUE(testsupport::wait_until([&] { return !record_has("switch_display_all"); }, 30s, 100ms)) << record();
  EXPECT_EQ(record().find(R"("action":"send_ctrl_alt_del")") < record().find(R"("action":"toggle_chat")"), true);

  // Reset: a click outside writes nothing; the dialog's button restores.
  const std::string before = record();
  click(shown_node("push button", "Reset to defaults"));
  wait_shown("label", "This will replace all current bindings with the default set. Continue?");
  const auto frame = shown("frame", "NorValis");
  ASSERT_TRUE(frame);
  click(frame->x + 30, frame->y + frame->height - 30);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return !shown("label", "This will replace all current bindings with the default set. Continue?"); }, 30s,
      100ms));
  EXPECT_EQ(record(), before);
  click(shown_node("push button", "Reset to defaults"));
  wait_shown("label", "This will replace all current bindings with the default set. Continue?");
  std::optional<AccessibleNode> confirm;
  for (const auto& n : window())
    if (n.name == "Reset to defaults" && n.role == "push button" && n.showing && n.width > 0 &&
        (!confirm || n.y > confirm->y))
      confirm = n;
  ASSERT_TRUE(confirm);
  click(*confirm);
  ASSERT_TRUE(testsupport::wait_until([&] { return record() == seeded; }, 30s, 100ms)) << record();
}

}  // namespace

namespace {

// The change of ID in the real program against the test rendezvous server:
// the server's result 4 is shown as "Too frequent" in the dialog, result 0
// closes it, and the program's ID (its home page, `--get-id`) is the new one.
class UiSettingsChangeId : public UiSettings {
 protected:
  e2etest::UserHost::OptionList start_options() override {
    return {{"custom-rendezvous-server", rendezvous_.address()}, {"key", rendezvous_.key()}};
  }
  testsupport::TestRendezvousServer rendezvous_;
};

TEST_F(UiSettingsChangeId, TooFrequentIsShownAndAnAcceptedIdReachesTheHomePage) {
  const std::string old_id = program_output("--get-id");
  click(*nav_entry("Security"));
  ASSERT_NO_FATAL_FAILURE(reveal("push button", "Change ID"));
  // Enabled once the host is registered with the server.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : window())
          if (n.role == "push button" && n.name == "Change ID" && n.showing && n.sensitive) return true;
        return false;
      },
      60s, 200ms))
      << failure_context();
  rendezvous_.script([](auto& s) { s.register_pk_results = {4}; });
  click(shown_node("push button", "Change ID"));
  click(shown_node("text", "Your new ID"));
  e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", "newid42"});
  click(shown_node("push button", "OK"));
  ASSERT_TRUE(testsupport::wait_until([&] { return page_label_any("Too frequent"); }, 60s, 100ms))
      << failure_context();

  click(shown_node("push button", "OK"));
  ASSERT_TRUE(testsupport::wait_until([&] { return !page_label_any("Your new ID"); }, 60s, 100ms))
      << "the dialog closes on success:\n" << failure_context();
  click(shown_node("page tab", "Home"));
  EXPECT_TRUE(testsupport::wait_until([&] { return page_label_any("newid42"); }, 30s, 200ms))
      << "the home page shows the new ID:\n" << failure_context();
  EXPECT_EQ(program_output("--get-id"), "newid42") << "was " << old_id;
}

}  // namespace

namespace {

// The second factor in the real program: the enable dialog's address holds
// the secret the core made; a code an authenticator computes from it turns
// the second factor on ("2fa" is stored), a wrong one is refused in the
// dialog with the reason.
TEST_F(UiSettings, ACodeFromTheShownSecretTurnsTheSecondFactorOn) {
  const auto device_file = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml"); };
  click(*nav_entry("Security"));
  // The Security card below brought up: the 2FA card then stands well
  // inside the window, not at its lower edge.
  ASSERT_NO_FATAL_FAILURE(reveal("check box", "Use IP whitelisting"));
  click(shown_node("check box", "Enable two-factor authentication"));
  std::string url;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : window())
          if (n.name.rfind("otpauth://", 0) == 0 && n.showing) url = n.name;
        return !url.empty();
      },
      30s, 100ms))
      << failure_context();
  // The dialog as the window check reads every window.
  EXPECT_EQ(e2etest::window_faults(bus_, ui_.display(), [&] { return e2etest::shown_dialog(window()); },
                                   "the dialog that turns the second factor on"),
            "");
  const auto at = url.find("secret=");
  ASSERT_NE(at, std::string::npos) << url;
  const std::string base32 = url.substr(at + 7, url.find('&', at) - at - 7);
  EXPECT_TRUE(page_label_any(base32)) << "the secret is shown for typing by hand";

  ASSERT_EQ(oath_init(), OATH_OK);
  char* secret = nullptr;
  size_t secret_len = 0;
  ASSERT_EQ(oath_base32_decode(base32.c_str(), base32.size(), &secret, &secret_len), OATH_OK) << base32;
  const auto code_now = [&] {
    char otp[7] = {};
    EXPECT_EQ(oath_totp_generate(secret, secret_len, time(nullptr), 30, 0, 6, otp), OATH_OK);
    return std::string(otp);
  };
  // A code no step near now gives.
  std::string wrong = "000000";
  while (wrong == code_now()) wrong = "111111";

  click(shown_node("text", "Verification code"));
  e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", wrong});
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return page_label_any("Can't verify the code. Check that code and local time settings are correct"); },
      30s, 100ms))
      << failure_context();
  EXPECT_EQ(device_file().find("2fa = "), std::string::npos) << device_file();

  e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "ctrl+a", "BackSpace"});
  e2etest::run_x_tool(ui_.display(), {"xdotool", "type", "--delay", "20", code_now()});
  EXPECT_TRUE(testsupport::wait_until([&] { return device_file().find("2fa = ") != std::string::npos; }, 30s, 100ms))
      << device_file() << failure_context();
  EXPECT_TRUE(testsupport::wait_until([&] { return !page_label_any("Verification code"); }, 30s, 100ms))
      << "the dialog closes:\n" << failure_context();
  free(secret);
  oath_done();
}

// The General tab's audio card over a sound server of the test's own with
// two null sinks: the card lists their monitors, and a choice is stored as
// the device option "audio-input".
class UiSettingsAudio : public UiSettings {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    if (!std::filesystem::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    pulse_ = std::make_unique<audiotest::PulseServer>(std::vector<std::string>{"nvsinka", "nvsinkb"}, ui_.uid());
    ASSERT_TRUE(pulse_->ok());
    UiSettings::SetUp();
  }
  e2etest::UserHost::Environment start_env() override {
    auto env = bus_.program_env();
    env["PULSE_SERVER"] = pulse_->server();
    return env;
  }
  std::unique_ptr<audiotest::PulseServer> pulse_;
};

TEST_F(UiSettingsAudio, TheCardListsTheSoundInputsAndStoresTheChoice) {
  const auto title = page_label("General");
  ASSERT_TRUE(title) << failure_context();
  reveal("combo box", "Audio input device");
  std::optional<AccessibleNode> combo;
  for (const auto& n : window())
    if (n.role == "combo box" && n.name == "Audio input device" && n.showing) combo = n;
  ASSERT_TRUE(combo) << failure_context();
  click(*combo);
  // The list: each sink's monitor.
  std::optional<AccessibleNode> entry;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : bus_.tree())
          if (n.role == "menu item" && n.name == "Monitor of nvsinkb" && n.showing && n.width > 0) entry = n;
        return entry.has_value();
      },
      30s, 100ms))
      << e2etest::describe(bus_.tree());
  click(*entry);
  const auto stored = [&] {
    return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml")
               .find("audio-input = 'Monitor of nvsinkb'") != std::string::npos;
  };
  EXPECT_TRUE(testsupport::wait_until(stored, 30s, 200ms))
      << testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml");
}

}  // namespace

namespace {

// LAN discovery switched on from the Security tab, across a real link: the
// host's main window (its host server inside) in one network namespace and
// a client's main window in another, joined by a veth pair. Turning "Deny
// LAN discovery" off stores "Y"; with that choice the host's installed
// program answers, the client's Discovered tab then shows the host, and
// Wake-on-LAN on its card sends the magic packet for the host's MAC
// address, which a socket on the host's side of the link receives.
constexpr const char* kLanHostMac = "02:4e:56:00:00:0d";

class UiSettingsLan : public UiSettings {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces and a user of its own need root";
    const std::string err = net_.set_up();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(client_x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    ASSERT_TRUE(client_bus_.ok()) << client_bus_.error();
    {
      testsupport::InNetns in_host(net_.host());
      ASSERT_TRUE(in_host.ok());
      auto st = ui_.start_main_window({}, bus_.program_env());
      ASSERT_TRUE(st) << st.error();
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return !window().empty(); }, 60s, 200ms)) << ui_.logs();
    open_settings();
  }
  void TearDown() override {
    if (client_) {
      client_->signal(SIGTERM);
      client_->wait(10s);
    }
    if (wol_ >= 0) ::close(wol_);
  }

  std::optional<AccessibleNode> client_node(const std::string& role, const std::string& name) const {
    for (const auto& n : client_bus_.tree())
      if (n.role == role && n.name == name && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  std::string client_log() { return client_ ? client_->stderr_so_far() : std::string(); }

  testsupport::VethPair net_{"nvw", "10.236.0.", kLanHostMac};
  testsupport::Xvfb client_x_{{"1280x800x24"}};
  e2etest::AtspiBus client_bus_;
  e2etest::Clicker client_click{client_bus_, [this] { return client_x_.display(); }};
  testsupport::TempDir client_home_{"nv-e2e-lan-client"};
  std::unique_ptr<testsupport::Child> client_;
  int wol_ = -1;
};

// The ID as the cards show it: digits in groups of three, the first group
// taking the remainder.
std::string grouped_id(const std::string& id) {
  const std::size_t first = id.size() % 3 == 0 ? 3 : id.size() % 3;
  std::string out = id.substr(0, first);
  for (std::size_t i = first; i < id.size(); i += 3) out += " " + id.substr(i, 3);
  return out;
}

TEST_F(UiSettingsLan, TheSwitchStoresYThePingIsAnsweredAndWakeOnLanSendsTheMagicPacket) {
  const std::string id = program_output("--get-id");
  ASSERT_FALSE(id.empty());
  const auto device_file = [&] { return testsupport::read_file(ui_.home() / ".config/norvalis/NorValis2.toml"); };
  const auto deny = [&]() -> std::optional<AccessibleNode> {
    for (const auto& n : window())
      if (n.role == "check box" && n.name == "Deny LAN discovery" && n.showing && n.width > 0) return n;
    return std::nullopt;
  };
  click(*nav_entry("Security"));
  ASSERT_NO_FATAL_FAILURE(reveal("check box", "Deny LAN discovery"));
  // Off by default: the switch that denies it shows on.
  ASSERT_TRUE(testsupport::wait_until([&] { auto d = deny(); return d && d->checked; }, 30s, 100ms))
      << failure_context();
  click(shown_node("check box", "Deny LAN discovery"));
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return device_file().find("enable-lan-discovery = 'Y'") != std::string::npos; }, 30s, 100ms))
      << device_file() << failure_context();
  EXPECT_TRUE(testsupport::wait_until([&] { auto d = deny(); return d && !d->checked; }, 20s, 100ms))
      << failure_context();

  // Only an installed program answers the LAN: the host's window, run from
  // the build tree, made the choice; the host server starts again from an
  // installed copy with it (and its ID, kept in its home).
  ASSERT_TRUE(ui_.stop());
  {
    testsupport::InNetns in_host(net_.host());
    ASSERT_TRUE(in_host.ok());
    ui_.run_installed();
    auto st = ui_.start({{"enable-lan-discovery", "Y"}});
    ASSERT_TRUE(st) << st.error();
  }

  // Where the magic packet goes: the broadcast port 9 on the host's side.
  {
    testsupport::InNetns in_host(net_.host());
    ASSERT_TRUE(in_host.ok());
    wol_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(wol_, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(9);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(wol_, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
  }
  {
    testsupport::InNetns in_client(net_.other());
    ASSERT_TRUE(in_client.ok());
    testsupport::ProcessOptions o = e2etest::ui_process_options(client_home_.path(), client_x_.display());
    for (const auto& [k, v] : client_bus_.program_env()) o.env[k] = v;
    client_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::build_path("runner/norvalis").string()}, o);
  }

  // Each visit of the Discovered tab runs a discovery: visits repeat until
  // the host's card shows (its listener may bind after the first run).
  std::optional<AccessibleNode> card;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto recent = client_node("toggle button", "Recent sessions");
        const auto discovered = client_node("toggle button", "Discovered");
        if (!recent || !discovered) return false;
        client_click(*recent);
        client_click(*discovered);
        return testsupport::wait_until([&] { return (card = client_node("label", grouped_id(id))).has_value(); }, 8s,
                                       200ms);
      },
      120s, 500ms))
      << "the host's card is not under Discovered\n"
      << e2etest::describe(client_bus_.tree()) << client_log() << ui_.logs();

  // Its "More" button (on the card's row, right of its title) opens the menu.
  std::optional<AccessibleNode> more;
  for (const auto& n : client_bus_.tree())
    if (n.role == "push button" && n.name == "More" && n.showing && n.x > card->x &&
        std::abs(n.centre_y() - card->centre_y()) < 30)
      more = n;
  ASSERT_TRUE(more) << e2etest::describe(client_bus_.tree());
  std::optional<AccessibleNode> wol;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if ((wol = client_node("menu item", "WOL"))) return true;
        client_click(*more);
        return testsupport::wait_until([&] { return (wol = client_node("menu item", "WOL")).has_value(); }, 5s,
                                       200ms);
      },
      30s, 200ms))
      << e2etest::describe(client_bus_.tree());
  client_click(*wol);

  // The magic packet: six 0xff bytes, then the host's MAC sixteen times.
  std::vector<std::uint8_t> expected(6, 0xff);
  std::uint8_t mac[6];
  ASSERT_EQ(std::sscanf(kLanHostMac, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                        &mac[5]),
            6);
  for (int i = 0; i < 16; ++i) expected.insert(expected.end(), mac, mac + 6);
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        std::uint8_t buf[512];
        const ssize_t n = ::recv(wol_, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, buf + n);
        return got == expected;
      },
      30s, 100ms))
      << "received " << got.size() << " bytes\n"
      << client_log();
}

}  // namespace
