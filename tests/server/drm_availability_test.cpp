// The host's verdict on DRM capture and the connectors' health, on a manual
// clock against a scripted producer: probes, background refreshes and
// re-probes, the query bound, hot-plug lists, the warm-up at start-up, the
// uinput range refresh and the demotion of frameless connectors.
#include "server/backends/drm_capturer/availability.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using server::drm_capturer::Availability;
using server::drm_capturer::DisplayHealth;
using server::drm_capturer::DisplayList;
using server::drm_capturer::Verdict;
namespace st = server::drm_capturer::state;
using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Result;

DisplayList one_display(std::string name = "HDMI-A-1") {
  ipc::DrmDisplayInfo d;
  d.name = std::move(name);
  d.crtc_id = 51;
  d.width = 1920;
  d.height = 1080;
  d.active = true;
  d.device = "/dev/dri/card0";
  return {d};
}

// A producer whose answers the test scripts; an answer may hold the query
// until the test opens the gate.
class ScriptedHost : public server::drm_capturer::AvailabilityHost {
 public:
  using Answer = std::function<Result<DisplayList>()>;
  bool allowed = true;
  bool x11 = false;

  void answer(Answer a) {
    std::lock_guard lk(m_);
    answers_.push_back(std::move(a));
  }
  void answer(Result<DisplayList> r) {
    answer([r] { return r; });
  }
  void close_gate() {
    std::lock_guard lk(m_);
    gate_open_ = false;
  }
  void open_gate() {
    std::lock_guard lk(m_);
    gate_open_ = true;
    cv_.notify_all();
  }
  int queries() const {
    std::lock_guard lk(m_);
    return queries_;
  }
  int waiting() const {
    std::lock_guard lk(m_);
    return waiting_;
  }
  int cache_clears() const {
    std::lock_guard lk(m_);
    return clears_;
  }
  int uinput_updates() const {
    std::lock_guard lk(m_);
    return updates_;
  }
  std::vector<bool> wakes() const {
    std::lock_guard lk(m_);
    return wakes_;
  }

  bool allow_drm_capture() override { return allowed; }
  bool is_x11_session() override { return x11; }
  Result<DisplayList> request_display_list(bool wake) override {
    Answer a;
    {
      std::unique_lock lk(m_);
      ++queries_;
      wakes_.push_back(wake);
      ++waiting_;
      cv_.wait(lk, [&] { return gate_open_; });
      --waiting_;
      if (answers_.empty()) return Err("connection refused");
      a = std::move(answers_.front());
      answers_.pop_front();
    }
    return a();
  }
  void clear_display_info_cache() override {
    std::lock_guard lk(m_);
    ++clears_;
  }
  void update_uinput_range() override {
    std::unique_lock lk(m_);
    ++updates_;
    ++waiting_;
    cv_.wait(lk, [&] { return gate_open_; });
    --waiting_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  bool gate_open_ = true;
  int queries_ = 0, waiting_ = 0, clears_ = 0, updates_ = 0;
  std::vector<bool> wakes_;
};

struct Fixture {
  std::shared_ptr<vexo_common::ManualClock> clock = std::make_shared<vexo_common::ManualClock>();
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::shared_ptr<Availability> avail = std::make_shared<Availability>(host, clock);

  bool idle() const {
    return testsupport::wait_until([&] { return !avail->probe_running(); });
  }
  void make_available(DisplayList list = one_display()) { avail->set_state(st::Available{std::move(list), clock->now()}); }
};

TEST(DrmAvailability, FiveFailedProbesDisableDrmUntilTheReprobeThirtySecondsLater) {
  Fixture f;
  testsupport::LogCapture logs;
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(f.avail->check_availability(), Verdict::Unknown) << n;
    EXPECT_TRUE(logs.contains("drm: availability probe failed (connection refused), attempt " + std::to_string(n) +
                              "/5; will retry"));
  }
  EXPECT_EQ(f.avail->check_availability(), Verdict::Unavailable);
  EXPECT_TRUE(logs.contains("drm: availability probe failed 5x (connection refused); disabling DRM"));
  EXPECT_EQ(f.host->queries(), 5);
  EXPECT_EQ(f.host->wakes(), std::vector<bool>(5, true));

  f.clock->advance(29s);
  EXPECT_EQ(f.avail->check_availability(), Verdict::Unavailable);
  EXPECT_FALSE(f.avail->peek_availability());
  EXPECT_EQ(f.host->queries(), 5) << "no probe before 30 s";

  f.host->answer(one_display());
  f.clock->advance(1s);
  EXPECT_EQ(f.avail->check_availability(), Verdict::Unavailable) << "the re-probe runs in the background";
  ASSERT_TRUE(testsupport::wait_until([&] { return f.avail->drm_capture_available(); }));
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(logs.contains("drm: availability re-probe -> available (1 displays)"));
  EXPECT_EQ(f.host->cache_clears(), 1);
}

TEST(DrmAvailability, NotAllowedAnswersUnavailableWithoutAskingTheProducer) {
  Fixture f;
  f.host->allowed = false;
  f.make_available();
  EXPECT_EQ(f.avail->check_availability(), Verdict::Unavailable);
  EXPECT_FALSE(f.avail->peek_availability());
  EXPECT_EQ(f.host->queries(), 0);
}

TEST(DrmAvailability, ARefreshStartsAtFifteenSecondsAndOnlyOneAtATime) {
  Fixture f;
  f.make_available();
  f.clock->advance(14s);
  EXPECT_EQ(f.avail->check_availability(), Verdict::UseDrm);
  EXPECT_EQ(f.host->queries(), 0);

  f.host->close_gate();
  f.host->answer(one_display());
  f.clock->advance(1s);
  EXPECT_TRUE(f.avail->peek_availability());
  ASSERT_TRUE(testsupport::wait_until([&] { return f.host->waiting() == 1; }));
  EXPECT_EQ(f.avail->check_availability(), Verdict::UseDrm);
  EXPECT_TRUE(f.avail->peek_availability());
  EXPECT_EQ(f.host->queries(), 1) << "a second decision while the refresh runs starts none";
  const auto gen = f.avail->generation();
  f.host->open_gate();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.avail->generation(), gen + 1);
  EXPECT_EQ(f.host->cache_clears(), 0) << "the same list keeps the display information";
  EXPECT_EQ(std::get<st::Available>(f.avail->state()).at, f.clock->now());
}

TEST(DrmAvailability, RefreshOutcomes) {
  struct Case {
    const char* name;
    std::vector<Result<DisplayList>> answers;  // one per refresh
    int clears;
    int last_state;  // index into Unknown, Unavailable, Available
    const char* log;
    std::uint32_t failures_left = 0;
  };
  auto transposed = one_display();
  transposed[0].plane_transposed = true;
  const Result<DisplayList> gone = Err("connection refused");
  const std::vector<Case> cases = {
      {"one field of one display differs", {transposed}, 1, 2, nullptr},
      {"another list", {one_display("DP-1")}, 1, 2, nullptr},
      {"an empty list", {DisplayList{}}, 0, 1, "drm: refresh -> 0 displays, marking DRM unavailable"},
      {"two failures keep the verdict", {gone, gone}, 0, 2, nullptr, 2},
      {"the third failure drops it",
       {gone, gone, gone},
       0,
       0,
       "drm: availability refresh failed 3x (connection refused); the producer looks gone, dropping the cached "
       "verdict so the next enumeration re-probes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testsupport::LogCapture logs;
    f.make_available();
    for (const auto& a : c.answers) {
      f.host->answer(a);
      f.clock->advance(15s);
      f.avail->spawn_refresh();
      ASSERT_TRUE(f.idle());
      const auto now_state = f.avail->state();
      if (const auto* av = std::get_if<st::Available>(&now_state); av && !a) {
        EXPECT_EQ(av->at, f.clock->now()) << "a failed refresh renews the confirmation";
      }
    }
    EXPECT_EQ(f.host->cache_clears(), c.clears);
    EXPECT_EQ(static_cast<int>(f.avail->state().index()), c.last_state);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    EXPECT_EQ(f.avail->refresh_failures(), c.failures_left);
  }
}

TEST(DrmAvailability, AVerdictWrittenDuringARefreshWins) {
  Fixture f;
  f.make_available();
  f.host->close_gate();
  f.host->answer(Err("connection refused"));
  f.clock->advance(15s);
  f.avail->spawn_refresh();
  ASSERT_TRUE(testsupport::wait_until([&] { return f.host->waiting() == 1; }));
  const Instant since = f.clock->now();
  f.avail->set_state(st::Unavailable{since});
  f.host->open_gate();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.avail->state(), server::drm_capturer::DrmAvailability(st::Unavailable{since}));
  EXPECT_EQ(f.avail->refresh_failures(), 0u) << "the dropped result counts nothing";
}

// A desktop login's look at the producer's list: a changed list replaces
// the cached one and drops the display information, the same list only
// renews it, a failure or an empty answer keeps it, and a list stored while
// the login asked wins over the login's.
TEST(DrmAvailability, ALoginRefreshKeepsTheNewestList) {
  struct Case {
    const char* name;
    Result<DisplayList> answer;
    DisplayList kept;
    int clears;
    const char* log;
  };
  const Result<DisplayList> gone = Err("connection refused");
  const std::vector<Case> cases = {
      {"the same list", one_display(), one_display(), 0, "drm: login display refresh -> 1 display(s) in "},
      {"another list", one_display("DP-1"), one_display("DP-1"), 1, " (list changed)"},
      {"no displays", DisplayList{}, one_display(), 0, "drm: login display refresh found no displays in "},
      {"a failure", gone, one_display(), 0, "(connection refused); keeping the cached list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testsupport::LogCapture logs;
    f.make_available();
    f.host->answer(c.answer);
    f.avail->login_refresh();
    const auto now_state = f.avail->state();
    const auto* av = std::get_if<st::Available>(&now_state);
    ASSERT_NE(av, nullptr);
    EXPECT_EQ(av->displays, c.kept);
    EXPECT_EQ(f.host->cache_clears(), c.clears);
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_EQ(logs.contains("(list changed)"), c.clears > 0);
  }

  Fixture f;
  testsupport::LogCapture logs;
  f.make_available();
  f.host->close_gate();
  f.host->answer(one_display("DP-1"));
  std::thread login([&] { f.avail->login_refresh(); });
  ASSERT_TRUE(testsupport::wait_until([&] { return f.host->waiting() == 1; }));
  f.make_available(one_display("HDMI-A-2"));
  f.host->open_gate();
  login.join();
  const auto now_state = f.avail->state();
  const auto* av = std::get_if<st::Available>(&now_state);
  ASSERT_NE(av, nullptr);
  EXPECT_EQ(av->displays, one_display("HDMI-A-2"));
  EXPECT_TRUE(logs.contains("drm: login display refresh superseded while probing; keeping the newer list"));

  // Without an available verdict the producer is not asked.
  Fixture none;
  none.avail->login_refresh();
  EXPECT_EQ(none.host->queries(), 0);
}

TEST(DrmAvailability, AnAnswerAfterTwentySecondsIsATimeOutAtTheBound) {
  Fixture f;
  testsupport::LogCapture logs;
  const Instant start = f.clock->now();
  f.host->answer([&] {
    f.clock->advance(20s);
    return Result<DisplayList>(one_display());
  });
  EXPECT_EQ(f.avail->check_availability(), Verdict::Unknown);
  EXPECT_TRUE(logs.contains("drm: availability probe failed (drm display query timed out), attempt 1/5; will retry"));
  EXPECT_GE(f.clock->now() - start, server::drm_capturer::kQueryBound);
  EXPECT_FALSE(f.avail->drm_capture_available()) << "the late list is dropped";
}

TEST(DrmAvailability, HotplugListsAndTheCachedRecords) {
  Fixture f;
  testsupport::LogCapture logs;
  f.avail->apply_hotplug_list(one_display());
  EXPECT_FALSE(f.avail->drm_capture_available()) << "only an available verdict takes a hot-plug list";

  f.make_available();
  auto two = one_display();
  two.push_back(one_display("DP-1")[0]);
  f.avail->apply_hotplug_list(two);
  EXPECT_TRUE(logs.contains("drm: hotplug refresh -> 2 display(s)"));
  ASSERT_TRUE(f.avail->cached_display_info(1));
  EXPECT_EQ(f.avail->cached_display_info(1)->name, "DP-1");
  EXPECT_FALSE(f.avail->cached_display_info(2)) << "an index equal to the length";

  f.avail->apply_hotplug_list({});
  EXPECT_TRUE(logs.contains("drm: hotplug refresh -> 0 displays, marking DRM unavailable"));
  EXPECT_TRUE(std::holds_alternative<st::Unavailable>(f.avail->state()));
  const auto gen = f.avail->generation();
  f.avail->apply_hotplug_list({});
  EXPECT_EQ(f.avail->generation(), gen) << "the same list while unavailable changes nothing";
}

TEST(DrmAvailability, PeekStartsABackgroundProbeAndAnswersAtOnce) {
  Fixture f;
  f.host->close_gate();
  f.host->answer(one_display());
  EXPECT_FALSE(f.avail->peek_availability());
  ASSERT_TRUE(testsupport::wait_until([&] { return f.host->waiting() == 1; }));
  EXPECT_EQ(f.avail->check_availability(), Verdict::Unknown) << "another thread probes: no waiting for it";
  f.host->open_gate();
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.avail->peek_availability());
  EXPECT_EQ(f.host->queries(), 1);
}

TEST(DrmAvailability, WarmUp) {
  struct Case {
    const char* name;
    bool allowed, x11;
    std::vector<Result<DisplayList>> answers;
    std::size_t sleeps;
    bool available;
    const char* log;  // null: no warm-up line at all
  };
  const std::vector<Case> cases = {
      {"not allowed", false, false, {}, 10, false, nullptr},
      {"an X11 session", true, true, {}, 10, false,
       "drm: consumer cache warm found no producer at startup (will probe lazily)"},
      {"no producer", true, false, {}, 10, false,
       "drm: consumer cache warm found no producer at startup (will probe lazily)"},
      {"nothing lit", true, false, {DisplayList{}}, 0, false,
       "drm: no display is lit at startup; the first login probes again"},
      {"a list on the third try", true, false, {Err("refused"), Err("refused"), one_display()}, 2, true,
       "drm: consumer cache warmed (1 displays) at startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testsupport::LogCapture logs;
    f.host->allowed = c.allowed;
    f.host->x11 = c.x11;
    for (const auto& a : c.answers) f.host->answer(a);
    f.avail->warm_up();
    EXPECT_EQ(f.clock->sleeps(), std::vector<std::chrono::nanoseconds>(c.sleeps, 300ms));
    EXPECT_EQ(f.avail->drm_capture_available(), c.available);
    EXPECT_EQ(logs.count_starting("drm: "), c.log ? 1 : 0);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    for (bool wake : f.host->wakes()) EXPECT_FALSE(wake) << "the warm-up lights nothing";
  }
  Fixture f;
  f.avail->set_state(st::Unavailable{f.clock->now()});
  f.avail->warm_up();
  EXPECT_EQ(f.host->queries(), 0) << "a verdict already there ends the warm-up";
}

TEST(DrmAvailability, RequestsDuringOneUinputUpdateGiveExactlyOneMore) {
  Fixture f;
  f.host->close_gate();
  f.avail->request_uinput_refresh();
  ASSERT_TRUE(testsupport::wait_until([&] { return f.host->waiting() == 1; }));
  for (int i = 0; i < 5; ++i) f.avail->request_uinput_refresh();
  f.host->open_gate();
  ASSERT_TRUE(testsupport::wait_until([&] { return !f.avail->uinput_refresh_busy(); }));
  EXPECT_EQ(f.host->uinput_updates(), 2);
}

TEST(DrmHealth, BackoffDemotionAndFramelessSessions) {
  for (auto [demotions, secs] : std::vector<std::pair<std::uint32_t, int>>{
           {0, 30}, {1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {9, 480}}) {
    DisplayHealth h;
    h.demotions = demotions;
    EXPECT_EQ(server::drm_capturer::backoff(h), std::chrono::seconds(secs)) << demotions;
  }

  Fixture f;
  testsupport::LogCapture logs;
  f.avail->note_no_frame_session(std::nullopt, 0);
  EXPECT_TRUE(f.avail->with_health([](auto& records, auto) { return records.empty(); }));
  for (int i = 0; i < 4; ++i) f.avail->note_no_frame_session("/dev/dri/card0:HDMI-A-1", 0);
  EXPECT_TRUE(logs.contains(
      "drm: display 0 produced no frame in 4 sessions; using PipeWire for it, retrying DRM in 30s (demotion 1)"));
  f.avail->note_no_frame_session("/dev/dri/card0:HDMI-A-1", 0);
  EXPECT_EQ(logs.count_containing("produced no frame in 4 sessions"), 1) << "a fifth does not log again";

  const auto h = f.avail->with_health([](auto& records, auto) { return records.at("/dev/dri/card0:HDMI-A-1"); });
  const Instant t = h.last_no_frame;
  EXPECT_TRUE(server::drm_capturer::demoted(h, t + 29s));
  EXPECT_FALSE(server::drm_capturer::demoted(h, t + 30s));
  EXPECT_TRUE(server::drm_capturer::demoted(h, t - 1s)) << "not measurable: still demoted";
  DisplayHealth three = h;
  three.no_frame_sessions = 3;
  EXPECT_FALSE(server::drm_capturer::demoted(three, t));

  f.avail->mark_dmabuf_convert_failed("/dev/dri/card0:DP-1");
  EXPECT_TRUE(f.avail->with_health([](auto& records, auto) { return records.at("/dev/dri/card0:DP-1").dmabuf_convert_failed; }));
}

}  // namespace
