// The host's whiteboard client on a test clock, with a stand-in for the
// machine (process starts, the overlay's channel) that records what it got.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/channel.h"
#include "whiteboard/client.h"

namespace {

using namespace whiteboard;
using namespace whiteboard::client;
using namespace std::chrono_literals;
using testsupport::wait_until;

// Time moves only when the test or a sleeping thread moves it: a wait that
// finds nothing keeps waiting until the clock reaches its time-out.
class HeldClock : public vexo_common::ManualClock {
 public:
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::nanoseconds timeout,
                const std::function<bool()>& ready) override {
    const auto deadline = now() + timeout;
    while (!ready()) {
      if (now() >= deadline) return false;
      cv.wait_for(lk, 2ms);
    }
    return true;
  }
};

struct Machine : ClientPlatform {
  struct Sink : OverlayConnection {
    explicit Sink(Machine& m) : m(m) {}
    vexo_common::Status send(const WhiteboardMessage& message) override {
      std::lock_guard lk(m.mu);
      m.sent.push_back(message);
      return {};
    }
    Machine& m;
  };

  bool active_user_has_nologin_shell() override {
    std::lock_guard lk(mu);
    return greeter_checks > 0 && greeter_checks-- > 0;
  }
  std::string current_username() override { return user; }
  vexo_common::Result<std::optional<pid_t>> run_as_user(const std::vector<std::string>& args) override {
    std::lock_guard lk(mu);
    started.push_back(args);
    if (start_fails) return vexo_common::Err("No valid uid");
    if (no_session_user) return std::optional<pid_t>();
    overlay_up = true;
    return std::optional<pid_t>(4242);
  }
  vexo_common::Result<pid_t> run_me(const std::vector<std::string>& args) override {
    std::lock_guard lk(mu);
    started.push_back(args);
    if (start_fails) return vexo_common::Err("Permission denied");
    overlay_up = true;
    return pid_t(4343);
  }
  void add_child(pid_t pid) override {
    std::lock_guard lk(mu);
    children.push_back(pid);
  }
  vexo_common::Result<std::unique_ptr<OverlayConnection>> connect() override {
    std::lock_guard lk(mu);
    ++connects;
    if (!overlay_up) return vexo_common::Err("No such file or directory");
    return std::unique_ptr<OverlayConnection>(std::make_unique<Sink>(*this));
  }
  std::vector<WhiteboardMessage> messages() {
    std::lock_guard lk(mu);
    return sent;
  }

  std::mutex mu;
  std::string user = "alice";
  int greeter_checks = 0;
  bool start_fails = false;
  bool no_session_user = false;
  bool overlay_up = false;
  int connects = 0;
  std::vector<std::vector<std::string>> started;
  std::vector<pid_t> children;
  std::vector<WhiteboardMessage> sent;
};

Cursor move(float x) { return Cursor{x, x + 1, 0xff112233u, 0, "support"}; }
Cursor click(float x) { return Cursor{x, x + 1, 0xff445566u, 1, "support"}; }

struct Rig {
  Rig() : clock(std::make_shared<HeldClock>()), machine(std::make_shared<Machine>()), client(clock, machine) {}
  // Adds `key` and waits until the loop takes events.
  void start(const std::string& key = "7-cursor") {
    client.add_peer(key);
    ASSERT_TRUE(wait_until([&] { return client.running(); }));
  }
  bool sent_count(size_t n) {
    return wait_until([&] { return machine->messages().size() == n; });
  }
  std::shared_ptr<HeldClock> clock;
  std::shared_ptr<Machine> machine;
  WhiteboardClient client;
};

float x_of(const WhiteboardMessage& m) { return std::get<Cursor>(m.event).x; }

TEST(WhiteboardClient, OfTenMovesTheFourthAndEighthGoAtOnceAndTheTenthAfterAPause) {
  Rig rig;
  rig.machine->overlay_up = true;
  rig.start();
  for (int i = 1; i <= 10; ++i) rig.client.update("7-cursor", move(float(i)));
  ASSERT_TRUE(rig.sent_count(2));
  auto sent = rig.machine->messages();
  EXPECT_EQ(x_of(sent[0]), 4.0f);
  EXPECT_EQ(x_of(sent[1]), 8.0f);
  EXPECT_EQ(rig.client.peer("7-cursor")->count, 2u);
  // A tick exactly 300 ms after the last move finds it not quiet enough yet.
  rig.clock->advance(300ms);
  rig.clock->advance(1ms);
  ASSERT_TRUE(rig.sent_count(3));
  sent = rig.machine->messages();
  EXPECT_EQ(sent[2].key, "7-cursor");
  EXPECT_EQ(x_of(sent[2]), 10.0f);
  // The flush leaves the last handed-over position alone.
  EXPECT_EQ(rig.client.peer("7-cursor")->last_x, 8.0f);
  EXPECT_EQ(rig.client.peer("7-cursor")->count, 0u);
}

TEST(WhiteboardClient, AClickFlushesTheHeldMoveAndIsDrawnWhereItHappened) {
  Rig rig;
  rig.machine->overlay_up = true;
  rig.start();
  // Before any move: the click stands at its own position, not at (0, 0).
  rig.client.update("7-cursor", click(50));
  ASSERT_TRUE(rig.sent_count(1));
  EXPECT_EQ(rig.machine->messages()[0].event, CustomEvent(click(50)));
  EXPECT_EQ(rig.client.peer("7-cursor")->count, 1u);  // nothing was held

  for (int i = 1; i <= 2; ++i) rig.client.update("7-cursor", move(float(i)));
  rig.client.update("7-cursor", click(3));
  ASSERT_TRUE(rig.sent_count(3));
  auto sent = rig.machine->messages();
  EXPECT_EQ(sent[1].event, CustomEvent(move(2)));
  EXPECT_EQ(sent[2].event, CustomEvent(click(3)));
  EXPECT_EQ(rig.client.peer("7-cursor")->count, 0u);
}

TEST(WhiteboardClient, KeysAreKeptOnceAndUnknownOnesChangeNothingButTheirClear) {
  Rig rig;
  rig.machine->overlay_up = true;
  testsupport::LogCapture logs;
  rig.start("7-cursor");
  rig.client.update("7-cursor", move(1));
  const auto before = rig.client.peer("7-cursor");
  rig.client.add_peer("7-cursor");
  ASSERT_TRUE(logs.wait_for("Whiteboard already started"));
  EXPECT_EQ(rig.client.peer("7-cursor")->count, before->count);
  EXPECT_TRUE(rig.client.peer("7-cursor")->pending.has_value());

  rig.client.update("9-cursor", click(1));  // never added: dropped
  rig.client.remove_peer("9-cursor");        // still hands over its Clear
  ASSERT_TRUE(rig.sent_count(1));
  EXPECT_EQ(rig.machine->messages()[0], (WhiteboardMessage{"9-cursor", custom_event::Clear{}}));
  EXPECT_TRUE(rig.client.running());
  EXPECT_EQ(rig.machine->started.size(), 0u);  // the running overlay was reused
}

TEST(WhiteboardClient, TheLastRemovedKeySendsClearThenExitAndTheClientGoesIdle) {
  Rig rig;
  rig.start();  // no overlay yet: one is started as a child and connected to
  EXPECT_EQ(rig.machine->started, (std::vector<std::vector<std::string>>{{"--whiteboard"}}));
  EXPECT_EQ(rig.machine->children, std::vector<pid_t>{4343});
  rig.client.remove_peer("7-cursor");
  ASSERT_TRUE(rig.sent_count(2));
  auto sent = rig.machine->messages();
  EXPECT_EQ(sent[0], (WhiteboardMessage{"7-cursor", custom_event::Clear{}}));
  EXPECT_EQ(sent[1], (WhiteboardMessage{"", custom_event::Exit{}}));
  ASSERT_TRUE(wait_until([&] { return !rig.client.running(); }));
  const auto sleeps = rig.clock->sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.back(), std::chrono::nanoseconds(300ms));

  // Events while idle are dropped; a new peer starts a new client.
  rig.client.update("8-cursor", click(1));
  rig.client.add_peer("8-cursor");
  ASSERT_TRUE(wait_until([&] { return rig.client.running(); }));
  rig.client.update("8-cursor", click(2));
  ASSERT_TRUE(rig.sent_count(3));
  EXPECT_EQ(x_of(rig.machine->messages()[2]), 2.0f);
}

// Connections end whether or not their peer ever showed a pointer, and each
// end looks like the last one's: with no client there is nothing to stop,
// so such ends start no thread and no pause. Only the stop of a running
// client waits its flush-after time.
TEST(WhiteboardClient, EndsWithoutAClientCostNoPauseAndTheRunningOneStopsOnce) {
  Rig rig;
  rig.machine->overlay_up = true;
  const int threads = testsupport::thread_count();
  for (int i = 0; i < 300; ++i) rig.client.remove_peer(std::to_string(i) + "-cursor");
  EXPECT_TRUE(rig.clock->sleeps().empty());
  EXPECT_LE(testsupport::thread_count(), threads);
  rig.start();
  rig.client.remove_peer("7-cursor");
  ASSERT_TRUE(rig.sent_count(2));
  ASSERT_TRUE(wait_until([&] { return !rig.client.running(); }));
  EXPECT_EQ(rig.clock->sleeps(), (std::vector<std::chrono::nanoseconds>{300ms}));
}

// A clock whose flush-after pause lasts until the test lets it end.
class GatedClock : public HeldClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d == std::chrono::nanoseconds(kFlushAfter)) {
      sleeping = true;
      (void)gate.receive_blocking();
      sleeping = false;
    }
    HeldClock::sleep_for(d);
  }
  std::atomic<bool> sleeping{false};
  vexo_common::Channel<std::monostate> gate;
};

// While the stop's pause runs, events are dropped and nothing waits on the
// caller's side; a peer that came meanwhile gets a new client once it is
// over.
TEST(WhiteboardClient, APeerAddedDuringTheStopRestartsTheClientAfterIt) {
  auto clock = std::make_shared<GatedClock>();
  auto machine = std::make_shared<Machine>();
  machine->overlay_up = true;
  WhiteboardClient client(clock, machine);
  client.add_peer("7-cursor");
  ASSERT_TRUE(wait_until([&] { return client.running(); }));
  client.remove_peer("7-cursor");
  ASSERT_TRUE(wait_until([&] { return clock->sleeping.load(); }));
  client.add_peer("8-cursor");
  client.update("8-cursor", click(1));  // the stopping loop takes nothing
  EXPECT_EQ(machine->messages().size(), 2u);  // Clear and Exit
  clock->gate.close();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(machine->mu);
    return machine->connects == 2;
  }));
  ASSERT_TRUE(wait_until([&] { return client.running(); }));
  client.update("8-cursor", click(2));
  ASSERT_TRUE(wait_until([&] { return machine->messages().size() == 3; }));
  EXPECT_EQ(x_of(machine->messages()[2]), 2.0f);
}

TEST(WhiteboardClient, AsRootTenFailedStartsOneSecondApartThenTheStartUpGivesUp) {
  Rig rig;
  rig.machine->user = "root";
  rig.machine->start_fails = true;
  rig.machine->greeter_checks = 2;  // a login screen first: waited out
  testsupport::LogCapture logs;
  rig.client.add_peer("7-cursor");
  ASSERT_TRUE(wait_until([&] { return logs.count_equal("Failed to run whiteboard: No valid uid") == 10; }));
  const auto sleeps = rig.clock->sleeps();
  ASSERT_EQ(sleeps.size(), 12u);
  for (const auto& s : sleeps) EXPECT_EQ(s, std::chrono::nanoseconds(1s));
  EXPECT_EQ(rig.machine->started.size(), 10u);
  EXPECT_TRUE(wait_until([&] { return logs.contains("No valid uid, "); }));  // the start-up's own end
  EXPECT_FALSE(rig.client.running());
}

TEST(WhiteboardClient, AsRootWithoutADesktopUserTheOverlayRunsAsAChild) {
  Rig rig;
  rig.machine->user = "root";
  rig.machine->no_session_user = true;
  rig.start();
  EXPECT_EQ(rig.machine->started.size(), 2u);  // asked for the user, then as a child
  EXPECT_EQ(rig.machine->children, std::vector<pid_t>{4343});
}

TEST(WhiteboardClient, AnOverlayThatNeverAnswersEndsTheStartUpAfterTwentyTries) {
  Rig rig;
  struct Mute : Machine {
    vexo_common::Result<std::unique_ptr<OverlayConnection>> connect() override {
      std::lock_guard lk(mu);
      ++connects;
      return vexo_common::Err("Connection refused");
    }
  };
  auto mute = std::make_shared<Mute>();
  WhiteboardClient client(rig.clock, mute);
  client.add_peer("7-cursor");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mute->mu);
    return mute->connects == 21;
  }));
  ASSERT_TRUE(wait_until([&] { return rig.clock->sleeps().size() == 20; }));
  for (const auto& s : rig.clock->sleeps()) EXPECT_EQ(s, std::chrono::nanoseconds(300ms));
  EXPECT_FALSE(client.running());
}

}  // namespace
