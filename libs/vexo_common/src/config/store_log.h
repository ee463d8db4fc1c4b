// Logging of the configuration store's read and parse failures, which can
// repeat on every access and so go through a throttle.
#pragma once

#include <string>

#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace vexo_common::config {

// Writes `message` under the store's target at error level (`level` Error) or
// warning level (any other), when `throttle` lets it through, with the count
// of the repeats held back since the last written one appended.
void log_throttled(LogThrottle& throttle, log::Level level, const std::string& message);

}  // namespace vexo_common::config
