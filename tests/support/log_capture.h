// The log records written while a capture is installed (through the
// process's log capture hook), for tests that check what was logged. One
// capture at a time: it replaces any hook and removes it when it ends.
// Header only; its users link vexo_common.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"
#include "vexo_common/log.h"

namespace testsupport {

struct LogRecord {
  vexo_common::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    vexo_common::log::set_capture_hook([this](vexo_common::log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lk(mu_);
      records_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() { vexo_common::log::set_capture_hook({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  // The records so far as "target: message", in the order they were written.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(r.target + ": " + r.message);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    records_.clear();
  }
  // Records whose message is `msg` / starts with `prefix` / holds `needle`.
  int count_equal(const std::string& msg) const {
    return count_if([&](const std::string& m) { return m == msg; });
  }
  int count_starting(const std::string& prefix) const {
    return count_if([&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  }
  int count_containing(const std::string& needle) const {
    return count_if([&](const std::string& m) { return m.find(needle) != std::string::npos; });
  }
  bool contains(const std::string& needle) const { return count_containing(needle) > 0; }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    return wait_until([&] { return contains(needle); }, timeout);
  }

 private:
  template <class Pred>
  int count_if(Pred pred) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(
        std::count_if(records_.begin(), records_.end(), [&](const LogRecord& r) { return pred(r.message); }));
  }

  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace testsupport
