// Durations as log lines show them: whole units with the fraction that is
// not zero ("12.403s", "3s", "30.0004s"), below a second in ms, µs or ns.
#pragma once

#include <chrono>
#include <string>

namespace vexo_common {

std::string duration_text(std::chrono::nanoseconds d);

}  // namespace vexo_common
