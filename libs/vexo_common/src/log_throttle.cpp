#include "vexo_common/log_throttle.h"

#include "vexo_common/config.h"

#include <string_view>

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

namespace {

// The condition a text says, without the time its attempt took: an HTTP
// library's errors name it ("... port 1 after 12 ms: Couldn't connect",
// "Connection timed out after 10001 milliseconds"), and the same server out
// of reach would otherwise read as a new condition at each attempt.
std::string without_elapsed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  constexpr std::string_view kAfter = "after ";
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, kAfter.size(), kAfter) == 0) {
      std::size_t j = i + kAfter.size();
      const std::size_t digits = j;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j > digits && (text.compare(j, 3, " ms") == 0 || text.compare(j, 13, " milliseconds") == 0)) {
        out += kAfter;
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

bool ChangeNote::changed(const std::string& subject, const std::string& said) {
  const std::string text = without_elapsed(said);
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
