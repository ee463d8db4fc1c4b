// Which capturer a Wayland display gets, against a scripted producer that
// answers every receive session's handshake: the DRM capturer with its size,
// origin and cursor calibration, the health gate and the flapping rule, the
// fallback to PipeWire and the PipeWire stream's geometry check.
#include "server/backends/drm_capturer/select.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "drm_test_hosts.h"
#include "log_capture.h"
#include "scrap/wayland/display_table.h"
#include "server/backends/uinput/apply.h"
#include "test_support.h"
#include "vexo_common/async_util.h"

namespace {

using namespace std::chrono_literals;
namespace drm = server::drm_capturer;
namespace data = ipc::data;
using ipc::drm::DrmIpcConnection;
using vexo_common::UniqueFd;
using scrap::wayland::display::WaylandDisplayInfo;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::async_util::block_on;

ipc::DrmDisplayInfo drm_select_display(std::string name, std::uint32_t w, std::uint32_t h, bool transposed = false) {
  ipc::DrmDisplayInfo d;
  d.name = std::move(name);
  d.crtc_id = 51;
  d.width = w;
  d.height = h;
  d.active = true;
  d.device = "/dev/dri/card0";
  d.render_node = "/dev/dri/renderD128";
  d.plane_transposed = transposed;
  return d;
}


// A producer that answers each session's hello with `list` and then waits
// for the session to end; the compositor's outputs and the portal are scripted.
class DrmSelectScriptedHost : public drm::CaptureHost {
 public:
  drm::DisplayList list;
  scrap::wayland::display::DisplayInfoList outputs;
  std::atomic<int> portal_fills{0};

  Task<Result<DrmIpcConnection>> connect(std::uint64_t) override {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    producers_.emplace_back([this, fd = sv[1]] {
      boost::asio::io_context io;
      auto c = block_on(io, DrmIpcConnection::adopt(vexo_common::UniqueFd(fd), vexo_common::system_clock()));
      if (!c) return;
      (void)block_on(io, c->next(10000));
      (void)block_on(io, c->send(ipc::Data(data::DrmDisplayList{list})));
      for (;;) {
        auto m = block_on(io, c->next(10000));
        if (!m) return;  // the session closed its end
      }
    });
    co_return co_await DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[0]), vexo_common::system_clock());
  }
  std::optional<scrap::drm::DrmRenderContext> open_render(const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::uint32_t render_nodes() override { return 1; }
  std::shared_ptr<const scrap::wayland::display::DisplayInfoList> display_info() override {
    return std::make_shared<scrap::wayland::display::DisplayInfoList>(outputs);
  }
  vexo_common::Status fill_portal_table() override {
    ++portal_fills;
    return vexo_common::Ok();
  }
  ~DrmSelectScriptedHost() override {
    for (auto& t : producers_) t.join();
  }

 private:
  std::vector<std::thread> producers_;
};

struct StillCapturer : scrap::Capturer {
  Result<scrap::PixelBuffer> frame(std::chrono::nanoseconds) override {
    return vexo_common::Err(vexo_common::ErrorKind::WouldBlock, "still");
  }
};

struct DrmSelectFixture {
  std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock();
  std::shared_ptr<drm::Availability> avail = std::make_shared<drm::Availability>(std::make_shared<drmtest::NoProducer>(), clock);
  std::shared_ptr<DrmSelectScriptedHost> host = std::make_shared<DrmSelectScriptedHost>();
  drm::CursorStore cursors;
  drm::DisplayMemo memo;
  drm::CaptureDeps deps{avail, host, cursors, memo, clock};

  explicit DrmSelectFixture(drm::DisplayList list = {drm_select_display("HEADLESS-1", 1280, 720)}) {
    host->list = list;
    avail->set_state(drm::state::Available{list, clock->now()});
  }
  ~DrmSelectFixture() {
    // Sessions end once their capturers are gone; wait so that nothing outlives the fixture.
    EXPECT_TRUE(testsupport::wait_until([this] { return deps.recv_threads->load() == 0; }));
    scrap::wayland::clear_capturers();
  }
  void pipewire_record(std::uint32_t w, std::uint32_t h) {
    auto& table = scrap::wayland::CAPTURER_DISPLAY_INFO();
    std::unique_lock lk(table.lock);
    scrap::wayland::CapturerDisplayInfo r;
    r.rects = {{0, 0, w, h}};
    r.count = 1;
    r.capturer = std::make_shared<StillCapturer>();
    table.records[0] = r;
  }
  void demote(std::chrono::seconds ago, std::uint32_t demotions) {
    avail->with_health([&](drm::HealthRecords& r, vexo_common::Instant now) {
      auto& h = drm::health_record(r, "/dev/dri/card0:HEADLESS-1", now);
      h.no_frame_sessions = 4;
      h.demotions = demotions;
      h.last_no_frame = now - ago;
    });
  }
};

TEST(DrmSelect, TheDrmCapturerWithItsGeometryAndCalibration) {
  EXPECT_EQ(drm::create_capturer(0, true, DrmSelectFixture().deps).error(), "Do not call this function if not wayland");
  {
    testsupport::LogCapture logs;
    DrmSelectFixture f;
    WaylandDisplayInfo o;
    o.name = "HEADLESS-1";
    o.x = 40;
    o.width = 1280;
    o.height = 720;
    f.host->outputs = {{o}, 0};
    auto s = drm::create_capturer(0, false, f.deps);
    ASSERT_TRUE(s) << s.error();
    EXPECT_NE(dynamic_cast<drm::DrmCapturer*>(s->capturer.get()), nullptr);
    EXPECT_EQ(std::tuple(s->x, s->y, s->width, s->height, s->display_count), std::tuple(40, 0, 1280u, 720u, 1u));
    EXPECT_TRUE(logs.contains("drm: cursor calibration for display 0 (HEADLESS-1): Ok(CalContext { rect: (40, 0, 1280, "
                              "720), physical_size: (1280, 720), built_gen: "));
  }
  {
    testsupport::LogCapture logs;
    DrmSelectFixture f({drm_select_display("HEADLESS-1", 1280, 720, true)});
    server::uinput::CAPTURER_LAYOUT_UNCHECKED().store(false);
    auto s = drm::create_capturer(0, false, f.deps);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(std::pair(s->width, s->height), std::pair(720u, 1280u)) << "a transposed plane";
    EXPECT_TRUE(logs.contains("drm: cursor calibration for display 0 (HEADLESS-1): Err(\"partial wayland snapshot\")"));
    EXPECT_TRUE(logs.contains("drm: no wayland snapshot at capturer build for display HEADLESS-1; assuming unrotated"));
    EXPECT_TRUE(server::uinput::CAPTURER_LAYOUT_UNCHECKED().load());
  }
}

TEST(DrmSelect, DemotedAndFlappingDisplaysFallBackToPipeWire) {
  {
    testsupport::LogCapture logs;
    DrmSelectFixture f;
    f.pipewire_record(1280, 720);
    f.demote(20s, 1);
    auto s = drm::create_capturer(0, false, f.deps);
    ASSERT_TRUE(s) << s.error();
    EXPECT_NE(dynamic_cast<scrap::wayland::WaylandCapturer*>(s->capturer.get()), nullptr);
    EXPECT_TRUE(logs.contains("drm capturer for display 0 unavailable (drm capture for display 0 repeatedly produced no "
                              "frame; using PipeWire); falling back to PipeWire"));
    EXPECT_EQ(f.host->portal_fills.load(), 1);
  }
  {
    DrmSelectFixture f;
    f.demote(31s, 1);
    auto s = drm::create_capturer(0, false, f.deps);
    ASSERT_TRUE(s) << s.error();
    EXPECT_NE(dynamic_cast<drm::DrmCapturer*>(s->capturer.get()), nullptr) << "the back-off is over: a new try";
    EXPECT_EQ(f.avail->with_health([](auto& r, auto) { return r.at("/dev/dri/card0:HEADLESS-1").no_frame_sessions; }),
              0u);
  }
  {
    testsupport::LogCapture logs;
    DrmSelectFixture f;
    for (int i = 0; i < 6; ++i) {
      auto s = drm::create_drm_capturer(0, f.deps);
      EXPECT_TRUE(s) << "build " << i << ": " << s.error();
    }
    auto seventh = drm::create_drm_capturer(0, f.deps);
    ASSERT_FALSE(seventh);
    EXPECT_EQ(seventh.error(), "drm capture for display 0 is flapping; using PipeWire");
    EXPECT_TRUE(logs.contains("drm: display 0 rebuilt 6 times within 3s; flapping, falling back to PipeWire"));
    const auto h = f.avail->with_health([](auto& r, auto) { return r.at("/dev/dri/card0:HEADLESS-1"); });
    EXPECT_EQ(std::pair(h.no_frame_sessions, h.demotions), std::pair(4u, 1u));
  }
}

TEST(DrmSelect, PipeWireStreamsMustMatchTheAdvertisedGeometry) {
  // The display is refused for DRM (demoted), so its PipeWire stream is checked.
  {
    DrmSelectFixture f({drm_select_display("HEADLESS-1", 1920, 1080)});
    f.demote(20s, 1);
    f.pipewire_record(1920, 1200);
    auto s = drm::create_capturer(0, false, f.deps);
    EXPECT_TRUE(s) << "a single display of another height is consistent: " << s.error();
  }
  {
    DrmSelectFixture f({drm_select_display("HEADLESS-1", 1920, 1080)});
    f.demote(20s, 1);
    f.pipewire_record(1080, 1920);
    auto s = drm::create_capturer(0, false, f.deps);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "drm display 0 demoted with no geometry-consistent PipeWire stream - stream is transposed vs advertised "
              "(advertised 1920x1080+0+0 vs stream 1080x1920+0+0); advertised offline");
    EXPECT_TRUE(f.avail->with_health([](auto& r, auto) { return r.at("/dev/dri/card0:HEADLESS-1").geometry_demoted; }));
  }
  {
    DrmSelectFixture f;
    f.avail->set_state(drm::state::Unknown{});
    testsupport::LogCapture logs;
    auto s = drm::create_capturer(0, false, f.deps);
    EXPECT_EQ(s.error(), "Failed to get capturer display info for display 0") << "no verdict: PipeWire, no warning";
    EXPECT_FALSE(logs.contains("falling back to PipeWire"));
  }
}

}  // namespace
