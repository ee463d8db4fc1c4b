// The file-transfer window end to end: a real host server run by a user of
// its own ("approve-mode" "click") on an X server with a window manager, and
// the real `norvalis` program started with "--file-transfer <host>" on
// another. The host's owner admits the client in the connection manager;
// the window then lists this machine's home and the host's on its two panes;
// a small download finishes, a large one shows its running card with its
// percentage, a download of a file that exists here asks before it
// overwrites, and the connection manager's transfer log shows the lines.
// Clicks are xdotool's; the pictures are checked by colour regions (the
// list backgrounds, the cards' state edges and progress bar, the log's text)
// and, with NV_FILES_SHOTS set, saved as PNG files into that folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "user_host.h"
#include "test_support.h"
#include "ui_program.h"
#include "x11_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ProcessOptions;

// The state edges of the transfer cards.
constexpr std::uint32_t kRunningEdge = 0x2f6fed, kDoneEdge = 0x2e9d5b;

void writeFile(const fs::path& p, std::size_t size, std::uint32_t seed) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937 gen(seed);
  std::vector<char> buf(1 << 20);
  while (size > 0) {
    const std::size_t n = std::min(size, buf.size());
    for (std::size_t i = 0; i < n; i += 4) {
      const std::uint32_t v = gen();
      std::memcpy(&buf[i], &v, std::min<std::size_t>(4, n - i));
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UiFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host user's identity needs root";
    if (!fs::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
      GTEST_SKIP() << "the UI application is not built";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(local_x_.ok());
    // The host's home: a small file, a large one and one that exists here too.
    const fs::path share = host_.home();
    writeFile(share / "small.bin", 131072, 1);
    writeFile(share / "large.bin", std::size_t(384) << 20, 2);
    std::ofstream(share / "clash.txt") << "from the host";
    fs::create_directories(share / "AFolder");
    ProcessOptions wm;
    wm.env["DISPLAY"] = host_.display();
    wm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, wm);
    auto st = host_.start({{"approve-mode", "click"}});
    ASSERT_TRUE(st) << st.error();
    std::ofstream(home_.path() / "clash.txt") << "mine";
    fs::create_directories(home_.path() / "LocalFolder");
  }

  void TearDown() override {
    for (auto* c : {app_.get(), wm_.get()}) {
      if (c && c->running()) {
        c->signal(SIGTERM);
        c->wait(10s);
      }
    }
  }

  void startApp() {
    ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    app_ = std::make_unique<Child>(std::vector<std::string>{testsupport::build_path("runner/norvalis").string(),
                                                            "--file-transfer", host_.address()},
                                   o);
  }

  std::string xdo(const std::vector<std::string>& args, const std::string& display = {}) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2etest::run_x_tool(display.empty() ? local_x_.display() : display, argv).out;
  }
  void click(int x, int y) {
    xdo({"mousemove", std::to_string(x), std::to_string(y)});
    xdo({"mousemove", std::to_string(x + 1), std::to_string(y)});
    xdo({"click", "1"});
  }

  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Geometry window(const std::string& name, const std::string& display = {}, bool byPid = false) {
    std::string id;
    testsupport::wait_until(
        [&] {
          if (byPid && host_.cm_pid() == 0) return false;
          std::istringstream in(byPid ? xdo({"search", "--onlyvisible", "--pid", std::to_string(host_.cm_pid())}, display)
                                      : xdo({"search", "--onlyvisible", "--name", name}, display));
          std::getline(in, id);
          return !id.empty();
        },
        60s, 100ms);
    Geometry g;
    if (id.empty()) return g;
    std::istringstream in(xdo({"getwindowgeometry", "--shell", id}, display));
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

  void shot(const std::string& display, const std::string& name) {
    const char* dir = getenv("NV_FILES_SHOTS");
    if (!dir) return;
    ProcessOptions o;
    o.env["DISPLAY"] = display;
    testsupport::run_process({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"}, o);
  }

  std::string appLog() { return app_ ? app_->wait(1s).err : ""; }

  e2etest::UserHost host_{"1280x800x24"};
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  testsupport::TempDir home_{"nv-ui-files"};
  std::unique_ptr<Child> app_, wm_;
};

TEST_F(UiFilesTest, BothPanesCardsAndTheOverwriteQuestion) {
  startApp();
  const Geometry win = window("File Transfer");
  ASSERT_GT(win.w, 0) << appLog();
  // The host's owner admits the client in the connection manager (Accept,
  // the filled button at the bottom left of its window).
  const Geometry cm = window("", host_.display(), true);
  ASSERT_GT(cm.w, 0) << host_.logs();
  e2etest::XScreen hostScreen(host_.display());
  const int ax = cm.x + 70, ay = cm.y + cm.h - 29;
  auto coloured = [](std::uint32_t p) {
    const int r = p >> 16 & 255, g = p >> 8 & 255, b = p & 255;
    return std::max({r, g, b}) - std::min({r, g, b}) > 60;
  };
  auto accept = [&] {
    if (!testsupport::wait_until([&] { return coloured(hostScreen.pixel(ax - 30, ay)); }, 30s, 100ms)) return;
    xdo({"mousemove", std::to_string(ax), std::to_string(ay)}, host_.display());
    xdo({"mousemove", std::to_string(ax + 1), std::to_string(ay)}, host_.display());
    xdo({"click", "1"}, host_.display());
  };
  accept();

  // Where things are in the window: the tab bar, then the page; each pane's
  // rows are 24 pixels high below its column heads; the transfer list takes
  // the right 320 pixels.
  const int top = win.y + 30, right = win.x + win.w;
  const int paneW = (win.w - 321) / 2;
  const int remoteX = win.x + paneW + paneW / 2;
  auto rowY = [&](int i) { return top + 158 + 24 * i; };
  const int receiveX = win.x + 2 * paneW - 50, buttonsY = top + 23;
  e2etest::XScreen screen(local_x_.display());
  ASSERT_TRUE(screen.ok());
  auto listed = [&](int x0) {
    // Something other than the white list background in the first rows.
    return screen.count_near(0xffffff, x0, rowY(0) - 10, x0 + paneW - 20, rowY(3), 10) <
           (paneW - 20) * (rowY(3) - rowY(0) + 10) / 16 - 40;
  };
  auto bothListed = [&] { return listed(win.x + paneW + 10) && listed(win.x + 10); };
  // A click that came while the card was still being laid out is lost: the
  // owner clicks again while the button still waits.
  for (int tries = 0; tries < 3 && !testsupport::wait_until(bothListed, 15s, 200ms); ++tries) accept();
  ASSERT_TRUE(testsupport::wait_until(bothListed, 30s, 200ms)) << appLog() << host_.logs();
  shot(local_x_.display(), "files-listed");

  // Host files by name: AFolder, clash.txt, large.bin, small.bin.
  auto receive = [&](int row) {
    click(remoteX, rowY(row));
    click(receiveX, buttonsY);
  };
  const int panelX = right - 320;
  auto edges = [&](std::uint32_t rgb) { return screen.count_near(rgb, panelX, top, right - 1, top + 400, 20); };
  // A click on the row or on Receive may be lost on a busy machine: while
  // no card at all shows, the owner tries again.
  for (int tries = 0; tries < 3; ++tries) {
    receive(3);
    if (testsupport::wait_until([&] { return edges(kDoneEdge) > 3 || edges(kRunningEdge) > 3; }, 20s, 100ms)) break;
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return edges(kDoneEdge) > 3; }, 60s, 100ms)) << appLog();
  receive(2);
  ASSERT_TRUE(testsupport::wait_until([&] { return edges(kRunningEdge) > 3; }, 60s, 20ms)) << appLog();
  // Its progress reports fill part of the bar in the same blue: the count
  // grows past the least seen (the card may be read between two layouts).
  int edgeOnly = edges(kRunningEdge);
  int running = 0;
  testsupport::wait_until(
      [&] {
        running = edges(kRunningEdge);
        if (running > 3) edgeOnly = std::min(edgeOnly, running);
        return running > edgeOnly + 6 || running == 0;
      },
      60s, 20ms);
  EXPECT_GT(running, edgeOnly + 6) << "the download ended before it reported progress";
  shot(local_x_.display(), "files-running");
  // The finished card stays listed below the running one (given a moment:
  // the list may be between two layouts when the screen is read).
  EXPECT_TRUE(testsupport::wait_until([&] { return edges(kDoneEdge) > 3; }, 10s, 100ms));
  ASSERT_TRUE(testsupport::wait_until([&] { return edges(kRunningEdge) == 0; }, 120s, 200ms));
  EXPECT_EQ(readAll(home_.path() / "small.bin"), readAll(host_.home() / "small.bin"));
  EXPECT_EQ(fs::file_size(home_.path() / "large.bin"), fs::file_size(host_.home() / "large.bin"));
  EXPECT_TRUE(readAll(home_.path() / "large.bin") == readAll(host_.home() / "large.bin"));

  // A file that exists here: the question comes; OK overwrites it.
  const std::uint32_t beforeDialog = screen.pixel(win.x + 20, rowY(5));
  receive(1);
  ASSERT_TRUE(testsupport::wait_until([&] { return screen.pixel(win.x + 20, rowY(5)) != beforeDialog; }, 30s, 100ms))
      << appLog();
  shot(local_x_.display(), "files-overwrite");
  EXPECT_EQ(readAll(home_.path() / "clash.txt"), "mine");
  const int cx = win.x + win.w / 2, cy = top + (win.y + win.h - top) / 2;
  click(cx + 176, cy + 61);
  EXPECT_TRUE(testsupport::wait_until([&] { return readAll(home_.path() / "clash.txt") == "from the host"; }, 30s,
                                      100ms));
  // The host's owner sees what the peer did: the connection manager (which
  // went out of the way after the accept) comes back and its card's file
  // button opens the transfer log beside it.
  std::string cmId;
  {
    std::istringstream in(xdo({"search", "--pid", std::to_string(host_.cm_pid())}, host_.display()));
    for (std::string id; std::getline(in, id);) cmId = id;
  }
  ASSERT_FALSE(cmId.empty());
  xdo({"windowmap", cmId}, host_.display());
  xdo({"windowactivate", "--sync", cmId}, host_.display());
  const Geometry cmBack = window("", host_.display(), true);
  const int beforeW = cmBack.w;
  xdo({"mousemove", std::to_string(cmBack.x + cmBack.w - 25), std::to_string(cmBack.y + 65), "click", "1"},
      host_.display());
  Geometry cmWide;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        cmWide = window("", host_.display(), true);
        return cmWide.w > beforeW;
      },
      20s, 200ms));
  // The log's lines: text on the light side page, left of the dark card.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return hostScreen.count_near(0x1a1a1a, cmWide.x + 10, cmWide.y + 40, cmWide.x + 300, cmWide.y + 200, 60) > 20; },
      10s, 200ms));
  shot(host_.display(), "files-cm");
}

}  // namespace
