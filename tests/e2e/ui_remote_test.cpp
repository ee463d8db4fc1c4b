// The remote session window of the real norvalis program: a real host
// server on one X server, the program on another, opened for the host's
// address. The window shows the host's screen, a click lands on the host at
// the mapped point, typed text arrives in a host window, and closing the
// window ends the host's connection and the program.
//
// The session window's state and page also run inside this test, over the
// real core library, for what only the session's own calls choose (no
// toolbar yet): the display shown of a host with two monitors, and the
// keyboard mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "models/common/shared_state.h"
#include "widgets/dialog.h"
#include "pages/remote_tab_page.h"
#include "gtk_fixture.h"
#include "host/pixel_texture.h"
#include "models/platform_model.h"
#include "models/session_calls_bridge.h"
#include "models/state_model.h"
#include "real_host.h"
#include "clicks.h"
#include "test_support.h"
#include "x11_picture.h"
#include "x11_window.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "test_window.h"
#include "ui_program.h"

using namespace std::chrono_literals;

namespace {

using testsupport::Child;
using testsupport::ProcessOptions;

constexpr const char* kPassword = "Ui-Remote-7";
constexpr int kHostW = 640, kHostH = 480;
// Distinct, saturated colours: a video codec keeps them apart.
constexpr std::uint32_t kQuadrants[4] = {0xD02020, 0x20C040, 0x2040E0, 0xE0C020};

using Box = e2etest::ColourBox;

// Where each quadrant colour shows on a screen.
std::vector<Box> find_quadrants(const std::string& display) {
  std::vector<Box> boxes(4);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return boxes;
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img) {
    for (int y = 0; y < a.height; y += 2) {
      for (int x = 0; x < a.width; x += 2) {
        const std::uint32_t px = XGetPixel(img, x, y) & 0xFFFFFF;
        for (int q = 0; q < 4; ++q) {
          if (e2etest::colour_near(px, kQuadrants[q], 28)) boxes[q].add(x, y);
        }
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return boxes;
}

// The four colours in place: the host's screen is shown whole and upright.
bool arranged(const std::vector<Box>& b) {
  for (const auto& x : b) {
    if (x.empty() || x.width() < 40 || x.height() < 30) return false;
  }
  return b[0].right < b[1].left + 4 && b[2].right < b[3].left + 4 && b[0].bottom < b[2].top + 4 &&
         b[1].bottom < b[3].top + 4;
}

class UiRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    ASSERT_TRUE(local_x_.ok());
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kHostW, kHostH, kQuadrants));
  }

  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait(10s);
    }
  }

  // The keys go the UI's way ("Input source 2"): the window turns them
  // into the core's key calls by the session's keyboard mode. `options`:
  // more local option lines.
  void start_app(const std::vector<std::string>& extra = {}, const std::string& options = "") {
    const auto dir = home_.path() / ".config/norvalis";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "NorValis_local.toml") << "[options]\ninput-source = \"Input source 2\"\n" << options;
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string(), "--connect", host_.address(),
                                  "--password", kPassword};
    argv.insert(argv.end(), extra.begin(), extra.end());
    app_ = std::make_unique<Child>(argv, o);
  }

  std::string local(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.env["DISPLAY"] = local_x_.display();
    o.timeout = 30s;
    return testsupport::run_process(argv, o).out;
  }

  std::string session_window() {
    std::string id;
    testsupport::wait_until(
        [&] {
          std::istringstream in(local({"search", "--onlyvisible", "--name", "Remote Desktop"}));
          std::getline(in, id);
          return !id.empty();
        },
        60s, 100ms);
    return id;
  }

  // Waits until the local screen shows the host's four quadrants.
  std::vector<Box> wait_for_picture() {
    std::vector<Box> b;
    testsupport::wait_until(
        [&] {
          b = find_quadrants(local_x_.display());
          return arranged(b);
        },
        60s, 200ms);
    return b;
  }

  std::string app_log() { return app_ ? app_->wait(1s).err : ""; }

  // What a window manager sends when the user closes a window.
  void request_close(const std::string& window) {
    ASSERT_TRUE(e2etest::request_close(local_x_.display(), window));
  }

  e2etest::RealHost host_{"640x480x24"};
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-remote"};
  std::unique_ptr<Child> app_;
};

TEST_F(UiRemoteTest, SessionWindowShowsClicksTypesAndCloses) {
  start_app();
  const std::string window = session_window();
  ASSERT_FALSE(window.empty()) << app_log();

  // The frame: the four quadrants, side by side, in the host's proportions.
  auto b = wait_for_picture();
  ASSERT_TRUE(arranged(b)) << app_log() << host_.logs();
  const int left = b[0].left, top = b[0].top;
  const int width = b[1].right - b[0].left + 1, height = b[2].bottom - b[0].top + 1;
  EXPECT_NEAR(static_cast<double>(width) / height, static_cast<double>(kHostW) / kHostH, 0.05);

  // A click at a point of the picture lands at the mapped point of the host.
  testsupport::TestWindow target(host_.display(), kHostW, kHostH);
  ASSERT_TRUE(target.ok());
  const int cx = left + width * 3 / 4, cy = top + height * 5 / 8;
  e2etest::click_at(local_x_.display(), cx, cy);
  const double ex = (cx + 1 - left) * static_cast<double>(kHostW) / width;
  const double ey = (cy - top) * static_cast<double>(kHostH) / height;
  testsupport::TestWindow::Pointer p;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        p = target.pointer();
        return std::abs(p.x - ex) <= 4 && std::abs(p.y - ey) <= 4;
      },
      10s, 20ms))
      << p.x << "," << p.y << " expected " << ex << "," << ey;
  std::vector<int> buttons;
  testsupport::wait_until(
      [&] {
        target.drain(50ms);
        auto more = target.take_buttons();
        buttons.insert(buttons.end(), more.begin(), more.end());
        return !buttons.empty();
      },
      10s, 20ms);
  EXPECT_EQ(buttons, std::vector<int>{1});

  // Typed text reaches the focused host window. The keys travel as
  // physical keys ("map" mode, the mode a Linux peer gets): both sides use
  // one layout, French, where é has a key of its own.
  for (const auto& d : {local_x_.display(), host_.display()}) {
    ProcessOptions o;
    o.env["DISPLAY"] = d;
    ASSERT_EQ(testsupport::run_process({"/usr/bin/setxkbmap", "fr"}, o).exit_code, 0);
  }
  target.focus();
  local({"type", "--delay", "30", "Hello é"});
  std::string got;
  testsupport::wait_until(
      [&] {
        got += target.drain(50ms);
        return got.size() >= std::string("Hello é").size();
      },
      15s, 20ms);
  EXPECT_EQ(got, "Hello é") << app_log();

  // Closing the window ends the session on the host and the program.
  request_close(window);
  auto ended = app_->wait(30s);
  EXPECT_FALSE(app_->running()) << ended.err;
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return host_.logs().find("Connection closed") != std::string::npos; }, 20s, 100ms))
      << host_.logs();
}

// Texture rendering off: the pictures come through the core's RGBA slot and
// are painted from the display's texture all the same.
TEST_F(UiRemoteTest, SoftwareRenderingShowsThePicture) {
  start_app({}, "use-texture-render = \"N\"\n");
  const std::string window = session_window();
  ASSERT_FALSE(window.empty()) << app_log();
  ASSERT_TRUE(arranged(wait_for_picture())) << app_log() << host_.logs();
  request_close(window);
  auto ended = app_->wait(30s);
  EXPECT_FALSE(app_->running()) << ended.err;
}

// With "show remote cursor", the host's cursor is painted over the picture
// as its colours blend: half-opaque white over the first quadrant's red.
// The host sends the X server's colours, premultiplied already: premultiplied
// once more on the way they show darker.
TEST_F(UiRemoteTest, RemoteCursorBlendsOverThePicture) {
  const auto dir = home_.path() / ".config/norvalis";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "NorValis_default.toml") << "[options]\nshow_remote_cursor = \"Y\"\n";
  constexpr int kSide = 24;
  e2etest::XDesktopUser user(host_.display());
  ASSERT_TRUE(user.ok());
  // White at half opacity, premultiplied as X cursors are.
  const auto cursor = user.argb_cursor(kSide, 0x80808080u);
  ASSERT_NE(cursor, 0u);
  user.show(cursor);
  start_app();
  const std::string window = session_window();
  ASSERT_FALSE(window.empty()) << app_log();
  const auto quadrants = wait_for_picture();
  ASSERT_TRUE(arranged(quadrants)) << app_log() << host_.logs();
  const Box& red = quadrants[0];

  // The premultiplied white (128) + q * (1 - a) for a = 128 / 255.
  const auto blend = [](std::uint32_t q) {
    std::uint32_t out = 0;
    for (int s : {0, 8, 16}) out |= (128 + ((q >> s) & 0xFF) * 127 / 255) << s;
    return out;
  };
  const std::uint32_t want = blend(kQuadrants[0]);
  Box box;
  int step = 0;
  const bool shown = testsupport::wait_until(
      [&] {
        // The host only tells a pointer that moves.
        user.point_at(kHostW / 8 + step % 2, kHostH / 8);
        ++step;
        box = {};
        const auto pic = e2etest::grab_screen(local_x_.display());
        if (pic.empty()) return false;
        for (int y = red.top; y <= red.bottom && y < pic.height; ++y) {
          for (int x = red.left; x <= red.right && x < pic.width; ++x) {
            if (e2etest::colour_near(pic.at(x, y), want, 24)) box.add(x, y);
          }
        }
        return box.width() >= kSide - 4 && box.height() >= kSide - 4;
      },
      30s, 200ms);
  EXPECT_TRUE(shown) << "no " << std::hex << want << " square: " << std::dec << box.width() << "x" << box.height()
                     << " " << app_log();
  EXPECT_LE(box.width(), kSide + 2);
  EXPECT_LE(box.height(), kSide + 2);
  request_close(window);
  app_->wait(30s);
}

}  // namespace

namespace {

// The core's session calls and window state inside this process. The core
// keeps the first HOME it sees, so one home serves every test here.
class UiRemoteSessionTest : public ::testing::Test {
 protected:
  // Small enough that both displays side by side fit the view unscaled
  // (the default view style is "original").
  static constexpr int kMonW = 400, kMonH = 300;

  static void SetUpTestSuite() {
    home_ = new testsupport::TempDir("nv-ui-remote-in");
    setenv("HOME", home_->path().string().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    const auto dir = home_->path() / ".config/norvalis";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "NorValis_local.toml") << "[options]\ninput-source = \"Input source 2\"\n";
  }

  static void TearDownTestSuite() {
    delete home_;  // the core's files go with it; the core goes with the process
    home_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(e2etest::two_monitors(host_.display(), kMonW, kMonH));
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), 2 * kMonW, kMonH, kQuadrants));
    static app::models::PlatformFFI* ffi = nullptr;
    if (!ffi) {
      ffi = new app::models::PlatformFFI();  // lives with the loaded core
      bool started = false;
      ffi->init("remote", {}, [&] { started = true; });
      ASSERT_TRUE(gtktest::pump_until([&] { return started; }, 20s));
    }
    ffi_ = ffi;
    state_ = std::make_unique<app::desktop::RemoteTabPageState>(1, *ffi_, global_, sched_);
  }

  void TearDown() override {
    if (page_) window_.remove();
    state_.reset();
    gtktest::settle();
  }

  // Opens the host's session and shows its page in a window of its own.
  void open() {
    ASSERT_TRUE(state_->newRemoteDesktop({{"id", host_.address()}, {"password", kPassword}}));
    page_ = state_->page(host_.address());
    ASSERT_NE(page_, nullptr);
    window_.add(*page_);
    gtktest::show_at(window_, 0, 0, 1000, 700);
  }

  // Runs the main loop until the local screen shows what `ok` wants. The
  // screen is read every 200 ms only: a check that ran on every turn would
  // keep the loop busy at default priority and starve the window's redraws.
  std::vector<Box> wait_for(const std::function<bool(const std::vector<Box>&)>& ok) {
    std::vector<Box> b;
    bool due = false;
    const guint tick = g_timeout_add(
        200,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_CONTINUE;
        },
        &due);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
      if (!due) continue;
      due = false;
      b = find_quadrants(getenv("DISPLAY"));
      if (ok(b)) break;
    }
    g_source_remove(tick);
    return b;
  }

  app::models::FFI& ffi() { return *page_->ffi(); }

  std::string describe(const std::vector<Box>& b) {
    std::ostringstream o;
    for (const auto& x : b) o << "[" << x.left << "," << x.top << " " << x.width() << "x" << x.height() << "] ";
    o << "frames " << ffi().framesAcknowledged() << " display " << ffi().ffiModel().pi().currentDisplay;
    auto& im = page_->image();
    o << " layers " << im.layers().size() << " paints " << im.paints() << " view " << ffi().canvasModel().viewWidth()
      << "x" << ffi().canvasModel().viewHeight() << " scale " << ffi().canvasModel().scale();
    for (const auto& l : im.layers())
      o << " [" << (l.texture ? "t" : "-") << (l.texture && l.texture->surface() ? "s" : "-") << " " << l.place.left
        << "," << l.place.top << " " << l.place.width << "x" << l.place.height << "]";
    return o.str();
  }

  e2etest::RealHost host_{"800x300x24"};
  static testsupport::TempDir* home_;
  app::models::PlatformFFI* ffi_ = nullptr;
  app::models::StateGlobal global_;
  std::shared_ptr<app::GlibScheduler> sched_ = std::make_shared<app::GlibScheduler>();
  std::unique_ptr<app::desktop::RemoteTabPageState> state_;
  Gtk::Window window_;
  app::desktop::RemotePage* page_ = nullptr;
};

testsupport::TempDir* UiRemoteSessionTest::home_ = nullptr;

// One display: its two quadrants stacked in the monitor's proportions, the
// other monitor's colours nowhere.
bool shows_display(const std::vector<Box>& b, int d) {
  const Box& top = b[d];
  const Box& bottom = b[d + 2];
  const Box& otherTop = b[1 - d];
  const Box& otherBottom = b[3 - d];
  if (top.empty() || bottom.empty() || !otherTop.empty() || !otherBottom.empty()) return false;
  if (top.width() < 40 || top.height() < 30 || bottom.top < top.bottom) return false;
  const double ratio = static_cast<double>(top.width()) / (bottom.bottom - top.top + 1);
  return std::abs(ratio - 4.0 / 3.0) < 0.05 && std::abs(top.left - bottom.left) <= 4;
}

TEST_F(UiRemoteSessionTest, EachDisplayAndAllDisplaysOfTwoHostMonitorsShowRight) {
  open();
  // The host's two monitors reach the session as two displays.
  ASSERT_TRUE(gtktest::pump_until([&] { return ffi().ffiModel().pi().displays.get().size() == 2; }, 60s))
      << host_.logs();
  const auto ds = ffi().ffiModel().pi().displays.get();
  EXPECT_EQ(ds[0].x, 0);
  EXPECT_EQ(ds[1].x, kMonW);
  EXPECT_EQ(ds[1].width, kMonW);
  EXPECT_EQ(ds[1].height, kMonH);

  // The session starts on the primary monitor.
  auto b = wait_for([](const auto& b) { return shows_display(b, 0); });
  EXPECT_TRUE(shows_display(b, 0)) << describe(b);

  // The other monitor, chosen as the display menu does.
  app::models::openMonitorInTheSameTab(1, ffi()).detach();
  b = wait_for([](const auto& b) { return shows_display(b, 1); });
  EXPECT_TRUE(shows_display(b, 1)) << describe(b);
  EXPECT_EQ(ffi().ffiModel().pi().currentDisplay, 1);
  EXPECT_EQ(ffi().ffiModel().lastSelectedDisplay, 1);

  // All displays: the four quadrants in place, in the whole screen's
  // proportions.
  app::models::openMonitorInTheSameTab(-1, ffi()).detach();
  b = wait_for([](const auto& b) { return arranged(b); });
  ASSERT_TRUE(arranged(b)) << describe(b);
  const double width = b[1].right - b[0].left + 1, height = b[2].bottom - b[0].top + 1;
  EXPECT_NEAR(width / height, 2.0 * kMonW / kMonH, 0.06);

  // And back to the first.
  app::models::openMonitorInTheSameTab(0, ffi()).detach();
  b = wait_for([](const auto& b) { return shows_display(b, 0); });
  EXPECT_TRUE(shows_display(b, 0));
}

// The keys travel as names ("legacy" mode, chosen through the session's
// keyboard-mode call as the toolbar's keyboard menu makes it); the host
// types the characters.
TEST_F(UiRemoteSessionTest, LegacyKeyboardModeSendsKeysByTheirUsPlace) {
  open();
  auto b = wait_for([](const auto& b) { return shows_display(b, 0); });
  ASSERT_TRUE(shows_display(b, 0)) << describe(b);

  app::models::BridgeSessionCalls calls(*ffi_);
  bool set = false;
  [](app::models::BridgeSessionCalls& c, app::desktop::RemotePage& p, bool& done) -> app::Task<void> {
    co_await c.sessionSetKeyboardMode(p.sessionId(), "legacy");
    co_await p.input().updateKeyboardMode();
    done = true;
  }(calls, *page_, set)
      .detach();
  ASSERT_TRUE(gtktest::pump_until([&] { return set; }, 10s));
  EXPECT_EQ(page_->input().keyboardMode(), "legacy");

  for (const auto& d : {std::string(getenv("DISPLAY")), host_.display()}) {
    ProcessOptions o;
    o.env["DISPLAY"] = d;
    ASSERT_EQ(testsupport::run_process({"/usr/bin/setxkbmap", "fr"}, o).exit_code, 0);
  }
  testsupport::TestWindow target(host_.display(), kMonW, kMonH);
  ASSERT_TRUE(target.ok());
  target.focus();
  // The pointer over the picture and a click give the view the keyboard.
  const int cx = b[0].left + 10, cy = b[0].top + 10;
  gtktest::xdotool({"mousemove", std::to_string(cx), std::to_string(cy)});
  gtktest::click_here();
  target.focus();
  gtktest::xdotool({"type", "--delay", "30", "Hello é"});
  // Legacy mode names a key by its place on a US keyboard: the French "é"
  // key is the US "2" key, so the peer types "2" ("map" mode carries the
  // layout's own keys).
  std::string got;
  gtktest::pump_until(
      [&] {
        got += target.drain(20ms);
        return got.size() >= std::string("Hello 2").size();
      },
      15s);
  EXPECT_EQ(got, "Hello 2");
  EXPECT_EQ(page_->input().keyboardMode(), "legacy");
}

// All texts of the labels below `w`.
void labels_of(Gtk::Widget* w, std::string& out) {
  if (!w) return;
  if (auto* l = dynamic_cast<Gtk::Label*>(w)) out += l->get_text() + "\n";
  if (auto* c = dynamic_cast<Gtk::Container*>(w)) {
    for (Gtk::Widget* child : c->get_children()) labels_of(child, out);
  }
}

// The camera window for a host without a camera: the camera view's page is
// made, and the session's error box says so (this host reports no camera
// support at all; a host that does but has none says "No cameras").
TEST_F(UiRemoteSessionTest, CameraViewOfAHostWithoutCameraShowsTheErrorBox) {
  state_ = std::make_unique<app::desktop::RemoteTabPageState>(1, *ffi_, global_, sched_, true);
  Gtk::Overlay frame;
  app::desktop::OverlayDialogManager dialogs(frame);
  state_->setDialogs(&dialogs);
  std::string answer = "unset";
  state_->handleWindowCall("new_view_camera",
                           nlohmann::json({{"id", host_.address()}, {"password", kPassword}}).dump(),
                           [&](vexo_common::Result<std::optional<std::string>> r) { answer = r ? "ok" : r.error(); });
  EXPECT_EQ(answer, "ok");
  page_ = state_->page(host_.address());
  ASSERT_NE(page_, nullptr);
  EXPECT_EQ(page_->get_name(), "view-camera-page");
  EXPECT_EQ(page_->ffi()->connType(), app::models::ConnType::viewCamera);
  frame.add(*page_);
  window_.add(frame);
  gtktest::show_at(window_, 0, 0, 800, 600);
  std::string texts;
  const bool shown = gtktest::pump_until(
      [&] {
        texts.clear();
        if (dialogs.count() > 0) labels_of(dialogs.card(dialogs.topTag()), texts);
        return texts.find("Error") != std::string::npos &&
               (texts.find("No cameras") != std::string::npos ||
                texts.find("view_camera_unsupported_tip") != std::string::npos ||
                texts.find("does not support viewing the camera") != std::string::npos);
      },
      30s);
  EXPECT_TRUE(shown) << texts;
  state_->setDialogs(nullptr);
  frame.remove();
  window_.remove();
  page_ = nullptr;
}

}  // namespace
