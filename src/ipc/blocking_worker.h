// Work that blocks on files, disks or locks, run off the runtime's own
// threads: a small fixed pool of worker threads shared by the process, and
// an awaitable that hands a job to it and resumes the caller on its own
// executor with the job's value.
//
//   auto job = [dir] { return list(dir); };
//   auto listed = co_await ipc::run_blocking(std::move(job));
//   if (!listed) ...  // the job threw, or the pool dropped it unrun
//
// Name the job before the co_await: g++ 12 destroys a lambda with captures
// that is made inside a co_await expression twice.
//
// The job gets copies of what it needs: the awaiting task may be gone (its
// loop stopped) by the time the job ends, and the job's result then finds no
// waiter instead of a destroyed one.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/result.h"

namespace ipc {

// Enough threads that one slow folder (a network mount, a listing of
// hundreds of thousands of entries) leaves others free, and few enough that
// a peer's requests cannot make the process start threads without end:
// further jobs wait for a free worker.
inline constexpr unsigned kBlockingWorkers = 4;

boost::asio::thread_pool& blocking_pool();

inline constexpr const char* kBlockingWorkerFailed = "blocking worker failed";

namespace detail {
// Carries a job's result to its waiter; dropped without a result (the pool
// stopped before the job ran), it closes the channel, which wakes the waiter.
template <class T>
struct BlockingReply {
  std::shared_ptr<vexo_common::Channel<vexo_common::Result<T>>> slot;
  explicit BlockingReply(std::shared_ptr<vexo_common::Channel<vexo_common::Result<T>>> s) : slot(std::move(s)) {}
  BlockingReply(BlockingReply&&) noexcept = default;
  BlockingReply& operator=(BlockingReply&&) noexcept = default;
  ~BlockingReply() {
    if (slot) slot->close();
  }
};

// The value a job left in `slot`; an error when it left none.
template <class T>
vexo_common::Task<vexo_common::Result<T>> blocking_result(
    std::shared_ptr<vexo_common::Channel<vexo_common::Result<T>>> slot) {
  auto out = co_await slot->receive();
  if (!out) co_return vexo_common::Err(std::string(kBlockingWorkerFailed));
  co_return std::move(*out);
}
}  // namespace detail

// Hands `job` to the pool at once and gives an awaitable of its value; an
// error when the job threw ("blocking worker failed: " and what it threw) or
// never ran. Not a coroutine itself: the job moves straight from the caller
// into the pool, never through a coroutine's copy of its arguments.
template <class F, class T = std::invoke_result_t<std::decay_t<F>&>>
vexo_common::Task<vexo_common::Result<T>> run_blocking(F&& job) {
  using vexo_common::Err;
  using vexo_common::Result;
  auto slot = std::make_shared<vexo_common::Channel<Result<T>>>(1);
  boost::asio::post(blocking_pool(),
                    [job = std::forward<F>(job), reply = detail::BlockingReply<T>(slot)]() mutable {
                      try {
                        reply.slot->send(Result<T>(job()));
                      } catch (const std::exception& e) {
                        reply.slot->send(Result<T>(Err(std::string(kBlockingWorkerFailed) + ": " + e.what())));
                      } catch (...) {
                        reply.slot->send(Result<T>(Err(std::string(kBlockingWorkerFailed))));
                      }
                    });
  return detail::blocking_result<T>(std::move(slot));
}

}  // namespace ipc
