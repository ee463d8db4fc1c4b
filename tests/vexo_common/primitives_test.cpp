// Channel, Clock, Interval, Locked and HookSlot: the primitives every task and
// service shares.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vexo_common::async_util::operators;
using vexo_common::Channel;
using vexo_common::SendResult;
using vexo_common::Task;

TEST(Channel, BoundedDropsOldestAndClosedRefusesButKeepsQueued) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.send(1), SendResult::Sent);
  EXPECT_EQ(ch.send(2), SendResult::Sent);
  EXPECT_EQ(ch.send(3), SendResult::ReplacedOldest);
  ch.close();
  EXPECT_EQ(ch.send(4), SendResult::Closed);
  EXPECT_EQ(ch.drain(), (std::vector<int>{2, 3}));
  EXPECT_EQ(ch.receive_blocking(), std::nullopt);  // closed and drained: no wait
}

// Only the items the rule counts fill a bounded channel, and only they are
// dropped for room: an odd number here stands for a stream's format among
// its packets.
TEST(Channel, UncountedItemsNeitherFillTheChannelNorAreDropped) {
  Channel<int> ch(2, vexo_common::Overflow::DropOldest, [](const int& v) { return v % 2 == 0; });
  for (int v : {1, 2, 3, 4, 6, 8}) ch.send(v);
  EXPECT_EQ(ch.counted(), 2u);
  EXPECT_EQ(ch.dropped(), 2u);
  EXPECT_EQ(ch.drain(), (std::vector<int>{1, 3, 6, 8}));
  EXPECT_EQ(ch.counted(), 0u);
}

// A refusing channel turns an item away when full; a waiting sender gets in
// once the receiver takes one, and is let go by the close.
TEST(Channel, RefusingChannelRefusesWhenFullAndAWaitingSenderGetsIn) {
  Channel<int> ch(1, vexo_common::Overflow::Refuse);
  EXPECT_EQ(ch.send(1), SendResult::Sent);
  EXPECT_EQ(ch.send(2), SendResult::Full);
  auto waiting = std::async(std::launch::async, [&] { return ch.send_waiting(3); });
  EXPECT_EQ(ch.receive_blocking(), 1);
  EXPECT_EQ(waiting.get(), SendResult::Sent);
  EXPECT_EQ(ch.try_receive(), 3);
  EXPECT_EQ(ch.send(4), SendResult::Sent);
  auto shut_out = std::async(std::launch::async, [&] { return ch.send_waiting(5); });
  ch.close();
  EXPECT_EQ(shut_out.get(), SendResult::Closed);
  EXPECT_EQ(ch.drain(), (std::vector<int>{4}));
}

// ready_for takes nothing: a latch made of one item stays set.
// A newer state takes the place of the newest queued one it makes
// pointless; anything else queues behind it, and a full channel still
// refuses what would be one more.
TEST(Channel, SupersedingSendReplacesOnlyTheNewestItem) {
  Channel<int> ch(3, vexo_common::Overflow::Refuse);
  const auto odd = [](const int& queued) { return queued % 2 == 1; };
  EXPECT_EQ(ch.send_superseding(1, odd), SendResult::Sent);
  EXPECT_EQ(ch.send_superseding(3, odd), SendResult::Sent);  // replaces 1
  EXPECT_EQ(ch.send(4), SendResult::Sent);
  EXPECT_EQ(ch.send_superseding(5, odd), SendResult::Sent);  // 4 is not odd: queued
  EXPECT_EQ(ch.send_superseding(7, odd), SendResult::Sent);  // replaces 5, full or not
  EXPECT_EQ(ch.send(8), SendResult::Full);
  EXPECT_EQ(ch.drain(), (std::vector<int>{3, 4, 7}));
  ch.close();
  EXPECT_EQ(ch.send_superseding(9, odd), SendResult::Closed);
}

TEST(Channel, ReadyForWaitsWithoutTaking) {
  Channel<int> ch(1);
  vexo_common::ManualClock clock;
  EXPECT_FALSE(ch.ready_for(clock, 5s));
  ch.send(1);
  EXPECT_TRUE(ch.ready_for(clock, 5s));
  ch.close();
  EXPECT_TRUE(ch.ready_for(clock, 5s));
  EXPECT_EQ(ch.size(), 1u);
}

TEST(Channel, BlockingReceiveTakesItemsFromAnotherThreadInOrder) {
  Channel<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    ch.close();
  });
  int expected = 0;
  while (auto v = ch.receive_blocking()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
}

TEST(Channel, ReceiveForGivesUpAfterTheClocksTimeOut) {
  Channel<int> ch;
  vexo_common::ManualClock clock;
  const auto before = clock.now();
  EXPECT_EQ(ch.receive_for(clock, 5s), std::nullopt);
  EXPECT_GE(clock.now() - before, 5s);  // manual time moved, not real time
  ch.send(7);
  EXPECT_EQ(ch.receive_for(clock, 5s), 7);
}

// A receive that loses a select takes nothing: the item sent afterwards is
// still there for the next receive.
TEST(Channel, CancelledReceiveLosesNothing) {
  asio::io_context io;
  Channel<std::string> ch;
  auto body = [&]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto which = co_await (ch.receive() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(which.index(), 1u);
    ch.send("kept");
    EXPECT_EQ(co_await ch.receive(), "kept");
  };
  vexo_common::async_util::block_on(io, body());
}

TEST(Channel, ReadyWakesOnASendFromAnotherThreadAndOnClose) {
  asio::io_context io;
  Channel<int> ch;
  std::thread sender;
  auto body = [&]() -> Task<void> {
    sender = std::thread([&] {
      std::this_thread::sleep_for(2ms);
      ch.send(1);
    });
    EXPECT_TRUE(co_await ch.ready());
    EXPECT_EQ(ch.try_receive(), 1);
    ch.close();
    EXPECT_FALSE(co_await ch.ready());
    EXPECT_EQ(co_await ch.receive(), std::nullopt);
  };
  vexo_common::async_util::block_on(io, body());
  sender.join();
}

// A watch reacts to the queue without taking from it: the next send or the
// close wakes it, and what was sent stays for the receiver.
TEST(Channel, WatchWakesOnTheNextSendOrCloseAndTakesNothing) {
  asio::io_context io;
  Channel<int> ch;
  std::thread sender;
  auto body = [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto first = ch.watch(ex);
    sender = std::thread([&] { ch.send(7); });
    co_await first.wait();
    EXPECT_EQ(ch.size(), 1u);
    auto second = ch.watch(ex);
    ch.close();
    co_await second.wait();
    EXPECT_EQ(ch.try_receive(), 7);
  };
  vexo_common::async_util::block_on(io, body());
  sender.join();
}

// One waiter can stand for several sources: its own notify (from any
// thread) wakes it like a send does, a wake-up that came before the wait is
// kept, and the waiter stays registered with the queue.
TEST(Channel, OneWatchWokenByTheQueueAndByItsOwnNotify) {
  asio::io_context io;
  Channel<int> ch;
  std::thread other;
  auto body = [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto waiter = ch.watch(ex);
    other = std::thread([&] { waiter.notify(); });
    co_await waiter.wait();
    other.join();
    waiter.notify();
    waiter.notify();
    co_await waiter.wait();  // kept from before the wait
    ch.send(1);              // still registered: the queue wakes it again
    co_await waiter.wait();
    EXPECT_EQ(ch.try_receive(), 1);
  };
  vexo_common::async_util::block_on(io, body());
}

// A channel that carries nothing is a stop: a thread waits for its close on
// the clock; a task's one waiter of another source is linked to it and rung
// by the close (at once when it came before the link), and only while the
// link lasts.
TEST(Channel, StopSignalWaitedOnAThreadAndLinkedToAnotherWaiter) {
  Channel<std::monostate> stop;
  vexo_common::ManualClock clock;
  EXPECT_FALSE(stop.closed_for(clock, 5s));
  // The manual clock lets a wait's time run out at once: a close from
  // another thread is waited for on the machine's.
  std::thread closer([&] { stop.close(); });
  EXPECT_TRUE(stop.closed_for(*vexo_common::system_clock(), 1h));
  closer.join();

  asio::io_context io;
  Channel<int> source;
  Channel<std::monostate> later;
  auto body = [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto waiter = source.watch(ex);
    {
      const auto at_once = stop.link(waiter);
      co_await waiter.wait();
      const auto twice = later.link(waiter);
      const auto again = later.link(waiter);
      std::thread([&] { later.close(); }).join();
      co_await waiter.wait();
    }
    Channel<int> unlinked;
    {
      const auto gone = unlinked.link(waiter);
    }
    unlinked.send(1);
    asio::steady_timer t(ex, 0ms);
    auto which = co_await (waiter.wait() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(which.index(), 1u);
    source.send(2);  // its own registration is untouched
    co_await waiter.wait();
  };
  vexo_common::async_util::block_on(io, body());
}

// A task given its own strand from inside a strand (even a strand of a
// strand) runs while that strand is busy: it is not queued behind it.
TEST(OwnStrand, DoesNotRunInsideTheStrandItWasMadeFrom) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  const asio::any_io_executor outer = asio::make_strand(io.get_executor());
  const asio::any_io_executor nested = asio::make_strand(outer);
  std::promise<void> released;
  std::promise<bool> released_while_busy;
  // The bound only ends a failing test: queued behind the busy strand, the
  // release would come after it.
  asio::post(outer, [&, f = released.get_future()] {
    released_while_busy.set_value(f.wait_for(10s) == std::future_status::ready);
  });
  asio::post(vexo_common::async_util::own_strand(nested), [&] { released.set_value(); });
  EXPECT_TRUE(released_while_busy.get_future().get());
  work.reset();
  a.join();
  b.join();
}

// A loop that lingers before it sleeps still runs what run() would run: a
// timer, work posted from another thread, the coroutine's result or its
// exception, and it returns once the work is done or the loop is stopped.
TEST(BlockOn, ALingeringLoopRunsAndEndsAsRunDoes) {
  for (const std::chrono::microseconds linger : {0us, 200us, 50000us}) {
    SCOPED_TRACE(std::to_string(linger.count()) + " us");
    asio::io_context io;
    std::thread poster;
    auto body = [&]() -> Task<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
      Channel<int> from_thread;
      poster = std::thread([&] { (void)from_thread.send(42); });
      auto got = co_await from_thread.receive();
      co_return got.value_or(0);
    };
    EXPECT_EQ(vexo_common::async_util::block_on(io, body(), linger), 42);
    EXPECT_TRUE(io.stopped());
    poster.join();
    auto failing = []() -> Task<int> { throw std::runtime_error("failed"); };
    EXPECT_THROW(vexo_common::async_util::block_on(io, failing(), linger), std::runtime_error);

    asio::io_context held;
    auto work = asio::make_work_guard(held);
    std::thread stopper([&] { asio::post(held, [&] { held.stop(); }); });
    vexo_common::async_util::run_lingering(held, linger);
    EXPECT_TRUE(held.stopped());
    stopper.join();
  }
}

TEST(ManualClock, AdvanceWakesACoroutineSleepWithoutRealTime) {
  asio::io_context io;
  auto clock = std::make_shared<vexo_common::ManualClock>();
  std::atomic<bool> woke{false};
  auto body = [&]() -> Task<void> {
    co_await vexo_common::sleep(clock, 60s);
    woke = true;
  };
  asio::co_spawn(io, body(), asio::detached);
  io.poll();
  EXPECT_FALSE(woke);
  clock->advance(30s);
  io.poll();
  EXPECT_FALSE(woke);
  clock->advance(30s);
  io.run_for(1s);
  EXPECT_TRUE(woke);
}

// A sleep cancelled while it waits (the losing branch of a select, or its
// task cancelled) ends without an exception on either clock, and the
// cancellation still ends the task: its next co_await throws, and a loop of
// sleeps stops after the one that was cut short instead of sleeping again.
TEST(CoroutineSleep, CancelledSleepEndsQuietlyAndTheTaskStopsAtItsNextAwait) {
  const std::shared_ptr<vexo_common::Clock> clocks[] = {vexo_common::system_clock(),
                                                        std::make_shared<vexo_common::ManualClock>()};
  for (const auto& clock : clocks) {
    SCOPED_TRACE(clock == vexo_common::system_clock() ? "system clock" : "manual clock");
    struct Case {
      const char* what;
      std::function<Task<void>(int&)> body;
      bool throws;
      int rounds;  // sleeps that ended
    };
    const Case cases[] = {
        {"a sleep alone", [&](int& rounds) -> Task<void> {
           co_await vexo_common::sleep(clock, 1h);
           ++rounds;
         },
         false, 1},
        {"a sleep, then another await", [&](int& rounds) -> Task<void> {
           co_await vexo_common::sleep_until(clock, clock->now() + 1h);
           ++rounds;
           const auto ex = co_await asio::this_coro::executor;
           co_await asio::post(ex, asio::use_awaitable);
           ++rounds;
         },
         true, 1},
        {"a loop of sleeps", [&](int& rounds) -> Task<void> {
           for (;;) {
             co_await vexo_common::sleep(clock, 1h);
             ++rounds;
           }
         },
         true, 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      asio::io_context io;
      asio::cancellation_signal cancel;
      int rounds = 0;
      std::optional<std::exception_ptr> ended;
      asio::co_spawn(io, c.body(rounds),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
      io.poll();
      ASSERT_FALSE(ended);
      cancel.emit(asio::cancellation_type::all);
      io.run_for(10s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(*ended != nullptr, c.throws);
      EXPECT_EQ(rounds, c.rounds);
    }
  }
}

TEST(ManualClock, ThreadSleepsMoveTimeAndAreRecorded) {
  vexo_common::ManualClock clock;
  const auto t0 = clock.now();
  const auto ms0 = clock.unix_ms();
  clock.sleep_for(30ms);
  clock.sleep_for(1s);
  EXPECT_EQ(clock.now() - t0, 1030ms);
  EXPECT_EQ(clock.unix_ms() - ms0, 1030);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{30ms, 1s}));
}

TEST(Interval, DelayAndSkipAfterAStall) {
  const vexo_common::Instant t0{};
  struct Row {
    vexo_common::Interval::Missed missed;
    std::chrono::milliseconds tick_at;  // when the late tick is taken
    std::chrono::milliseconds next;     // the next tick it sets
  };
  const Row rows[] = {
      {vexo_common::Interval::Missed::Delay, 0ms, 1000ms},     // on time
      {vexo_common::Interval::Missed::Skip, 0ms, 1000ms},
      {vexo_common::Interval::Missed::Delay, 2500ms, 3400ms},  // 0.9 of a period after the late tick
      {vexo_common::Interval::Missed::Skip, 2500ms, 4000ms},   // the next grid point that far away
  };
  for (const auto& r : rows) {
    auto iv = vexo_common::Interval::immediate(t0, 1000ms, r.missed);
    EXPECT_TRUE(iv.due(t0 + r.tick_at));
    iv.tick(t0 + r.tick_at);
    EXPECT_EQ(iv.next() - t0, r.next) << r.tick_at.count();
    EXPECT_FALSE(iv.due(t0 + r.next - 1ms));
  }
}

TEST(LockedAndHookSlot, ValuesAndHooksAcrossThreads) {
  vexo_common::Locked<std::vector<int>> list;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) list.with([](auto& v) { v.push_back(1); });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(list.get().size(), 4000u);

  vexo_common::HookSlot<std::function<int()>> hook;
  EXPECT_FALSE(hook);
  EXPECT_EQ(hook.get_or([] { return 1; })(), 1);
  // A hook may replace itself while it runs: it runs without the lock.
  hook.set([&] {
    hook.set([] { return 3; });
    return 2;
  });
  EXPECT_EQ(hook.get()(), 2);
  EXPECT_EQ(hook.get()(), 3);
}

}  // namespace
