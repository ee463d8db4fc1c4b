// X connections of one process set up, used and closed on several threads at
// once, as a host does when one session's threads end while the next one's
// start: the pointer watch (the input extension), libxdo (XTest, Xinerama)
// and the keyboard simulator (XTest). Their libraries keep each extension's
// list of displays in one unlocked list per process, which such overlaps
// corrupted until the process crashed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "enigo/tavrel.h"
#include "enigo/x11/xdo_pointer.h"
#include "enigo/xdo_library.h"
#include "scrap/x11/cursor.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(X11Threads, ConnectionsComeAndGoOnSeveralThreadsAtOnce) {
  testsupport::Xvfb x({"320x240x24"});
  ASSERT_TRUE(x.ok());
  testsupport::ScopedEnv env("DISPLAY", x.display());
  const auto& xdo = enigo::xdo_library();
  ASSERT_TRUE(xdo.xdo_new && xdo.xdo_get_mouse_location && xdo.xdo_move_mouse) << "libxdo is installed";
  constexpr int kThreads = 4;
  constexpr int kCycles = 60;
  std::atomic<int> watched{0}, sampled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCycles; ++i) {
        // What a session's pointer poller holds, made and dropped as its
        // thread starts and ends.
        auto watch = std::make_unique<scrap::x11::InputWatch>();
        enigo::xdo_handle* ctx = enigo::x11::new_surviving_xdo();
        if (ctx) {
          xdo.xdo_move_mouse(ctx, (t * 50 + i) % 320, i % 240, 0);
          int px = 0, py = 0, screen = 0;
          if (xdo.xdo_get_mouse_location(ctx, &px, &py, &screen) == 0) sampled.fetch_add(1);
        }
        // The motion just made comes back as the input extension's event.
        if (watch->events_ok()) {
          watch->wait(0ms, -1);
          watched.fetch_add(1);
        }
        enigo::x11::free_surviving_xdo(ctx);
        watch.reset();
        // Every few cycles, the input simulator's own connections too.
        if (i % 10 == t) {
          enigo::Tavrel input("x11");
          input.move_to(i, t);
          (void)input.key_down(enigo::TavrelKey::layout(U'a'));
          input.key_up(enigo::TavrelKey::layout(U'a'));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sampled.load(), kThreads * kCycles) << "every libxdo context could read the pointer";
  EXPECT_EQ(watched.load(), kThreads * kCycles) << "every watch had the input extension's motion events";
}

}  // namespace
