// The one queue between threads and tasks: many senders on any thread, a
// receiver that is either a coroutine (receive, ready) or a worker thread
// (receive_blocking, receive_for).
//
//   Channel<Event> inbox;                      // unbounded
//   Channel<Frame> frames(120);                // bounded: a full channel drops its oldest item
//   inbox.send(Event{...});                    // any thread; never blocks
//   auto e = co_await inbox.receive();         // nullopt once closed and drained
//   auto f = frames.receive_blocking();        // a worker thread
//
// Closing refuses later sends; what was queued before can still be taken.
//
// Cancellation: a receive that is cancelled while it waits takes nothing, so
// `receive()` may be a branch of a select (`||`). A branch that finds an item
// at once finishes without suspending and is not cancelled (see
// async_util.h): in a select with another branch that can also finish at
// once, wait with `ready()` (which takes nothing) and take the items with
// `try_receive()` afterwards, so nothing is lost whichever branch is reported.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vexo_common/clock.h"
#include "vexo_common/notify.h"

namespace vexo_common {

enum class SendResult {
  Sent,
  // Sent, and the oldest queued item of a full bounded channel was dropped.
  ReplacedOldest,
  // The channel is closed; the item was dropped.
  Closed,
};

template <class T>
class Channel {
 public:
  // `capacity` 0: unbounded.
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  SendResult send(T item) {
    SendResult result = SendResult::Sent;
    {
      std::lock_guard lk(mu_);
      if (closed_) return SendResult::Closed;
      if (capacity_ != 0 && items_.size() >= capacity_) {
        items_.pop_front();
        result = SendResult::ReplacedOldest;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    notify_.notify_waiters();
    return result;
  }

  std::optional<T> try_receive() {
    std::lock_guard lk(mu_);
    return pop_locked();
  }
  // Everything queued now, oldest first.
  std::vector<T> drain() {
    std::lock_guard lk(mu_);
    std::vector<T> out;
    out.reserve(items_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    return out;
  }

  // The next item; nullopt once the channel is closed and drained, or when the
  // receive was cancelled (it then took nothing).
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
      auto waiter = notify_.register_waiter(co_await boost::asio::this_coro::executor);
      {
        std::lock_guard lk(mu_);
        if (auto item = pop_locked()) co_return item;
        if (closed_) co_return std::nullopt;
      }
      co_await waiter.wait();
    }
  }
  // Waits until an item is queued (true) or the channel is closed and empty
  // (false); takes nothing. A cancelled wait gives false.
  boost::asio::awaitable<bool> ready() {
    for (;;) {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
      auto waiter = notify_.register_waiter(co_await boost::asio::this_coro::executor);
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) co_return true;
        if (closed_) co_return false;
      }
      co_await waiter.wait();
    }
  }

  // Blocks the calling thread until an item comes (it is taken) or the
  // channel is closed and drained (nullopt).
  std::optional<T> receive_blocking() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_; });
    return pop_locked();
  }
  // As receive_blocking, but gives up after `timeout` of the clock's time.
  std::optional<T> receive_for(Clock& clock, std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    clock.wait_for(lk, cv_, timeout, [&] { return !items_.empty() || closed_; });
    return pop_locked();
  }

  // A wait that completes at the next send or close after this call, for a
  // task that reacts to the queue without taking from it. Register first,
  // then look at the queue, then wait, so that nothing in between is missed.
  Notify::Waiter watch(const boost::asio::any_io_executor& executor) { return notify_.register_waiter(executor); }

  // Refuses later sends and wakes every receiver; queued items stay.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    notify_.notify_waiters();
  }
  // Drops every queued item.
  void clear() {
    std::lock_guard lk(mu_);
    items_.clear();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Notify notify_;
  std::deque<T> items_;
  const std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace vexo_common
