// The PipeWire recorder against real frames: a private PipeWire daemon, a
// producer node fed by `videotestsrc ! pipewiresink`, and the recorder's
// `pipewiresrc` linked to it (tests/support/pipewire_feed).
#include "scrap/wayland/pipewire.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "scrap/wayland/portal.h"
#include "scrap/wayland/server_process.h"
#include "pipewire_feed.h"
#include "test_support.h"

namespace {

using testsupport::PipeWireFeed;
using scrap::wayland::CapturedFrame;
using scrap::wayland::Frame;
using scrap::wayland::NoFrame;
using scrap::wayland::PipeWireRecorder;
using scrap::wayland::PipewireCapturable;

class PipeWireRecorderLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scrap::wayland::portal::init_media_framework().ok());
    // No host server here: the recorder does not wait to confirm PLAYING.
    scrap::wayland::SERVER_PROCESS_PROBE().store(2);
  }
  void TearDown() override { scrap::wayland::SERVER_PROCESS_PROBE().store(0); }

  std::unique_ptr<PipeWireRecorder> recorder_for(PipeWireFeed& feed) {
    PipewireCapturable c;
    c.fd = feed.connect();
    c.path = feed.node();
    EXPECT_GE(c.fd, 0);
    // The source's start waits for its link, so the link is made beside it.
    const auto before = feed.inputs();
    bool linked = false;
    std::thread linker([&] { linked = feed.link_new_inputs(before); });
    auto r = PipeWireRecorder::create(std::move(c));
    linker.join();
    EXPECT_TRUE(linked);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return nullptr;
    return std::move(*r);
  }

  // Captures until a frame comes (the link may take a moment).
  static std::optional<Frame> first_frame(PipeWireRecorder& rec) {
    for (int i = 0; i < 30; ++i) {
      auto f = rec.capture(1000);
      EXPECT_TRUE(f.ok()) << f.error();
      if (!f.ok()) return std::nullopt;
      if (auto* frame = std::get_if<Frame>(&*f)) return *frame;
    }
    return std::nullopt;
  }
};

TEST_F(PipeWireRecorderLive, TheDrawnColourArrivesAndAStillPictureGivesNoFrame) {
  PipeWireFeed feed(0x2040e0);
  ASSERT_TRUE(feed.ok()) << feed.why();
  auto rec = recorder_for(feed);
  ASSERT_TRUE(rec);
  auto frame = first_frame(*rec);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 48u);
  ASSERT_EQ(frame->size, 64u * 48 * 4);
  const uint8_t* px = frame->data + (24 * 64 + 32) * 4;
  if (frame->layout == scrap::wayland::PixelLayout::Bgrx) {
    EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), (std::array<int, 3>{0xe0, 0x40, 0x20}));
  } else {
    EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), (std::array<int, 3>{0x20, 0x40, 0xe0}));
  }
  // The same picture again is nothing new; no sample at all within 0 ms neither.
  for (int i = 0; i < 3; ++i) {
    auto again = rec->capture(1000);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(std::holds_alternative<NoFrame>(*again));
  }
}

TEST(PipeWireRecorder, AMissingPluginNamesItsStage) {
  ASSERT_TRUE(scrap::wayland::portal::init_media_framework().ok());
  auto e = scrap::wayland::make_element("nv-no-such-element");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "wl-stage:gst-plugin:unavailable:nv-no-such-element");
}

TEST(PipeWireCrop, FitsWithoutWrapping) {
  using scrap::wayland::Crop;
  struct Case {
    Crop crop;
    uint64_t w, h;
    bool fits;
  } cases[] = {
      {{0, 0, 1920, 1080}, 1920, 1080, true},
      {{10, 10, 1910, 1070}, 1920, 1080, true},
      {{10, 10, 1920, 1080}, 1920, 1080, false},
      // x + width wraps to 9 in 32 bits: must not pass as inside the frame.
      {{10, 0, 0xffffffffu, 1080}, 1920, 1080, false},
      {{0, 0xfffffff0u, 100, 0x20}, 1920, 1080, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrap::wayland::crop_fits(c.crop, c.w, c.h), c.fits) << c.crop.x << "," << c.crop.y;
  }
}

TEST(PipeWireFrames, UnchangedBytesBlockAndChangedOnesAreKept) {
  std::vector<uint8_t> previous;
  const std::vector<uint8_t> a{1, 2, 3, 4}, b{1, 2, 3, 5};
  EXPECT_FALSE(scrap::wayland::would_block_if_equal(previous, a.data(), a.size()));
  EXPECT_TRUE(scrap::wayland::would_block_if_equal(previous, a.data(), a.size()));
  EXPECT_FALSE(scrap::wayland::would_block_if_equal(previous, b.data(), b.size()));
  EXPECT_EQ(previous, b);
  EXPECT_FALSE(scrap::wayland::would_block_if_equal(previous, a.data(), 2));  // a shorter frame is a change
}

}  // namespace
