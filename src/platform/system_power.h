// The machine's own restart, asked of logind on the system bus: the orderly
// restart that a peer with the restart permission requests. Implemented
// beside the keep-awake lock, which talks to logind the same way.
#pragma once

#include "vexo_common/result.h"

namespace platform {

// Asks logind to restart the machine now (org.freedesktop.login1.Manager
// Reboot, without asking anyone interactively). The error is logind's answer,
// or why the system bus could not be reached.
vexo_common::Status request_system_reboot();

}  // namespace platform
