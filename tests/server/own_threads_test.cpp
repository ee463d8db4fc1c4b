// The one-thread event loops port forwards move to: each lease gets the
// least used loop (a new one while there are fewer than the CPUs), work
// posted to it runs on that loop's thread, and a loop given back is used
// again rather than a new one started.
#include "server/connection/own_threads.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "test_support.h"
#include "vexo_common/async_util.h"

namespace {

std::thread::id thread_of(const server::own_threads::Lease& lease) {
  std::promise<std::thread::id> ran;
  boost::asio::post(lease.executor(), [&] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(OwnThreads, LeasesSpreadOverLoopsAndALoopGivenBackIsUsedAgain) {
  boost::asio::io_context owner;
  std::thread::id first_thread;
  {
    server::own_threads::Lease a(owner);
    server::own_threads::Lease b(owner);
    first_thread = thread_of(a);
    EXPECT_NE(first_thread, std::this_thread::get_id());
    EXPECT_EQ(thread_of(a), first_thread);  // always the same thread
    if (std::thread::hardware_concurrency() > 1) {
      EXPECT_NE(thread_of(b), first_thread);
    }
  }
  const std::size_t loops = server::own_threads::loop_count(owner);
  server::own_threads::Lease again(owner);
  EXPECT_EQ(server::own_threads::loop_count(owner), loops);
  // Moving a lease hands its loop over; the moved-from one holds none.
  server::own_threads::Lease moved = std::move(again);
  EXPECT_NE(thread_of(moved), std::this_thread::get_id());
}

// Work still on the loops when their owner goes (a connection whose host
// is torn down) is stopped first and destroyed with them, never run after.
TEST(OwnThreads, TheLoopsStopWithTheirOwnerAndDestroyWhatIsLeft) {
  struct Marker {
    std::shared_ptr<int> alive;
  };
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> seen = alive;
  {
    auto owner = std::make_unique<boost::asio::io_context>();
    server::own_threads::Lease lease(*owner);
    // The waiting timer is held by its own handler, as a connection's
    // sockets are held by its tasks.
    auto later = std::make_shared<boost::asio::steady_timer>(lease.executor(), std::chrono::hours(1));
    later->async_wait([later, m = Marker{std::move(alive)}](boost::system::error_code) {});
    later.reset();
    owner.reset();  // the loops stop and their pending work goes
    EXPECT_TRUE(seen.expired());
  }
}

// A connection moved to a loop, as a host runs one: a task on the owner
// holds a strand of the owner while its work waits on the loop.
namespace asio = boost::asio;
using vexo_common::async_util::awaitable;

awaitable<void> wait_on_loop(std::shared_ptr<int> held, std::atomic<bool>& waiting) {
  asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::hours(1));
  waiting = true;
  co_await later.async_wait(asio::use_awaitable);
  (void)held;
}

awaitable<void> on_strand(asio::any_io_executor loop, std::shared_ptr<int> held, std::atomic<bool>& waiting) {
  co_await asio::co_spawn(loop, wait_on_loop(std::move(held), waiting), asio::use_awaitable);
}

awaitable<void> started_on_owner(asio::any_io_executor loop, std::shared_ptr<int> held, std::atomic<bool>& waiting) {
  auto strand = vexo_common::async_util::own_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, on_strand(std::move(loop), std::move(held), waiting), asio::use_awaitable);
}

// The owner torn down with such a task still waiting destroys the three in
// turn, each while what it holds lives (a sanitizer build saw the owner's
// strand used after the owner had freed it).
TEST(OwnThreads, AnOwnerGoingWithATaskWaitingOnALoopDestroysItWhileItsStrandLives) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> seen = alive;
  std::atomic<bool> waiting{false};
  auto owner = std::make_unique<asio::io_context>();
  {
    server::own_threads::Lease lease(*owner);
    asio::co_spawn(*owner, started_on_owner(lease.executor(), std::move(alive), waiting), asio::detached);
  }
  auto work = asio::make_work_guard(*owner);
  std::thread runner([&] { owner->run(); });
  const bool on_loop = testsupport::wait_until([&] { return waiting.load(); }, std::chrono::seconds(30));
  work.reset();
  owner->stop();
  runner.join();
  ASSERT_TRUE(on_loop);
  owner.reset();
  EXPECT_TRUE(seen.expired());
}

}  // namespace
