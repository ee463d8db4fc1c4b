// The one time source of the project. Every decision that depends on time
// (timers, limits, ages, back-offs) reads a `Clock`: the system clock in the
// product, a `ManualClock` in tests, so that no test waits for real time.
//
// Threads sleep and wait through the clock (sleep_for, wait_for); coroutines
// wait with `sleep(clock, d)`, which a manual clock's advance wakes.
//
// The test profile: NORVALIS_TEST_TIME_SCALE=N (a whole number, 1 to 1000)
// makes the system clock's real waits N times shorter, so that a
// multi-process test can pass through multi-second timers of real processes
// quickly. Nothing else reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vexo_common/async_fwd.h"

namespace vexo_common {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock();
  virtual Instant now() const = 0;
  // Wall-clock milliseconds since the UNIX epoch (0 before it).
  virtual std::int64_t unix_ms() const = 0;

  // Blocks the calling thread until `d` of this clock's time has passed.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Waits on `cv` (with `lk` held) until `ready()` holds or `timeout` of this
  // clock's time has passed; returns `ready()`.
  virtual bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        std::chrono::nanoseconds timeout, const std::function<bool()>& ready) = 0;

  // For coroutines: how long to wait in real time for `d` of this clock's
  // time (a manual clock waits long and is woken by its advance).
  virtual std::chrono::milliseconds real_wait(std::chrono::milliseconds d) const = 0;
  // Calls `wake` whenever the time moves other than by itself; returns a key
  // for unwatch. The system clock never calls it.
  virtual std::uint64_t watch(std::function<void()> wake) = 0;
  virtual void unwatch(std::uint64_t key) = 0;
  // Whether the time can move other than by itself (then watch() tells);
  // a sleep on a clock that cannot needs nothing but a timer.
  virtual bool can_jump() const = 0;
};

// The monotonic and wall clocks of the machine (with the test profile's
// scale applied to its waits).
std::shared_ptr<Clock> system_clock();

// Waits until `d` of the clock's time has passed.
Task<void> sleep(std::shared_ptr<Clock> clock, std::chrono::milliseconds d);
// Waits until the clock reads `t` or later (a deadline: time that passes
// before the wait starts counts).
//
// Cancelled while it waits (the losing branch of a select, or its task
// cancelled), a sleep ends without an exception, as a Channel receive or a
// Notify wait does; the cancelled task's next co_await throws, so the
// cancellation still ends it there. A sleep started in a task already
// cancelled throws at once, as every co_await of such a task does.
Task<void> sleep_until(std::shared_ptr<Clock> clock, Instant t);

// Milliseconds from now to `t` on the clock, rounded up; 0 when `t` passed.
std::chrono::milliseconds ms_until(const Clock& clock, Instant t);

// Stops a clock's wake-ups for a watcher when the scope ends.
class ClockWatch {
 public:
  ClockWatch(Clock& clock, std::function<void()> wake) : clock_(clock), key_(clock.watch(std::move(wake))) {}
  ~ClockWatch() { clock_.unwatch(key_); }
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

 private:
  Clock& clock_;
  std::uint64_t key_;
};

// Time that moves only when told: advance() moves both the monotonic and the
// wall clock and wakes coroutine sleepers; a thread's sleep_for moves the
// time by what it sleeps (and records it), and a wait_for that finds nothing
// within a moment moves the time past its time-out.
class ManualClock : public Clock {
 public:
  ManualClock();
  Instant now() const override;
  std::int64_t unix_ms() const override;
  void sleep_for(std::chrono::nanoseconds d) override;
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::nanoseconds timeout,
                const std::function<bool()>& ready) override;
  std::chrono::milliseconds real_wait(std::chrono::milliseconds d) const override;
  std::uint64_t watch(std::function<void()> wake) override;
  void unwatch(std::uint64_t key) override;
  bool can_jump() const override { return true; }

  void advance(std::chrono::nanoseconds d);
  void set_unix_ms(std::int64_t ms);
  // The durations passed to sleep_for, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  Instant now_;
  std::int64_t unix_ms_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t next_key_ = 0;
};

// A repeating timer read against a clock: `due(now)` says a tick is owed,
// `tick(now)` takes it and sets the next one, never sooner than 0.9 of the
// period after this tick. After a stall, Delay starts the next period from
// now; Skip keeps to the grid of whole periods from the first tick and leaves
// out the ticks that were missed.
class Interval {
 public:
  enum class Missed { Delay, Skip };

  Interval() = default;
  Interval(Instant first, std::chrono::milliseconds period, Missed missed = Missed::Delay)
      : period_(period), base_(first), next_(first), missed_(missed) {}
  // First tick at once / one period from now.
  static Interval immediate(Instant now, std::chrono::milliseconds period, Missed missed = Missed::Delay) {
    return Interval(now, period, missed);
  }
  static Interval delayed(Instant now, std::chrono::milliseconds period, Missed missed = Missed::Delay) {
    return Interval(now + period, period, missed);
  }

  bool due(Instant now) const { return now >= next_; }
  void tick(Instant now);
  Instant next() const { return next_; }
  std::chrono::milliseconds period() const { return period_; }

 private:
  std::chrono::milliseconds period_{1000};
  Instant base_{};
  Instant next_{};
  Missed missed_ = Missed::Delay;
};

}  // namespace vexo_common
