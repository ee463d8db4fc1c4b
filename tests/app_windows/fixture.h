// The manager of one engine over the fakes, with time on a manual scheduler.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/common/debug_print.h"
#include "models/common/scheduler.h"
#include "fakes.h"
#include "models/state_model.h"
#include "models/multi_window_manager.h"

namespace app::testing {

using utils::NorValisMultiWindowManager;
using utils::WindowType;

class WindowsTest : public ::testing::Test {
 protected:
  WindowsTest() {
    previousSink_ = set_debug_print_sink([this](const std::string& line) { printed.push_back(line); });
  }
  ~WindowsTest() override { set_debug_print_sink(previousSink_); }

  // Runs everything due now (window call answers, option writes).
  void settle() { sched.run_pending(); }
  template <class T>
  Result<T> run(Task<T> task) {
    settle();
    EXPECT_TRUE(task.done());
    if (!task.done()) return Err("not finished");
    return *task.result();
  }
  bool printedLine(const std::string& prefix) const {
    for (const auto& l : printed)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  ManualScheduler sched;
  FakePlatform platform{sched};
  FakeWindowCore core{sched};
  models::StateGlobal state;
  NorValisMultiWindowManager manager{platform, core, sched, &state};
  std::vector<std::string> printed;

 private:
  DebugPrintSink previousSink_;
};

}  // namespace app::testing
