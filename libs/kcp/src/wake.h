// The KCP layer's wake-up between threads and coroutines: any thread wakes
// every task that registered before the call; a task registers first, then
// tests its condition, then waits, so that a wake-up between the test and the
// wait is not lost.
//
// A wait is a timer on the waiter's executor, and a wake-up from any thread
// only posts its cancel there: a wait cancelled as the losing branch of a
// select never races a wake-up on another thread (a cancelled channel
// receive did). The waiter's executor must run one handler at a time (a
// strand, or a single-threaded context): every KCP task runs on one. A wait
// may end without a wake-up (cancelled, or a late cancel of one already
// taken); callers test their condition again anyway.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "vexo_common/async_fwd.h"

namespace kcp {

class Wake {
 public:
  class Waiter {
   public:
    struct Impl;
    Waiter(std::shared_ptr<Impl> impl, Wake* owner);
    Waiter(Waiter&&) noexcept;
    Waiter& operator=(Waiter&& o) noexcept;
    ~Waiter();
    // Completes once this waiter was woken after its registration (at once
    // when that already happened); each wait takes one wake-up, and wake-ups
    // that come while none is waited for count as one.
    vexo_common::Task<void> wait();
    // Wakes this waiter alone; thread-safe.
    void notify();

   private:
    void release();
    std::shared_ptr<Impl> impl_;
    Wake* owner_;
  };

  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Registers a waiter whose completion runs on `executor`. The Wake must
  // outlive the waiter.
  Waiter register_waiter(const boost::asio::any_io_executor& executor);
  // Wakes every registered waiter; thread-safe.
  void notify_waiters();

 private:
  friend class Waiter;
  void unregister(const std::shared_ptr<Waiter::Impl>& impl);
  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter::Impl>> waiters_;
};

}  // namespace kcp
