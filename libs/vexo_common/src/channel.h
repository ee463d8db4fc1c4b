// The one queue between threads and tasks: many senders on any thread, a
// receiver that is either a coroutine (receive, ready) or a worker thread
// (receive_blocking, receive_for).
//
//   Channel<Event> inbox;                      // unbounded
//   Channel<Frame> frames(120);                // bounded: a full channel drops its oldest item
//   Channel<Chunk> input(500, Overflow::Refuse);  // bounded: a full channel refuses the item
//   inbox.send(Event{...});                    // any thread; never blocks
//   auto e = co_await inbox.receive();         // nullopt once closed and drained
//   auto f = frames.receive_blocking();        // a worker thread
//
// Closing refuses later sends; what was queued before can still be taken. A
// channel that never carries an item is a stop signal: its close is the
// request (closed_for on a thread, ready() in a task).
//
// A bounded channel may count only some items against its capacity (a
// stream's packets, not the formats among them): the others are never
// dropped. A refusing channel also lets a thread wait for room
// (send_waiting), for a sender that must not lose what it sends.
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
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/notify.h"

namespace vexo_common {

enum class SendResult {
  Sent,
  // Sent, and the oldest queued item of a full bounded channel was dropped.
  ReplacedOldest,
  // The channel is closed; the item was dropped.
  Closed,
  // A refusing channel is full; the item was dropped.
  Full,
};

// What a full bounded channel does with one more item.
enum class Overflow {
  DropOldest,
  Refuse,
};

template <class T>
class Channel {
 public:
  // Which items count against the capacity (and may be dropped for room).
  using Counts = std::function<bool(const T&)>;

  // `capacity` 0: unbounded.
  explicit Channel(std::size_t capacity = 0, Overflow overflow = Overflow::DropOldest, Counts counts = {})
      : capacity_(capacity), overflow_(overflow), counts_(std::move(counts)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // An item the channel does not take is dropped with this call's copy.
  SendResult send(T item) { return try_send(item); }
  // For a refusing channel: waits for room instead of refusing (Sent), or
  // until the channel is closed (Closed; the item was dropped). Otherwise
  // as send.
  SendResult send_waiting(T item) {
    if (overflow_ != Overflow::Refuse) return send(std::move(item));
    {
      std::unique_lock lk(mu_);
      const bool counted = counts_locked(item);
      room_.wait(lk, [&] { return closed_ || !counted || !full_locked(); });
      if (closed_) return SendResult::Closed;
      push_locked(std::move(item), counted);
    }
    cv_.notify_one();
    notify_.notify_waiters();
    return SendResult::Sent;
  }

  // As send, but an item the channel does not take (Full, Closed) stays
  // with the caller, for a sender that may try again.
  SendResult try_send(T& item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return SendResult::Closed;
      const bool counted = counts_locked(item);
      if (counted && full_locked()) {
        if (overflow_ == Overflow::Refuse) return SendResult::Full;
        drop_oldest_counted_locked();
        push_locked(std::move(item), counted);
        cv_.notify_one();
        notify_.notify_waiters();
        return SendResult::ReplacedOldest;
      }
      push_locked(std::move(item), counted);
    }
    cv_.notify_one();
    notify_.notify_waiters();
    return SendResult::Sent;
  }
  // As send_waiting, for a task: a refusing channel's sender waits for room
  // (Sent) or the close (Closed; the item was dropped), which is real
  // back-pressure for a byte stream that cannot lose what it sends.
  Task<SendResult> send_async(T item) {
    if (overflow_ != Overflow::Refuse) co_return send(std::move(item));
    if (auto r = try_send(item); r != SendResult::Full) co_return r;  // the common case needs no waiter
    auto waiter = room_notify_.register_waiter(co_await boost::asio::this_coro::executor);
    for (;;) {
      if (auto r = try_send(item); r != SendResult::Full) co_return r;
      co_await waiter.wait();
    }
  }

  // As send, but the item takes the place of the newest queued one when
  // `supersedes(newest)` holds (a newer state of the same thing: the older
  // one is no longer worth handing on), so that a run of such items queues
  // as one.
  template <class F>
  SendResult send_superseding(T item, F&& supersedes) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return SendResult::Closed;
      if (!items_.empty() && supersedes(std::as_const(items_.back()))) {
        const bool was = counts_locked(items_.back());
        const bool is = counts_locked(item);
        if (!is || was || !full_locked()) {
          counted_ = counted_ - (was ? 1 : 0) + (is ? 1 : 0);
          items_.back() = std::move(item);
          return SendResult::Sent;
        }
      }
    }
    return try_send(item);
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
    clear_locked();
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

  // As receive_blocking, but gives up when the clock reads `deadline`, even
  // with an item queued (it came too late, by the clock). On a clock that can
  // jump, only its own advance passes the deadline: unlike receive_for's
  // time-out, a deadline never moves the time itself.
  std::optional<T> receive_until(Clock& clock, Instant deadline) {
    ClockWatch watch(clock, [this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (;;) {
      const Instant now = clock.now();
      if (now >= deadline) return std::nullopt;
      if (auto item = pop_locked()) return item;
      if (closed_) return std::nullopt;
      cv_.wait_for(lk, clock.real_wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
  }

  // As ready, for a worker thread: waits at most `timeout` of the clock's
  // time for an item (true) or the close of an empty channel (false); takes
  // nothing.
  bool ready_for(Clock& clock, std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    clock.wait_for(lk, cv_, timeout, [&] { return !items_.empty() || closed_; });
    return !items_.empty();
  }

  // As ready_for, for a channel that carries nothing but its close (a stop
  // request): waits at most `timeout` of the clock's time for the close;
  // whether it is closed.
  bool closed_for(Clock& clock, std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    clock.wait_for(lk, cv_, timeout, [&] { return closed_; });
    return closed_;
  }

  // Rings `waiter` (registered elsewhere) too at each send and at the close
  // while the link lasts, at once when the channel is already closed: a task
  // that waits for several sources keeps one waiter and needs no select.
  [[nodiscard]] Notify::Link link(Notify::Waiter& waiter) {
    auto l = notify_.link(waiter);
    if (closed()) waiter.notify();
    return l;
  }

  // A wait that completes at the next send or close after this call, for a
  // task that reacts to the queue without taking from it. Register first,
  // then look at the queue, then wait, so that nothing in between is missed.
  Notify::Waiter watch(const boost::asio::any_io_executor& executor) { return notify_.register_waiter(executor); }

  // Refuses later sends and wakes every receiver and every sender waiting
  // for room; queued items stay.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    room_.notify_all();
    notify_.notify_waiters();
    room_notify_.notify_waiters();
  }
  // Drops every queued item.
  void clear() {
    std::lock_guard lk(mu_);
    clear_locked();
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
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return capacity_; }
  // The queued items that count against the capacity.
  std::size_t counted() const {
    std::lock_guard lk(mu_);
    return counted_;
  }
  // Items dropped so far to make room.
  std::uint64_t dropped() const {
    std::lock_guard lk(mu_);
    return dropped_;
  }

 private:
  bool counts_locked(const T& item) const { return !counts_ || counts_(item); }
  bool full_locked() const { return capacity_ != 0 && counted_ >= capacity_; }
  void push_locked(T item, bool counted) {
    items_.push_back(std::move(item));
    if (counted) ++counted_;
  }
  void drop_oldest_counted_locked() {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (counts_locked(*it)) {
        items_.erase(it);
        --counted_;
        break;
      }
    }
    ++dropped_;
  }
  void clear_locked() {
    items_.clear();
    counted_ = 0;
    room_made_locked(true);
  }
  // Wakes the senders waiting for room (threads and tasks).
  void room_made_locked(bool all) {
    if (overflow_ != Overflow::Refuse || capacity_ == 0) return;
    if (all) {
      room_.notify_all();
    } else {
      room_.notify_one();
    }
    room_notify_.notify_waiters();
  }
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (counts_locked(item)) --counted_;
    room_made_locked(false);
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Wakes senders waiting for room.
  std::condition_variable room_;
  Notify notify_;
  // Wakes tasks waiting for room (send_async).
  Notify room_notify_;
  std::deque<T> items_;
  const std::size_t capacity_;
  const Overflow overflow_;
  const Counts counts_;
  std::size_t counted_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace vexo_common
