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
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace leg_race_detail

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
