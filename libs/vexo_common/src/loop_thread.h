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
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "vexo_common/async_fwd.h"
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

}  // namespace vexo_common
