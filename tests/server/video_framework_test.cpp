// What the media services add to the service framework (snapshot admission,
// sends to chosen subscribers, options), the display service against a real
// Xvfb server, and privacy mode with and without an implementation.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "peer_sender_calls.h"
#include "scrap/common/capture.h"
#include "server/connection/connection_registry.h"
#include "server/services/cursor_service.h"
#include "server/services/input_service.h"
#include "server/services/display_service.h"
#include "server/services/host_context.h"
#include "server/services/privacy_mode.h"
#include "server/services/service.h"
#include "test_support.h"
#include "vexo_common/clock.h"
#include "video_test_util.h"

namespace {

using namespace std::chrono_literals;
using server::ConnHandle;
using server::ServiceCore;
using server::SharedMessage;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::Status;

struct Inbox {
  std::mutex m;
  std::vector<SharedMessage> got;
  ConnHandle handle(std::int32_t id) {
    const testsupport::PeerCall keep = [this](SharedMessage msg) {
      std::lock_guard lk(m);
      got.push_back(std::move(msg));
    };
    return testsupport::conn_handle(id, keep, keep);
  }
  std::size_t size() {
    std::lock_guard lk(m);
    return got.size();
  }
  std::vector<SharedMessage> copy() {
    std::lock_guard lk(m);
    return got;
  }
};

SharedMessage text_message(const std::string& text) {
  auto m = std::make_shared<jqb::Message>();
  m->mutable_misc()->mutable_chat_message()->set_text(text);
  return m;
}

TEST(ServiceCoreMedia, SnapshotAdmitsWaitingSubscribersEvenWhenTheBodyFails) {
  auto core = std::make_shared<ServiceCore>("audio", true);
  Inbox live, late;
  core->on_subscribe(live.handle(1));
  int calls = 0;
  EXPECT_TRUE(ServiceCore::snapshot(core, [&](server::NewSubscribers& w) {
    ++calls;
    EXPECT_FALSE(w.has_live_subscribers());
    w.send_to_new_subscribers(text_message("state"));
    return Ok();
  }));
  EXPECT_EQ(live.size(), 1u);

  core->on_subscribe(late.handle(2));
  EXPECT_TRUE(core->is_subscribed(2));
  EXPECT_TRUE(core->broadcast_with_ids(text_message("b1")) == std::set<std::int32_t>{1}) << "waiting ones get nothing";
  auto st = ServiceCore::snapshot(core, [&](server::NewSubscribers& w) -> Status {
    ++calls;
    EXPECT_TRUE(w.has_live_subscribers());
    return Err("new subscriber");
  });
  EXPECT_EQ(st.error(), "new subscriber");
  EXPECT_EQ(core->broadcast_with_ids(text_message("b2")), (std::set<std::int32_t>{1, 2}));
  EXPECT_TRUE(ServiceCore::snapshot(core, [&](server::NewSubscribers&) {
    ++calls;
    return Ok();
  }));
  EXPECT_EQ(calls, 2) << "no body without waiting subscribers";

  core->send_to_others(text_message("not for 2"), 2);
  EXPECT_EQ(live.size(), 4u);
  EXPECT_EQ(late.size(), 1u);

  auto empty = std::make_shared<ServiceCore>("monitor9", true);
  EXPECT_TRUE(empty->broadcast_with_ids(text_message("x")).empty());
}

// A connection subscribed again while live keeps the queues it had (the
// offered handle is dropped); unsubscribing an unknown id changes nothing; a
// stopped service is not ok although it still has subscribers.
TEST(ServiceCoreMedia, ALiveSubscriberKeepsItsHandleAndAStoppedServiceIsNotOk) {
  auto svc = server::CoreService::without_worker("mouse_pos", false);
  Inbox first, second;
  svc->on_subscribe(first.handle(1));
  svc->on_subscribe(second.handle(1));
  svc->on_unsubscribe(7);
  svc->core()->broadcast(text_message("pos"));
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 0u);
  EXPECT_TRUE(svc->ok());
  svc->join();  // no worker: returns at once
  EXPECT_FALSE(svc->ok());
  EXPECT_TRUE(svc->core()->has_subscribers());
  EXPECT_TRUE(svc->is_subscribed(1));
}

TEST(ServiceCoreMedia, OptionsKeepTheirPreviousValue) {
  auto svc = server::CoreService::without_worker("monitor0", true);
  EXPECT_EQ(svc->get_option("refresh"), std::nullopt);
  EXPECT_EQ(svc->set_option("refresh", "1"), std::nullopt);
  EXPECT_EQ(svc->set_option("refresh", "0"), "1");
  EXPECT_EQ(svc->get_option("refresh"), "0");
  server::Service& base = *svc;
  EXPECT_EQ(base.get_option("refresh"), "0");
}

// ---- the repeating worker loop -------------------------------------------------------

// Time that only moves when the loop sleeps (or a step says it worked);
// `on_sleep` sees the number of each sleep, so a test can change the
// subscriptions between passes.
class ScriptedClock final : public vexo_common::ManualClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    ManualClock::sleep_for(d);
    if (on_sleep) on_sleep(sleeps().size());
  }
  // The sleeps in whole milliseconds.
  std::vector<long> sleeps_ms() const {
    std::vector<long> out;
    for (auto d : sleeps()) out.push_back(long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    return out;
  }
  std::function<void(std::size_t)> on_sleep;
};

void stop(const std::shared_ptr<ServiceCore>& core) {
  std::unique_lock lk(core->lock);
  core->active = false;
}

// A 33 ms period from the start of one pass to the next: a 10 ms step is
// followed by 23 ms, an overrun by nothing, a failed step by the 1 s pause
// and then nothing more.
TEST(ServiceRepeatLoop, KeepsItsCadenceAndPausesASecondAfterAFailure) {
  struct Pass {
    long work_ms;
    bool fails;
  };
  const std::vector<Pass> passes = {{10, false}, {40, false}, {5, true}, {0, false}};
  auto core = std::make_shared<ServiceCore>("mouse_pos", false);
  Inbox inbox;
  core->on_subscribe(inbox.handle(1));
  ScriptedClock clock;
  std::size_t n = 0;
  testsupport::LogCapture logs;
  server::service_repeat_loop(
      core, 33ms,
      [&](std::shared_ptr<ServiceCore> c) -> Status {
        const Pass p = passes[n++];
        clock.advance(std::chrono::milliseconds(p.work_ms));
        if (n == passes.size()) stop(c);
        return p.fails ? Status(Err("no pointer")) : Ok();
      },
      {}, clock);
  EXPECT_EQ(n, passes.size());
  EXPECT_EQ(clock.sleeps_ms(), (std::vector<long>{23, 1000, 33}));
  EXPECT_TRUE(logs.contains("Error of mouse_pos service: no pointer"));
  EXPECT_TRUE(logs.contains("Service mouse_pos exit"));
}

// The step's state is put back once when the last subscriber leaves, never
// while nobody subscribes, and the next subscriber is served from the start.
TEST(ServiceRepeatLoop, LastSubscriberLeavingResetsTheStateOnce) {
  auto core = std::make_shared<ServiceCore>("mouse_cursor", false);
  Inbox inbox;
  core->on_subscribe(inbox.handle(1));
  ScriptedClock clock;
  int state = 0, resets = 0;
  std::vector<int> seen;
  clock.on_sleep = [&](std::size_t k) {
    if (k == 3) core->on_unsubscribe(1);           // after three served passes
    if (k == 7) core->on_subscribe(inbox.handle(2));  // after four idle ones
  };
  server::service_repeat_loop(
      core, 33ms,
      [&](std::shared_ptr<ServiceCore> c) -> Status {
        seen.push_back(++state);
        if (seen.size() == 4) stop(c);
        return Ok();
      },
      [&] {
        ++resets;
        state = 0;
      },
      clock);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 1}));
  EXPECT_EQ(resets, 1);
}

// With an idle wait the worker sleeps after a pass until something wakes it
// (here the step itself, as a source telling of a change would) or the wait
// runs out, keeping the interval between passes either way.
TEST(ServiceRepeatLoop, IdleWaitSleepsUntilWokenOrTheLimit) {
  auto core = std::make_shared<ServiceCore>("mouse_pos", false);
  Inbox inbox;
  core->on_subscribe(inbox.handle(1));
  (void)core->wake.try_receive();  // the subscription's own wake-up
  ScriptedClock clock;
  const auto t0 = clock.now();
  std::vector<long> passes_ms;
  server::service_repeat_loop(
      core, 33ms,
      [&](std::shared_ptr<ServiceCore> c) -> Status {
        passes_ms.push_back(long(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count()));
        if (passes_ms.size() == 2) c->wake.send(true);  // a change while the pass runs is not lost
        if (passes_ms.size() == 4) stop(c);
        return Ok();
      },
      {}, clock, [] { return 1000ms; });
  EXPECT_EQ(passes_ms, (std::vector<long>{0, 1033, 1066, 2099}));
}

// The local pointer poller samples every period while the pointer moves and
// for a while after; then it waits for activity with the idle limit, and a
// wake-up brings the sampling back. Stopping still stores the unknown position.
TEST(PointerPoller, SleepsOnAStillPointerUntilActivity) {
  using server::cursor_service::kPollIdleLimit;
  using server::cursor_service::kPollStillBeforeWait;
  auto& running = server::cursor_service::POINTER_POLL_RUNNING();
  running.store(true);
  vexo_common::ManualClock clock;
  int samples = 0;
  std::vector<long> limits;
  auto sample = [&](std::int32_t& x, std::int32_t& y) {
    ++samples;
    x = y = std::min(samples, 2);  // moves twice, then stands still
    return true;
  };
  auto wait_activity = [&](std::chrono::milliseconds limit) {
    limits.push_back(long(limit.count()));
    if (limit.count() == 0) return false;
    const auto idle_waits = std::count(limits.begin(), limits.end(), long(kPollIdleLimit.count()));
    if (idle_waits == 1) {
      clock.advance(limit);  // nothing happened
      return false;
    }
    if (idle_waits == 2) return true;  // the pointer moved
    running.store(false);
    return false;
  };
  server::cursor_service::pointer_position_poller(sample, clock, {}, wait_activity);
  // Busy waits (0) after each 33 ms pass until the pointer stood still for
  // 500 ms: 16 from its last move (in the second pass, at 33 ms) and 15 from
  // the wake-up; the idle waits in between.
  static_assert(kPollStillBeforeWait == 500ms);
  const long idle = kPollIdleLimit.count();
  std::vector<long> expected(16, 0);
  expected.push_back(idle);
  expected.push_back(idle);
  expected.insert(expected.end(), 15, 0);
  expected.push_back(idle);
  EXPECT_EQ(limits, expected);
  EXPECT_EQ(samples, int(limits.size()));
  const auto pos = server::input_service::POINTER_POSITION().get();
  EXPECT_EQ(pos.x, INT32_MIN);
}

// A body that throws ends its own worker only; join says why.
TEST(ServiceRepeatLoop, ThrowingStepEndsTheWorkerAndJoinReportsIt) {
  testsupport::LogCapture logs;
  std::atomic<int> calls{0};
  auto svc = server::CoreService::start_repeat("window_focus", false, 5ms, 0,
                                               [&](std::shared_ptr<ServiceCore>, int& n) -> Status {
                                                 ++calls;
                                                 if (++n == 2) throw std::runtime_error("no display");
                                                 return Ok();
                                               });
  Inbox inbox;
  svc->on_subscribe(inbox.handle(1));
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::shared_lock lk(svc->core()->lock);
    return svc->core()->failure.has_value();
  }));
  svc->join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(logs.contains("Failed to join thread for service window_focus, no display"));
}

// ---- display service ------------------------------------------------------------

class DisplayServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testsupport::Xvfb({"640x480x24", "320x200x24"});
    ASSERT_TRUE(xvfb_->ok());
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { env_.emplace("DISPLAY", xvfb_->display()); }
  static testsupport::Xvfb* xvfb_;
  std::optional<testsupport::ScopedEnv> env_;
};
testsupport::Xvfb* DisplayServiceTest::xvfb_ = nullptr;

std::vector<jqb::DisplayInfo> peer_info_displays(const SharedMessage& m) {
  std::vector<jqb::DisplayInfo> out;
  if (!m->has_peer_info()) return out;
  for (const auto& d : m->peer_info().displays()) out.push_back(d);
  return out;
}

TEST_F(DisplayServiceTest, SubscribersGetTheListAndALateOneRestartsTheRun) {
  testsupport::LogCapture logs;
  Inbox first, second;
  auto svc = server::display_service::new_service(std::make_shared<server::HostContext>());
  svc->on_subscribe(first.handle(1));
  ASSERT_TRUE(testsupport::wait_until([&] { return first.size() >= 1; }));
  auto displays = peer_info_displays(first.copy()[0]);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].width(), 640);
  EXPECT_EQ(displays[0].height(), 480);
  EXPECT_EQ(displays[1].width(), 320);
  EXPECT_TRUE(displays[0].online());
  EXPECT_EQ(displays[0].original_resolution().width(), 640);
  EXPECT_DOUBLE_EQ(displays[0].scale(), 1.0);
  EXPECT_EQ(first.copy()[0]->peer_info().current_display(), 0);

  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(first.size(), 1u) << "an unchanged list is not sent again";

  svc->on_subscribe(second.handle(2));
  ASSERT_TRUE(testsupport::wait_until([&] { return second.size() >= 1 && first.size() >= 2; }));
  EXPECT_TRUE(logs.contains("Error of display service: new subscriber"));
  EXPECT_EQ(peer_info_displays(second.copy()[0]).size(), 2u);
  svc->join();
  EXPECT_EQ(server::display_service::current_display_infos().size(), 2u);
}

TEST_F(DisplayServiceTest, ListChangesAndOriginalResolution) {
  using namespace server::display_service;
  update_sync_displays({});  // whatever an earlier case left
  (void)get_update_sync_displays();
  auto all = scrap::CaptureDisplay::all();
  ASSERT_TRUE(all);
  const auto list = check_update_displays(*all);
  ASSERT_TRUE(get_update_sync_displays().has_value());
  check_update_displays(*all);
  EXPECT_FALSE(get_update_sync_displays().has_value()) << "the same list twice is one change";

  auto moved = list;
  moved[1].set_x(moved[1].x() + 1);
  update_sync_displays(moved);
  EXPECT_TRUE(get_update_sync_displays().has_value());
  auto nan = moved;
  nan[0].set_scale(std::nan(""));
  update_sync_displays(nan);
  update_sync_displays(nan);
  EXPECT_TRUE(get_update_sync_displays().has_value());
  EXPECT_FALSE(same_displays(nan, nan)) << "a NaN scale always counts as a change";

  auto record_change = [](const std::string& name) {
    auto& changed = server::CHANGED_RESOLUTIONS();
    std::unique_lock lk(changed.lock);
    changed.value[name] = {{1920, 1080}, {640, 480}};
  };
  record_change("no-such-output");
  auto again = check_update_displays(*all);
  EXPECT_EQ(again[0].original_resolution().width(), 640) << "another display's change does not count";
  EXPECT_EQ(again[1].original_resolution().width(), 320);
  record_change(list[0].name());
  again = check_update_displays(*all);
  EXPECT_EQ(again[0].original_resolution().width(), 1920);
  EXPECT_EQ(again[0].original_resolution().height(), 1080);
  EXPECT_EQ(again[0].width(), 640) << "the current size stays";
  std::unique_lock lk(server::CHANGED_RESOLUTIONS().lock);
  server::CHANGED_RESOLUTIONS().value.clear();
}

// A portal stream as the capture library lists it: its picture size and the
// logical width the compositor lays it out at.
class ScaledStream final : public scrap::DisplayBackend {
 public:
  ScaledStream(std::uint32_t w, std::uint32_t h, std::uint32_t logical) : w_(w), h_(h), logical_(logical) {}
  std::int32_t x() const override { return 0; }
  std::int32_t y() const override { return 0; }
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  std::string name() const override { return {}; }
  bool is_primary() const override { return true; }
  scrap::Pixfmt pixfmt() const override { return scrap::Pixfmt::BGRA; }
  std::uint32_t logical_width() const override { return logical_; }
  scrap::Result<std::unique_ptr<scrap::Capturer>> open_capturer() const override {
    return vexo_common::Err("not capturable");
  }

 private:
  std::uint32_t w_, h_, logical_;
};

TEST(DisplayListScale, AScaledStreamReportsItsScaleAndLogicalSize) {
  using server::display_list::check_update_displays;
  struct Case {
    std::uint32_t logical;
    bool use_logical_scale;
    double scale;
    std::int32_t original_width, original_height;
  };
  for (const Case& c : {Case{1920, true, 2.0, 1920, 1080}, Case{1920, false, 1.0, 3840, 2160},
                        Case{0, true, 1.0, 3840, 2160}, Case{2560, true, 1.5, 2560, 1440}}) {
    std::vector<scrap::CaptureDisplay> streams;
    streams.emplace_back(std::make_unique<ScaledStream>(3840, 2160, c.logical));
    const auto list = check_update_displays(streams, c.use_logical_scale);
    ASSERT_EQ(list.size(), 1u);
    SCOPED_TRACE(c.logical);
    EXPECT_EQ(list[0].width(), 3840) << "the picture keeps its size";
    EXPECT_DOUBLE_EQ(list[0].scale(), c.scale);
    EXPECT_EQ(list[0].original_resolution().width(), c.original_width);
    EXPECT_EQ(list[0].original_resolution().height(), c.original_height);
  }
  server::display_list::update_sync_displays({});
}

TEST_F(DisplayServiceTest, SwitchDisplayMessage) {
  using namespace server::display_service;
  auto all = scrap::CaptureDisplay::all();
  ASSERT_TRUE(all);
  check_update_displays(*all);
  auto m = switch_display_msg(1, std::nullopt, false);
  ASSERT_TRUE(m);
  const auto& sd = m->misc().switch_display();
  EXPECT_EQ(sd.display(), 1);
  EXPECT_EQ(sd.width(), 320);
  EXPECT_EQ(sd.height(), 200);
  EXPECT_FALSE(sd.cursor_embedded());
  EXPECT_EQ(sd.original_resolution().width(), 320);
  EXPECT_FALSE(switch_display_msg(2, std::nullopt, false).has_value());
  EXPECT_FALSE(switch_display_msg(0, std::nullopt, true).has_value()) << "no camera in this build";
}

// A camera that opens at 1280x720, and one that cannot be opened.
struct FixedCamera final : scrap::camera::Camera {
  jqb::Resolution resolution() const override {
    jqb::Resolution r;
    r.set_width(1280);
    r.set_height(720);
    return r;
  }
  bool is_stream_open() const override { return false; }
  vexo_common::Status open_stream() override { return vexo_common::Ok(); }
  vexo_common::Result<scrap::camera::CameraFrame> frame() override { return vexo_common::Err("no frames"); }
  void stop_stream() override {}
};
struct FakeCameras final : scrap::camera::CameraBackend {
  bool present = true;
  vexo_common::Result<std::vector<scrap::camera::CameraInfo>> query() override {
    return std::vector<scrap::camera::CameraInfo>{};
  }
  vexo_common::Result<std::unique_ptr<scrap::camera::Camera>> open(const scrap::camera::CameraIndex&) override {
    if (!present) return vexo_common::Err("no such camera");
    return std::unique_ptr<scrap::camera::Camera>(std::make_unique<FixedCamera>());
  }
};

TEST(SwitchDisplayCamera, ACameraOffersTheResolutionItOpensAt) {
  using server::display_service::switch_display_msg;
  jqb::DisplayInfo record;
  record.set_width(1280);
  record.set_height(720);
  FakeCameras cameras;
  auto m = switch_display_msg(0, record, true, cameras);
  ASSERT_TRUE(m);
  const auto& rs = m->misc().switch_display().resolutions().resolutions();
  ASSERT_EQ(rs.size(), 1);
  EXPECT_EQ(rs[0].width(), 1280);
  EXPECT_EQ(rs[0].height(), 720);

  cameras.present = false;
  m = switch_display_msg(0, record, true, cameras);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->misc().switch_display().has_resolutions()) << "a camera that cannot be opened offers none";
}

// Which display holds a cursor position: the first one in list order whose
// area, taken at its scale, holds the point.
TEST(DisplayList, DisplayContainingAPoint) {
  auto display = [](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, double scale) {
    jqb::DisplayInfo d;
    d.set_x(x);
    d.set_y(y);
    d.set_width(w);
    d.set_height(h);
    d.set_scale(scale);
    return d;
  };
  const std::vector<jqb::DisplayInfo> one{display(0, 0, 1920, 1080, 1.0)};
  const std::vector<jqb::DisplayInfo> two{display(0, 0, 1920, 1080, 1.0), display(1920, 0, 1920, 1080, 1.0)};
  const std::vector<jqb::DisplayInfo> scaled{display(0, 0, 1920, 1080, 2.0)};
  const std::vector<jqb::DisplayInfo> far{display(-2147483647, 0, 100, 100, 1.0), display(0, 0, 100, 100, 0.0)};
  const struct {
    const std::vector<jqb::DisplayInfo>* list;
    std::int32_t x, y;
    std::optional<std::size_t> on;
  } cases[] = {
      {&one, 0, 0, 0},           {&one, 1920, 0, std::nullopt}, {&one, 5, -1, std::nullopt},
      {&two, 2000, 10, 1},       {&two, 1919, 1079, 0},         {&scaled, 959, 0, 0},
      {&scaled, 960, 0, std::nullopt},
      // A point far right of a far-left origin does not wrap round into it;
      // a scale of 0 counts as 1.
      {&far, 2147483647, 5, std::nullopt}, {&far, 99, 99, 1}, {&far, 100, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(server::display_list::display_containing(*c.list, c.x, c.y), c.on);
  }
}

// ---- privacy mode -----------------------------------------------------------------

TEST(PrivacyMode, WithoutImplementationEverythingIsOff) {
  privacy_mode::reset_for_tests();
  EXPECT_FALSE(privacy_mode::is_in_privacy_mode());
  EXPECT_EQ(privacy_mode::get_privacy_mode_conn_id(), std::nullopt);
  EXPECT_EQ(privacy_mode::get_privacy_mode_impl_key(), std::nullopt);
  auto none = privacy_mode::turn_on_privacy(5);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(privacy_mode::turn_off_privacy(5, ipc::PrivacyModeState::OffByPeer).has_value());
  privacy_mode::switch_impl("no-such-impl");
  EXPECT_EQ(privacy_mode::get_privacy_mode_impl_key(), std::nullopt);
  privacy_mode::close_other_connections(5, [](std::int32_t) { ADD_FAILURE() << "no implementation holds it"; });
}

// A platform implementation registered the way one would be.
class TestPrivacyMode final : public privacy_mode::PrivacyMode {
 public:
  explicit TestPrivacyMode(std::string key) : key_(std::move(key)) {}
  void clear() override { owner_ = 0; }
  vexo_common::Result<bool> turn_on_privacy(std::int32_t id) override {
    owner_ = id;
    return true;
  }
  Status turn_off_privacy(std::int32_t, std::optional<ipc::PrivacyModeState>) override {
    owner_ = 0;
    return Ok();
  }
  std::int32_t pre_conn_id() const override { return owner_; }
  std::string get_impl_key() const override { return key_; }
  vexo_common::Result<bool> check_on_conn_id(std::int32_t id) override { return owner_ == id; }

 private:
  std::string key_;
  std::int32_t owner_ = 0;
};

TEST(PrivacyMode, RegisteredImplementationOwnsTheConnection) {
  privacy_mode::reset_for_tests();
  auto make = [](const std::string& key) { return std::make_unique<TestPrivacyMode>(key); };
  {
    auto& creators = privacy_mode::PRIVACY_MODE_CREATOR();
    std::lock_guard lk(creators.lock);
    creators.value["test-impl"] = make;
  }
  privacy_mode::switch_impl("test-impl");
  EXPECT_TRUE(privacy_mode::is_current_privacy_mode_impl("test-impl"));
  // Turning on asks for the default implementation, which this platform
  // does not have.
  auto on = privacy_mode::turn_on_privacy(9);
  EXPECT_EQ(on.error(), "Unsupported privacy mode: ");
  EXPECT_EQ(privacy_mode::get_privacy_mode_conn_id(), 0);

  // A platform whose default implementation exists.
  {
    auto& creators = privacy_mode::PRIVACY_MODE_CREATOR();
    std::lock_guard lk(creators.lock);
    creators.value[privacy_mode::DEFAULT_PRIVACY_MODE_IMPL()] = make;
  }
  privacy_mode::switch_impl(privacy_mode::DEFAULT_PRIVACY_MODE_IMPL());
  on = privacy_mode::turn_on_privacy(9);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, std::optional<bool>(true));
  EXPECT_TRUE(privacy_mode::is_in_privacy_mode());
  EXPECT_EQ(privacy_mode::get_privacy_mode_conn_id(), 9);

  std::vector<std::int32_t> kept;
  const auto keep = [&](std::int32_t id) { kept.push_back(id); };
  privacy_mode::close_other_connections(8, keep);
  EXPECT_TRUE(kept.empty()) << "only the owner closes the others";
  privacy_mode::close_other_connections(9, keep);
  EXPECT_EQ(kept, std::vector<std::int32_t>{9});

  std::vector<std::int32_t> closed;
  auto& authed = server::connection::AUTHORIZED_CONNECTIONS();
  {
    std::lock_guard alk(authed.lock);
    for (auto [conn, type] : {std::pair{9, 0}, {10, 0}, {11, 1}}) {
      server::connection::AuthorizedConnection c;
      c.conn_id = conn;
      c.conn_type = static_cast<server::connection::ConnType>(type);
      c.tx = [&closed, conn = conn](ipc::Data d) {
        if (std::holds_alternative<ipc::data::Close>(d)) closed.push_back(conn);
        return true;
      };
      authed.value.push_back(std::move(c));
    }
  }
  privacy_mode::close_other_connections(9, server::connection::close_other_remote_connections);
  EXPECT_EQ(closed, std::vector<std::int32_t>{10}) << "only the other remote-desktop connections";
  {
    std::lock_guard alk(authed.lock);
    authed.value.clear();
  }

  auto off = privacy_mode::turn_off_privacy(9, ipc::PrivacyModeState::OffByPeer);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(*off);
  EXPECT_FALSE(privacy_mode::is_in_privacy_mode());

  privacy_mode::reset_for_tests();
  std::lock_guard lk(privacy_mode::PRIVACY_MODE_CREATOR().lock);
  privacy_mode::PRIVACY_MODE_CREATOR().value.clear();
}

}  // namespace
