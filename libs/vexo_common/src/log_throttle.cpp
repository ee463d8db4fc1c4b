#include "vexo_common/log_throttle.h"

#include "vexo_common/config.h"

namespace vexo_common::log {

std::optional<std::uint64_t> Throttle::admit(const void* kind, Clock::time_point now) {
  std::lock_guard lk(mu_);
  State& s = kinds_[kind];
  ++s.pending;
  // A clock that went backwards counts as no time elapsed.
  if (!s.start || (now > *s.start && now - *s.start >= interval_)) {
    s.start = now;
    s.written = 0;
  }
  if (s.written >= burst_) return std::nullopt;
  ++s.written;
  return std::exchange(s.pending, 0);
}

std::string with_held_back(std::string line, std::uint64_t n) {
  return config::with_repeat_count(std::move(line), n);
}

Throttle& shared_throttle() {
  static Throttle t;
  return t;
}

}  // namespace vexo_common::log
