// Holding back repeated log lines that an outside party can cause at will (a
// peer sending the same bad message in a loop): of each kind, the first few
// lines of an interval are written and the rest held back; the next line
// written says how many it stands for.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "vexo_common/log.h"

namespace vexo_common::log {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration interval = std::chrono::seconds(10), std::uint32_t burst = 5)
      : interval_(interval), burst_(burst) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // For a line of `kind` (the address of a call site's marker): when it is to
  // be written now, the number of lines of that kind since the last one
  // written, this one included; none while it is held back.
  std::optional<std::uint64_t> admit(const void* kind, Clock::time_point now = Clock::now());

 private:
  struct State {
    std::uint64_t pending = 0;  // lines since the last one written
    std::uint32_t written = 0;  // in the interval begun at `start`
    std::optional<Clock::time_point> start;
  };
  std::mutex mu_;
  std::unordered_map<const void*, State> kinds_;  // one entry per call site: bounded by the code
  Clock::duration interval_;
  std::uint32_t burst_;
};

// The line with " (x<n>)" appended when it stands for more than itself.
std::string with_held_back(std::string line, std::uint64_t n);

// For call sites that no single peer owns (shared by all).
Throttle& shared_throttle();

// A lasting condition said once (a server that cannot be reached, tried
// again and again): its line is worth writing when its text is not the one
// last written for the same subject, and again once the condition cleared.
class ChangeNote {
 public:
  ChangeNote() = default;
  ChangeNote(const ChangeNote&) = delete;
  ChangeNote& operator=(const ChangeNote&) = delete;

  // True when `text` is new for `subject`: the caller writes its line. The
  // time an attempt took ("after 12 ms") is no part of the condition.
  bool changed(const std::string& subject, const std::string& text);
  // The condition of `subject` ended; true when one was noted.
  bool clear(const std::string& subject);

 private:
  // Subjects come from the settings (servers); the cap only guards
  // against a long run of changed settings.
  static constexpr std::size_t kMaxSubjects = 64;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> last_;
};

}  // namespace vexo_common::log

// NV_LOG through `throttle` (a vexo_common::log::Throttle): one line of this
// call site per interval.
#define NV_LOG_THROTTLED(throttle, level, target, ...)                                                         \
  do {                                                                                                         \
    static const char nv_log_kind_ = 0;                                                                        \
    if (::vexo_common::log::enabled(level, target)) {                                                          \
      if (auto nv_log_n_ = (throttle).admit(&nv_log_kind_))                                                    \
        ::vexo_common::log::write(level, target, __FILE__, __LINE__,                                           \
                                  ::vexo_common::log::with_held_back(fmt::format(__VA_ARGS__), *nv_log_n_));   \
    }                                                                                                          \
  } while (0)
#define NV_ERROR_THROTTLED(throttle, target, ...) \
  NV_LOG_THROTTLED(throttle, ::vexo_common::log::Level::Error, target, __VA_ARGS__)
#define NV_WARN_THROTTLED(throttle, target, ...) \
  NV_LOG_THROTTLED(throttle, ::vexo_common::log::Level::Warn, target, __VA_ARGS__)
#define NV_INFO_THROTTLED(throttle, target, ...) \
  NV_LOG_THROTTLED(throttle, ::vexo_common::log::Level::Info, target, __VA_ARGS__)
