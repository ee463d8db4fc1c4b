// The machine's monotonic time, read in one place beside the Clock
// (clock.cpp) and without the test profile's scale. It is what Asio's timers
// count against (a deadline handed to one) and what measures how long the
// machine itself took (an encode, a spin before sleeping). Decisions that
// tests steer read a Clock instead.
#pragma once

#include <chrono>

namespace vexo_common {

std::chrono::steady_clock::time_point machine_now();

}  // namespace vexo_common
