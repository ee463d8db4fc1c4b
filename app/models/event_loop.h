// A small queue that handles events from any part of a window strictly one
// after another, each to completion, on a 100 ms tick. It serialises work
// that must not overlap (for example overwrite questions of a file transfer,
// answered one at a time). The tick is stopped while the queue drains, so a
// slow event holds back every later one and no two ever run at once.
//
// A hook or an event callback that fails (an error result or an exception)
// is logged and the queue goes on with the next event; the tick is started
// again after every drain, whatever happened in it. Header only.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/common/debug_print.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"

namespace app::utils {

template <class EvtType, class Data>
struct BaseEvent {
  using Callback = std::function<Task<void>(const Data&)>;

  EvtType type;
  Data data;
  // The callback of this event's type; none drops the event.
  std::function<std::optional<Callback>(const EvtType&)> findCallback;

  // Runs the event's callback with its data and waits for it.
  Task<void> consume() const {
    if (!findCallback) co_return;
    auto cb = findCallback(type);
    if (!cb || !*cb) co_return;
    auto r = co_await (*cb)(data);
    if (!r) throw std::runtime_error(r.error());
  }
};

template <class EvtType, class Data>
class BaseEventLoop {
 public:
  using Event = BaseEvent<EvtType, Data>;
  static constexpr Millis kPeriod{100};

  explicit BaseEventLoop(Scheduler& sched) : sched_(sched), alive_(std::make_shared<bool>(true)) {}
  virtual ~BaseEventLoop() { *alive_ = false; }
  BaseEventLoop(const BaseEventLoop&) = delete;
  BaseEventLoop& operator=(const BaseEventLoop&) = delete;

  // Starts the periodic tick.
  void onReady() {
    closed_ = false;
    if (!draining_) startTimer();
  }
  // Stops the tick; queued events stay queued.
  void close() {
    closed_ = true;
    timer_.cancel();
    timerOn_ = false;
  }
  // Queues an event; the next tick picks it up.
  void add(Event e) { evts_.push_back(std::move(e)); }

  std::size_t pending() const { return evts_.size(); }
  bool timerRunning() const { return timerOn_; }
  bool draining() const { return draining_; }

 protected:
  // Hooks for subclasses.
  virtual Task<void> onPreConsume(const Event&) { co_return; }
  virtual Task<void> onEventsClear() { co_return; }

 private:
  void startTimer() {
    timer_ = Timer(sched_, sched_.schedule(kPeriod, [this] { tick(); }, true));
    timerOn_ = true;
  }

  void tick() {
    if (evts_.empty() || draining_) return;
    timer_.cancel();
    timerOn_ = false;
    drain().detachLogged();
  }

  static void logFailure(const char* what, const std::string& err) {
    debugPrint(std::string("event loop: ") + what + " failed: " + err);
  }

  Task<void> drain() {
    std::shared_ptr<bool> alive = alive_;
    draining_ = true;
    while (!evts_.empty()) {
      Event e = std::move(evts_.front());
      evts_.pop_front();
      Result<void> r;
      try {
        r = co_await onPreConsume(e);
      } catch (const std::exception& ex) {
        r = Err(ex.what());
      }
      if (!*alive) co_return;
      if (!r) logFailure("onPreConsume", r.error());
      try {
        r = co_await e.consume();
      } catch (const std::exception& ex) {
        r = Err(ex.what());
      }
      if (!*alive) co_return;
      if (!r) logFailure("event", r.error());
    }
    Result<void> r;
    try {
      r = co_await onEventsClear();
    } catch (const std::exception& ex) {
      r = Err(ex.what());
    }
    if (!*alive) co_return;
    if (!r) logFailure("onEventsClear", r.error());
    draining_ = false;
    if (!closed_) startTimer();
  }

  Scheduler& sched_;
  std::deque<Event> evts_;
  Timer timer_;
  bool timerOn_ = false;
  bool draining_ = false;
  bool closed_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace app::utils
