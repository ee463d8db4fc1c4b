#include "vexo_common/notify.h"

#include "vexo_common/async_util.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <system_error>

namespace vexo_common {

namespace asio = boost::asio;

// One slot of a thread-safe channel: a wake-up sent before the wait starts
// stays in the slot, so it is never lost.
struct Notify::Waiter::Impl {
  explicit Impl(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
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
  auto [ec] = co_await impl->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

void Notify::Waiter::notify() {
  if (impl_) impl_->channel.try_send(boost::system::error_code{});
}

Notify::Waiter Notify::register_waiter(const asio::any_io_executor& executor) {
  auto impl = std::make_shared<Waiter::Impl>(executor);
  std::lock_guard lk(mu_);
  waiters_.push_back(impl);
  return Waiter(impl, this);
}

void Notify::notify_waiters() {
  std::lock_guard lk(mu_);
  for (auto& w : waiters_) w->channel.try_send(boost::system::error_code{});
}

void Notify::unregister(const std::shared_ptr<Waiter::Impl>& impl) {
  std::lock_guard lk(mu_);
  std::erase(waiters_, impl);
}

}  // namespace vexo_common
