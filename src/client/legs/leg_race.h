// The race between a primary connection leg (the WebRTC leg, or the lookup
// that offers WebRTC) and a fallback leg, both yielding a result with a
// `direct` flag:
//
// - a direct success wins at once, and so does any success once the other
//   side has ended;
// - the first relayed success while the other side still runs is held for
//   the grace period: a direct success before it ends wins, otherwise the
//   held one wins when the period ends or the other side fails;
// - when both fail, the error of the side that failed last is the result and
//   the other side's error is logged.
//
// Whatever is not chosen is cancelled. Both legs run on the caller's
// executor, which must be single-threaded (a session's runtime).
//
// `first_success` races legs that are all alike (the direct legs, or legs
// that all run through a relay): the first success wins, and when every leg
// fails the error of the last one to fail is the result.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/log.h"
#include "vexo_common/result.h"

namespace client {

namespace leg_race_detail {

struct Shared {
  bool ended[2] = {false, false};
  bool holding[2] = {false, false};
  std::optional<std::string> error[2];
  // Closed when the side that did not hold fails: the held result wins then.
  vexo_common::Channel<int> other_failed;
};

inline vexo_common::Task<void> park() {
  namespace asio = boost::asio;
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class T>
vexo_common::Task<vexo_common::Result<T>> side(int i, vexo_common::Task<vexo_common::Result<T>> leg,
                                               std::shared_ptr<Shared> sh, std::uint64_t grace_ms,
                                               std::shared_ptr<vexo_common::Clock> clock) {
  using namespace vexo_common::async_util::operators;
  auto r = co_await std::move(leg);
  if (r && r->direct) co_return std::move(r);
  const int other = 1 - i;
  sh->ended[i] = true;
  if (r) {
    // Relayed: wins when the other side has failed already; a result held
    // by the other side stays first.
    if (sh->ended[other] && !sh->holding[other]) co_return std::move(r);
    if (sh->holding[other]) {
      co_await park();
      co_return std::move(r);
    }
    sh->holding[i] = true;
    (void)co_await (vexo_common::sleep(clock, std::chrono::milliseconds(grace_ms)) || sh->other_failed.ready());
    co_return std::move(r);
  }
  sh->error[i] = r.error();
  if (sh->holding[other]) {
    sh->other_failed.close();
    co_await park();
    co_return std::move(r);
  }
  if (sh->ended[other]) {
    // i == 0 is the primary: the fallback failed first.
    if (i == 0)
      NV_WARN("libnorvalis::client", "fallback leg also failed: {}", *sh->error[other]);
    else
      NV_WARN("libnorvalis::client", "WebRTC leg also failed: {}", *sh->error[other]);
    co_return std::move(r);
  }
  co_await park();
  co_return std::move(r);
}

// A leg of a two-sided first-success race: its success, or its failure once
// the other side has failed too (a first failure waits until the race
// cancels it).
template <class T>
vexo_common::Task<vexo_common::Result<T>> until_decided(vexo_common::Task<vexo_common::Result<T>> leg,
                                                        std::shared_ptr<int> failures) {
  auto r = co_await std::move(leg);
  if (r || ++*failures == 2) co_return std::move(r);
  NV_DEBUG("libnorvalis::client", "a leg failed, waiting for the other: {}", r.error());
  co_await park();
  co_return std::move(r);
}

}  // namespace leg_race_detail

// The first of two legs to succeed, or the error of the one that failed
// last; the other is cancelled, which drops (closes) what it had opened.
template <class T>
vexo_common::Task<vexo_common::Result<T>> first_success(vexo_common::Task<vexo_common::Result<T>> a,
                                                        vexo_common::Task<vexo_common::Result<T>> b) {
  using namespace vexo_common::async_util::operators;
  auto failures = std::make_shared<int>(0);
  auto which = co_await (leg_race_detail::until_decided<T>(std::move(a), failures) ||
                         leg_race_detail::until_decided<T>(std::move(b), failures));
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return std::move(std::get<1>(which));
}

// The same over any number of legs, all started at once. Two-branch races
// nest here: a leg that finished in the same turn as the winner is dropped
// with the others, which is what a loser is.
template <class T>
vexo_common::Task<vexo_common::Result<T>> first_success(std::vector<vexo_common::Task<vexo_common::Result<T>>> legs) {
  if (legs.empty()) co_return vexo_common::Err("no leg to race");
  if (legs.size() == 1) co_return co_await std::move(legs.front());
  auto head = std::move(legs.front());
  legs.erase(legs.begin());
  co_return co_await first_success<T>(std::move(head), first_success<T>(std::move(legs)));
}

template <class T>
vexo_common::Task<vexo_common::Result<T>> race_legs(vexo_common::Task<vexo_common::Result<T>> primary,
                                                    vexo_common::Task<vexo_common::Result<T>> fallback,
                                                    std::uint64_t grace_ms,
                                                    std::shared_ptr<vexo_common::Clock> clock) {
  using namespace vexo_common::async_util::operators;
  auto sh = std::make_shared<leg_race_detail::Shared>();
  auto which = co_await (leg_race_detail::side<T>(0, std::move(primary), sh, grace_ms, clock) ||
                         leg_race_detail::side<T>(1, std::move(fallback), sh, grace_ms, clock));
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return std::move(std::get<1>(which));
}

}  // namespace client
