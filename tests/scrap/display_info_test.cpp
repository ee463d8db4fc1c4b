// The monitor layout probe: primary-monitor sources run as real child
// programs (small scripts put first in PATH), the monitor list comes from the
// platform layer's probe hook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "scrap/wayland/display.h"
#include "test_support.h"
#include "vexo_common/log.h"

namespace {

using namespace scrap::wayland::display;

WaylandDisplayInfo mon(std::string name, int32_t x, int32_t y, int32_t w = 1920, int32_t h = 1080,
                       std::optional<std::pair<int32_t, int32_t>> logical = std::nullopt, int32_t transform = 0) {
  return {std::move(name), x, y, w, h, logical, 60000, transform};
}

class DisplayInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "run");
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    runtime_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());  // no compositor socket here
    wl_display_.emplace("WAYLAND_DISPLAY", std::nullopt);
    wl_socket_.emplace("WAYLAND_SOCKET", std::nullopt);
    log_env_.emplace("FAKE_LOG", (dir_ / "ran").string());
    set_hooks();
    // The sources fail unless a test says otherwise; real programs of the
    // machine never answer here.
    for (const char* program : {"xrandr", "kscreen-doctor", "gdbus"}) fake(program, "", 1);
    std::filesystem::remove(dir_ / "ran");
    vexo_common::log::set_capture_hook([this](auto level, std::string_view target, std::string_view msg) {
      std::lock_guard g(lock_);
      if (level == vexo_common::log::Level::Warn && target == "scrap::wayland::display") warnings_.emplace_back(msg);
    });
    clear_display_info_cache();
  }
  void TearDown() override {
    vexo_common::log::set_capture_hook({});
    set_platform_hooks({});
    clear_display_info_cache();
  }
  void set_hooks() {
    PlatformHooks h;
    h.run_wayland_display_probe = [this](bool) -> vexo_common::Result<std::vector<WaylandDisplayInfo>> {
      std::lock_guard g(lock_);
      ++probes_;
      if (monitors_) return *monitors_;
      return vexo_common::Err("wayland socket probe returned no outputs");
    };
    h.is_kde = [this] { return kde_; };
    set_platform_hooks(h);
  }
  // A fake program: records that it ran, prints `out`, exits with `status`.
  void fake(const std::string& name, const std::string& out, int status = 0, bool hang = false) {
    auto p = dir_ / "bin" / name;
    testsupport::write_file(dir_ / (name + ".out"), out);
    std::string script = "#!/bin/sh\necho " + name + " >> \"$FAKE_LOG\"\ncat '" + (dir_ / (name + ".out")).string() +
                         "'\n" + (hang ? "exec sleep 30\n" : "") + "exit " + std::to_string(status) + "\n";
    testsupport::write_file(p, script);
    chmod(p.c_str(), 0755);
  }
  std::string ran() {
    std::error_code ec;
    return std::filesystem::exists(dir_ / "ran", ec) ? testsupport::read_file(dir_ / "ran") : "";
  }
  std::vector<std::string> warnings() {
    std::lock_guard g(lock_);
    return warnings_;
  }

  testsupport::TempDir dir_;
  std::optional<testsupport::ScopedEnv> path_, runtime_, wl_display_, wl_socket_, log_env_;
  std::mutex lock_;
  std::optional<std::vector<WaylandDisplayInfo>> monitors_;
  bool kde_ = false;
  int probes_ = 0;
  std::vector<std::string> warnings_;
};

const char* kGdbusPrimarySecond =
    "(uint32 5, [(('DP-1', 'Dell', 'U2720Q', '1'), [('3840x2160@60', 3840, 2160, 60.0, 1.0, [1.0], {})], {})], "
    "[(0, 0, 1.0, uint32 0, false, [('DP-1', 'Dell', 'U2720Q', '1')], {}), "
    "(3840, 0, 1.0, uint32 0, true, [('eDP-1', 'BOE', '0x0bca', '0')], {})], {})\n";

TEST_F(DisplayInfo, PrimaryFromXrandrName) {
  monitors_ = {mon("DP-1", 0, 0), mon("HDMI-1", 1920, 0)};
  fake("xrandr", "Screen 0: minimum 8 x 8\nDP-1 connected 1920x1080+0+0\nHDMI-1 connected primary 1920x1080+1920+0\r\n");
  fake("gdbus", kGdbusPrimarySecond);
  auto info = get_display_info();
  EXPECT_EQ(info->displays.size(), 2u);
  EXPECT_EQ(info->primary, 1u);
  EXPECT_EQ(ran(), "xrandr\n");
}

TEST_F(DisplayInfo, UnknownXrandrNameFallsBackToOriginWithoutAskingOthers) {
  kde_ = true;
  monitors_ = {mon("A", 1920, 0), mon("B", 0, 0)};
  fake("xrandr", "HDMI-1 connected primary 1920x1080+0+0\n");
  fake("kscreen-doctor", "Output: 1 B enabled priority 1\n");
  fake("gdbus", kGdbusPrimarySecond);
  EXPECT_EQ(get_display_info()->primary, 1u);
  EXPECT_EQ(ran(), "xrandr\n");
}

TEST_F(DisplayInfo, KscreenDoctorWithColoursAndTwoDigitPriority) {
  kde_ = true;
  monitors_ = {mon("HDMI-A-1", 0, 0), mon("eDP-1", 1920, 0), mon("DP-2", 3840, 0)};
  fake("xrandr", "", 1);
  fake("kscreen-doctor",
       "\x1b[01;32mOutput: \x1b[0;0m1 \x1b[01;33mHDMI-A-1\x1b[0;0m enabled connected priority 2\n"
       "\x1b[01;32mOutput: \x1b[0;0m2 eDP-1 enabled connected \x1b[01;32mpriority 1\x1b[0;0m\n");
  EXPECT_EQ(get_display_info()->primary, 1u);
  EXPECT_EQ(ran(), "xrandr\nkscreen-doctor\n");

  clear_display_info_cache();
  fake("kscreen-doctor", "Output: 1 HDMI-A-1 enabled priority 12\nOutput: 2 eDP-1 priority 1\n");
  EXPECT_EQ(get_display_info()->primary, 0u) << "priority 12 also contains \"priority 1\"";
}

TEST_F(DisplayInfo, HungKscreenDoctorIsKilledAndMutterAsked) {
  kde_ = true;
  monitors_ = {mon("DP-1", 0, 0), mon("eDP-1", 3840, 0)};
  fake("kscreen-doctor", "", 0, /*hang=*/true);
  fake("gdbus", kGdbusPrimarySecond);
  EXPECT_EQ(get_display_info()->primary, 1u) << "the logical monitor flagged true, listed second";
  EXPECT_EQ(ran(), "xrandr\nkscreen-doctor\ngdbus\n");
  auto w = warnings();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0].rfind("kscreen-doctor -o command timed out after ", 0), 0u) << w[0];
}

TEST_F(DisplayInfo, FailingSourceIsSkippedWithAWarning) {
  monitors_ = {mon("X", 100, 0), mon("Y", 0, 0)};
  fake("gdbus", "", 1);
  EXPECT_EQ(get_display_info()->primary, 1u);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "gdbus DisplayConfig.GetCurrentState command failed with status: exit status: 1");
}

TEST_F(DisplayInfo, EmptyListIsCachedAndChildrenRunOnce) {
  monitors_ = std::vector<WaylandDisplayInfo>{};
  fake("xrandr", "");
  auto a = get_display_info();
  auto b = get_display_info();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->displays.empty());
  EXPECT_EQ(a->primary, 0u);
  EXPECT_EQ(ran(), "xrandr\ngdbus\n");
  EXPECT_EQ(probes_, 1);
  EXPECT_FALSE(display_probe_backing_off());
  clear_display_info_cache();
  (void)get_display_info();
  EXPECT_EQ(probes_, 2);
  EXPECT_TRUE(a->displays.empty()) << "earlier holders keep their list";
}

TEST_F(DisplayInfo, FailedFetchIsNotCachedAndBacksOff) {
  fake("xrandr", "");
  auto a = get_display_info();
  EXPECT_TRUE(a->displays.empty());
  EXPECT_TRUE(display_probe_backing_off());
  EXPECT_TRUE(wayland_probe_failed_recently());
  (void)get_display_info();
  EXPECT_EQ(probes_, 2) << "nothing cached: every call probes";
  EXPECT_EQ(ran(), "") << "no primary guess without a list";
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u) << "one warning per run of failures";
  EXPECT_EQ(w[0].rfind("Failed to get wayland displays: failed to connect to the wayland compositor: ", 0), 0u);
  EXPECT_NE(w[0].find("; wayland socket probe returned no outputs"), std::string::npos) << w[0];
  monitors_ = {mon("A", 0, 0)};
  EXPECT_EQ(get_display_info()->displays.size(), 1u);
  EXPECT_FALSE(display_probe_backing_off());
  EXPECT_FALSE(wayland_probe_failed_recently());
}

TEST(DisplayBoundsTest, SizesAndBounds) {
  // one monitor: mode size (rotated), logical size ignored
  auto one = std::vector{mon("A", 10, 20, 1920, 1080, std::pair{1280, 720}, 90)};
  EXPECT_EQ(display_bounds(one), (DisplayBounds{10, 10 + 1080, 20, 20 + 1920}));
  EXPECT_EQ(to_physical_displays(one), (std::vector<PhysicalDisplay>{{"A", 10, 20, 1080, 1920, 90}}));
  EXPECT_EQ(display_bounds({}), std::nullopt);
  EXPECT_TRUE(to_physical_displays({}).empty());

  std::vector<std::string> warnings;
  vexo_common::log::set_capture_hook([&](auto, std::string_view, std::string_view msg) {
    if (msg.find("missing logical_size") != std::string_view::npos) warnings.emplace_back(msg);
  });
  // two monitors: logical size first, then the rotated mode size
  auto two = std::vector{mon("A", 0, 0, 2560, 1440, std::pair{1280, 720}), mon("B", 1280, -100, 1920, 1080,
                                                                                std::nullopt, 270)};
  EXPECT_EQ(display_bounds(two), (DisplayBounds{0, 1280 + 1080, -100, -100 + 1920}));
  EXPECT_EQ(to_physical_displays(two), (std::vector<PhysicalDisplay>{{"A", 0, 0, 1280, 720, 0},
                                                                     {"B", 1280, -100, 1080, 1920, 270}}));
  EXPECT_TRUE(warnings.empty()) << "a rotated monitor is not warned about";
  auto plain = std::vector{mon("A", 0, 0), mon("B", 1920, 0, 1280, 1024)};
  EXPECT_EQ(display_bounds(plain), (DisplayBounds{0, 3200, 0, 1080}));
  EXPECT_EQ(display_bounds(plain), (DisplayBounds{0, 3200, 0, 1080}));
  vexo_common::log::set_capture_hook({});
  ASSERT_EQ(warnings.size(), 1u) << "once per process";
  EXPECT_EQ(warnings[0], "Display at (0, 0) is missing logical_size; falling back to physical size (1920, 1080).");
  EXPECT_EQ(mon("A\"", 1, 2, 3, 4, std::pair{5, 6}, 90).debug_string(),
            "WaylandDisplayInfo { name: \"A\\\"\", x: 1, y: 2, width: 3, height: 4, logical_size: Some((5, 6)), "
            "refresh_rate: 60000, transform: 90 }");
}

TEST(PrimaryGuessText, MutterStateAndColours) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {kGdbusPrimarySecond, "eDP-1"},
      {"[(0, 0, 1.0, uint32 0, true, [('HDMI-1', 'x', 'y', 'z')], {})]", "HDMI-1"},
      {"(0, 0, 1.0, uint32 0,true,\n\t[('DP-3', 'x')])", "DP-3"},
      {"(0, 0, 1.0, uint32 0, false, [('DP-1', 'x')]), (1, true, [('')])", std::nullopt},
      {"(0, 0, true, [(DP-1)])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(primary_connector(c.text), c.name) << c.text;
  EXPECT_EQ(strip_colours("\x1b[01;32mOutput:\x1b[0m 1 \x1b[mX\x1b[1x"), "Output: 1 X\x1b[1x");
}

TEST(RunCommand, OutputOrNothing) {
  auto ok = run_command_with_timeout("sh", {"-c", "echo out; echo err >&2"}, "echo");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "out\n");
  EXPECT_EQ(ok->err, "err\n");
  EXPECT_FALSE(run_command_with_timeout("/nonexistent/program", {}, "missing"));
  EXPECT_FALSE(run_command_with_timeout("sh", {"-c", "exit 3"}, "three"));
}

// Kept last in the file: an explicit endpoint, once seen, stays set for the process.
TEST_F(DisplayInfo, ZzExplicitEndpointDoesNotBackOff) {
  testsupport::ScopedEnv wl("WAYLAND_DISPLAY", "wayland-norvalis-test-none");
  (void)get_display_info();
  EXPECT_FALSE(wayland_probe_failed_recently());
  EXPECT_FALSE(display_probe_backing_off());
}

}  // namespace
