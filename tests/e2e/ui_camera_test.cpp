// The camera window end to end: the real program opened with "--view-camera"
// to a real host server that has a FAKE camera (tests/support/fake_v4l2
// preloaded into it: no camera device exists on the test machines) shows the
// camera's picture on the local X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "real_host.h"
#include "test_support.h"
#include "x11_picture.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "ui_program.h"

using namespace std::chrono_literals;

namespace {

using Box = e2etest::ColourBox;
constexpr const char* kUiCameraPassword = "Ui-Camera-3";
// The fake camera's quadrants as the decoder gives them: red, green, blue,
// yellow; and the page's colour around the picture.
constexpr std::uint32_t kQuadrants[4] = {0xFF0000, 0x00FF01, 0x0000FF, 0xFFFF00};
constexpr std::uint32_t kAround = 0x0E0E10;

struct Screen {
  int w = 0, h = 0;
  std::vector<std::uint32_t> px;
  std::uint32_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
};

Screen grab(const std::string& display) {
  Screen s;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return s;
  XWindowAttributes a;
  XGetWindowAttributes(d, DefaultRootWindow(d), &a);
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img) {
    s.w = a.width;
    s.h = a.height;
    s.px.resize(static_cast<std::size_t>(s.w) * s.h);
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) s.px[static_cast<std::size_t>(y) * s.w + x] = XGetPixel(img, x, y) & 0xFFFFFF;
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return s;
}

std::vector<Box> quadrants(const Screen& s) {
  std::vector<Box> b(4);
  for (int y = 0; y < s.h; y += 2)
    for (int x = 0; x < s.w; x += 2)
      for (int q = 0; q < 4; ++q)
        if (e2etest::colour_near(s.at(x, y), kQuadrants[q], 40)) b[q].add(x, y);
  return b;
}

// The four quadrants whole and in place, at the camera's 4:3.
bool arranged(const std::vector<Box>& b) {
  for (const auto& x : b)
    if (x.empty() || x.width() < 60 || x.height() < 45) return false;
  if (!(b[0].right < b[1].left + 4 && b[2].right < b[3].left + 4 && b[0].bottom < b[2].top + 4)) return false;
  const double ratio = double(b[1].right - b[0].left + 1) / (b[2].bottom - b[0].top + 1);
  return std::abs(ratio - 4.0 / 3.0) < 0.05;
}

TEST(UiCamera, ViewCameraShowsTheHostsCameraOnTheCameraPagesGrey) {
  if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
  testsupport::TempDir dir("nv-ui-camera");
  {
    std::ofstream(dir.path() / "camera") << "/dev/video0 YUYV 640 480 still Fake camera\n";
  }
  e2etest::RealHost host("640x480x24");
  ASSERT_TRUE(host.x_ok());
  host.set_env("LD_PRELOAD", testsupport::build_path("tests/support/libfake_v4l2.so").string());
  host.set_env("NORVALIS_FAKE_V4L2", (dir.path() / "camera").string());
  // In a sanitizer build the fake is preloaded ahead of the sanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  host.set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  auto st = host.start(kUiCameraPassword);
  ASSERT_TRUE(st) << st.error();

  testsupport::Xvfb local({"1280x800x24"});
  ASSERT_TRUE(local.ok());
  testsupport::TempDir home("nv-ui-camera-home");
  auto o = e2etest::ui_process_options(home.path(), local.display());
  testsupport::Child app({testsupport::build_path("runner/norvalis").string(), "--view-camera", host.address(),
                          "--password", kUiCameraPassword},
                         o);
  Screen s;
  std::vector<Box> b;
  const bool shown = testsupport::wait_until(
      [&] {
        s = grab(local.display());
        b = quadrants(s);
        return arranged(b);
      },
      90s, 300ms);
  if (!shown) {
    // What the screen showed, for the one who reads the failure.
    const auto shot = testsupport::build_path("tests/e2e/ui_camera_failure.ppm");
    std::ofstream out(shot, std::ios::binary);
    out << "P6 " << s.w << " " << s.h << " 255\n";
    for (auto p : s.px) out << char(p >> 16) << char(p >> 8) << char(p);
  }
  std::ostringstream boxes;
  for (const auto& x : b) boxes << "[" << x.left << "," << x.top << " " << x.width() << "x" << x.height() << "] ";
  ASSERT_TRUE(shown) << boxes.str() << "\n" << app.stderr_so_far();

  // Around the picture: the camera page's grey (left, right and below;
  // the toolbar may cover the top).
  const int left = b[0].left, right = b[1].right, top = b[0].top, bottom = b[3].bottom;
  int grey = 0, looked = 0;
  for (int y = top; y <= bottom; y += 8) {
    for (int x : {left - 6, right + 6}) {
      if (x < 0 || x >= s.w) continue;
      ++looked;
      if (e2etest::colour_near(s.at(x, y), kAround, 2)) ++grey;
    }
  }
  for (int x = left; x <= right && bottom + 6 < s.h; x += 8, ++looked)
    if (e2etest::colour_near(s.at(x, bottom + 6), kAround, 2)) ++grey;
  EXPECT_GT(looked, 0);
  EXPECT_GE(grey * 10, looked * 9) << grey << " of " << looked << ", left of the picture: " << std::hex
                                   << s.at(std::max(0, left - 6), (top + bottom) / 2) << ", right: "
                                   << s.at(std::min(s.w - 1, right + 6), (top + bottom) / 2) << std::dec;

  // No remote cursor over the picture: the host's pointer rests at its
  // screen's centre, which is the picture's centre here, and nothing but the
  // quadrants shows there.
  const int cx = (left + right) / 2, cy = (top + bottom) / 2;
  int other = 0;
  for (int y = cy - 24; y <= cy + 24; ++y)
    for (int x = cx - 24; x <= cx + 24; ++x) {
      if (std::abs(x - cx) < 3 || std::abs(y - cy) < 3) continue;  // the quadrants' seams
      bool q = false;
      for (auto c : kQuadrants) q = q || e2etest::colour_near(s.at(x, y), c, 60);
      if (!q) ++other;
    }
  EXPECT_EQ(other, 0);

  app.signal(SIGTERM);
  app.wait(10s);
}

}  // namespace
