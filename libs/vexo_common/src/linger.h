// Looking for work a little while before sleeping. On this kind of machine a
// thread that sleeps in the kernel takes longer to wake than a frame takes to
// seal or open, so a thread that expects its next piece of work shortly (a
// helper between a tunnel's frames, a loop that moves bulk data) tries again
// for a while first.
#pragma once

#include <chrono>
#include <thread>

#include "vexo_common/machine_time.h"

namespace vexo_common {

// Calls `attempt` until it returns true or `linger` has passed, yielding the
// processor between calls; whether an attempt succeeded.
template <class Attempt>
bool linger_for(std::chrono::microseconds linger, Attempt&& attempt) {
  const auto until = machine_now() + linger;
  for (;;) {
    if (attempt()) return true;
    if (machine_now() >= until) return false;
    std::this_thread::yield();
  }
}

}  // namespace vexo_common
