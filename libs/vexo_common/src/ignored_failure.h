// A failure the caller passes over is still written down, at debug level: its
// debug text, ", ", the writer's target, ":", and where it was passed over as
// the source's path without its extension, line and column
// ("src/server/terminal_service:40:7"), so that a reader finds the place the
// failure was dropped.
#pragma once

#include <string_view>

#include "vexo_common/call_site.h"

namespace vexo_common::log {

void ignored_failure(std::string_view target, std::string_view error, CallSite at = NV_CALL_SITE);

}  // namespace vexo_common::log
