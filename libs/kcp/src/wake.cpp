#include "kcp/wake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

namespace kcp {

namespace asio = boost::asio;

// A wait is a timer that never expires; a wake-up marks the waiter and
// cancels its timer from a handler posted to the waiter's executor, so the
// timer is only ever touched there.
struct Wake::Waiter::Impl {
  explicit Impl(const asio::any_io_executor& e) : ex(e), timer(e) {}

  void wake(const std::shared_ptr<Impl>& self) {
    pending.store(true);
    asio::post(ex, [weak = std::weak_ptr<Impl>(self)] {
      if (auto me = weak.lock()) me->timer.cancel();
    });
  }

  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::atomic<bool> pending{false};
};

Wake::Waiter::Waiter(std::shared_ptr<Impl> impl, Wake* owner) : impl_(std::move(impl)), owner_(owner) {}

Wake::Waiter::Waiter(Waiter&& o) noexcept : impl_(std::move(o.impl_)), owner_(o.owner_) { o.owner_ = nullptr; }

Wake::Waiter& Wake::Waiter::operator=(Waiter&& o) noexcept {
  if (this != &o) {
    release();
    impl_ = std::move(o.impl_);
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

Wake::Waiter::~Waiter() { release(); }

void Wake::Waiter::release() {
  if (owner_ && impl_) owner_->unregister(impl_);
}

vexo_common::Task<void> Wake::Waiter::wait() {
  auto impl = impl_;  // kept alive across the suspension
  if (impl->pending.exchange(false)) co_return;
  impl->timer.expires_at(asio::steady_timer::time_point::max());
  // Ends on a wake-up, on the cancellation of this wait, or on a late
  // cancel of a wake-up already taken: callers test their condition again.
  auto [ec] = co_await impl->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

void Wake::Waiter::notify() {
  if (impl_) impl_->wake(impl_);
}

Wake::Waiter Wake::register_waiter(const asio::any_io_executor& executor) {
  auto impl = std::make_shared<Waiter::Impl>(executor);
  std::lock_guard lk(mu_);
  waiters_.push_back(impl);
  return Waiter(impl, this);
}

void Wake::notify_waiters() {
  std::lock_guard lk(mu_);
  for (auto& w : waiters_) w->wake(w);
}

void Wake::unregister(const std::shared_ptr<Waiter::Impl>& impl) {
  std::lock_guard lk(mu_);
  std::erase(waiters_, impl);
}

}  // namespace kcp
