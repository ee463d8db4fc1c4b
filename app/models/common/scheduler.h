// Time for the UI: the clocks it reads and the timers it runs on the GLib
// loop. Models take a Scheduler so that their time rules run in tests on a
// ManualScheduler, which moves only when told and never sleeps.
//
// Why not the core's Clock (vexo_common/clock.h): that seam serves threads
// and Asio coroutines (blocking sleeps, condition waits, Asio timers); the UI
// has none of these, only timers on the GLib loop. Linking it would also put a
// second copy of core code into the UI library, which reaches the core only
// through its exports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "models/common/task.h"

namespace app {

using Millis = std::chrono::milliseconds;

class Scheduler {
 public:
  using TimerId = std::uint64_t;  // 0 is never a timer

  virtual ~Scheduler() = default;
  // Monotonic milliseconds (for ages and periods).
  virtual std::int64_t monotonic_ms() const = 0;
  // Wall-clock milliseconds since the Unix epoch, rounded down.
  virtual std::int64_t unix_ms() const = 0;

  // Runs `fn` once after `delay` (a zero delay: after the current event, never
  // inside this call); with `repeat`, every `delay` (at least 1 ms) until
  // cancelled.
  virtual TimerId schedule(Millis delay, std::function<void()> fn, bool repeat = false) = 0;
  // Stops a timer; an unknown or finished one is ignored.
  virtual void cancel(TimerId id) = 0;
};

// Timers on GLib's default main context (the GTK thread's loop). Destroying
// it removes the timers it still has.
class GlibScheduler final : public Scheduler {
 public:
  GlibScheduler();
  ~GlibScheduler() override;
  GlibScheduler(const GlibScheduler&) = delete;
  GlibScheduler& operator=(const GlibScheduler&) = delete;

  std::int64_t monotonic_ms() const override;
  std::int64_t unix_ms() const override;
  TimerId schedule(Millis delay, std::function<void()> fn, bool repeat = false) override;
  void cancel(TimerId id) override;

 private:
  struct Source;
  static int fire(void* data);
  static void release(void* data);
  std::map<TimerId, unsigned> sources_;  // our id -> GLib source id
  TimerId next_id_ = 0;
  std::shared_ptr<bool> alive_;
};

// Whether the object that owns `flag` still lives, for the work it scheduled
// or awaits. A call of the object that is still waiting holds the flag too, so
// the flag can outlive the object: the object clears it first thing in its
// destructor, and this reads both.
inline bool stillAlive(const std::weak_ptr<bool>& flag) {
  const auto f = flag.lock();
  return f && *f;
}

// The process's GLib scheduler, made on first use.
Scheduler& glib_scheduler();

// Time that moves only through advance(); timers run inside advance() in the
// order of their due time (then of scheduling).
class ManualScheduler final : public Scheduler {
 public:
  ManualScheduler();

  std::int64_t monotonic_ms() const override { return now_; }
  std::int64_t unix_ms() const override { return unix_; }
  TimerId schedule(Millis delay, std::function<void()> fn, bool repeat = false) override;
  void cancel(TimerId id) override;

  // Moves both clocks by `d`, running every timer that falls due on the way
  // (also those scheduled by the timers themselves).
  void advance(Millis d);
  // Runs what is due now (the zero-delay work).
  void run_pending() { advance(Millis(0)); }
  void set_unix_ms(std::int64_t ms) { unix_ = ms; }
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    std::function<void()> fn;
    std::int64_t period;  // 0 for a one-shot
  };
  // (due time, order of scheduling) -> timer
  std::map<std::tuple<std::int64_t, std::uint64_t>, TimerId> queue_;
  std::map<TimerId, std::pair<std::tuple<std::int64_t, std::uint64_t>, Timer>> timers_;
  std::int64_t now_ = 0;
  std::int64_t unix_;
  std::uint64_t seq_ = 0;
  TimerId next_id_ = 0;
};

// A timer owned by its holder: destroying or cancelling it stops it. The
// scheduler must outlive it.
class Timer {
 public:
  Timer() = default;
  Timer(Scheduler& s, Scheduler::TimerId id) : sched_(&s), id_(id) {}
  Timer(Timer&& o) noexcept : sched_(o.sched_), id_(std::exchange(o.id_, 0)) {}
  Timer& operator=(Timer&& o) noexcept {
    if (this != &o) {
      cancel();
      sched_ = o.sched_;
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel() {
    if (id_ != 0 && sched_) sched_->cancel(std::exchange(id_, 0));
  }

 private:
  Scheduler* sched_ = nullptr;
  Scheduler::TimerId id_ = 0;
};

// Finishes after `d` on the scheduler; dropped (see task.h) when the
// scheduler goes first.
Task<void> delay(Scheduler& s, Millis d);

}  // namespace app
