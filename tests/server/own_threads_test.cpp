// The one-thread event loops port forwards move to: each lease gets the
// least used loop (a new one while there are fewer than the CPUs), work
// posted to it runs on that loop's thread, and a loop given back is used
// again rather than a new one started.
#include "server/own_threads.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

std::thread::id thread_of(const server::own_threads::Lease& lease) {
  std::promise<std::thread::id> ran;
  boost::asio::post(lease.executor(), [&] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(OwnThreads, LeasesSpreadOverLoopsAndALoopGivenBackIsUsedAgain) {
  std::thread::id first_thread;
  {
    server::own_threads::Lease a;
    server::own_threads::Lease b;
    first_thread = thread_of(a);
    EXPECT_NE(first_thread, std::this_thread::get_id());
    EXPECT_EQ(thread_of(a), first_thread);  // always the same thread
    if (std::thread::hardware_concurrency() > 1) {
      EXPECT_NE(thread_of(b), first_thread);
    }
  }
  const std::size_t loops = server::own_threads::loop_count();
  server::own_threads::Lease again;
  EXPECT_EQ(server::own_threads::loop_count(), loops);
  // Moving a lease hands its loop over; the moved-from one holds none.
  server::own_threads::Lease moved = std::move(again);
  EXPECT_NE(thread_of(moved), std::this_thread::get_id());
}

}  // namespace
