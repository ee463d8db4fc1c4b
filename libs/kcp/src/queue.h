// A bounded queue between tasks with real back-pressure: `send` waits for
// space, `try_send` refuses when full (Channel<T> would drop its oldest item,
// which a byte stream cannot afford). Closing wakes both sides; items queued
// before the close can still be taken.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "vexo_common/async_util.h"
#include "vexo_common/notify.h"

namespace kcp {

enum class TrySend { Sent, Full, Closed };

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity) {}

  TrySend try_send(T& item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return TrySend::Closed;
      if (items_.size() >= capacity_) return TrySend::Full;
      items_.push_back(std::move(item));
    }
    items_ready_.notify_waiters();
    return TrySend::Sent;
  }

  // False when the queue is closed (the item is dropped).
  vexo_common::Task<bool> send(T item) {
    switch (try_send(item)) {  // the common case needs no waiter
      case TrySend::Sent: co_return true;
      case TrySend::Closed: co_return false;
      case TrySend::Full: break;
    }
    auto waiter = space_.register_waiter(co_await boost::asio::this_coro::executor);
    for (;;) {
      switch (try_send(item)) {
        case TrySend::Sent: co_return true;
        case TrySend::Closed: co_return false;
        case TrySend::Full: break;
      }
      co_await waiter.wait();
    }
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    space_.notify_waiters();
    return out;
  }

  // The next item; nullopt once the queue is closed and empty.
  vexo_common::Task<std::optional<T>> receive() {
    if (auto item = try_receive()) co_return item;
    auto waiter = items_ready_.register_waiter(co_await boost::asio::this_coro::executor);
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (closed()) co_return std::nullopt;
      co_await waiter.wait();
    }
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    items_ready_.notify_waiters();
    space_.notify_waiters();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Closed and nothing left to take.
  bool finished() const {
    std::lock_guard lk(mu_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  vexo_common::Notify items_ready_;
  vexo_common::Notify space_;
};

}  // namespace kcp
