// The core's command-line entry's answer to the runner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vexo_common/result.h"

namespace ui_bridge {

// What core_main's outcome means for the runner: true when it is to start
// the UI (a list of arguments, which is dropped: the runner passes its own),
// false when the command line was handled. A failed command prints
// "Command failed: <error>" on standard error, logs it and ends the process
// with status 1, so that whoever ran the command sees the failure.
bool core_main_answer(const vexo_common::Result<std::optional<std::vector<std::string>>>& outcome);

}  // namespace ui_bridge
