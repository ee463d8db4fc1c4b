// The port runtime: values posted from core threads reach their receivers on
// the main context's thread, in posting order, and every value goes back to
// the core's allocator exactly once, delivered or not.
#include "host/ports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/main_loop.h"

namespace {

using host::PortRuntime;
using host::WireValuePtr;

// The core's release function stands in: values are single integers here.
std::mutex g_released_mutex;
std::multiset<int64_t> g_released;

void release_value(WireValue* v) {
  {
    std::lock_guard lock(g_released_mutex);
    g_released.insert(v->as.int64);
  }
  std::free(v);
}

WireValue* make_value(int64_t n) {
  auto* v = static_cast<WireValue*>(std::calloc(1, sizeof(WireValue)));
  v->kind = WIRE_VALUE_INT64;
  v->as.int64 = n;
  return v;
}

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PortRuntime::instance().set_value_release(release_value);
    host::drain_main_context();
    std::lock_guard lock(g_released_mutex);
    g_released.clear();
  }
  size_t released_count(int64_t n) {
    std::lock_guard lock(g_released_mutex);
    return g_released.count(n);
  }
  size_t released_total() {
    std::lock_guard lock(g_released_mutex);
    return g_released.size();
  }
};

TEST_F(PortsTest, DeliversPostsFromFourThreadsInPostingOrderOnTheMainThread) {
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<int64_t> received;
  std::atomic<bool> wrong_thread{false};
  const auto main_thread = std::this_thread::get_id();
  int64_t port = PortRuntime::instance().open(
      [&](WireValuePtr v) {
        if (std::this_thread::get_id() != main_thread) wrong_thread = true;
        received.push_back(v->as.int64);
      },
      false);

  // Each post takes the next number under one lock, so the posting order
  // across all threads is the order of the numbers.
  std::mutex order;
  int64_t next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        std::lock_guard lock(order);
        ASSERT_TRUE(PortRuntime::post(port, make_value(next++)));
      }
    });
  }
  // Nothing is delivered on a core thread, even while no loop runs here.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(received.empty());

  host::drain_main_context();
  ASSERT_EQ(received.size(), size_t(kThreads * kPerThread));
  for (size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], int64_t(i)) << "at " << i;
  EXPECT_FALSE(wrong_thread);
  // Each delivered value was released once, when its receiver dropped it.
  EXPECT_EQ(released_total(), size_t(kThreads * kPerThread));
  PortRuntime::instance().close(port);
}

TEST_F(PortsTest, OneShotPortTakesOneMessageAndIsGoneAfterIt) {
  int calls = 0;
  int64_t port = PortRuntime::instance().open([&](WireValuePtr v) { calls += int(v->as.int64); }, true);
  ASSERT_TRUE(PortRuntime::instance().is_open(port));

  ASSERT_TRUE(PortRuntime::post(port, make_value(1)));
  EXPECT_FALSE(PortRuntime::instance().is_open(port));
  // A second post is refused and the value stays the caller's.
  WireValue* second = make_value(100);
  EXPECT_FALSE(PortRuntime::post(port, second));
  std::free(second);

  host::drain_main_context();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(released_count(1), 1u);
  EXPECT_EQ(released_count(100), 0u);
  EXPECT_FALSE(PortRuntime::post(port, second = make_value(7)));
  std::free(second);
}

TEST_F(PortsTest, ClosedPortRefusesPostsAndReleasesWhatWasQueuedAtOnce) {
  int calls = 0;
  int64_t port = PortRuntime::instance().open([&](WireValuePtr) { ++calls; }, false);
  int64_t other = PortRuntime::instance().open([&](WireValuePtr) {}, false);
  ASSERT_TRUE(PortRuntime::post(port, make_value(10)));
  ASSERT_TRUE(PortRuntime::post(other, make_value(20)));
  ASSERT_TRUE(PortRuntime::post(port, make_value(11)));

  PortRuntime::instance().close(port);
  // Released by the close itself, not at the next dispatch.
  EXPECT_EQ(released_count(10), 1u);
  EXPECT_EQ(released_count(11), 1u);
  EXPECT_EQ(released_count(20), 0u);
  WireValue* late = make_value(12);
  EXPECT_FALSE(PortRuntime::post(port, late));
  std::free(late);

  host::drain_main_context();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(released_count(20), 1u);
  EXPECT_EQ(released_total(), 3u);
  PortRuntime::instance().close(other);
}

TEST_F(PortsTest, KeptValueIsReleasedWhenDroppedAndAFailingReceiverStopsNoOne) {
  std::vector<WireValuePtr> kept;
  int64_t keeper = PortRuntime::instance().open([&](WireValuePtr v) { kept.push_back(std::move(v)); }, false);
  int64_t thrower = PortRuntime::instance().open([](WireValuePtr) { throw std::runtime_error("bad value"); }, false);
  ASSERT_TRUE(PortRuntime::post(thrower, make_value(1)));
  ASSERT_TRUE(PortRuntime::post(keeper, make_value(2)));
  host::drain_main_context();

  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(released_count(1), 1u);
  EXPECT_EQ(released_count(2), 0u);
  kept.clear();
  EXPECT_EQ(released_count(2), 1u);
  PortRuntime::instance().close(keeper);
  PortRuntime::instance().close(thrower);
}

TEST_F(PortsTest, NestedLoopInAReceiverKeepsTheOrder) {
  // A receiver that runs the loop again (as a modal dialog does) must not
  // let later messages overtake the ones queued behind it.
  std::vector<int64_t> order;
  int64_t port = 0;
  port = PortRuntime::instance().open(
      [&](WireValuePtr v) {
        order.push_back(v->as.int64);
        if (v->as.int64 == 0) {
          ASSERT_TRUE(PortRuntime::post(port, make_value(3)));
          host::drain_main_context();
        }
      },
      false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PortRuntime::post(port, make_value(i)));
  host::drain_main_context();
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3}));
  PortRuntime::instance().close(port);
}

}  // namespace
