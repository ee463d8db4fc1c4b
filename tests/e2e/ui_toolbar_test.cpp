// The session toolbar of the real norvalis program: a real host server on
// one X server, the program on another (with openbox), opened for the host's
// address. The toolbar docks at the top centre, collapses five seconds after
// the pointer went over the picture unless pinned, and is dragged by its grip
// to the left edge (multi-edge docking on), which is stored for the peer; its
// menus change the view style (a custom scale from the slider shows the
// picture at that percent), ask the host's encoder for the best image
// quality, send Ctrl+Alt+Del and the lock key to the host, store the trackpad
// speed given in its dialog and the "Show my cursor" option, open and close
// the chat window, and make the
// host capture its other monitor; the tab's menu hides and shows it; its
// recording button records the session into a file; its OS password types
// the saved password into the window focused on the host; its Close ends
// the session.
//
// The toolbar's buttons, its handle, menu entries and dialogs are found by
// their accessible names on the program's own accessibility bus, where they
// are on the screen as the program reports it; only the host's picture
// inside the window is looked at by its colours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_api_routes.h"
#include "atspi_tree.h"
#include "clicks.h"
#include "keyboard_walk.h"
#include "legibility.h"
#include "real_host.h"
#include "recording_files.h"
#include "test_api_server.h"
#include "test_support.h"
#include "translation_keys.h"
#include "x11_picture.h"
#include "x11_window.h"
#include "ui_program.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/Xrandr.h>

using namespace std::chrono_literals;

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

constexpr const char* kUiToolbarPassword = "Ui-Toolbar-3";
constexpr int kUiToolbarHostW = 3200, kHostH = 900;  // two monitors of 1600 x 900, larger than the window
// Quadrants of the host's screen: the left monitor shows 0 over 2, the right
// one 1 over 3.
constexpr std::uint32_t kUiToolbarQuadrants[4] = {0xD02020, 0x20C040, 0x2040E0, 0xE0C020};

using Box = e2etest::ColourBox;

// Where each colour shows on the screen, or right of `fromX` and below
// `fromY` (every second pixel for the fuzzy picture colours, every pixel for
// exact ones).
std::vector<Box> find_colours(const std::string& display, const std::vector<std::uint32_t>& colours, int tol,
                              int step, int fromX = 0, int fromY = 0) {
  std::vector<Box> boxes(colours.size());
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return boxes;
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img) {
    for (int y = fromY; y < a.height; y += step) {
      for (int x = fromX; x < a.width; x += step) {
        const std::uint32_t px = XGetPixel(img, x, y) & 0xFFFFFF;
        for (std::size_t q = 0; q < colours.size(); ++q) {
          if (e2etest::colour_near(px, colours[q], tol)) boxes[q].add(x, y);
        }
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return boxes;
}

// How many pixels of the area (x, y, w, h) show `colour`.
int count_colour(const std::string& display, int x, int y, int w, int h, std::uint32_t colour, int tol) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  int n = 0;
  if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap)) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) n += e2etest::colour_near(XGetPixel(img, i, j) & 0xFFFFFF, colour, tol) ? 1 : 0;
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return n;
}

// The host's screen as two monitors: the output's own on the left half and
// a second one on the right half. The monitors last while the connection
// that made them is open.
class TwoMonitors {
 public:
  explicit TwoMonitors(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    const Window root = DefaultRootWindow(dpy_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root);
    if (!res || res->noutput < 1) return;
    XRRMonitorInfo* left = XRRAllocateMonitor(dpy_, 1);
    *left = XRRMonitorInfo{XInternAtom(dpy_, "NV-LEFT", False), True, False, 1, 0, 0, kUiToolbarHostW / 2, kHostH, 160, 120,
                           left->outputs};
    left->outputs[0] = res->outputs[0];
    XRRMonitorInfo* right = XRRAllocateMonitor(dpy_, 0);
    *right = XRRMonitorInfo{XInternAtom(dpy_, "NV-RIGHT", False), False, False, 0, kUiToolbarHostW / 2, 0, kUiToolbarHostW / 2, kHostH,
                            160, 120, right->outputs};
    XRRSetMonitor(dpy_, root, left);
    XRRSetMonitor(dpy_, root, right);
    XSync(dpy_, False);
    int n = 0;
    XRRMonitorInfo* got = XRRGetMonitors(dpy_, root, True, &n);
    ok_ = n == 2;
    XRRFreeMonitors(got);
    XFree(left);
    XFree(right);
    XRRFreeScreenResources(res);
  }
  ~TwoMonitors() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }

 private:
  Display* dpy_ = nullptr;
  bool ok_ = false;
};

// A window on the host's display that records the keys it receives.
class KeyRecorder {
 public:
  explicit KeyRecorder(const std::string& display, int x = 0, int y = 0) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, 300, 200, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    // Under a window manager the window shows once the manager has framed
    // it, seconds later on a loaded machine; the focus goes only to a shown
    // window (X ends the program with BadMatch otherwise).
    // A manager that was still starting may drop the request: it is made
    // again every few seconds until the window shows.
    auto asked = std::chrono::steady_clock::now();
    viewable_ = testsupport::wait_until(
        [&] {
          XWindowAttributes a;
          XGetWindowAttributes(dpy_, win_, &a);
          if (a.map_state == IsViewable) return true;
          if (std::chrono::steady_clock::now() - asked > 3s) {
            ++map_requests_;
            XMapRaised(dpy_, win_);
            XSync(dpy_, False);
            asked = std::chrono::steady_clock::now();
          }
          return false;
        },
        30s, 10ms);
    if (!viewable_) return;
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~KeyRecorder() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  // Key presses so far: the key's name, with the modifiers held ("C" for
  // Control, "A" for Alt, "S" for Super) before it, like "CA+Delete".
  std::vector<std::string> presses() {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != KeyPress) continue;
      const KeySym sym = XLookupKeysym(&ev.xkey, 0);
      const char* name = XKeysymToString(sym);
      std::string mods;
      if (ev.xkey.state & ControlMask) mods += "C";
      if (ev.xkey.state & Mod1Mask) mods += "A";
      if (ev.xkey.state & Mod4Mask) mods += "S";
      got_.push_back(mods + "+" + (name ? name : "?"));
    }
    return got_;
  }
  bool ok() const { return dpy_ != nullptr && viewable_; }
  // How often the window was mapped again before it showed.
  int map_requests() const { return map_requests_; }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  bool viewable_ = false;
  int map_requests_ = 0;
  std::vector<std::string> got_;
};

// Whether a window manager runs on `display` (it names its check window on
// the root window).
bool window_manager_runs(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  const bool set = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0,
                                      1, False, XA_WINDOW, &type, &format, &n, &left, &data) == Success &&
                   type == XA_WINDOW && n == 1;
  if (data) XFree(data);
  XCloseDisplay(d);
  return set;
}

class UiToolbarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    if (!std::filesystem::exists("/usr/bin/openbox")) GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(local_x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    monitors_ = std::make_unique<TwoMonitors>(host_.display());
    ASSERT_TRUE(monitors_->ok());
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kUiToolbarHostW, kHostH, kUiToolbarQuadrants));
    auto st = host_.start(kUiToolbarPassword);
    ASSERT_TRUE(st) << st.error();
    ProcessOptions o;
    o.env["DISPLAY"] = local_x_.display();
    o.env["HOME"] = home_.path().string();
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, o);
  }

  void TearDown() override {
    stop_app();
    if (wm_) {
      wm_->signal(SIGTERM);
      wm_->wait(5s);
    }
  }

  void stop_app() {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait(10s);
    }
  }

  // `moreLocal`: further lines of the local options; `env`: further
  // variables of the program.
  void start_app(const std::string& moreLocal = "", const std::map<std::string, std::string>& env = {}) {
    const auto dir = home_.path() / ".config/norvalis";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "NorValis_local.toml")
        << "[options]\ninput-source = \"Input source 2\"\nallow-multi-edge-toolbar-dock = \"Y\"\n" << moreLocal;
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    for (const auto& [k, v] : env) o.env[k] = v;
    app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(),
                                                            "--connect", host_.address(), "--password", kUiToolbarPassword},
                                   o);
  }

  std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2etest::run_x_tool(local_x_.display(), argv).out;
  }
  void move(int x, int y) { xdo({"mousemove", std::to_string(x), std::to_string(y)}); }

  // The session window's client area on the screen.
  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Geometry session_window() {
    std::string id;
    testsupport::wait_until(
        [&] {
          std::istringstream in(xdo({"search", "--onlyvisible", "--name", "Remote Desktop"}));
          std::getline(in, id);
          return !id.empty();
        },
        60s, 100ms);
    Geometry g;
    if (id.empty()) return g;
    std::istringstream in(xdo({"getwindowgeometry", "--shell", id}));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (k == "X") g.x = v;
      if (k == "Y") g.y = v;
      if (k == "WIDTH") g.w = v;
      if (k == "HEIGHT") g.h = v;
    }
    return g;
  }

  std::vector<Box> picture() { return find_colours(local_x_.display(), {kUiToolbarQuadrants, kUiToolbarQuadrants + 4}, 28, 2); }

  std::string app_log() { return app_ ? app_->wait(1s).err : ""; }
  std::string log() { return app_ ? app_->stderr_so_far() : ""; }

  // What the program reports a toolbar menu showed when it last opened: its
  // labels in order ("---" a divider, " (disabled)" after an entry without
  // an action).
  std::size_t menu_reports(const std::string& menu) {
    const std::string l = log(), tag = "[Toolbar] menu \"" + menu + "\":";
    std::size_t n = 0;
    for (auto at = l.find(tag); at != std::string::npos; at = l.find(tag, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> menu_labels(const std::string& menu) {
    const std::string l = log(), tag = "[Toolbar] menu \"" + menu + "\":";
    const auto at = l.rfind(tag);
    if (at == std::string::npos) return {};
    const std::string line = l.substr(at + tag.size(), l.find('\n', at) - at - tag.size());
    std::vector<std::string> out;
    for (auto open = line.find(" ["); open != std::string::npos;) {
      const auto next = line.find("] [", open + 2);
      const auto close = next == std::string::npos ? line.rfind(']') : next;
      out.push_back(line.substr(open + 2, close - open - 2));
      open = next == std::string::npos ? std::string::npos : next + 1;
    }
    return out;
  }
  // ---- widgets by accessible name ----
  using Node = e2etest::AccessibleNode;

  // The first node on the screen of that role named `name` (or, with
  // `prefix`, whose name begins so).
  std::optional<Node> find(const std::string& role, const std::string& name, bool prefix = false) const {
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == role && (prefix ? n.name.rfind(name, 0) == 0 : n.name == name))
        return n;
    return std::nullopt;
  }
  // A menu's entry: its label, after the mark of a choice ("● ", "○ ")
  // where it has one.
  std::optional<Node> wait_for_entry(const std::string& entry, std::chrono::seconds within) const {
    std::optional<Node> got;
    const auto named = [&](const std::string& n) {
      return n == entry || (n.size() > entry.size() && n.compare(n.size() - entry.size(), entry.size(), entry) == 0 &&
                            n[n.size() - entry.size() - 1] == ' ');
    };
    testsupport::wait_until(
        [&] {
          for (const auto& n : bus_.tree())
            if (n.showing && n.width > 0 && n.role == "label" && named(n.name)) {
              got = n;
              return true;
            }
          return false;
        },
        within, 100ms);
    return got;
  }
  std::optional<Node> wait_for(const std::string& role, const std::string& name, std::chrono::seconds within = 20s,
                               bool prefix = false) const {
    std::optional<Node> got;
    testsupport::wait_until([&] { return (got = find(role, name, prefix)).has_value(); }, within, 100ms);
    return got;
  }
  bool wait_gone(const std::string& role, const std::string& name, std::chrono::seconds within = 20s) const {
    return testsupport::wait_until([&] { return !find(role, name).has_value(); }, within, 100ms);
  }
  std::string tree() const { return e2etest::describe(bus_.tree()); }

  // The expanded toolbar: its buttons in a row (or a column on a side edge)
  // with the pin button, in their order on the screen.
  struct Strip {
    std::vector<Node> buttons;
    const Node* named(const std::string& name) const {
      for (const auto& b : buttons)
        if (b.name == name) return &b;
      return nullptr;
    }
    const Node& pin() const { return buttons.front(); }
    const Node& close() const { return buttons.back(); }
    std::vector<std::string> names() const {
      std::vector<std::string> out;
      for (const auto& b : buttons) out.push_back(b.name);
      return out;
    }
  };
  std::optional<Strip> strip() const {
    const auto all = bus_.tree();
    const Node* pin = nullptr;
    for (const auto& n : all)
      if (n.showing && n.width > 0 && n.role == "toggle button" && (n.name == "Pin toolbar" || n.name == "Unpin toolbar"))
        pin = &n;
    if (!pin) return std::nullopt;
    Strip s;
    for (const auto& n : all) {
      // The pin is an on/off button, the others push buttons.
      if (!n.showing || n.width <= 0 || (n.role != "push button" && n.role != "toggle button")) continue;
      // In 64 bits: a node the toolkit has not placed yet reports INT_MIN.
      const auto off = [](int a, int b) { return std::llabs(static_cast<long long>(a) - b); };
      if (off(n.centre_y(), pin->centre_y()) <= 2 || off(n.centre_x(), pin->centre_x()) <= 2)
        s.buttons.push_back(n);
    }
    std::sort(s.buttons.begin(), s.buttons.end(),
              [](const Node& a, const Node& b) { return a.x + a.y < b.x + b.y; });
    if (s.buttons.empty() || s.buttons.back().name != "Close") return std::nullopt;
    return s;
  }
  // The buttons of the expanded toolbar on this session, in their order.
  const std::vector<std::string> kDocked{"Pin toolbar",       "Select monitor", "Control actions",
                                         "Display settings",  "Keyboard settings",
                                         "Chat",              "Start session recording", "Close"};
  // The toolbar expanded with these buttons; none when it does not come.
  std::optional<Strip> wait_for_strip(const std::vector<std::string>& names, std::chrono::seconds within = 60s) {
    std::optional<Strip> s;
    testsupport::wait_until([&] { return (s = strip()) && s->names() == names; }, within, 200ms);
    if (s && s->names() != names) s.reset();
    return s;
  }
  bool expanded() const { return strip().has_value(); }

  // Whether the session shows the host's picture (either monitor).
  bool picture_shows() {
    const auto p = picture();
    return (p[0].count >= 200 && p[2].count >= 200) || (p[1].count >= 200 && p[3].count >= 200);
  }
  // The expanded toolbar once it stands still: the same buttons at the same
  // places in two looks apart, its pin sensitive. None when it does not settle.
  std::optional<Strip> settled_strip(std::chrono::seconds within = 30s) const {
    std::optional<Strip> last, now;
    const auto same = [](const Strip& a, const Strip& b) {
      if (a.names() != b.names()) return false;
      for (std::size_t i = 0; i < a.buttons.size(); ++i)
        if (a.buttons[i].x != b.buttons[i].x || a.buttons[i].y != b.buttons[i].y) return false;
      return true;
    };
    const bool settled = testsupport::wait_until(
        [&] {
          now = strip();
          const bool still = now && last && now->pin().sensitive && same(*now, *last);
          last = now;
          return still;
        },
        within, 300ms);
    return settled ? now : std::nullopt;
  }
  // Pins the toolbar; whether it says "Unpin toolbar" then. The press waits
  // for the host's picture and for the strip to stand still: until the first
  // frame the session's view is still laid out, and a press then lands where
  // a button was. A press that still misses is made again; one that took is
  // never pressed again.
  bool pin_toolbar() {
    testsupport::wait_until([&] { return picture_shows(); }, 60s, 200ms);
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (find("toggle button", "Unpin toolbar")) return true;
      const auto s = settled_strip();
      if (!s) return false;
      click(s->pin());
      if (wait_for("toggle button", "Unpin toolbar", 10s)) return true;
    }
    return find("toggle button", "Unpin toolbar").has_value();
  }

  // Presses the toolbar's button `button` and waits for its menu to show
  // `entry`; the entry. A press that does not open the menu (on a busy
  // machine the last menu's popup may still hold the pointer and take it)
  // is made again.
  std::optional<Node> open_menu(const std::string& button, const std::string& entry) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto s = strip();
      if (!s || !s->named(button)) return std::nullopt;
      click(*s->named(button));
      if (auto e = wait_for_entry(entry, 8s)) return e;
    }
    return std::nullopt;
  }
  // Opens the menu and presses its entry.
  bool press_entry(const std::string& button, const std::string& entry) {
    auto e = open_menu(button, entry);
    if (!e) return false;
    click(*e);
    return true;
  }

  // The first shown window whose title matches `name`; empty when none
  // comes within the time.
  std::string wait_window(const std::string& name, std::chrono::seconds within = 60s) {
    std::string id;
    testsupport::wait_until(
        [&] {
          std::istringstream in(xdo({"search", "--onlyvisible", "--name", name}));
          std::getline(in, id);
          return !id.empty();
        },
        within, 100ms);
    return id;
  }
  // With NV_TOOLBAR_SHOTS set, the local screen saved as <dir>/<name>.png.
  void shot(const std::string& name) {
    const char* dir = getenv("NV_TOOLBAR_SHOTS");
    if (!dir) return;
    ProcessOptions o;
    o.env["DISPLAY"] = local_x_.display();
    testsupport::run_process({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"}, o);
  }

  // The program's account server: `api`.
  // The windows' own settings and the host server's (the windows' status
  // link to the host server takes its options in place of theirs, as both
  // read one configuration for a user in use).
  void use_api_server(const testsupport::TestApiServer& api) {
    const auto config = home_.path() / ".config/norvalis";
    std::filesystem::create_directories(config);
    std::ofstream(config / "NorValis2.toml") << "[options]\napi-server = \"" << api.url() << "\"\n";
    const auto set = host_.command({"--option", "api-server", api.url()});
    ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
  }

  std::string stored_peer_option(const std::string& key) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path() / ".config")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
      }
    }
    return "";
  }

  e2etest::RealHost host_{"3200x900x24"};
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  testsupport::TempDir home_{"NvUiToolbar"};
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return local_x_.display(); }};
  std::unique_ptr<TwoMonitors> monitors_;
  std::unique_ptr<Child> wm_, app_;
};

TEST_F(UiToolbarTest, DocksCollapsesPinsDragsAndItsMenusReachTheHost) {
  move(2, 2);  // off the picture: no automatic collapse yet
  start_app();
  Geometry win = session_window();
  ASSERT_GT(win.w, 0) << app_log();

  // Docked at the top, centred, over the host's left monitor: pin, monitor,
  // control, display, keyboard, chat, recording and close.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto p = picture();
        return p[0].count >= 200 && p[2].count >= 200;
      },
      60s, 200ms))
      << app_log() << host_.logs();
  auto docked = wait_for_strip(kDocked);
  shot("0-docked");
  ASSERT_TRUE(docked) << "the toolbar's buttons: " << ::testing::PrintToString(strip() ? strip()->names() : std::vector<std::string>{})
                      << "\n" << tree() << log();
  const Node close = docked->close();
  const int stripLeft = docked->pin().x, stripRight = close.x + close.width;
  EXPECT_NEAR((stripLeft + stripRight) / 2.0, win.x + win.w / 2.0, 6);
  EXPECT_LT(close.y - win.y, 80);

  // The pointer over the picture: five seconds later the toolbar collapses.
  const auto entered = std::chrono::steady_clock::now();
  move(win.x + win.w / 2, win.y + win.h * 2 / 3);
  move(win.x + win.w / 2 + 2, win.y + win.h * 2 / 3);
  ASSERT_TRUE(testsupport::wait_until([&] { return !expanded(); }, 15s, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - entered, 4500ms);

  shot("1-collapsed");
  // The handle alone at the top: its "Show toolbar" expands the toolbar again.
  auto show = wait_for("push button", "Show toolbar");
  ASSERT_TRUE(show) << tree();
  click(*show);
  ASSERT_TRUE(testsupport::wait_until([&] { return expanded(); }, 10s, 100ms)) << tree();

  // Pinned, it stays however long the pointer rests on the picture.
  EXPECT_TRUE(pin_toolbar()) << tree();
  move(win.x + win.w / 2, win.y + win.h * 2 / 3);
  move(win.x + win.w / 2 + 2, win.y + win.h * 2 / 3);
  EXPECT_FALSE(testsupport::wait_until([&] { return !expanded(); }, 7s, 200ms));

  shot("2-pinned");
  // "Scale original" in the display menu: the host's monitor at 1:1.
  const Box before = picture()[0];
  ASSERT_TRUE(press_entry("Display settings", "Scale original")) << tree();
  // A window on the host (which records keys below) also brings new frames.
  KeyRecorder keys(host_.display());
  ASSERT_TRUE(keys.ok());
  Box after;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        after = picture()[0];
        return after.height() > before.height() + 15;  // 1:1: taller than fitted into the window
      },
      20s, 200ms))
      << "red quadrant " << before.height() << " -> " << after.height();
  shot("2b-original");

  // The display menu's "Image quality" submenu: "Good image quality"
  // reaches the host's encoder.
  ASSERT_TRUE(press_entry("Display settings", "Image quality")) << tree();
  shot("2a-quality-menu");
  auto best = wait_for_entry("Good image quality", 10s);
  ASSERT_TRUE(best) << tree();
  click(*best);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return host_.logs().find("asks image quality 4") != std::string::npos; }, 20s, 100ms))
      << host_.logs();
  EXPECT_EQ(stored_peer_option("image_quality"), "'best'");

  // "Scale custom": the menu stays open and brings its scale slider, at
  // 100 % one third along. Pressed at about a sixth, the slider asks for
  // about 50 %: the picture shrinks to half its 1:1 size and the percent is
  // stored.
  ASSERT_TRUE(press_entry("Display settings", "Scale custom")) << tree();
  auto slider = wait_for("slider", "Custom scale slider", 5s);
  shot("2c-custom");
  ASSERT_TRUE(slider) << tree();
  EXPECT_EQ(slider->description, "100%");
  // The knob (about 20 wide) travels the slider's width less its own; the
  // trough runs along the slider's lower part, under the value.
  const int knob = 20;
  click(static_cast<int>(slider->x + knob / 2 + (slider->width - knob) * 0.158), slider->y + slider->height * 3 / 4);
  // The percent the slider asked for is stored for the peer, and the
  // picture takes it: the host's red half (450 high at 1:1) shows that many
  // hundredths as high, right of the host's own black window and left of the
  // menu.
  int stored = 0;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const std::string v = stored_peer_option("custom_scale_percent");
        stored = std::atoi(v.c_str() + (v.empty() || std::isdigit(static_cast<unsigned char>(v[0])) ? 0 : 1));
        return stored > 0;
      },
      10s, 100ms));
  EXPECT_NEAR(stored, 50, 15);
  int redColumn = 0;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        redColumn = count_colour(local_x_.display(), win.x + 500, win.y, 1, win.h, kUiToolbarQuadrants[0], 28);
        return std::abs(redColumn - 450 * stored / 100) <= 6;
      },
      20s, 200ms))
      << "red half " << redColumn << " high at " << stored << "%";
  shot("2d-custom-half");
  // Beside the slider, the decrease and increase buttons, which show
  // glyphs, are said by their signs with their tips; "+" steps one percent
  // up.
  for (const auto& [spoken, tip] : {std::pair{"\u2212", "Decrease"}, std::pair{"+", "Increase"}}) {
    auto button = wait_for("push button", spoken, 5s);
    ASSERT_TRUE(button) << tree();
    EXPECT_EQ(button->description, tip);
  }
  click(*wait_for("push button", "+", 5s));
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto now = find("slider", "Custom scale slider");
        return now && now->description == std::to_string(stored + 1) + "%";
      },
      10s, 100ms))
      << tree();
  xdo({"key", "Escape"});
  EXPECT_TRUE(wait_gone("slider", "Custom scale slider", 10s));

  // Control actions: Ctrl+Alt+Del and the lock key reach the host's focused
  // window.
  ASSERT_TRUE(press_entry("Control actions", "Insert Ctrl + Alt + Del")) << tree();
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto p = keys.presses();
        return std::find(p.begin(), p.end(), "CA+Delete") != p.end();
      },
      10s, 50ms))
      << ::testing::PrintToString(keys.presses());
  ASSERT_TRUE(press_entry("Control actions", "Insert lock")) << tree();
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto p = keys.presses();
        return std::find(p.begin(), p.end(), "S+l") != p.end();
      },
      10s, 50ms))
      << ::testing::PrintToString(keys.presses());

  // The tab's right-click menu hides the toolbar and shows it again.
  const auto tabMenuEntry = [&](const std::string& entry) {
    // The tab's label, its tooltip the whole label.
    std::optional<Node> tab;
    testsupport::wait_until(
        [&] {
          for (const auto& n : bus_.tree())
            if (n.showing && n.role == "label" && !n.name.empty() && n.description == n.name &&
                n.name.find(std::to_string(host_.port())) != std::string::npos)
              tab = n;
          return tab.has_value();
        },
        10s, 100ms);
    if (!tab) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(*tab, {.button = 3});
      if (auto e = wait_for_entry(entry, 5s)) {
        click(*e);
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(tabMenuEntry("Hide toolbar")) << tree();
  EXPECT_TRUE(testsupport::wait_until([&] { return !expanded(); }, 10s, 100ms));
  ASSERT_TRUE(tabMenuEntry("Show toolbar")) << tree();
  EXPECT_TRUE(testsupport::wait_until([&] { return expanded(); }, 10s, 100ms));

  // The keyboard menu's "Trackpad speed": its dialog stores what it is
  // given. The field's text replaced, Enter submits it.
  ASSERT_TRUE(press_entry("Keyboard settings", "Trackpad speed")) << tree();
  shot("3b-trackpad-dialog");
  auto field = wait_for("text", "Trackpad speed", 10s);
  ASSERT_TRUE(field) << tree();
  ASSERT_TRUE(wait_for("label", "OK", 5s)) << tree();
  click(*field);
  xdo({"key", "ctrl+a"});
  xdo({"type", "250"});
  xdo({"key", "Return"});
  EXPECT_TRUE(testsupport::wait_until([&] { return stored_peer_option("trackpad-speed") == "250"; }, 10s, 100ms))
      << stored_peer_option("trackpad-speed");
  EXPECT_TRUE(wait_gone("label", "OK", 10s)) << tree();

  // "Show my cursor" stores the option sent to the host, and with it the
  // view-only mode.
  ASSERT_TRUE(press_entry("Keyboard settings", "Show my cursor")) << tree();
  EXPECT_TRUE(testsupport::wait_until([&] { return stored_peer_option("show_my_cursor") == "true"; }, 10s, 100ms))
      << stored_peer_option("show_my_cursor");
  EXPECT_TRUE(testsupport::wait_until([&] { return stored_peer_option("view_only") == "true"; }, 10s, 100ms));
  shot("3c-show-my-cursor");

  // "Text chat" opens the chat window (its message field) below the
  // toolbar, and closes it the second time.
  ASSERT_TRUE(press_entry("Chat", "Text chat")) << tree();
  auto chat = wait_for("text", "Write a message", 5s);
  EXPECT_TRUE(chat) << tree();
  if (chat) {
    EXPECT_GT(chat->y, close.y + close.height);
  }
  shot("3d-chat");
  ASSERT_TRUE(press_entry("Chat", "Text chat")) << tree();
  EXPECT_TRUE(wait_gone("text", "Write a message", 5s)) << tree();

  // Dragged by its grip (the handle's dots, which a screen reader passes
  // over) to the left edge.
  auto grip = wait_for("redundant object", "");
  ASSERT_TRUE(grip) << tree();
  const int gx = grip->centre_x(), gy = grip->centre_y();
  xdo({"mousemove", std::to_string(gx), std::to_string(gy)});
  xdo({"mousedown", "1"});
  for (int i = 1; i <= 10; ++i) {
    move(gx - (gx - win.x - 6) * i / 10, gy + (win.h / 2 - gy + win.y) * i / 10);
  }
  xdo({"mouseup", "1"});
  std::optional<Strip> left;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        left = strip();
        return left && left->close().x - win.x < 12 && left->close().y > left->pin().y;
      },
      10s, 100ms))
      << tree();
  shot("4-dragged");
  EXPECT_EQ(stored_peer_option("remote-menubar-edge"), "'left'");

  // The monitor menu (its menu beside the strip on this edge): a row of
  // numbered monitor buttons; "#2 monitor" makes the host capture its right
  // monitor.
  std::optional<Node> second;
  for (int attempt = 0; attempt < 3 && !second; ++attempt) {
    const auto s = strip();
    ASSERT_TRUE(s && s->named("Select monitor")) << tree();
    click(*s->named("Select monitor"));
    testsupport::wait_until(
        [&] {
          for (const auto& n : bus_.tree())
            if (n.showing && n.role == "push button" && n.name.find('2') != std::string::npos &&
                n.name.find("monitor") != std::string::npos)
              second = n;
          return second.has_value();
        },
        8s, 100ms);
  }
  shot("4a-monitor-menu");
  ASSERT_TRUE(second) << tree();
  click(*second);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return host_.logs().find("current=1, origin: (1600, 0)") != std::string::npos; }, 20s, 200ms))
      << host_.logs();

  // Close ends the session.
  auto s = strip();
  ASSERT_TRUE(s) << tree();
  click(s->close());
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return host_.logs().find("Connection closed") != std::string::npos; }, 30s, 100ms))
      << host_.logs();

  // Opened again: the next session shows the host's picture (either monitor);
  // the toolbar, where it shows expanded, sits on the edge stored for this
  // peer (collapsed, only its handle shows there).
  if (app_->running() && app_->wait(10s).timed_out) {
    app_->signal(SIGTERM);
    app_->wait(10s);
  }
  start_app();
  win = session_window();
  ASSERT_GT(win.w, 0) << app_log();
  std::optional<Strip> reopened;
  const bool reopenedShows = testsupport::wait_until(
      [&] {
        const auto p = picture();
        const bool shown = (p[0].count >= 200 && p[2].count >= 200) || (p[1].count >= 200 && p[3].count >= 200);
        reopened = strip();
        return shown;
      },
      60s, 200ms);
  shot("5-reopened");
  ASSERT_TRUE(reopenedShows) << app_log() << host_.logs();
  if (reopened) {
    EXPECT_LT(reopened->close().x - win.x, 12) << reopened->close().x << "," << reopened->close().y;
  }
}

// Every entry of "Control Actions" for a Linux host with every permission is
// there and enabled, and the entries do their actions: the peer's
// file-transfer, camera, terminal and port-forward windows open, the local
// clipboard is typed on the host, the dialogs behind OS Password and restart
// show, and a screenshot of the host is copied to the clipboard and saved.
// Switch Sides is offered on this session by address too, the only one to
// its peer. No menu of the toolbar shows a raw translation key.
TEST_F(UiToolbarTest, ControlActionsDoWhatTheyNameAndNoMenuShowsARawKey) {
  move(2, 2);
  start_app();
  const Geometry win = session_window();
  ASSERT_GT(win.w, 0) << log();
  ASSERT_TRUE(wait_for_strip(kDocked))
      << tree() << log() << host_.logs();
  // Pinned, so that it stays while other windows come and go.
  ASSERT_TRUE(pin_toolbar()) << tree();
  std::string sessionWindow = wait_window("Remote Desktop");
  ASSERT_FALSE(sessionWindow.empty());

  // Opens a menu and answers what it reported.
  const auto openMenu = [&](const std::string& menu, const std::string& button) {
    const std::size_t before = menu_reports(menu);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto s = strip();
      EXPECT_TRUE(s && s->named(button)) << tree();
      if (!s || !s->named(button)) return std::vector<std::string>{};
      click(*s->named(button));
      if (testsupport::wait_until([&] { return menu_reports(menu) > before; }, 8s, 100ms)) break;
    }
    EXPECT_GT(menu_reports(menu), before) << menu;
    return menu_labels(menu);
  };
  const auto pressControl = [&](const std::string& label) {
    ASSERT_TRUE(press_entry("Control actions", label)) << label << "\n" << tree();
  };

  const auto controls = openMenu("Control Actions", "Control actions");
  shot("6-control-actions");
  // As the English table words them.
  EXPECT_EQ(controls, (std::vector<std::string>{"OS password", "Send clipboard keystrokes", "Transfer file",
                                                "View camera", "Terminal (beta)", "TCP tunneling", "Note", "---",
                                                "Insert Ctrl + Alt + Del", "Restart remote device", "Insert lock",
                                                "Switch sides", "Refresh", "Take screenshot"}));
  xdo({"key", "Escape"});
  EXPECT_TRUE(wait_gone("label", "Take screenshot", 10s));

  // The local clipboard's text is typed on the host.
  KeyRecorder keys(host_.display());
  ASSERT_TRUE(keys.ok());
  ProcessOptions clip;
  clip.env["DISPLAY"] = local_x_.display();
  clip.stdin_data = "nv7";
  ASSERT_EQ(testsupport::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-i"}, clip).exit_code, 0);
  pressControl("Send clipboard keystrokes");
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto p = keys.presses();
        return std::find(p.begin(), p.end(), "+7") != p.end() && std::find(p.begin(), p.end(), "+n") != p.end();
      },
      15s, 50ms))
      << ::testing::PrintToString(keys.presses()) << "\n" << log() << host_.logs();
  shot("6k-typed");

  // The dialogs: each shows its confirming button and its Cancel, and
  // Escape (or else its Cancel) closes it without acting.
  for (const char* entry : {"OS password", "Restart remote device"}) {
    pressControl(entry);
    auto cancel = wait_for("label", "Cancel", 10s);
    EXPECT_TRUE(cancel) << entry << "\n" << tree();
    shot(std::string("6a-") + entry);
    xdo({"key", "Escape"});
    if (cancel && !wait_gone("label", "Cancel", 3s)) click(*cancel);
    EXPECT_TRUE(wait_gone("label", "Cancel", 10s)) << entry;
  }
  // The peer's other windows open, one for each (a terminal's is titled by
  // the peer and the program's name alone).
  const std::pair<const char*, const char*> siblings[] = {{"Transfer file", "File Transfer"},
                                                          {"View camera", "View Camera"},
                                                          {"Terminal (beta)", "^[^ ]+ - NorValis$"},
                                                          {"TCP tunneling", "Port Forward"}};
  for (const auto& [entry, title] : siblings) {
    pressControl(entry);
    EXPECT_FALSE(wait_window(title).empty()) << entry << " opened no \"" << title << "\" window\n" << log();
    shot(std::string("6b-") + title);
    // The session's window in front again, its toolbar where it was.
    xdo({"windowactivate", "--sync", sessionWindow});
    EXPECT_TRUE(testsupport::wait_until([&] { return expanded(); }, 10s, 100ms));
  }

  // A screenshot of the host: "Copy to clipboard" puts the PNG on the
  // clipboard, "Save as..." writes it where the file chooser says.
  pressControl("Take screenshot");
  auto copy = wait_for("label", "Copy to clipboard", 30s);
  ASSERT_TRUE(copy) << tree() << log() << host_.logs();
  click(*copy);
  std::string pasted;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        pasted = testsupport::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, clip)
                     .out;
        return pasted.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
      },
      20s, 200ms))
      << pasted.size() << " bytes on the clipboard\n" << log();

  EXPECT_TRUE(wait_gone("label", "Copy to clipboard", 10s));
  pressControl("Take screenshot");
  auto saveAs = wait_for("label", "Save as", 30s, true);
  shot("6c-screenshot-dialog");
  ASSERT_TRUE(saveAs) << tree() << log() << host_.logs();
  click(*saveAs);
  const std::string chooser = wait_window("Save as", 20s);
  ASSERT_FALSE(chooser.empty()) << log();
  xdo({"windowactivate", "--sync", chooser});
  // The chooser's name field has the keyboard before a name is typed:
  // keys typed earlier go to whatever the dialog focused meanwhile.
  const auto name_field_has_keyboard = [&] {
    return testsupport::wait_until(
        [&] {
          const auto all = bus_.tree();
          const auto* f = e2etest::focused_node(all);
          return f && f->role == "text";
        },
        20s, 200ms);
  };
  EXPECT_TRUE(name_field_has_keyboard()) << tree();
  const auto saved = home_.path() / "host-shot.png";
  xdo({"key", "ctrl+a"});
  xdo({"type", saved.string()});
  xdo({"key", "Return"});
  std::string png;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        png = std::filesystem::exists(saved) ? testsupport::read_file(saved) : "";
        return png.rfind("\x89PNG\r\n\x1a\n", 0) == 0 && png.size() > 1000;
      },
      20s, 200ms))
      << png.size() << " bytes in " << saved << "\n" << log();

  // The chooser opens in the user's Pictures folder with the suggested
  // name's stem selected: a name typed over it that ends in ".png" names
  // the file as typed, not with the extension twice.
  const auto pictures = home_.path() / "Pictures";
  std::filesystem::create_directories(pictures);
  EXPECT_TRUE(wait_gone("label", "Save as...", 10s));
  xdo({"windowactivate", "--sync", sessionWindow});
  pressControl("Take screenshot");
  saveAs = wait_for("label", "Save as", 30s, true);
  ASSERT_TRUE(saveAs) << tree() << log();
  click(*saveAs);
  const std::string second = wait_window("Save as", 20s);
  ASSERT_FALSE(second.empty()) << log();
  xdo({"windowactivate", "--sync", second});
  EXPECT_TRUE(name_field_has_keyboard()) << tree();
  xdo({"type", "shot1.png"});
  xdo({"key", "Return"});
  EXPECT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(pictures / "shot1.png"); }, 20s, 200ms))
      << testsupport::run_process({"/bin/ls", "-aR", home_.path().string()}).out << log();
  EXPECT_FALSE(std::filesystem::exists(pictures / "shot1.png.png"));

  // Every menu's labels are translated texts, none a raw key.
  xdo({"windowactivate", "--sync", sessionWindow});
  ASSERT_TRUE(testsupport::wait_until([&] { return expanded(); }, 10s, 100ms));
  const std::pair<const char*, const char*> menus[] = {{"Control Actions", "Control actions"},
                                                       {"Display Settings", "Display settings"},
                                                       {"Keyboard Settings", "Keyboard settings"},
                                                       {"Chat", "Chat"},
                                                       {"Select Monitor", "Select monitor"}};
  for (const auto& [menu, button] : menus) {
    const auto labels = openMenu(menu, button);
    EXPECT_FALSE(labels.empty()) << menu;
    for (const auto& l : labels) {
      if (l == "---") continue;  // a divider
      EXPECT_FALSE(testsupport::looks_like_translation_key(l)) << menu << ": " << l;
    }
    // Both sides have a file clipboard: files may be copied and pasted.
    if (std::string_view(menu) == "Display Settings") {
      EXPECT_NE(std::find(labels.begin(), labels.end(), "Enable file copy and paste"), labels.end());
    }
    xdo({"key", "Escape"});
  }
}

// Note without a signed-in account: the login dialog comes first, and
// cancelling it ends there; signed in from it, the main window reads the new user
// from the account server and the note dialog opens, whose OK sends the
// typed note to the server's audit record of the connection. Signed in, Note
// opens the note dialog at once.
TEST_F(UiToolbarTest, NoteSignsInFirstAndTheMainWindowReadsTheNewUser) {
  testsupport::TestApiServer api(testsupport::TestApiServer::Scheme::Https);
  ASSERT_EQ(api.error(), "");
  testsupport::AccountApiRoutes routes(api);
  routes.addUser({.name = "ann", .password = "pw", .displayName = "Ann"});
  api.set("POST", "/api/audit/conn", {200, ""});
  use_api_server(api);
  move(2, 2);
  start_app("", {{"SSL_CERT_FILE", api.cert_file()}});
  ASSERT_GT(session_window().w, 0) << log();
  ASSERT_TRUE(wait_for_strip(kDocked))
      << tree() << log() << host_.logs();
  // Pinned, so that it stays while the pointer is over the dialogs.
  ASSERT_TRUE(pin_toolbar()) << tree();

  // A shown node of any role named so.
  // A shown field of the login dialog, by its title.
  const auto named = [&](const std::string& name) -> std::optional<Node> {
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.name == name && (n.role == "text" || n.role == "password text")) return n;
    return std::nullopt;
  };
  const auto waitNamed = [&](const std::string& name) {
    std::optional<Node> got;
    testsupport::wait_until([&] { return (got = named(name)).has_value(); }, 30s, 100ms);
    return got;
  };
  const auto typeInto = [&](const Node& field, const std::string& text) {
    click(field);
    xdo({"key", "ctrl+a", "BackSpace"});
    xdo({"type", "--delay", "20", text});
  };

  ASSERT_TRUE(press_entry("Control actions", "Note")) << tree();
  auto user = waitNamed("E-mail");
  ASSERT_TRUE(user) << tree() << log();
  xdo({"key", "Escape"});  // the dialog's cancel
  ASSERT_TRUE(testsupport::wait_until([&] { return !named("E-mail"); }, 20s, 100ms)) << tree();
  EXPECT_FALSE(find("push button", "OK")) << "a note dialog after a cancelled login\n" << tree();
  EXPECT_TRUE(api.requests("POST", "/api/login").empty());

  ASSERT_TRUE(press_entry("Control actions", "Note")) << tree();
  user = waitNamed("E-mail");
  ASSERT_TRUE(user) << tree() << log();
  typeInto(*user, "ann");
  auto password = waitNamed("Password");
  ASSERT_TRUE(password) << tree();
  typeInto(*password, "pw");
  xdo({"key", "Return"});  // Enter signs in

  // The main window was asked, and asked the server who is signed in now.
  ASSERT_TRUE(api.wait_for("POST", "/api/currentUser", 1, 30s)) << log();
  const auto asked = api.requests("POST", "/api/currentUser").front();
  const auto bearer = asked.headers.find("authorization");
  ASSERT_NE(bearer, asked.headers.end());
  EXPECT_TRUE(routes.tokenValid(bearer->second.substr(std::string("Bearer ").size()))) << bearer->second;
  EXPECT_NE(log().find("[Main] call refresh_current_user with args  from window "), std::string::npos) << log();

  // The note dialog: the keyboard in its note, read as every window is;
  // OK sends what was typed.
  auto ok = wait_for("push button", "OK", 30s);
  ASSERT_TRUE(ok) << tree() << log();
  const auto dialog = [&] { return e2etest::shown_dialog(bus_.tree()); };
  EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::focus_on(dialog(), "text", "Note"); }, 20s, 100ms))
      << "the note has no focus:\n" << e2etest::describe(dialog());
  EXPECT_EQ(e2etest::window_faults(bus_, local_x_.display(), dialog, "the note dialog"), "");
  auto field = waitNamed("Note");
  ASSERT_TRUE(field) << tree();
  typeInto(*field, "fixed the printer");
  click(*ok);
  ASSERT_TRUE(api.wait_for("POST", "/api/audit/conn", 1, 30s)) << log();
  const auto note = nlohmann::json::parse(api.requests("POST", "/api/audit/conn").front().body, nullptr, false);
  EXPECT_EQ(note.value("note", ""), "fixed the printer") << note.dump();
  EXPECT_EQ(note.value("id", ""), host_.address()) << note.dump();
  EXPECT_TRUE(wait_gone("push button", "OK", 10s)) << tree();

  // Signed in now: the note dialog at once; Escape closes it unsent.
  ASSERT_TRUE(press_entry("Control actions", "Note")) << tree();
  EXPECT_TRUE(wait_for("push button", "OK", 30s)) << tree();
  EXPECT_FALSE(named("E-mail"));
  EXPECT_EQ(api.requests("POST", "/api/login").size(), 1u);
  xdo({"key", "Escape"});
  EXPECT_TRUE(wait_gone("push button", "OK", 10s)) << tree();
  EXPECT_EQ(api.requests("POST", "/api/audit/conn").size(), 1u);
}

// The toolbar from the keyboard: from its first button Tab goes through
// every button of the strip and of its handle to the remote view (whose
// keys, Tab too, then go to the peer), Shift+Tab back through the window's
// title strip; Enter presses the focused button and the focus stays at its
// place. Every button has a name a screen reader can say and a tooltip.
// With session shortcuts on, a Control Actions entry whose action is bound
// shows its combination on its own row, after its label; an entry whose
// action is unbound shows none.
TEST_F(UiToolbarTest, ControlActionsShowTheCombinationsBoundToThem) {
  move(2, 2);
  start_app(R"(keyboard-shortcuts = '{"enabled":true,"pass_through":false,"bindings":[)"
            R"({"action":"screenshot","mods":["primary","alt","shift"],"key":"p"},)"
            R"({"action":"send_ctrl_alt_del","mods":["primary","alt"],"key":"delete"}]}')"
            "\n");
  ASSERT_TRUE(wait_for_strip(kDocked))
      << tree() << log() << host_.logs();
  ASSERT_TRUE(open_menu("Control actions", "Take screenshot")) << tree();
  ASSERT_TRUE(wait_for("label", "Ctrl+Alt+Shift+P", 10s)) << tree();
  // The labels on the row of each entry, left to right.
  const auto row = [&](const std::string& entry) {
    const auto all = bus_.tree();
    std::vector<Node> labels;
    const Node* at = nullptr;
    for (const auto& n : all)
      if (n.showing && n.width > 0 && n.role == "label" && n.name == entry) at = &n;
    if (!at) return std::vector<std::string>{};
    for (const auto& n : all)
      if (n.showing && n.width > 0 && n.role == "label" && std::abs(n.centre_y() - at->centre_y()) <= 3)
        labels.push_back(n);
    std::sort(labels.begin(), labels.end(), [](const Node& a, const Node& b) { return a.x < b.x; });
    std::vector<std::string> names;
    for (const auto& n : labels) names.push_back(n.name);
    return names;
  };
  EXPECT_EQ(row("Take screenshot"), (std::vector<std::string>{"Take screenshot", "Ctrl+Alt+Shift+P"})) << tree();
  EXPECT_EQ(row("Insert Ctrl + Alt + Del"), (std::vector<std::string>{"Insert Ctrl + Alt + Del", "Ctrl+Alt+Del"}));
  EXPECT_EQ(row("Refresh"), (std::vector<std::string>{"Refresh"}));
  EXPECT_EQ(row("Insert lock"), (std::vector<std::string>{"Insert lock"}));
  shot("control-actions-shortcuts");
}

TEST_F(UiToolbarTest, TabReachesEveryButtonAndEnterPressesIt) {
  move(2, 2);
  start_app();
  ASSERT_GT(session_window().w, 0) << log();
  auto docked = wait_for_strip(kDocked);
  ASSERT_TRUE(docked) << tree() << log() << host_.logs();
  const std::string app = docked->pin().app;
  const auto window = [&] {
    std::vector<Node> out;
    for (const auto& n : bus_.tree())
      if (n.app == app) out.push_back(n);
    return out;
  };
  const e2etest::TabWalker walk(local_x_.display(), window);
  ASSERT_TRUE(bus_.grab_focus(docked->pin()));
  // Asked again while it has not arrived: on a loaded machine the window
  // manager may activate the session window only after the first ask.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (walk.current().starts_with("toggle button 'Pin toolbar'")) return true;
        (void)bus_.grab_focus(docked->pin());
        return false;
      },
      40s, 250ms))
      << walk.current();

  // Enter pins it, and the focus stays on the pin.
  xdo({"key", "Return"});
  ASSERT_TRUE(wait_for("toggle button", "Unpin toolbar", 10s)) << tree();
  EXPECT_TRUE(testsupport::wait_until([&] { return walk.current().starts_with("toggle button 'Unpin toolbar'"); }, 10s,
                                      100ms))
      << walk.current();

  const auto inView = [](const Node& n) { return n.role == "drawing area"; };
  const auto forward = walk.forward(inView);
  ASSERT_GT(forward.size(), 2u);
  EXPECT_EQ(forward.back().rfind("drawing area", 0), 0u) << "Tab ends elsewhere than in the view:\n"
                                                         << ::testing::PrintToString(forward);
  std::vector<std::string> names;
  for (const auto& k : forward) names.push_back(k.substr(0, k.find("' at ") + 1));
  const std::vector<std::string> inToolbar(names.begin(), names.end() - 1);
  EXPECT_EQ(inToolbar, (std::vector<std::string>{"toggle button 'Unpin toolbar'", "push button 'Select monitor'",
                                                  "push button 'Control actions'", "push button 'Display settings'",
                                                  "push button 'Keyboard settings'", "push button 'Chat'",
                                                  "push button 'Start session recording'", "push button 'Close'", "push button 'Fullscreen'",
                                                  "push button 'Hide toolbar'"}));

  // Back from the pin: the window's title strip, round to the view again.
  ASSERT_TRUE(bus_.grab_focus(*find("toggle button", "Unpin toolbar")));
  ASSERT_TRUE(testsupport::wait_until([&] { return walk.current().starts_with("toggle button 'Unpin toolbar'"); }, 20s,
                                      100ms));
  const auto backward = walk.forward(inView, 80, "shift+Tab");
  ASSERT_GT(backward.size(), 1u);
  EXPECT_EQ(backward[1].find("Hide toolbar"), std::string::npos) << ::testing::PrintToString(backward);

  std::vector<std::string> reached = forward;
  reached.insert(reached.end(), backward.begin(), backward.end());
  const auto nodes = window();
  EXPECT_EQ(e2etest::unreached_controls(nodes, reached), "") << ::testing::PrintToString(reached);
  EXPECT_EQ(e2etest::unspeakable_names(nodes), "");
  const auto shown = strip();
  ASSERT_TRUE(shown) << tree();
  for (const auto& b : shown->buttons) EXPECT_FALSE(b.description.empty()) << b.name << " has no tooltip";

  // Enter on the focused Chat opens its menu.
  const auto chat = find("push button", "Chat");
  ASSERT_TRUE(chat && bus_.grab_focus(*chat));
  ASSERT_TRUE(testsupport::wait_until([&] { return walk.current().starts_with("push button 'Chat'"); }, 20s, 100ms));
  const std::size_t menus = menu_reports("Chat");
  xdo({"key", "Return"});
  EXPECT_TRUE(testsupport::wait_until([&] { return menu_reports("Chat") > menus; }, 10s, 100ms)) << log();
}

// The recording button: pressed, the session records what the host shows
// into a WebM file in the folder the local options name, and the button
// turns into "Stop session recording"; pressed again, the recording ends,
// the file is finished and kept, and the button offers to start again. With
// the local option "hide-recording-button" at "Y" the toolbar has none.
TEST_F(UiToolbarTest, TheRecordButtonStartsAndStopsARecordingFile) {
  move(2, 2);
  const auto folder = home_.path() / "recordings";
  start_app("video-save-directory = '" + folder.string() + "'\n");
  ASSERT_GT(session_window().w, 0) << log();
  ASSERT_TRUE(wait_for_strip(kDocked))
      << tree() << log() << host_.logs();
  ASSERT_TRUE(pin_toolbar()) << tree();
  const auto files = [&] {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.starts_with("outgoing_") && n.ends_with(".webm")) out.push_back(it->path());
    }
    return out;
  };

  click(*strip()->named("Start session recording"));
  ASSERT_TRUE(wait_for("push button", "Stop session recording", 20s)) << tree() << log();
  ASSERT_TRUE(testsupport::wait_until([&] { return files().size() == 1; }, 30s, 100ms)) << log() << host_.logs();
  // A recording is kept when it holds a frame and was open a second at
  // least: stopped once its file shows a frame and a second has passed since
  // it showed (on a loaded machine the first frame comes later than that).
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto f = files();
        const auto open = f.size() == 1 ? recordtest::read_webm(f[0].string()) : std::nullopt;
        return open && !open->frames.empty() && std::chrono::steady_clock::now() - seen > 1200ms;
      },
      30s, 100ms))
      << ::testing::PrintToString(files()) << log();
  const auto stop = wait_for("push button", "Stop session recording", 5s);
  ASSERT_TRUE(stop) << tree();
  click(*stop);
  ASSERT_TRUE(wait_for("push button", "Start session recording", 20s)) << tree() << log();
  std::optional<recordtest::WebmFile> rec;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto f = files();
        rec = f.size() == 1 ? recordtest::read_webm(f[0].string()) : std::nullopt;
        return rec && rec->finished;
      },
      30s, 200ms))
      << ::testing::PrintToString(files()) << log();
  ASSERT_TRUE(rec);
  ASSERT_FALSE(rec->frames.empty());
  EXPECT_TRUE(rec->frames.front().key);
  EXPECT_GT(rec->width, 0);

  // Hidden by the local option.
  stop_app();
  start_app("hide-recording-button = 'Y'\n");
  ASSERT_GT(session_window().w, 0) << log();
  EXPECT_TRUE(wait_for_strip({"Pin toolbar", "Select monitor", "Control actions", "Display settings",
                              "Keyboard settings", "Chat", "Close"}))
      << ::testing::PrintToString(strip() ? strip()->names() : std::vector<std::string>{});
}

// "OS password" in the Control menu types the peer's OS password on the
// host, followed by Return, into the window a window manager gave the focus
// (away from the screen's corner, where the screen is woken): with none
// saved it first asks for it and saves it for the peer; once saved it types
// it at once, without asking again, in this session and in the next one.
TEST_F(UiToolbarTest, OsPasswordTypesTheSavedPasswordOnTheHost) {
  move(2, 2);
  start_app();
  ASSERT_GT(session_window().w, 0) << log();
  ASSERT_TRUE(wait_for_strip(kDocked))
      << tree() << log() << host_.logs();
  ASSERT_TRUE(pin_toolbar()) << tree();
  ProcessOptions o;
  o.env["DISPLAY"] = host_.display();
  o.env["HOME"] = home_.path().string();
  Child hostWm({"/usr/bin/openbox", "--sm-disable"}, o);
  ASSERT_TRUE(testsupport::wait_until([&] { return window_manager_runs(host_.display()); }, 20s, 100ms));
  KeyRecorder keys(host_.display(), 600, 400);
  ASSERT_TRUE(keys.ok()) << "the host's window manager " << (hostWm.running() ? "runs" : "ended") << ", "
                         << keys.map_requests() << " more map requests: " << hostWm.stderr_so_far();
  const std::vector<std::string> typed{"+n", "+v", "+4", "+o", "+s", "+Return"};
  // Whether the host's window got the password and Return after its first
  // `from` presses.
  const auto typedSince = [&](std::size_t from) {
    const auto p = keys.presses();
    return p.size() >= from && std::search(p.begin() + from, p.end(), typed.begin(), typed.end()) != p.end();
  };

  // None saved yet: the dialog asks for it, read and walked as the window
  // check reads every window.
  ASSERT_TRUE(press_entry("Control actions", "OS password")) << tree();
  ASSERT_TRUE(wait_for("label", "Cancel", 10s)) << tree();
  auto field = wait_for("password text", "", 10s, true);
  ASSERT_TRUE(field) << tree();
  EXPECT_EQ(e2etest::window_faults(bus_, local_x_.display(), [&] { return e2etest::shown_dialog(bus_.tree()); },
                                   "the OS password dialog"),
            "");
  click(*field);
  xdo({"type", "nv4os"});
  const std::size_t beforeOk = keys.presses().size();
  xdo({"key", "Return"});
  EXPECT_TRUE(wait_gone("label", "Cancel", 10s)) << tree();
  EXPECT_TRUE(testsupport::wait_until([&] { return typedSince(beforeOk); }, 20s, 50ms))
      << ::testing::PrintToString(keys.presses()) << "\n" << log() << host_.logs();
  EXPECT_TRUE(testsupport::wait_until([&] { return !stored_peer_option("os-password").empty(); }, 10s, 100ms));

  // Saved: read back from the peer's record by the next session too.
  for (int session = 0; session < 2; ++session) {
    if (session == 1) {
      stop_app();
      start_app();
      ASSERT_GT(session_window().w, 0) << log();
      ASSERT_TRUE(wait_for_strip(kDocked))
          << tree() << log();
      ASSERT_TRUE(pin_toolbar()) << tree();
    }
    const std::size_t before = keys.presses().size();
    ASSERT_TRUE(press_entry("Control actions", "OS password")) << tree();
    EXPECT_TRUE(testsupport::wait_until([&] { return typedSince(before); }, 20s, 50ms))
        << "session " << session << ": " << ::testing::PrintToString(keys.presses()) << "\n" << log()
        << host_.logs();
    EXPECT_FALSE(find("label", "Cancel")) << "the saved password was asked for again";
  }
}

// View mode is remembered for the peer: a connection that starts in it and
// leaves it from the keyboard menu sends each copy made on this side to the
// host's clipboard, as a connection that started normally does.
// A menu closed by a press outside it (here on another toolbar button)
// takes that press's release with it, and nothing more: the next menu's
// entry does its action at the first click, after the pointer went over
// the other entries on its way.
TEST_F(UiToolbarTest, AMenuClosedByAPressOutsideLeavesTheNextMenuItsFirstClick) {
  start_app();
  ASSERT_GT(session_window().w, 0) << log();
  ASSERT_TRUE(pin_toolbar()) << tree() << log();
  ASSERT_TRUE(open_menu("Keyboard settings", "Show my cursor")) << tree();
  const auto s = strip();
  ASSERT_TRUE(s && s->named("Chat")) << tree();
  click(*s->named("Chat"));
  ASSERT_TRUE(wait_gone("label", "Show my cursor", 10s)) << tree();

  const auto entry = open_menu("Keyboard settings", "Show my cursor");
  ASSERT_TRUE(entry) << tree();
  for (const char* other : {"View mode", "Trackpad speed"})
    if (const auto o = wait_for_entry(other, 5s)) move(o->centre_x(), o->centre_y());
  click(*entry);
  EXPECT_TRUE(testsupport::wait_until([&] { return stored_peer_option("show_my_cursor") == "true"; }, 10s, 100ms))
      << "the first click on the entry was lost\n" << tree();
}

TEST_F(UiToolbarTest, CopiesReachTheHostAfterASessionThatStartedInViewModeLeavesIt) {
  // A click on a menu that is still being placed on a loaded machine can be
  // lost: pressed again only while the stored choice has not changed.
  const auto toggle_view_mode = [&](const std::string& stored) {
    for (int attempt = 0; attempt < 3 && stored_peer_option("view_only") != stored; ++attempt) {
      ASSERT_TRUE(press_entry("Keyboard settings", "View mode")) << tree();
      testsupport::wait_until([&] { return stored_peer_option("view_only") == stored; }, 20s, 100ms);
    }
    ASSERT_EQ(stored_peer_option("view_only"), stored) << log();
  };
  start_app();
  ASSERT_GT(session_window().w, 0) << log();
  ASSERT_TRUE(pin_toolbar()) << tree() << log();
  ASSERT_NO_FATAL_FAILURE(toggle_view_mode("true"));

  stop_app();
  start_app();
  ASSERT_GT(session_window().w, 0) << log();
  ASSERT_TRUE(pin_toolbar()) << tree() << log();
  ASSERT_NO_FATAL_FAILURE(toggle_view_mode("false"));

  e2etest::XScreen host_screen(host_.display());
  ASSERT_TRUE(host_screen.ok());
  ProcessOptions clip;
  clip.env["DISPLAY"] = local_x_.display();
  for (int i = 1; i <= 5; ++i) {
    const std::string text = "copied on the client " + std::to_string(i);
    clip.stdin_data = text;
    ASSERT_EQ(testsupport::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-i"}, clip).exit_code, 0);
    std::string there;
    EXPECT_TRUE(testsupport::wait_until([&] { return (there = host_screen.clipboard()) == text; }, 20s, 200ms))
        << "copy " << i << " did not reach the host, whose clipboard holds \"" << there << "\"\n" << log();
  }
}

// The toolbar's menus as a screen reader meets them: each is a popup menu
// whose entries are menu items said by the texts they show (a choice
// without its drawn dot, a switch's check box by its entry's text), none
// without a name and none a raw key.
TEST_F(UiToolbarTest, EachMenuIsAMenuOfItemsSaidByTheirTexts) {
  move(2, 2);
  start_app();
  ASSERT_TRUE(wait_for_strip(kDocked)) << tree() << log() << host_.logs();
  // Pinned, so that it stays while the menus come and go.
  ASSERT_TRUE(pin_toolbar()) << tree();
  const auto strip_dot = [](std::string l) {
    for (const std::string dot : {"\u25CF ", "\u25CB "})
      if (l.starts_with(dot)) l = l.substr(dot.size());
    if (l.ends_with(" (disabled)")) l.resize(l.size() - 11);
    return l;
  };
  const std::pair<const char*, const char*> menus[] = {{"Control Actions", "Control actions"},
                                                       {"Display Settings", "Display settings"},
                                                       {"Keyboard Settings", "Keyboard settings"},
                                                       {"Chat", "Chat"}};
  // The open popup's nodes, after a click on the toolbar's `button`.
  const auto open_menu = [&](const std::string& menu, const std::string& button) {
    const std::size_t before = menu_reports(menu);
    std::vector<Node> popup;
    for (int attempt = 0; attempt < 3 && popup.empty(); ++attempt) {
      const auto s = strip();
      if (!s || !s->named(button)) break;
      click(*s->named(button));
      testsupport::wait_until(
          [&] {
            popup.clear();
            if (menu_reports(menu) <= before) return false;
            const auto all = bus_.tree();
            int depth = -1;
            for (const auto& n : all) {
              if (depth >= 0 && n.depth <= depth) break;
              if (depth >= 0) popup.push_back(n);
              if (depth < 0 && n.role == "popup menu" && n.showing) depth = n.depth;
            }
            return std::any_of(popup.begin(), popup.end(), [](const Node& n) { return n.width > 0; });
          },
          8s, 100ms);
    }
    return popup;
  };
  const auto menu_closed = [&] {
    return testsupport::wait_until(
        [&] {
          for (const auto& n : bus_.tree())
            if (n.role == "popup menu" && n.showing) return false;
          return true;
        },
        10s, 100ms);
  };
  for (const auto& [menu, button] : menus) {
    const std::vector<Node> popup = open_menu(menu, button);
    ASSERT_FALSE(popup.empty()) << menu << " opened no popup menu\n" << tree();
    std::set<std::string> items;
    const std::set<std::string> item_roles{"menu item", "radio menu item", "check menu item", "menu"};
    for (const auto& n : popup) {
      if (!item_roles.contains(n.role)) continue;
      items.insert(n.name);
      // Each entry is pressed by a screen reader as by a click, and an
      // on/off entry says which it is.
      if (n.showing && n.width > 0) {
        EXPECT_EQ(bus_.actions(n), std::vector<std::string>{"click"}) << menu << ": " << n.role << " '" << n.name << "'";
      }
      if (n.role == "radio menu item" || n.role == "check menu item") {
        EXPECT_TRUE(n.checkable) << menu << ": " << n.role << " '" << n.name << "' has no on/off state";
      }
    }
    // A radio item is checked when its dot is drawn full, a check item when
    // its box is ticked.
    for (const auto& l : menu_labels(menu)) {
      if (!l.starts_with("\u25CF ") && !l.starts_with("\u25CB ")) continue;
      const auto* item = e2etest::find_node(popup, "radio menu item", strip_dot(l));
      if (item) {
        EXPECT_EQ(item->checked, l.starts_with("\u25CF ")) << menu << ": " << l;
      }
    }
    // One control per entry, and no drawn mark read out: nothing inside an
    // entry takes the focus but a button of its own (the OS password's
    // pencil), which a screen reader can press; no text holds a dot.
    for (std::size_t i = 0; i < popup.size(); ++i) {
      EXPECT_TRUE(popup[i].name.find("\u25CF") == std::string::npos &&
                  popup[i].name.find("\u25CB") == std::string::npos)
          << menu << ": " << popup[i].role << " '" << popup[i].name << "'";
      if (!item_roles.contains(popup[i].role) || popup[i].role == "menu") continue;
      for (std::size_t j = i + 1; j < popup.size() && popup[j].depth > popup[i].depth; ++j) {
        if (!popup[j].focusable) continue;
        EXPECT_EQ(popup[j].role, "push button") << menu << ": '" << popup[i].name << "' holds a focusable "
                                                << popup[j].role << " '" << popup[j].name << "'";
        EXPECT_EQ(bus_.actions(popup[j]), std::vector<std::string>{"click"}) << menu << ": " << popup[j].name;
      }
    }
    if (std::string(menu) == "Control Actions") {
      const auto* pencil = e2etest::find_node(popup, "push button", "OS password Edit");
      EXPECT_TRUE(pencil && pencil->focusable) << e2etest::describe(popup);
    }
    std::set<std::string> shown;
    for (const auto& n : popup)
      if (n.role == "label") shown.insert(strip_dot(n.name));
    for (const auto& l : menu_labels(menu)) {
      if (l == "---" || !shown.contains(strip_dot(l))) continue;  // a divider, a closed submenu's entry
      EXPECT_TRUE(items.contains(strip_dot(l))) << menu << ": no menu item '" << strip_dot(l) << "'\n"
                                                << e2etest::describe(popup);
    }
    EXPECT_EQ(e2etest::accessibility_faults(popup), "") << menu;
    xdo({"key", "Escape"});
    EXPECT_TRUE(menu_closed());
  }

  // A screen reader's click does what a click does: a check item turns its
  // option over, a radio item becomes the choice.
  for (const std::string role : {"check menu item", "radio menu item"}) {
    std::vector<Node> popup = open_menu("Display Settings", "Display settings");
    ASSERT_FALSE(popup.empty()) << tree();
    const auto target = std::find_if(popup.begin(), popup.end(), [&](const Node& n) {
      return n.role == role && n.showing && n.width > 0 && n.sensitive && (role == "check menu item" || !n.checked);
    });
    ASSERT_NE(target, popup.end()) << "no usable " << role << " in the Display menu\n" << e2etest::describe(popup);
    const Node item = *target;
    ASSERT_TRUE(bus_.do_action(item, "click")) << role << " '" << item.name << "'";
    // The entry closes the menu, as a click on it does.
    ASSERT_TRUE(menu_closed()) << role << " '" << item.name << "' left its menu open";
    bool flipped = false;
    for (int attempt = 0; attempt < 10 && !flipped; ++attempt) {
      popup = open_menu("Display Settings", "Display settings");
      const auto* again = e2etest::find_node(popup, role, item.name);
      flipped = again && again->checked != item.checked;
      xdo({"key", "Escape"});
      EXPECT_TRUE(menu_closed());
    }
    EXPECT_TRUE(flipped) << role << " '" << item.name << "' stayed " << (item.checked ? "on" : "off");
  }
}

// The toolbar's OS password and Note dialogs in each look: read and walked
// as every window is, every text legible; Escape cancels each and leaves
// nothing behind (no password saved or typed, no note sent).
class UiToolbarDialogLooks : public UiToolbarTest, public ::testing::WithParamInterface<e2etest::Look> {};

TEST_P(UiToolbarDialogLooks, OsPasswordAndNoteDialogsAreLegibleAndEscapeCancelsThem) {
  const e2etest::Look& look = GetParam();
  testsupport::TestApiServer api(testsupport::TestApiServer::Scheme::Https);
  ASSERT_EQ(api.error(), "");
  testsupport::AccountApiRoutes routes(api);
  routes.addUser({.name = "ann", .password = "pw", .displayName = "Ann"});
  api.set("POST", "/api/audit/conn", {200, ""});
  use_api_server(api);
  // Signed in: the Note entry asks for the note at once.
  std::string local = "access_token = \"" + routes.issueToken("ann") + "\"\n";
  if (look.ownDark) local += "theme = \"dark\"\n";
  std::map<std::string, std::string> env{{"SSL_CERT_FILE", api.cert_file()}};
  if (look.gtkTheme) env["GTK_THEME"] = look.gtkTheme;
  move(2, 2);
  start_app(local, env);
  ASSERT_GT(session_window().w, 0) << log();
  ASSERT_TRUE(wait_for_strip(kDocked)) << tree() << log() << host_.logs();
  ASSERT_TRUE(pin_toolbar()) << tree();

  const auto dialog = [&] { return e2etest::shown_dialog(bus_.tree()); };
  const auto read = [&](const std::string& which) {
    const std::string where = which + " in " + look.name;
    std::string faults = e2etest::window_faults(bus_, local_x_.display(), dialog, where);
    move(2, 2);
    return faults + e2etest::faint_texts(bus_, local_x_.display(), dialog(), where);
  };

  ASSERT_TRUE(press_entry("Control actions", "OS password")) << tree();
  ASSERT_TRUE(wait_for("label", "Cancel", 10s)) << tree();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto d = dialog();
        const auto* f = e2etest::focused_node(d);
        return f && f->role == "password text";
      },
      20s, 100ms))
      << "the OS password field has no focus:\n" << e2etest::describe(dialog());
  EXPECT_EQ(read("the OS password dialog"), "");
  xdo({"type", "nv4os"});
  xdo({"key", "Escape"});
  EXPECT_TRUE(wait_gone("label", "Cancel", 10s)) << "Escape left the OS password dialog open\n" << tree();
  EXPECT_EQ(stored_peer_option("os-password"), "") << "Escape saved the typed password";

  ASSERT_TRUE(press_entry("Control actions", "Note")) << tree();
  ASSERT_TRUE(wait_for("push button", "OK", 30s)) << tree() << log();
  EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::focus_on(dialog(), "text", "Note"); }, 20s, 100ms))
      << "the note has no focus:\n" << e2etest::describe(dialog());
  EXPECT_EQ(read("the note dialog"), "");
  xdo({"type", "--delay", "20", "not sent"});
  xdo({"key", "Escape"});
  EXPECT_TRUE(wait_gone("push button", "OK", 10s)) << "Escape left the note dialog open\n" << tree();
  EXPECT_TRUE(api.requests("POST", "/api/audit/conn").empty()) << "Escape sent the note";
}

INSTANTIATE_TEST_SUITE_P(Looks, UiToolbarDialogLooks, ::testing::ValuesIn(e2etest::kLooks),
                         [](const ::testing::TestParamInfo<e2etest::Look>& i) { return std::string(i.param.name); });

// The toolbar from the keyboard: from its first button Tab goes through
// every button of the strip and of its handle to the remote view (whose
// keys, Tab too, then go to the peer), Shift+Tab back through the window's
// title strip; Enter presses the focused button and the focus stays at its
// place. Every button has a name a screen reader can say and a tooltip.
// With session shortcuts on, a Control Actions entry whose action is bound
// shows its combination on its own row, after its label; an entry whose
// action is unbound shows none.

}  // namespace
