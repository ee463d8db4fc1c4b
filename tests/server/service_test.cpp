// The service registry and the service worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "peer_sender_calls.h"
#include "message.pb.h"
#include "server/services/host_context.h"
#include "server/services/registry.h"
#include "server/services/service.h"
#include "test_support.h"
#include "vexo_common/clock.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using server::ConnHandle;
using server::ServiceCore;
using server::SharedMessage;

// A connection's queue as a test sees it.
struct ServiceInbox {
  std::mutex mu;
  std::vector<SharedMessage> items;
  testsupport::PeerCall sender() {
    return [this](SharedMessage m) {
      std::lock_guard lk(mu);
      items.push_back(std::move(m));
    };
  }
  std::vector<SharedMessage> snapshot() {
    std::lock_guard lk(mu);
    return items;
  }
};

ConnHandle service_handle(std::int32_t id, ServiceInbox& normal, ServiceInbox& video) {
  return testsupport::conn_handle(id, normal.sender(), video.sender());
}

SharedMessage tagged(const std::string& text) {
  auto m = std::make_shared<jqb::Message>();
  m->mutable_misc()->set_elevation_response(text);
  return m;
}

// A service that counts the calls the registry makes.
class CountingService final : public server::Service {
 public:
  CountingService(std::string name, std::shared_ptr<std::atomic<int>> drops) : name_(std::move(name)), drops_(drops) {}
  ~CountingService() override {
    if (drops_) ++*drops_;
  }
  std::string name() const override { return name_; }
  void on_subscribe(ConnHandle c) override {
    ++subscribes;
    subs.insert(c.id);
  }
  void on_unsubscribe(std::int32_t id) override {
    ++unsubscribes;
    subs.erase(id);
  }
  bool is_subscribed(std::int32_t id) const override { return subs.contains(id); }
  bool ok() const override { return true; }
  void join() override {}
  int subscribes = 0, unsubscribes = 0;
  std::set<std::int32_t> subs;

 private:
  std::string name_;
  std::shared_ptr<std::atomic<int>> drops_;
};

TEST(ServiceRegistry, SubscribeRoutesOnlyChangesAndReplacedServicesAreDropped) {
  auto shared = server::Server::create_empty(1000);
  auto& reg = shared->value;
  auto drops = std::make_shared<std::atomic<int>>(0);
  auto svc = std::make_unique<CountingService>("audio", drops);
  auto* audio = svc.get();
  reg.add_service(std::move(svc));
  ServiceInbox n, v;
  reg.subscribe("audio", service_handle(7, n, v), true);
  reg.subscribe("audio", service_handle(7, n, v), true);
  EXPECT_EQ(audio->subscribes, 1);
  reg.subscribe("audio", service_handle(8, n, v), false);
  EXPECT_EQ(audio->unsubscribes, 0);
  reg.subscribe("nothing-here", service_handle(7, n, v), true);  // no such service: nothing happens
  reg.subscribe("audio", service_handle(7, n, v), false);
  EXPECT_EQ(audio->unsubscribes, 1);

  reg.add_service(std::make_unique<CountingService>("audio", drops));
  EXPECT_EQ(reg.services.size(), 1u);
  EXPECT_EQ(drops->load(), 1);
}

TEST(ServiceRegistry, VideoSubscriptionsSwitchIncludeOrExclude) {
  auto shared = server::Server::create_empty(1000);
  auto& reg = shared->value;
  std::map<std::string, CountingService*> s;
  for (const char* name : {"monitor0", "monitor1", "camera0", "camera", "monitor", "audio"}) {
    auto svc = std::make_unique<CountingService>(name, nullptr);
    s[name] = svc.get();
    reg.add_service(std::move(svc));
  }
  ServiceInbox n, v;
  for (const char* name : {"monitor0", "camera0", "audio", "camera"}) reg.subscribe(name, service_handle(1, n, v), true);

  reg.set_video_subscriptions(service_handle(1, n, v), false, {1}, true, true);
  EXPECT_TRUE(s["monitor1"]->is_subscribed(1));
  EXPECT_FALSE(s["monitor0"]->is_subscribed(1));
  EXPECT_FALSE(s["camera0"]->is_subscribed(1));
  EXPECT_FALSE(s["camera"]->is_subscribed(1));  // "camera" alone is a video service
  EXPECT_TRUE(s["audio"]->is_subscribed(1));    // untouched
  EXPECT_EQ(s["monitor"]->subscribes + s["monitor"]->unsubscribes, 0);  // matches no wanted name

  // include only adds; exclude only removes the others; an empty list wants nothing.
  reg.set_video_subscriptions(service_handle(1, n, v), true, {0}, true, false);
  EXPECT_TRUE(s["camera0"]->is_subscribed(1));
  EXPECT_TRUE(s["monitor1"]->is_subscribed(1));
  reg.set_video_subscriptions(service_handle(1, n, v), false, {}, false, true);
  EXPECT_FALSE(s["camera0"]->is_subscribed(1));
  EXPECT_FALSE(s["monitor1"]->is_subscribed(1));
  EXPECT_TRUE(s["audio"]->is_subscribed(1));
}

TEST(ServiceRegistry, CreateRegistersFixedServicesAndStartsIdsInRange) {
  for (int i = 0; i < 20; ++i) {
    auto shared = server::Server::create(std::make_shared<server::HostContext>());
    EXPECT_GE(shared->value.id_count, 1);
    EXPECT_LE(shared->value.id_count, 1999);
    for (const char* name : {"audio", "display", "clipboard", "file-clipboard", "mouse_cursor", "mouse_pos"}) {
      EXPECT_TRUE(shared->value.services.contains(name)) << name;
    }
  }
  // A Wayland session has no window focus to follow; the fixed services
  // start idle, with nobody subscribed.
  for (const auto& [display_server, with_focus] : {std::pair{"x11", true}, std::pair{"wayland", false}}) {
    SCOPED_TRACE(display_server);
    testsupport::ScopedEnv forced("NORVALIS_FORCED_DISPLAY_SERVER", display_server);
    auto shared = server::Server::create(std::make_shared<server::HostContext>());
    const auto& services = shared->value.services;
    EXPECT_EQ(services.contains("window_focus"), with_focus);
    EXPECT_EQ(services.size(), with_focus ? 7u : 6u);
    for (const auto& [name, service] : services) {
      EXPECT_FALSE(service->ok()) << name;
      EXPECT_FALSE(service->is_subscribed(shared->value.id_count + 1)) << name;
    }
  }
  auto shared = server::Server::create_empty(INT32_MAX);
  EXPECT_EQ(shared->value.next_connection_id(), INT32_MIN);
}

TEST(ServiceCoreTest, CommitMovesWaitingSubscribersAndTheNewHandleWins) {
  auto core = std::make_shared<ServiceCore>("monitor0", true);
  ServiceInbox old_n, old_v, new_n, new_v;
  core->subscribers.emplace(5, service_handle(5, old_n, old_v));
  core->new_subscribers.emplace(5, service_handle(5, new_n, new_v));
  core->new_subscribers.emplace(6, service_handle(6, new_n, new_v));
  ServiceCore::commit_new_subscribers(core);
  EXPECT_TRUE(core->new_subscribers.empty());
  ASSERT_EQ(core->subscribers.size(), 2u);
  core->broadcast(tagged("frame"));
  EXPECT_TRUE(old_v.snapshot().empty());
  EXPECT_EQ(new_v.snapshot().size(), 2u);  // ids 5 and 6, both on the new inbox (video queue)
  EXPECT_TRUE(new_n.snapshot().empty());
  // Committing with nobody waiting changes nothing.
  ServiceCore::commit_new_subscribers(core);
  EXPECT_EQ(core->subscribers.size(), 2u);
}

// The sleeps of a manual clock in whole milliseconds.
std::vector<long> sleeps_ms(const vexo_common::ManualClock& clock) {
  std::vector<long> out;
  for (auto d : clock.sleeps()) out.push_back(long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  return out;
}

// One run of a worker loop test: how long it takes, how it ends and whether
// a new viewer subscribes while it goes on.
struct LoopRun {
  long ms = 0;
  vexo_common::Status ended;
  bool newcomer = false;
};

// Runs the worker loop of a subscribed service `name` on a manual clock
// through `runs`; after the last run the service is stopped. The loop's
// sleeps between the runs, in milliseconds.
std::vector<long> loop_sleeps(const char* name, const std::vector<LoopRun>& runs) {
  auto core = std::make_shared<ServiceCore>(name, true);
  ServiceInbox n, v;
  core->on_subscribe(service_handle(1, n, v));
  vexo_common::ManualClock clock;
  std::size_t run = 0;
  std::int32_t next_id = 2;
  server::service_worker_loop(
      core,
      [&](std::shared_ptr<ServiceCore> c) -> vexo_common::Status {
        const LoopRun& r = runs[run];
        clock.advance(std::chrono::milliseconds(r.ms));
        if (r.newcomer) c->on_subscribe(service_handle(next_id++, n, v));
        if (++run == runs.size()) {
          std::unique_lock lk(c->lock);
          c->active = false;
        }
        return r.ended;
      },
      clock);
  return sleeps_ms(clock);
}

// The same where run i takes run_ms[i] and every run ends with `ended`.
std::vector<long> loop_sleeps(const char* name, const std::vector<long>& run_ms, const vexo_common::Status& ended) {
  std::vector<LoopRun> runs;
  for (long ms : run_ms) runs.push_back({ms, ended, false});
  return loop_sleeps(name, runs);
}

TEST(ServiceWorkerLoop, BackOffDoublesToOneSecondAndResetsAfterALongRun) {
  struct Row {
    std::vector<long> run_ms;  // how long each run takes before failing
    std::vector<long> sleeps;  // the loop's sleeps, in order
  };
  const std::vector<Row> rows = {
      {{0, 0, 0, 0, 0, 0, 0},
       {60, 30, 120, 30, 240, 30, 480, 30, 960, 30, 1000, 30, 1000, 30}},
      {{0, 0, 1500, 0}, {60, 30, 120, 30, 30, 30, 60, 30}},
      {{0, 1000}, {60, 30, 120, 30}},  // exactly one second still doubles
  };
  for (const auto& row : rows) {
    EXPECT_EQ(loop_sleeps("audio", row.run_ms, vexo_common::Err("capture failed")), row.sleeps);
  }
}

// A run that ends with SWITCH is followed by the next one without pause;
// a second quick SWITCH right after such a restart backs off as an error
// does, so a run that keeps switching does not spin.
TEST(ServiceWorkerLoop, SwitchRestartsAtOnceButRepeatedQuickSwitchesBackOff) {
  struct Row {
    std::vector<long> run_ms;
    std::vector<long> sleeps;
  };
  const std::vector<Row> rows = {
      {{0}, {}},
      {{0, 0, 0, 0}, {60, 30, 120, 30}},
      // A long run ends in a restart without pause and starts the back-off afresh.
      {{0, 0, 1500, 0}, {60, 30, 60, 30}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(loop_sleeps("monitor0", row.run_ms, vexo_common::Err(vexo_common::ErrorKind::NeedSwitch, "SWITCH")),
              row.sleeps)
        << row.run_ms.size() << " runs";
  }
}

// A viewer leaving and the next arriving within a short session rebuilds the
// run (the newcomer's arrival, then its refresh): those restarts follow the
// peers, so they never wait and leave the back-off where it was. A capture
// that keeps failing backs off whoever arrives meanwhile.
TEST(ServiceWorkerLoop, RestartsForANewcomerGoAtOnceAndAFailingRunStillBacksOff) {
  const vexo_common::Status sw = vexo_common::Err(vexo_common::ErrorKind::NeedSwitch, "SWITCH");
  const vexo_common::Status failed = vexo_common::Err("capture failed");
  struct Row {
    const char* what;
    std::vector<LoopRun> runs;
    std::vector<long> sleeps;
  };
  const std::vector<Row> rows = {
      {"short sessions: arrival, refresh, arrival, refresh, arrival",
       {{150, sw, true}, {20, sw}, {150, sw, true}, {20, sw}, {150, sw, true}},
       {}},
      {"a newcomer's restart keeps the back-off where it was",
       {{0, sw}, {0, sw}, {0, sw, true}, {0, sw}, {0, sw}},
       {60, 30, 120, 30}},
      {"a failing capture backs off although viewers arrive",
       {{0, failed, true}, {0, failed, true}, {0, failed, true}},
       {60, 30, 120, 30, 240, 30}},
  };
  for (const auto& row : rows) EXPECT_EQ(loop_sleeps("monitor0", row.runs), row.sleeps) << row.what;
}

// A service nobody subscribes to never runs its body and does not poll: its
// worker sleeps until a subscriber wakes it, then runs at once.
TEST(ServiceWorkerLoop, IdleServiceSleepsUntilASubscriberWakesIt) {
  auto core = std::make_shared<ServiceCore>("clipboard", false);
  vexo_common::ManualClock clock;
  std::atomic<int> runs{0};
  std::thread worker([&] {
    server::service_worker_loop(
        core,
        [&](std::shared_ptr<ServiceCore> c) {
          ++runs;
          std::unique_lock lk(c->lock);
          c->active = false;
          return vexo_common::Ok();
        },
        clock);
  });
  // Idle for a while (the manual clock moves on with every idle wait).
  const auto start = clock.now();
  ASSERT_TRUE(testsupport::wait_until([&] { return clock.now() - start >= 5s; }, 20s));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(clock.sleeps().empty()) << "an idle service waits on its wake-up, not in short sleeps";
  ServiceInbox n, v;
  core->on_subscribe(service_handle(1, n, v));
  worker.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ServiceWorkerThread, NewSubscriberGetsSnapshotBeforeAnyBroadcast) {
  // A body in the shape of the media services: snapshot for the waiting
  // subscribers, commit, then updates to the live ones.
  std::atomic<int> seq{0};
  auto svc = server::CoreService::start("monitor0", true, [&](std::shared_ptr<ServiceCore> core) {
    while (core->ok()) {
      bool waiting;
      {
        std::shared_lock lk(core->lock);
        waiting = !core->new_subscribers.empty();
      }
      if (waiting) {
        core->send_to_new_subscribers(tagged("snapshot"));
        ServiceCore::commit_new_subscribers(core);
      }
      core->broadcast(tagged("update" + std::to_string(seq++)));
      std::this_thread::sleep_for(1ms);
    }
    return vexo_common::Ok();
  });
  ServiceInbox n1, v1, n2, v2;
  svc->on_subscribe(service_handle(1, n1, v1));
  ASSERT_TRUE(testsupport::wait_until([&] { return v1.snapshot().size() > 5; }));
  svc->on_subscribe(service_handle(2, n2, v2));  // arrives while the body runs
  ASSERT_TRUE(testsupport::wait_until([&] { return v2.snapshot().size() > 5; }));
  svc->join();
  for (auto* inbox : {&v1, &v2}) {
    auto items = inbox->snapshot();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front()->misc().elevation_response(), "snapshot");
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_NE(items[i]->misc().elevation_response(), "snapshot");
  }
  EXPECT_TRUE(n1.snapshot().empty());
}

TEST(ServiceWorkerThread, JoinWaitsForTheRunningBodyThenTheLoopExits) {
  std::atomic<bool> body_started{false}, body_returned{false};
  auto svc = server::CoreService::start("audio", true, [&](std::shared_ptr<ServiceCore> core) {
    body_started = true;
    while (core->ok()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    body_returned = true;
    return vexo_common::Ok();
  });
  ServiceInbox n, v;
  svc->on_subscribe(service_handle(1, n, v));
  ASSERT_TRUE(testsupport::wait_until([&] { return svc->ok(); }));
  // The worker may pick the subscriber up a little later on a loaded machine:
  // join only once the body runs, so that join has a body to wait for.
  ASSERT_TRUE(testsupport::wait_until([&] { return body_started.load(); }));
  svc->join();
  EXPECT_TRUE(body_returned.load());
}

}  // namespace
}  // namespace servertest
