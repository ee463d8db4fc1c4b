// DRM cursor images: publishing upright with the right hotspot and identity,
// newer sessions winning, and the host's own measurement of guessed hotspots
// from where it moved the pointer (rests, move ages, two moves to confirm,
// the per-cursor cache and its cap).
#include "server/backends/drm_capturer/cursor.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "scrap/drm/reader.h"
#include "server/services/cursor_service.h"
#include "server/backends/drm_capturer/process.h"
#include "drm_test_hosts.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace drm = server::drm_capturer;
using drm::Point;
using vexo_common::Instant;

// A 32x32 arrow-free cursor: one opaque block whose top-left is the guess.
std::vector<std::uint8_t> block_cursor(int bx, int by) {
  std::vector<std::uint8_t> px(32 * 32 * 4, 0);
  for (int y = by; y < by + 4; ++y)
    for (int x = bx; x < bx + 4; ++x) px[(y * 32 + x) * 4 + 3] = 255;
  return px;
}

TEST(DrmCursor, PublishingUprightWithItsHotspotAndIdentity) {
  drm::CursorStore store;
  testsupport::LogCapture logs;
  const drm::CalContext cal{0, 0, 1920, 1080, 1920, 1080, 7};
  // A measured hotspot is never probed, and turns with the image.
  EXPECT_FALSE(drm::on_drm_cursor(store, 0, 1, cal, 42, 32, 32, 3, 5, true, block_cursor(0, 0), 90));
  auto img = store.image(0);
  ASSERT_TRUE(img);
  EXPECT_EQ(Point(img->hotx, img->hoty), Point(26, 3));
  EXPECT_TRUE(logs.contains("drm: cursor hotspots arrive MEASURED"));

  // A guess on a turned output is inferred again on the upright bitmap; on an upright one it is kept.
  const auto px = block_cursor(8, 2);
  drm::on_drm_cursor(store, 1, 1, std::nullopt, 43, 32, 32, 1, 1, false, px, 180);
  std::vector<std::uint8_t> upright;
  drm::unrotate(px, 32, 32, 180, upright);
  EXPECT_EQ(Point(store.image(1)->hotx, store.image(1)->hoty), scrap::drm::infer_cursor_hotspot(upright, 32, 32));
  EXPECT_TRUE(logs.contains("drm: cursor hotspots arrive as a GUESS; re-inferring from the upright bitmap"));
  drm::on_drm_cursor(store, 2, 1, std::nullopt, 43, 32, 32, 1, 1, false, px, 0);
  EXPECT_EQ(Point(store.image(2)->hotx, store.image(2)->hoty), Point(1, 1));
  EXPECT_NE(store.image(1)->key, store.image(2)->key) << "one bitmap on two rotations: two identities";

  // An older session's late image does not replace a newer one's.
  drm::on_drm_cursor(store, 3, 5, std::nullopt, 50, 32, 32, 0, 0, true, px, 0);
  drm::on_drm_cursor(store, 3, 4, std::nullopt, 51, 32, 32, 0, 0, true, px, 0);
  EXPECT_EQ(store.image(3)->stamp, 5u);

  // No identity stays no identity.
  drm::on_drm_cursor(store, 4, 1, cal, drm::kNoCursorId, 32, 32, 0, 0, false, px, 0);
  EXPECT_EQ(store.image(4)->key, drm::kNoCursorId);
}

struct Measuring {
  drm::CursorStore store;
  drm::CalContext cal{0, 0, 1920, 1080, 1920, 1080, 7};
  drm::LayoutState layout{false, 7, 7, 3};
  Instant t0 = Instant{} + 100s;
  std::optional<drm::HotspotProbe> probe;

  Measuring(Point wire = {1, 1}) {
    probe = drm::on_drm_cursor(store, 0, 1, cal, 42, 32, 32, wire.first, wire.second, false, block_cursor(0, 0), 0);
  }
  drm::AbsoluteMove move(std::uint64_t seq, Point pos = {100, 100}) { return {t0, pos, seq, 7, 3}; }
  // A rest of four frames at `cursor` after `m`, `age` after the move.
  void rest(Point cursor, const drm::AbsoluteMove& m, std::chrono::milliseconds age = 200ms) {
    for (int i = 0; i < 4; ++i) drm::measure_hotspot(store, probe, cursor, layout, m, t0 + age, 0, 1);
  }
  void move_away() { drm::measure_hotspot(store, probe, Point{-1, -1}, layout, {}, t0, 0, 1); }
};

TEST(DrmCursor, AMeasurementNeedsARestAndAMoveOfTheRightAge) {
  {
    Measuring m;
    for (int i = 0; i < 3; ++i) drm::measure_hotspot(m.store, m.probe, Point{90, 95}, m.layout, m.move(1), m.t0 + 200ms, 0, 1);
    EXPECT_FALSE(m.probe->sample) << "three frames are a rest of two";
    drm::measure_hotspot(m.store, m.probe, Point{90, 95}, m.layout, m.move(1), m.t0 + 200ms, 0, 1);
    ASSERT_TRUE(m.probe->sample);
    EXPECT_EQ(m.probe->sample->hot, Point(10, 5));
  }
  for (auto age : {149ms, 10001ms}) {
    Measuring m;
    m.rest({90, 95}, m.move(1), age);
    EXPECT_FALSE(m.probe->sample) << age.count();
  }
  {
    Measuring m;
    m.layout.remap_active = true;
    m.rest({90, 95}, m.move(1));
    EXPECT_FALSE(m.probe->sample) << "not while the layout is remapped";
  }
}

TEST(DrmCursor, TwoMovesConfirmAndTheCacheServesTheResult) {
  testsupport::LogCapture logs;
  Measuring m;
  m.rest({90, 95}, m.move(1));
  m.move_away();
  m.rest({90, 95}, m.move(1));
  EXPECT_EQ(m.store.cache_size(), 0u) << "two measurements of one move confirm nothing";
  m.move_away();
  m.rest({87, 95}, m.move(2, {100, 100}));  // 13, 5: three pixels off
  ASSERT_TRUE(m.probe->sample);
  EXPECT_EQ(m.probe->sample->hot, Point(13, 5)) << "the disagreeing one is the new sample";
  m.move_away();
  m.rest({88, 95}, m.move(3, {100, 100}));  // 12, 5 agrees within 2
  EXPECT_FALSE(m.probe->sample);
  EXPECT_EQ(m.probe->served_hot, Point(13, 5)) << "the first sample is the confirmed one";
  EXPECT_EQ(m.store.cache_lookup(42, 7), Point(13, 5));
  EXPECT_FALSE(m.store.cache_lookup(42, 8)) << "another calibration";
  EXPECT_TRUE(logs.contains("drm: cursor hotspot for display 0: confirmed (13, 5) (wire (1, 1)); serving it"));
  const auto img = m.store.image(0);
  EXPECT_EQ(Point(img->hotx, img->hoty), Point(13, 5));
  EXPECT_EQ(img->key, drm::mixed_cursor_key(42, {13, 5}) * 0x100000001b3ull);

  // A new image of that cursor is served with the cached hotspot at once.
  auto again = drm::on_drm_cursor(m.store, 0, 1, m.cal, 42, 32, 32, 1, 1, false, block_cursor(0, 0), 0);
  EXPECT_EQ(again->served_hot, Point(13, 5));

  // A confirmation near the producer's guess keeps it and caches nothing.
  Measuring near({11, 4});
  near.rest({90, 95}, near.move(1));
  near.move_away();
  near.rest({90, 95}, near.move(2));
  EXPECT_EQ(near.probe->served_hot, Point(11, 4));
  EXPECT_EQ(near.store.cache_size(), 0u);
}

TEST(DrmCursor, TheHotspotCacheHoldsSixtyFourCursors) {
  drm::CursorStore store;
  for (std::uint64_t id = 0; id < 64; ++id) store.cache_insert(id, 1, 1, 5);
  store.cache_insert(64, 1, 1, 5);
  EXPECT_FALSE(store.cache_lookup(64, 5)) << "a 65th of the current generation";
  store.cache_insert(65, 2, 2, 6);
  EXPECT_EQ(store.cache_lookup(65, 6), Point(2, 2)) << "a newer generation prunes the older ones";
  store.cache_insert(65, 3, 3, 5);
  EXPECT_EQ(store.cache_lookup(65, 6), Point(2, 2)) << "an older generation never replaces a newer one";
  store.cache_remove(65, 5);
  EXPECT_TRUE(store.cache_lookup(65, 6));
  store.cache_remove(65, 6);
  EXPECT_FALSE(store.cache_lookup(65, 6));
}

}  // namespace

namespace {

struct CountingSource : server::cursor_service::CursorSource {
  int currents = 0;
  std::optional<std::uint64_t> current() override {
    ++currents;
    return 7;
  }
  vexo_common::Result<server::cursor_service::CursorPixels> shape(std::uint64_t) override {
    return server::cursor_service::CursorPixels{1, 1, 0, 0, std::string(4, '\x01')};
  }
};

TEST(DrmCursor, TheCursorServiceReadsDrmImagesOnWaylandAndTrustsThemCarefully) {
  testsupport::ScopedEnv wayland("NORVALIS_FORCED_DISPLAY_SERVER", "wayland");
  auto fallback = std::make_unique<CountingSource>();
  auto* counting = fallback.get();
  // A verdict of the test's own: what it demotes is gone with it.
  auto avail = std::make_shared<drm::Availability>(std::make_shared<drmtest::NoProducer>(), vexo_common::system_clock());
  auto source = server::cursor_service::drm_cursor_source(std::move(fallback), avail);
  EXPECT_EQ(source->current(), 7u) << "no DRM image yet: the X11 cursor";

  auto& store = drm::DRM_CURSOR_IMAGES();
  store.publish(1, 1, 99, 2, 2, 1, 1, true, std::vector<std::uint8_t>(16, 0xEE), 0);
  const auto key = store.shown()->key;
  EXPECT_EQ(source->current(), key);
  auto px = source->shape(key);
  ASSERT_TRUE(px);
  EXPECT_EQ(std::tuple(px->width, px->height, px->rgba.size()), std::tuple(2, 2, 16u));
  EXPECT_EQ(counting->currents, 1);

  // An image without identity is not trusted while a DRM display is demoted.
  store.forget(1, 1);
  store.publish(0, 1, drm::kNoCursorId, 2, 2, 0, 0, false, std::vector<std::uint8_t>(16, 0), 0);
  ipc::DrmDisplayInfo a, b;
  a.name = "DP-1";
  b.name = "DP-2";
  avail->set_state(drm::state::Available{{a, b}, vexo_common::system_clock()->now()});
  EXPECT_EQ(source->current(), drm::kNoCursorId) << "nothing demoted: the image stands";
  for (int i = 0; i < 4; ++i) avail->note_no_frame_session(drm::connector_identity(b), 1);
  EXPECT_TRUE(drm::drm_cursor_unreliable(*avail, 0));
  EXPECT_EQ(source->current(), 7u);
  store.forget(0, 1);
}

}  // namespace
