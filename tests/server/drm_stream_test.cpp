// The receive session of a DRM capture against a scripted producer on the
// other end of a real socket pair: the handshake and its failures, the form
// of frames it asks for, CPU and DMA-BUF frames into the capturer's slot,
// cursor images, display-list changes and the ways a stream ends.
#include "server/backends/drm_capturer/stream.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log_capture.h"
#include "server/backends/uinput/apply.h"
#include "test_support.h"
#include "vexo_common/async_util.h"

namespace {

using namespace std::chrono_literals;
namespace drm = server::drm_capturer;
namespace data = ipc::data;
using ipc::drm::DrmIpcConnection;
using vexo_common::UniqueFd;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::async_util::block_on;

// A capturer built at the current display generation (another test may have
// moved it on).
drm::DrmCapturer::Build current_build() {
  drm::DrmCapturer::Build b;
  b.built_gen = server::uinput::DISPLAY_INFO_GENERATION().load();
  return b;
}

ipc::DrmDisplayInfo drm_stream_display(std::string name, std::uint32_t crtc, std::string node = "/dev/dri/renderD128") {
  ipc::DrmDisplayInfo d;
  d.name = std::move(name);
  d.crtc_id = crtc;
  d.width = 4;
  d.height = 2;
  d.active = true;
  d.device = "/dev/dri/card0";
  d.render_node = std::move(node);
  return d;
}

struct Counting : drm::AvailabilityHost {
  std::atomic<int> clears{0}, updates{0};
  bool allow_drm_capture() override { return true; }
  bool is_x11_session() override { return false; }
  Result<drm::DisplayList> request_display_list(bool) override { return vexo_common::Err("none"); }
  void clear_display_info_cache() override { ++clears; }
  void update_uinput_range() override { ++updates; }
};

// A render context whose conversion fails or copies a pattern.
int g_convert_rc = 0;
scrap::drm::drmtap_ctx* fake_open(const char*) { return reinterpret_cast<scrap::drm::drmtap_ctx*>(0x1); }
void drm_stream_fake_close(scrap::drm::drmtap_ctx*) {}
int drm_stream_fake_convert(scrap::drm::drmtap_ctx*, const scrap::drm::drmtap_dmabuf_desc*, scrap::drm::drmtap_frame* out) {
  static std::vector<std::uint8_t> px(4 * 2 * 4, 0x5A);
  if (g_convert_rc) return g_convert_rc;
  *out = {};
  out->data = px.data();
  out->width = 4;
  out->height = 2;
  out->stride = 16;
  return 0;
}

class TestHost : public drm::StreamHost {
 public:
  TestHost(vexo_common::UniqueFd end, std::shared_ptr<vexo_common::Clock> clock) : end_(std::move(end)), clock_(std::move(clock)) {
    api_.handle = reinterpret_cast<void*>(0x1);
    api_.open_render = fake_open;
    api_.close = drm_stream_fake_close;
    api_.convert_dmabuf = drm_stream_fake_convert;
  }
  Task<Result<DrmIpcConnection>> connect(std::uint64_t) override {
    co_return co_await DrmIpcConnection::adopt(std::move(end_), clock_);
  }
  std::optional<scrap::drm::DrmRenderContext> open_render(const std::optional<std::string>& node) override {
    if (!renders) return std::nullopt;
    return scrap::drm::DrmRenderContext::open(api_, node, "/dev/dri");
  }
  std::uint32_t render_nodes() override { return nodes; }

  bool renders = true;
  std::uint32_t nodes = 1;

 private:
  vexo_common::UniqueFd end_;
  std::shared_ptr<vexo_common::Clock> clock_;
  scrap::drm::Drmtap api_;
};

// One stream on a thread of its own and the producer's end in the test.
struct Session {
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
  std::shared_ptr<Counting> counting = std::make_shared<Counting>();
  std::shared_ptr<drm::Availability> avail = std::make_shared<drm::Availability>(counting, clock);
  drm::CursorStore cursors;
  drm::DisplayMemo memo;
  std::shared_ptr<drm::DrmStreamState> slot = std::make_shared<drm::DrmStreamState>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TestHost> host;
  boost::asio::io_context producer_io;
  std::optional<DrmIpcConnection> producer;
  std::promise<Result<drm::Handshake>> replied;
  std::thread thread;
  std::atomic<bool> ended{false};

  Session() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    host = std::make_unique<TestHost>(vexo_common::UniqueFd(sv[0]), clock);
    auto p = block_on(producer_io, DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[1]), clock));
    producer.emplace(std::move(*p));
  }
  ~Session() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
  void start(std::uint32_t index, std::optional<ipc::DrmDisplayInfo> expected) {
    thread = std::thread([this, index, expected] {
      boost::asio::io_context io;
      drm::StreamInputs in{index, expected, stop, slot};
      block_on(io, drm::run_drm_stream(in, drm::StreamDeps{*host, *avail, cursors, memo},
                                       [this](Result<drm::Handshake> r) { replied.set_value(std::move(r)); }));
      ended = true;
    });
  }
  ipc::Data next() {
    auto m = block_on(producer_io, producer->next(10000));
    EXPECT_TRUE(m && *m) << (m ? "nothing" : m.error());
    return m && *m ? (*m)->data : ipc::Data(data::Empty{});
  }
  void send(const ipc::Data& d, int fd = -1) { ASSERT_TRUE(block_on(producer_io, producer->send(d, fd))); }
  void body(const std::vector<std::uint8_t>& b) { ASSERT_TRUE(block_on(producer_io, producer->write_frame(b))); }
  // Hello in, the list out, DrmStart back.
  data::DrmStart handshake(const drm::DisplayList& list) {
    EXPECT_EQ(next(), ipc::Data(data::DrmHello{true}));
    send(ipc::Data(data::DrmDisplayList{list}));
    const auto start = next();
    EXPECT_TRUE(std::holds_alternative<data::DrmStart>(start));
    return std::holds_alternative<data::DrmStart>(start) ? std::get<data::DrmStart>(start) : data::DrmStart{};
  }
  Result<drm::Handshake> reply() { return replied.get_future().get(); }
  int acks() {
    int count = 0;
    std::uint8_t rate = 0;
    testsupport::wait_until([&] {
      (void)producer->drain_frame_acks(count, rate);
      return count > 0;
    });
    return count;
  }
  std::string end_reason() {
    EXPECT_TRUE(testsupport::wait_until([&] { return ended.load(); }));
    drm::DrmCapturer cap(current_build(), slot, std::make_shared<std::atomic<bool>>(false), avail, clock);
    auto r = cap.frame(0ns);
    return r ? "a frame" : r.error();
  }
};

TEST(DrmStream, HandshakeFailures) {
  {
    Session s;
    s.start(0, drm_stream_display("HDMI-A-1", 51));
    EXPECT_EQ(s.next(), ipc::Data(data::DrmHello{true}));
    s.send(ipc::Data(data::DrmStart{1, false}));
    const auto r = s.reply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("expected DrmDisplayList, got ", 0), 0u) << r.error();
  }
  {
    Session s;
    s.start(3, std::nullopt);
    s.next();
    s.send(ipc::Data(data::DrmDisplayList{{drm_stream_display("HDMI-A-1", 51)}}));
    EXPECT_EQ(s.reply().error(), "display 3 is not in the advertised list; not guessing a monitor for it");
  }
  {
    Session s;
    s.start(0, drm_stream_display("DP-9", 51));
    s.next();
    s.send(ipc::Data(data::DrmDisplayList{{drm_stream_display("HDMI-A-1", 51)}}));
    EXPECT_EQ(s.reply().error(),
              "display 0 (DP-9) is no longer in the service's list; the video service will rebuild against the fresh "
              "topology");
  }
}

TEST(DrmStream, TheFormOfFramesItAsksFor) {
  struct Case {
    const char* name;
    std::string node;
    std::uint32_t nodes;
    bool renders, memo;
    const char* reason;  // null: DMA-BUF frames
  };
  const std::vector<Case> cases = {
      {"a named render node", "/dev/dri/renderD128", 2, true, false, nullptr},
      {"none named on a host with two", "", 2, true, false, "the service did not name the exporting GPU"},
      {"none named on a host with one", "", 1, true, false, nullptr},
      {"a conversion failed before", "/dev/dri/renderD128", 1, true, true, "a prior consumer convert failed"},
      {"no convert context", "/dev/dri/renderD128", 1, false, false, "no render-node convert context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    Session s;
    s.host->nodes = c.nodes;
    s.host->renders = c.renders;
    if (c.memo) s.memo.mark_convert_failed("/dev/dri/card0:HDMI-A-1");
    const auto d = drm_stream_display("HDMI-A-1", 51, c.node);
    s.start(1, d);
    // The display sits at another index of the list than the one asked for.
    const auto start = s.handshake({drm_stream_display("DP-1", 50), drm_stream_display("DP-2", 49), d});
    EXPECT_EQ(start.display, 2);
    EXPECT_EQ(start.need_cpu, c.reason != nullptr);
    const auto r = s.reply();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->matched, 2u);
    if (c.reason) {
      EXPECT_TRUE(logs.contains("drm: requesting the CPU-converted frame path for display 1 (" + std::string(c.reason)));
    }
  }
}

TEST(DrmStream, CpuFramesCursorsAndChangesOfTheList) {
  Session s;
  const auto d = drm_stream_display("HDMI-A-1", 51);
  s.start(0, d);
  s.handshake({d});
  ASSERT_TRUE(s.reply());

  // A longer body is published with exactly width x height x 4 bytes.
  s.send(ipc::Data(data::DrmFrame{4, 2, std::nullopt, std::nullopt}));
  s.body(std::vector<std::uint8_t>(4 * 2 * 4 + 8, 0x11));
  EXPECT_EQ(s.acks(), 1);
  {
    drm::DrmCapturer cap(current_build(), s.slot, std::make_shared<std::atomic<bool>>(false), s.avail, s.clock);
    auto f = cap.frame(2s);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->size, 32u);
    EXPECT_EQ(f->strides, std::vector<std::size_t>{16});
  }

  // A cursor before the capturer knows the rotation waits for it.
  s.send(ipc::Data(data::DrmCursor{42, 2, 2, 0, 0, true}));
  s.body(std::vector<std::uint8_t>(16, 0xFF));
  std::this_thread::yield();
  EXPECT_FALSE(s.cursors.image(0));
  s.slot->rotation.store(0);
  EXPECT_TRUE(testsupport::wait_until([&] { return s.cursors.image(0).has_value(); }));

  // A change that keeps the display's device and CRTC refreshes and goes on.
  s.avail->set_state(drm::state::Available{{d}, s.clock->now()});
  s.send(ipc::Data(data::DrmDisplaysChanged{{d, drm_stream_display("DP-1", 50)}}));
  EXPECT_TRUE(testsupport::wait_until([&] { return s.counting->updates.load() == 1; }));
  EXPECT_EQ(s.counting->clears.load(), 1);
  EXPECT_EQ(s.avail->displays()->size(), 2u);

  // A renumbered CRTC ends it.
  s.send(ipc::Data(data::DrmDisplaysChanged{{drm_stream_display("HDMI-A-1", 52)}}));
  EXPECT_EQ(s.end_reason(), "drm stream ended (hotplug renumbered display 0: it was crtc 51, now crtc 52)");
  EXPECT_FALSE(s.cursors.image(0)) << "the ended stream's cursor goes with it";
}

TEST(DrmStream, WaysAStreamEnds) {
  struct Case {
    const char* name;
    void (*script)(Session&);
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a body one byte short",
       [](Session& s) {
         s.send(ipc::Data(data::DrmFrame{4, 2, std::nullopt, std::nullopt}));
         s.body(std::vector<std::uint8_t>(31, 1));
       },
       "cpu frame: body 31 bytes < 32 for 4x2"},
      {"degenerate geometry",
       [](Session& s) { s.send(ipc::Data(data::DrmFrame{0, 2, std::nullopt, std::nullopt})); },
       "cpu frame: degenerate geometry 0x2"},
      {"a descriptor that says it has a descriptor",
       [](Session& s) {
         ipc::DmabufDesc desc;
         desc.width = 4;
         desc.height = 2;
         desc.has_fd = true;
         s.send(ipc::Data(data::DrmFrameDmabuf{desc}));
       },
       "dma-buf frame set has_fd but carried no SCM_RIGHTS fd"},
      {"a failed conversion",
       [](Session& s) {
         g_convert_rc = -22;
         ipc::DmabufDesc desc;
         desc.width = 4;
         desc.height = 2;
         desc.pitches = {16, 0, 0, 0};
         s.send(ipc::Data(data::DrmFrameDmabuf{desc}));
       },
       "convert: drmtap_convert_dmabuf failed: errno 22"},
      {"the stop flag", [](Session& s) { s.stop->store(true); }, "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_convert_rc = 0;
    testsupport::LogCapture logs;
    Session s;
    const auto d = drm_stream_display("HDMI-A-1", 51);
    s.start(0, d);
    s.handshake({d});
    ASSERT_TRUE(s.reply());
    c.script(s);
    EXPECT_EQ(s.end_reason(), "drm stream ended (" + c.reason + ")");
    EXPECT_TRUE(logs.contains("drm capture stream ended: " + c.reason));
    if (c.reason.rfind("convert:", 0) == 0) {
      EXPECT_TRUE(s.memo.convert_failed("/dev/dri/card0:HDMI-A-1")) << "the next stream asks for CPU frames";
    }
  }
  g_convert_rc = 0;
}

}  // namespace
