// The race of a primary leg against a fallback leg on a manual clock: who
// wins, and when, for direct and relayed successes and failures.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <string>

#include "client/leg_race.h"

namespace {

namespace asio = boost::asio;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;
using namespace std::chrono_literals;

struct Outcome {
  std::string label;
  bool direct = false;
};

struct LegPlan {
  int at_ms;
  bool ok;
  bool direct;
};

Task<Result<Outcome>> leg(std::shared_ptr<vexo_common::Clock> clock, const char* label, LegPlan plan) {
  co_await vexo_common::sleep(clock, std::chrono::milliseconds(plan.at_ms));
  if (!plan.ok) co_return Err(std::string(label) + " failed");
  co_return Outcome{label, plan.direct};
}

TEST(LegRace, DirectWinsAtOnceARelayedSuccessWaitsForTheGracePeriod) {
  struct Case {
    const char* name;
    LegPlan primary, fallback;
    const char* winner;  // label, or the error text
    int decided_ms;
  } cases[] = {
      {"relayed WebRTC, direct TCP within the grace", {300, true, false}, {1500, true, true}, "TCP", 1500},
      {"direct WebRTC first", {100, true, true}, {1500, true, true}, "WebRTC", 100},
      {"relayed WebRTC, TCP fails", {300, true, false}, {500, false, true}, "WebRTC", 500},
      {"relayed WebRTC, TCP after the grace", {300, true, false}, {4000, true, true}, "WebRTC", 2800},
      {"relayed TCP held, direct WebRTC later", {1000, true, true}, {200, true, false}, "WebRTC", 1000},
      {"both relayed: the first held wins", {200, true, false}, {400, true, false}, "WebRTC", 2700},
      {"both fail: the last error", {200, false, true}, {400, false, true}, "TCP failed", 400},
      {"WebRTC fails after the fallback", {600, false, true}, {400, false, true}, "WebRTC failed", 600},
      {"fallback relayed after WebRTC failed", {200, false, true}, {400, true, false}, "TCP", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto clock = std::make_shared<vexo_common::ManualClock>();
    const auto start = clock->now();
    std::optional<Result<Outcome>> result;
    std::optional<vexo_common::Instant> decided;
    // (Parameters, not captures: the lambda is gone once it has started.)
    auto race = [](std::shared_ptr<vexo_common::ManualClock> clock, Case c, std::optional<Result<Outcome>>* result,
                   std::optional<vexo_common::Instant>* decided) -> Task<void> {
      auto r = co_await client::race_legs<Outcome>(leg(clock, "WebRTC", c.primary), leg(clock, "TCP", c.fallback),
                                                   2500, clock);
      *decided = clock->now();
      result->emplace(std::move(r));
    };
    asio::co_spawn(io, race(clock, c, &result, &decided), asio::detached);
    // Time moves in 10 ms steps, each followed by everything it woke.
    for (int step = 0; step < 1000 && !result; ++step) {
      io.poll();
      if (result) break;
      clock->advance(10ms);
      io.poll();
    }
    ASSERT_TRUE(result);
    if (*result) {
      EXPECT_EQ((*result)->label, c.winner);
    } else {
      EXPECT_EQ(result->error(), c.winner);
    }
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*decided - start).count(), c.decided_ms);
  }
}

}  // namespace
