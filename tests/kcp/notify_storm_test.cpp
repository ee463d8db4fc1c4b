// The wake-up the KCP layer waits on, on a runtime of several threads: waits
// that lose a select with a timer on their own strands while two other
// threads keep waking them (the host's UDP way crashed on such a runtime
// when its KCP waits ran outside a strand), and a single wake-up after that
// storm still reaches every waiter.
#include "vexo_common/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vexo_common/async_util.h"

namespace {

namespace asio = boost::asio;
using vexo_common::Task;

TEST(NotifyStorm, CancelledWaitsNeverRaceWakeUpsOfOtherThreadsAndTheLastWakeUpIsNotLost) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 3000;
  // Declared before the runtime: they outlive every task it might still hold.
  vexo_common::Notify wake;
  std::atomic<int> rounds_done{0}, finished{0};
  std::atomic<bool> released{false};
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { io.run(); });
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> Task<void> {
          using namespace vexo_common::async_util::operators;
          auto ex = co_await asio::this_coro::executor;
          auto w = wake.register_waiter(ex);
          for (int i = 0; i < kRounds; ++i) {
            // Either branch may win; the loser is cancelled on this strand.
            asio::steady_timer timer(ex, std::chrono::microseconds(i % 40));
            co_await (w.wait() || timer.async_wait(asio::use_awaitable));
          }
          ++rounds_done;
          // Registered before the test of the flag: the one wake-up that
          // follows the flag reaches this wait.
          while (!released.load()) co_await w.wait();
          ++finished;
        },
        asio::detached);
  }
  // Two threads wake everyone as fast as they can while the rounds run.
  std::atomic<bool> stop_wakers{false};
  std::vector<std::thread> wakers;
  for (int i = 0; i < 2; ++i)
    wakers.emplace_back([&] {
      while (!stop_wakers.load()) wake.notify_waiters();
    });
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // hang guard only
  while (rounds_done.load() < kTasks && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  stop_wakers = true;
  for (auto& t : wakers) t.join();
  ASSERT_EQ(rounds_done.load(), kTasks);

  released = true;
  wake.notify_waiters();  // once
  while (finished.load() < kTasks && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  EXPECT_EQ(finished.load(), kTasks);

  work.reset();
  io.stop();
  for (auto& t : runners) t.join();
}

}  // namespace
