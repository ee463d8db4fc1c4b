// The per-display video service against a real Xvfb server: what the viewers
// receive, flow control by fetch notices (on a manual clock, so the 3 s
// stalls cost no real time), and the restarts of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scrap/common/capture.h"
#include "scrap/common/codec.h"
#include "scrap/common/codec_speed.h"
#include "scrap/common/codec_threads.h"
#include "scrap/common/vpxcodec.h"
#include "server/services/display_service.h"
#include "server/services/host_context.h"
#include "server/services/registry.h"
#include "scrap/common/hwcodec.h"
#include "server/services/video_encoder_config.h"
#include "server/services/video_qos.h"
#include "server/services/video_service.h"
#include "synthetic_scene.h"
#include "test_support.h"
#include "vexo_common/locked.h"
#include "video_test_util.h"

namespace {

using namespace std::chrono_literals;
using scrap::codec::CodecFormat;
using scrap::codec::Encoder;
using scrap::codec::EncodingUpdate;
using server::video_service::new_video_service;
using server::video_service::VideoServiceOptions;
using server::video_service::VideoSource;
using testsupport::LogCapture;
using vexo_common::ManualClock;
using videotest::Viewer;

jqb::SupportedDecoding decoding(bool vp8, jqb::SupportedDecoding::PreferCodec prefer) {
  jqb::SupportedDecoding d;
  d.set_ability_vp9(1);
  d.set_ability_vp8(vp8 ? 1 : 0);
  d.set_prefer(prefer);
  return d;
}

// At the end of a case, the peer of a codec choice leaves the quality
// controller and the negotiation, which go back to the default rate without
// speeds (and to the host probe before the case, when it set one).
struct PeerLeaves {
  std::int32_t peer;
  std::optional<scrap::codec::HostProbe> probe;
  ~PeerLeaves() {
    auto& q = server::video_qos::VIDEO_QOS();
    {
      std::lock_guard lk(q.lock);
      q.value.on_connection_close(peer);
    }
    Encoder::update(EncodingUpdate::remove(peer));
    scrap::codec::set_asked_frame_rate(30);
    scrap::codec::clear_encode_speeds();
    if (probe) scrap::codec::set_host_probe(*probe);
  }
};

bool is_key(const jqb::VideoFrame& f) {
  if (f.has_vp9s()) return f.vp9s().frames_size() > 0 && f.vp9s().frames(0).key();
  if (f.has_vp8s()) return f.vp8s().frames_size() > 0 && f.vp8s().frames(0).key();
  return false;
}

class VideoServiceTest : public ::testing::Test {
 protected:
  // Options that keep the run away from the user's configuration, on the
  // case's host context.
  VideoServiceOptions options_with(std::shared_ptr<vexo_common::Clock> clock) const {
    VideoServiceOptions options{std::move(clock), [](const std::string&) { return std::string(); }};
    options.host = host_;
    return options;
  }
  void start_xvfb(int w, int h) {
    xvfb_.emplace(std::vector<std::string>{std::to_string(w) + "x" + std::to_string(h) + "x24"});
    ASSERT_TRUE(xvfb_->ok());
    env_.emplace("DISPLAY", xvfb_->display());
    // The synchronised list as the display service keeps it: one left by an
    // earlier case would read as a changed display and restart every run.
    auto all = scrap::CaptureDisplay::all();
    ASSERT_TRUE(all);
    server::display_service::check_update_displays(*all);
  }
  // Starts the service; it is joined when the returned guard goes, which
  // the tests declare after their viewers so that it goes first.
  struct Joiner {
    server::CoreService* service;
    ~Joiner() { service->join(); }
  };
  Joiner start_service(std::size_t index, std::shared_ptr<vexo_common::Clock> clock) {
    service_ = new_video_service(false, index, options_with(std::move(clock)));
    return Joiner{service_.get()};
  }
  std::optional<testsupport::Xvfb> xvfb_;
  std::optional<testsupport::ScopedEnv> env_;
  // Each run builds the encoder of the display's next run, kept until taken:
  // a context of the case's own leaves none over from an earlier case, and
  // drops what this case left (joining its builders) before its X server ends.
  std::shared_ptr<server::HostContext> host_ = std::make_shared<server::HostContext>();
  std::unique_ptr<server::CoreService> service_;
};

TEST_F(VideoServiceTest, FirstDecodedFrameMatchesTheScreen) {
  constexpr int W = 640, H = 480;
  start_xvfb(W, H);
  videotest::put_root_image(xvfb_->display(), scene::desktop(W, H, 3), W, H);
  testsupport::TempDir dir("video-psnr");
  const auto shot = videotest::screenshot_rgb(xvfb_->display(), dir.path().string());
  ASSERT_EQ(shot.size(), std::size_t(W) * H * 3) << "xwd/convert did not give the screen";

  auto clock = vexo_common::system_clock();
  Viewer viewer(21, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(viewer.wait_frames(1));

  const jqb::VideoFrame& frame = viewer.frames().front()->video_frame();
  EXPECT_EQ(frame.display(), 0);
  ASSERT_TRUE(frame.has_vp9s());
  EXPECT_TRUE(is_key(frame));
  scrap::codec::Decoder decoder(CodecFormat::VP9);
  scrap::codec::RgbImage rgb;
  rgb.fmt = scrap::codec::ImageFormat::ARGB;
  auto got = decoder.decode_video_frame(frame, rgb, nullptr);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  ASSERT_EQ(rgb.w, std::uint32_t(W));
  ASSERT_EQ(rgb.h, std::uint32_t(H));
  const double psnr = videotest::psnr_rgb_vs_argb(shot, rgb.raw, rgb.stride(), W, H);
  EXPECT_GT(psnr, 30.0);
}

// A viewer asking more frames than the encoder makes at 1080p: each picture
// is captured and converted while the one before is encoded, and the
// conversion buffers alternate. Bands drawn one after the other all over the
// screen, then a still screen: the last picture the viewer decodes is the
// screen, band by band.
TEST_F(VideoServiceTest, PicturesCapturedWhileEncodingAddUpToTheScreen) {
  constexpr int W = 1920, H = 1080, kBand = 24;
  start_xvfb(W, H);
  // Flat colours, which the encoder carries almost exactly: a band left
  // out shows.
  videotest::put_root_image(xvfb_->display(), std::vector<std::uint8_t>(std::size_t(W) * H * 4, 0x40), W, H);
  constexpr std::int32_t kPeer = 31;
  {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    q.value.on_connection_open(kPeer);
    // 120 frames a second and the highest custom quality (ratio 40: the
    // custom value is the ratio times 50, shifted by 8).
    jqb::OptionMessage wishes;
    wishes.set_custom_fps(120);
    wishes.set_custom_image_quality(2000 << 8);
    server::video_qos::apply_user_options(q.value, kPeer, wishes);
    // A fast link: the frame rate climbs to the viewer's.
    for (int i = 0; i < 20; ++i) q.value.user_network_delay(kPeer, 20);
  }
  auto clock = vexo_common::system_clock();
  LogCapture logs;
  Viewer viewer(kPeer, clock);
  {
    auto joiner = start_service(0, clock);
    service_->on_subscribe(viewer.handle());
    ASSERT_TRUE(viewer.wait_frames(1, 60s));
    {
      // Bands of new greys, each at rows far from the last one's, a few for
      // each frame the viewer gets: drawn at a fixed rate instead, they
      // outran a loaded machine's encoder, every frame then changed the
      // whole screen (some 70 bands on two busy cores against 3 on an idle
      // machine), and the frames the test waits for and decodes took ever
      // longer the slower the machine was (over its time limit once).
      constexpr int kBandsPerFrame = 8;
      videotest::PaintLoop bands(xvfb_->display(), 3ms, [&viewer, gc = xcb_gcontext_t(0), drawn = 0](
                                                           xcb_connection_t* c, int) mutable {
        if (drawn >= kBandsPerFrame * int(viewer.count())) {
          (void)viewer.wait_frames(std::size_t(drawn / kBandsPerFrame) + 1, 100ms);
          return;
        }
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        if (gc == 0) {
          gc = xcb_generate_id(c);
          xcb_create_gc(c, gc, s->root, 0, nullptr);
        }
        const int step = drawn++;
        const std::uint32_t grey = (std::uint32_t(step) * 67 + 90) & 0xFF;
        const std::uint32_t colour = grey << 16 | grey << 8 | grey;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{int16_t((step * 336) % (W - 640)), int16_t((step * 392) % (H - kBand)), 640, kBand};
        xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      });
      ASSERT_TRUE(logs.wait_for("capturing while encoding", 60s));
      const std::size_t seen = viewer.count();
      ASSERT_TRUE(viewer.wait_frames(seen + 20, 60s));
    }
    // The still screen: every band it shows reaches the viewer. A band a
    // conversion left out keeps an older grey in the decoded picture, far
    // from the screen's (coding only blurs the edges), and no later frame of
    // a still screen brings a new picture for it, so the wait for a picture
    // that matches the screen runs out: well within the test's time limit,
    // so that the bands are named (decoding the few dozen frames takes a
    // second on a loaded machine). Such a band came from the capturer, which
    // gave out rows drawn during its grab as unchanged.
    testsupport::TempDir dir("video-ahead");
    const auto shot = videotest::screenshot_rgb(xvfb_->display(), dir.path().string());
    ASSERT_EQ(shot.size(), std::size_t(W) * H * 3);
    scrap::codec::Decoder decoder(CodecFormat::VP9);
    scrap::codec::RgbImage rgb;
    rgb.fmt = scrap::codec::ImageFormat::ARGB;
    std::size_t decoded = 0;
    std::string decode_error;
    // The tops of the 8-row bands with too many pixels far off the screen.
    const auto bands_off = [&] {
      std::vector<int> tops;
      for (int top = 0; top < H; top += 8) {
        std::size_t off = 0;
        for (int y = top; y < std::min(H, top + 8); ++y) {
          for (int x = 0; x < W; ++x) {
            const int want = shot[(std::size_t(y) * W + x) * 3 + 1];
            const int got = rgb.raw[std::size_t(y) * rgb.stride() + std::size_t(x) * 4 + 1];
            off += std::abs(want - got) > 40;
          }
        }
        if (off >= std::size_t(W) * 8 / 50) tops.push_back(top);
      }
      return tops;
    };
    const bool matched = testsupport::wait_until(
        [&] {
          const auto frames = viewer.frames();
          for (; decoded < frames.size() && decode_error.empty(); ++decoded) {
            auto got = decoder.decode_video_frame(frames[decoded]->video_frame(), rgb, nullptr);
            if (!got) decode_error = got.error();
          }
          if (!decode_error.empty()) return true;
          return rgb.w == std::uint32_t(W) && rgb.h == std::uint32_t(H) && bands_off().empty();
        },
        45s, 100ms);
    ASSERT_TRUE(decode_error.empty()) << decode_error;
    ASSERT_EQ(rgb.w, std::uint32_t(W));
    ASSERT_EQ(rgb.h, std::uint32_t(H));
    if (!matched) {
      const auto off = bands_off();
      ADD_FAILURE() << off.size() << " bands of 8 rows far off the screen, the first at row " << off.front();
    }
  }
  {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    q.value.on_connection_close(kPeer);
  }
}

// Viewer 12 never passes its frames on: every frame of the display then
// waits the full 3 s for it, viewer 11 included; once 12 passes its frames
// on, the display runs at its frame rate again.
TEST_F(VideoServiceTest, UnfetchedFrameStallsTheDisplayUntilFetched) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  auto clock = std::make_shared<ManualClock>();
  Viewer quick(11, clock, true), stalled(12, clock, false);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(quick.handle());
  service_->on_subscribe(stalled.handle());

  ASSERT_TRUE(quick.wait_frames(5));
  auto t = quick.times();
  for (std::size_t i = 1; i < 5; ++i) {
    const auto gap = t[i] - t[i - 1];
    EXPECT_GE(gap, 3000ms) << "frame " << i;
    EXPECT_LE(gap, 3500ms) << "frame " << i;
  }
  EXPECT_GE(stalled.count(), 4u) << "the stalled viewer still gets every frame";

  stalled.set_acks(true);
  stalled.ack_all();
  const std::size_t resumed_from = quick.count() + 1;
  ASSERT_TRUE(quick.wait_frames(resumed_from + 6));
  t = quick.times();
  for (std::size_t i = resumed_from + 1; i < resumed_from + 6; ++i) EXPECT_LT(t[i] - t[i - 1], 1000ms) << i;
}

// Acknowledgements are kept per source kind: a camera's notices never
// release a display with the same index, nor the other way round.
TEST(VideoFetchNotices, KeyedBySourceKindAndIndex) {
  using server::video_service::SourceKey;
  const SourceKey monitor{VideoSource::Monitor, 7}, camera{VideoSource::Camera, 7};
  (void)server::video_service::fetch_channel(monitor, true);
  (void)server::video_service::fetch_channel(camera, true);
  ManualClock clock;
  const auto before = clock.now();

  server::video_service::notify_video_frame_fetched_by_display(VideoSource::Camera, 7, 5, std::nullopt);
  std::set<std::int32_t> fetched;
  server::video_service::wait_frame_fetched(monitor, {5}, 300ms, fetched, clock);
  EXPECT_TRUE(fetched.empty());
  EXPECT_EQ(clock.now() - before, 300ms) << "the wait ran to its time-out";
  server::video_service::wait_frame_fetched(camera, {5}, 300ms, fetched, clock);
  EXPECT_EQ(fetched, std::set<std::int32_t>{5});

  // By connection id: only the sources that wait for the connection.
  server::video_service::WaitingState waiting{{}, monitor, {}};
  server::video_service::set_waiting_connections(waiting, clock.now(), {5, 6});
  server::video_service::notify_video_frame_fetched(5, std::nullopt);
  EXPECT_EQ(server::video_service::fetch_channel(monitor, false)->size(), 1u);
  EXPECT_EQ(server::video_service::fetch_channel(camera, false)->size(), 0u);

  // An empty waiting set does not wait at all.
  const auto t0 = clock.now();
  fetched.clear();
  server::video_service::wait_frame_fetched(camera, {}, 300ms, fetched, clock);
  EXPECT_EQ(clock.now(), t0);
}

TEST_F(VideoServiceTest, CodecChangeRestartsTheRun) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  constexpr std::int32_t kPeer = 31;
  Encoder::update(EncodingUpdate::update(kPeer, decoding(false, jqb::SupportedDecoding::VP9)));
  ASSERT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  Viewer viewer(kPeer, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(viewer.wait_frames(2));
  EXPECT_TRUE(viewer.frames().front()->video_frame().has_vp9s());

  Encoder::update(EncodingUpdate::update(kPeer, decoding(true, jqb::SupportedDecoding::VP8)));
  ASSERT_EQ(Encoder::negotiated_format(), CodecFormat::VP8);
  ASSERT_TRUE(logs.wait_for("switch due to codec changed, VP9 -> VP8", 20s));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& m : viewer.frames())
          if (m->video_frame().has_vp8s()) return true;
        return false;
      },
      20s));
  EXPECT_TRUE(logs.contains("Error of monitor0 service: SWITCH"));
  for (const auto& m : viewer.frames()) {
    if (!m->video_frame().has_vp8s()) continue;
    EXPECT_TRUE(is_key(m->video_frame())) << "a new run starts with a key frame";
    break;
  }
  Encoder::update(EncodingUpdate::remove(kPeer));
}

// A second viewer next to a watching one restarts the run, so both get a
// new key frame; one joining an idle service needs no restart.
TEST_F(VideoServiceTest, SecondViewerRestartsTheRunAndBothReceiveFrames) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  Viewer first(41, clock), second(42, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(first.handle());
  ASSERT_TRUE(first.wait_frames(3));
  EXPECT_FALSE(logs.contains("Error of monitor0 service")) << "the first viewer needs no restart";

  service_->on_subscribe(second.handle());
  EXPECT_TRUE(service_->is_subscribed(42)) << "counted while waiting for its first frame";
  ASSERT_TRUE(second.wait_frames(3));
  EXPECT_TRUE(logs.contains("Call snapshot of monitor0 service"));
  EXPECT_TRUE(logs.contains("Error of monitor0 service: SWITCH"));
  EXPECT_TRUE(is_key(second.frames().front()->video_frame()));
  const std::size_t before = first.count();
  ASSERT_TRUE(first.wait_frames(before + 3));
  // Each frame is encoded once: both viewers hold the very same message.
  const auto a = first.frames();
  const auto b = second.frames();
  EXPECT_TRUE(std::any_of(b.begin(), b.end(),
                          [&](const auto& m) { return std::find(a.begin(), a.end(), m) != a.end(); }));
}

// A viewer arriving just as the last one leaves, before the run has noticed
// that nobody watches, still starts with a key frame: the run's next frame
// would depend on pictures it never got. On a busy screen that next frame is
// a change; on a still one, a refresh of the still picture, or nothing at all
// once the still picture is refined.
TEST_F(VideoServiceTest, ViewerReplacingTheLastOneStartsWithAKeyFrame) {
  enum class Screen { Busy, StillRefining, StillSettled };
  for (const Screen screen : {Screen::Busy, Screen::StillRefining, Screen::StillSettled}) {
    const bool busy = screen == Screen::Busy;
    SCOPED_TRACE(busy ? "busy screen" : screen == Screen::StillRefining ? "still screen" : "still screen, refined");
    start_xvfb(320, 240);
    std::optional<videotest::Painter> painter;
    if (busy) {
      painter.emplace(xvfb_->display());
    } else {
      videotest::put_root_image(xvfb_->display(), scene::desktop(320, 240, 1), 320, 240);
    }
    auto clock = std::make_shared<ManualClock>();
    Viewer gone(43, clock), next(44, clock);
    auto joiner = start_service(0, clock);
    service_->on_subscribe(gone.handle());
    // On the still screen, the second frame is the first refresh: more follow.
    ASSERT_TRUE(gone.wait_frames(busy ? 3 : 2));
    if (screen == Screen::StillSettled) {
      // The refinement is over: the run encodes nothing more until the
      // screen changes, and the newcomer must not wait for that.
      ASSERT_TRUE(testsupport::wait_until(
          [&] {
            const std::size_t n = gone.count();
            std::this_thread::sleep_for(300ms);
            return gone.count() == n;
          },
          20s));
    }
    service_->on_unsubscribe(43);
    service_->on_subscribe(next.handle());
    ASSERT_TRUE(next.wait_frames(1));
    EXPECT_TRUE(is_key(next.frames().front()->video_frame()));
  }
}

// The encoder built ahead at a viewer's login serves the first run when the
// configuration still fits (the quality the viewer chose meanwhile is applied
// to it); when the codec changed in between, the run builds its own.
TEST_F(VideoServiceTest, FirstRunTakesTheEncoderBuiltAheadOnlyWhenItFits) {
  struct Case {
    const char* name;
    bool codec_changes;
  };
  for (const Case c : {Case{"same codec, quality changed", false}, Case{"codec changed", true}}) {
    SCOPED_TRACE(c.name);
    start_xvfb(320, 240);
    videotest::Painter painter(xvfb_->display());
    constexpr std::int32_t kPeer = 56;
    Encoder::update(EncodingUpdate::update(kPeer, decoding(true, jqb::SupportedDecoding::VP9)));
    ASSERT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
    LogCapture logs;
    server::video_service::prepare_encoder_ahead(0, options_with(nullptr));
    ASSERT_TRUE(logs.wait_for("Encoder built ahead for display 0: VPX(VpxEncoderConfig { width: 320, height: 240, quality: 0.67", 20s));
    {
      auto& q = server::video_qos::VIDEO_QOS();
      std::lock_guard lk(q.lock);
      q.value.on_connection_open(kPeer);
      q.value.user_image_quality(kPeer, jqb::Best, 0);
    }
    if (c.codec_changes) Encoder::update(EncodingUpdate::update(kPeer, decoding(true, jqb::SupportedDecoding::VP8)));
    {
      auto clock = std::make_shared<ManualClock>();
      Viewer viewer(kPeer, clock);
      auto joiner = start_service(0, clock);
      service_->on_subscribe(viewer.handle());
      ASSERT_TRUE(viewer.wait_frames(2));
      const jqb::VideoFrame& first = viewer.frames().front()->video_frame();
      EXPECT_TRUE(is_key(first));
      EXPECT_EQ(first.has_vp8s(), c.codec_changes);
      EXPECT_EQ(logs.contains("Using the encoder built ahead"), !c.codec_changes);
      // The encoder built ahead encoded a throwaway frame; the viewer's
      // stream starts with the run's own key frame, at the run's time.
      EXPECT_TRUE(logs.contains("Encoder built ahead for display 0: VPX(VpxEncoderConfig { width: 320, height: 240") &&
                  logs.contains(", warmed up"));
      if (!c.codec_changes) {
        ASSERT_EQ(first.vp9s().frames_size(), 1);
        EXPECT_EQ(first.vp9s().frames(0).pts(), 0);
      }
      // No encoder for a next run is built while this one goes: it would
      // hold its memory beside the run's own.
      EXPECT_EQ(logs.count_containing("Encoder built ahead for display 0"), 1);
      // One session encoder: the one built ahead, or the run's own.
      EXPECT_EQ(logs.count_containing("new encoder: "), 1);
      EXPECT_EQ(logs.count_containing("(built ahead)"), c.codec_changes ? 0 : 1);
      auto& q = server::video_qos::VIDEO_QOS();
      std::lock_guard lk(q.lock);
      // Best on 320x240: 1.5 times the base bitrate of the size (61 kbit/s).
      EXPECT_EQ(q.value.bitrate(), std::uint32_t(float(scrap::vpxcodec::base_bitrate(320, 240)) * 1.5f));
    }
    {
      auto& q = server::video_qos::VIDEO_QOS();
      std::lock_guard lk(q.lock);
      q.value.on_connection_close(kPeer);
    }
    Encoder::update(EncodingUpdate::remove(kPeer));
    service_.reset();
    server::video_service::drop_spare_encoders(*host_);
  }
}

// A login whose codec differs from the one of the encoder built already (the
// host's spare is of the default codec) has one of its own codec built, which
// its first run takes: the viewer never waits for a set-up. The one of the
// other codec stays for a viewer who prefers that codec.
TEST_F(VideoServiceTest, LoginWithAnotherCodecHasAnEncoderOfItsOwnBuiltAhead) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  constexpr std::int32_t kPeer = 60;
  LogCapture logs;
  const auto built = [&] { return logs.count_containing("Encoder built ahead for display 0"); };
  Encoder::update(EncodingUpdate::update(kPeer, decoding(true, jqb::SupportedDecoding::VP9)));
  server::video_service::prepare_encoder_ahead(0, options_with(nullptr));
  ASSERT_TRUE(testsupport::wait_until([&] { return built() == 1; }));
  // The same codec again: the one built serves.
  server::video_service::prepare_encoder_ahead(0, options_with(nullptr));
  Encoder::update(EncodingUpdate::update(kPeer, decoding(true, jqb::SupportedDecoding::VP8)));
  ASSERT_EQ(Encoder::negotiated_format(), CodecFormat::VP8);
  server::video_service::prepare_encoder_ahead(0, options_with(nullptr));
  ASSERT_TRUE(testsupport::wait_until([&] { return built() == 2; }));
  EXPECT_EQ(logs.count_containing("codec: VP9"), 1);
  EXPECT_EQ(logs.count_containing("codec: VP8"), 1);
  {
    auto clock = std::make_shared<ManualClock>();
    // Both before the joiner, which ends the run: the run sends to them until then.
    Viewer viewer(kPeer, clock), again(kPeer, clock);
    auto joiner = start_service(0, clock);
    service_->on_subscribe(viewer.handle());
    ASSERT_TRUE(viewer.wait_frames(1));
    EXPECT_TRUE(viewer.frames().front()->video_frame().has_vp8s());
    EXPECT_EQ(logs.count_containing("Using the encoder built ahead for display 0"), 1);
    EXPECT_EQ(logs.count_containing("new encoder: "), 1) << "the run's encoder, the one built ahead";
    service_->on_unsubscribe(kPeer);
    ASSERT_TRUE(logs.wait_for("stop video service: monitor0", 20s));
    // The one of the display's next run is built once the run has ended, not
    // beside it while it goes (where it held its memory for the whole run).
    ASSERT_TRUE(testsupport::wait_until([&] { return built() == 3; }));
    {
      const auto lines = logs.lines();
      const auto stop = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("stop video service: monitor0") != std::string::npos;
      });
      EXPECT_EQ(std::count_if(stop, lines.end(),
                              [](const std::string& l) { return l.find("Encoder built ahead for display 0") != std::string::npos; }),
                1);
    }
    Encoder::update(EncodingUpdate::update(kPeer, decoding(true, jqb::SupportedDecoding::VP9)));
    service_->on_subscribe(again.handle());
    ASSERT_TRUE(again.wait_frames(1));
    EXPECT_TRUE(again.frames().front()->video_frame().has_vp9s());
    EXPECT_EQ(logs.count_containing("Using the encoder built ahead for display 0"), 2);
  }
  Encoder::update(EncodingUpdate::remove(kPeer));
  service_.reset();
  server::video_service::drop_spare_encoders(*host_);
}

// An encoder built ahead that no run takes within 10 s of the clock's time
// is dropped and frees the display's slot: the next login builds again, and
// a run after the drop builds its own encoder.
TEST_F(VideoServiceTest, EncoderBuiltAheadIsDroppedWhenNotTakenInTime) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  LogCapture logs;
  server::video_service::prepare_encoder_ahead(0, options_with(clock));
  ASSERT_TRUE(logs.wait_for("The encoder built ahead for display 0 was not taken in time", 20s));
  EXPECT_GE(clock->now() - start, 10s);
  server::video_service::prepare_encoder_ahead(0, options_with(clock));
  ASSERT_TRUE(testsupport::wait_until([&] { return logs.count_containing("was not taken in time") == 2; }, 20s));
  EXPECT_EQ(logs.count_containing("new encoder: "), 0) << "no session used them";

  Viewer viewer(57, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(viewer.wait_frames(1));
  EXPECT_FALSE(logs.contains("Using the encoder built ahead"));
  EXPECT_EQ(logs.count_containing("new encoder: "), 1);
  // Its own; the one of the display's next run is built when it ends.
  service_->on_unsubscribe(57);
  ASSERT_TRUE(logs.wait_for("stop video service: monitor0", 20s));
  ASSERT_TRUE(testsupport::wait_until([&] { return logs.count_containing("Encoder built ahead for display 0") == 3; }));
}

// Dropping the spares ends their builders' waits for a run at once and
// joins their threads: none is left running once the drop returns, though
// each would keep its encoder for 10 s (or, a spare, until taken).
TEST_F(VideoServiceTest, DroppingTheSparesJoinsTheirBuilders) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  LogCapture logs;
  server::video_service::prepare_encoder_ahead(0, options_with(vexo_common::system_clock()));
  ASSERT_TRUE(logs.wait_for("Encoder built ahead for display 0", 20s));
  EXPECT_EQ(testsupport::threads_named("encoder-ahead"), 1);
  server::video_service::drop_spare_encoders(*host_);
  EXPECT_EQ(testsupport::threads_named("encoder-ahead"), 0);
  EXPECT_TRUE(logs.contains("The encoder built ahead for display 0 was not taken in time"));
  // The slot is free again: the next login builds anew.
  server::video_service::prepare_encoder_ahead(0, options_with(vexo_common::system_clock()));
  ASSERT_TRUE(testsupport::wait_until([&] { return logs.count_containing("Encoder built ahead for display 0") == 2; }));
  server::video_service::drop_spare_encoders(*host_);
  EXPECT_EQ(testsupport::threads_named("encoder-ahead"), 0);
}

// What is built ahead belongs to the host context it was built in: a run on
// another context (another test's, say) neither takes it nor waits for it,
// and the context's end drops it and joins its builders.
TEST_F(VideoServiceTest, WhatIsBuiltAheadStaysWithItsContext) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  LogCapture logs;
  auto other = std::make_shared<server::HostContext>();
  const auto elsewhere = [&] {
    VideoServiceOptions options = options_with(vexo_common::system_clock());
    options.host = other;
    return options;
  };
  server::video_service::prepare_encoder_ahead(0, elsewhere());
  server::video_service::prepare_capturer_ahead(0, elsewhere());
  ASSERT_TRUE(logs.wait_for("Encoder built ahead for display 0", 20s));
  ASSERT_TRUE(logs.wait_for("Capturer opened ahead for display 0", 20s));
  {
    Viewer viewer(65, vexo_common::system_clock());
    auto joiner = start_service(0, vexo_common::system_clock());
    service_->on_subscribe(viewer.handle());
    ASSERT_TRUE(viewer.wait_frames(1));
    EXPECT_FALSE(logs.contains("Using the encoder built ahead"));
    EXPECT_FALSE(logs.contains("Using the capturer opened ahead"));
    service_->on_unsubscribe(65);
    ASSERT_TRUE(logs.wait_for("stop video service: monitor0", 20s));
  }
  service_.reset();
  server::video_service::drop_spare_encoders(*host_);
  other.reset();
  EXPECT_EQ(testsupport::threads_named("encoder-ahead"), 0);
  EXPECT_EQ(testsupport::threads_named("capture-ahead"), 0);
  EXPECT_TRUE(logs.contains("The encoder built ahead for display 0 was not taken in time"));
  EXPECT_TRUE(logs.contains("The capturer opened ahead for display 0 was not taken in time"));
}

// The spare encoders the host server builds at its start, once its encode
// speed test is over, serve the first viewer's run, whether its codec is VP8
// (the choice of a two-core host) or VP9. Every run's end has the encoder of
// the display's next run built, so a viewer who reconnects takes a ready one
// too. Each run still starts with a key frame, and no run builds an encoder
// of its own.
TEST_F(VideoServiceTest, EveryRunTakesAnEncoderBuiltAhead) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  LogCapture logs;
  auto clock = vexo_common::system_clock();
  server::video_service::prepare_spare_encoder(options_with(clock));
  const auto built_ahead = [&] { return logs.count_containing("Encoder built ahead for display 0"); };
  // One of VP9 and one of VP8.
  ASSERT_TRUE(testsupport::wait_until([&] { return built_ahead() == 2; }, 60s));
  constexpr std::int32_t kPeer = 58;
  Encoder::update(EncodingUpdate::update(kPeer, decoding(true, jqb::SupportedDecoding::VP8)));
  struct Leaves {
    ~Leaves() { Encoder::update(EncodingUpdate::remove(kPeer)); }
  } leaves;
  ASSERT_EQ(Encoder::negotiated_format(), CodecFormat::VP8);

  Viewer first(58, clock), next(59, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(first.handle());
  ASSERT_TRUE(first.wait_frames(1));
  EXPECT_TRUE(first.frames().front()->video_frame().has_vp8s());
  EXPECT_TRUE(is_key(first.frames().front()->video_frame()));
  EXPECT_EQ(logs.count_containing("Using the encoder built ahead for display 0"), 1);
  service_->on_unsubscribe(58);
  ASSERT_TRUE(logs.wait_for("stop video service: monitor0", 20s));
  ASSERT_TRUE(testsupport::wait_until([&] { return built_ahead() == 3; }));

  service_->on_subscribe(next.handle());
  ASSERT_TRUE(next.wait_frames(1));
  EXPECT_TRUE(is_key(next.frames().front()->video_frame()));
  EXPECT_EQ(logs.count_containing("Using the encoder built ahead for display 0"), 2);
  EXPECT_EQ(logs.count_containing("new encoder: "), 2) << "one for each run";
  EXPECT_EQ(logs.count_containing("(built ahead)"), 2) << "every encoder was built ahead";
}

// The toolbar's custom quality and 60 fps, then its later "custom quality
// 0": Auto's choice for 60 fps (VP8, when only VP8 keeps that rate) is the
// encoder the session's first run makes and keeps (it was made for the 30 fps
// choice and replaced at the run's first pass), and the spares built after
// that choice for the next viewers (one of each libvpx codec) are not taken
// for the session's encoder: only the encoders a run uses are logged as a
// session's new encoder.
TEST_F(VideoServiceTest, CustomSixtyFpsRunsTheCodecChosenForIt) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  constexpr std::int32_t kPeer = 61;
  // The size's start-up speed test is over first (the spares below follow
  // it), and its figures give way to these: VP9 keeps 30 fps but not 60;
  // VP8 keeps both, its key frame slower than VP9's.
  auto tested = std::make_shared<std::atomic<bool>>(false);
  scrap::codec::start_encode_speed_test(320, 240, [tested] { *tested = true; });
  ASSERT_TRUE(testsupport::wait_until([&] { return tested->load(); }, 60s));
  scrap::codec::set_encode_speed(CodecFormat::VP9, {320, 240, 40, 26});
  scrap::codec::set_encode_speed(CodecFormat::VP8, {320, 240, 60, 14});
  scrap::codec::set_asked_frame_rate(30);
  Encoder::update(EncodingUpdate::update(kPeer, decoding(true, jqb::SupportedDecoding::Auto)));
  ASSERT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  auto options = [](std::int32_t custom_quality) {
    jqb::OptionMessage o;
    o.set_custom_image_quality(custom_quality);
    o.set_custom_fps(60);
    return o;
  };
  auto& qos = server::video_qos::VIDEO_QOS();
  {
    std::lock_guard lk(qos.lock);
    qos.value.on_connection_open(kPeer);
    server::video_qos::apply_user_options(qos.value, kPeer, options(50 << 8));
  }
  const PeerLeaves leaves{kPeer, std::nullopt};
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  Viewer viewer(kPeer, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(logs.wait_for("default by encode speed at 60 fps: VP8", 20s));
  const auto vp8_frames = [&] {
    const auto frames = viewer.frames();
    return std::count_if(frames.begin(), frames.end(), [](const auto& m) { return m->video_frame().has_vp8s(); });
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return vp8_frames() >= 1; }, 20s));
  // The spares, built once the start-up speed test is over: here, after the
  // choice, at the custom quality.
  const auto built = logs.count_containing("Encoder built ahead for display 0");
  server::video_service::prepare_spare_encoder(options_with(nullptr));
  ASSERT_TRUE(testsupport::wait_until([&] { return logs.count_containing("Encoder built ahead for display 0") > built; }));
  {
    std::lock_guard lk(qos.lock);
    server::video_qos::apply_user_options(qos.value, kPeer, options(0));
    EXPECT_EQ(qos.value.asked_fps(), 60u);
    EXPECT_EQ(qos.value.ratio(), 1.0f) << "a custom quality of 0 leaves the quality as it was";
  }
  const auto seen = vp8_frames();
  ASSERT_TRUE(testsupport::wait_until([&] { return vp8_frames() > seen; }, 20s));
  EXPECT_EQ(Encoder::negotiated_format(), CodecFormat::VP8);
  EXPECT_FALSE(logs.contains("switch due to codec changed")) << "the first run has the codec for 60 fps";
  EXPECT_EQ(logs.count_containing("new encoder: VPX(VpxEncoderConfig { width: 320, height: 240, quality: 1, codec: VP9"), 0)
      << "no session encoder of VP9 at the custom quality";
  EXPECT_GE(logs.count_containing("new encoder: VPX(VpxEncoderConfig { width: 320, height: 240, quality: 1, codec: VP8"), 1);
  const auto frames = viewer.frames();
  EXPECT_TRUE(frames.back()->video_frame().has_vp8s());
}

// The host's start-up spares come once its speed test is over; where a
// viewer's run started before them (as the test ended), no spare of the
// codec the run encodes with is built beside it: it held its buffers beside
// the run's for as long as the run lasted. The spare of the other codec
// still comes.
TEST_F(VideoServiceTest, NoStartUpSpareOfTheCodecARunEncodesWith) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  // The size's test is over (a run during it holds it back, and the spares
  // with it), and its speeds give way to the default.
  auto tested = std::make_shared<std::atomic<bool>>(false);
  scrap::codec::start_encode_speed_test(320, 240, [tested] { *tested = true; });
  ASSERT_TRUE(testsupport::wait_until([&] { return tested->load(); }, 60s));
  scrap::codec::clear_encode_speeds();
  Encoder::update(EncodingUpdate::check());
  LogCapture logs;
  auto clock = vexo_common::system_clock();
  ASSERT_EQ(Encoder::negotiated_format(), CodecFormat::VP9);
  Viewer viewer(66, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(viewer.wait_frames(1));
  const auto built = [&](const char* codec) {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("Encoder built ahead for display 0") != std::string::npos &&
             l.find(std::string("codec: ") + codec) != std::string::npos;
    });
  };
  server::video_service::prepare_spare_encoder(options_with(clock));
  ASSERT_TRUE(testsupport::wait_until([&] { return built("VP8") == 1; }, 60s));
  EXPECT_EQ(built("VP9"), 0);
  EXPECT_TRUE(logs.contains("No spare of VP9 for display 0: its run encodes with one"));
  service_->on_unsubscribe(66);
  ASSERT_TRUE(logs.wait_for("stop video service: monitor0", 20s));
  // The run's end builds the display's next one.
  EXPECT_TRUE(testsupport::wait_until([&] { return built("VP9") == 1; }));
}

// A viewer who comes while the host still times its encoders (a first
// start's speed test) has its picture at once, on the codec chosen without
// them: the test times no encoder while the run encodes and ends only once
// the viewer has left. The viewer's login builds no encoder ahead while the
// test runs, as that would take the cores the test times.
TEST_F(VideoServiceTest, AViewerDuringTheSpeedTestHasItsPictureAtOnce) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  constexpr std::int32_t kPeer = 63;
  // Nothing kept from an earlier start: the size is timed now.
  auto kept = std::make_shared<vexo_common::Locked<std::map<std::string, std::string>>>();
  const scrap::codec::HostProbe before = scrap::codec::host_probe();
  scrap::codec::HostProbe probe = before;
  probe.option = [kept](const std::string& k) {
    return kept->with([&](auto& m) { return m.contains(k) ? m.at(k) : std::string(); });
  };
  probe.store = [kept](const std::string& k, const std::string& v) { kept->with([&](auto& m) { m[k] = v; }); };
  scrap::codec::set_host_probe(probe);
  {
    auto& qos = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(qos.lock);
    qos.value.on_connection_open(kPeer);
  }
  Encoder::update(EncodingUpdate::update(kPeer, decoding(true, jqb::SupportedDecoding::Auto)));
  const PeerLeaves leaves{kPeer, before};
  LogCapture logs;
  // The test is under way and times nothing while this thread holds the
  // speed tests' turn: whatever it comes to, the picture came without it.
  std::unique_lock turn(scrap::codec::speed_test_turn());
  // A size no other case times.
  scrap::codec::start_encode_speed_test(640, 360);
  server::video_service::prepare_encoder_ahead(0, options_with(nullptr));
  EXPECT_TRUE(logs.contains("No encoder built ahead for display 0: the encode speed test is under way"));
  auto clock = std::make_shared<ManualClock>();
  Viewer viewer(kPeer, clock);
  service_ = new_video_service(false, 0, options_with(clock));
  Joiner joiner{service_.get()};
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(viewer.wait_frames(3, 60s));
  EXPECT_FALSE(scrap::codec::wait_encode_speed_tests(0s));
  turn.unlock();
  service_->on_unsubscribe(kPeer);
  ASSERT_TRUE(logs.wait_for("stop video service: monitor0", 20s));
  ASSERT_TRUE(logs.wait_for("encode speeds at 640x360 on", 150s)) << "the speed test ended";
  const auto records = logs.lines();
  const auto first = [&](const std::string& needle) {
    return std::find_if(records.begin(), records.end(),
                        [&](const std::string& l) { return l.find(needle) != std::string::npos; }) -
           records.begin();
  };
  EXPECT_LT(first("stop video service: monitor0"), first("encode speed of VP9 at 640x360: key"))
      << "an encoder was timed while the viewer's run encoded";
  EXPECT_EQ(scrap::codec::sessions_encoding(), 0);
}

// The capturer opened at a viewer's login serves the first run while the
// synchronised display list still shows the display as it was opened for;
// once the display has moved, the run opens its own. Either way the slot is
// free again for the next login (the second case's).
TEST_F(VideoServiceTest, FirstRunTakesTheCapturerOpenedAheadOnlyWhileTheDisplayFits) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "display moved" : "display unchanged");
    start_xvfb(320, 240);
    videotest::Painter painter(xvfb_->display());
    const auto list = server::display_service::current_display_infos();
    ASSERT_EQ(list.size(), 1u);
    LogCapture logs;
    server::video_service::prepare_capturer_ahead(0, options_with(nullptr));
    ASSERT_TRUE(logs.wait_for("Capturer opened ahead for display 0", 20s));
    if (moved) {
      auto elsewhere = list;
      elsewhere[0].set_x(5);
      server::display_service::update_sync_displays(elsewhere);
    }
    {
      auto clock = std::make_shared<ManualClock>();
      Viewer viewer(62, clock);
      auto joiner = start_service(0, clock);
      service_->on_subscribe(viewer.handle());
      ASSERT_TRUE(viewer.wait_frames(1));
      EXPECT_TRUE(is_key(viewer.frames().front()->video_frame()));
      EXPECT_EQ(logs.contains("Using the capturer opened ahead for display 0"), !moved);
      EXPECT_EQ(logs.contains("no longer fits the display"), moved);
      server::display_service::update_sync_displays(list);
      service_->on_unsubscribe(62);
      ASSERT_TRUE(logs.wait_for("stop video service: monitor0", 20s));
    }
    service_.reset();
  }
}

// A capturer opened ahead that no run takes within 10 s of the clock's time
// is dropped, and the slot is free for the next login.
TEST_F(VideoServiceTest, CapturerOpenedAheadIsDroppedWhenNotTakenInTime) {
  start_xvfb(320, 240);
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  LogCapture logs;
  server::video_service::prepare_capturer_ahead(0, options_with(clock));
  ASSERT_TRUE(logs.wait_for("The capturer opened ahead for display 0 was not taken in time", 20s));
  EXPECT_GE(clock->now() - start, 10s);
  server::video_service::prepare_capturer_ahead(0, options_with(clock));
  EXPECT_TRUE(testsupport::wait_until([&] { return logs.count_containing("was not taken in time") == 2; }, 20s));
}

// The viewer asks for a refresh right after its first display request. One
// that reaches the host while the run's first frame, a key frame, is being
// encoded is answered by that frame: the run goes on instead of restarting
// to encode another key frame. A refresh after that frame restarts it.
class RefreshWhileEncodingBackend : public scrap::codec::EncoderBackend {
 public:
  RefreshWhileEncodingBackend(Encoder inner, std::function<void()> first) : inner_(std::move(inner)), first_(first) {}
  vexo_common::Result<jqb::VideoFrame> encode_frame(const scrap::codec::EncoderInput& input,
                                                    std::int64_t ms) override {
    if (auto f = std::exchange(first_, nullptr)) f();
    return inner_.encode_frame(input, ms);
  }
  scrap::codec::YuvFormat yuv_format() const override { return inner_.yuv_format(); }
  vexo_common::Status set_quality(float ratio) override { return inner_.set_quality(ratio); }
  std::uint32_t bitrate() const override { return inner_.bitrate(); }
  bool can_change_quality() const override { return inner_.can_change_quality(); }
  bool is_latency_free() const override { return inner_.is_latency_free(); }
  bool is_hardware() const override { return false; }
  bool disable() override { return false; }

 private:
  Encoder inner_;
  std::function<void()> first_;
};

TEST_F(VideoServiceTest, RefreshAskedWhileTheFirstKeyFrameEncodesIsAnsweredByIt) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  Viewer viewer(64, clock);
  VideoServiceOptions options = options_with(clock);
  server::CoreService* service = nullptr;
  options.wrap_encoder = [&service](Encoder e) {
    return Encoder::from_backend(std::make_unique<RefreshWhileEncodingBackend>(
        std::move(e), [&service] { (void)service->set_option("refresh", "1"); }));
  };
  service_ = new_video_service(false, 0, options);
  service = service_.get();
  Joiner joiner{service};
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(viewer.wait_frames(5));
  EXPECT_FALSE(logs.contains("switch to refresh"));
  EXPECT_EQ(service_->get_option("refresh"), "0");
  EXPECT_EQ(logs.count_containing("new video service: monitor0"), 1);

  (void)service_->set_option("refresh", "1");
  EXPECT_TRUE(logs.wait_for("switch to refresh", 20s));
}

TEST_F(VideoServiceTest, RefreshRequestRestartsOnceAndLastViewerEndsTheRun) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  Viewer viewer(51, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(viewer.wait_frames(2));

  EXPECT_EQ(service_->set_option("refresh", "1"), std::nullopt);
  ASSERT_TRUE(logs.wait_for("switch to refresh", 20s));
  ASSERT_TRUE(testsupport::wait_until([&] { return service_->get_option("refresh") == "0"; }));
  const std::size_t before = viewer.count();
  ASSERT_TRUE(viewer.wait_frames(before + 2));

  service_->on_unsubscribe(51);
  ASSERT_TRUE(logs.wait_for("stop video service: monitor0", 20s));
  EXPECT_TRUE(logs.wait_for("Exit monitor0 service inner loop", 20s));
  {
    auto& q = server::video_qos::VIDEO_QOS();
    std::lock_guard lk(q.lock);
    EXPECT_FALSE(q.value.displays().contains("monitor0"));
  }
}

// The display list changes while a viewer watches (the display service saw
// the display move by a few pixels): within a second the viewer is told where
// its display now is, and the run restarts.
TEST_F(VideoServiceTest, DisplayChangeTellsTheViewerAndRestarts) {
  start_xvfb(640, 480);
  videotest::Painter painter(xvfb_->display());
  auto all = scrap::CaptureDisplay::all();
  ASSERT_TRUE(all);
  const auto list = server::display_service::check_update_displays(*all);  // what the display service does
  ASSERT_EQ(list.size(), 1u);
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  Viewer viewer(71, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(viewer.wait_frames(3));
  EXPECT_TRUE(viewer.others().empty()) << "an unchanged display is not announced";

  auto moved = list;
  moved[0].set_x(5);
  server::display_service::update_sync_displays(moved);
  ASSERT_TRUE(testsupport::wait_until([&] { return !viewer.others().empty(); }, 20s));
  const auto told = viewer.others().front();
  ASSERT_TRUE(told->has_misc() && told->misc().has_switch_display()) << told->ShortDebugString();
  EXPECT_EQ(told->misc().switch_display().display(), 0);
  EXPECT_EQ(told->misc().switch_display().x(), 5);
  EXPECT_EQ(told->misc().switch_display().width(), 640);
  EXPECT_TRUE(logs.wait_for("Error of monitor0 service: SWITCH", 20s));
  EXPECT_TRUE(logs.contains("changed"));

  server::display_service::update_sync_displays(list);
  const std::size_t before = viewer.count();
  EXPECT_TRUE(viewer.wait_frames(before + 2)) << "frames go on after the restart";
}

// A still screen: after the captured frame the last input is encoded again,
// at most the VP9 budget (20 at the default ratio) times, the first once the
// picture has been still for half a second (a screen changed again sooner
// never waits for a refresh's encoding), the others at least 100 ms apart,
// and then nothing more is sent.
TEST_F(VideoServiceTest, StillScreenIsRefinedWithinTheBudget) {
  start_xvfb(320, 240);
  videotest::put_root_image(xvfb_->display(), scene::desktop(320, 240, 1), 320, 240);
  auto clock = std::make_shared<ManualClock>();
  Viewer viewer(81, clock);
  auto joiner = start_service(0, clock);
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(viewer.wait_frames(2));
  std::size_t settled = 0;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const std::size_t n = viewer.count();
        std::this_thread::sleep_for(300ms);
        settled = viewer.count();
        return settled == n;
      },
      20s));
  EXPECT_LE(settled, 21u);
  EXPECT_GE(settled, 2u) << "the still picture is refined at least once";
  const auto t = viewer.times();
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], i == 1 ? 500ms : 100ms) << "refresh " << i;
  EXPECT_TRUE(is_key(viewer.frames().front()->video_frame()));
}

// An encoder that gives no frame for the first `drops` encodes of every
// picture after the first one (a picture counts as new when its bytes
// differ from the last one it was given): a rate controller dropping the
// last picture of a change, and the next tries of it, under test.
class DroppingBackend : public scrap::codec::EncoderBackend {
 public:
  DroppingBackend(Encoder inner, int drops) : inner_(std::move(inner)), drops_(drops) {}
  vexo_common::Result<jqb::VideoFrame> encode_frame(const scrap::codec::EncoderInput& input,
                                                    std::int64_t ms) override {
    const auto& bytes = std::get<std::span<const std::uint8_t>>(input);
    std::vector<std::uint8_t> picture(bytes.begin(), bytes.end());
    if (picture != last_) {
      left_ = last_.empty() ? 0 : drops_;
      last_ = std::move(picture);
    }
    if (left_ > 0) {
      --left_;
      ++dropped;
      return vexo_common::Err(vexo_common::ErrorKind::NoValidFrame, "no valid frame");
    }
    return inner_.encode_frame(input, ms);
  }
  scrap::codec::YuvFormat yuv_format() const override { return inner_.yuv_format(); }
  vexo_common::Status set_quality(float ratio) override { return inner_.set_quality(ratio); }
  std::uint32_t bitrate() const override { return inner_.bitrate(); }
  bool can_change_quality() const override { return inner_.can_change_quality(); }
  bool is_latency_free() const override { return inner_.is_latency_free(); }
  bool is_hardware() const override { return false; }
  bool disable() override { return false; }
  static inline std::atomic<int> dropped{0};

 private:
  Encoder inner_;
  int drops_;
  int left_ = 0;
  std::vector<std::uint8_t> last_;
};

// The last picture of a change always arrives: the encoder drops the
// picture drawn on a screen that then stays still, and its next two tries
// too, and still the viewer's decoded picture ends up as the screen, for the
// codecs with refreshes of a still picture (VP9) and without (AV1).
TEST_F(VideoServiceTest, PictureTheEncoderDroppedOnAStillScreenStillArrives) {
  constexpr int W = 320, H = 240;
  for (const CodecFormat codec : {CodecFormat::VP9, CodecFormat::AV1}) {
    SCOPED_TRACE(scrap::codec::codec_format_name(codec));
    start_xvfb(W, H);
    videotest::put_root_image(xvfb_->display(), std::vector<std::uint8_t>(std::size_t(W) * H * 4, 0x40), W, H);
    constexpr std::int32_t kPeer = 86;
    jqb::SupportedDecoding d = decoding(false, codec == CodecFormat::AV1 ? jqb::SupportedDecoding::AV1
                                                                         : jqb::SupportedDecoding::VP9);
    d.set_ability_av1(1);
    Encoder::update(EncodingUpdate::update(kPeer, d));
    ASSERT_EQ(Encoder::negotiated_format(), codec);
    DroppingBackend::dropped = 0;
    auto clock = std::make_shared<ManualClock>();
    Viewer viewer(kPeer, clock);
    VideoServiceOptions options = options_with(clock);
    options.wrap_encoder = [](Encoder e) {
      return Encoder::from_backend(std::make_unique<DroppingBackend>(std::move(e), 3));
    };
    service_ = new_video_service(false, 0, options);
    Joiner joiner{service_.get()};
    service_->on_subscribe(viewer.handle());
    ASSERT_TRUE(viewer.wait_frames(1));

    const auto picture = scene::desktop(W, H, 2);
    videotest::put_root_image(xvfb_->display(), picture, W, H);
    scrap::codec::Decoder decoder(codec);
    scrap::codec::RgbImage rgb;
    rgb.fmt = scrap::codec::ImageFormat::ARGB;
    std::size_t decoded = 0;
    double psnr = 0;
    const bool arrived = testsupport::wait_until(
        [&] {
          const auto frames = viewer.frames();
          for (; decoded < frames.size(); ++decoded) {
            auto got = decoder.decode_video_frame(frames[decoded]->video_frame(), rgb, nullptr);
            if (!got) ADD_FAILURE() << got.error();
          }
          std::vector<std::uint8_t> rgb_rows(std::size_t(W) * H * 3);
          for (std::size_t i = 0; i < std::size_t(W) * H; ++i) {
            for (int ch = 0; ch < 3; ++ch) rgb_rows[i * 3 + ch] = picture[i * 4 + 2 - ch];
          }
          psnr = rgb.raw.empty() ? 0 : videotest::psnr_rgb_vs_argb(rgb_rows, rgb.raw, rgb.stride(), W, H);
          return psnr > 25.0;
        },
        20s);
    EXPECT_TRUE(arrived) << "the viewer's picture stays at PSNR " << psnr << " after " << DroppingBackend::dropped
                         << " dropped encodes";
    EXPECT_GE(DroppingBackend::dropped.load(), 3) << "the picture was dropped";
    service_->on_unsubscribe(kPeer);
    Encoder::update(EncodingUpdate::remove(kPeer));
  }
}

// A service body never takes the registry's lock: a video service registered
// with the host sends frames, restarts and stops while another thread holds
// that lock for writing the whole time.
TEST_F(VideoServiceTest, RunNeverWaitsForTheRegistryLock) {
  start_xvfb(320, 240);
  videotest::Painter painter(xvfb_->display());
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  Viewer viewer(91, clock);
  auto srv = server::Server::create_empty(1);
  std::unique_lock held(srv->lock);
  struct JoinAll {
    server::Server& s;
    ~JoinAll() {
      for (auto& [name, service] : s.services) service->join();
    }
  } join_all{srv->value};
  srv->value.add_service(new_video_service(false, 0, options_with(clock)));
  srv->value.subscribe("monitor0", viewer.handle(), true);
  ASSERT_TRUE(viewer.wait_frames(2));
  (void)srv->value.services.at("monitor0")->set_option("refresh", "1");
  ASSERT_TRUE(logs.wait_for("switch to refresh", 20s));
  const std::size_t before = viewer.count();
  ASSERT_TRUE(viewer.wait_frames(before + 2));
  srv->value.subscribe("monitor0", viewer.handle(), false);
  EXPECT_TRUE(logs.wait_for("stop video service: monitor0", 20s));
}

TEST_F(VideoServiceTest, MissingDisplayEndsEveryRunWithItsIndex) {
  start_xvfb(320, 240);
  LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  Viewer viewer(61, clock);
  auto joiner = start_service(2, clock);
  service_->on_subscribe(viewer.handle());
  ASSERT_TRUE(logs.wait_for("Error of monitor2 service: Failed to get display 2, displays len: 1", 20s));
  EXPECT_EQ(viewer.count(), 0u);
}

// The encoder a run asks for: the negotiated codec, VP9 where no hardware
// encoder serves H.264 or H.265, a key frame every 240 frames while the
// stream is recorded and none otherwise.
TEST(VideoEncoderConfig, CodecAndRecordingShapeTheConfiguration) {
  using namespace scrap::codec;
  scrap::hwcodec::HwCodecConfig::clear(true);  // no hardware encoder known
  struct Case {
    CodecFormat negotiated;
    bool record;
    std::optional<VpxCodec> vpx;  // none: an AV1 configuration
    std::optional<std::uint32_t> keyframe_interval;
  };
  const Case cases[] = {
      {CodecFormat::VP8, false, VpxCodec::VP8, std::nullopt},
      {CodecFormat::VP9, true, VpxCodec::VP9, 240u},
      {CodecFormat::AV1, true, std::nullopt, 240u},
      {CodecFormat::AV1, false, std::nullopt, std::nullopt},
      {CodecFormat::H265, false, VpxCodec::VP9, std::nullopt},
      {CodecFormat::H264, true, VpxCodec::VP9, 240u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << codec_format_name(c.negotiated) << (c.record ? " recorded" : ""));
    const EncoderConfig config = server::video_service::encoder_config(1280, 720, c.record, 0.5f, c.negotiated);
    if (c.vpx) {
      const auto* vpx = std::get_if<VpxEncoderConfig>(&config);
      ASSERT_TRUE(vpx);
      EXPECT_EQ(vpx->codec, *c.vpx);
      EXPECT_EQ(vpx->keyframe_interval, c.keyframe_interval);
      EXPECT_EQ(std::pair(vpx->width, vpx->height), std::pair(1280u, 720u));
      EXPECT_EQ(vpx->quality, 0.5f);
    } else {
      const auto* aom = std::get_if<AomEncoderConfig>(&config);
      ASSERT_TRUE(aom);
      EXPECT_EQ(aom->keyframe_interval, c.keyframe_interval);
      EXPECT_EQ(aom->quality, 0.5f);
    }
  }
}

}  // namespace
