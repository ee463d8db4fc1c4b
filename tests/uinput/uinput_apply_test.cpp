// The "uinput-apply" thread: range jobs run one after the other, their
// effect on the applied rectangle and its counters, the 3 s limit on a
// manual clock, the tagged job handing on the physical displays, and a
// rectangle reaching the root service's mouse.
#include <future>

#include "server/services/input_service.h"
#include "server/backends/uinput/client.h"
#include "server/backends/drm_capturer/availability.h"
#include "server/backends/uinput/apply.h"
#include "server/services/host_context.h"
#include "vexo_common/thread.h"
#include "uinput_test_util.h"

namespace uinputtest {
namespace {

namespace ds = server::uinput;
using ds::DesktopRect;

class UinputApplyTest : public UinputTest {
 protected:
  void SetUp() override {
    UinputTest::SetUp();
    apply_->set_clock(clock_);
    ds::UINPUT_RECT_STATE().set({});
    ds::UINPUT_APPLIED_GENERATION().store(ds::kNoGeneration);
    ds::DISPLAY_INFO_GENERATION().store(7);
    ds::LAYOUT_REMAP_ACTIVE().store(false);
    ds::IS_LOGIN_WAYLAND().store(false);
    apply_->range_updater.set([this](const DesktopRect& r) -> vexo_common::Status {
      std::unique_lock lk(mu_);
      applied_.push_back(r);
      cv_.notify_all();
      if (stall_) cv_.wait(lk, [this] { return !stall_; });
      if (failure_) return vexo_common::Err(*failure_);
      return vexo_common::Status{};
    });
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      stall_ = false;
      cv_.notify_all();
    }
    server::input_service::set_host_tavrel(nullptr);
    ui::set_client_clock(nullptr);
    UinputTest::TearDown();
  }
  std::vector<DesktopRect> applied() {
    std::lock_guard lk(mu_);
    return applied_;
  }
  // The apply of this test alone: no DRM capture unless a test's sources say so.
  std::shared_ptr<ds::UinputApply> apply_ = std::make_shared<ds::UinputApply>(nullptr);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DesktopRect> applied_;
  bool stall_ = false;
  std::optional<std::string> failure_;  // what the updater answers instead of success
};

TEST_F(UinputApplyTest, JobsApplyChangedRectanglesInOrder) {
  // Updates answer at once here; the machine's clock keeps a slow thread
  // start from counting as a stall (a manual clock moves past a wait that
  // finds nothing).
  apply_->set_clock(nullptr);
  const DesktopRect a{0, 1919, 0, 1079}, b{-1920, 1919, 0, 1079};
  const auto epoch = ds::UINPUT_RECT_EPOCH().load();
  ASSERT_TRUE(apply_->apply_desktop_rect(a, true));
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, a);
  EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + 2) << "dropped, then applied";
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), 7u);
  EXPECT_TRUE(ds::LAYOUT_REMAP_ACTIVE().load());

  // The same rectangle again: no update, the generation is confirmed.
  ds::DISPLAY_INFO_GENERATION().store(8);
  ASSERT_TRUE(apply_->apply_desktop_rect(a, false));
  EXPECT_EQ(applied().size(), 1u);
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), 8u);
  EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + 2);
  EXPECT_FALSE(ds::LAYOUT_REMAP_ACTIVE().load());
  EXPECT_EQ(count_logged("desktop layout changed, update mouse resolution: (0, 1919), (0, 1079)"), 1);

  // Two callers at once: both applied, one after the other, the last one stays.
  const DesktopRect c{0, 3839, 0, 1079};
  auto first = std::async(std::launch::async, [&] { return apply_->apply_desktop_rect(b, false); });
  auto second = std::async(std::launch::async, [&] { return apply_->apply_desktop_rect(c, false); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(applied().size(), 3u);
  EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + 6);
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, applied().back());

  // On a Wayland log-in screen nothing is applied, and the reply still comes.
  ds::IS_LOGIN_WAYLAND().store(true);
  EXPECT_TRUE(apply_->apply_desktop_rect(DesktopRect{0, 99, 0, 99}, true));
  EXPECT_EQ(applied().size(), 3u);
}

TEST_F(UinputApplyTest, AStalledUpdateEndsAtThreeSecondsOfTheClock) {
  {
    std::lock_guard lk(mu_);
    stall_ = true;
  }
  const auto epoch = ds::UINPUT_RECT_EPOCH().load();
  auto pending = std::async(std::launch::async, [this] { return apply_->apply_desktop_rect(DesktopRect{0, 799, 0, 599}, true); });
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !applied_.empty(); });
  }
  while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    clock_->advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(pending.get()) << "the reply comes after a failure too";
  EXPECT_TRUE(logged("Failed to update mouse resolution: deadline has elapsed"));
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, std::nullopt);
  EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + 1);
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), ds::kNoGeneration);
  EXPECT_FALSE(ds::LAYOUT_REMAP_ACTIVE().load());

  // The next job runs normally (the stalled update goes on by itself).
  apply_->set_clock(nullptr);
  {
    std::lock_guard lk(mu_);
    stall_ = false;
    cv_.notify_all();
  }
  ASSERT_TRUE(apply_->apply_desktop_rect(DesktopRect{0, 799, 0, 599}, false));
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, (DesktopRect{0, 799, 0, 599}));
}

// The job a submitter tags: the rectangle is dropped while the range is
// applied; on success it stays with the submitter's tag and the physical
// displays become the peers' pointer layout; a refusal or a stall leaves
// nothing applied and the layout as it was. The submitter hears back in
// every case.
TEST_F(UinputApplyTest, TaggedJobAppliesTheRectangleAndHandsOnThePhysicalDisplays) {
  namespace ua = ds::uinput_apply;
  namespace is = server::input_service;
  struct Row {
    const char* what;
    std::optional<std::string> failure;
    bool stall;
    std::string log;  // empty: the job logs no failure
  };
  const std::vector<Row> rows = {
      {"applied", std::nullopt, false, ""},
      {"refused by the root service", "no uinput mouse", false, "Failed to update mouse resolution: no uinput mouse"},
      {"no answer within 3 s of the clock", std::nullopt, true,
       "Failed to update mouse resolution: deadline has elapsed"},
  };
  const ua::Rect rect{-1280, -200, 3200, 1280};
  const std::vector<ds::PhysicalDisplay> physical = {{"A", -1280, -200, 1280, 1024, 0}, {"B", 0, 0, 1920, 1080, 0}};
  apply_->physical_displays.set([&] { return physical; });
  const is::MappedDisplay before{"old", 0, 0, 640, 480};

  for (const auto& row : rows) {
    ds::set_applied_rect(DesktopRect{0, 640, 0, 480});
    ds::UINPUT_APPLIED_GENERATION().store(3);
    is::POINTER_DISPLAY_MAP().set({{before}, {before}});
    is::POINTER_DISPLAY_MAP_ACTIVE().store(true);
    {
      std::lock_guard lk(mu_);
      applied_.clear();
      failure_ = row.failure;
      stall_ = row.stall;
    }
    // A stall ends on the manual clock; otherwise the machine's clock keeps
    // a slow thread start from counting as one.
    apply_->set_clock(row.stall ? std::shared_ptr<vexo_common::Clock>(clock_) : nullptr);
    const auto epoch = ds::UINPUT_RECT_EPOCH().load();

    auto done = apply_->submit(42, rect);
    if (row.stall) {
      // The clock moves only once the request is with the root service: a
      // loaded machine may start the job later than the clock would run out.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !applied_.empty(); });
    }
    std::optional<std::monostate> heard;
    while (!(heard = done->receive_for(*vexo_common::system_clock(), std::chrono::milliseconds(5))))
      if (row.stall) clock_->advance(std::chrono::milliseconds(500));
    {
      std::lock_guard lk(mu_);
      stall_ = false;
      cv_.notify_all();
    }

    EXPECT_EQ(applied(), (std::vector<DesktopRect>{{-1280, 1920, -200, 1080}})) << row.what;
    const bool ok = row.log.empty();
    EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect,
              ok ? std::optional<DesktopRect>(DesktopRect{-1280, 1920, -200, 1080}) : std::nullopt)
        << row.what;
    EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + (ok ? 2 : 1)) << row.what;
    EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), ok ? 42u : ds::kNoGeneration) << row.what;
    const auto map = is::POINTER_DISPLAY_MAP().get();
    if (ok) {
      ASSERT_EQ(map.peer_displays.size(), 2u) << row.what;
      EXPECT_EQ(map.peer_displays[0].name, "A");
      EXPECT_EQ(map.peer_displays[0].x, -1280);
      EXPECT_EQ(map.peer_displays[1].width, 1920);
      EXPECT_TRUE(map.injection_displays.empty());
      EXPECT_FALSE(is::POINTER_DISPLAY_MAP_ACTIVE().load());
      EXPECT_EQ(ds::PHYSICAL_DISPLAY_TRACKER().get().current, physical);
    } else {
      EXPECT_EQ(map.peer_displays.size(), 1u) << row.what;
      EXPECT_TRUE(is::POINTER_DISPLAY_MAP_ACTIVE().load()) << row.what;
      EXPECT_TRUE(logged(row.log)) << row.what;
    }
  }

  // Two jobs in quick succession run in order; the counter rises by two
  // for each (dropped, then set) and the last rectangle stays.
  apply_->set_clock(nullptr);
  {
    std::lock_guard lk(mu_);
    applied_.clear();
    failure_.reset();
  }
  const auto epoch = ds::UINPUT_RECT_EPOCH().load();
  auto first = apply_->submit(1, ua::Rect{0, 0, 800, 600});
  auto second = apply_->submit(2, ua::Rect{0, 0, 1024, 768});
  EXPECT_TRUE(first->receive_blocking());
  EXPECT_TRUE(second->receive_blocking());
  EXPECT_EQ(applied(), (std::vector<DesktopRect>{{0, 800, 0, 600}, {0, 1024, 0, 768}}));
  EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + 4);
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), 2u);
}

// The apply thread has an owner: the host's context stops it when it goes.
// The job that runs finishes; the jobs not started are dropped at once, so
// their submitters hear that the thread is gone while it still runs; the
// thread is joined, and later jobs start none.
TEST_F(UinputApplyTest, TheHostContextStopsAndJoinsItsApplyThread) {
  apply_->set_clock(nullptr);
  vexo_common::Channel<std::monostate> entered, gate;
  apply_->physical_displays.set([&] {
    entered.send(std::monostate{});
    (void)gate.receive_blocking();
    return std::vector<ds::PhysicalDisplay>{};
  });
  auto host = std::make_unique<server::HostContext>(apply_);
  const ds::uinput_apply::Rect rect{0, 0, 800, 600};
  auto running = apply_->submit(1, rect);
  ASSERT_TRUE(entered.receive_blocking());
  auto queued = apply_->submit(2, rect);
  EXPECT_TRUE(apply_->running());
  EXPECT_EQ(testsupport::threads_named("uinput-apply"), 1);

  vexo_common::Thread owner_end("context-end", [&] { host.reset(); });
  EXPECT_FALSE(queued->receive_blocking()) << "dropped without running";
  gate.close();
  EXPECT_TRUE(running->receive_blocking()) << "the running job finishes";
  owner_end.join();
  EXPECT_FALSE(apply_->running());
  EXPECT_EQ(testsupport::threads_named("uinput-apply"), 0) << "joined with its owner";

  EXPECT_FALSE(apply_->submit(3, rect)->receive_blocking()) << "a stopped apply drops the job";
  EXPECT_FALSE(apply_->apply_desktop_rect(DesktopRect{0, 799, 0, 599}, false));
  EXPECT_EQ(testsupport::threads_named("uinput-apply"), 0) << "and starts no thread";
  EXPECT_EQ(applied().size(), 1u);
}

// An apply reads the DRM displays from the verdict it was built on: with
// that verdict available and no output listed by the compositor, a video
// run's step spans the producer's displays; an apply built on no verdict
// fills the portal's table instead.
TEST_F(UinputApplyTest, TheVerdictGivenAtConstructionSuppliesTheDrmDisplays) {
  namespace drm = server::drm_capturer;
  struct Host : drm::AvailabilityHost {
    bool allow_drm_capture() override { return true; }
    bool is_x11_session() override { return false; }
    vexo_common::Result<drm::DisplayList> request_display_list(bool) override { return vexo_common::Err("none"); }
    void clear_display_info_cache() override {}
    void update_uinput_range() override {}
  };
  auto verdict = std::make_shared<drm::Availability>(std::make_shared<Host>(), vexo_common::system_clock());
  drm::DrmDisplayInfo a, b;
  a.name = "A";
  a.width = 1920;
  a.height = 1080;
  b.name = "B";
  b.x = 1920;
  b.width = 1280;
  b.height = 1024;
  verdict->set_state(drm::state::Available{{a, b}, vexo_common::system_clock()->now()});

  auto on_drm = std::make_shared<ds::UinputApply>(verdict);
  on_drm->range_updater.set([this](const DesktopRect& r) -> vexo_common::Status {
    std::lock_guard lk(mu_);
    applied_.push_back(r);
    return {};
  });
  // The compositor lists nothing; what DRM says is left to the verdict.
  ds::DesktopSources no_outputs;
  no_outputs.outputs_failed_recently = [] { return false; };
  no_outputs.outputs = []() -> vexo_common::Result<std::vector<scrap::wayland::display::WaylandDisplayInfo>> {
    return std::vector<scrap::wayland::display::WaylandDisplayInfo>{};
  };
  no_outputs.display_info_cached = [] { return true; };
  no_outputs.clear_display_info_cache = [] {};
  no_outputs.allow_drm_capture = [] { return true; };
  int fills = 0;
  const auto fill = [&fills]() -> vexo_common::Status {
    ++fills;
    return {};
  };
  for (auto* apply : {on_drm.get(), apply_.get()}) {
    apply->set_clock(nullptr);
    apply->desktop_sources.set(no_outputs);
  }

  EXPECT_TRUE(on_drm->refresh_uinput_mouse_rect(fill));
  EXPECT_EQ(applied(), (std::vector<DesktopRect>{{0, 3200, 0, 1080}}));
  EXPECT_EQ(fills, 0);

  EXPECT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(applied().size(), 1u);
}

TEST_F(UinputApplyTest, TheRectangleReachesTheRootServicesMouse) {
  apply_->range_updater.set({});  // the real path: "_uinput_control", then the mouse's refresh
  apply_->set_clock(nullptr);
  ServerThread control(ui::uinput_control_service);
  ServerThread mice(ui::uinput_mouse_service);
  wait_listening(ui::kControlPostfix);
  wait_listening(ui::kMousePostfix);
  ASSERT_TRUE(ui::connect_uinput_control(ui::MouseRange{0, 1919, 0, 1079}));
  auto sim = std::make_unique<enigo::Tavrel>("wayland");
  sim->x11_mode = false;
  auto mouse = ui::UInputMouse::create();
  ASSERT_TRUE(mouse) << mouse.error();
  sim->set_custom_mouse(std::move(*mouse));
  server::input_service::set_host_tavrel(std::move(sim));

  ASSERT_TRUE(apply_->apply_desktop_rect(DesktopRect{-1280, 1919, -200, 1079}, false));
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, (DesktopRect{-1280, 1919, -200, 1079}));
  ASSERT_EQ(rec_.mouse_count(), 2u);
  EXPECT_EQ(rec_.mouse(1).range, (ui::MouseRange{-1280, 1919, -200, 1079}));
  EXPECT_TRUE(rec_.mouse(0).destroyed);
}

}  // namespace
}  // namespace uinputtest

namespace uinputtest {
namespace {

namespace wd = scrap::wayland::display;

// The display service's check with the desktop's outputs given by the test.
class DesktopCheckTest : public UinputApplyTest {
 protected:
  void SetUp() override {
    UinputApplyTest::SetUp();
    ds::PHYSICAL_DISPLAY_TRACKER().set({});
    ds::LAYOUT_REFRESH_PENDING().store(false);
    ds::CAPTURER_LAYOUT_UNCHECKED().store(false);
    apply_->desktop_sources.set(ds::DesktopSources{
        [] { return false; },
        [this]() -> vexo_common::Result<std::vector<wd::WaylandDisplayInfo>> {
          std::lock_guard lk(mu_);
          ++queries_;
          return outputs_;
        },
        [] { return true; },
        [this] { cleared_++; },
        [this] { return drm_available_; },
        [this] { return drm_allowed_; },
        [this] {
          std::lock_guard lk(mu_);
          return drm_rect_;
        },
        [this] { return table_empty_; },
    });
  }
  static wd::WaylandDisplayInfo output(const char* name, int x, int y, int w, int h) {
    wd::WaylandDisplayInfo d;
    d.name = name;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.logical_size = std::make_pair(w, h);
    return d;
  }
  void set_outputs(std::vector<wd::WaylandDisplayInfo> o) {
    std::lock_guard lk(mu_);
    outputs_ = std::move(o);
  }
  // The next check as if 1.5 s had passed. (The checks run on the machine
  // clock: a manual clock would count a slow thread start as a stalled update.)
  void check() {
    ds::UINPUT_RECT_STATE().with([](ds::UinputRectState& s) { s.last_check = std::nullopt; });
    apply_->check_desktop_rect();
  }
  std::vector<wd::WaylandDisplayInfo> outputs_;
  int queries_ = 0;
  int cleared_ = 0;
  bool drm_available_ = false, drm_allowed_ = false;
  std::optional<DesktopRect> drm_rect_;  // the DRM displays' bounds
  bool table_empty_ = false;             // the portal's display table is still to be filled
};

TEST_F(DesktopCheckTest, RangeFollowsTheRectangleAndLayoutChangesAreNoted) {
  apply_->set_clock(nullptr);
  set_outputs({output("A", 0, 0, 1920, 1080), output("B", 1920, 0, 1280, 1080)});
  apply_->check_desktop_rect();
  EXPECT_EQ(applied(), (std::vector<DesktopRect>{{0, 3200, 0, 1080}}));
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, (DesktopRect{0, 3200, 0, 1080}));

  // Within 1.5 s nothing happens.
  apply_->check_desktop_rect();
  EXPECT_EQ(queries_, 1);

  // The same rectangle: no update.
  check();
  EXPECT_EQ(queries_, 2);
  EXPECT_EQ(applied().size(), 1u);
  EXPECT_EQ(count_logged("desktop layout changed, update mouse resolution"), 1);

  // Swapped outputs of one bounding box: a layout change without a range update.
  set_outputs({output("B", 0, 0, 1280, 1080), output("A", 1280, 0, 1920, 1080)});
  check();
  EXPECT_TRUE(ds::LAYOUT_REFRESH_PENDING().load());
  EXPECT_EQ(applied().size(), 1u);
  // With DRM capture the display cache is refreshed for it and its generation grows.
  drm_available_ = true;
  const auto gen = ds::DISPLAY_INFO_GENERATION().load();
  check();
  EXPECT_FALSE(ds::LAYOUT_REFRESH_PENDING().load());
  EXPECT_EQ(cleared_, 1);
  EXPECT_EQ(ds::DISPLAY_INFO_GENERATION().load(), gen + 1);
  EXPECT_EQ(ds::PHYSICAL_DISPLAY_TRACKER().get().applied.front().name, "B");

  // A capturer that saw another layout at this generation makes the next check count as a change.
  ds::note_capturer_layout({wd::PhysicalDisplay{"C", 0, 0, 800, 600, 0}}, ds::DISPLAY_INFO_GENERATION().load());
  drm_available_ = false;
  check();
  EXPECT_TRUE(ds::LAYOUT_REFRESH_PENDING().load());

  // A new rectangle through the apply thread when DRM capture is allowed.
  drm_allowed_ = true;
  set_outputs({output("B", 0, 0, 1280, 1080)});
  check();
  EXPECT_EQ(applied().back(), (DesktopRect{0, 1280, 0, 1080}));
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), ds::DISPLAY_INFO_GENERATION().load());
}

// The step a video run takes before it captures. Without DRM capture it is
// the table's fill, whose failure ends the run. With DRM capture the range
// follows the desktop (or the DRM displays' bounds when the compositor lists
// no output), a restarted run re-applies an unchanged rectangle no more, and
// neither a stalled root service (bounded by 3 s of the clock) nor a missing
// rectangle ends the run.
TEST_F(DesktopCheckTest, AVideoRunsRefreshFollowsTheDesktopAndNeverEndsTheRunWithDrm) {
  apply_->set_clock(nullptr);
  int fills = 0;
  const auto fill = [&fills]() -> vexo_common::Status {
    ++fills;
    return vexo_common::Err("portal refused");
  };
  set_outputs({output("A", 0, 0, 1920, 1080)});
  const auto without = apply_->refresh_uinput_mouse_rect(fill);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "portal refused");
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(queries_, 0);

  drm_available_ = true;
  EXPECT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_EQ(applied(), (std::vector<DesktopRect>{{0, 1920, 0, 1080}}));
  EXPECT_EQ(cleared_, 1) << "the outputs are read afresh";
  EXPECT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_EQ(applied().size(), 1u) << "an unchanged rectangle is applied once";
  EXPECT_EQ(fills, 1);

  set_outputs({});
  {
    std::lock_guard lk(mu_);
    drm_rect_ = DesktopRect{0, 2560, 0, 1440};
  }
  EXPECT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_EQ(applied().back(), (DesktopRect{0, 2560, 0, 1440}));

  // A root service that does not answer: the run goes on after 3 s of the clock.
  apply_->set_clock(clock_);
  set_outputs({output("A", 0, 0, 1280, 720)});
  {
    std::lock_guard lk(mu_);
    stall_ = true;
  }
  const auto before = applied().size();
  auto pending = std::async(std::launch::async, [&] { return apply_->refresh_uinput_mouse_rect(fill); });
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return applied_.size() > before; });
  }
  while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    clock_->advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(pending.get());
  EXPECT_TRUE(logged("Failed to update mouse resolution: deadline has elapsed"));
  {
    std::lock_guard lk(mu_);
    stall_ = false;
    cv_.notify_all();
  }

  // No rectangle at all: said, and the run goes on.
  apply_->set_clock(nullptr);
  set_outputs({});
  {
    std::lock_guard lk(mu_);
    drm_rect_.reset();
  }
  EXPECT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_TRUE(logged("Failed to get desktop rect for uinput"));
  EXPECT_EQ(fills, 1);
}

// The video run's refresh with DRM capture names the layout it probed: the
// range is tagged with the display generation read before the probe (a
// layout that moved meanwhile leaves it marked stale), the probed outputs
// become the tracker's current layout, the remap flag is left to the
// display service, and a Wayland log-in screen gets its range too.
TEST_F(DesktopCheckTest, AVideoRunsRefreshTagsTheRangeWithTheLayoutItProbed) {
  apply_->set_clock(nullptr);
  drm_available_ = true;
  ds::IS_LOGIN_WAYLAND().store(true);
  ds::LAYOUT_REMAP_ACTIVE().store(true);
  set_outputs({output("A", 0, 0, 1920, 1080), output("B", 1920, 0, 1280, 1024)});
  {
    std::lock_guard lk(mu_);
    stall_ = true;
  }
  const auto fill = []() -> vexo_common::Status { return vexo_common::Err("not a portal run"); };
  auto pending = std::async(std::launch::async, [&] { return apply_->refresh_uinput_mouse_rect(fill); });
  const bool updating = testsupport::wait_until([&] { return !applied().empty(); });
  {
    std::lock_guard lk(mu_);
    if (updating) ds::DISPLAY_INFO_GENERATION().store(8);  // the layout moves while the range is applied
    stall_ = false;
    cv_.notify_all();
  }
  EXPECT_TRUE(pending.get());
  ASSERT_TRUE(updating) << "no range was applied";
  EXPECT_EQ(applied(), (std::vector<DesktopRect>{{0, 3200, 0, 1080}}));
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), 7u) << "the range is for the layout it was probed on";
  EXPECT_TRUE(logged("update mouse resolution: (0, 3200), (0, 1080)"));
  const auto current = ds::PHYSICAL_DISPLAY_TRACKER().get().current;
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[1].name, "B");
  EXPECT_TRUE(ds::LAYOUT_REMAP_ACTIVE().load());

  // The same rectangle again confirms the newer generation without an update.
  EXPECT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_EQ(applied().size(), 1u);
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), 8u);
}

// Filling the portal's table moves the pointer to tell same-sized displays
// apart: a table still to be filled gets the desktop's range first, directly
// without DRM capture allowed, through the apply thread with it; a filled
// table and a failed update leave the fill to go on as before.
TEST_F(DesktopCheckTest, APortalTableToBeFilledGetsTheDesktopsRangeFirst) {
  apply_->set_clock(nullptr);
  apply_->physical_displays.set([] { return std::vector<ds::PhysicalDisplay>{}; });
  std::vector<std::vector<DesktopRect>> at_fill;
  const auto fill = [&]() -> vexo_common::Status {
    at_fill.push_back(applied());
    return {};
  };
  table_empty_ = true;
  set_outputs({output("A", 0, 0, 1920, 1080), output("B", 1920, 0, 1920, 1080)});
  ASSERT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  const DesktopRect both{0, 3840, 0, 1080};
  ASSERT_EQ(at_fill.size(), 1u);
  EXPECT_EQ(at_fill[0], (std::vector<DesktopRect>{both})) << "the range is set before the listing";
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, both);
  EXPECT_EQ(ds::PHYSICAL_DISPLAY_TRACKER().get().current.size(), 2u);
  EXPECT_EQ(cleared_, 1) << "the outputs are read afresh";
  EXPECT_TRUE(logged("update mouse resolution: (0, 3840), (0, 1080)"));

  // A table already filled: nothing is read or applied.
  table_empty_ = false;
  ASSERT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_EQ(applied().size(), 1u);
  EXPECT_EQ(queries_, 1);

  // DRM capture allowed (not available): the apply thread's job, tagged with
  // the display generation read before the probe.
  table_empty_ = true;
  drm_allowed_ = true;
  set_outputs({output("A", 0, 0, 2560, 1440)});
  ASSERT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_EQ(at_fill.back(), (std::vector<DesktopRect>{both, {0, 2560, 0, 1440}}));
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), 7u);

  // A refused update is said and the fill goes on; no outputs at all too.
  drm_allowed_ = false;
  {
    std::lock_guard lk(mu_);
    failure_ = "root service refused";
  }
  set_outputs({output("A", 0, 0, 1280, 720)});
  ASSERT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_TRUE(logged("Failed to update mouse resolution: root service refused"));
  set_outputs({});
  ASSERT_TRUE(apply_->refresh_uinput_mouse_rect(fill));
  EXPECT_TRUE(logged("Failed to get desktop rect for uinput"));
  EXPECT_EQ(at_fill.size(), 5u);
}

}  // namespace
}  // namespace uinputtest
