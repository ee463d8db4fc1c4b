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

bool ChangeNote::changed(const std::string& subject, const std::string& text) {
  std::lock_guard lk(mu_);
  auto it = last_.find(subject);
  if (it != last_.end()) {
    if (it->second == text) return false;
    it->second = text;
    return true;
  }
  if (last_.size() >= kMaxSubjects) last_.clear();
  last_.emplace(subject, text);
  return true;
}

bool ChangeNote::clear(const std::string& subject) {
  std::lock_guard lk(mu_);
  return last_.erase(subject) > 0;
}

Throttle& shared_throttle() {
  static Throttle t;
  return t;
}

}  // namespace vexo_common::log
