// Placing the portal's streams on the desktop: the offset cache, size
// matching, the rotation check and the primary-first order, with the monitor
// layout from the platform layer's hook and the portal's cursor modes from
// the scripted portal on a private bus.
#include "scrap/wayland/positions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "config_test_fixture.h"
#include "dbus_fixture.h"
#include "scrap/wayland/capture.h"
#include "scrap/wayland/portal.h"
#include "scrap/wayland/server_process.h"
#include "scrap/wayland/session_info.h"
#include "scripted_portal.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace sw = scrap::wayland;
using scrap::wayland::DisplayOffsetCache;
using scrap::wayland::display::WaylandDisplayInfo;
using vexo_common::config::LocalConfig;
using Pos = std::pair<int32_t, int32_t>;

TEST(DisplayOffsetCache, WrittenFormAndWhatTheReaderTakes) {
  DisplayOffsetCache c{"A-0-0-1920-1080;B-1920-0-1920-1080", "tok\"en", {{0, 0}, {1920, 0}}};
  const std::string text = sw::write_offset_cache(c);
  EXPECT_EQ(text,
            R"({"display_key":"A-0-0-1920-1080;B-1920-0-1920-1080","restore_token":"tok\"en","offsets":[[0,0],[1920,0]]})");
  EXPECT_EQ(sw::read_offset_cache(text), c);
  EXPECT_EQ(sw::read_offset_cache(R"(["k","t",[[1,2]]])"), (DisplayOffsetCache{"k", "t", {{1, 2}}}));
  EXPECT_TRUE(sw::read_offset_cache(R"({"display_key":"k","restore_token":"t","offsets":[],"x":1})"));
  for (const char* bad : {R"({"display_key":"k","restore_token":"t","offsets":[],"offsets":[]})",
                          R"({"display_key":"k","offsets":[]})", R"({"display_key":"k","restore_token":"t","offsets":[]} x)",
                          R"({"display_key":"k","restore_token":"t","offsets":[[1]]})", "", "nonsense"}) {
    EXPECT_FALSE(sw::read_offset_cache(bad)) << bad;
  }
}

TEST(FramesDiffer, TheTopLeftBlockDecides) {
  const size_t w = 64, h = 64;
  std::vector<uint8_t> a(w * h * 4, 0), b = a;
  EXPECT_FALSE(sw::frames_differ(w, a, b));
  // 36x36 block: 1296 pixels, threshold 162.
  for (size_t i = 0; i < 161; ++i) b[(i / 36 * w + i % 36) * 4] = 1;
  EXPECT_FALSE(sw::frames_differ(w, a, b));
  b[(5 * w + 35) * 4 + 1] = 0;
  b[(10 * w + 20) * 4 + 2] = 9;  // the 162nd pixel
  EXPECT_TRUE(sw::frames_differ(w, a, b));
  std::vector<uint8_t> far = a;
  for (size_t y = 40; y < h; ++y) far[(y * w + 50) * 4] = 1;  // outside the block
  EXPECT_FALSE(sw::frames_differ(w, a, far));
  EXPECT_FALSE(sw::frames_differ(0, a, b));
  EXPECT_FALSE(sw::frames_differ(w, a, std::vector<uint8_t>(8)));
}

// One stream of the session and its display, as the enumeration makes them.
struct Stream {
  uint64_t node;
  int64_t w, h;
  Pos at{0, 0};
  bool size_from_caps = true;
};

class FillDisplays : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    ASSERT_TRUE(bus_.ok());
    sw::SERVER_PROCESS_PROBE() = 1;
    sw::portal::STREAM_POSITIONS_SEEN() = false;
    sw::display::PlatformHooks h;
    h.run_wayland_display_probe = [this](bool) -> vexo_common::Result<std::vector<WaylandDisplayInfo>> { return layout_; };
    sw::display::set_platform_hooks(h);
    sw::display::clear_display_info_cache();
    sw::PositionHooks ph;
    ph.pointer_location = [] { return std::optional<Pos>(); };
    sw::set_position_hooks(ph);
  }
  void TearDown() override {
    sw::reset_portal_session();
    sw::display::set_platform_hooks({});
    sw::set_position_hooks({});
    sw::SERVER_PROCESS_PROBE() = 0;
    ConfigTest::TearDown();
    vexo_common::config::reset_local_config_for_tests();
  }
  void portal(const std::string& cursor_modes) {
    testsupport::PortalScript s;
    s.cursor_modes = cursor_modes;
    portal_ = std::make_unique<testsupport::ScriptedPortal>(bus_.address(), s);
    ASSERT_TRUE(portal_->ok());
  }
  // Holds a session with these streams and returns their displays.
  std::vector<scrap::CaptureDisplay> session(const std::vector<Stream>& streams) {
    auto s = std::make_shared<sw::portal::PortalSession>();
    std::vector<scrap::CaptureDisplay> out;
    for (const auto& st : streams) {
      s->streams.push_back({st.node, 1, {st.w, st.h}, st.at});
      sw::PipewireCapturable c;
      c.session = s;
      c.path = st.node;
      c.stream_width = c.capture_width = st.w;
      c.stream_height = c.capture_height = st.h;
      std::tie(c.x, c.y) = st.at;
      c.size_from_caps = st.size_from_caps;
      out.emplace_back(std::make_unique<sw::WaylandDisplay>(std::move(c)));
    }
    auto& slot = sw::RDP_SESSION_INFO();
    std::lock_guard g(slot.mu);
    slot.info = sw::RdpSessionInfo{s, std::nullopt};
    return out;
  }
  // (node, position) of each display in order, and the session's streams agree.
  std::vector<std::pair<uint64_t, Pos>> placed(std::vector<scrap::CaptureDisplay>& ds) {
    std::vector<std::pair<uint64_t, Pos>> out;
    auto& slot = sw::RDP_SESSION_INFO();
    std::lock_guard g(slot.mu);
    const auto& streams = slot.info->session->streams;
    EXPECT_EQ(streams.size(), ds.size());
    for (size_t i = 0; i < ds.size(); ++i) {
      const auto& c = ds[i].as<sw::WaylandDisplay>()->capturable();
      out.push_back({c.path, {c.x, c.y}});
      if (i < streams.size()) {
        EXPECT_EQ(streams[i].path, c.path) << i;
        EXPECT_EQ(streams[i].position, (Pos{c.x, c.y})) << i;
      }
    }
    return out;
  }
  static WaylandDisplayInfo mon(std::string name, int32_t x, int32_t y, int32_t w, int32_t h, int32_t t = 0) {
    return {std::move(name), x, y, w, h, std::nullopt, 60000, t};
  }

  std::vector<WaylandDisplayInfo> layout_;
  dbustest::PrivateBus bus_;
  testsupport::ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  testsupport::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  testsupport::ScopedEnv x_{"DISPLAY", std::nullopt};
  testsupport::TempDir runtime_{"nv-fill"};  // no compositor socket in it
  testsupport::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::unique_ptr<testsupport::ScriptedPortal> portal_;
};

TEST_F(FillDisplays, SizesPlaceTheStreamsAndThePrimaryComesFirst) {
  portal("uint32 3");
  // A, then B (primary by its place at (0, 0)), then C.
  layout_ = {mon("A", -1280, 0, 1280, 1024), mon("B", 0, 0, 1920, 1080), mon("C", 1920, 0, 2560, 1440)};
  auto ds = session({{1, 1280, 1024}, {2, 1920, 1080}, {3, 2560, 1440}});
  ASSERT_TRUE(sw::fill_displays({}, ds));
  EXPECT_EQ(placed(ds), (std::vector<std::pair<uint64_t, Pos>>{{2, {0, 0}}, {1, {-1280, 0}}, {3, {1920, 0}}}));
  EXPECT_TRUE(ds[0].is_primary());
  EXPECT_FALSE(ds[1].is_primary());
  EXPECT_TRUE(sw::portal::STREAM_POSITIONS_SEEN());
}

TEST_F(FillDisplays, SameSizeMonitorsWithoutCursorEmbeddingEachKeepAMonitor) {
  portal("uint32 1");  // hidden cursor only: no pointer experiment
  layout_ = {mon("L", 0, 0, 1920, 1080), mon("R", 1920, 0, 1920, 1080)};
  auto ds = session({{7, 1920, 1080}, {8, 1920, 1080}});
  ASSERT_TRUE(sw::fill_displays({}, ds));
  // Not both at the last monitor (which would drop one): each its own, in layout order.
  EXPECT_EQ(placed(ds), (std::vector<std::pair<uint64_t, Pos>>{{7, {0, 0}}, {8, {1920, 0}}}));
}

TEST_F(FillDisplays, ARotatedMonitorFitsInTheCheckButNotInTheMatching) {
  portal("uint32 3");
  // P shows its 1080x1920 mode turned by 90 degrees; Q has the same mode unturned.
  layout_ = {mon("A", 0, 0, 2560, 1440), mon("P", 2560, 0, 1080, 1920, 90), mon("Q", 5000, 0, 1080, 1920)};
  // Frames of 1920x1080 match no mode; the portal's (5, 5) names no monitor.
  auto ds = session({{1, 2560, 1440}, {2, 1920, 1080, {5, 5}}});
  ASSERT_TRUE(sw::fill_displays({}, ds));
  EXPECT_EQ(placed(ds), (std::vector<std::pair<uint64_t, Pos>>{{1, {0, 0}}, {2, {2560, 0}}}));

  // A capture size that did not come from the frames is not checked.
  sw::reset_portal_session();
  sw::portal::STREAM_POSITIONS_SEEN() = true;  // the portal gave the positions
  ds = session({{1, 2560, 1440}, {2, 1920, 1080, {5, 5}, false}});
  ASSERT_TRUE(sw::fill_displays({}, ds));
  EXPECT_EQ(placed(ds), (std::vector<std::pair<uint64_t, Pos>>{{1, {0, 0}}, {2, {5, 5}}}));
}

TEST_F(FillDisplays, TheCacheServesItsLayoutAndTokenOnly) {
  portal("uint32 1");
  layout_ = {mon("L", 0, 0, 1920, 1080), mon("R", 1920, 0, 1920, 1080)};
  LocalConfig::set_option("wayland-restore-token", "A");
  auto ds = session({{7, 1920, 1080}, {8, 1920, 1080}});
  ASSERT_TRUE(sw::fill_displays({}, ds));
  const std::string made = LocalConfig::get_option(sw::kDisplayOffsetOption);
  EXPECT_EQ(made, R"({"display_key":"L-0-0-1920-1080;R-1920-0-1920-1080","restore_token":"A","offsets":[[0,0],[1920,0]]})");

  // The cache of this layout and token swaps them: it wins over matching.
  sw::reset_portal_session();
  LocalConfig::set_option(sw::kDisplayOffsetOption, R"({"display_key":"L-0-0-1920-1080;R-1920-0-1920-1080","restore_token":"A","offsets":[[1920,0],[0,0]]})");
  ds = session({{7, 1920, 1080}, {8, 1920, 1080}});
  ASSERT_TRUE(sw::fill_displays({}, ds));
  EXPECT_EQ(placed(ds), (std::vector<std::pair<uint64_t, Pos>>{{8, {0, 0}}, {7, {1920, 0}}}));

  // Another token: the cache is cleared, matching runs, the new one is written with B.
  sw::reset_portal_session();
  LocalConfig::set_option("wayland-restore-token", "B");
  ds = session({{7, 1920, 1080}, {8, 1920, 1080}});
  ASSERT_TRUE(sw::fill_displays({}, ds));
  EXPECT_EQ(placed(ds), (std::vector<std::pair<uint64_t, Pos>>{{7, {0, 0}}, {8, {1920, 0}}}));
  EXPECT_NE(LocalConfig::get_option(sw::kDisplayOffsetOption).find(R"("restore_token":"B")"), std::string::npos);

  // Without a token nothing is cached.
  sw::reset_portal_session();
  LocalConfig::set_option("wayland-restore-token", "");
  LocalConfig::set_option(sw::kDisplayOffsetOption, "");
  ds = session({{7, 1920, 1080}, {8, 1920, 1080}});
  ASSERT_TRUE(sw::fill_displays({}, ds));
  EXPECT_EQ(LocalConfig::get_option(sw::kDisplayOffsetOption), "");
}

TEST_F(FillDisplays, NoSessionIsAnError) {
  std::vector<scrap::CaptureDisplay> none;
  auto st = sw::fill_displays({}, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "RDP session info is None when filling display positions.");
}

}  // namespace

// What the host server answers a restore-token question with: a held portal
// session counts only while its record is free at that moment, and a reset
// drops it.
TEST_F(FillDisplays, ScreencastSessionIsSeenUnlessItsRecordIsBusy) {
  EXPECT_FALSE(sw::has_screencast_session());
  session({{1, 800, 600, {0, 0}}});
  EXPECT_TRUE(sw::has_screencast_session());
  {
    std::lock_guard busy(sw::RDP_SESSION_INFO().mu);
    bool seen = true;
    std::thread([&] { seen = sw::has_screencast_session(); }).join();
    EXPECT_FALSE(seen) << "a locked record is not waited for";
  }
  sw::reset_portal_session();
  EXPECT_FALSE(sw::has_screencast_session());
}
