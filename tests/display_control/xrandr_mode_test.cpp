// Resolution changes through xrandr: reading the current mode from its
// listing, and real changes on an Xorg server with the dummy driver (whose
// modes can change, unlike Xvfb's): checked results, refusals with xrandr's
// own text, and a viewer's changes put back when the last session ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "connection_test_util.h"
#include "platform/linux/session.h"
#include "platform/linux/xrandr_mode.h"
#include "server/services/display_service.h"
#include "test_support.h"

namespace {

namespace pl = platform::linux;
namespace cn = server::connection;
using namespace std::chrono_literals;

TEST(XrandrQuery, TheModeComesFromTheOutputsConnectedLine) {
  const std::string listing =
      "Screen 0: minimum 64 x 64, current 3200 x 1080, maximum 32767 x 32767\n"
      "HDMI-10 connected 800x600+0+0 (normal) 0mm x 0mm\n"
      "HDMI-1 connected primary 1920x1080+1280+0 (normal left inverted right x axis y axis) 600mm x 340mm\n"
      "   2560x1440     59.95 +\n"
      "   1920x1080     60.00*\n"
      "DP-2 disconnected 1024x768+0+0 (normal) 0mm x 0mm\n"
      "eDP-1   connected   1280x800+0+0   (normal)\n"
      "VIRTUAL1 connected (normal left inverted right x axis y axis)\n"
      "   1440x900 60.00\n"
      "a.b connected 640x480+0+0\n";
  const struct {
    const char* name;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  } cases[] = {
      {"HDMI-1", std::make_pair(1920u, 1080u)},  // not the first mode of its list
      {"HDMI-10", std::make_pair(800u, 600u)},
      {"eDP-1", std::make_pair(1280u, 800u)},    // runs of blanks
      {"DP-2", std::nullopt},                     // disconnected
      {"VIRTUAL1", std::nullopt},                 // connected without a mode: the list below does not count
      {"HDMI", std::nullopt},
      {"a.b", std::make_pair(640u, 480u)},
      {"a?b", std::nullopt},                      // names are text, not patterns
      {".*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::current_mode_of(listing, c.name), c.want) << c.name;
  EXPECT_EQ(pl::current_mode_of("X connected 99999999999x2+0+0\n", "X"), std::nullopt);  // past 32 bits
}

// Mode lists as "xrandr --query | tr -s ' '" prints them.
TEST(XrandrQuery, AnOutputsModesAreItsConnectedBlockEachOnceWithoutInterlacedSizes) {
  const std::string listing =
      "Screen 0: minimum 8 x 8, current 3840 x 1080, maximum 32767 x 32767\n"
      "DP-1 disconnected (normal left inverted right x axis y axis)\n"
      " 1024x768 60.00\n"
      "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 600mm x 340mm\n"
      " 1920x1080 60.00*+ 50.00 59.94\n"
      " 1920x1080i 60.00 50.00 59.94\n"
      " 1280x720 60.00 50.00\n"
      " 1920x1080 30.00\n"
      " 720x400 70.08\n"
      "HDMI-10 connected 1920x1080+1920+0 (normal) 0mm x 0mm\n"
      " 800x600 60.32\n"
      " 1024x768_a 59.92\n"
      " 1280x720_60.00 59.86\n"
      "DP-2 disconnected 1024x768+0+0 (normal) 0mm x 0mm\n"
      " 1024x768 60.00\n"
      "VIRTUAL1 connected (normal left inverted right x axis y axis)\n"
      " 1440x900 60.00\n"
      "eDP-1 connected 2560x1600+0+0 (normal) 300mm x 190mm\n"
      " 2560x1600 60.00 +\n"
      " 99999999999x1 60.00\n"
      " 1280x800 nohz\n";
  using Modes = std::vector<pl::ScreenMode>;
  const struct {
    const char* output;
    Modes want;
  } cases[] = {
      {"HDMI-1", {{1920, 1080}, {1280, 720}, {720, 400}}},  // first appearance kept ("i" one too)
      {"HDMI-10", {{800, 600}, {1024, 768}, {1280, 720}}},  // not HDMI-1's block; modes of own names
      {"DP-1", {}},                                         // disconnected
      {"DP-2", {}},                                         // disconnected with a geometry
      {"VIRTUAL1", {}},                                     // connected without a current mode
      {"eDP-1", {{2560, 1600}}},                            // past 32 bits and no rate: not modes
      {"HDMI", {}},
      {"HDMI-1[", {}},                                      // no valid expression
      {"HDMI-1.", {{800, 600}, {1024, 768}, {1280, 720}}},  // a pattern: "." takes the "0" of HDMI-10
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::parse_xrandr_resolutions(listing, c.output), c.want) << c.output;
  EXPECT_EQ(pl::parse_xrandr_resolutions("HDMI-1 connected 1920x1080+0+0\n", "HDMI-1"), Modes{});  // no mode lines

  // The name to set a size by: the output's first mode of that size.
  const std::string query =
      "Screen 0: minimum 1 x 1, current 1920 x 1080, maximum 1920 x 1080\n"
      "screen connected 1920x1080+0+0 0mm x 0mm\n"
      "   1920x1080      0.00*\n"
      "   1024x768_a    59.92\n"
      "   1024x768      60.00\n"
      "screen2 disconnected\n"
      "   800x600       60.00\n";
  EXPECT_EQ(pl::mode_name_of(query, "screen", 1024, 768), std::optional<std::string>("1024x768_a"));
  EXPECT_EQ(pl::mode_name_of(query, "screen", 1920, 1080), std::optional<std::string>("1920x1080"));
  EXPECT_EQ(pl::mode_name_of(query, "screen", 1024, 76), std::nullopt);
  EXPECT_EQ(pl::mode_name_of(query, "screen", 800, 600), std::nullopt);   // another output's
  EXPECT_EQ(pl::mode_name_of(query, "screen2", 800, 600), std::nullopt);  // disconnected
  EXPECT_EQ(pl::mode_name_of(query, "scr", 1024, 768), std::nullopt);
}

// Xorg run as root takes a virtual terminal of the console, the same one
// for two servers started at once, and one server's end hangs up the other's
// ("Server terminated successfully" under a test that still uses it): one
// such server at a time on the machine, the others wait for its end. The
// lock is taken on the console itself, which every test run on the machine
// shares, also those with a /tmp of their own; a file in /tmp serves where
// the console cannot be opened.
class ConsoleLock {
 public:
  ConsoleLock() : fd_(::open("/dev/tty0", O_RDONLY | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0) fd_ = ::open("/tmp/norvalis-test-xorg-console.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~ConsoleLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ConsoleLock(const ConsoleLock&) = delete;
  ConsoleLock& operator=(const ConsoleLock&) = delete;

 private:
  int fd_;
};

// An Xorg server of its own with the dummy driver: one output "DUMMY0" at
// 1920x1080 that also offers 1280x720 and 1024x768.
class DummyXorg {
 public:
  DummyXorg() : dir_("nv-xorg") {
    testsupport::write_file(dir_ / "xorg.conf", R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "mon"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +Hsync +Vsync
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +Hsync +Vsync
  Modeline "1024x768" 65.00 1024 1048 1184 1344 768 771 777 806 -HSync -VSync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "mon"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1280x720" "1024x768"
    Virtual 1920 1080
  EndSubSection
EndSection
)");
    // On a busy machine an X server now and then ends before it names its
    // display; another one started at once serves.
    for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) start();
  }
  void start() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC)) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 3);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      const std::string conf = (dir_ / "xorg.conf").string(), log = (dir_ / "xorg.log").string();
      execl("/usr/bin/Xorg", "Xorg", "-displayfd", "3", "-config", conf.c_str(), "-logfile", log.c_str(), "-noreset",
            "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    std::string num;
    pollfd pfd{p[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&pfd, 1, 100) <= 0) continue;
      char ch;
      if (::read(p[0], &ch, 1) <= 0 || ch == '\n') break;
      num.push_back(ch);
    }
    close(p[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~DummyXorg() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "Xorg with a configuration file of its own needs root";
    if (!std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so") ||
        !std::filesystem::exists("/usr/bin/Xorg")) {
      return "Xorg's dummy driver is not installed (xserver-xorg-video-dummy)";
    }
    return std::nullopt;
  }
  const std::string& display() const { return display_; }

 private:
  ConsoleLock console_;
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
};

std::optional<std::pair<std::uint32_t, std::uint32_t>> dummy_mode() {
  auto q = pl::run_program("xrandr", {"--query"});
  if (!q || !q->success()) return std::nullopt;
  return pl::current_mode_of(q->out, "DUMMY0");
}

using Mode = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

class DummyXorgTest : public servertest::ConnectionHostTest {
 protected:
  void SetUp() override {
    if (auto why = DummyXorg::unavailable()) GTEST_SKIP() << *why;
    servertest::ConnectionHostTest::SetUp();
    xorg_.emplace();
    ASSERT_FALSE(xorg_->display().empty()) << "Xorg did not start";
    display_env_.emplace("DISPLAY", xorg_->display());
    server::CHANGED_RESOLUTIONS().write([](auto& m) { m.clear(); });
  }
  void TearDown() override {
    if (!xorg_) return;
    servertest::ConnectionHostTest::TearDown();
    display_env_.reset();
    xorg_.reset();
  }
  std::optional<DummyXorg> xorg_;
  std::optional<testsupport::ScopedEnv> display_env_;
};

TEST_F(DummyXorgTest, ChangesAreCheckedAndRefusalsCarryXrandrsText) {
  ASSERT_EQ(dummy_mode(), Mode(std::make_pair(1920u, 1080u)));
  auto st = pl::change_resolution_xrandr("DUMMY0", 1280, 720);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(dummy_mode(), Mode(std::make_pair(1280u, 720u)));
  EXPECT_TRUE(pl::change_resolution_xrandr("DUMMY0", 1280, 720));  // already there

  // A mode the output lacks is no change: xrandr's own text comes back.
  auto refused = pl::change_resolution_xrandr("DUMMY0", 1234, 567);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("1234x567"), std::string::npos) << refused.error();
  EXPECT_EQ(dummy_mode(), Mode(std::make_pair(1280u, 720u)));

  auto unknown = pl::change_resolution_xrandr("HDMI-9", 1024, 768);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Failed to find current resolution for HDMI-9");
}

TEST_F(DummyXorgTest, AViewersChangesAreRecordedAndTheLastSessionsEndPutsTheModeBack) {
  host().set_desktop_displays([] {
    cn::DesktopDisplays d;
    jqb::DisplayInfo info;
    info.set_name("DUMMY0");
    info.set_width(1920);
    info.set_height(1080);
    d.displays = {info};
    return vexo_common::Result<cn::DesktopDisplays>(d);
  });
  servertest::TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");

  jqb::Message first;
  first.mutable_misc()->mutable_change_resolution()->set_width(1280);
  first.mutable_misc()->mutable_change_resolution()->set_height(720);
  peer.send(first);
  jqb::Message second;
  auto* dr = second.mutable_misc()->mutable_change_display_resolution();
  dr->set_display(0);
  dr->mutable_resolution()->set_width(1024);
  dr->mutable_resolution()->set_height(768);
  peer.send(second);
  // A display the host does not have changes nothing.
  jqb::Message missing = second;
  missing.mutable_misc()->mutable_change_display_resolution()->set_display(1);
  peer.send(missing);
  ASSERT_TRUE(peer.round_trip(1));
  EXPECT_EQ(dummy_mode(), Mode(std::make_pair(1024u, 768u)));
  auto changed = server::CHANGED_RESOLUTIONS().read([](const auto& m) { return m; });
  ASSERT_EQ(changed.size(), 1u);
  ASSERT_EQ(changed.count("DUMMY0"), 1u);
  EXPECT_EQ(changed.at("DUMMY0").first, server::ResolutionSize(1920, 1080));
  EXPECT_EQ(changed.at("DUMMY0").second, server::ResolutionSize(1024, 768));

  peer.kill();
  EXPECT_TRUE(testsupport::wait_until([] { return dummy_mode() == Mode(std::make_pair(1920u, 1080u)); }, 30s));
  EXPECT_TRUE(server::CHANGED_RESOLUTIONS().read([](const auto& m) { return m.empty(); }));
}

}  // namespace
