// The race of a primary leg against a fallback leg on a manual clock: who
// wins, and when, for direct and relayed successes and failures; and the
// first-success race of alike legs, on the manual clock and on loopback
// listeners that answer late or at once.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/legs/leg_race.h"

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

using Race = std::function<Task<Result<Outcome>>(std::shared_ptr<vexo_common::ManualClock>)>;

Task<void> run_race(Race race, std::shared_ptr<vexo_common::ManualClock> clock,
                    std::optional<Result<Outcome>>* result, std::optional<vexo_common::Instant>* decided) {
  auto r = co_await race(clock);
  *decided = clock->now();
  result->emplace(std::move(r));
}

// Runs a race on a manual clock and checks its winner (a label, or the error
// text) and when it was decided.
void expect_race(const Race& race, const std::string& winner, int decided_ms) {
  asio::io_context io;
  auto clock = std::make_shared<vexo_common::ManualClock>();
  const auto start = clock->now();
  std::optional<Result<Outcome>> result;
  std::optional<vexo_common::Instant> decided;
  asio::co_spawn(io, run_race(race, clock, &result, &decided), asio::detached);
  // Time moves in 10 ms steps, each followed by everything it woke.
  for (int step = 0; step < 1000 && !result; ++step) {
    io.poll();
    if (result) break;
    clock->advance(10ms);
    io.poll();
  }
  ASSERT_TRUE(result);
  if (*result) {
    EXPECT_EQ((*result)->label, winner);
  } else {
    EXPECT_EQ(result->error(), winner);
  }
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*decided - start).count(), decided_ms);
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
    expect_race(
        [c](std::shared_ptr<vexo_common::ManualClock> clock) {
          return client::race_legs<Outcome>(leg(clock, "WebRTC", c.primary), leg(clock, "TCP", c.fallback), 2500,
                                            clock);
        },
        c.winner, c.decided_ms);
  }
}

// Legs that all start at once: the first success wins when it comes, and
// when all fail the error of the last to fail is the result.
TEST(FirstSuccess, TheFirstSuccessWinsAndTheLastFailureIsTheError) {
  struct Case {
    const char* name;
    std::vector<LegPlan> legs;  // labelled "a", "b", "c"
    const char* winner;         // label, or the error text
    int decided_ms;
  } cases[] = {
      {"a late leg listed first does not hold up a quick one", {{900, true, true}, {100, true, true}}, "b", 100},
      {"failures before a success are passed over",
       {{100, false, true}, {300, true, true}, {200, false, true}}, "b", 300},
      {"all fail: the error of the last", {{100, false, true}, {300, false, true}, {200, false, true}}, "b failed", 300},
      {"the last leg listed may win", {{400, false, true}, {500, true, true}, {50, true, true}}, "c", 50},
      {"one leg alone", {{70, false, true}}, "a failed", 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_race(
        [c](std::shared_ptr<vexo_common::ManualClock> clock) {
          static const char* const labels[] = {"a", "b", "c"};
          std::vector<Task<Result<Outcome>>> legs;
          for (std::size_t i = 0; i < c.legs.size(); ++i) legs.push_back(leg(clock, labels[i], c.legs[i]));
          return client::first_success<Outcome>(std::move(legs));
        },
        c.winner, c.decided_ms);
  }
}

// A leg that connects to a loopback listener and is up once the listener
// sends its one-byte greeting.
Task<Result<Outcome>> greeted_leg(std::string label, std::uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(label + ": " + ec.message());
  char greeting = 0;
  auto [rec, n] = co_await asio::async_read(s, asio::buffer(&greeting, 1), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (rec) co_return Err(label + ": " + rec.message());
  co_return Outcome{label, true};
}

TEST(FirstSuccess, OnLoopbackTheQuickLegWinsWhileASlowOneIsStillWaitingAndTheSlowOneIsClosed) {
  asio::io_context io;
  const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  asio::ip::tcp::acceptor slow(io, any), quick(io, any);
  std::uint16_t refused_port = 0;
  {
    asio::ip::tcp::acceptor gone(io, any);
    refused_port = gone.local_endpoint().port();
  }
  // The slow listener accepts and never greets; the quick one greets at once.
  std::optional<asio::ip::tcp::socket> held;
  slow.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
    if (!ec) held.emplace(std::move(s));
  });
  std::optional<asio::ip::tcp::socket> greeted;
  static const char kHello = 'h';
  quick.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
    if (ec) return;
    greeted.emplace(std::move(s));
    asio::async_write(*greeted, asio::buffer(&kHello, 1), [](boost::system::error_code, std::size_t) {});
  });

  std::optional<Result<Outcome>> result;
  auto race = [](std::uint16_t slow_port, std::uint16_t refused, std::uint16_t quick_port,
                 std::optional<Result<Outcome>>* result) -> Task<void> {
    std::vector<Task<Result<Outcome>>> legs;
    legs.push_back(greeted_leg("slow", slow_port));
    legs.push_back(greeted_leg("refused", refused));
    legs.push_back(greeted_leg("quick", quick_port));
    result->emplace(co_await client::first_success<Outcome>(std::move(legs)));
  };
  asio::co_spawn(io, race(slow.local_endpoint().port(), refused_port, quick.local_endpoint().port(), &result),
                 asio::detached);
  auto run_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io.stopped()) io.restart();  // out of work for a moment: the next step adds some
      io.run_one_for(100ms);
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return result.has_value(); })) << "the race waited for the slow leg";
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ((*result)->label, "quick");

  // The slow leg was dropped: its listener sees the connection end.
  ASSERT_TRUE(run_until([&] { return held.has_value(); }));
  std::optional<boost::system::error_code> read_end;
  char byte = 0;
  held->async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) { read_end = ec; });
  ASSERT_TRUE(run_until([&] { return read_end.has_value(); }));
  EXPECT_EQ(*read_end, asio::error::eof);
}

}  // namespace
