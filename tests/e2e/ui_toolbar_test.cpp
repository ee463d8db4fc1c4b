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
// Close ends the session.
//
// The toolbar is found on the screen by the exact colour of its Close button
// (the toolbar's danger colour); the other buttons sit at fixed steps from
// it (each button is 32 wide, the handle's icons 20).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "real_host.h"
#include "test_support.h"
#include "translation_keys.h"
#include "x11_picture.h"
#include "ui_program.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/Xrandr.h>

using namespace std::chrono_literals;

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

constexpr const char* kPassword = "Ui-Toolbar-3";
constexpr int kHostW = 3200, kHostH = 900;  // two monitors of 1600 x 900, larger than the window
// Quadrants of the host's screen: the left monitor shows 0 over 2, the right
// one 1 over 3.
constexpr std::uint32_t kQuadrants[4] = {0xD02020, 0x20C040, 0x2040E0, 0xE0C020};
constexpr std::uint32_t kDanger = 0xC0362C, kActive = 0xA83246, kActiveHover = 0x7A1C2C, kSurface = 0x0E0E10;
constexpr std::uint32_t kPrimary = 0x7A1C2C;  // a dialog's confirming button
constexpr std::uint32_t kInactive = 0x3B3437;  // a monitor button of a display not shown
constexpr int kButton = 32, kIcon = 20;
// "Trackpad speed" in the keyboard menu: after the keyboard mode, the two
// input sources, "View Mode", "Show my cursor" and two toggles.
constexpr int kTrackpadEntry = 7;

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

std::uint32_t pixel_at(const std::string& display, int x, int y) {
  if (x < 0 || y < 0 || x >= 1280 || y >= 800) return 0;  // the local screen
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  std::uint32_t px = 0;
  if (img) {
    px = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return px;
}

// A slider's filled part: on a row of the area (x0, y0, w, h), the longest
// unbroken run of `filled` (from the trough's left end through the thumb).
struct Trough {
  int left = -1, filledTo = -1, y = -1;
  bool ok() const { return left >= 0 && filledTo - left > 30; }
};
Trough find_trough(const std::string& display, int x0, int y0, int w, int h, std::uint32_t filled = 0x7A1C2C) {
  Trough best;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return best;
  x0 = std::max(0, x0);
  w = std::min(w, 1280 - x0);
  XImage* img = XGetImage(d, DefaultRootWindow(d), x0, y0, w, h, AllPlanes, ZPixmap);
  if (img) {
    for (int y = 0; y < h; ++y) {
      // Runs of the colour, each kept apart from the button glyphs beside it.
      Trough t;
      for (int x = 0; x <= w; ++x) {
        const bool in = x < w && e2etest::colour_near(XGetPixel(img, x, y) & 0xFFFFFF, filled, 6);
        if (in) {
          if (t.left < 0) t.left = x0 + x;
          t.filledTo = x0 + x;
          continue;
        }
        t.y = y0 + y;
        if (t.ok() && t.filledTo - t.left > best.filledTo - best.left) best = t;
        t = Trough{};
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return best;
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

// The toolbar's Close button; empty when the toolbar is not expanded.
Box close_button(const std::string& display) {
  Box b = find_colours(display, {kDanger}, 1, 1)[0];
  if (b.count < 300 || b.width() > 40 || b.height() > 40) return Box{};
  return b;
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
    *left = XRRMonitorInfo{XInternAtom(dpy_, "NV-LEFT", False), True, False, 1, 0, 0, kHostW / 2, kHostH, 160, 120,
                           left->outputs};
    left->outputs[0] = res->outputs[0];
    XRRMonitorInfo* right = XRRAllocateMonitor(dpy_, 0);
    *right = XRRMonitorInfo{XInternAtom(dpy_, "NV-RIGHT", False), False, False, 0, kHostW / 2, 0, kHostW / 2, kHostH,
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
  explicit KeyRecorder(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 300, 200, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    testsupport::wait_until(
        [&] {
          XWindowAttributes a;
          XGetWindowAttributes(dpy_, win_, &a);
          return a.map_state == IsViewable;
        },
        2s, 5ms);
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
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::vector<std::string> got_;
};

class UiToolbarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    if (!std::filesystem::exists("/usr/bin/openbox")) GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(local_x_.ok());
    monitors_ = std::make_unique<TwoMonitors>(host_.display());
    ASSERT_TRUE(monitors_->ok());
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kHostW, kHostH, kQuadrants));
    auto st = host_.start(kPassword);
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

  void start_app() {
    const auto dir = home_.path() / ".config/norvalis";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "NorValis_local.toml")
        << "[options]\ninput-source = \"Input source 2\"\nallow-multi-edge-toolbar-dock = \"Y\"\n";
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(),
                                                            "--connect", host_.address(), "--password", kPassword},
                                   o);
  }

  std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2etest::run_x_tool(local_x_.display(), argv).out;
  }
  void move(int x, int y) { xdo({"mousemove", std::to_string(x), std::to_string(y)}); }
  // Presses a toolbar button and waits for its menu to cover (x, y).
  // A click that does not open the menu (on a busy machine the last menu's
  // popup may still hold the pointer and take it) is made again.
  bool open_menu(int buttonX, int buttonY, int x, int y) {
    const std::uint32_t under = pixel_at(local_x_.display(), x, y);
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(buttonX, buttonY);
      if (testsupport::wait_until([&] { return pixel_at(local_x_.display(), x, y) != under; }, 8s, 20ms)) return true;
    }
    return false;
  }
  void click(int x, int y) {
    move(x, y);
    move(x + 1, y);
    xdo({"click", "1"});
  }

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

  std::vector<Box> picture() { return find_colours(local_x_.display(), {kQuadrants, kQuadrants + 4}, 28, 2); }

  // Waits for the host's left monitor in the window and the toolbar over it.
  Box wait_for_toolbar() {
    Box close;
    testsupport::wait_until(
        [&] {
          auto p = picture();
          if (p[0].count < 200 || p[2].count < 200) return false;
          close = close_button(local_x_.display());
          return !close.empty();
        },
        60s, 200ms);
    return close;
  }

  std::string app_log() { return app_ ? app_->wait(1s).err : ""; }
  std::string log() { return app_ ? app_->stderr_so_far() : ""; }

  // The expanded strip docked at the top: Close found by its colour, the
  // strip's left end by its surface colour, its buttons at an even step.
  struct Strip {
    Box close;
    int left = 0;
    double step = 0;
    int x(int i) const { return static_cast<int>(left + 4 + step * (i + 0.5)); }
    int menuTop() const { return close.bottom + 1; }
  };
  // Once `buttons` buttons stand before Close (the monitor button comes
  // once the host's displays are known); an empty Close when they do not.
  Strip wait_for_strip(int buttons) {
    Strip s;
    const auto count = [&] {
      s.close = close_button(local_x_.display());
      if (s.close.empty()) return -1;
      s.left = s.close.left - 1;
      while (s.left > 0 && e2etest::colour_near(pixel_at(local_x_.display(), s.left - 1, s.close.top + 2), kSurface, 3))
        --s.left;
      return static_cast<int>(std::lround((s.close.left - s.left - 4) / double(kButton)));
    };
    if (!testsupport::wait_until([&] { return count() == buttons; }, 30s, 200ms)) {
      s.close = Box{};
      return s;
    }
    s.step = (s.close.left - s.left - 4) / double(buttons);  // a button and its spacing, as drawn
    return s;
  }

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
  // The centre of a menu's entry `label`, counted in the reported list
  // (entries 20 high, dividers 3, 8 above the first).
  int entry_y(const Strip& s, const std::vector<std::string>& labels, const std::string& label) {
    int y = s.menuTop() + 8;
    for (const auto& l : labels) {
      if (l == label) return y + 10;
      y += l == "---" ? 3 : 20;
    }
    return -1;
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
  testsupport::TempDir home_{"nv-ui-toolbar"};
  std::unique_ptr<TwoMonitors> monitors_;
  std::unique_ptr<Child> wm_, app_;
};

TEST_F(UiToolbarTest, DocksCollapsesPinsDragsAndItsMenusReachTheHost) {
  move(2, 2);  // off the picture: no automatic collapse yet
  start_app();
  Geometry win = session_window();
  ASSERT_GT(win.w, 0) << app_log();
  Box close = wait_for_toolbar();
  ASSERT_FALSE(close.empty()) << app_log() << host_.logs();

  // Docked at the top, centred: the strip (surface 0x0E0E10) holds pin,
  // monitor, control, display, keyboard, chat and close, 4 from each end.
  const Strip strip = wait_for_strip(6);
  shot("0-docked");
  ASSERT_FALSE(strip.close.empty()) << "no six buttons before Close" << log();
  close = strip.close;
  const int stripLeft = strip.left;
  const double step = strip.step;
  const auto buttonX = [&](int i) { return strip.x(i); };
  const int pinX = buttonX(0), controlX = buttonX(2), displayX = buttonX(3), keyboardX = buttonX(4);
  const int stripRight = close.right + 4;
  EXPECT_NEAR((stripLeft + stripRight) / 2.0, win.x + win.w / 2.0, 4);
  EXPECT_LT(close.top - win.y, 80);
  const int pageTop = close.top - 1;  // the strip's border
  const int handleY = close.bottom + 2 + kIcon / 2 + 1;
  const int centreX = (stripLeft + stripRight) / 2;

  // The pointer over the picture: five seconds later the toolbar collapses.
  const auto entered = std::chrono::steady_clock::now();
  move(win.x + win.w / 2, win.y + win.h * 2 / 3);
  move(win.x + win.w / 2 + 2, win.y + win.h * 2 / 3);
  ASSERT_TRUE(testsupport::wait_until([&] { return close_button(local_x_.display()).empty(); }, 15s, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - entered, 4500ms);

  shot("1-collapsed");
  // The handle alone at the top: its last icon expands the toolbar again.
  click(centreX + kIcon, pageTop + kIcon / 2 + 1);
  ASSERT_TRUE(testsupport::wait_until([&] { return !close_button(local_x_.display()).empty(); }, 10s, 100ms));

  // Pinned, it stays however long the pointer rests on the picture.
  click(pinX, close.cy());
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto b = find_colours(local_x_.display(), {kActive, kActiveHover}, 1, 1);
        return b[0].count + b[1].count > 300;
      },
      5s, 100ms));
  move(win.x + win.w / 2, win.y + win.h * 2 / 3);
  move(win.x + win.w / 2 + 2, win.y + win.h * 2 / 3);
  EXPECT_FALSE(testsupport::wait_until([&] { return close_button(local_x_.display()).empty(); }, 7s, 200ms));

  shot("2-pinned");
  const int menuTop = close.bottom + 1;
  // "Scale original" in the display menu: the host's monitor at 1:1.
  const Box before = picture()[0];
  ASSERT_TRUE(open_menu(displayX, close.cy(), displayX - kButton / 2 + 40, menuTop + 8 + 10));
  click(displayX - kButton / 2 + 40, menuTop + 8 + 10);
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

  // The display menu's "Image Quality" submenu (after the three view styles,
  // the three scroll styles of the stored "original" and two dividers):
  // "Good image quality" reaches the host's encoder.
  const int qualityY = menuTop + 8 + 20 * 6 + 3 * 2 + 10;
  ASSERT_TRUE(open_menu(displayX, close.cy(), displayX - kButton / 2 + 40, qualityY));
  shot("2a0-display-menu");
  click(displayX - kButton / 2 + 40, qualityY);
  xdo({"sleep", "0.5"});
  shot("2a-quality-menu");
  // The submenu opens beside the menu, its first entry a little lower: its
  // text ends before the submenu's right edge, where the picture shows again.
  const int bestY = qualityY + 8;
  int submenuRight = 0;
  testsupport::wait_until(
      [&] {
        for (int x = displayX + 60; x < 1280; ++x) {
          if (e2etest::colour_near(pixel_at(local_x_.display(), x, bestY), kQuadrants[0], 28)) {
            submenuRight = x;
            break;
          }
        }
        return submenuRight > displayX + 260;
      },
      3s, 50ms);
  click(submenuRight - 100, bestY);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return host_.logs().find("asks image quality 4") != std::string::npos; }, 20s, 100ms))
      << host_.logs();
  EXPECT_EQ(stored_peer_option("image_quality"), "'best'");

  // "Scale custom": the menu stays open and brings its scale slider (its
  // filled part 0x7A1C2C up to the thumb, the rest 0xE6E0DD), at 100 % one
  // third along. Pressed at about a sixth, the slider asks for about 50 %:
  // the picture shrinks to half its 1:1 size and the percent is stored.
  const int customY = menuTop + 8 + 20 * 2 + 10;
  ASSERT_TRUE(open_menu(displayX, close.cy(), displayX - kButton / 2 + 40, customY));
  click(displayX - kButton / 2 + 40, customY);
  Trough trough;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        trough = find_trough(local_x_.display(), displayX - kButton, customY + 10, 500, 60);
        return trough.ok();
      },
      5s, 100ms));
  shot("2c-custom");
  ASSERT_TRUE(trough.ok());
  // The thumb (about 20 wide) sits a third along the way its centre
  // travels: that way, from its left end, is three times as long.
  const int thumb = 20;
  const double travel = 3.0 * (trough.filledTo - thumb - trough.left);
  ASSERT_GT(travel, 60);
  click(static_cast<int>(trough.left + thumb / 2 + travel * 0.158), trough.y);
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
        redColumn = count_colour(local_x_.display(), win.x + 500, win.y, 1, win.h, kQuadrants[0], 28);
        return std::abs(redColumn - 450 * stored / 100) <= 6;
      },
      20s, 200ms))
      << "red half " << redColumn << " high at " << stored << "%";
  shot("2d-custom-half");
  xdo({"key", "Escape"});

  // Control actions: Ctrl+Alt+Del and the lock key reach the host's focused
  // window. The list for a Linux host: seven entries, a divider, then
  // "Insert Ctrl + Alt + Del", "Restart remote device", "Insert Lock".
  const auto controlEntry = [&](int i) {
    const int y = menuTop + 8 + 20 * i + (i >= 7 ? 3 : 0) + 10;
    EXPECT_TRUE(open_menu(controlX, close.cy(), controlX - kButton / 2 + 60, y));
    click(controlX - kButton / 2 + 60, y);
  };
  controlEntry(7);
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto p = keys.presses();
        return std::find(p.begin(), p.end(), "CA+Delete") != p.end();
      },
      10s, 50ms))
      << ::testing::PrintToString(keys.presses());
  controlEntry(9);
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto p = keys.presses();
        return std::find(p.begin(), p.end(), "S+l") != p.end();
      },
      10s, 50ms))
      << ::testing::PrintToString(keys.presses());

  // The tab's right-click menu hides the toolbar and shows it again.
  const auto tabMenuFirstEntry = [&] {
    const int tx = win.x + 80, ty = win.y + 14;
    move(tx, ty);
    xdo({"click", "3"});
    const std::uint32_t under = pixel_at(local_x_.display(), tx + 40, ty + 18);
    testsupport::wait_until([&] { return pixel_at(local_x_.display(), tx + 40, ty + 18) != under; }, 5s, 20ms);
    click(tx + 40, ty + 18);
  };
  tabMenuFirstEntry();  // "Hide Toolbar"
  EXPECT_TRUE(testsupport::wait_until([&] { return close_button(local_x_.display()).empty(); }, 10s, 100ms));
  tabMenuFirstEntry();  // "Show Toolbar"
  EXPECT_TRUE(testsupport::wait_until([&] { return !close_button(local_x_.display()).empty(); }, 10s, 100ms));

  // The keyboard menu of a Linux host (one keyboard mode, the two input
  // sources, "View Mode", "Show my cursor", the keyboard toggles, then
  // "Trackpad speed"): the trackpad speed dialog stores what it is given.
  const auto keyboardEntryY = [&](int entries, int dividers) { return menuTop + 8 + 20 * entries + 3 * dividers + 10; };
  const int trackpadY = keyboardEntryY(kTrackpadEntry, 4);
  ASSERT_TRUE(open_menu(keyboardX, close.cy(), keyboardX - kButton / 2 + 40, trackpadY));
  shot("3a-keyboard-menu");
  click(keyboardX - kButton / 2 + 40, trackpadY);
  // The dialog's OK button and the slider's knob have the primary colour:
  // the button ends the box at the bottom right, the speed field sits above
  // it. The field's text replaced, Enter submits it.
  Box primary;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        primary = find_colours(local_x_.display(), {kPrimary}, 1, 1)[0];
        return primary.count > 300;
      },
      5s, 100ms));
  shot("3b-trackpad-dialog");
  click(primary.right - 51, primary.bottom - 78);
  xdo({"key", "ctrl+a"});
  xdo({"type", "250"});
  xdo({"key", "Return"});
  EXPECT_TRUE(testsupport::wait_until([&] { return stored_peer_option("trackpad-speed") == "250"; }, 10s, 100ms))
      << stored_peer_option("trackpad-speed");

  // "Show my cursor" stores the option sent to the host, and with it the
  // view-only mode.
  const int showMyCursorY = keyboardEntryY(4, 2);
  ASSERT_TRUE(open_menu(keyboardX, close.cy(), keyboardX - kButton / 2 + 40, showMyCursorY));
  click(keyboardX - kButton / 2 + 40, showMyCursorY);
  EXPECT_TRUE(testsupport::wait_until([&] { return stored_peer_option("show_my_cursor") == "true"; }, 10s, 100ms))
      << stored_peer_option("show_my_cursor");
  EXPECT_TRUE(testsupport::wait_until([&] { return stored_peer_option("view_only") == "true"; }, 10s, 100ms));
  shot("3c-show-my-cursor");

  // "Text chat" opens the chat window below the chat button, and closes it
  // the second time.
  const int chatX = buttonX(5), textChatY = menuTop + 8 + 10;
  const auto whiteBelowChat = [&] {
    return pixel_at(local_x_.display(), chatX + 100, close.bottom + 40 + 150) == 0xFFFFFF ? 1 : 0;
  };
  ASSERT_TRUE(open_menu(chatX, close.cy(), chatX - kButton / 2 + 30, textChatY));
  click(chatX - kButton / 2 + 30, textChatY);
  EXPECT_TRUE(testsupport::wait_until([&] { return whiteBelowChat() > 0; }, 5s, 100ms));
  shot("3d-chat");
  ASSERT_TRUE(open_menu(chatX, close.cy(), chatX - kButton / 2 + 30, textChatY));
  click(chatX - kButton / 2 + 30, textChatY);
  EXPECT_TRUE(testsupport::wait_until([&] { return whiteBelowChat() == 0; }, 5s, 100ms));

  // Dragged by its grip to the left edge.
  xdo({"mousemove", std::to_string(centreX - kIcon), std::to_string(handleY)});
  xdo({"mousedown", "1"});
  for (int i = 1; i <= 10; ++i) {
    move(centreX - kIcon - (centreX - kIcon - win.x - 6) * i / 10, handleY + (win.h / 2 - handleY + win.y) * i / 10);
  }
  xdo({"mouseup", "1"});
  Box docked;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        docked = close_button(local_x_.display());
        return !docked.empty() && docked.left - win.x < 12;
      },
      10s, 100ms))
      << docked.left << "," << docked.top;
  shot("4-dragged");
  EXPECT_EQ(stored_peer_option("remote-menubar-edge"), "'left'");

  // The monitor menu (the strip's second button, its menu beside it on this
  // edge): a row of numbered monitor buttons, the shown one in the accent
  // colour, the others in the inactive one (#2 first, then all monitors);
  // "#2 monitor" makes the host capture its right monitor.
  // The buttons are stacked at the step measured along the top edge.
  Box again = close_button(local_x_.display());
  ASSERT_FALSE(again.empty());
  const int monitorY = static_cast<int>(again.cy() - 5 * step);
  const int menuLeft = again.right + 1;
  ASSERT_TRUE(open_menu(again.cx(), monitorY, menuLeft + 30, monitorY));
  Box inactive;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        // Below the title strip, whose tab label has that colour too.
        inactive = find_colours(local_x_.display(), {kInactive}, 1, 1, menuLeft, win.y + 40)[0];
        return inactive.count > 300;
      },
      5s, 100ms));
  shot("4a-monitor-menu");
  // The row's buttons are 32 high; the check box of the row below it has
  // the inactive colour too.
  click(inactive.left + 14, inactive.top + 16);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return host_.logs().find("current=1, origin: (1600, 0)") != std::string::npos; }, 20s, 200ms))
      << host_.logs();

  // Close ends the session.
  again = close_button(local_x_.display());
  ASSERT_FALSE(again.empty());
  click(again.cx(), again.cy());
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
  Box reopened;
  const bool reopenedShows = testsupport::wait_until(
      [&] {
        const auto p = picture();
        const bool shown = (p[0].count >= 200 && p[2].count >= 200) || (p[1].count >= 200 && p[3].count >= 200);
        reopened = close_button(local_x_.display());
        return shown;
      },
      60s, 200ms);
  shot("5-reopened");
  ASSERT_TRUE(reopenedShows) << app_log() << host_.logs();
  if (!reopened.empty()) {
    EXPECT_LT(reopened.left - win.x, 12) << reopened.left << "," << reopened.top;
  }
}

// Every entry of "Control Actions" for a Linux host with every permission is
// there and enabled, and the entries do their actions: the peer's
// file-transfer, camera, terminal and port-forward windows open, the local
// clipboard is typed on the host, the dialogs behind OS Password, restart
// and Switch Sides show, and a screenshot of the host is copied to the
// clipboard and saved. No menu of the toolbar shows a raw translation key.
TEST_F(UiToolbarTest, ControlActionsDoWhatTheyNameAndNoMenuShowsARawKey) {
  move(2, 2);
  start_app();
  const Geometry win = session_window();
  ASSERT_GT(win.w, 0) << log();
  ASSERT_FALSE(wait_for_toolbar().empty()) << log() << host_.logs();
  const Strip strip = wait_for_strip(6);
  ASSERT_FALSE(strip.close.empty()) << log();
  const int controlX = strip.x(2), entryX = strip.x(2) - kButton / 2 + 60;
  const int cy = strip.close.cy();
  // Pinned, so that it stays while other windows come and go.
  click(strip.x(0), cy);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto b = find_colours(local_x_.display(), {kActive, kActiveHover}, 1, 1);
        return b[0].count + b[1].count > 300;
      },
      5s, 100ms));
  std::string sessionWindow = wait_window("Remote Desktop");
  ASSERT_FALSE(sessionWindow.empty());

  // Opens a menu and answers what it reported.
  const auto openMenu = [&](const std::string& menu, int buttonX, int probeX) {
    const std::size_t before = menu_reports(menu);
    EXPECT_TRUE(open_menu(buttonX, cy, probeX, strip.menuTop() + 18)) << menu;
    EXPECT_TRUE(testsupport::wait_until([&] { return menu_reports(menu) > before; }, 10s, 100ms)) << menu;
    return menu_labels(menu);
  };
  const auto pressControl = [&](const std::string& label) {
    const auto labels = openMenu("Control Actions", controlX, entryX);
    const int y = entry_y(strip, labels, label);
    ASSERT_GT(y, 0) << label << " not in " << ::testing::PrintToString(labels);
    click(entryX, y);
  };

  const auto controls = openMenu("Control Actions", controlX, entryX);
  shot("6-control-actions");
  // As the English table words them.
  EXPECT_EQ(controls, (std::vector<std::string>{"OS password", "Send clipboard keystrokes", "Transfer file",
                                                "View camera", "Terminal (beta)", "TCP tunneling", "Note", "---",
                                                "Insert Ctrl + Alt + Del", "Restart remote device", "Insert lock",
                                                "Switch sides", "Refresh", "Take screenshot"}));
  xdo({"key", "Escape"});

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

  // The dialogs: each shows its confirming button (or, for the note without
  // an account, says why), and Escape or its Cancel (left of the confirming
  // button, which ends the dialog at the bottom right) closes it without
  // acting.
  for (const char* entry : {"OS password", "Restart remote device", "Switch sides"}) {
    pressControl(entry);
    Box ok;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          ok = find_colours(local_x_.display(), {kPrimary}, 1, 1)[0];
          return ok.count > 300;
        },
        10s, 100ms))
        << entry;
    shot(std::string("6a-") + entry);
    xdo({"key", "Escape"});
    const auto gone = [&] { return find_colours(local_x_.display(), {kPrimary}, 1, 1)[0].count < 100; };
    if (!testsupport::wait_until(gone, 3s, 100ms)) click(ok.right - 88, ok.bottom - 18);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return find_colours(local_x_.display(), {kPrimary}, 1, 1)[0].count < 100; }, 10s, 100ms))
        << entry;
  }
  // The peer's other windows open, one for each.
  const std::pair<const char*, const char*> siblings[] = {{"Transfer file", "File Transfer"},
                                                          {"View camera", "View Camera"},
                                                          {"Terminal (beta)", "Terminal"},
                                                          {"TCP tunneling", "Port Forward"}};
  for (const auto& [entry, title] : siblings) {
    pressControl(entry);
    EXPECT_FALSE(wait_window(title).empty()) << entry << " opened no \"" << title << "\" window\n" << log();
    shot(std::string("6b-") + title);
    // The session's window in front again, its toolbar where it was.
    xdo({"windowactivate", "--sync", sessionWindow});
    EXPECT_TRUE(testsupport::wait_until([&] { return !close_button(local_x_.display()).empty(); }, 10s, 100ms));
  }

  // A screenshot of the host: "Copy to clipboard" (the second of the
  // dialog's two confirming buttons) puts the PNG on the clipboard, "Save
  // as..." (the first) writes it where the file chooser says. (The buttons
  // are looked for clear of the other windows' title bars and their icons.)
  const auto screenshotDialog = [&] {
    pressControl("Take screenshot");
    // Shown, and in its place: the same buttons in two looks in a row.
    Box b, last;
    testsupport::wait_until(
        [&] {
          last = b;
          b = find_colours(local_x_.display(), {kPrimary}, 1, 1, win.x + 100)[0];
          return b.count > 600 && b.left == last.left && b.right == last.right && b.top == last.top;
        },
        30s, 200ms);
    return b;
  };
  Box buttons = screenshotDialog();
  ASSERT_GT(buttons.count, 600) << log() << host_.logs();
  click(buttons.right - 12, buttons.cy());
  std::string pasted;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        pasted = testsupport::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, clip)
                     .out;
        return pasted.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
      },
      20s, 200ms))
      << pasted.size() << " bytes on the clipboard\n" << log();

  buttons = screenshotDialog();
  shot("6c-screenshot-dialog");
  ASSERT_GT(buttons.count, 600) << log() << host_.logs();
  click(buttons.left + 12, buttons.cy());
  const std::string chooser = wait_window("Save as", 20s);
  ASSERT_FALSE(chooser.empty()) << log();
  xdo({"windowactivate", "--sync", chooser});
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

  // Every menu's labels are translated texts, none a raw key.
  xdo({"windowactivate", "--sync", sessionWindow});
  ASSERT_TRUE(testsupport::wait_until([&] { return !close_button(local_x_.display()).empty(); }, 10s, 100ms));
  const std::pair<const char*, int> menus[] = {
      {"Control Actions", 2}, {"Display Settings", 3}, {"Keyboard Settings", 4}, {"Chat", 5}, {"Select Monitor", 1}};
  for (const auto& [menu, button] : menus) {
    const auto labels = openMenu(menu, strip.x(button), strip.x(button) - kButton / 2 + 30);
    EXPECT_FALSE(labels.empty()) << menu;
    for (const auto& l : labels) {
      if (l == "---") continue;  // a divider
      EXPECT_FALSE(testsupport::looks_like_translation_key(l)) << menu << ": " << l;
    }
    xdo({"key", "Escape"});
  }
}

}  // namespace
