// The recording half of the tests' stand-ins for the core: every call as one
// line of text, and asynchronous answers completed from the scheduler after
// the current event, as bridge replies arrive on the GLib loop.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "models/common/scheduler.h"
#include "models/common/task.h"

namespace app::testing {

class CallLog {
 public:
  explicit CallLog(Scheduler& s) : sched_(s) {}

  std::vector<std::string> calls;

  // The calls whose text starts with `prefix`.
  std::vector<std::string> calls_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }

 protected:
  template <class T>
  Task<T> later(std::string call, T value) {
    calls.push_back(std::move(call));
    Completer<T> c;
    sched_.schedule(Millis(0), [c, value] { c.complete(value); });
    return c.task();
  }
  Task<void> done(std::string call) {
    calls.push_back(std::move(call));
    Completer<void> c;
    sched_.schedule(Millis(0), [c] { c.complete({}); });
    return c.task();
  }
  Scheduler& sched_;
};

}  // namespace app::testing
