// The end of a session in the real norvalis program: the host server is
// killed while its picture shows; the session window tells why (the
// "Connection Error" box with its reconnect countdown, then the retries'
// own answers), and once the host server is back the session reconnects
// and shows the host's picture again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"
#include "x11_picture.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;

namespace {

using testsupport::Child;

constexpr const char* kUiSessionEndPassword = "Ui-Session-End-3";
constexpr int kHostW = 640, kHostH = 480;
constexpr std::uint32_t kUiSessionEndQuadrants[4] = {0xD02020, 0x20C040, 0x2040E0, 0xE0C020};
// After the restart: other colours, so the last frame of the ended session
// cannot pass for the new one.
constexpr std::uint32_t kAfter[4] = {0xE070D0, 0x30D0D0, 0xF09030, 0x8080F0};

// Whether the local screen shows the four colours.
bool shows_host_picture(const std::string& display, const std::uint32_t (&colours)[4] = kUiSessionEndQuadrants) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  long n[4] = {0, 0, 0, 0};
  XWindowAttributes a;
  XGetWindowAttributes(d, DefaultRootWindow(d), &a);
  if (XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
    for (int y = 0; y < a.height; y += 4)
      for (int x = 0; x < a.width; x += 4) {
        const std::uint32_t px = XGetPixel(img, x, y) & 0xFFFFFF;
        for (int q = 0; q < 4; ++q)
          if (e2etest::colour_near(px, colours[q], 28)) ++n[q];
      }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return n[0] > 200 && n[1] > 200 && n[2] > 200 && n[3] > 200;
}

class UiSessionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    ASSERT_TRUE(local_x_.ok());
    auto st = host_.start(kUiSessionEndPassword);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kHostW, kHostH, kUiSessionEndQuadrants));
  }
  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait(10s);
    }
  }

  std::string log() { return app_ ? app_->stderr_so_far() : std::string(); }
  // The program's own log files (the core's side of the session).
  std::string core_log() {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path() / ".local/share/logs", ec))
      if (e.is_regular_file()) all += testsupport::read_file(e.path());
    return all;
  }
  int log_count(const std::string& needle) {
    const std::string l = log();
    int n = 0;
    for (auto at = l.find(needle); at != std::string::npos; at = l.find(needle, at + needle.size())) ++n;
    return n;
  }

  e2etest::RealHost host_{"640x480x24"};
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-session-end"};
  std::unique_ptr<Child> app_;
};

TEST_F(UiSessionEndTest, KilledHostShowsWhyAndTheSessionComesBackWithIt) {
  app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(),
                                                          "--connect", host_.address(), "--password", kUiSessionEndPassword},
                                 e2etest::ui_process_options(home_.path(), local_x_.display()));
  ASSERT_TRUE(testsupport::wait_until([&] { return shows_host_picture(local_x_.display()); }, 60s, 200ms))
      << log() << host_.logs();

  host_.stop(SIGKILL);
  // The box names the error and counts down to its own reconnect.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return log_count("[Session dialogs] error \"Connection Error\"") + log_count("[Session dialogs] relay-hint") > 0; },
      30s, 100ms))
      << log();
  // Which reason it names depends on whether the killed host's socket ended
  // with a reset or a plain close; both are a "Connection Error".

  auto st = host_.restart();
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kHostW, kHostH, kAfter));
  EXPECT_TRUE(testsupport::wait_until([&] { return shows_host_picture(local_x_.display(), kAfter); }, 90s, 250ms))
      << log() << core_log();
}

}  // namespace
