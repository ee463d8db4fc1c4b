#include "vexo_common/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "vexo_common/async_util.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/notify.h"

namespace vexo_common {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Clock::~Clock() = default;

Instant machine_now() { return std::chrono::steady_clock::now(); }

namespace {

std::int64_t wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms > 0 ? ms : 0;
}

// NORVALIS_TEST_TIME_SCALE: 1 (real time) unless it holds a whole number from
// 2 to 1000.
std::int64_t time_scale() {
  const char* v = std::getenv("NORVALIS_TEST_TIME_SCALE");
  if (!v || !*v) return 1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 2 || n > 1000) return 1;
  return n;
}

class SystemClock final : public Clock {
 public:
  SystemClock() : scale_(time_scale()), origin_(machine_now()) {}

  Instant now() const override {
    const auto real = machine_now();
    if (scale_ == 1) return real;
    return origin_ + (real - origin_) * scale_;
  }
  std::int64_t unix_ms() const override { return wall_ms(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d / scale_); }
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::nanoseconds timeout,
                const std::function<bool()>& ready) override {
    return cv.wait_for(lk, timeout / scale_, ready);
  }
  std::chrono::milliseconds real_wait(std::chrono::milliseconds d) const override {
    if (scale_ == 1) return d;
    return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double, std::milli>(d) / scale_);
  }
  std::uint64_t watch(std::function<void()>) override { return 0; }
  void unwatch(std::uint64_t) override {}
  bool can_jump() const override { return false; }

 private:
  const std::int64_t scale_;
  const Instant origin_;
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Never destroyed: detached worker threads may still read the time while
  // the process runs its static destructors at exit.
  static const auto* c = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *c;
}

std::chrono::milliseconds ms_until(const Clock& clock, Instant t) {
  const auto now = clock.now();
  if (t <= now) return 0ms;
  return std::chrono::ceil<std::chrono::milliseconds>(t - now);
}

Task<void> sleep(std::shared_ptr<Clock> clock, std::chrono::milliseconds d) {
  const Instant target = clock->now() + d;
  co_await sleep_until(std::move(clock), target);
}

Task<void> sleep_until(std::shared_ptr<Clock> clock, Instant target) {
  using namespace async_util::operators;
  auto ex = co_await asio::this_coro::executor;
  // A clock that can jump wakes the sleep through its watch; on one that
  // cannot, the timer alone ends it.
  std::shared_ptr<Notify> moved;
  std::optional<ClockWatch> watch;
  if (clock->can_jump()) {
    moved = std::make_shared<Notify>();
    watch.emplace(*clock, [moved] { moved->notify_waiters(); });
  }
  // The timer's cancellation comes back as a value: a sleep that loses a
  // select (or the clock's advance) is common, and an exception per lost
  // race costs far more than the wait itself.
  const auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    // Registered before the check, so an advance in between is not lost.
    std::optional<Notify::Waiter> waiter;
    if (moved) waiter.emplace(moved->register_waiter(ex));
    if (clock->now() >= target) co_return;
    asio::steady_timer t(ex, clock->real_wait(ms_until(*clock, target)));
    if (waiter) {
      co_await (t.async_wait(token) || waiter->wait());
    } else {
      co_await t.async_wait(token);
    }
    // Cancelled while it waited: it ends as a cancelled receive or wait
    // does, and the task's next co_await throws (throw_if_cancelled).
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// ---- manual clock -----------------------------------------------------------------

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now()), unix_ms_(1'700'000'000'000) {}

Instant ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::int64_t ManualClock::unix_ms() const {
  std::lock_guard lk(mu_);
  return unix_ms_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    sleeps_.push_back(d);
  }
  advance(d);
  // Real time, as this is the clock: let the threads the sleeper waits for run.
  std::this_thread::sleep_for(200us);
}

bool ManualClock::wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                           std::chrono::nanoseconds timeout, const std::function<bool()>& ready) {
  if (ready()) return true;
  if (cv.wait_for(lk, 2ms, ready)) return true;
  advance(timeout);
  return ready();
}

std::chrono::milliseconds ManualClock::real_wait(std::chrono::milliseconds) const { return 1h; }

std::uint64_t ManualClock::watch(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  watchers_[++next_key_] = std::move(wake);
  return next_key_;
}

void ManualClock::unwatch(std::uint64_t key) {
  std::lock_guard lk(mu_);
  watchers_.erase(key);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    for (auto& [key, w] : watchers_) wake.push_back(w);
  }
  for (auto& w : wake) w();
}

void ManualClock::set_unix_ms(std::int64_t ms) {
  std::lock_guard lk(mu_);
  unix_ms_ = ms;
}

std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

// ---- interval -----------------------------------------------------------------------

void Interval::tick(Instant now) {
  const auto earliest = now + period_ * 9 / 10;
  if (missed_ == Missed::Delay) {
    next_ = std::max(next_ + period_, earliest);
    return;
  }
  // The first grid point at or after the earliest allowed tick, at least one
  // period after the first tick.
  auto k = (earliest - base_ + period_ - Instant::duration(1)) / period_;
  if (k < 1) k = 1;
  next_ = base_ + period_ * k;
}

}  // namespace vexo_common
