#include "vexo_common/notify.h"

#include "vexo_common/async_util.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace vexo_common {

namespace asio = boost::asio;

// A wait is a timer that never expires; a wake-up marks the waiter and
// cancels that timer. The mark and every touch of the timer (the start of a
// wait, a wake-up's cancel) happen under the waiter's own mutex, so a wake-up
// from another thread never races the waiting task, nor a select that
// cancels the wait as its losing branch (that cancel goes through the timer's
// reactor, which serialises it with ours). A select itself, like every
// select, needs its branches on one strand or single-threaded context.
struct Notify::Waiter::Impl {
  explicit Impl(const asio::any_io_executor& ex) : timer(ex) {}

  void wake() {
    std::lock_guard lk(mu);
    pending = true;
    timer.cancel();
  }

  std::mutex mu;
  asio::steady_timer timer;
  bool pending = false;  // a wake-up not yet taken
};

Notify::Waiter::Waiter(std::shared_ptr<Impl> impl, Notify* owner) : impl_(std::move(impl)), owner_(owner) {}

Notify::Waiter::Waiter(Waiter&& o) noexcept : impl_(std::move(o.impl_)), owner_(o.owner_) { o.owner_ = nullptr; }

Notify::Waiter& Notify::Waiter::operator=(Waiter&& o) noexcept {
  if (this != &o) {
    if (owner_ && impl_) owner_->unregister(impl_);
    impl_ = std::move(o.impl_);
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

Notify::Waiter::~Waiter() {
  if (owner_ && impl_) owner_->unregister(impl_);
}

vexo_common::Task<void> Notify::Waiter::wait() {
  auto impl = impl_;  // kept alive across the suspension
  const auto take_pending = [&impl] {
    std::lock_guard lk(impl->mu);
    return std::exchange(impl->pending, false);
  };
  // A wake-up already there is taken without a trip through the timer,
  // which would resume this task only after a round through the scheduler.
  if (take_pending()) co_return;
  for (;;) {
    bool taken = false;
    // The wait starts under the mutex: a wake-up already there makes the
    // timer expire at once (and is taken), a later one cancels it.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&impl, &taken](auto handler) {
          std::lock_guard lk(impl->mu);
          if (impl->pending) {
            impl->pending = false;
            taken = true;
            impl->timer.expires_at(asio::steady_timer::time_point::min());
          } else {
            impl->timer.expires_at(asio::steady_timer::time_point::max());
          }
          impl->timer.async_wait(std::move(handler));
        },
        token);
    (void)ec;
    if (taken) co_return;
    // Cancelled by the task itself (the losing branch of a select): the
    // wake-up, if one came meanwhile, stays for the next wait.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (take_pending()) co_return;
  }
}

void Notify::Waiter::notify() {
  if (impl_) impl_->wake();
}

Notify::Waiter Notify::register_waiter(const asio::any_io_executor& executor) {
  auto impl = std::make_shared<Waiter::Impl>(executor);
  std::lock_guard lk(mu_);
  waiters_.push_back(impl);
  return Waiter(impl, this);
}

void Notify::notify_waiters() {
  std::lock_guard lk(mu_);
  for (auto& w : waiters_) w->wake();
}

Notify::Link::Link(Notify& owner, const Waiter& waiter) : owner_(&owner), impl_(waiter.impl_) {
  std::lock_guard lk(owner_->mu_);
  owner_->waiters_.push_back(impl_);
}

Notify::Link::Link(Link&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), impl_(std::move(o.impl_)) {}

Notify::Link::~Link() {
  if (!owner_ || !impl_) return;
  // One entry only: the same waiter may be linked more than once.
  std::lock_guard lk(owner_->mu_);
  auto& ws = owner_->waiters_;
  if (auto it = std::find(ws.begin(), ws.end(), impl_); it != ws.end()) ws.erase(it);
}

void Notify::unregister(const std::shared_ptr<Waiter::Impl>& impl) {
  std::lock_guard lk(mu_);
  std::erase(waiters_, impl);
}

}  // namespace vexo_common
