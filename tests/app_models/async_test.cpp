// Observable values, tasks and the UI's schedulers.
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"

namespace app {
namespace {

TEST(AppObservable, NotifiesOnlyWhenTheValueChanges) {
  Observable<int> v(1);
  std::vector<int> seen;
  auto sub = v.listen([&](const int& x) { seen.push_back(x); });
  EXPECT_FALSE(v.set(1));
  EXPECT_TRUE(v.set(2));
  EXPECT_FALSE(v.set(2));
  EXPECT_TRUE(v.set(3));
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));

  // Containers compare by content: writing an equal map is no change.
  Observable<std::map<std::string, bool>> m;
  int changes = 0;
  auto msub = m.listen([&](const auto&) { ++changes; });
  EXPECT_TRUE(m.update([](auto& map) { map["a"] = true; }));
  EXPECT_FALSE(m.update([](auto& map) { map["a"] = true; }));
  EXPECT_FALSE(m.set({{"a", true}}));
  EXPECT_TRUE(m.update([](auto& map) { map.erase("a"); }));
  EXPECT_EQ(changes, 2);
}

TEST(AppObservable, SubscriptionsEndWithTheirHolderAndDuringARound) {
  Observable<int> v(0);
  std::vector<std::string> seen;
  Subscription second;
  auto first = v.listen([&](const int& x) {
    seen.push_back("first " + std::to_string(x));
    second.cancel();  // removes a listener that has not run yet in this round
  });
  second = v.listen([&](const int& x) { seen.push_back("second " + std::to_string(x)); });
  {
    auto third = v.listen([&](const int& x) { seen.push_back("third " + std::to_string(x)); });
    v.set(1);
  }
  v.set(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "third 1", "first 2"}));
  EXPECT_EQ(v.listener_count(), 1u);

  // A subscription that outlives its observable ends quietly.
  Subscription late;
  {
    Observable<int> gone(0);
    late = gone.listen([](const int&) {});
  }
  late.cancel();
}

TEST(AppObservable, ANestedSetEndsTheOlderRound) {
  Observable<int> v(0);
  std::vector<std::string> seen;
  auto a = v.listen([&](const int& x) {
    seen.push_back("a" + std::to_string(x));
    if (x == 1) v.set(2);
  });
  auto b = v.listen([&](const int& x) { seen.push_back("b" + std::to_string(x)); });
  v.set(1);
  // b never sees 1 after having seen 2.
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "b2"}));
}

TEST(AppObservable, AListenerMayDestroyTheObservable) {
  auto v = std::make_unique<Observable<int>>(0);
  int later_calls = 0;
  auto a = v->listen([&](const int&) { v.reset(); });
  auto b = v->listen([&](const int&) { ++later_calls; });
  v->set(1);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(later_calls, 0);
}

// ---- tasks --------------------------------------------------------------------------

Task<int> add_later(Task<int> a, Task<int> b) {
  const auto x = co_await a;
  const auto y = co_await b;
  if (!x || !y) co_return Err("an input failed");
  co_return *x + *y;
}

Task<int> throws_inside() {
  throw std::runtime_error("bad input");
  co_return 0;
}

TEST(AppTask, CoroutinesWaitForCompletersAndPassErrorsOn) {
  Completer<int> a, b;
  Task<int> sum = add_later(a.task(), b.task());
  EXPECT_FALSE(sum.done());
  a.complete(2);
  EXPECT_FALSE(sum.done());
  b.complete(40);
  ASSERT_TRUE(sum.done());
  EXPECT_EQ(**sum.result(), 42);

  // The first completion wins.
  b.complete(1);
  EXPECT_EQ(**sum.result(), 42);

  Completer<int> c;
  Task<int> failed = add_later(Task<int>::ready(1), c.task());
  c.complete(Err("no answer"));
  ASSERT_TRUE(failed.done());
  EXPECT_EQ(failed.result()->error(), "an input failed");

  Task<int> thrown = throws_inside();
  ASSERT_TRUE(thrown.done());
  EXPECT_EQ(thrown.result()->error(), "bad input");

  // then() runs at once for a finished task, later otherwise.
  std::vector<int> got;
  thrown.then([&](const Result<int>& r) { got.push_back(r ? *r : -1); });
  Completer<int> d;
  d.task().then([&](const Result<int>& r) { got.push_back(*r); });
  EXPECT_EQ(got, (std::vector<int>{-1}));
  d.complete(7);
  EXPECT_EQ(got, (std::vector<int>{-1, 7}));
}

struct Tracker {
  int* destroyed;
  ~Tracker() { ++*destroyed; }
};

Task<void> waits_on(Task<int> t, int* destroyed, bool* resumed) {
  Tracker local{destroyed};
  (void)co_await t;
  *resumed = true;
}

Task<void> waits_on_waiter(Task<void> t, int* destroyed, bool* resumed) {
  Tracker local{destroyed};
  (void)co_await t;
  *resumed = true;
}

TEST(AppTask, AbandonedWorkIsDroppedNotResumed) {
  int destroyed = 0;
  bool inner_resumed = false, outer_resumed = false;
  {
    Completer<int> reply;
    Task<void> inner = waits_on(reply.task(), &destroyed, &inner_resumed);
    waits_on_waiter(inner, &destroyed, &outer_resumed).detach();
    EXPECT_EQ(destroyed, 0);
  }  // the last completer goes without an answer (a closed reply port)
  EXPECT_EQ(destroyed, 2);  // both frames, with their locals
  EXPECT_FALSE(inner_resumed);
  EXPECT_FALSE(outer_resumed);

  // Waiting for work that was dropped before the wait drops the waiter too.
  Task<int> orphan = Completer<int>().task();
  waits_on(orphan, &destroyed, &inner_resumed).detach();
  EXPECT_EQ(destroyed, 3);
  EXPECT_FALSE(inner_resumed);
}

// A value that counts its copies, as a listing of many entries would cost.
struct Counted {
  std::vector<int> rows;
  int* copies = nullptr;
  Counted(std::vector<int> r, int* c) : rows(std::move(r)), copies(c) {}
  Counted(const Counted& o) : rows(o.rows), copies(o.copies) { ++*copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& o) {
    rows = o.rows;
    copies = o.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
};

Task<Counted> relayed(Completer<Counted> from) { co_return co_await from.task(); }
Task<Counted> relayed_in_place(Task<Counted> from) { co_return co_await std::move(from); }
Task<void> keep(Task<Counted> from, std::vector<std::size_t>* sizes) {
  auto r = co_await std::move(from);
  sizes->push_back(r ? r->rows.size() : 0);
}

// A result is handed on, not copied, to a waiter that is its only reader
// (awaiting in place a finished coroutine or a spent completer); any other
// reader that could still look (a second waiter, a kept handle, a completer
// that lives on) makes the waiter copy it, and still reads it whole.
TEST(AppTask, ASoleWaiterTakesTheResultOthersCopyIt) {
  int copies = 0;
  std::vector<std::size_t> sizes;
  {
    Completer<Counted> reply;
    keep(relayed_in_place(reply.task()), &sizes).detach();
    reply.finish(Counted({1, 2, 3}, &copies));
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3}));
  }
  {
    // Two waiters of one spent completer: the first copies, the last takes.
    Completer<Counted> reply;
    keep(reply.task(), &sizes).detach();
    keep(reply.task(), &sizes).detach();
    reply.finish(Counted({1, 2}, &copies));
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2, 2}));
  }
  copies = 0;
  {
    // A completer that lives on can still be asked for its task.
    Completer<Counted> reply;
    keep(reply.task(), &sizes).detach();
    reply.complete(Counted({1}, &copies));
    EXPECT_EQ(copies, 1);
    Task<Counted> later = reply.task();
    ASSERT_TRUE(later.done());
    EXPECT_EQ((*later.result())->rows.size(), 1u);
  }
  copies = 0;
  {
    // A kept handle of the coroutine's task still reads the result.
    Completer<Counted> reply;
    Task<Counted> handle = relayed(reply);
    keep(handle, &sizes).detach();
    reply.finish(Counted({1, 2, 3, 4}, &copies));
    EXPECT_EQ(copies, 2);  // into the coroutine (the completer's task was a named one) and out of it
    ASSERT_TRUE(handle.done());
    EXPECT_EQ((*handle.result())->rows.size(), 4u);
    // Awaited in place once finished, with no other handle: taken.
    copies = 0;
    keep(std::move(handle), &sizes).detach();
    EXPECT_EQ(copies, 0);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2, 2, 1, 4, 4}));
}

// A task let go still has its failure heard: one log line, named by what the
// task does or by where it was let go, the error cut short at a character;
// a success or dropped work logs nothing.
TEST(AppTask, ADetachedTaskLogsItsFailure) {
  std::vector<std::string> lines;
  const auto previous = set_debug_print_sink([&](const std::string& line) { lines.push_back(line); });
  Completer<int> named, unnamed, fine, huge;
  huge.task().detachLogged("reading the address book");
  huge.complete(Err(std::string(1023, 'x') + "\xc3\xa9" + std::string(1 << 20, 'y')));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "reading the address book failed: " + std::string(1023, 'x'));
  lines.clear();
  named.task().detachLogged("refreshing the peers");
  unnamed.task().detachLogged();
  const int line = __LINE__ - 1;
  fine.task().detachLogged("never failing");
  Completer<int>().task().detachLogged("dropped");
  EXPECT_TRUE(lines.empty());  // nothing before the results
  named.complete(Err("offline"));
  unnamed.complete(Err("closed port"));
  fine.complete(7);
  set_debug_print_sink(previous);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "refreshing the peers failed: offline");
  EXPECT_NE(lines[1].find("async_test.cpp:" + std::to_string(line) + " failed: closed port"), std::string::npos)
      << lines[1];
}

// ---- schedulers -----------------------------------------------------------------------

TEST(AppManualScheduler, RunsTimersInDueOrderAndMovesBothClocks) {
  ManualScheduler s;
  const auto start_wall = s.unix_ms();
  std::vector<std::string> ran;
  s.schedule(Millis(30), [&] { ran.push_back("30"); });
  s.schedule(Millis(10), [&] {
    ran.push_back("10");
    s.schedule(Millis(0), [&] { ran.push_back("10+0"); });
  });
  const auto cancelled = s.schedule(Millis(20), [&] { ran.push_back("20"); });
  Timer every(s, s.schedule(Millis(15), [&] { ran.push_back("tick " + std::to_string(s.monotonic_ms())); }, true));
  s.schedule(Millis(0), [&] { ran.push_back("0"); });
  EXPECT_TRUE(ran.empty());  // nothing runs inside schedule()
  s.cancel(cancelled);
  s.advance(Millis(30));
  EXPECT_EQ(ran, (std::vector<std::string>{"0", "10", "10+0", "tick 15", "30", "tick 30"}));
  EXPECT_EQ(s.monotonic_ms(), 30);
  EXPECT_EQ(s.unix_ms(), start_wall + 30);
  every.cancel();
  s.advance(Millis(100));
  EXPECT_EQ(ran.size(), 6u);
  EXPECT_EQ(s.pending(), 0u);
}

Task<void> sleeps(Scheduler& s, std::vector<std::string>* log) {
  log->push_back("before");
  const auto slept = co_await delay(s, Millis(120));
  log->push_back(slept ? "after" : "failed");
}

TEST(AppManualScheduler, DelayResumesWhenItsTimeHasCome) {
  ManualScheduler s;
  std::vector<std::string> log;
  sleeps(s, &log).detach();
  s.advance(Millis(119));
  EXPECT_EQ(log, (std::vector<std::string>{"before"}));
  s.advance(Millis(1));
  EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
}

// On a real GLib main context (no display needed): zero-delay work runs on a
// later loop iteration, cancelled timers never run, and a scheduler that goes
// away drops the work that waited on its timers.
TEST(AppGlibScheduler, RunsOnTheLoopAndDropsWorkWhenDestroyed) {
  std::vector<std::string> ran;
  auto s = std::make_unique<GlibScheduler>();
  s->schedule(Millis(0), [&] { ran.push_back("first"); });
  const auto cancelled = s->schedule(Millis(0), [&] { ran.push_back("cancelled"); });
  s->schedule(Millis(0), [&] { ran.push_back("second"); });
  s->cancel(cancelled);
  EXPECT_TRUE(ran.empty());
  while (ran.size() < 2) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  // A repeating timer may cancel itself from its own callback.
  int ticks = 0;
  Scheduler::TimerId self = 0;
  self = s->schedule(Millis(1), [&] {
    if (++ticks == 3) s->cancel(self);
  }, true);
  while (ticks < 3) g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ticks, 3);

  int destroyed = 0;
  bool resumed = false;
  auto wait_long = [&]() -> Task<void> {
    Tracker local{&destroyed};
    (void)co_await delay(*s, Millis(3'600'000));
    resumed = true;
  };
  wait_long().detach();
  EXPECT_GT(s->monotonic_ms(), 0);
  EXPECT_GT(s->unix_ms(), 1'600'000'000'000);
  s.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace app
