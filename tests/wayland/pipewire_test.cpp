// The PipeWire recorder against real frames: a private PipeWire daemon, a
// producer node fed by `videotestsrc ! pipewiresink`, and the recorder's
// `pipewiresrc` linked to it with pw-link (no session manager runs here, so
// the test makes the link a session manager would).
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
#include "test_support.h"

namespace {

using scrap::wayland::CapturedFrame;
using scrap::wayland::Frame;
using scrap::wayland::NoFrame;
using scrap::wayland::PipeWireRecorder;
using scrap::wayland::PipewireCapturable;

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

class PipeWireFeed {
 public:
  // A solid 64x48 BGRx picture of colour 0xRRGGBB.
  explicit PipeWireFeed(uint32_t rgb) {
    ::chmod(runtime_.path().c_str(), 0700);
    env_ = std::make_unique<testsupport::ScopedEnv>("XDG_RUNTIME_DIR", runtime_.path().string());
    testsupport::ProcessOptions o;
    o.timeout = std::chrono::hours(1);
    o.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    daemon_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/bin/pipewire"}, o);
    if (!testsupport::wait_until([&] { return std::filesystem::exists(runtime_.path() / "pipewire-0"); },
                                 std::chrono::seconds(30))) {
      return;
    }
    char colour[16];
    std::snprintf(colour, sizeof colour, "0xff%06x", rgb & 0xffffff);
    const std::string launch = std::string("videotestsrc is-live=true pattern=solid-color foreground-color=") + colour +
                               " ! video/x-raw,format=BGRx,width=64,height=48,framerate=30/1"
                               " ! pipewiresink mode=provide client-name=nvfeed"
                               " stream-properties=\"props,media.class=Video/Source\"";
    GError* e = nullptr;
    producer_ = gst_parse_launch(launch.c_str(), &e);
    if (!producer_) {
      ADD_FAILURE() << e->message;
      g_error_free(e);
      return;
    }
    gst_element_set_state(producer_, GST_STATE_PLAYING);
    const std::regex id_line(R"(^\s*id (\d+), type PipeWire:Interface:Node)");
    ok_ = testsupport::wait_until(
        [&] {
          auto r = pw({"/usr/bin/pw-cli", "ls", "Node"});
          std::istringstream in(r);
          std::string last_id;
          for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, id_line)) last_id = m[1];
            if (line.find("node.name = \"nvfeed\"") != std::string::npos && !last_id.empty()) {
              node_ = std::stoul(last_id);
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
  }
  ~PipeWireFeed() {
    if (producer_) {
      gst_element_set_state(producer_, GST_STATE_NULL);
      gst_object_unref(producer_);
    }
  }
  bool ok() const { return ok_; }
  uint32_t node() const { return node_; }

  // What the portal's OpenPipeWireRemote hands out: a connection to the daemon.
  int connect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (runtime_.path() / "pipewire-0").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Links the producer's port to every input port that appeared since `before`.
  bool link_new_inputs(const std::set<std::string>& before) {
    return testsupport::wait_until(
        [&] {
          bool linked = false;
          for (const auto& port : lines_of(pw({"/usr/bin/pw-link", "-i"}))) {
            if (before.count(port)) continue;
            pw({"/usr/bin/pw-link", "nvfeed:out_0", port});
            linked = true;
          }
          return linked;
        },
        std::chrono::seconds(30));
  }
  std::set<std::string> inputs() { return lines_of(pw({"/usr/bin/pw-link", "-i"})); }

  std::string pw(const std::vector<std::string>& argv) {
    testsupport::ProcessOptions o;
    o.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
    o.timeout = std::chrono::seconds(10);
    return testsupport::run_process(argv, o).out;
  }

 private:
  testsupport::TempDir runtime_{"nv-pw"};
  std::unique_ptr<testsupport::ScopedEnv> env_;
  std::unique_ptr<testsupport::Child> daemon_;
  GstElement* producer_ = nullptr;
  uint32_t node_ = 0;
  bool ok_ = false;
};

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
  ASSERT_TRUE(feed.ok());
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
