// The DRM capturer on a manual clock, fed through the shared stream state as
// the receive session feeds it: pacing hints, rotation, geometry and layout
// checks, repeats, the buffers that circulate, the end of a stream, and the
// unrotation and render-node helpers.
#include "server/backends/drm_capturer/drm_capturer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "drm_test_hosts.h"
#include "log_capture.h"
#include "server/backends/uinput/apply.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace drm = server::drm_capturer;
using scrap::Pixfmt;


struct DrmCapturerFixture {
  std::shared_ptr<vexo_common::ManualClock> clock = std::make_shared<vexo_common::ManualClock>();
  std::shared_ptr<drm::Availability> avail = std::make_shared<drm::Availability>(std::make_shared<drmtest::NoProducer>(), clock);
  std::shared_ptr<drm::DrmStreamState> state = std::make_shared<drm::DrmStreamState>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<drm::DrmCapturer> cap;

  explicit DrmCapturerFixture(drm::DrmCapturer::Build b = {}) {
    b.built_gen = server::uinput::DISPLAY_INFO_GENERATION().load();
    if (!b.key) b.key = "/dev/dri/card0:HDMI-A-1";
    cap = std::make_unique<drm::DrmCapturer>(b, state, stop, avail, clock);
  }
  void put(std::uint32_t w, std::uint32_t h, std::uint8_t fill, Pixfmt f = Pixfmt::BGRA,
           std::optional<std::uint32_t> plane_rotation = std::nullopt) {
    drm::DrmFrameSlot s;
    s.width = w;
    s.height = h;
    s.pixfmt = f;
    s.plane_rotation = plane_rotation;
    s.pixels = state->take_spare();
    s.pixels.assign(f == Pixfmt::NV12 ? w * h * 3 / 2 : w * h * 4, fill);
    state->put(std::move(s));
  }
  std::string error(std::chrono::nanoseconds timeout = 0ns) {
    auto r = cap->frame(timeout);
    return r ? std::string("a frame") : r.error();
  }
};

TEST(DrmCapturer, RateHints) {
  for (auto [timeout, hint] : std::vector<std::pair<std::chrono::nanoseconds, int>>{{0ns, 120}, {33ms, 30}, {2s, 1}}) {
    DrmCapturerFixture f;
    f.put(4, 2, 1);
    ASSERT_TRUE(f.cap->frame(timeout));
    EXPECT_EQ(f.state->fps_hint.load(), hint) << timeout.count();
  }

  DrmCapturerFixture f;  // a loop calling every 125 ms, each call handing out a frame
  for (int i = 0; i < 40; ++i) {
    f.put(4, 2, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(f.cap->frame(33ms));
    f.clock->advance(125ms);
  }
  f.put(4, 2, 200);
  ASSERT_TRUE(f.cap->frame(33ms));
  EXPECT_EQ(f.state->fps_hint.load(), 8);

  DrmCapturerFixture idle;  // nothing handed out for 100 ms
  idle.clock->advance(100ms);
  EXPECT_EQ(idle.error(0ns), "no new drm frame");
  EXPECT_LE(idle.state->fps_hint.load(), 30);
}

TEST(DrmCapturer, RotationAndGeometry) {
  {  // a rotated output: BGRA is turned upright, the advertised upright size holds
    DrmCapturerFixture f({.advertised = std::pair(2u, 4u), .rotation = 90});
    f.put(4, 2, 7);
    auto r = f.cap->frame(0ns);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::pair(r->width, r->height), std::pair(2u, 4u));
    EXPECT_EQ(r->strides, std::vector<std::size_t>{8});
  }
  {
    DrmCapturerFixture f({.rotation = 90});
    f.put(4, 2, 7, Pixfmt::NV12);
    EXPECT_EQ(f.error(), "drm: display 0 delivered NV12 on a rotated output; rebuilding");
  }
  {  // no plane rotation reported on a 180 output: the buffer is taken as it is
    DrmCapturerFixture f({.rotation = 180});
    f.put(4, 2, 9);
    auto r = f.cap->frame(0ns);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::pair(r->width, r->height), std::pair(4u, 2u));
  }
  {  // plane rotation 1 (the plane turns nothing): the output's rotation applies
    DrmCapturerFixture f({.rotation = 180});
    f.put(4, 2, 9, Pixfmt::NV12, 1);
    EXPECT_EQ(f.error(), "drm: display 0 delivered NV12 on a rotated output; rebuilding");
  }
  {
    DrmCapturerFixture f({.advertised = std::pair(8u, 8u), .display = 2});
    f.put(4, 2, 1);
    EXPECT_EQ(f.error(), "drm: display 2 never matched its advertised geometry (8x8 -> 4x2); rebuilding");
    EXPECT_EQ(f.avail->with_health([](auto& r, auto) { return r.at("/dev/dri/card0:HDMI-A-1").no_frame_sessions; }), 1u);
  }
  {
    DrmCapturerFixture f({.advertised = std::pair(4u, 2u)});
    f.put(4, 2, 1);
    ASSERT_TRUE(f.cap->frame(0ns));
    f.put(8, 2, 1);
    EXPECT_EQ(f.error(), "drm: display 0 changed geometry mid-session (4x2 -> 8x2); rebuilding");
  }
  {
    DrmCapturerFixture f;
    server::uinput::DISPLAY_INFO_GENERATION().fetch_add(1);
    f.put(4, 2, 1);
    EXPECT_EQ(f.error(), "drm: display 0 layout changed; rebuilding");
  }
}

TEST(DrmCapturer, RepeatsAndTheEndOfAStream) {
  DrmCapturerFixture f;
  f.avail->with_health([](drm::HealthRecords& r, vexo_common::Instant now) {
    auto& h = drm::health_record(r, "/dev/dri/card0:HDMI-A-1", now);
    h.no_frame_sessions = 4;
    h.demotions = 2;
    h.geometry_demoted = true;
  });
  f.put(4, 2, 5);
  ASSERT_TRUE(f.cap->frame(0ns));
  const auto h = f.avail->with_health([](auto& r, auto) { return r.at("/dev/dri/card0:HDMI-A-1"); });
  EXPECT_EQ(std::tuple(h.no_frame_sessions, h.demotions, h.geometry_demoted), std::tuple(0u, 0u, false))
      << "the first frame clears the connector's record";

  f.put(4, 2, 5);
  EXPECT_EQ(f.error(), "drm frame unchanged") << "the same picture within a second";
  for (int i = 0; i < 3; ++i) {
    f.clock->advance(1s);
    f.put(4, 2, 5);
    EXPECT_TRUE(f.cap->frame(0ns)) << "repeat " << i;
  }
  f.clock->advance(1s);
  f.put(4, 2, 5);
  EXPECT_EQ(f.error(), "drm frame unchanged") << "no fourth repeat";

  f.put(4, 2, 6);
  f.state->end("peer closed");
  EXPECT_TRUE(f.cap->frame(0ns)) << "a pending frame comes before the end";
  EXPECT_EQ(f.error(), "peer closed");

  DrmCapturerFixture none;
  none.state->end("");
  EXPECT_EQ(none.error(), "drm stream ended");
  EXPECT_EQ(none.avail->with_health([](auto& r, auto) { return r.at("/dev/dri/card0:HDMI-A-1").no_frame_sessions; }), 1u);
}

TEST(DrmCapturer, TenFramesCirculateThreeBuffers) {
  for (int rotation : {0, 90}) {
    DrmCapturerFixture f({.rotation = rotation});
    std::set<const std::uint8_t*> seen;
    for (int i = 0; i < 10; ++i) {
      drm::DrmFrameSlot s;
      s.width = 64;
      s.height = 32;
      s.pixels = f.state->take_spare();
      s.pixels.assign(64 * 32 * 4, static_cast<std::uint8_t>(i));
      seen.insert(s.pixels.data());
      f.state->put(std::move(s));
      auto r = f.cap->frame(0ns);
      ASSERT_TRUE(r) << r.error();
      seen.insert(r->data);
    }
    EXPECT_LE(seen.size(), 3u) << "rotation " << rotation;
  }
}

TEST(DrmCapturer, UnrotateAndRenderNodes) {
  std::vector<std::uint8_t> src(4 * 2 * 4);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> turned, back;
  drm::unrotate(src, 4, 2, 90, turned);
  EXPECT_EQ(turned.size(), 32u);
  drm::unrotate(turned, 2, 4, 270, back);
  EXPECT_EQ(back, src);

  testsupport::LogCapture logs;
  std::vector<std::uint8_t> short_rows(3 * 2 * 4, 0xFF), target{1, 2};
  drm::unrotate(short_rows, 4, 2, 90, target);
  EXPECT_EQ(target, std::vector<std::uint8_t>(32, 0));
  EXPECT_TRUE(logs.contains("unrotate: rejected geometry 4x2 stride 12; frame left blank"));

  testsupport::TempDir dir;
  for (const char* n : {"card0", "card1", "renderD128", "renderD129", "renderD+130", "renderDx", "renderD", "renderD99999999999"})
    std::ofstream(dir.path() / n) << "";
  EXPECT_EQ(drm::count_render_nodes(dir.path()), 3u);
  EXPECT_EQ(drm::count_render_nodes(dir.path() / "missing"), 0u);
}

}  // namespace
