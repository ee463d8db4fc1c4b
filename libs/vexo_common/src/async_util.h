// The asynchronous idioms of the project, on Boost.Asio C++20 coroutines.
//
// Time-outs: every bounded wait goes through run_with_timeout. On expiry the
// operation is cancelled (Asio per-operation cancellation: a pending connect,
// read or write is abandoned) and the result is an error of kind Timeout with
// the text "deadline has elapsed" (kDeadlineElapsed).
//
//   auto r = co_await run_with_timeout(3000, connect_somewhere());
//   if (!r && is_deadline_elapsed(r)) ...
//
// Select loops: the awaitable operators, `||` for "first of", `&&` for "all".
//
//   using namespace vexo_common::async_util::operators;
//   auto which = co_await (stream.next() || tick.async_wait(use_awaitable));
//   if (which.index() == 0) { auto& frame = std::get<0>(which); ... }
//
// With `||` the losing branch is cancelled, and a result it had already
// produced is dropped. The project's waits (Channel receive and ready, a
// Notify wait, a clock sleep) end without an exception when cancelled, so a
// lost race costs no unwinding; the cancelled task's next co_await throws. Operations meant to sit in a select loop therefore keep
// partial progress in their owner (Stream::next keeps received bytes in its
// buffer) and hand nothing out once cancelled. Run one connection's
// coroutines on one thread or strand, so that two branches never finish at
// the same instant on two threads.
//
// Keep `||` to two branches. Nested `(a || b) || c` can finish an inner pair
// and then lose it to the outer cancellation, dropping a frame that `next`
// had already taken off the stream; for three or more branches use one flat
// experimental::make_parallel_group(...).async_wait(wait_for_one(), ...).
//
// Cancellation does not reach a branch that finishes without suspending (a
// frame already in the read buffer, a command already queued): such a branch
// hands its result over through a post, so two of them can both finish in one
// turn and only the first started is reported first. Start the stream branch
// first; a group with a second branch that takes items (a command queue) must
// keep what that branch returned when it was not reported first, and handle it
// in the next round.
//
// Durations are plain milliseconds so that tests can pass small ones.
#pragma once

// g++ 12 reports a mismatched new/delete when it inlines a coroutine whose
// frame Asio allocates with its own operator new/delete pair (a known false
// positive of that compiler). Everything that awaits includes this header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"

namespace vexo_common {
namespace asio = boost::asio;
}

namespace vexo_common::async_util {

using asio::awaitable;
using asio::use_awaitable;

namespace operators {
using namespace boost::asio::experimental::awaitable_operators;
}

inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

template <class R>
bool is_deadline_elapsed(const R& result) {
  return result.is(ErrorKind::Timeout);
}

// now + ms on the monotonic clock; a sum that does not fit gives a deadline
// about 30 years (946,080,000 s) away.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms);

// Runs `op` and yields its result, or Err("deadline has elapsed") when `ms`
// milliseconds pass first (the operation is cancelled then).
template <class T>
awaitable<Result<T>> run_with_timeout(std::uint64_t ms, awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline_after(ms));
  // The timer's wait reports its cancellation as a value: an operation that
  // finishes in time (the usual case) costs no exception.
  auto which = co_await (std::move(op) || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  co_return Err(ErrorKind::Timeout, std::string(kDeadlineElapsed));
}

// Waits on the executor's timer.
awaitable<void> sleep_ms(std::uint64_t ms);

// A strand of its own for a long-lived task, made on the io_context under
// `ex` even when `ex` is itself a strand. A strand made on a strand runs
// inside it: every task started that way would wait for the others and for
// their parent, and each handler would pass through every level's queue.
asio::any_io_executor own_strand(const asio::any_io_executor& ex);

namespace detail {
template <class T>
awaitable<void> store_result(awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `io` as io.run() does, but a thread that runs out of ready work
// looks again for `linger` before it sleeps in the kernel: on a loop that
// moves a stream of bulk data the next completion comes sooner than a
// sleeping thread takes to wake.
void run_lingering(asio::io_context& io, std::chrono::microseconds linger);
// The linger of such a loop.
inline constexpr std::chrono::microseconds kBulkLinger{200};

// Runs a coroutine to completion on `io` from a thread that is not running
// `io` (tools, tests, the main thread of a helper). Exceptions thrown by the
// coroutine are rethrown here.
// With `linger`, `io` runs as run_lingering runs it.
template <class T>
T block_on(asio::io_context& io, awaitable<T> op, std::chrono::microseconds linger = {}) {
  std::exception_ptr failure;
  auto on_done = [&failure](std::exception_ptr e) { failure = e; };
  auto run = [&] {
    io.restart();
    if (linger.count() > 0) {
      run_lingering(io, linger);
    } else {
      io.run();
    }
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(op), on_done);
    run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    asio::co_spawn(io, detail::store_result(std::move(op), out), on_done);
    run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace vexo_common::async_util
