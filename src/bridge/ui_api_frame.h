// Operations that are nothing but the call frame, and the core's command-line
// entry's answer to the runner.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/result.h"

namespace ui_api {

// Starts this program again with the given arguments (common::run_me).
using Spawn = std::function<vexo_common::Result<pid_t>(const std::vector<std::string>&)>;

// The hand-over to the install page: starts the program with "--install" and
// ends this process with status 0. When the new process cannot be started
// this process stays: the error is logged and returned.
vexo_common::Status goto_install(const Spawn& spawn);

}  // namespace ui_api

namespace ui_bridge {

// What core_main's outcome means for the runner: true when it is to start
// the UI (a list of arguments, which is dropped: the runner passes its own),
// false when the command line was handled. A failed command prints
// "Command failed: <error>" on standard error, logs it and ends the process
// with status 1, so that whoever ran the command sees the failure.
bool core_main_answer(const vexo_common::Result<std::optional<std::vector<std::string>>>& outcome);

}  // namespace ui_bridge
