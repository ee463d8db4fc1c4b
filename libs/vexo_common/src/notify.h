// A wake-up shared between threads and coroutines: any thread wakes every
// task that registered before the call; a task registers first, then tests
// its condition, then waits, so that a wake-up between the test and the wait
// is not lost.
//
//   auto waiter = notify.register_waiter(co_await this_coro::executor);
//   if (flag) ...;
//   co_await waiter.wait();   // or as a branch of a select with ||
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "vexo_common/async_fwd.h"

namespace vexo_common {

class Notify {
 public:
  class Link;
  class Waiter {
   public:
    struct Impl;
    explicit Waiter(std::shared_ptr<Impl> impl, Notify* owner);
    Waiter(Waiter&&) noexcept;
    Waiter& operator=(Waiter&& o) noexcept;
    ~Waiter();
    // Completes once the notifier was woken after this registration (at
    // once when that already happened).
    vexo_common::Task<void> wait();
    // Wakes this waiter alone, as the notifier would; thread-safe. A task
    // that waits for several sources keeps one waiter and lets the others
    // wake it too. A registered waiter stays registered: each wait takes one
    // wake-up, and wake-ups that come while none is taken count as one.
    void notify();

   private:
    friend class Link;
    std::shared_ptr<Impl> impl_;
    Notify* owner_;
  };

  // Lets a notifier wake a waiter registered with another one, until the
  // link goes: a task that waits for several sources keeps one waiter.
  class Link {
   public:
    Link(Notify& owner, const Waiter& waiter);
    Link(Link&& o) noexcept;
    Link& operator=(Link&&) = delete;
    Link(const Link&) = delete;
    ~Link();

   private:
    Notify* owner_;
    std::shared_ptr<Waiter::Impl> impl_;
  };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Registers a waiter whose completion runs on `executor`. The notifier must
  // outlive the waiter.
  Waiter register_waiter(const boost::asio::any_io_executor& executor);
  // Wakes `waiter` too at each wake-up of this notifier while the link lasts.
  Link link(const Waiter& waiter) { return Link(*this, waiter); }
  // Wakes every registered and linked waiter; thread-safe.
  void notify_waiters();

 private:
  friend class Waiter;
  friend class Link;
  void unregister(const std::shared_ptr<Waiter::Impl>& impl);
  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter::Impl>> waiters_;
};

}  // namespace vexo_common
