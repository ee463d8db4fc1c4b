// The threading kit: owned threads with a stop request, one-shot results
// across threads and tasks, and background jobs that are joined.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/loop_thread.h"
#include "vexo_common/one_shot.h"
#include "vexo_common/result.h"
#include "vexo_common/thread.h"

namespace vexo_common {
namespace {

using namespace std::chrono_literals;
using async_util::block_on;

TEST(Thread, DestructionStopsAWaitingBodyAndJoinsIt) {
  auto clock = system_clock();
  std::atomic<bool> ended{false};
  std::atomic<bool> saw_stop{false};
  {
    Thread t("kit-waiter", [&](const StopToken& stop) {
      // Far longer than any test: only the stop request ends this wait.
      saw_stop = stop.wait_for(*clock, 1h);
      ended = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  // The destructor returned only after the body did.
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(saw_stop.load());

  // A body without a token; a moved thread is joined by its new owner.
  std::atomic<int> runs{0};
  Thread a("kit-a", [&] { ++runs; });
  Thread b = std::move(a);
  EXPECT_FALSE(a.joinable());
  b = Thread("kit-c", [&] { ++runs; });  // joins the first before taking the second
  b.join();
  EXPECT_EQ(runs.load(), 2);
}

TEST(Thread, ABodyThatDropsItsOwnThreadEndsWithoutJoiningItself) {
  // The body is handed its own Thread and drops it: that destructor runs on
  // the thread itself and must neither join it nor abort.
  auto own = std::make_shared<Channel<std::unique_ptr<Thread>>>();
  auto [promise, future] = one_shot<bool>();
  own->send(std::make_unique<Thread>("kit-self", [own, p = std::move(promise)]() mutable {
    auto self = own->receive_blocking();
    self->reset();
    p.set(true);
  }));
  EXPECT_EQ(future.wait(), std::optional<bool>(true));
}

TEST(Thread, AThreadThatDroppedItsOwnerIsStillWaitedForAtExit) {
  // Its handle goes to the kit's joiner, so the process's exit waits for the
  // rest of its body instead of cutting it off.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto own = std::make_shared<Channel<std::unique_ptr<Thread>>>();
        Channel<bool> dropped;
        own->send(std::make_unique<Thread>("kit-orphan", [own, &dropped] {
          auto self = own->receive_blocking();
          self->reset();
          dropped.send(true);
          std::this_thread::sleep_for(200ms);  // still running when main exits
          std::fputs("the body ran to its end\n", stderr);
        }));
        (void)dropped.receive_blocking();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "the body ran to its end");
}

TEST(Thread, AThrowingBodyEndsItsThreadOnly) {
  std::atomic<bool> after{false};
  {
    Thread t("kit-throw", [] { throw std::runtime_error("boom"); });
  }
  after = true;
  EXPECT_TRUE(after.load());
}

TEST(OneShot, HandsAValueAcrossThreadsToAThreadAndToATask) {
  {
    auto [promise, future] = one_shot<std::string>();
    Thread producer("kit-prod", [p = std::move(promise)]() mutable { p.set("from a thread"); });
    EXPECT_EQ(future.wait(), std::optional<std::string>("from a thread"));
    EXPECT_FALSE(future.ready());  // taken
  }
  {
    boost::asio::io_context io;
    auto [promise, future] = one_shot<int>();
    auto p = std::make_shared<Promise<int>>(std::move(promise));
    Thread producer("kit-prod", [p](const StopToken& stop) {
      (void)stop.wait_for(*system_clock(), 5ms);
      p->set(42);
      EXPECT_FALSE(p->set(43));  // only the first value counts
    });
    auto got = block_on(io, [](Future<int> f) -> Task<std::optional<int>> { co_return co_await f.get(); }(future));
    EXPECT_EQ(got, std::optional<int>(42));
  }
}

TEST(OneShot, ADeadlineThatPassesEndsTheWaitWithoutAValue) {
  auto clock = std::make_shared<ManualClock>();
  {
    auto [promise, future] = one_shot<int>();
    // A thread's wait ends when the clock reaches the deadline, and only then.
    std::atomic<bool> done{false};
    const auto deadline = clock->now() + 30s;
    Thread waiter("kit-wait", [&, f = std::move(future)]() mutable {
      EXPECT_EQ(f.wait_until(*clock, deadline), std::nullopt);
      EXPECT_GE(clock->now(), deadline);
      done = true;
    });
    clock->advance(29s);
    EXPECT_FALSE(done.load());
    while (!done) {
      clock->advance(1s);
      std::this_thread::yield();
    }
    promise.set(7);  // too late: nobody takes it
  }
  {
    // Past the deadline a value is late even when it is there; it stays
    // for a wait without one.
    auto [promise, future] = one_shot<int>();
    promise.set(7);
    EXPECT_EQ(future.wait_until(*clock, clock->now() - 1s), std::nullopt);
    EXPECT_EQ(future.wait_until(*clock, clock->now() + 1s), std::optional<int>(7));
  }
  {
    // A task's wait ends when the clock reaches the deadline.
    boost::asio::io_context io;
    auto [promise, future] = one_shot<int>();
    std::atomic<bool> waiting{false};
    Thread advancer("kit-adv", [&](const StopToken& stop) {
      while (!waiting) std::this_thread::yield();
      while (!stop.stop_requested()) {
        clock->advance(1s);
        (void)stop.wait_for(*system_clock(), 1ms);
      }
    });
    const auto deadline = clock->now() + 10s;
    auto got = block_on(io, [&]() -> Task<std::optional<int>> {
      waiting = true;
      co_return co_await future.get_until(clock, deadline);
    }());
    EXPECT_EQ(got, std::nullopt);
    EXPECT_GE(clock->now(), deadline);
    (void)promise;
  }
}

TEST(OneShot, DroppingThePromiseEndsEveryWait) {
  {
    auto [promise, future] = one_shot<int>();
    auto p = std::make_unique<Promise<int>>(std::move(promise));
    Thread dropper("kit-drop", [&p](const StopToken& stop) {
      (void)stop.wait_for(*system_clock(), 5ms);
      p.reset();  // the producer is torn down before it has a value
    });
    EXPECT_EQ(future.wait(), std::nullopt);
  }
  {
    boost::asio::io_context io;
    auto [promise, future] = one_shot<int>();
    auto p = std::make_shared<std::optional<Promise<int>>>(std::move(promise));
    Thread dropper("kit-drop", [p] { p->reset(); });
    auto got = block_on(io, future.get());
    EXPECT_EQ(got, std::nullopt);
  }
}

TEST(Background, JobsRunOneAfterAnother) {
  auto [promise, future] = one_shot<int>();
  auto p = std::make_shared<Promise<int>>(std::move(promise));
  run_in_background("kit-job", [p] { p->set(1); });
  EXPECT_EQ(future.wait(), std::optional<int>(1));
  // Many in a row: ended jobs are joined as new ones start.
  for (int i = 0; i < 50; ++i) {
    auto [pi, fi] = one_shot<int>();
    auto shared = std::make_shared<Promise<int>>(std::move(pi));
    run_in_background("kit-job", [shared, i](const StopToken& stop) {
      EXPECT_FALSE(stop.stop_requested());
      shared->set(i);
    });
    ASSERT_EQ(fi.wait(), std::optional<int>(i));
  }
}

// Blocking work a task waits for: the job's value reaches the task, and a job
// that throws gives none as soon as it ends.
TEST(Background, InBackgroundGivesTheJobsValueOrNoneWhenItThrows) {
  boost::asio::io_context io;
  auto value = in_background("kit-job", [] { return std::string("done"); });
  auto got = block_on(io, [](Future<std::string> f) -> Task<std::optional<std::string>> { co_return co_await f.get(); }(
                              std::move(value)));
  EXPECT_EQ(got, std::optional<std::string>("done"));
  auto thrown = in_background("kit-job", []() -> int { throw std::runtime_error("broken"); });
  EXPECT_EQ(thrown.wait(), std::nullopt);
  // A job that owns what it works on.
  auto moved = in_background("kit-job", [owned = std::make_unique<int>(7)] { return *owned; });
  EXPECT_EQ(moved.wait(), std::optional<int>(7));
}

std::atomic<bool> g_running_job_stopped{false};

TEST(Background, AQuickExitStopsTheRunningJobsAndJoinsTheEndedOnes) {
  // The host ends by quick_exit, which destroys no statics: the kit's exit
  // hook joins the jobs that ended (a thread left unjoined is a leak) and
  // asks the running ones to stop, without waiting for them. A hook
  // registered before the kit's runs after it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::at_quick_exit([] {
          while (!g_running_job_stopped.load()) std::this_thread::yield();
          std::fputs("the running job heard the stop\n", stderr);
        });
        auto ended = one_shot<bool>();
        auto p = std::make_shared<Promise<bool>>(std::move(ended.first));
        run_in_background("kit-ended", [p] { p->set(true); });
        (void)ended.second.wait();
        run_in_background("kit-running", [](const StopToken& stop) {
          if (stop.wait_for(*system_clock(), 1h)) g_running_job_stopped = true;
        });
        std::quick_exit(0);
      },
      ::testing::ExitedWithCode(0), "the running job heard the stop");
}

// A loop thread runs its task on a loop of its own; dropping it stops the
// loop, joins the thread and drops the task still waiting there, even when
// the drop comes before the loop ever ran.
TEST(LoopThread, DroppingItStopsTheLoopJoinsAndDropsTheWaitingTask) {
  struct Dropped {
    std::atomic<bool>& flag;
    ~Dropped() { flag = true; }
  };
  std::atomic<bool> dropped{false};
  Channel<bool> started, never;
  {
    LoopThread loop("kit-loop", [&]() -> Task<void> {
      Dropped guard{dropped};
      started.send(true);
      (void)co_await never.receive();
    });
    ASSERT_TRUE(started.receive_blocking());
    EXPECT_FALSE(dropped.load());
  }
  EXPECT_TRUE(dropped.load()) << "the task's frame went with the loop";

  for (int i = 0; i < 20; ++i) {
    LoopThread quick("kit-loop", [&]() -> Task<void> { (void)co_await never.receive(); });
  }  // each drop ends its loop, whether its thread ran it yet or not

  // A task that ends ends its loop's thread; the drop afterwards only joins.
  Channel<bool> done;
  LoopThread ends("kit-loop", [&]() -> Task<void> {
    done.send(true);
    co_return;
  });
  EXPECT_TRUE(done.receive_blocking());
}

// A loop made and run beforehand (a listener bound on it by block_on, as the
// main channel's is) still runs the loop thread's task: a run that returned
// leaves a loop stopped until it is restarted.
TEST(LoopThread, RunsItsTaskOnALoopThatRanBefore) {
  auto io = std::make_shared<boost::asio::io_context>();
  EXPECT_EQ(async_util::block_on(*io, []() -> Task<int> { co_return 7; }()), 7);
  ASSERT_TRUE(io->stopped());
  Channel<bool> ran;
  LoopThread loop("kit-loop", io, [&]() -> Task<void> {
    ran.send(true);
    co_return;
  });
  // A loop left stopped returns from its run at once: the task never comes.
  EXPECT_TRUE(ran.receive_for(*system_clock(), std::chrono::seconds(30)));
}

// The name of the thread a task runs on.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A blocking call runs its task on the kit's loop (not on a loop made for
// it on the caller's thread), gives its value or its exception, and serves
// callers on several threads at once, a task that waits for another caller's
// included.
TEST(RunBlocking, RunsTheTaskOnTheKitsLoopAndGivesItsValueOrItsException) {
  EXPECT_EQ(run_blocking([]() -> Task<std::string> { co_return thread_name(); }()), "blocking-call");
  auto moved = run_blocking([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); }());
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 7);
  bool ran = false;
  run_blocking([](bool& ran) -> Task<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_TRUE(ran);
  EXPECT_THROW(run_blocking([](bool fail) -> Task<int> {
                 if (fail) throw std::runtime_error("broken");
                 co_return 0;
               }(true)),
               std::runtime_error);
  EXPECT_EQ(run_blocking([]() -> Task<Result<int>> { co_return Err("refused"); }()).error(), "refused");

  // Each caller waits for a value the other one sends: both must be running.
  Channel<int> to_second, to_first;
  std::optional<int> second_got;
  Thread second("kit-caller", [&] {
    second_got = run_blocking([&]() -> Task<std::optional<int>> {
      to_first.send(1);
      co_return co_await to_second.receive();
    }());
  });
  EXPECT_EQ(run_blocking([&]() -> Task<std::optional<int>> {
              auto got = co_await to_first.receive();
              to_second.send(2);
              co_return got;
            }()),
            1);
  second.join();
  EXPECT_EQ(second_got, 2);
}

// From a task on the kit's loop itself the call cannot wait for the loop:
// it runs the task on its own thread and still gives the value.
TEST(RunBlocking, ACallFromTheKitsOwnLoopRunsOnItsThread) {
  const auto inner = run_blocking([]() -> Task<std::string> {
    co_return run_blocking([]() -> Task<std::string> { co_return thread_name() + "/inner"; }());
  }());
  EXPECT_EQ(inner, "blocking-call/inner");
}

}  // namespace
}  // namespace vexo_common
