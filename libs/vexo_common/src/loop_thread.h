// A thread that runs tasks on an Asio loop of its own, for a server or a
// runtime that lives as long as its owner: dropping the LoopThread stops the
// loop (the tasks still waiting there are dropped with it, as a loop's end
// drops them) and joins the thread.
//
//   LoopThread ipc("ipc-server", [] { return ipc::start(""); });
//   // ~LoopThread: the loop stops, the thread is joined, the loop goes.
//
// A task's step that blocks the loop's thread (a blocking call on it) holds
// up the owner's drop until it returns: keep such steps bounded. `start` is
// kept as long as the loop, so a coroutine lambda may use its captures.
//
// run_blocking below is the blocking form of a task, on one such loop the
// kit keeps for the process.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vexo_common/async_fwd.h"
#include "vexo_common/async_util.h"
#include "vexo_common/one_shot.h"
#include "vexo_common/thread.h"

namespace vexo_common {

class LoopThread {
 public:
  LoopThread() = default;
  // Starts `threads` threads named `name` on a new loop, with `start()`'s
  // task on it; the threads end when the loop runs out of work (the task
  // and what it spawned ended) or when the owner drops this.
  LoopThread(std::string_view name, std::function<Task<void>()> start, int threads = 1);
  // A loop made beforehand (a listener already bound on it, the loop perhaps
  // run for that): the same, on `io`, restarted first.
  LoopThread(std::string_view name, std::shared_ptr<boost::asio::io_context> io, std::function<Task<void>()> start,
             int threads = 1);
  LoopThread(LoopThread&&) noexcept = default;
  LoopThread& operator=(LoopThread&& other) noexcept;
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() { stop(); }

  // Stops the loop and joins its threads; the loop itself goes with the
  // owner. Run on one of the loop's threads, the joins are the kit's.
  void stop();
  boost::asio::io_context* io() const { return io_.get(); }

 private:
  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<std::function<Task<void>()>> start_;
  std::vector<Thread> threads_;
};

namespace detail {

// The loop of run_blocking: two "blocking-call" threads, started on first
// use and stopped and joined when the process's statics go; null after that.
boost::asio::io_context* blocking_call_loop();

template <class T>
struct BlockingOutcome {
  std::exception_ptr failure;
  std::optional<T> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr failure;
};

template <class T>
Task<void> settle(Task<T> op, Promise<BlockingOutcome<T>> done) {
  BlockingOutcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.failure = std::current_exception();
  }
  done.set(std::move(out));
}

}  // namespace detail

// Runs `op` to its end and gives its result, for a thread that runs no loop
// of its own (a UI call, a start-up step, a command-line tool): the task runs
// on the kit's loop for such calls, on a strand of its own, while the caller
// waits, so no call makes and tears down a loop of its own. What the task
// throws is thrown here; so is std::runtime_error when the loop dropped the
// task unfinished (the process is ending). Called from a task on that loop,
// or once the loop is gone at the process's end, the task runs on the
// calling thread instead: a thread of the loop cannot wait for the loop.
template <class T>
T run_blocking(Task<T> op) {
  auto* io = detail::blocking_call_loop();
  if (!io || io->get_executor().running_in_this_thread()) {
    boost::asio::io_context own;
    return async_util::block_on(own, std::move(op));
  }
  auto [promise, future] = one_shot<detail::BlockingOutcome<T>>();
  boost::asio::co_spawn(boost::asio::make_strand(*io), detail::settle(std::move(op), std::move(promise)),
                        boost::asio::detached);
  auto out = future.wait();
  if (!out) throw std::runtime_error("the loop of blocking calls ended before the call did");
  if (out->failure) std::rethrow_exception(out->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

}  // namespace vexo_common
