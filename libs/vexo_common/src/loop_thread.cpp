#include "vexo_common/loop_thread.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>

#include "vexo_common/async_util.h"

namespace vexo_common {

LoopThread::LoopThread(std::string_view name, std::function<Task<void>()> start, int threads)
    : LoopThread(name, std::make_shared<boost::asio::io_context>(threads), std::move(start), threads) {}

LoopThread::LoopThread(std::string_view name, std::shared_ptr<boost::asio::io_context> io,
                       std::function<Task<void>()> start, int threads)
    : io_(std::move(io)), start_(std::make_shared<std::function<Task<void>()>>(std::move(start))) {
  // A loop made beforehand has often been run already (a listener bound on it
  // by block_on): once a run has returned, the loop stays stopped, and a new
  // run would return at once, leaving the task never started.
  io_->restart();
  // Spawned before any thread runs the loop: a stop that comes before the
  // first run still ends it (the loop is never restarted).
  if (*start_) boost::asio::co_spawn(*io_, (*start_)(), boost::asio::detached);
  for (int i = 0; i < std::max(1, threads); ++i)
    threads_.emplace_back(name, [io = io_] { io->run(); });
}

LoopThread& LoopThread::operator=(LoopThread&& other) noexcept {
  if (this != &other) {
    stop();
    io_ = std::move(other.io_);
    start_ = std::move(other.start_);
    threads_ = std::move(other.threads_);
  }
  return *this;
}

void LoopThread::stop() {
  if (io_) io_->stop();
  threads_.clear();  // each joins
  io_.reset();       // the tasks still waiting go with the loop...
  start_.reset();    // ...before what made them
}

namespace detail {

namespace {
// Two threads: a call whose task blocks its thread for a moment (a file read
// between two messages) does not hold up the others.
constexpr int kBlockingCallThreads = 2;
// Set once the loop is gone (the process's statics are going).
std::atomic<bool> g_blocking_loop_gone{false};
}  // namespace

boost::asio::io_context* blocking_call_loop() {
  struct Loop {
    ~Loop() { g_blocking_loop_gone.store(true); }
    std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>(kBlockingCallThreads);
    // Keeps the threads up between calls.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io->get_executor()};
    // Dropped first: the loop stops and its threads are joined; the tasks
    // still waiting go with the loop, which ends their callers' waits.
    LoopThread threads{"blocking-call", io, {}, kBlockingCallThreads};
  };
  if (g_blocking_loop_gone.load()) return nullptr;
  static Loop loop;
  return loop.io.get();
}

}  // namespace detail

}  // namespace vexo_common
