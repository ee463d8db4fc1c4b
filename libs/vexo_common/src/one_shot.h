// A one-shot result handed from one side to another: the promise side sets
// it once, the future side takes it on a thread (wait, wait_until) or in a
// task (get, get_until), with deadlines read on the project's Clock.
//
//   auto [promise, future] = one_shot<Result<Handshake>>();
//   Thread session("drm-recv", [p = std::move(promise)]() mutable { p.set(run()); });
//   auto agreed = future.wait_until(*clock, clock->now() + kBound);  // nullopt: too late or never
//
// A promise dropped without a value ends every wait with nullopt, so a
// producer that fails or is torn down never leaves its consumer waiting.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/thread.h"

namespace vexo_common {

template <class T>
class Promise {
 public:
  Promise() = default;
  explicit Promise(std::shared_ptr<Channel<T>> slot) : slot_(std::move(slot)) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { abandon(); }

  // Hands `value` over; a second set is ignored. False when already set.
  bool set(T value) {
    if (!slot_) return false;
    const bool sent = slot_->send(std::move(value)) == SendResult::Sent;
    slot_->close();
    slot_.reset();
    return sent;
  }
  bool valid() const { return slot_ != nullptr; }

 private:
  void abandon() {
    if (slot_) slot_->close();
    slot_.reset();
  }
  std::shared_ptr<Channel<T>> slot_;
};

template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<Channel<T>> slot) : slot_(std::move(slot)) {}

  // Blocks until the value comes (taken) or the promise is dropped (nullopt).
  std::optional<T> wait() { return slot_ ? slot_->receive_blocking() : std::nullopt; }
  // As wait, giving up when the clock reads `deadline`: a value set after it
  // is late, and time that passed before the call counts (a manual clock's
  // deadline passes by its advance only).
  std::optional<T> wait_until(Clock& clock, Instant deadline) {
    return slot_ ? slot_->receive_until(clock, deadline) : std::nullopt;
  }
  // As wait, giving up after `timeout` of the clock's time, as Clock::wait_for
  // counts it (a manual clock moves past the time-out when nothing comes).
  std::optional<T> wait_for(Clock& clock, std::chrono::nanoseconds timeout) {
    return slot_ ? slot_->receive_for(clock, timeout) : std::nullopt;
  }

  // The task's form of wait.
  Task<std::optional<T>> get() {
    if (!slot_) co_return std::nullopt;
    co_return co_await slot_->receive();
  }
  // The task's form of wait_until.
  Task<std::optional<T>> get_until(std::shared_ptr<Clock> clock, Instant deadline) {
    if (!slot_ || clock->now() >= deadline) co_return std::nullopt;
    if (auto value = slot_->try_receive()) co_return value;
    using namespace boost::asio::experimental::awaitable_operators;
    auto slot = slot_;
    auto which = co_await (slot->receive() || sleep_until(std::move(clock), deadline));
    if (which.index() == 0) co_return std::move(std::get<0>(which));
    co_return std::nullopt;
  }

  // The value has come (and is not yet taken).
  bool ready() const { return slot_ && !slot_->empty(); }
  bool valid() const { return slot_ != nullptr; }

 private:
  std::shared_ptr<Channel<T>> slot_;
};

template <class T>
std::pair<Promise<T>, Future<T>> one_shot() {
  auto slot = std::make_shared<Channel<T>>(1, Overflow::Refuse);
  return {Promise<T>(slot), Future<T>(slot)};
}

// Runs `job` on the kit's background threads (run_in_background) and gives
// its result: blocking work (file writes, hashing) that a task awaits off its
// own thread, with no pool of its own. A job that throws gives no value.
//
//   auto applied = vexo_common::in_background("apply", [&] { return apply(); });
//   std::optional<Status> status = co_await applied.get();
template <class F, class T = std::invoke_result_t<std::decay_t<F>&>>
Future<T> in_background(std::string_view name, F&& job) {
  auto [promise, future] = one_shot<T>();
  run_in_background(name, [promise = std::move(promise), job = std::forward<F>(job)]() mutable {
    promise.set(job());
  });
  return std::move(future);
}

}  // namespace vexo_common
